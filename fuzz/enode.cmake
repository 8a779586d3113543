node_fuzz_target(enode SOURCES enode.cpp LIBS p2p)
