// secp256k1 key: known answers, the public-key layout, signature rules and a
// cross-check against libsecp256k1 used directly with SEC 1 keys.
#include "crypto/SKey.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include <cstring>
#include <string>

#include "tests/support/TempDir.h"
#include "utils/utils.h"

namespace {

using dev::crypto::SKey;
using dev::utils::bytes;

// The group order n of secp256k1.
const char* const c_order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
// The generator G, each coordinate written least significant byte first.
const char* const c_generatorLittleEndian =
    "9817f8165b81f259d928ce2ddbfc9b02070b87ce9562a055acbbdcf97e66be79"
    "b8d410fb8fd0479c195485a648b417fda808110efcfba45d65c4a32677da3a48";

// The private key 1, big-endian: 31 zero bytes, then 01. Its public key is G, which makes it the
// handiest known answer.
bytes<32> one() { return bytes<32>("01"); }

// n - x for a big-endian 32-byte x.
bytes<32> orderMinus(const uint8_t* x) {
  const bytes<32> n(c_order);
  bytes<32> out;
  int borrow = 0;
  // Subtracts byte by byte from the least significant end, carrying a borrow. For the s ending in
  // d9e5 used below, the last byte is 0x41 - 0xe5 = -164, so 92 (0x5c) with a borrow; the next is
  // 0x41 - 0xd9 - 1 = -153, so 0x67. The result ends in 675c. x must not exceed n, as a borrow
  // left at the end is dropped.
  for (int i = 31; i >= 0; --i) {
    int d = n[i] - x[i] - borrow;
    borrow = d < 0;
    out[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  return out;
}

// Works on a copy and leaves r in bytes 0..31 alone, so a refusal can only come from the new s.
bytes<64> withS(const bytes<64>& sig, const bytes<32>& s) {
  bytes<64> out = sig;
  std::memcpy(out.data() + 32, s.data(), 32);
  return out;
}

bool isLowS(const bytes<64>& sig) {
  // s <= (n - 1) / 2 = 7fffffff ffffffff ffffffff ffffffff 5d576e73 57a4501d dfe92f46 681b20a0
  const bytes<32> half("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
  // Both numbers are big-endian and equally long, so comparing them as bytes gives their numeric
  // order. The limit itself still counts as low.
  return std::memcmp(sig.data() + 32, half.data(), 32) <= 0;
}

TEST(SKeyHash, MatchesPublishedSha256Digests) {
  // The third message has 56 bytes. With the padding byte and the 8-byte length that makes 65, one
  // more than a block, so it needs a second one; the first two fit into one.
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  SKey key;
  for (const Case& c : cases) {
    EXPECT_EQ(key.hash(c.message).toString(false), c.digest) << c.message;
    // The pointer overload and the static sha256 must agree with the string overload.
    EXPECT_EQ(key.hash(reinterpret_cast<const unsigned char*>(c.message.data()), c.message.size())
                  .toString(false),
              c.digest);
    EXPECT_EQ(
        SKey::sha256(reinterpret_cast<const unsigned char*>(c.message.data()), c.message.size())
            .toString(false),
        c.digest);
  }
}

// Every length over three blocks, so each way the padding can fall is
// covered, against OpenSSL's SHA-256.
TEST(SKeyHash, MatchesOpenSslAtEveryLengthUpToThreeBlocks) {
  std::string message;
  // 37 is odd, so i * 37 + 11 does not repeat modulo 256 within 192 steps. All bytes differ, and a
  // block or byte taken from the wrong place changes the digest.
  for (int i = 0; i < 192; ++i) message.push_back(static_cast<char>(i * 37 + 11));
  // Runs from 0 to 192 inclusive. The critical steps are 55 to 56, 119 to 120 and 183 to 184,
  // where the padding spills into another block.
  for (size_t n = 0; n <= message.size(); ++n) {
    bytes<32> expected;
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), n, expected.data());
    EXPECT_EQ(SKey::sha256(reinterpret_cast<const unsigned char*>(message.data()), n), expected)
        << n;
  }
}

TEST(SKeyHash, MillionAs) {
  // One million bytes are exactly 15625 blocks, so the padding gets a block of its own. The length
  // of 8000000 bits also needs three bytes of the length field.
  const std::string a(1000000, 'a');
  SKey key;
  EXPECT_EQ(key.hash(a).toString(false),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(SKey, FreshObjectHoldsZeros) {
  SKey key;
  EXPECT_EQ(key.getPrivateKey(), bytes<32>());
  EXPECT_EQ(key.getPublicKey(), bytes<64>());
}

TEST(SKey, PrivateKeyOneGivesGeneratorLittleEndian) {
  SKey key;
  // The private key is big-endian but the coordinates of the public key are not: X of G is usually
  // written with f81798 at its end, and here the text starts with 9817f8.
  key.setPrivateKey(one());
  EXPECT_EQ(key.getPrivateKey(), one());
  EXPECT_EQ(key.getPublicKey().toString(false), c_generatorLittleEndian);
}

// The nonce is derived from the key and the hash, so the whole signature is a constant that can be
// compared. The hash is asserted first, which separates a hashing error from a signing error.
TEST(SKey, RfcDeterministicSignatureOfSatoshiNakamoto) {
  SKey key;
  key.setPrivateKey(one());
  const std::string message = "Satoshi Nakamoto";
  const bytes<32> h = key.hash(message);
  ASSERT_EQ(h.toString(false), "a0dc65ffca799873cbea0ac274015b9526505daaaed385155425f7337704883e");
  const bytes<64> sig = key.sign(h);
  EXPECT_EQ(sig.toString(false),
            "934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8"
            "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5");
  EXPECT_TRUE(key.verify(sig, h));
  // The same r with s replaced by n - s: a valid ECDSA signature, but high s.
  const bytes<64> high =
      withS(sig, bytes<32>("dbbd3162d46e9f9bef7feb87c16dc13b4f6568a87f4e83f728e2443ba586675c"));
  // The s above starts with 24, below the limit 7fff..., while n - s starts with db and lies above
  // it. Both ways of verifying must refuse the high form, so that a signature has only one
  // accepted encoding.
  EXPECT_FALSE(key.verify(high, h));
  EXPECT_FALSE(key.verifyExternal(high, h, key.getPublicKey()));
}

TEST(SKey, RandomInitMakesValidPairAndKeepsIt) {
  SKey key;
  ASSERT_TRUE(key.randomInit());
  // These are copies, so they can be compared after the second randomInit below.
  const bytes<32> priv = key.getPrivateKey();
  const bytes<64> pub = key.getPublicKey();
  EXPECT_NE(priv, bytes<32>());
  EXPECT_NE(pub, bytes<64>());

  SKey check;
  check.setPrivateKey(priv);
  EXPECT_EQ(check.getPublicKey(), pub);

  // A valid pair is kept and the call still reports success, so calling randomInit twice does not
  // lose a key in use.
  ASSERT_TRUE(key.randomInit());
  EXPECT_EQ(key.getPrivateKey(), priv);
  EXPECT_EQ(key.getPublicKey(), pub);

  // Without this, a generator that returned the same key each time would pass the checks above.
  SKey other;
  ASSERT_TRUE(other.randomInit());
  EXPECT_NE(other.getPrivateKey(), priv);
}

TEST(SKey, RandomInitReplacesAnInvalidKey) {
  SKey key;
  // The order n is stored but has no public key. The pair therefore counts as invalid, and
  // randomInit draws a new one where it would keep a valid one.
  key.setPrivateKey(bytes<32>(c_order));
  ASSERT_EQ(key.getPublicKey(), bytes<64>());
  ASSERT_TRUE(key.randomInit());
  EXPECT_NE(key.getPrivateKey(), bytes<32>(c_order));
  EXPECT_NE(key.getPublicKey(), bytes<64>());
}

TEST(SKey, InvalidPrivateKeysGiveZeroPublicKeyAndZeroSignature) {
  // The order n and 2^256 - 1 are both above n - 1, the largest valid key.
  const char* invalid[] = {"", c_order,
                           "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
  const bytes<32> h = SKey::sha256(reinterpret_cast<const unsigned char*>("x"), 1);
  for (const char* text : invalid) {
    SKey key;
    // A valid key goes in first, so the zero public key below shows that the second call cleared
    // the old one.
    key.setPrivateKey(one());
    key.setPrivateKey(bytes<32>(text));
    EXPECT_EQ(key.getPrivateKey(), bytes<32>(text)) << text;
    EXPECT_EQ(key.getPublicKey(), bytes<64>()) << text;
    EXPECT_EQ(key.sign(h), bytes<64>()) << text;
    // A zero signature must not verify under a zero key; otherwise the failure values of sign and
    // getPublicKey would confirm each other.
    EXPECT_FALSE(key.verify(bytes<64>(), h));
  }
}

TEST(SKey, LargestValidPrivateKeyWorks) {
  SKey key;
  // This is n - 1, ending in 4140 where n ends in 4141: the last value that must still work.
  key.setPrivateKey(bytes<32>("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140"));
  EXPECT_NE(key.getPublicKey(), bytes<64>());
  const bytes<32> h = SKey::sha256(reinterpret_cast<const unsigned char*>("y"), 1);
  EXPECT_TRUE(key.verify(key.sign(h), h));
}

TEST(SKey, SigningIsDeterministicAndLowS) {
  SKey key;
  ASSERT_TRUE(key.randomInit());
  // Without normalisation about half of all signatures would have a high s. Over 32 messages such
  // an error would go unnoticed only about once in 2^32 runs.
  for (int i = 0; i < 32; ++i) {
    const std::string m = "message " + std::to_string(i);
    const bytes<32> h = key.hash(m);
    const bytes<64> sig = key.sign(h);
    // Signing the same hash again gives the same bytes; Key, with its random nonces, gives
    // different ones.
    EXPECT_EQ(key.sign(h), sig);
    EXPECT_TRUE(isLowS(sig)) << sig.toString(false);
    EXPECT_TRUE(key.verify(sig, h));
    // n - s satisfies the plain ECDSA equation just as s does, so only the low-s rule can refuse
    // it.
    EXPECT_FALSE(key.verify(withS(sig, orderMinus(sig.data() + 32)), h));
  }
}

TEST(SKey, RejectsOutOfRangeAndWrongSignatures) {
  SKey key;
  ASSERT_TRUE(key.randomInit());
  const bytes<32> h = key.hash(std::string("payload"));
  const bytes<64> sig = key.sign(h);
  const bytes<32> n(c_order);

  // r and s must both lie in 1..n-1. Each is set to n in turn while the other stays good, so both
  // range checks are tested separately.
  bytes<64> rIsOrder = sig;
  std::memcpy(rIsOrder.data(), n.data(), 32);
  bytes<64> sIsOrder = withS(sig, n);
  // Index 10 lies in r. The changed value is almost surely still in range, so the signature
  // equation has to refuse it.
  bytes<64> flipped = sig;
  flipped[10] ^= 0x01;
  bytes<32> otherHash = h;
  otherHash[0] ^= 0x80;

  EXPECT_FALSE(key.verify(rIsOrder, h));
  EXPECT_FALSE(key.verify(sIsOrder, h));
  EXPECT_FALSE(key.verify(flipped, h));
  EXPECT_FALSE(key.verify(bytes<64>(), h));
  EXPECT_FALSE(key.verify(sig, otherHash));
  EXPECT_FALSE(key.verifyExternal(rIsOrder, h, key.getPublicKey()));
  EXPECT_FALSE(key.verifyExternal(sIsOrder, h, key.getPublicKey()));
}

TEST(SKey, VerifyWithoutPublicKeyFails) {
  SKey signer;
  ASSERT_TRUE(signer.randomInit());
  const bytes<32> h = signer.hash(std::string("record"));
  const bytes<64> sig = signer.sign(h);
  // No key was ever set, so the public half is zero and even a genuine signature must be refused.
  SKey empty;
  EXPECT_FALSE(empty.verify(sig, h));
  // An X half of zeros is an empty key, whatever Y holds.
  bytes<64> zeroX = signer.getPublicKey();
  // Clears only bytes 0..31, which hold X; Y in 32..63 stays genuine.
  std::memset(zeroX.data(), 0, 32);
  EXPECT_FALSE(empty.verifyExternal(sig, h, zeroX));
}

TEST(SKey, SetPublicKeyMakesVerifyOnlyKey) {
  SKey signer;
  ASSERT_TRUE(signer.randomInit());
  const bytes<32> h = signer.hash(std::string("vote"));
  const bytes<64> sig = signer.sign(h);

  SKey verifier;
  // The private key 1 does not belong to the signer's public key. It must survive setPublicKey,
  // and verify must go by the public half alone.
  verifier.setPrivateKey(one());
  verifier.setPublicKey(signer.getPublicKey());
  EXPECT_EQ(verifier.getPublicKey(), signer.getPublicKey());
  EXPECT_EQ(verifier.getPrivateKey(), one());
  EXPECT_TRUE(verifier.verify(sig, h));
}

TEST(SKey, PublicKeyOffTheCurveIsStoredButNeverVerifies) {
  SKey signer;
  ASSERT_TRUE(signer.randomInit());
  const bytes<32> h = signer.hash(std::string("vote"));
  const bytes<64> sig = signer.sign(h);
  bytes<64> offCurve = signer.getPublicKey();
  // Index 40 is byte 8 of Y. For a given X only Y and p - Y are on the curve, p being the field
  // prime, and since p is odd a single flipped bit cannot turn one into the other.
  offCurve[40] ^= 0x01;  // Y changed: no longer on the curve

  SKey verifier;
  verifier.setPublicKey(offCurve);
  // setPublicKey accepts the bytes without complaint, so a bad key shows up only when a signature
  // is checked.
  EXPECT_EQ(verifier.getPublicKey(), offCurve);
  EXPECT_FALSE(verifier.verify(sig, h));
  EXPECT_FALSE(verifier.verifyExternal(sig, h, offCurve));
  // A coordinate not below the field prime is refused too.
  const bytes<64> tooLarge(std::string(128, 'f'));
  // Here each coordinate is 2^256 - 1, which is above the field prime.
  verifier.setPublicKey(tooLarge);
  EXPECT_EQ(verifier.getPublicKey(), tooLarge);
  EXPECT_FALSE(verifier.verify(sig, h));
}

// The same signatures checked by libsecp256k1 alone, with the key in the
// standard SEC 1 form the library derives itself.
TEST(SKey, SignaturesVerifyWithLibraryAndSec1Key) {
  // A context without special flags is enough for creating keys, signing and verifying in this
  // test.
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  SKey key;
  ASSERT_TRUE(key.randomInit());

  secp256k1_pubkey derived;
  // The library takes the private key big-endian, as getPrivateKey returns it, and computes the
  // point itself.
  ASSERT_TRUE(secp256k1_ec_pubkey_create(ctx, &derived, key.getPrivateKey().data()));
  unsigned char sec1[65];
  // Holds the buffer size on the way in and the written size on the way out; the uncompressed form
  // needs all 65 bytes.
  size_t length = sizeof(sec1);
  ASSERT_TRUE(
      secp256k1_ec_pubkey_serialize(ctx, sec1, &length, &derived, SECP256K1_EC_UNCOMPRESSED));
  secp256k1_pubkey parsed;
  ASSERT_TRUE(secp256k1_ec_pubkey_parse(ctx, &parsed, sec1, sizeof(sec1)));

  // Our layout is each SEC 1 coordinate read least significant byte first.
  for (int i = 0; i < 32; ++i) {
    // sec1[0] is the format byte, X is in 1..32 and Y in 33..64. For i = 0 our first byte is
    // sec1[32], the last of X; for i = 31 it is sec1[1]. The second half runs the same way from
    // sec1[64] down to sec1[33].
    EXPECT_EQ(key.getPublicKey()[i], sec1[32 - i]);
    EXPECT_EQ(key.getPublicKey()[32 + i], sec1[64 - i]);
  }

  for (int i = 0; i < 8; ++i) {
    const bytes<32> h = key.hash("entry " + std::to_string(i));
    const bytes<64> sig = key.sign(h);
    secp256k1_ecdsa_signature libSig;
    // The compact form is r then s, each 32 bytes big-endian, so our signature needs no
    // conversion. Only the public key has its bytes reversed.
    ASSERT_TRUE(secp256k1_ecdsa_signature_parse_compact(ctx, &libSig, sig.data()));
    // The library's verify refuses a high s, so this also confirms the low-s rule.
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &libSig, h.data(), &parsed), 1);

    // And the other way round: the library's own signature verifies here.
    secp256k1_ecdsa_signature own;
    ASSERT_TRUE(
        secp256k1_ecdsa_sign(ctx, &own, h.data(), key.getPrivateKey().data(), nullptr, nullptr));
    bytes<64> compact;
    secp256k1_ecdsa_signature_serialize_compact(ctx, compact.data(), &own);
    // The null nonce function above selects the library's default deterministic nonce. With the
    // same key and hash, the two signatures must therefore match byte for byte.
    EXPECT_EQ(compact, sig);
    // A fresh object without keys shows that verifyExternal uses the key passed to it and needs
    // none of its own.
    SKey verifier;
    EXPECT_TRUE(verifier.verifyExternal(compact, h, key.getPublicKey()));
  }
  secp256k1_context_destroy(ctx);
}

TEST(SKeyFiles, LoadsPrefixedAndShortText) {
  testsupport::TempDir dir;
  // Three spellings of the number 1: full length with 0x, a single digit without prefix, and an
  // upper-case 0X. The single digit covers text with an odd number of digits.
  struct Case {
    const char* content;
    const char* expectedPublic;
  } cases[] = {
      {"0x0000000000000000000000000000000000000000000000000000000000000001",
       c_generatorLittleEndian},
      {"1", c_generatorLittleEndian},
      {"0X01", c_generatorLittleEndian},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(dev::utils::writeFile(dir / "k", c.content));
    // A new key for each case, so a load that did nothing cannot pass on the value of the case
    // before.
    SKey key;
    key.fileToPrivateKey(dir / "k");
    EXPECT_EQ(key.getPrivateKey(), one()) << c.content;
    EXPECT_EQ(key.getPublicKey().toString(false), c.expectedPublic) << c.content;
  }
}

// fileToPrivateKey returns nothing, so a caller cannot see from the call that no key was read. The
// old key staying in both halves is the rule to keep.
TEST(SKeyFiles, EmptyOrMissingFileChangesNothing) {
  testsupport::TempDir dir;
  SKey key;
  key.setPrivateKey(one());
  key.fileToPrivateKey(dir / "missing");
  EXPECT_EQ(key.getPrivateKey(), one());
  ASSERT_TRUE(dev::utils::writeFile(dir / "empty", ""));
  key.fileToPrivateKey(dir / "empty");
  EXPECT_EQ(key.getPrivateKey(), one());
  EXPECT_EQ(key.getPublicKey().toString(false), c_generatorLittleEndian);
}

TEST(SKeyFiles, TextThatIsNoHexGivesZeroKeys) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dev::utils::writeFile(dir / "k", "zz"));
  SKey key;
  key.setPrivateKey(one());
  // Unlike an empty file, this one has content, so the load goes ahead: "zz" becomes the zero key,
  // and the valid pair from before is lost.
  key.fileToPrivateKey(dir / "k");
  EXPECT_EQ(key.getPrivateKey(), bytes<32>());
  EXPECT_EQ(key.getPublicKey(), bytes<64>());
}

}  // namespace
