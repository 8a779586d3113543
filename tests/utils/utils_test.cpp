/*
 * Pins down the small helpers of dev::utils with fixed inputs: hex text, byte order, timestamps,
 * padding, vector comparison and random values. Most tests are independent tables of input and
 * result, weighted towards the edges: empty text, the largest 64-bit value, one past it, and
 * malformed digits. The hex reader is also compared with the standard stream extractor, so its
 * lenient behaviour can't drift from that reference, while the timestamp reader is held to strict
 * parsing with exceptions. Random output is tested by length, alphabet and range.
 */
#include "utils/utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

using namespace dev::utils;

namespace {

// The result is lower-cased as well as stripped, and just one prefix goes: "0x0x12" becomes
// "0x12".
TEST(Hex, RemoveHexPrefix) {
  EXPECT_EQ(removeHexPrefix("0X1A"), "1a");
  EXPECT_EQ(removeHexPrefix("0x"), "");
  EXPECT_EQ(removeHexPrefix("0"), "0");
  EXPECT_EQ(removeHexPrefix(""), "");
  EXPECT_EQ(removeHexPrefix("ABC"), "abc");
  EXPECT_EQ(removeHexPrefix("0x0x12"), "0x12");
}

// Digits are not padded, not even to a whole byte: zero is a single "0".
TEST(Hex, Uint64ToHex) {
  EXPECT_EQ(uint64ToHex(255, true), "0xff");
  EXPECT_EQ(uint64ToHex(0, false), "0");
  EXPECT_EQ(uint64ToHex(0, true), "0x0");
  EXPECT_EQ(uint64ToHex(0x1000, false), "1000");
  EXPECT_EQ(uint64ToHex(std::numeric_limits<uint64_t>::max(), true), "0xffffffffffffffff");
}

// One text with the value that both hexToUint64 and the stream must give.
struct HexToUintCase {
  std::string text;
  uint64_t expected;
};

class HexToUint64 : public testing::TestWithParam<HexToUintCase> {};

TEST_P(HexToUint64, ReadsLikeTheHexStreamExtractor) {
  const HexToUintCase& c = GetParam();
  EXPECT_EQ(hexToUint64(c.text), c.expected);
  // The standard extractor in hex mode is the reference behaviour.
  std::istringstream in(c.text);
  // The start value matters for the empty text: extraction stops before it stores anything, and v
  // must still be 0.
  uint64_t v = 0;
  in >> std::hex >> v;
  EXPECT_EQ(v, c.expected) << "reference disagrees for '" << c.text << "'";
}

// Reading stops at the first non-digit, so "12zz" gives 0x12, and text without digits gives 0.
// Seventeen digits overflow and are clamped to the maximum.
INSTANTIATE_TEST_SUITE_P(
    Texts, HexToUint64,
    testing::Values(HexToUintCase{"0x1f", 31}, HexToUintCase{"1F", 31}, HexToUintCase{"0X1f", 31},
                    HexToUintCase{"zz", 0}, HexToUintCase{"", 0}, HexToUintCase{"  ff", 255},
                    HexToUintCase{"12zz", 0x12}, HexToUintCase{"0x", 0},
                    HexToUintCase{"ffffffffffffffff", std::numeric_limits<uint64_t>::max()},
                    HexToUintCase{"10000000000000000", std::numeric_limits<uint64_t>::max()},
                    HexToUintCase{"0x123456789abcdef0", 0x123456789abcdef0ull}));

TEST(Hex, DigitConversions) {
  EXPECT_EQ(toHexDigit(0), '0');
  EXPECT_EQ(toHexDigit(9), '9');
  EXPECT_EQ(toHexDigit(10), 'a');
  EXPECT_EQ(toHexDigit(15), 'f');
  // Values past 15 give a zero byte, not a digit.
  EXPECT_EQ(toHexDigit(16), '\0');
  EXPECT_EQ(fromHexChar('0'), 0u);
  EXPECT_EQ(fromHexChar('9'), 9u);
  EXPECT_EQ(fromHexChar('a'), 10u);
  EXPECT_EQ(fromHexChar('f'), 15u);
  // Only lower case is understood; other characters give 0, which a caller can't tell from a real
  // '0'.
  EXPECT_EQ(fromHexChar('A'), 0u);
  EXPECT_EQ(fromHexChar('g'), 0u);
}

TEST(Hex, PrintBytesDumpsLengthAndPairs) {
  const uint8_t data[] = {0x00, 0x0a, 0xff};
  testing::internal::CaptureStdout();
  printBytes(data, sizeof(data));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Data len: 3, data: 00 0a ff \n");
  // std::cout keeps its base and fill character between uses, so both are put back for later
  // tests.
  std::cout << std::dec << std::setfill(' ');
}

TEST(Bytes, ReverseU32BlocksReversesWholeBuffer) {
  uint8_t twelve[12];
  for (int i = 0; i < 12; ++i) twelve[i] = static_cast<uint8_t>(i + 1);
  reverse_u32_blocks_inplace_little_endian(twelve, 12);
  // The order is reversed across the whole buffer, not within each block, which would have given
  // 4, 3, 2, 1, 8, 7 and so on.
  const uint8_t expected[12] = {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(0, memcmp(twelve, expected, 12));

  uint8_t four[4] = {1, 2, 3, 4};
  reverse_u32_blocks_inplace_little_endian(four, 4);
  const uint8_t four_expected[4] = {4, 3, 2, 1};
  EXPECT_EQ(0, memcmp(four, four_expected, 4));

  // Six is not a multiple of four, so the buffer must stay as it was.
  uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  reverse_u32_blocks_inplace_little_endian(six, 6);
  const uint8_t six_expected[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(0, memcmp(six, six_expected, 6));

  reverse_u32_blocks_inplace_little_endian(nullptr, 8);  // no crash
}

TEST(Text, ToLowerCaseOnlyChangesAsciiLetters) { EXPECT_EQ(toLowerCase("AbC-12_Z"), "abc-12_z"); }

TEST(Timestamp, SecondTimestampHexStr) {
  EXPECT_EQ(secondTimestampHexStrToUint64("0x"), 0u);
  EXPECT_EQ(secondTimestampHexStrToUint64(""), 0u);
  EXPECT_EQ(secondTimestampHexStrToUint64("0x5f5e100"), 100000000u);
  EXPECT_EQ(secondTimestampHexStrToUint64("0X75BCD15"), 123456789u);
  EXPECT_EQ(secondTimestampHexStrToUint64("ffffffffffffffff"),
            std::numeric_limits<uint64_t>::max());
  // Leading zeros don't count towards overflow, however many there are.
  EXPECT_EQ(secondTimestampHexStrToUint64("0x000000000000000000000001"), 1u);
}

// Stricter than hexToUint64: signs, blanks and trailing text throw here, where that function would
// read "5zz" as 5. Digits that are valid but too large throw a different type.
TEST(Timestamp, HexTextOtherThanDigitsIsRefused) {
  for (const char* text :
       {"zz", "-1", "0x-1", " 5", "5 ", "+0x10", "+5", "5zz", "0x5g", "x5", "0xx5", "\t1"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(secondTimestampHexStrToUint64(text), std::invalid_argument);
  }
  for (const char* text : {"0x10000000000000000", "10000000000000000", "fffffffffffffffff"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(secondTimestampHexStrToUint64(text), std::out_of_range);
  }
}

// Two readings bracket the call, so the test holds even when the second changes in between.
TEST(Timestamp, NowIsWallClockSeconds) {
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  const uint64_t now = nowSecondTimestamp();
  const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(Vectors, AreVectorsEqual) {
  EXPECT_TRUE(areVectorsEqual({}, {}));
  EXPECT_TRUE(areVectorsEqual({'a', '\0', 'b'}, {'a', '\0', 'b'}));
  EXPECT_FALSE(areVectorsEqual({'a'}, {'a', 'b'}));
  EXPECT_FALSE(areVectorsEqual({'a', 'c'}, {'a', 'b'}));
}

// The number is the total width, and text already longer than it throws instead of being cut.
TEST(Text, PaddingStringZero) {
  EXPECT_EQ(paddingStringZero("abc", 6), "000abc");
  EXPECT_EQ(paddingStringZero("abc", 3), "abc");
  EXPECT_EQ(paddingStringZero("", 2), "00");
  EXPECT_THROW(paddingStringZero("abc", 2), std::length_error);
  EXPECT_THROW(paddingStringZero("abc", -1), std::length_error);
}

// The argument counts bits, four to a digit and rounded down: 6 bits give one digit, 3 give none.
// Negative counts give an empty string.
TEST(Rando, RandomHexStringLengthAndAlphabet) {
  EXPECT_EQ(rando.generateRandomHexString(256).size(), 64u);
  EXPECT_EQ(rando.generateRandomHexString(6).size(), 1u);
  EXPECT_EQ(rando.generateRandomHexString(3), "");
  EXPECT_EQ(rando.generateRandomHexString(0), "");
  EXPECT_EQ(rando.generateRandomHexString(-8), "");
  const std::string s = rando.generateRandom256BitHexString();
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
}

TEST(Rando, RangesAreInclusive) {
  EXPECT_EQ(rando.getRandomInt(5, 5), 5);
  EXPECT_EQ(rando.getRandomUlong(7, 7), 7u);
  // With a fair source, 1000 draws miss one of the two values with a chance of 2^-999.
  bool sawLow = false, sawHigh = false;
  for (int i = 0; i < 1000; ++i) {
    const int v = rando.getRandomInt(0, 1);
    ASSERT_TRUE(v == 0 || v == 1);
    sawLow |= v == 0;
    sawHigh |= v == 1;
  }
  EXPECT_TRUE(sawLow && sawHigh);
}

TEST(Rando, FillRandomWritesEveryByte) {
  // Both buffers start as zeros, so a call that wrote nothing would leave them equal.
  uint8_t a[64] = {}, b[64] = {};
  Rando::fill_random(a, sizeof(a));
  Rando::fill_random(b, sizeof(b));
  EXPECT_NE(0, memcmp(a, b, sizeof(a)));  // 2^-512 chance of a false failure
  Rando::fill_random(nullptr, 0);         // nothing to fill
}

}  // namespace
