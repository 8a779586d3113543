# The metrics of running `tarnwick` processes, read with the Prometheus client
# library's text parser. Included from tests/node/CMakeLists.txt.
if(TARGET tarnwick AND NOT NODE_TSAN)
  # Debian's interpreter: the one that sees Debian's python3-prometheus-client
  # (another python3 earlier on PATH may not).
  find_program(NODE_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  add_test(NAME tarnwick_metrics
           COMMAND ${NODE_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/metrics_network_test.py
                   $<TARGET_FILE:tarnwick>)
  set_tests_properties(tarnwick_metrics PROPERTIES TIMEOUT 120 LABELS network
                       RESOURCE_LOCK node_network)
endif()
