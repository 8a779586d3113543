node_fuzz_target(node_rpc SOURCES node_rpc.cpp LIBS node)
