node_fuzz_target(hex SOURCES hex.cpp LIBS utils)
