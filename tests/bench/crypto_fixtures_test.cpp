// The key fixtures of the cryptography benchmarks and the properties their
// timed loops rely on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bench/classInstance.h"

namespace {

using dev::utils::bytes;

TEST(CryptoFixtures, BenchmarkKeyIsFixedHex) {
  EXPECT_EQ(std::string(c_benchmarkPrivateKey),
            "1f2e3d4c5b6a798897a6b5c4d3e2f100112233445566778899aabbccddeeff01");
}

TEST(CryptoFixtures, SKeyInstanceHoldsBenchmarkKey) {
  std::unique_ptr<dev::crypto::KeyFace> key(classInstance::skeyInstance());
  EXPECT_EQ(key->getPrivateKey().toString(false), c_benchmarkPrivateKey);
  // The key's point, each coordinate least significant byte first.
  EXPECT_EQ(key->getPublicKey().toString(false),
            "fa740901b6feb51a4cc8e0fab9ca88245ffe0b14d319d2bf8b0a8b18827185cb"
            "846c905384431f60eee0ef09c4adabce3fddb4320854ade45fa2d63bb49bd057");
}

TEST(CryptoFixtures, SKeyInstanceSignsTheSameEveryTimeAndVerifies) {
  std::unique_ptr<dev::crypto::KeyFace> key(classInstance::skeyInstance());
  const bytes<32> h = key->hash(std::string("Hello, world!"));
  EXPECT_EQ(h.toString(false), "315f5bdb76d078c43b8ac0064e4a0164612b1fce77c869345bfc94c75894edd3");
  const bytes<64> s = key->sign(h);
  EXPECT_EQ(key->sign(h), s);
  EXPECT_TRUE(key->verify(s, h));
}

TEST(CryptoFixtures, EveryCallBuildsANewKey) {
  std::unique_ptr<dev::crypto::SKey> a(classInstance::skeyInstance());
  std::unique_ptr<dev::crypto::SKey> b(classInstance::skeyInstance());
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->getPublicKey(), b->getPublicKey());
}

}  // namespace
