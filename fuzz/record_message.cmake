node_fuzz_target(record_message SOURCES record_message.cpp LIBS p2p)
