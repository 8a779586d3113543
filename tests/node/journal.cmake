# Transactions answered with their hash survive the end of the nodes that
# answered them, one way of ending per test. Included from
# tests/node/CMakeLists.txt.
if(TARGET tarnwick AND NOT NODE_TSAN)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(scenario sigterm_all kill_accepting kill_all)
    add_test(NAME tarnwick_journal_${scenario}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tarnwick_journal_test.py
                     $<TARGET_FILE:tarnwick> ${scenario})
    set_tests_properties(tarnwick_journal_${scenario} PROPERTIES TIMEOUT 150 LABELS network
                         RESOURCE_LOCK node_network)
  endforeach()
endif()
