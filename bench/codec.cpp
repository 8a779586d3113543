// Framing benchmark: header encoding of a 13-byte payload.
#include "bench/classInstance.h"
#include "bench/registry.h"
#include "p2p/node.h"

namespace {

void ztCodec_encode(benchmark::State& state) {
  dev::p2p::ZtTcpCodec* codec = classInstance::ztTcpCodecInstance();
  for (auto _ : state) {
    codec->encode(nullptr, 13);
  }
  delete codec;
}

}  // namespace

NODE_BENCHMARK(codec, ztCodec_encode);
