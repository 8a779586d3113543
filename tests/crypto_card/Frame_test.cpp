// The card's frame format, the command table, the frame reader and the card
// block conversions, against bytes written out by hand.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/qe_crypto_card/qe_crypto_card.h"
#include "tests/crypto_card/Hex.h"

namespace {

using dev::crypto::commandMap;
using dev::crypto::encodeFrame;
using dev::crypto::qe_crypto_card;
using dev::crypto::qe_FrameReader;
using dev::crypto::qe_SerialFrame;
using dev::utils::bytes;
using testsupport::hexOf;
using testsupport::unhex;

TEST(CardFrame, ChecksumOfTheEightZeroBytesExample) {
  const std::vector<uint8_t> payload(8, 0);
  EXPECT_EQ(dev::crypto::frameChecksum(4, 1, 8, payload.data()), 0xfff3);
  EXPECT_EQ(hexOf(encodeFrame(4, payload.data(), payload.size())),
            "55aa01040108000000000000000000f3ffaa55");
}

TEST(CardFrame, LoginFrameCarriesUserAndPinBackToBack) {
  const std::string payload = "admin123456";
  const auto frame =
      encodeFrame(1, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  EXPECT_EQ(frame.size(), 22u);
  EXPECT_EQ(hexOf(frame), "55aa0101010b0061646d696e313233343536b5fcaa55");
}

TEST(CardFrame, EmptyPayload) {
  EXPECT_EQ(hexOf(encodeFrame(2, nullptr, 0)), "55aa0102010000fdffaa55");
}

TEST(CardFrame, PayloadAboveSixteenBitsIsRefused) {
  const std::vector<uint8_t> big(65536, 0);
  EXPECT_THROW(encodeFrame(17, big.data(), big.size()), std::length_error);
  const auto largest = encodeFrame(17, big.data(), 65535);
  ASSERT_EQ(largest.size(), 65535u + 11);
  EXPECT_EQ(hexOf(std::vector<uint8_t>(largest.begin(), largest.begin() + 7)), "55aa011101ffff");
}

TEST(CardFrame, ParsesAValidFrame) {
  const qe_SerialFrame frame(unhex("55aa07090103000a0b0cd2ffaa55").data(), 14);
  EXPECT_EQ(frame.reserved1, 7);
  EXPECT_EQ(frame.command, 9);
  EXPECT_EQ(frame.reserved2, 1);
  EXPECT_EQ(frame.length, 3);
  ASSERT_NE(frame.payload, nullptr);
  EXPECT_EQ(hexOf(frame.payload.get(), 3), "0a0b0c");
  EXPECT_EQ(frame.checksum, 0xffd2);
}

TEST(CardFrame, InvalidFramesParseAsInvalid) {
  struct Case {
    const char* name;
    std::string hex;
    bool fieldsKept;  // a checksum fault keeps the fields and the payload
  };
  const Case cases[] = {
      {"ten bytes", "55aa0109010000f5ffaa", false},
      {"last byte not 55", "55aa07090103000a0b0cd2ffaa56", false},
      {"first bytes not 55 aa", "54aa07090103000a0b0cd2ffaa55", false},
      {"length past the end", "55aa07090104000a0b0cd2ffaa55", false},
      {"payload byte altered", "55aa07090103000a0b0dd2ffaa55", true},
      {"checksum altered", "55aa07090103000a0b0cd1ffaa55", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = unhex(c.hex);
    const qe_SerialFrame frame(raw.data(), raw.size());
    EXPECT_EQ(frame.command, 0);
    if (c.fieldsKept) {
      EXPECT_EQ(frame.length, 3);
      ASSERT_NE(frame.payload, nullptr);
      EXPECT_EQ(frame.payload[0], 0x0a);
    } else {
      EXPECT_EQ(frame.length, 0);
      EXPECT_EQ(frame.payload, nullptr);
      EXPECT_EQ(frame.reserved1, 1);
    }
  }
}

TEST(CardCommandTable, HoldsTheNineteenCodes) {
  const std::pair<const char*, int> expected[] = {
      {"invalid", 0},
      {"login", 1},
      {"logout", 2},
      {"change_password", 3},
      {"get_device_info", 4},
      {"generate_rand", 5},
      {"gen_keypair_ecc", 6},
      {"storage_ecckey", 7},
      {"destroy_key", 8},
      {"internalSign_ecc", 9},
      {"internalVerify_ecc", 10},
      {"internalDecrypt_ecc", 11},
      {"externalEncrypt_ecc", 12},
      {"storage_symkey", 13},
      {"encrypt", 14},
      {"decrypt", 15},
      {"hash_init", 16},
      {"hash_update", 17},
      {"hash_final", 18},
  };
  EXPECT_EQ(commandMap.size(), 19u);
  for (const auto& entry : expected) EXPECT_EQ(commandMap.at(entry.first), entry.second);
  EXPECT_FLOAT_EQ(commandMap.max_load_factor(), 1.0f);
  EXPECT_THROW(commandMap.at("sign"), std::out_of_range);
}

// Feeds `input` in pieces of `step` bytes and collects every frame.
std::vector<std::string> readAll(qe_FrameReader& reader, const std::vector<uint8_t>& input,
                                 size_t step) {
  std::vector<std::string> frames;
  std::vector<uint8_t> frame;
  for (size_t at = 0; at < input.size(); at += step) {
    const size_t n = std::min(step, input.size() - at);
    EXPECT_EQ(reader.write(input.data() + at, n), n);
    while (reader.next(frame)) frames.push_back(hexOf(frame));
  }
  return frames;
}

const char* const c_frameA = "55aa07090103000a0b0cd2ffaa55";
const char* const c_frameB = "55aa0101010b0061646d696e313233343536b5fcaa55";

TEST(CardFrameReader, FindsFramesWhateverTheNoise) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> frames;
    size_t discarded;
  };
  const std::string a = c_frameA;
  const std::string b = c_frameB;
  const Case cases[] = {
      {"two frames in one read", a + b, {a, b}, 0},
      {"stray bytes before and between", "0001aa55" + a + "55ff" + b, {a, b}, 6},
      {"a lone start byte", "55" + a, {a}, 1},
      // The first frame lost its sixth byte: its end bytes do not line up,
      // so it is dropped byte by byte until the next start.
      {"a dropped byte", "55aa070901000a0b0cd2ffaa55" + b, {b}, 13},
      // A start with a length no ring can hold.
      {"an impossible length", "55aa010901ffff" + a, {a}, 7},
      // The length grew by one: the end bytes miss.
      {"a wrong length", "55aa07090104000a0b0cd2ffaa55" + b, {b}, 14},
      // A bad checksum is the parser's business: the frame is delivered.
      {"a bad checksum", "55aa07090103000a0b0dd2ffaa55", {"55aa07090103000a0b0dd2ffaa55"}, 0},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{5}, size_t{1024}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      qe_FrameReader reader;
      EXPECT_EQ(readAll(reader, unhex(c.input), step), c.frames);
      EXPECT_EQ(reader.discarded(), c.discarded);
      EXPECT_EQ(reader.held(), 0u);
    }
  }
}

TEST(CardFrameReader, WaitsForTheRestOfAFrame) {
  qe_FrameReader reader;
  const auto whole = unhex(c_frameB);
  std::vector<uint8_t> frame;
  reader.write(whole.data(), 7);
  EXPECT_FALSE(reader.next(frame));
  EXPECT_EQ(reader.held(), 7u);
  EXPECT_EQ(reader.needed(), 22u);
  reader.write(whole.data() + 7, whole.size() - 7);
  ASSERT_TRUE(reader.next(frame));
  EXPECT_EQ(hexOf(frame), c_frameB);
  EXPECT_EQ(reader.needed(), 0u);
}

TEST(CardFrameReader, FrameFillingTheWholeRingIsTaken) {
  // 1013 payload bytes: exactly the ring's 1024.
  const std::vector<uint8_t> payload(1013, 0x42);
  const auto frame = encodeFrame(9, payload.data(), payload.size());
  qe_FrameReader reader(1024);
  EXPECT_EQ(reader.write(frame.data(), frame.size()), 1024u);
  std::vector<uint8_t> out;
  ASSERT_TRUE(reader.next(out));
  EXPECT_EQ(out, frame);
  // One byte more can never be held: its start is dropped.
  const std::vector<uint8_t> longer(1014, 0x42);
  const auto tooLong = encodeFrame(9, longer.data(), longer.size());
  reader.write(tooLong.data(), 7);
  EXPECT_FALSE(reader.next(out));
  EXPECT_EQ(reader.discarded(), 7u);
}

TEST(CardBlocks, PublicKeyBlockLayout) {
  bytes<64> key;
  for (size_t i = 0; i < 64; ++i) key[i] = static_cast<uint8_t>(i + 1);
  const auto block = qe_crypto_card::sm2PublicKeyBytesToRaw(key);
  // byte 0 = 1, X (01..20) reversed at 4, byte 76 = 1, Y (21..40) reversed
  // at 80.
  const std::string x = "201f1e1d1c1b1a191817161514131211100f0e0d0c0b0a090807060504030201";
  const std::string y = "403f3e3d3c3b3a393837363534333231302f2e2d2c2b2a292827262524232221";
  EXPECT_EQ(hexOf(block),
            "01000000" + x + std::string(80, '0') + "01000000" + y + std::string(72, '0'));
  EXPECT_EQ(qe_crypto_card::sm2PublicKeyRawToBytes(block), key);
}

TEST(CardBlocks, PrivateKeyAndSignatureBlocks) {
  bytes<32> key;
  key[0] = 0xab;
  key[31] = 0x01;
  const auto block = qe_crypto_card::sm2PrivateKeyBytesToRaw(key);
  EXPECT_EQ(hexOf(block),
            "08000000"
            "01" +
                std::string(60, '0') + "ab" + std::string(76, '0'));
  EXPECT_EQ(qe_crypto_card::sm2PrivateKeyRawToBytes(block), key);

  bytes<64> signature;
  signature[31] = 0x01;  // r = 1
  signature[32] = 0x80;  // s = 0x80 << 248
  const auto raw = qe_crypto_card::sm2SignatureBytesToRaw(signature);
  EXPECT_EQ(hexOf(raw),
            "08000000"
            "01" +
                std::string(62, '0') + std::string(80, '0') + "08000000" + std::string(62, '0') +
                "80" + std::string(72, '0'));
  EXPECT_EQ(qe_crypto_card::sm2SignatureRawToBytes(raw), signature);
}

TEST(CardBlocks, ShortBlocksAreRefused) {
  const std::vector<uint8_t> b35(35, 1), b36(36, 1), b111(111, 1), b112(112, 1);
  const auto message = [](auto f) {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  EXPECT_EQ(message([&] { qe_crypto_card::sm2PrivateKeyRawToBytes(b35); }),
            "privateKeyRawToBytes: Invalid raw data");
  EXPECT_EQ(message([&] { qe_crypto_card::sm2PrivateKeyRawToBytes(nullptr, 74); }),
            "privateKeyRawToBytes: Invalid raw data");
  EXPECT_EQ(message([&] { qe_crypto_card::sm2PublicKeyRawToBytes(b111); }),
            "publicKeyRawToBytes: Invalid raw data");
  EXPECT_EQ(message([&] { qe_crypto_card::sm2SignatureRawToBytes(b111); }),
            "signatureRawToBytes: Invalid raw data");
  EXPECT_NO_THROW(qe_crypto_card::sm2PrivateKeyRawToBytes(b36));
  EXPECT_NO_THROW(qe_crypto_card::sm2PublicKeyRawToBytes(b112));
}

}  // namespace
