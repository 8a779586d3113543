// One SM2 key used for signing, verifying and hashing from several threads
// at once: every result must be what a single thread would get.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "crypto/GKey.h"
#include "tests/crypto/OpenSsl.h"

namespace {

using dev::crypto::GKey;
using dev::utils::bytes;

// Runs hashing, signing and verifying, with and without an identifier, on one GKey from four
// threads at once without a lock, and judges the results only after the threads have joined.
// Inputs carry the thread and round numbers, so a result mixed up between threads would not match
// the digest or signature expected in its slot.
TEST(GKeyThreads, SharedKeySignsAndVerifiesConcurrently) {
  GKey key;
  key.setPrivateKey(bytes<32>("39471794d7d437ac7ed9d5c686512d1d087a12fbc46e537f6eb961b3a6870267"));
  constexpr int c_threads = 4;
  constexpr int c_rounds = 12;
  struct Result {
    bytes<32> hash;
    bytes<64> signature;
    bool verified = false;
    bool idVerified = false;
  };
  // Both levels get their full size before a thread starts, so no vector reallocates and each
  // thread writes only its own row; this is why the results need no mutex.
  std::vector<std::vector<Result>> results(c_threads, std::vector<Result>(c_rounds));
  std::vector<std::thread> threads;
  for (int t = 0; t < c_threads; ++t) {
    threads.emplace_back([&key, &results, t] {
      for (int i = 0; i < c_rounds; ++i) {
        Result& r = results[t][i];
        r.hash = key.hash("thread " + std::to_string(t) + " round " + std::to_string(i));
        r.signature = key.sign(r.hash);
        r.verified = key.verify(r.signature, r.hash);
        const std::string id = "node-" + std::to_string(t);
        r.idVerified = key.verifyWithId(key.signWithId(r.hash, id.data(), id.size()), r.hash,
                                        id.data(), id.size());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // The shared key has already accepted its own signatures; OpenSSL, given only the public point,
  // now judges them independently.
  testsupport::PKey pub(testsupport::publicKeyFromXY(testsupport::Curve::SM2, key.getPublicKey()));
  ASSERT_NE(pub.key, nullptr);
  for (int t = 0; t < c_threads; ++t) {
    for (int i = 0; i < c_rounds; ++i) {
      const Result& r = results[t][i];
      EXPECT_EQ(r.hash,
                testsupport::sm3("thread " + std::to_string(t) + " round " + std::to_string(i)));
      EXPECT_TRUE(r.verified);
      EXPECT_TRUE(r.idVerified);
      EXPECT_TRUE(testsupport::verifyHash(testsupport::Curve::SM2, pub.key, r.hash, r.signature));
    }
  }
}

}  // namespace
