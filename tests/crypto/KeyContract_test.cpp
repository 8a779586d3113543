// What every software key promises through the key interface, checked on
// each implementation with the same assertions.
#include <gtest/gtest.h>

#include <string>

#include "crypto/GKey.h"
#include "crypto/Key.h"
#include "crypto/SKey.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "utils/utils.h"

namespace {

using dev::utils::bytes;

// The fixture is empty and only carries the key type: each test below runs once for every class in
// SoftwareKeys, as TypeParam. The tests may therefore use only what all those classes offer, and a
// new key class comes under the contract by being added to that list.
template <typename K>
class KeyContract : public testing::Test {};

using SoftwareKeys = testing::Types<dev::crypto::SKey, dev::crypto::Key, dev::crypto::GKey>;
// Must stand before the first TYPED_TEST, which needs the suite to be known.
TYPED_TEST_SUITE(KeyContract, SoftwareKeys);

TYPED_TEST(KeyContract, VerifyExternalUsesOnlyItsArguments) {
  TypeParam signer;
  TypeParam other;
  ASSERT_TRUE(signer.randomInit());
  ASSERT_TRUE(other.randomInit());
  const bytes<32> h = signer.hash(std::string("record"));
  const bytes<64> sig = signer.sign(h);
  EXPECT_TRUE(other.verifyExternal(sig, h, signer.getPublicKey()));
  // The other key holds a valid pair of its own, and verifyExternal above must not have replaced
  // it with the signer's point.
  EXPECT_FALSE(other.verify(sig, h));
  EXPECT_FALSE(other.verifyExternal(sig, h, other.getPublicKey()));
  EXPECT_FALSE(other.verifyExternal(sig, h, bytes<64>()));
  // A key without a pair must verify with a given point just as well, and must still refuse a
  // default-constructed one.
  TypeParam empty;
  EXPECT_TRUE(empty.verifyExternal(sig, h, signer.getPublicKey()));
  EXPECT_FALSE(empty.verifyExternal(sig, h, bytes<64>()));
}

TYPED_TEST(KeyContract, SignaturesVerifyAndAlteredOnesDoNot) {
  TypeParam key;
  ASSERT_TRUE(key.randomInit());
  const bytes<32> h = key.hash(std::string("Hello, world!"));
  const bytes<64> a = key.sign(h);
  // The two signatures are not compared with each other, so the contract leaves open whether an
  // implementation signs with a random nonce.
  const bytes<64> b = key.sign(h);
  EXPECT_NE(a, bytes<64>());
  EXPECT_TRUE(key.verify(a, h));
  EXPECT_TRUE(key.verify(b, h));
  EXPECT_TRUE(key.verifyExternal(a, h, key.getPublicKey()));
  bytes<64> flipped = a;
  // Byte 63 is the last byte of s, so r stays as it was.
  flipped[63] ^= 0x01;
  bytes<32> other = h;
  other[0] ^= 0x01;
  EXPECT_FALSE(key.verify(flipped, h));
  EXPECT_FALSE(key.verify(a, other));
  EXPECT_FALSE(key.verify(bytes<64>(), h));
}

TYPED_TEST(KeyContract, PublicKeyOffTheCurveIsStoredButNeverVerifies) {
  TypeParam signer;
  ASSERT_TRUE(signer.randomInit());
  const bytes<32> h = signer.hash(std::string("record"));
  const bytes<64> sig = signer.sign(h);
  bytes<64> offCurve = signer.getPublicKey();
  offCurve[63] ^= 0x01;  // the last byte of Y: no longer a point of the curve
  TypeParam key;
  key.setPublicKey(offCurve);
  EXPECT_EQ(key.getPublicKey(), offCurve);
  EXPECT_FALSE(key.verify(sig, h));
  EXPECT_FALSE(key.verifyExternal(sig, h, offCurve));
}

TYPED_TEST(KeyContract, HexKeyFilesRoundTrip) {
  testsupport::TempDir dir;
  TypeParam key;
  ASSERT_TRUE(key.randomInit());
  ASSERT_TRUE(key.saveToFile(dir.path()));
  // Despite the .pem names the files hold the bare hex text of the key, the same form
  // fileToPrivateKey reads back.
  EXPECT_EQ(dev::utils::readFile(dir / "private_key.pem"), key.getPrivateKey().toString(false));
  EXPECT_EQ(dev::utils::readFile(dir / "public_key.pem"), key.getPublicKey().toString(false));
  // Only the owner may read or write the private key file.
  EXPECT_EQ(testsupport::modeOf(dir / "private_key.pem"), 0600u);
  TypeParam loaded;
  // Only the private file is loaded; the public key compared below has to be derived from it.
  loaded.fileToPrivateKey(dir / "private_key.pem");
  EXPECT_EQ(loaded.getPrivateKey(), key.getPrivateKey());
  EXPECT_EQ(loaded.getPublicKey(), key.getPublicKey());
}

TYPED_TEST(KeyContract, PrivateKeyFromUnreadableFileLeavesKeyUnchanged) {
  testsupport::TempDir dir;
  TypeParam key;
  ASSERT_TRUE(key.randomInit());
  const bytes<32> before = key.getPrivateKey();
  testsupport::LogCapture log;
  key.fileToPrivateKey(dir.path());  // a directory
  key.fileToPrivateKey(dir / "missing");
  EXPECT_EQ(key.getPrivateKey(), before);
  // An unreadable path is passed over silently, so a caller learns of it only by looking at the
  // key afterwards.
  EXPECT_TRUE(log.lines().empty());
}

TYPED_TEST(KeyContract, FailedSaveKeepsTheKeyFilesThatWereThere) {
  testsupport::TempDir dir;
  TypeParam old;
  TypeParam fresh;
  ASSERT_TRUE(old.randomInit());
  ASSERT_TRUE(fresh.randomInit());
  ASSERT_TRUE(old.saveToFile(dir.path()));
  testsupport::LogCapture log;
  bool savedPrivate, savedPublic;
  {
    // 16 bytes are fewer than the 64 hex digits of a private key or the 128 of a public one, so
    // neither write can finish. The results are kept and judged after the block, once the limit
    // object is gone.
    testsupport::FileSizeLimit limit(16);
    savedPrivate = fresh.privateKeyToFile(dir / "private_key.pem");
    savedPublic = fresh.publicKeyToFile(dir / "public_key.pem");
  }
  EXPECT_FALSE(savedPrivate);
  EXPECT_FALSE(savedPublic);
  EXPECT_EQ(dev::utils::readFile(dir / "private_key.pem"), old.getPrivateKey().toString(false));
  EXPECT_EQ(dev::utils::readFile(dir / "public_key.pem"), old.getPublicKey().toString(false));
  // One error for each of the two failed saves.
  EXPECT_EQ(log.messages(google::GLOG_ERROR).size(), 2u);

  TypeParam loaded;
  // The old file must still load as a whole key, not merely exist.
  loaded.fileToPrivateKey(dir / "private_key.pem");
  EXPECT_EQ(loaded.getPrivateKey(), old.getPrivateKey());
  EXPECT_EQ(loaded.getPublicKey(), old.getPublicKey());
}

}  // namespace
