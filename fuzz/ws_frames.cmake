node_fuzz_target(ws_frames SOURCES ws_frames.cpp LIBS rpc)
