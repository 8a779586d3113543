# The command line's suite (its own logic, no network) and the whole-program
# test that drives the `tarnwick` executable across processes. Included from
# tests/node/CMakeLists.txt.
node_test_suite(cli_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp LIBS tarnwick_cli)

if(TARGET tarnwick AND NOT NODE_TSAN)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME tarnwick_network
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tarnwick_network_test.py
                   $<TARGET_FILE:tarnwick>)
  # Whole networks of nodes share the machine's two cores badly: they take
# turns (node_network lock) so that their heights keep time.
set_tests_properties(tarnwick_network PROPERTIES TIMEOUT 300 LABELS network
                     RESOURCE_LOCK node_network)
  # A validator that signs two blocks per height, punished by the others.
  add_test(NAME tarnwick_equivocator
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tarnwick_equivocator_test.py
                   $<TARGET_FILE:tarnwick>)
  set_tests_properties(tarnwick_equivocator PROPERTIES TIMEOUT 150 LABELS network
                       RESOURCE_LOCK node_network)
  # A 2|2 split through the admin RPC, healed; the halves' chains must join,
  # which takes block synchronisation.
  add_test(NAME tarnwick_partition
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tarnwick_partition_test.py
                   $<TARGET_FILE:tarnwick>)
  set_tests_properties(tarnwick_partition PROPERTIES TIMEOUT 150 LABELS network
                       RESOURCE_LOCK node_network)
  # Finality: a 4|4 split of 8, an equivocating validator, one and two of
  # four stopped.
  foreach(scenario partition equivocator one-stopped two-stopped)
    add_test(NAME tarnwick_finality_${scenario}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tarnwick_finality_test.py
                     $<TARGET_FILE:tarnwick> ${scenario})
    set_tests_properties(tarnwick_finality_${scenario} PROPERTIES TIMEOUT 180 LABELS network
                         RESOURCE_LOCK node_network)
  endforeach()
  # Validators against an outsider with a key of its own: claimed IDs, a
  # steered dial, silent connections (peer-security tls).
  add_executable(tarnwick_outsider ${CMAKE_CURRENT_LIST_DIR}/outsider.cpp)
  target_link_libraries(tarnwick_outsider PRIVATE p2p crypto)
  add_test(NAME tarnwick_outsider
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tarnwick_outsider_test.py
                   $<TARGET_FILE:tarnwick> $<TARGET_FILE:tarnwick_outsider>)
  set_tests_properties(tarnwick_outsider PROPERTIES TIMEOUT 200 LABELS network
                       RESOURCE_LOCK node_network)
  # Strangers with keys of their own (votes, claims of being ahead, blocks of
  # their own) against four validators.
  if(TARGET tarnwick_stranger)
    foreach(attack votes claims blocks)
      add_test(NAME tarnwick_strangers_${attack}
               COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tarnwick_strangers_test.py
                       $<TARGET_FILE:tarnwick> $<TARGET_FILE:tarnwick_stranger> ${attack})
      set_tests_properties(tarnwick_strangers_${attack} PROPERTIES TIMEOUT 120 LABELS network
                           RESOURCE_LOCK node_network)
    endforeach()
  endif()
  # Falling behind and catching up, one way per test.
  foreach(scenario late_joiner kill_restart sigstop full_stop)
    add_test(NAME tarnwick_sync_${scenario}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tarnwick_sync_test.py
                     $<TARGET_FILE:tarnwick> ${scenario})
    set_tests_properties(tarnwick_sync_${scenario} PROPERTIES TIMEOUT 120 LABELS network
                         RESOURCE_LOCK node_network)
  endforeach()
endif()

# The load generator against an in-process JSON-RPC server (threads).
node_test_suite(cli_load_tests THREADS SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_load_threads_test.cpp
                LIBS tarnwick_cli)
