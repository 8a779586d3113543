// Framing benchmark: header encoding of a 13-byte payload.
#include <memory>

#include "bench/classInstance.h"
#include "bench/registry.h"
#include "crypto/qe_crypto_card/qe_crypto_card.h"
#include "p2p/node.h"
#include "rpc/RpcErrors.h"

namespace {

void ztCodec_encode(benchmark::State& state) {
  const std::unique_ptr<dev::p2p::ZtTcpCodec> codec(classInstance::ztTcpCodecInstance());
  for (auto _ : state) {
    codec->encode(nullptr, 13);
  }
}

}  // namespace

NODE_BENCHMARK(codec, ztCodec_encode);
