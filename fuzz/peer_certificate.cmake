node_fuzz_target(peer_certificate SOURCES peer_certificate.cpp LIBS p2p crypto)
