/*
 * Tests the fixed-size bytes value type: parsing from hex text, text output, ordering, copying and
 * hashing. Most tests build a value from text and compare its toString() or single bytes with
 * literals. The parsing rules sit in one parameterised table, and two namespace-scope constants
 * check parsing that runs before main(). Index 0 is the leftmost, most significant byte
 * throughout.
 */
#include "utils/bytes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_map>

#include "utils/utils.h"

using dev::utils::bytes;

namespace {

// Initialised before the utilities' own unit on the usual link order: the
// hex tables must already hold their values then.
const bytes<4> c_earlyBytes(std::string("0x1f2e3d4c"));
const uint64_t c_earlyNumber = dev::utils::hexToUint64("0xa5");

// The constants were computed before main() started; this test only looks at the results, so a
// table filled too late would show here as wrong digits.
TEST(Bytes, HexIsReadCorrectlyDuringStaticInitialisation) {
  EXPECT_EQ(c_earlyBytes.toString(false), "1f2e3d4c");
  EXPECT_EQ(c_earlyBytes[0], 0x1f);
  EXPECT_EQ(c_earlyNumber, 0xa5u);
}

std::string zeros(size_t n) { return std::string(n, '0'); }

struct ParseCase {
  std::string text;
  std::string expected;  // 64 hex digits
};

// Each ParseCase in the table below runs as a test of its own.
class Bytes32Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Bytes32Parse, ReadsTextAsRightAlignedNumber) {
  EXPECT_EQ(bytes<32>(GetParam().text).toString(false), GetParam().expected);
}

// Short text is padded with zeros on the left, so "abc" ends in the bytes 0a bc. Text over 64
// digits loses its right end. The malformed texts are 64 characters long, so their first two
// characters form byte 0 alone and the 62 ones after them must come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, Bytes32Parse,
    testing::Values(
        ParseCase{"", zeros(64)},                               // empty text
        ParseCase{"0x", zeros(64)},                             // prefix alone
        ParseCase{"0xAB", zeros(62) + "ab"},                    // prefix, upper case
        ParseCase{"ab", zeros(62) + "ab"},                      // same value
        ParseCase{"0XaB", zeros(62) + "ab"},                    // upper-case prefix
        ParseCase{"abc", zeros(61) + "abc"},                    // odd digit count
        ParseCase{std::string(64, 'F'), std::string(64, 'f')},  // full width
        ParseCase{"12" + zeros(62) + "ff", "12" + zeros(62)},   // over-long keeps the left
        ParseCase{"zz" + std::string(62, '1'), "00" + std::string(62, '1')},  // no digit: 0
        ParseCase{"1z" + std::string(62, '1'), "01" + std::string(62, '1')},  // stops at z
        ParseCase{"g1" + std::string(62, '1'), "00" + std::string(62, '1')},  // g is no digit
        ParseCase{" a" + std::string(62, '1'), "0a" + std::string(62, '1')},  // strtol skips space
        ParseCase{"-1" + std::string(62, '1'), "ff" + std::string(62, '1')}   // low 8 bits of -1
        ));

TEST(Bytes, DefaultIsAllZero) {
  bytes<64> b;
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(bytes<32>().toString(true), "0x" + zeros(64));
}

TEST(Bytes, HoldsExactlyItsBytes) {
  // Checked at compile time: code that copies or compares the raw memory of a value depends on
  // there being nothing but the bytes in it.
  static_assert(sizeof(bytes<32>) == 32, "no extra fields");
  static_assert(sizeof(bytes<64>) == 64, "no extra fields");
  static_assert(std::is_trivially_copyable<bytes<64>>::value, "plain value");
}

TEST(Bytes, TextFormIsLowerCaseWithOptionalPrefix) {
  // Mixed case on input, 8 + 56 = 64 digits, so it fills the 32 bytes without padding.
  const std::string s = "00FF10aB" + std::string(56, 'C');
  bytes<32> b(s);
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0xff);
  EXPECT_EQ(b[2], 0x10);
  EXPECT_EQ(b[3], 0xab);
  EXPECT_EQ(b.toString(false), "00ff10ab" + std::string(56, 'c'));
  EXPECT_EQ(b.toString(true), "0x00ff10ab" + std::string(56, 'c'));
  EXPECT_EQ(b.toString(false).size(), 64u);
  EXPECT_EQ(b.toString(true).size(), 66u);
}

TEST(Bytes, SixtyFourByteValueKeepsFirst128DigitsOfLongerText) {
  std::string text;
  // Adds a digit and an "a" per round, 65 pairs in all. The value holds 64 bytes, so the last
  // pair, "4a", must be dropped.
  for (int i = 0; i < 65; ++i) text += "0123456789"[i % 10] + std::string("a");
  ASSERT_EQ(text.size(), 130u);
  bytes<64> b(text);
  EXPECT_EQ(b.toString(false), text.substr(0, 128));
}

TEST(Bytes, OrdersAsMemcmp) {
  bytes<64> a, b;
  // Only the last byte differs, so a comparison that stopped early would call the two equal.
  b[63] = 1;
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_NE(a, b);

  bytes<32> low("09" + zeros(62));
  bytes<32> high("0a" + zeros(62));
  EXPECT_TRUE(low < high);
  // Unsigned comparison: 0x80 orders after 0x7f.
  EXPECT_TRUE(bytes<32>("7f" + zeros(62)) < bytes<32>("80" + zeros(62)));
  // The first differing byte decides, whatever follows.
  EXPECT_TRUE(bytes<32>("01" + std::string(62, 'f')) < bytes<32>("02" + zeros(62)));

  // The larger value is listed first, so low can only come out in front through operator<.
  std::set<bytes<32>> ordered{high, low};
  EXPECT_EQ(*ordered.begin(), low);
}

TEST(Bytes, CopiesAreIndependentValues) {
  bytes<32> a("01");
  bytes<32> b = a;
  // "01" is right-aligned, so its value sits in byte 31; changing that byte in the copy must leave
  // the original at 1.
  b[31] = 2;
  EXPECT_EQ(a[31], 1);
  EXPECT_EQ(b[31], 2);
}

TEST(H256Hash, IsStringHashOfUnprefixedText) {
  bytes<32> v("deadbeef");
  // The eight digits are padded to 64, and the hash must equal that of the padded lower-case text
  // without "0x".
  EXPECT_EQ(dev::utils::h256_hash()(v), std::hash<std::string>()(zeros(56) + "deadbeef"));
  // Every digit value in every position class, and the extremes.
  for (const std::string& text : std::vector<std::string>{
           zeros(64), std::string(64, 'f'),
           "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
           "f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff"}) {
    EXPECT_EQ(dev::utils::h256_hash()(bytes<32>(text)), std::hash<std::string>()(text)) << text;
  }
  std::unordered_map<bytes<32>, int, dev::utils::h256_hash> m;
  m[v] = 7;
  // Prefix and upper case vanish in parsing, so this text gives a key equal to v and finds its
  // entry.
  EXPECT_EQ(m.at(bytes<32>("0xDEADBEEF")), 7);
}

}  // namespace
