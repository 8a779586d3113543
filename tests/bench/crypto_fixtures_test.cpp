// The key fixtures of the cryptography benchmarks and the properties their
// timed loops rely on.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/classInstance.h"

namespace {

using dev::utils::bytes;

// The public keys expected in the next test follow from this private key, so changing it means
// changing them too.
TEST(CryptoFixtures, BenchmarkKeyIsFixedHex) {
  EXPECT_EQ(std::string(c_benchmarkPrivateKey),
            "1f2e3d4c5b6a798897a6b5c4d3e2f100112233445566778899aabbccddeeff01");
}

// Each fixture holds the benchmark key and its point on the fixture's curve
// (secp256k1 coordinates least significant byte first, the others
// big-endian).
TEST(CryptoFixtures, EachFixtureHoldsTheBenchmarkKeyPair) {
  struct Case {
    const char* name;
    // An owning raw pointer: all three keys are created with the array, and the loop below takes
    // each one over.
    dev::crypto::KeyFace* key;
    const char* publicKey;
  } cases[] = {
      {"skey", classInstance::skeyInstance(),
       "fa740901b6feb51a4cc8e0fab9ca88245ffe0b14d319d2bf8b0a8b18827185cb"
       "846c905384431f60eee0ef09c4adabce3fddb4320854ade45fa2d63bb49bd057"},
      {"ckey", classInstance::ckeyInstance(),
       "702fab6d23c1e92b830688e7abb6dddc08d678877a64457c28852271b7c85438"
       "1eb7bd31c7f887f1e1261563fcebdc46cbf473ffdb076dac21b3f0dad9da7eed"},
      {"gkey", classInstance::gkeyInstance(),
       "e4e72e4441dff6f14f7a5350aead2811f08cc93958401b56d7ee0a4d933577ab"
       "5243333fe1252ff52e57b5b29f017f0c35eba9fdc67a7d635b6892f0b0f33a07"},
  };
  for (const Case& c : cases) {
    // Deletes the key at the end of its pass. The checks are EXPECT and not ASSERT, so a failure
    // does not leave the loop early and leak the keys still waiting in the array.
    std::unique_ptr<dev::crypto::KeyFace> key(c.key);
    // toString(false) has to give bare hex digits, as the expected texts carry no 0x prefix.
    EXPECT_EQ(key->getPrivateKey().toString(false), c_benchmarkPrivateKey) << c.name;
    EXPECT_EQ(key->getPublicKey().toString(false), c.publicKey) << c.name;
  }
}

TEST(CryptoFixtures, HashesOfTheBenchmarkMessage) {
  std::unique_ptr<dev::crypto::KeyFace> s(classInstance::skeyInstance());
  std::unique_ptr<dev::crypto::KeyFace> c(classInstance::ckeyInstance());
  std::unique_ptr<dev::crypto::KeyFace> g(classInstance::gkeyInstance());
  const std::string message = "Hello, world!";
  // The SHA-256 digest of the message, expected from both skey and ckey; gkey hashes with another
  // function and has its own value below.
  const char* sha256 = "315f5bdb76d078c43b8ac0064e4a0164612b1fce77c869345bfc94c75894edd3";
  EXPECT_EQ(s->hash(message).toString(false), sha256);
  EXPECT_EQ(c->hash(message).toString(false), sha256);
  EXPECT_EQ(g->hash(message).toString(false),
            "e3bca101b496880c3653dad85861d0e784b00a8c18f7574472d156060e9096bf");
}

// What the verifying benchmarks prepare verifies, for all three keys; only
// the secp256k1 key signs the same way every time.
TEST(CryptoFixtures, PreparedSignaturesVerify) {
  struct Case {
    const char* name;
    dev::crypto::KeyFace* key;
    bool deterministic;
  } cases[] = {
      {"skey", classInstance::skeyInstance(), true},
      {"ckey", classInstance::ckeyInstance(), false},
      {"gkey", classInstance::gkeyInstance(), false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<dev::crypto::KeyFace> key(c.key);
    const bytes<32> h = key->hash(std::string("Hello, world!"));
    const bytes<64> s = key->sign(h);
    // Rules out a signature left at its default value before verify() is asked about it.
    EXPECT_NE(s, bytes<64>()) << c.name;
    EXPECT_TRUE(key->verify(s, h)) << c.name;
    // Signs the same hash a second time. The comparison works in both directions: skey must repeat
    // its signature, while ckey and gkey must produce a different one.
    EXPECT_EQ(key->sign(h) == s, c.deterministic) << c.name;
  }
}

TEST(CryptoFixtures, EveryCallBuildsANewKey) {
  std::unique_ptr<dev::crypto::SKey> a(classInstance::skeyInstance());
  std::unique_ptr<dev::crypto::SKey> b(classInstance::skeyInstance());
  // Both keys are still alive here, so different addresses prove two objects; had the first been
  // freed, its address could have been used again.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->getPublicKey(), b->getPublicKey());
}

}  // namespace
