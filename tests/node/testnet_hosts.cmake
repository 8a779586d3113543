# Testnets across several hosts: host lists, hosts files, shared ports and
# RPC addresses, and the start lines of `run` that name them.
node_test_suite(cli_hosts_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/testnet_hosts_test.cpp
                LIBS tarnwick_cli)
