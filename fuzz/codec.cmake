node_fuzz_target(codec SOURCES codec.cpp LIBS p2p)
