// What every software key promises through the key interface, checked on
// each implementation with the same assertions.
#include <gtest/gtest.h>

#include <string>

#include "crypto/GKey.h"
#include "crypto/Key.h"
#include "crypto/SKey.h"

namespace {

using dev::utils::bytes;

template <typename K>
class KeyContract : public testing::Test {};

using SoftwareKeys = testing::Types<dev::crypto::SKey, dev::crypto::Key, dev::crypto::GKey>;
TYPED_TEST_SUITE(KeyContract, SoftwareKeys);

TYPED_TEST(KeyContract, VerifyExternalUsesOnlyItsArguments) {
  TypeParam signer;
  TypeParam other;
  ASSERT_TRUE(signer.randomInit());
  ASSERT_TRUE(other.randomInit());
  const bytes<32> h = signer.hash(std::string("record"));
  const bytes<64> sig = signer.sign(h);
  EXPECT_TRUE(other.verifyExternal(sig, h, signer.getPublicKey()));
  EXPECT_FALSE(other.verify(sig, h));
  EXPECT_FALSE(other.verifyExternal(sig, h, other.getPublicKey()));
  EXPECT_FALSE(other.verifyExternal(sig, h, bytes<64>()));
  TypeParam empty;
  EXPECT_TRUE(empty.verifyExternal(sig, h, signer.getPublicKey()));
  EXPECT_FALSE(empty.verifyExternal(sig, h, bytes<64>()));
}

}  // namespace
