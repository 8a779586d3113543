node_fuzz_target(sync_messages SOURCES sync_messages.cpp LIBS node)
