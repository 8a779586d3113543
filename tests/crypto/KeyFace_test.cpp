// The bodies KeyFace gives every key: accessors, the hex key files and
// hash(std::string) forwarding to the implementation's digest.
#include "crypto/KeyFace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <string>

#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "utils/utils.h"

namespace {

using dev::utils::bytes;

// A key with fixed fields and a recognisable digest, so only the shared
// bodies are under test.
class FixedKey : public dev::crypto::KeyFace {
 public:
  // The private bytes count up from 00 to 1f and the public ones down from ff to c0 (0xff - 63).
  // Neighbouring bytes differ, so a key file written reversed, shifted or cut short cannot match
  // the expected hex.
  FixedKey() {
    for (size_t i = 0; i < 32; ++i) privateKey[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < 64; ++i) publicKey[i] = static_cast<uint8_t>(0xff - i);
  }
  bool randomInit() override { return true; }
  void setPrivateKey(const bytes<32>&) override {}
  void setPublicKey(const bytes<64>&) override {}
  bytes<64> sign(const bytes<32>&) override { return bytes<64>(); }
  bool verify(const bytes<64>&, const bytes<32>&) override { return false; }
  bool verifyExternal(const bytes<64>&, const bytes<32>&, const bytes<64>&) override {
    return false;
  }
  using KeyFace::hash;
  // The length in the last byte and the first byte of data in the first.
  bytes<32> hash(const unsigned char* data, size_t length) override {
    bytes<32> out;
    out[31] = static_cast<uint8_t>(length);
    // The guard keeps an empty range from being read; its digest then stays all zeros.
    if (length > 0) out[0] = data[0];
    return out;
  }
  void fileToPrivateKey(const boost::filesystem::path&) override {}
};

// The constructor's bytes as lower-case hex, without a 0x prefix. Change these two strings
// together with the loops in FixedKey.
const char* const c_privateHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* const c_publicHex =
    "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0"
    "dfdedddcdbdad9d8d7d6d5d4d3d2d1d0cfcecdcccbcac9c8c7c6c5c4c3c2c1c0";

// "abc" starts with 0x61 and has length 3, hence 61, thirty zero bytes and 03. A lost length or a
// wrong pointer would change one of the two ends.
TEST(KeyFace, HashOfStringForwardsToByteRange) {
  FixedKey key;
  EXPECT_EQ(key.hash(std::string("abc")).toString(false),
            "6100000000000000000000000000000000000000000000000000000000000003");
  EXPECT_EQ(key.hash(std::string()), bytes<32>());
}

TEST(KeyFace, KeyFilesHoldHexWithoutLineEnd) {
  testsupport::TempDir dir;
  FixedKey key;
  ASSERT_TRUE(key.privateKeyToFile(dir / "priv"));
  ASSERT_TRUE(key.publicKeyToFile(dir / "pub"));
  EXPECT_EQ(dev::utils::readFile(dir / "priv"), c_privateHex);
  EXPECT_EQ(dev::utils::readFile(dir / "pub"), c_publicHex);
  EXPECT_EQ(testsupport::modeOf(dir / "priv"), 0600u);
}

TEST(KeyFace, PrivateKeyFileIsNarrowedToOwnerWhenItExists) {
  testsupport::TempDir dir;
  // The old text is longer than the 64 hex digits of the key, so a write that did not truncate
  // would leave a tail behind.
  ASSERT_TRUE(dev::utils::writeFile(dir / "priv",
                                    "old content that is longer than the key......."
                                    "..............................................."));
  // Sets the starting mode explicitly, because the mode of a newly written file depends on the
  // umask. 0644 lets others read, so the 0600 below must come from privateKeyToFile.
  ASSERT_EQ(::chmod((dir / "priv").c_str(), 0644), 0);
  FixedKey key;
  ASSERT_TRUE(key.privateKeyToFile(dir / "priv"));
  EXPECT_EQ(dev::utils::readFile(dir / "priv"), c_privateHex);
  EXPECT_EQ(testsupport::modeOf(dir / "priv"), 0600u);
}

TEST(KeyFace, SaveToFileWritesBothFiles) {
  testsupport::TempDir dir;
  FixedKey key;
  ASSERT_TRUE(key.saveToFile(dir.path()));
  EXPECT_EQ(dev::utils::readFile(dir / "private_key.pem"), c_privateHex);
  EXPECT_EQ(dev::utils::readFile(dir / "public_key.pem"), c_publicHex);
  EXPECT_EQ(testsupport::modeOf(dir / "private_key.pem"), 0600u);
}

TEST(KeyFace, SaveToFileIntoMissingDirectoryWritesNothing) {
  testsupport::TempDir dir;
  const boost::filesystem::path missing = dir / "missing";
  FixedKey key;
  testsupport::LogCapture logs;
  EXPECT_FALSE(key.saveToFile(missing));
  EXPECT_FALSE(boost::filesystem::exists(missing));
  // A single error naming private_key.pem shows that this file is tried first and that the missing
  // directory is not created for it.
  const auto errors = logs.messages(google::GLOG_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Unable to open file: \"" + (missing / "private_key.pem").string() + "\"");
}

TEST(KeyFace, FailedPrivateKeyFileLeavesPublicKeyFileUnwritten) {
  testsupport::TempDir dir;
  // A directory in the way of the private key file.
  boost::filesystem::create_directory(dir / "private_key.pem");
  FixedKey key;
  // A directory at the target path makes the open fail even for root, which permission bits would
  // not. The missing public file then proves that saveToFile stops after the first failure.
  EXPECT_FALSE(key.saveToFile(dir.path()));
  EXPECT_FALSE(boost::filesystem::exists(dir / "public_key.pem"));
}

}  // namespace
