node_fuzz_target(compact_block SOURCES compact_block.cpp LIBS p2p)
