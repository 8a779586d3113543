node_fuzz_target(block_wire SOURCES block_wire.cpp LIBS p2p)
