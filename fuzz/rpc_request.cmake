node_fuzz_target(rpc_request SOURCES rpc_request.cpp LIBS rpc)
