// P-256 key: known points, signatures checked by OpenSSL's ECDSA both ways,
// key replacement, files and encryption.
#include "crypto/Key.h"

#include <cryptopp/cryptlib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/crypto/OpenSsl.h"
#include "tests/support/TempDir.h"
#include "utils/utils.h"

namespace {

using dev::crypto::Key;
using dev::utils::bytes;
using testsupport::Curve;
using testsupport::PKey;

// The base point G of P-256, X then Y, big-endian.
const char* const c_generator =
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// The group order n.
const char* const c_order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// An arbitrary scalar in 1..n-1 (it starts with 1f, n with ff), fixed so that the tests using it
// have the same key on each run.
const char* const c_fixedKey = "1f2e3d4c5b6a798897a6b5c4d3e2f100112233445566778899aabbccddeeff01";

// A key without material answers with zeros or false and does not throw. Zero is outside the range
// 1..n-1 that ECDSA allows for r and s, so the all-zero signature can serve as the failure value.
TEST(Key, FreshKeyHoldsZerosAndCannotSign) {
  Key key;
  EXPECT_EQ(key.getPrivateKey(), bytes<32>());
  EXPECT_EQ(key.getPublicKey(), bytes<64>());
  const bytes<32> h = key.hash(std::string("x"));
  EXPECT_EQ(key.sign(h), bytes<64>());
  EXPECT_FALSE(key.verify(bytes<64>(), h));
}

// The public key is d times G, so d = 1 must give G itself. The short text "01" fills the low end
// of the 32 bytes, which makes it the number 1.
TEST(Key, PrivateKeyOneGivesGenerator) {
  Key key;
  key.setPrivateKey(bytes<32>("01"));
  EXPECT_EQ(key.getPrivateKey(), bytes<32>("01"));
  EXPECT_EQ(key.getPublicKey().toString(false), c_generator);
}

TEST(Key, PublicKeyMatchesOpenSsl) {
  // Besides an ordinary scalar this takes small values, where nearly all bytes are leading zeros,
  // and n - 1 (ending in 2550), the largest valid one.
  const char* scalars[] = {c_fixedKey, "02",
                           "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550",
                           "00000000000000000000000000000000000000000000000000000000000000ff"};
  for (const char* text : scalars) {
    const bytes<32> d(text);
    Key key;
    key.setPrivateKey(d);
    EXPECT_EQ(key.getPrivateKey(), d) << text;
    // OpenSSL gets the scalar alone and computes the point itself, so the comparison does not
    // depend on our own arithmetic.
    PKey reference(testsupport::privateKeyFromScalar(Curve::P256, d));
    ASSERT_NE(reference.key, nullptr);
    EXPECT_EQ(key.getPublicKey(), testsupport::publicXY(reference.key)) << text;
  }
}

TEST(Key, ScalarsOutsideTheGroupCannotSign) {
  // The values are 0, n and 2^256 - 1: just below the valid range 1..n-1, just above it, and the
  // largest that 32 bytes can hold.
  const char* invalid[] = {"00", c_order,
                           "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
  for (const char* text : invalid) {
    Key key;
    // Starts from a working pair. On a fresh key the public half would be zero anyway, and the
    // test could not tell whether setPrivateKey clears the old one.
    key.randomInit();
    key.setPrivateKey(bytes<32>(text));
    // An invalid scalar is still stored and returned as given. Callers notice the problem by the
    // zero public key or the zero signature.
    EXPECT_EQ(key.getPrivateKey(), bytes<32>(text)) << text;
    EXPECT_EQ(key.getPublicKey(), bytes<64>()) << text;
    const bytes<32> h = key.hash(std::string("x"));
    EXPECT_EQ(key.sign(h), bytes<64>()) << text;
  }
}

TEST(Key, RandomInitReplacesTheKey) {
  Key key;
  ASSERT_TRUE(key.randomInit());
  const bytes<32> first = key.getPrivateKey();
  const bytes<64> firstPublic = key.getPublicKey();
  EXPECT_NE(first, bytes<32>());
  // A second call draws a new pair although the key already holds a valid one. SKey differs here:
  // it keeps a valid pair.
  ASSERT_TRUE(key.randomInit());
  EXPECT_NE(key.getPrivateKey(), first);
  EXPECT_NE(key.getPublicKey(), firstPublic);

  // Deriving the public half again from the private one shows that both halves were replaced
  // together.
  Key check;
  check.setPrivateKey(key.getPrivateKey());
  EXPECT_EQ(check.getPublicKey(), key.getPublicKey());
}

// Altered signatures and hashes are the key contract's; what is this key's
// own: a fresh nonce per signature, and s at the group order refused.
TEST(Key, SignaturesAreRandomAndSOfTheOrderIsRefused) {
  Key key;
  key.setPrivateKey(bytes<32>(c_fixedKey));
  const bytes<32> h = key.hash(std::string("Hello, world!"));
  const bytes<64> a = key.sign(h);
  const bytes<64> b = key.sign(h);
  EXPECT_NE(a, b);
  EXPECT_TRUE(key.verify(a, h));
  EXPECT_TRUE(key.verify(b, h));
  // Bytes 0..31 hold r and 32..63 hold s, so the copy keeps a good r and changes s alone. The
  // order n is 0 modulo n and one above the largest allowed value.
  bytes<64> sIsOrder = a;
  const bytes<32> n(c_order);
  std::memcpy(sIsOrder.data() + 32, n.data(), 32);
  EXPECT_FALSE(key.verify(sIsOrder, h));
}

// Afterwards the two halves belong to different pairs. verify goes by the public half, which is
// why it accepts the other signer's signature while the old private key is still in place.
TEST(Key, SetPublicKeyReplacesOnlyThePublicHalf) {
  Key signer;
  ASSERT_TRUE(signer.randomInit());
  Key key;
  key.setPrivateKey(bytes<32>(c_fixedKey));
  key.setPublicKey(signer.getPublicKey());
  EXPECT_EQ(key.getPrivateKey(), bytes<32>(c_fixedKey));
  EXPECT_EQ(key.getPublicKey(), signer.getPublicKey());
  const bytes<32> h = key.hash(std::string("record"));
  EXPECT_TRUE(key.verify(signer.sign(h), h));
}

// OpenSSL's ECDSA over SHA-256 of the 32 bytes of h accepts our signatures,
// and ours accept OpenSSL's.
TEST(Key, SignaturesInteroperateWithOpenSsl) {
  Key key;
  key.setPrivateKey(bytes<32>(c_fixedKey));
  // Two OpenSSL keys, one from the point and one from the scalar: checking our signatures needs
  // only the public form, making new ones needs the private form.
  PKey publicOnly(testsupport::publicKeyFromXY(Curve::P256, key.getPublicKey()));
  PKey withPrivate(testsupport::privateKeyFromScalar(Curve::P256, key.getPrivateKey()));
  ASSERT_NE(publicOnly.key, nullptr);
  ASSERT_NE(withPrivate.key, nullptr);
  for (int i = 0; i < 8; ++i) {
    const bytes<32> h = key.hash("entry " + std::to_string(i));
    const bytes<64> ours = key.sign(h);
    EXPECT_TRUE(testsupport::verifyHash(Curve::P256, publicOnly.key, h, ours));
    // One flipped bit must turn the result to false; otherwise a check that accepts everything
    // would pass the test as well.
    bytes<32> other = h;
    other[5] ^= 0x20;
    EXPECT_FALSE(testsupport::verifyHash(Curve::P256, publicOnly.key, other, ours));

    const bytes<64> theirs =
        testsupport::signMessage(Curve::P256, withPrivate.key, h.data(), h.size());
    EXPECT_TRUE(key.verify(theirs, h));
  }
}

TEST(KeyHash, MatchesPublishedSha256Digests) {
  Key key;
  EXPECT_EQ(key.hash(std::string()).toString(false),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(key.hash(std::string("abc")).toString(false),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Key::sha256(reinterpret_cast<const unsigned char*>("abc"), 3).toString(false),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(KeyFiles, PrefixedShortAndMissingFiles) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dev::utils::writeFile(dir / "prefixed", "0x01"));
  Key key;
  // The 0x prefix is skipped and the short text is read as the number 1, so the public key becomes
  // G.
  key.fileToPrivateKey(dir / "prefixed");
  EXPECT_EQ(key.getPublicKey().toString(false), c_generator);
  // A file that cannot be read leaves both halves as they were, so the value loaded before must
  // survive.
  key.fileToPrivateKey(dir / "missing");
  EXPECT_EQ(key.getPrivateKey(), bytes<32>("01"));
  EXPECT_EQ(key.getPublicKey().toString(false), c_generator);
}

// ECIES through the key: 85 bytes more than the plaintext, a fresh ephemeral
// point each time, and a ciphertext that is tampered with or meant for
// another key is refused.
TEST(KeyEncryption, RoundTripAndTampering) {
  Key key;
  ASSERT_TRUE(key.randomInit());
  for (const std::string& m : {std::string(), std::string("secret"), std::string(1000, 'z')}) {
    const std::string c = key.encrypt(m);
    // The 85 bytes are the 65-byte point (04, X, Y) and 20 more. An empty text thus gives 85
    // bytes, "secret" 91, and their hex forms 170 and 182 characters.
    EXPECT_EQ(c.size(), m.size() + 85);
    EXPECT_EQ(static_cast<unsigned char>(c[0]), 0x04);  // uncompressed ephemeral point
    EXPECT_EQ(key.decrypt(c), m);
    const std::string hex = key.encryptToHex(m);
    EXPECT_EQ(hex.size(), 2 * (m.size() + 85));
    EXPECT_EQ(key.decryptFromHex(hex), m);
  }
  EXPECT_NE(key.encrypt("attack at dawn"), key.encrypt("attack at dawn"));
  std::string c = key.encrypt("attack at dawn");
  // The point takes indexes 0..64, so index 70 lies behind it. The point still decodes, and the
  // change has to be caught by the integrity check.
  c[70] ^= 0x01;
  EXPECT_THROW(key.decrypt(c), CryptoPP::Exception);
  Key other;
  ASSERT_TRUE(other.randomInit());
  EXPECT_THROW(other.decrypt(key.encrypt("attack at dawn")), CryptoPP::Exception);
}

TEST(KeyEncryption, MissingKeysRaiseInsteadOfCrashing) {
  Key fresh;
  EXPECT_THROW(fresh.encrypt("m"), CryptoPP::InvalidArgument);
  EXPECT_THROW(fresh.encryptToHex("m"), CryptoPP::InvalidArgument);
  // 90 bytes are more than the overhead of 85 and would leave 5 bytes of text, so the input is not
  // too short and the missing key is what remains to complain about.
  EXPECT_THROW(fresh.decrypt(std::string(90, 'a')), CryptoPP::InvalidArgument);
  EXPECT_THROW(fresh.decryptFromHex("00"), CryptoPP::InvalidArgument);

  Key holder;
  ASSERT_TRUE(holder.randomInit());
  const std::string c = holder.encrypt("m");
  // A zero scalar clears the public half too. That is why encrypt, which needs only the public
  // key, fails here as well as decrypt.
  holder.setPrivateKey(bytes<32>());
  EXPECT_THROW(holder.encrypt("m"), CryptoPP::InvalidArgument);
  EXPECT_THROW(holder.decrypt(c), CryptoPP::InvalidArgument);
}

TEST(KeyEncryption, PublicKeyOnlyEncryptsForTheHolder) {
  Key holder;
  ASSERT_TRUE(holder.randomInit());
  Key sender;
  sender.setPublicKey(holder.getPublicKey());
  EXPECT_EQ(holder.decrypt(sender.encrypt("for your eyes")), "for your eyes");
  // Encrypting does not give the sender a way back: without a private half it cannot even read its
  // own ciphertext.
  EXPECT_THROW(sender.decrypt(sender.encrypt("x")), CryptoPP::InvalidArgument);
}

}  // namespace
