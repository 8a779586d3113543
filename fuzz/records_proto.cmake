node_fuzz_target(records_proto SOURCES records_proto.cpp LIBS core)
