#include "bench/classInstance.h"

dev::crypto::SKey* classInstance::skeyInstance() {
  auto* key = new dev::crypto::SKey();
  key->setPrivateKey(dev::utils::bytes<32>(c_benchmarkPrivateKey));
  return key;
}

dev::p2p::ZtTcpCodec* classInstance::ztTcpCodecInstance() { return new dev::p2p::ZtTcpCodec(); }
