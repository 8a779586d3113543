node_fuzz_target(records_json SOURCES records_json.cpp LIBS core)
