#include "bench/classInstance.h"

dev::p2p::ZtTcpCodec* classInstance::ztTcpCodecInstance() { return new dev::p2p::ZtTcpCodec(); }
