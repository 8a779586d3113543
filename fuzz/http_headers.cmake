node_fuzz_target(http_headers SOURCES http_headers.cpp LIBS rpc)
