node_fuzz_target(host_list SOURCES host_list.cpp LIBS tarnwick_cli)
