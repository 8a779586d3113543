node_fuzz_target(keyfile SOURCES keyfile.cpp LIBS crypto)
