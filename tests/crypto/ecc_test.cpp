// The Crypto++ P-256 toolkit: hex forms, PEM key files byte for byte,
// message signatures and encryption.
#include "crypto/cryptopp/ecc.h"

#include <cryptopp/cryptlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "utils/utils.h"

namespace {

namespace ecc = dev::crypto;

const char* const c_one = "0000000000000000000000000000000000000000000000000000000000000001";
const char* const c_generator =
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

// The key files of private key 1 and of its public key G.
const char* const c_privatePem =
    "-----BEGIN ECD PRIVATE KEY-----\n"
    "MEECAQAwEwYHKoZIzj0CAQYIKoZIzj0DAQcEJzAlAgEBBCAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
    "AAAAAAAAAAAAAAAAAQ==\n"
    "-----END ECD PRIVATE KEY-----\n";
const char* const c_publicPem =
    "-----BEGIN ECD PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEaxfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5\n"
    "RdiYwpZP40Li/hp/m47n60p8D54WK84zV2sxXs7LtkBoN79R9Q==\n"
    "-----END ECD PUBLIC KEY-----\n";

TEST(EccHex, KeysRoundTripThroughHex) {
  const ecc::PrivateKey priv = ecc::hexToPrivateKey(c_one);
  EXPECT_EQ(ecc::privateKeyHex(priv), c_one);
  const ecc::PublicKey pub = ecc::getPublicKey(priv);
  EXPECT_EQ(ecc::publicKeyHex(pub), c_generator);
  EXPECT_EQ(ecc::publicKeyHex(ecc::hexToPublicKey(c_generator)), c_generator);
  EXPECT_TRUE(ecc::hexToPublicKey(c_generator).GetPublicElement() == pub.GetPublicElement());

  const ecc::PrivateKey fresh = ecc::initPrivateKey();
  const std::string hex = ecc::privateKeyHex(fresh);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_TRUE(ecc::hexToPrivateKey(hex).GetPrivateExponent() == fresh.GetPrivateExponent());
  EXPECT_EQ(ecc::publicKeyHex(ecc::getPublicKey(fresh)).size(), 128u);
}

TEST(EccHex, UpperCaseHexIsAccepted) {
  EXPECT_EQ(ecc::privateKeyHex(ecc::hexToPrivateKey(
                "00000000000000000000000000000000000000000000000000000000000000AB")),
            "00000000000000000000000000000000000000000000000000000000000000ab");
}

TEST(EccHex, WrongLengthRaises) {
  EXPECT_THROW(ecc::hexToPrivateKey("0102"), CryptoPP::Exception);
  EXPECT_THROW(ecc::hexToPublicKey("0102"), CryptoPP::Exception);
  EXPECT_THROW(ecc::hexToPublicKey(std::string(64, '0')), CryptoPP::Exception);
}

TEST(EccHex, BytesAndHex) {
  EXPECT_EQ(ecc::toHex(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(ecc::fromHex("0001ABff"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(ecc::toHex(""), "");
}

TEST(EccFiles, PrivateKeyFileIsExactAndOwnerOnly) {
  testsupport::TempDir dir;
  const std::string file = (dir / "priv.pem").string();
  ASSERT_TRUE(ecc::privateKeyToFile(ecc::hexToPrivateKey(c_one), file));
  const std::string content = dev::utils::readFile(file);
  EXPECT_EQ(content, c_privatePem);
  EXPECT_EQ(content.size(), 156u);
  EXPECT_EQ(testsupport::modeOf(file), 0600u);
  EXPECT_EQ(ecc::privateKeyHex(ecc::fileToPrivateKey(file)), c_one);
}

TEST(EccFiles, PublicKeyFileIsExact) {
  testsupport::TempDir dir;
  const std::string file = (dir / "pub.pem").string();
  ASSERT_TRUE(ecc::publicKeyToFile(ecc::hexToPublicKey(c_generator), file));
  const std::string content = dev::utils::readFile(file);
  EXPECT_EQ(content, c_publicPem);
  EXPECT_EQ(content.size(), 186u);
  EXPECT_EQ(ecc::publicKeyHex(ecc::fileToPublicKey(file)), c_generator);
}

TEST(EccFiles, RandomKeysRoundTripThroughFiles) {
  testsupport::TempDir dir;
  const ecc::PrivateKey priv = ecc::initPrivateKey();
  const ecc::PublicKey pub = ecc::getPublicKey(priv);
  const std::string privFile = (dir / "p").string();
  const std::string pubFile = (dir / "q").string();
  ASSERT_TRUE(ecc::privateKeyToFile(priv, privFile));
  ASSERT_TRUE(ecc::publicKeyToFile(pub, pubFile));
  EXPECT_EQ(dev::utils::readFile(privFile).size(), 156u);
  EXPECT_EQ(dev::utils::readFile(pubFile).size(), 186u);
  EXPECT_EQ(ecc::privateKeyHex(ecc::fileToPrivateKey(privFile)), ecc::privateKeyHex(priv));
  EXPECT_EQ(ecc::publicKeyHex(ecc::fileToPublicKey(pubFile)), ecc::publicKeyHex(pub));
}

TEST(EccFiles, ExistingPrivateKeyFileIsNarrowedAndReplaced) {
  testsupport::TempDir dir;
  const std::string file = (dir / "priv.pem").string();
  ASSERT_TRUE(dev::utils::writeFile(file, std::string(500, 'x')));
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(ecc::privateKeyToFile(ecc::hexToPrivateKey(c_one), file));
  EXPECT_EQ(dev::utils::readFile(file), c_privatePem);
  EXPECT_EQ(testsupport::modeOf(file), 0600u);
}

TEST(EccFiles, SaveAndReadPemUnchanged) {
  testsupport::TempDir dir;
  const std::string file = (dir / "any").string();
  const std::string text("no armour at all\n\x01\x00", 19);
  ASSERT_TRUE(ecc::savePEMToFile(text, file));
  EXPECT_EQ(ecc::readPEMFromFile(file), text);
}

TEST(EccFiles, ShortFileRaisesOutOfRange) {
  testsupport::TempDir dir;
  const std::string file = (dir / "short").string();
  ASSERT_TRUE(dev::utils::writeFile(file, std::string(31, '-')));
  EXPECT_THROW(ecc::fileToPrivateKey(file), std::out_of_range);
  ASSERT_TRUE(dev::utils::writeFile(file, std::string(30, '-')));
  EXPECT_THROW(ecc::fileToPublicKey(file), std::out_of_range);
}

TEST(EccFiles, BodyThatIsNoKeyRaisesDecodingError) {
  testsupport::TempDir dir;
  const std::string file = (dir / "bad").string();
  ASSERT_TRUE(dev::utils::writeFile(file, std::string("-----BEGIN ECD PRIVATE KEY-----\n") +
                                              "AAAA\n-----END ECD PRIVATE KEY-----\n"));
  EXPECT_THROW(ecc::fileToPrivateKey(file), CryptoPP::BERDecodeErr);
}

using EccFilesDeathTest = ::testing::Test;

// A path that can never be opened, the same in the death test's child.
const char* const c_unopenable = "/dev/null/key.pem";

TEST_F(EccFilesDeathTest, UnopenableFileIsFatal) {
  EXPECT_DEATH((void)ecc::savePEMToFile("x", c_unopenable),
               "ecc.cpp:[0-9]+\\] 无法打开文件：/dev/null/key.pem, Error: Not a directory");
  EXPECT_DEATH(ecc::readPEMFromFile(c_unopenable),
               "ecc.cpp:[0-9]+\\] 无法打开文件：/dev/null/key.pem, Error: Not a directory");
  EXPECT_DEATH((void)ecc::privateKeyToFile(ecc::hexToPrivateKey(c_one), c_unopenable),
               "无法打开文件：/dev/null/key.pem, Error: Not a directory");
  EXPECT_DEATH((void)ecc::publicKeyToFile(ecc::hexToPublicKey(c_generator), c_unopenable),
               "无法打开文件：/dev/null/key.pem, Error: Not a directory");
  EXPECT_DEATH(ecc::fileToPublicKey(c_unopenable),
               "无法打开文件：/dev/null/key.pem, Error: Not a directory");
}

TEST_F(EccFilesDeathTest, DirectoryIsUnreadableAndFatal) {
  EXPECT_DEATH(ecc::readPEMFromFile("/"),
               "ecc.cpp:[0-9]+\\] 无法打开文件：/, Error: Is a directory");
  EXPECT_DEATH(ecc::fileToPrivateKey("/"), "无法打开文件：/, Error: Is a directory");
}

// Writes that fail after 16 bytes: each writer reports false and the key file
// that was there is still whole.
TEST(EccFiles, FailedWriteKeepsTheOldKeyFile) {
  testsupport::TempDir dir;
  const std::string file = (dir / "key.pem").string();
  ASSERT_TRUE(ecc::savePEMToFile(c_privatePem, file));
  testsupport::LogCapture log;
  bool savedPem, savedPrivate, savedPublic;
  {
    testsupport::FileSizeLimit limit(16);
    savedPem = ecc::savePEMToFile(c_publicPem, file);
    savedPrivate = ecc::privateKeyToFile(ecc::hexToPrivateKey(c_one), file);
    savedPublic = ecc::publicKeyToFile(ecc::hexToPublicKey(c_generator), file);
  }
  EXPECT_FALSE(savedPem);
  EXPECT_FALSE(savedPrivate);
  EXPECT_FALSE(savedPublic);
  EXPECT_EQ(dev::utils::readFile(file), c_privatePem);
  EXPECT_EQ(log.messages(google::GLOG_ERROR).size(), 3u);
}

TEST_F(EccFilesDeathTest, MissingFileIsFatal) {
  EXPECT_DEATH(ecc::fileToPrivateKey("/nonexistent-key-dir/priv.pem"),
               "无法打开文件：/nonexistent-key-dir/priv.pem, Error: No such file or directory");
}

TEST(EccSignatures, SignAndVerifyMessages) {
  const ecc::PrivateKey priv = ecc::initPrivateKey();
  const ecc::PublicKey pub = ecc::getPublicKey(priv);
  const std::string message = "a message of any length, longer than a signature........";
  const std::string sig = ecc::sign(priv, message);
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_NE(ecc::sign(priv, message), sig);
  EXPECT_TRUE(ecc::verify(pub, sig, message));
  EXPECT_FALSE(ecc::verify(pub, message, sig));
  EXPECT_FALSE(ecc::verify(pub, sig, message + "."));
  EXPECT_FALSE(ecc::verify(pub, "", ""));
  EXPECT_FALSE(ecc::verify(ecc::getPublicKey(ecc::initPrivateKey()), sig, message));

  const std::string hex = ecc::signToHex(priv, message);
  EXPECT_EQ(hex.size(), 128u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(ecc::verifyFromHex(pub, hex, message));
  EXPECT_FALSE(ecc::verifyFromHex(pub, hex, "other"));
}

}  // namespace
