// The card fixtures of the benchmarks, pointed at an emulated card through
// their environment overrides.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "bench/classInstance.h"
#include "tests/crypto/OpenSsl.h"
#include "tests/crypto_card/Emulated.h"

namespace {

using dev::utils::bytes;
using testsupport::Curve;

// Sets the four overrides for the test's lifetime.
class CardOverrides {
 public:
  CardOverrides(const std::string& directory, const std::string& prefix) {
    setenv(c_cardDirectoryVariable, directory.c_str(), 1);
    setenv(c_cardPrefixVariable, prefix.c_str(), 1);
    setenv(c_cardUserVariable, "tests", 1);
    setenv(c_cardPinVariable, "424242", 1);
  }
  ~CardOverrides() {
    for (const char* name :
         {c_cardDirectoryVariable, c_cardPrefixVariable, c_cardUserVariable, c_cardPinVariable}) {
      unsetenv(name);
    }
  }
};

TEST(CardFixtures, FixedPublicKeyBelongsToTheBenchmarkKey) {
  testsupport::PKey key(
      testsupport::privateKeyFromScalar(Curve::SM2, bytes<32>(c_benchmarkPrivateKey)));
  EXPECT_EQ(testsupport::publicXY(key.key), bytes<64>(c_cardPublicKey));
}

TEST(CardFixtures, DefaultsNameTheUsbSerialAdapter) {
  EXPECT_STREQ(c_cardDirectory, "/dev");
  EXPECT_STREQ(c_cardPrefix, "ttyUSB");
  EXPECT_EQ(std::string(c_cardUser).size(), 5u);
  EXPECT_EQ(std::string(c_cardPin).size(), 6u);
}

TEST(CardFixtures, KeyFixtureSignsWithSlotZeroOfTheCardFound) {
  // A prefix of its own, so the fixture finds the emulator through it.
  testsupport::Emulated card(cardemu::Options{"tests", "424242", "", "cardA", 4, false});
  ASSERT_TRUE(card.emulator.preloadKey(0, bytes<32>(c_benchmarkPrivateKey).data()));
  CardOverrides overrides(card.dir.path().string(), "card");

  std::unique_ptr<dev::crypto::LKey> key(classInstance::lkeyInstance());
  ASSERT_TRUE(key->loggedIn());
  EXPECT_EQ(key->getPublicKey(), bytes<64>(c_cardPublicKey));
  EXPECT_EQ(key->getPrivateKey(), bytes<32>(c_benchmarkPrivateKey));
  const bytes<32> h = key->hash(std::string("Hello, world!"));
  const bytes<64> signature = key->sign(h);
  testsupport::PKey pub(testsupport::publicKeyFromXY(Curve::SM2, bytes<64>(c_cardPublicKey)));
  EXPECT_TRUE(testsupport::verifyHash(Curve::SM2, pub.key, h, signature));
  EXPECT_TRUE(key->verify(signature, h));

  std::unique_ptr<dev::crypto::qe_crypto_card> other;
  key.reset();
  other.reset(classInstance::qeCryptoCardInstance());
  const dev::crypto::CardBytes handle = other->cc_login("tests", "424242");
  EXPECT_EQ(handle.size(), 8u);
  EXPECT_TRUE(other->cc_logout(handle));
}

TEST(CardFixtures, NoDeviceEndsTheProcess) {
  // The death test runs in a fresh process: the directory must be the same
  // there.
  CardOverrides overrides("/dev", "no-such-card-adapter");
  EXPECT_DEATH(classInstance::qeCryptoCardInstance(),
               "No matching devices found under /dev with prefix no-such-card-adapter");
  EXPECT_DEATH(classInstance::lkeyInstance(),
               "No matching devices found under /dev with prefix no-such-card-adapter");
}

}  // namespace
