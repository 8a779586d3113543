node_fuzz_target(card_frame SOURCES card_frame.cpp LIBS crypto)
