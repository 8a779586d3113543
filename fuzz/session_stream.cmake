node_fuzz_target(session_stream SOURCES session_stream.cpp LIBS p2p)
