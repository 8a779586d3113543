// Cryptography benchmarks: hashing the 13-byte message, signing its hash and
// verifying that signature with each of the three software keys, always
// through the key interface.
#include <string>

#include "bench/classInstance.h"
#include "bench/registry.h"
#include "p2p/node.h"

namespace {

const char* const kMessage = "Hello, world!";

// The message string is built inside the timed loop on purpose: its
// construction is part of what a caller of hash pays.
void hashWith(benchmark::State& state, dev::crypto::KeyFace* key) {
  for (auto _ : state) {
    key->hash(std::string(kMessage));
  }
  delete key;
}

void signWith(benchmark::State& state, dev::crypto::KeyFace* key) {
  const dev::utils::bytes<32> h = key->hash(std::string(kMessage));
  for (auto _ : state) {
    key->sign(h);
  }
  delete key;
}

void verifyWith(benchmark::State& state, dev::crypto::KeyFace* key) {
  const dev::utils::bytes<32> h = key->hash(std::string(kMessage));
  const dev::utils::bytes<64> s = key->sign(h);
  for (auto _ : state) {
    key->verify(s, h);
  }
  delete key;
}

void secp256k1_sha256(benchmark::State& state) { hashWith(state, classInstance::skeyInstance()); }
void cryptopp_sha256(benchmark::State& state) { hashWith(state, classInstance::ckeyInstance()); }
void gmssl_sm3(benchmark::State& state) { hashWith(state, classInstance::gkeyInstance()); }
void secp256k1_signature(benchmark::State& state) {
  signWith(state, classInstance::skeyInstance());
}
void cryptopp_signature(benchmark::State& state) { signWith(state, classInstance::ckeyInstance()); }
void gmssl_signature(benchmark::State& state) { signWith(state, classInstance::gkeyInstance()); }
void secp256k1_verify(benchmark::State& state) { verifyWith(state, classInstance::skeyInstance()); }
void cryptopp_verify(benchmark::State& state) { verifyWith(state, classInstance::ckeyInstance()); }
void gmssl_verify(benchmark::State& state) { verifyWith(state, classInstance::gkeyInstance()); }

}  // namespace

NODE_BENCHMARK(crypto, secp256k1_sha256);
NODE_BENCHMARK(crypto, cryptopp_sha256);
NODE_BENCHMARK(crypto, gmssl_sm3);
NODE_BENCHMARK(crypto, secp256k1_signature);
NODE_BENCHMARK(crypto, cryptopp_signature);
NODE_BENCHMARK(crypto, gmssl_signature);
NODE_BENCHMARK(crypto, secp256k1_verify);
NODE_BENCHMARK(crypto, cryptopp_verify);
NODE_BENCHMARK(crypto, gmssl_verify);
