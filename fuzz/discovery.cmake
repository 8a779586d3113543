node_fuzz_target(discovery SOURCES discovery.cpp LIBS p2p crypto)
