// SM2 key: the standard's examples, scalar range, off-curve public keys,
// identifiers, and signatures checked by OpenSSL's SM2 used directly, both
// ways.
#include "crypto/GKey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/crypto/OpenSsl.h"
#include "tests/support/TempDir.h"
#include "utils/utils.h"

namespace {

using dev::crypto::GKey;
using dev::utils::bytes;
using testsupport::Curve;
using testsupport::PKey;

// The generator G of the SM2 curve, X then Y.
const char* const c_generator =
    "32c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7"
    "bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0";
// The signature example of the SM2 standard (recommended curve): private key,
// public key, and the signature of "message digest" with the default
// identifier.
const char* const c_exampleScalar =
    "3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8";
// X then Y, 64 hex digits each, written in the form toString(false) gives, because tests compare
// this text with it directly.
const char* const c_examplePoint =
    "09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020"
    "ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13";
// r then s, 32 bytes each, the layout of the 64-byte signatures in these tests.
const char* const c_exampleSignature =
    "f5a03b0648d2c4630eeac513e1bb81a15944da3827d5b74143ac7eaceee720b3"
    "b1b6aa29df212fd8763182bc0d421ca1bb9038fd1f7f42d4840b69c485bbc1aa";
// The group order n ends in 4123 and this value in 4122. SM2 signing needs the inverse of 1 + d,
// and for d = n - 1 that sum is n, which is zero modulo n and has no inverse.
const char* const c_orderMinusOne =
    "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54122";
// The largest private key that setPrivateKey must accept.
const char* const c_orderMinusTwo =
    "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54121";

// Compares digests with fixed text, so a fault shared by the key and the OpenSSL helper would
// still show. A key without a scalar is enough, since hashing does not need one.
TEST(GKeyHash, MatchesStandardSm3Examples) {
  GKey key;
  EXPECT_EQ(key.hash(std::string("abc")).toString(false),
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  // 16 times "abcd" is 64 bytes, exactly one SM3 block, so the padding has to go into a second
  // block.
  const std::string sixtyFour = "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd";
  EXPECT_EQ(key.hash(sixtyFour).toString(false),
            "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
  EXPECT_EQ(key.hash(std::string()).toString(false),
            "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b");
  // The static form takes a pointer and a length and needs no key object; it must give the same
  // digest as hash on "abc".
  EXPECT_EQ(GKey::sm3(reinterpret_cast<const unsigned char*>("abc"), 3).toString(false),
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

// A failed signing is reported through the returned value: a default-constructed signature means
// that nothing was signed. Callers must compare with it, as the later tests do.
TEST(GKey, FreshKeyHoldsZerosAndCannotSignOrVerify) {
  GKey key;
  EXPECT_EQ(key.getPrivateKey(), bytes<32>());
  EXPECT_EQ(key.getPublicKey(), bytes<64>());
  const bytes<32> h = key.hash(std::string("x"));
  EXPECT_EQ(key.sign(h), bytes<64>());
  EXPECT_FALSE(key.verify(bytes<64>(), h));
}

// Scalar 1 must give the generator itself, since 1 * G = G. The text "01" is shorter than 32
// bytes, so this also needs short hex to be read as the low end of the number.
TEST(GKey, PrivateKeyGivesStandardPoints) {
  struct Case {
    const char* scalar;
    const char* point;
  } cases[] = {{"01", c_generator}, {c_exampleScalar, c_examplePoint}};
  for (const Case& c : cases) {
    GKey key;
    key.setPrivateKey(bytes<32>(c.scalar));
    EXPECT_EQ(key.getPrivateKey(), bytes<32>(c.scalar));
    EXPECT_EQ(key.getPublicKey().toString(false), c.point);
  }
}

TEST(GKey, StandardSignatureExampleHoldsForTheReference) {
  // Checks the independent implementation the other tests lean on.
  PKey pub(testsupport::publicKeyFromXY(Curve::SM2, bytes<64>(c_examplePoint)));
  ASSERT_NE(pub.key, nullptr);
  const std::string message = "message digest";
  const unsigned char* m = reinterpret_cast<const unsigned char*>(message.data());
  EXPECT_TRUE(testsupport::verifyMessage(Curve::SM2, pub.key, m, message.size(),
                                         bytes<64>(c_exampleSignature)));
  // The identifier differs from the default only in its last digit, yet it changes the hash Z that
  // is mixed into the message, so the same signature must fail.
  EXPECT_FALSE(testsupport::verifyMessage(Curve::SM2, pub.key, m, message.size(),
                                          bytes<64>(c_exampleSignature), "1234567812345679"));
}

// Tries the upper end of the range and then values outside it, each on an empty key and on one
// that already holds a pair.
TEST(GKey, ScalarRangeIsOneToOrderMinusTwo) {
  GKey largest;
  largest.setPrivateKey(bytes<32>(c_orderMinusTwo));
  EXPECT_EQ(largest.getPrivateKey(), bytes<32>(c_orderMinusTwo));
  EXPECT_NE(largest.getPublicKey(), bytes<64>());
  const bytes<32> h = largest.hash(std::string("edge"));
  EXPECT_TRUE(largest.verify(largest.sign(h), h));

  // Zero, n - 1, n itself and the largest 256-bit number: both sides of the range, with n checked
  // apart from n - 1 so that a reduction modulo n cannot go unnoticed.
  const char* rejected[] = {"00", c_orderMinusOne,
                            "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123",
                            "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
  for (const char* text : rejected) {
    GKey fresh;
    fresh.setPrivateKey(bytes<32>(text));
    EXPECT_EQ(fresh.getPrivateKey(), bytes<32>()) << text;
    EXPECT_EQ(fresh.getPublicKey(), bytes<64>()) << text;
    EXPECT_EQ(fresh.sign(h), bytes<64>()) << text;

    // A refused scalar must leave the earlier pair whole. Both halves are compared and then used,
    // because replacing only one of them would give signatures that do not verify.
    GKey held;
    held.setPrivateKey(bytes<32>(c_exampleScalar));
    held.setPrivateKey(bytes<32>(text));
    EXPECT_EQ(held.getPrivateKey(), bytes<32>(c_exampleScalar)) << text;
    EXPECT_EQ(held.getPublicKey().toString(false), c_examplePoint) << text;
    EXPECT_TRUE(held.verify(held.sign(h), h)) << text;
  }
}

TEST(GKey, RandomInitReplacesTheKey) {
  GKey key;
  ASSERT_TRUE(key.randomInit());
  const bytes<32> first = key.getPrivateKey();
  EXPECT_NE(first, bytes<32>());
  // Setting the drawn scalar on a second key derives the point anew, which shows that randomInit
  // stored a public key belonging to its private key.
  GKey check;
  check.setPrivateKey(first);
  EXPECT_EQ(check.getPublicKey(), key.getPublicKey());
  ASSERT_TRUE(key.randomInit());
  // Two draws from a range of nearly 2^256 values are equal only with negligible odds, so equality
  // here means that the second call did not replace the key.
  EXPECT_NE(key.getPrivateKey(), first);
  const bytes<32> h = key.hash(std::string("fresh"));
  EXPECT_TRUE(key.verify(key.sign(h), h));
}

// Altered signatures and hashes are the key contract's; what is SM2's own:
// a fresh nonce per signature, and r at the group order refused.
TEST(GKey, SignaturesAreRandomAndROfTheOrderIsRefused) {
  GKey key;
  key.setPrivateKey(bytes<32>(c_exampleScalar));
  const bytes<32> h = key.hash(std::string("Hello, world!"));
  const bytes<64> a = key.sign(h);
  const bytes<64> b = key.sign(h);
  // The same key and hash give different signatures only if the nonce changes. A repeated nonce
  // over different hashes would let the private key be computed from the signatures.
  EXPECT_NE(a, b);
  EXPECT_TRUE(key.verify(a, h));
  EXPECT_TRUE(key.verify(b, h));
  // Overwrites the first 32 bytes, which hold r, and keeps s, so the refusal comes from r alone.
  bytes<64> rIsOrder = a;
  std::memcpy(rIsOrder.data(),
              bytes<32>("fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123").data(),
              32);
  EXPECT_FALSE(key.verify(rIsOrder, h));
}

// The scalar is fixed but the nonce is random, so the signatures differ from run to run; the loop
// therefore looks for the wanted shape instead of relying on a known message.
TEST(GKey, SmallSignatureValuesSurviveTheConversion) {
  // Signatures whose r or s have leading zero bytes go through the DER
  // conversion both ways; check many, against the reference too.
  GKey key;
  key.setPrivateKey(bytes<32>(c_exampleScalar));
  PKey pub(testsupport::publicKeyFromXY(Curve::SM2, key.getPublicKey()));
  // About one signature in 128 has a zero first byte in r or s: sign until a
  // few have been seen (bounded; 4000 tries miss with odds below 1e-25).
  int leadingZero = 0;
  for (int i = 0; i < 4000 && leadingZero < 3; ++i) {
    const bytes<32> h = key.hash("m" + std::to_string(i));
    const bytes<64> sig = key.sign(h);
    // Byte 0 is the top byte of r and byte 32 the top byte of s. DER integers drop leading zero
    // bytes, so the way back to 64 bytes must pad each half on the left; without that, the later
    // bytes would shift.
    if (sig[0] == 0 || sig[32] == 0) ++leadingZero;
    ASSERT_TRUE(key.verify(sig, h)) << sig.toString(false);
    ASSERT_TRUE(testsupport::verifyHash(Curve::SM2, pub.key, h, sig)) << sig.toString(false);
  }
  EXPECT_GE(leadingZero, 3);
}

TEST(GKey, IdentifierIsPartOfTheSignature) {
  GKey key;
  ASSERT_TRUE(key.randomInit());
  const bytes<32> h = key.hash(std::string("vote"));
  const char id[] = "alice@example";
  // sizeof counts the closing NUL of the array: 14 for "alice@example", so minus 1 passes the 13
  // characters, and minus 2 below passes only "alice@exampl".
  const bytes<64> sig = key.signWithId(h, id, sizeof(id) - 1);
  EXPECT_TRUE(key.verifyWithId(sig, h, id, sizeof(id) - 1));
  EXPECT_FALSE(key.verify(sig, h));
  EXPECT_FALSE(key.verifyWithId(sig, h, id, sizeof(id) - 2));

  // Signatures are random and cannot be compared byte by byte, so equality of the default and the
  // explicit identifier is shown by verifying each with the 16 characters written out.
  const bytes<64> plain = key.sign(h);
  EXPECT_TRUE(key.verifyWithId(plain, h, "1234567812345678", 16));
  EXPECT_TRUE(key.verifyWithId(key.signWithId(h, GKey::c_defaultId, GKey::c_defaultIdLength), h,
                               "1234567812345678", 16));
}

TEST(GKey, PublicKeyOffTheCurveIsStoredButNeverVerifies) {
  GKey signer;
  ASSERT_TRUE(signer.randomInit());
  const bytes<32> h = signer.hash(std::string("record"));
  const bytes<64> sig = signer.sign(h);
  bytes<64> offCurve = signer.getPublicKey();
  // Changes Y by one. For a given X only Y and p - Y lie on the curve, so the altered pair is no
  // point of it, except for a Y at the very middle of the field.
  offCurve[63] ^= 0x01;

  GKey key;
  key.setPrivateKey(bytes<32>(c_exampleScalar));
  // Replaces only the public half: the private key set before stays, and the stored point reads
  // back exactly as given although it cannot be used.
  key.setPublicKey(offCurve);
  EXPECT_EQ(key.getPublicKey(), offCurve);
  EXPECT_EQ(key.getPrivateKey(), bytes<32>(c_exampleScalar));
  EXPECT_FALSE(key.verify(sig, h));
  EXPECT_FALSE(key.verifyExternal(sig, h, offCurve));

  // A valid point set afterwards verifies again.
  key.setPublicKey(signer.getPublicKey());
  EXPECT_TRUE(key.verify(sig, h));
}

// OpenSSL's SM2 over SM3(Z || h), Z for the default identifier, accepts our
// signatures, and ours accept OpenSSL's.
TEST(GKey, SignaturesInteroperateWithOpenSsl) {
  GKey key;
  ASSERT_TRUE(key.randomInit());
  PKey publicOnly(testsupport::publicKeyFromXY(Curve::SM2, key.getPublicKey()));
  PKey withPrivate(testsupport::privateKeyFromScalar(Curve::SM2, key.getPrivateKey()));
  ASSERT_NE(publicOnly.key, nullptr);
  ASSERT_NE(withPrivate.key, nullptr);
  // Both OpenSSL keys must stand for the same pair, or the checks in the loop would say nothing
  // about this key.
  EXPECT_EQ(testsupport::publicXY(withPrivate.key), key.getPublicKey());
  for (int i = 0; i < 8; ++i) {
    const bytes<32> h = key.hash("entry " + std::to_string(i));
    const bytes<64> ours = key.sign(h);
    EXPECT_TRUE(testsupport::verifyHash(Curve::SM2, publicOnly.key, h, ours));
    // Shows that the reference really takes the identifier into account; otherwise its acceptance
    // above would prove little.
    EXPECT_FALSE(testsupport::verifyHash(Curve::SM2, publicOnly.key, h, ours, "another id"));

    // The 32 bytes of h are passed as a message, so OpenSSL hashes them again behind Z, which is
    // what sign does with a hash.
    const bytes<64> theirs =
        testsupport::signMessage(Curve::SM2, withPrivate.key, h.data(), h.size());
    EXPECT_TRUE(key.verify(theirs, h));
    // This key is never given a pair, so the point used can only be the one passed as an argument.
    GKey verifier;
    EXPECT_TRUE(verifier.verifyExternal(theirs, h, key.getPublicKey()));
  }
}

TEST(GKey, HashMatchesOpenSslSm3) {
  GKey key;
  // 1000 bytes are 15 full blocks of 64 and 40 bytes more, so this covers hashing across many
  // blocks as well as a short input.
  for (const std::string& m : {std::string("Hello, world!"), std::string(1000, 'q')}) {
    EXPECT_EQ(key.hash(m), testsupport::sm3(m));
  }
}

// Identifiers are plain bytes: none of them may be taken apart or replaced
// by the default on the way to the library.
TEST(GKey, IdentifiersOfAnyBytesInteroperateWithOpenSsl) {
  GKey key;
  key.setPrivateKey(bytes<32>(c_exampleScalar));
  PKey publicOnly(testsupport::publicKeyFromXY(Curve::SM2, key.getPublicKey()));
  PKey withPrivate(testsupport::privateKeyFromScalar(Curve::SM2, key.getPrivateKey()));
  ASSERT_NE(publicOnly.key, nullptr);
  ASSERT_NE(withPrivate.key, nullptr);
  const bytes<32> h = key.hash(std::string("block 7"));
  // An empty identifier, one with a comma and an algorithm name, one with a NUL inside (the length
  // 3 keeps std::string from stopping at it), and one a byte below the longest allowed.
  const std::string ids[] = {std::string(), std::string("user,SM3"), std::string("a\0b", 3),
                             std::string(8190, 'i')};
  for (const std::string& id : ids) {
    // Traces the length, not the content, which may hold a NUL or run to thousands of characters.
    SCOPED_TRACE(id.size());
    const bytes<64> ours = key.signWithId(h, id.data(), id.size());
    EXPECT_NE(ours, bytes<64>());
    EXPECT_TRUE(testsupport::verifyHash(Curve::SM2, publicOnly.key, h, ours, id));
    // verify uses the default identifier, so it must refuse each of these; for the empty one this
    // shows that empty does not turn into the default.
    EXPECT_FALSE(key.verify(ours, h));

    const bytes<64> theirs =
        testsupport::signMessage(Curve::SM2, withPrivate.key, h.data(), h.size(), id);
    EXPECT_TRUE(key.verifyWithId(theirs, h, id.data(), id.size()));
    EXPECT_FALSE(key.verify(theirs, h));
  }
}

// SM2 hashes the identifier's length in bits as a two-byte number. 8191 bytes are 65528 bits and
// fit below 65536; 8192 bytes are exactly 65536 and would wrap to 0.
TEST(GKey, IdentifierLengthMustFitItsSixteenBitBitCount) {
  GKey key;
  key.setPrivateKey(bytes<32>(c_exampleScalar));
  const bytes<32> h = key.hash(std::string("long"));
  const std::string longest(8191, 'x');
  const bytes<64> sig = key.signWithId(h, longest.data(), longest.size());
  EXPECT_NE(sig, bytes<64>());
  EXPECT_TRUE(key.verifyWithId(sig, h, longest.data(), longest.size()));
  // One byte less of the same letters must fail, so the length itself counts and a long identifier
  // is not cut short.
  EXPECT_FALSE(key.verifyWithId(sig, h, longest.data(), longest.size() - 1));

  const std::string tooLong(8192, 'x');
  // Too long an identifier is refused by both calls, signing with the default-constructed
  // signature and verifying with false.
  EXPECT_EQ(key.signWithId(h, tooLong.data(), tooLong.size()), bytes<64>());
  EXPECT_FALSE(key.verifyWithId(sig, h, tooLong.data(), tooLong.size()));
}

// Public keys that are no point of the curve: one coordinate changed, and
// coordinates that are not even field elements (not below p).
TEST(GKey, KeyHoldingAnInvalidPublicKeyNeitherSignsNorVerifies) {
  GKey genuine;
  genuine.setPrivateKey(bytes<32>(c_exampleScalar));
  const bytes<32> h = genuine.hash(std::string("punish"));
  const bytes<64> sig = genuine.sign(h);
  bytes<64> offCurve = genuine.getPublicKey();
  offCurve[0] ^= 0x80;
  // In order: X with its top bit flipped, X equal to the field prime p beside the generator's Y,
  // both coordinates above p, and a default-constructed point.
  const bytes<64> invalid[] = {
      offCurve,
      bytes<64>("fffffffeffffffffffffffffffffffffffffffff00000000ffffffffffffffff"
                "bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0"),
      bytes<64>(std::string(128, 'f')), bytes<64>()};
  for (const bytes<64>& p : invalid) {
    SCOPED_TRACE(p.toString(false));
    GKey key;
    key.setPrivateKey(bytes<32>(c_exampleScalar));
    key.setPublicKey(p);
    EXPECT_EQ(key.getPublicKey(), p);
    EXPECT_EQ(key.getPrivateKey(), bytes<32>(c_exampleScalar));
    // The private key is still valid, but signing must refuse as well: Z covers the public key, so
    // a signature made over the wrong point would not verify under the right one.
    EXPECT_EQ(key.sign(h), bytes<64>());
    EXPECT_EQ(key.signWithId(h, "id", 2), bytes<64>());
    EXPECT_FALSE(key.verify(sig, h));
    // The object holds a valid pair that matches the signature, so acceptance here would mean that
    // it used its own key in place of the argument.
    EXPECT_FALSE(genuine.verifyExternal(sig, h, p));

    // The genuine public point makes the pair whole again.
    key.setPublicKey(bytes<64>(c_examplePoint));
    // The private key was not set again, so this works only if it survived the time with the
    // invalid point.
    const bytes<64> again = key.sign(h);
    PKey pub(testsupport::publicKeyFromXY(Curve::SM2, bytes<64>(c_examplePoint)));
    EXPECT_TRUE(testsupport::verifyHash(Curve::SM2, pub.key, h, again));
  }
}

// r and s must both lie in 1..n-1, and r + s must not be n.
TEST(GKey, SignatureValuesOutOfRangeNeverVerify) {
  GKey key;
  key.setPrivateKey(bytes<32>(c_exampleScalar));
  const bytes<32> h = key.hash(std::string("range"));
  const bytes<64> good = key.sign(h);
  const std::string n = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";
  // 32 bytes are 64 hex digits, so the text splits at 64 into r and s, and the cases below can
  // replace one half and keep the other genuine.
  const std::string r = good.toString(false).substr(0, 64);
  const std::string s = good.toString(false).substr(64);
  const std::string zero(64, '0');
  // Each of the first four spoils one value with 0 or n and keeps the other. The last has both
  // values in range: with r = 1 and s = n - 1 the sum is 0 modulo n, and as that sum multiplies
  // the public key in the check, the key would drop out of it.
  const std::string signatures[] = {zero + s, r + zero, n + s, r + n, std::string(128, 'f'),
                                    // r = 1, s = n - 1: r + s = n
                                    zero.substr(1) + "1" + c_orderMinusOne};
  for (const std::string& text : signatures) {
    EXPECT_FALSE(key.verify(bytes<64>(text), h)) << text;
    EXPECT_FALSE(key.verifyExternal(bytes<64>(text), h, key.getPublicKey())) << text;
  }
  EXPECT_TRUE(key.verify(good, h));
}

// One object goes through all three files in turn, so the later steps show that a refused or
// missing file leaves the scalar 1 from the first in place.
TEST(GKeyFiles, HexKeyFileContentIsTakenAsSetPrivateKeyTakesIt) {
  testsupport::TempDir dir;
  GKey loaded;
  // A prefix and an odd number of digits: "0x1" must be read as the scalar 1, whose point is the
  // generator.
  ASSERT_TRUE(dev::utils::writeFile(dir / "one", "0x1"));
  loaded.fileToPrivateKey(dir / "one");
  EXPECT_EQ(loaded.getPublicKey().toString(false), c_generator);

  ASSERT_TRUE(dev::utils::writeFile(dir / "bad", c_orderMinusOne));
  loaded.fileToPrivateKey(dir / "bad");
  EXPECT_EQ(loaded.getPrivateKey(), bytes<32>("01"));
  loaded.fileToPrivateKey(dir / "missing");
  EXPECT_EQ(loaded.getPublicKey().toString(false), c_generator);
}

}  // namespace
