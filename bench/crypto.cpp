// Cryptography benchmarks: hashing the 13-byte message, signing its hash and
// verifying that signature with each of the three software keys, always
// through the key interface.
#include <memory>
#include <string>

#include "bench/classInstance.h"
#include "bench/registry.h"
#include "crypto/qe_crypto_card/qe_crypto_card.h"
#include "p2p/node.h"
#include "rpc/RpcErrors.h"

namespace {

const char* const c_message = "Hello, world!";

// Each helper owns the key it is given and releases it after the run.
// The message string is built inside the timed loop on purpose: its
// construction is part of what a caller of hash pays.
void hashWith(benchmark::State& state, std::unique_ptr<dev::crypto::KeyFace> key) {
  for (auto _ : state) {
    key->hash(std::string(c_message));
  }
}

void signWith(benchmark::State& state, std::unique_ptr<dev::crypto::KeyFace> key) {
  const dev::utils::bytes<32> h = key->hash(std::string(c_message));
  for (auto _ : state) {
    key->sign(h);
  }
}

void verifyWith(benchmark::State& state, std::unique_ptr<dev::crypto::KeyFace> key) {
  const dev::utils::bytes<32> h = key->hash(std::string(c_message));
  const dev::utils::bytes<64> s = key->sign(h);
  for (auto _ : state) {
    (void)key->verify(s, h);
  }
}

void secp256k1_sha256(benchmark::State& state) {
  hashWith(state, std::unique_ptr<dev::crypto::KeyFace>(classInstance::skeyInstance()));
}
void cryptopp_sha256(benchmark::State& state) {
  hashWith(state, std::unique_ptr<dev::crypto::KeyFace>(classInstance::ckeyInstance()));
}
void gmssl_sm3(benchmark::State& state) {
  hashWith(state, std::unique_ptr<dev::crypto::KeyFace>(classInstance::gkeyInstance()));
}
void secp256k1_signature(benchmark::State& state) {
  signWith(state, std::unique_ptr<dev::crypto::KeyFace>(classInstance::skeyInstance()));
}
void cryptopp_signature(benchmark::State& state) {
  signWith(state, std::unique_ptr<dev::crypto::KeyFace>(classInstance::ckeyInstance()));
}
void gmssl_signature(benchmark::State& state) {
  signWith(state, std::unique_ptr<dev::crypto::KeyFace>(classInstance::gkeyInstance()));
}
void secp256k1_verify(benchmark::State& state) {
  verifyWith(state, std::unique_ptr<dev::crypto::KeyFace>(classInstance::skeyInstance()));
}
void cryptopp_verify(benchmark::State& state) {
  verifyWith(state, std::unique_ptr<dev::crypto::KeyFace>(classInstance::ckeyInstance()));
}
void gmssl_verify(benchmark::State& state) {
  verifyWith(state, std::unique_ptr<dev::crypto::KeyFace>(classInstance::gkeyInstance()));
}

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
