// JSON forms of the chain records: exact compact texts written out by hand,
// and reading them back.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/Block.h"
#include "core/Blockheader.h"
#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "tests/core/RecordTestBytes.h"

namespace {

using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Punish;
using dev::core::Transaction;
using dev::core::Vote;
using dev::utils::bytes;
using recordtest::filled;

// Both hex digits of the filler bytes are the same, so one character repeated is enough: 64 bytes
// of 0x11 are 128 times '1'.
std::string digits(char c, size_t n) { return std::string(n, c); }

// The two-character text repeated n times.
std::string pairs(const char* pair, size_t n) {
  // Needed for bytes whose two digits differ, such as 0x21 in the parent hash, where repeating a
  // single character cannot give the text.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += pair;
  return out;
}

// These texts are built from one another during static initialization. That works because
// constants in one source file are initialized from top to bottom, so a text must stay below the
// ones it uses.
const std::string c_pubText = "0x" + digits('1', 128);
const std::string c_hashText = "0x" + digits('3', 64);
const std::string c_sigText = "0x" + digits('4', 128);

// Sets the fields the three item kinds have in common. The fixed time replaces the current one,
// which would make the expected texts change from run to run; 123456789 is 75bcd15 in hex.
template <class Item>
void fillCommon(Item& item) {
  item.timestamp = 123456789;
  item.publicKey = filled<64>(0x11);
  item.hash = filled<32>(0x33);
  item.signature = filled<64>(0x44);
}

Transaction transaction() {
  Transaction t;
  fillCommon(t);
  t.data = filled<64>(0x22);
  return t;
}

Vote vote() {
  Vote v;
  fillCommon(v);
  v.number = "ab";
  v.proof = "cd";
  return v;
}

// Without evidence the list is left as the default constructor made it, which is the case that is
// written as null.
Punish punish(bool withEvidence) {
  Punish p;
  fillCommon(p);
  p.setHeight(5);
  p.setSuspectPublicKey(filled<64>(0x55));
  if (withEvidence) {
    p.setEvidence({{filled<32>(0x66), filled<64>(0x77)}, {filled<32>(0x88), filled<64>(0x99)}});
  }
  return p;
}

// The parent hash uses 0x21 and not a byte with two equal digits, so swapped digits would show in
// the text.
Blockheader header() {
  Blockheader h(5, 7, filled<64>(0x11));
  h.setParentHash(filled<32>(0x21));
  h.setHash(filled<32>(0x33));
  h.setSignature(filled<64>(0x44));
  h.setExtraData("hi");
  h.setTimestamp(123456789);
  return h;
}

// FastWriter gives compact text with the members sorted by name and a line feed at the end, which
// is why the expected texts end in one.
std::string write(const Json::Value& v) { return Json::FastWriter().write(v); }

// The function returns a value, so it cannot use the fatal ASSERT macros. A parse error is
// reported with ADD_FAILURE and the test goes on with whatever the reader left in the value.
Json::Value parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) {
    ADD_FAILURE() << "bad JSON in test: " << errors;
  }
  return v;
}

const std::string c_transactionText =
    "{\"data\":\"" + digits('2', 128) + "\",\"hash\":\"" + c_hashText + "\",\"publicKey\":\"" +
    c_pubText + "\",\"signature\":\"" + c_sigText + "\",\"timestamp\":\"75bcd15\"}\n";

const std::string c_voteText =
    "{\"hash\":\"" + c_hashText + "\",\"number\":\"ab\",\"proof\":\"cd\",\"publicKey\":\"" +
    c_pubText + "\",\"signature\":\"" + c_sigText + "\",\"timestamp\":\"75bcd15\"}\n";

TEST(RecordJson, TransactionTextHasSortedMembersAndOneLineFeed) {
  EXPECT_EQ(transaction().toJsonString(), c_transactionText);
}

// Body items write their time as a hex string, unlike the header, which writes a JSON number. Zero
// gives the single digit 0, not an empty text.
TEST(RecordJson, TimestampIsHexTextWithoutPrefix) {
  Transaction t = transaction();
  t.timestamp = 123456789;
  EXPECT_EQ(t.toJson()["timestamp"], Json::Value("75bcd15"));
  EXPECT_EQ(t.getTimestampHex(), "75bcd15");
  t.timestamp = 0;
  EXPECT_EQ(t.getTimestampHex(), "0");
}

TEST(RecordJson, VoteText) { EXPECT_EQ(vote().toJsonString(), c_voteText); }

// An evidence pair becomes a two-element array, hash first and signature second, in list order.
// Height is a plain number although the timestamp beside it is hex text.
TEST(RecordJson, PunishTextWithEvidencePairs) {
  const std::string expected =
      "{\"evidence\":[[\"0x" + digits('6', 64) + "\",\"0x" + digits('7', 128) + "\"],[\"0x" +
      digits('8', 64) + "\",\"0x" + digits('9', 128) + "\"]],\"hash\":\"" + c_hashText +
      "\",\"height\":5,\"publicKey\":\"" + c_pubText + "\",\"signature\":\"" + c_sigText +
      "\",\"suspectPublicKey\":\"0x" + digits('5', 128) + "\",\"timestamp\":\"75bcd15\"}\n";
  EXPECT_EQ(punish(true).toJsonString(), expected);
}

// A list with no pairs is written as null, not as an empty array, so readers must accept null
// here.
TEST(RecordJson, PunishWithoutEvidenceWritesNull) {
  const std::string expected = "{\"evidence\":null,\"hash\":\"" + c_hashText +
                               "\",\"height\":5,\"publicKey\":\"" + c_pubText +
                               "\",\"signature\":\"" + c_sigText + "\",\"suspectPublicKey\":\"0x" +
                               digits('5', 128) + "\",\"timestamp\":\"75bcd15\"}\n";
  EXPECT_EQ(punish(false).toJsonString(), expected);
}

// The call goes through a pointer to the base class. Without virtual dispatch the data member of
// the transaction would be missing from the text.
TEST(RecordJson, ToJsonStringIsVirtual) {
  std::unique_ptr<dev::core::BlockbodyMeta> item(new Transaction(transaction()));
  EXPECT_EQ(item->toJsonString(), c_transactionText);
}

// There is no line feed at the end here, because this text is also placed inside the text of a
// block; tests that write a header alone add it.
const std::string c_headerJson = "{\"extraData\":\"hi\",\"hash\":\"" + c_hashText +
                                 "\",\"height\":5,\"index\":7,\"parentHash\":\"0x" +
                                 pairs("21", 32) + "\",\"proposerPubKey\":\"" + c_pubText +
                                 "\",\"signature\":\"" + c_sigText + "\",\"timestamp\":123456789}";

TEST(RecordJson, HeaderTimestampHeightAndIndexAreNumbers) {
  EXPECT_EQ(write(header().toJson()), c_headerJson + "\n");
}

TEST(RecordJson, EmptyBlockListsAreNull) {
  Block b(header());
  EXPECT_EQ(write(b.toJson()), "{\"header\":" + c_headerJson +
                                   ",\"punishes\":null,\"transactions\":null,\"votes\":null}\n");
}

TEST(RecordJson, BlockListsHoldItemsInOrder) {
  Block b(header());
  Vote second = vote();
  second.number = "ef";
  // The two votes differ only in their number, so the checks on index 0 and index 1 would fail if
  // the order were turned round.
  b.votes = {std::make_shared<Vote>(vote()), std::make_shared<Vote>(second)};
  b.transactions = {std::make_shared<Transaction>(transaction())};
  const Json::Value v = b.toJson();
  ASSERT_TRUE(v["votes"].isArray());
  ASSERT_EQ(v["votes"].size(), 2u);
  EXPECT_EQ(write(v["votes"][0]), c_voteText);
  EXPECT_EQ(v["votes"][1]["number"], Json::Value("ef"));
  EXPECT_EQ(write(v["transactions"][0]), c_transactionText);
  EXPECT_TRUE(v["punishes"].isNull());
}

// ---- reading

TEST(RecordJsonRead, TransactionWithAndWithoutPrefix) {
  for (const std::string prefix : {"", "0x", "0X"}) {
    Json::Value v;
    // Upper case digits are used on purpose: the reader must take them, although the written form
    // is lower case.
    v["timestamp"] = prefix + "75BCD15";
    v["publicKey"] = prefix + digits('1', 128);
    v["hash"] = prefix + digits('3', 64);
    v["signature"] = prefix + digits('4', 128);
    v["data"] = prefix + digits('2', 128);
    Transaction t(v);
    EXPECT_EQ(t.timestamp, 123456789u) << prefix;
    EXPECT_EQ(t.publicKey, filled<64>(0x11)) << prefix;
    EXPECT_EQ(t.hash, filled<32>(0x33)) << prefix;
    EXPECT_EQ(t.signature, filled<64>(0x44)) << prefix;
    EXPECT_EQ(t.data, filled<64>(0x22)) << prefix;
  }
}

// Writing the item again after reading compares the fields in one step, since a lost field would
// change the text. Punish is compared through its getters instead.
TEST(RecordJsonRead, WrittenFormsReadBackFieldByField) {
  Transaction t(parse(c_transactionText));
  EXPECT_EQ(t.toJsonString(), c_transactionText);
  Vote v(parse(c_voteText));
  EXPECT_EQ(v.number, "ab");
  EXPECT_EQ(v.proof, "cd");
  EXPECT_EQ(v.toJsonString(), c_voteText);
  const Punish original = punish(true);
  Punish p(parse(original.toJsonString()));
  EXPECT_EQ(p.timestamp, 123456789u);
  EXPECT_EQ(p.getHeight(), 5u);
  EXPECT_EQ(p.getSuspectPublicKey(), filled<64>(0x55));
  EXPECT_EQ(p.getEvidence(), original.getEvidence());
  // The null written for an empty list must read back as an empty list and not raise a type error.
  Punish empty(parse(punish(false).toJsonString()));
  EXPECT_TRUE(empty.getEvidence().empty());
  Blockheader h(parse(c_headerJson));
  EXPECT_EQ(write(h.toJson()), c_headerJson + "\n");
}

// An item read from JSON does not fall back to the current time as a default-constructed one does;
// a missing timestamp is 0. The value is an object with no members, so these checks cover absence
// and not a wrong type.
TEST(RecordJsonRead, AbsentMembersLeaveFieldsZero) {
  Json::Value v(Json::objectValue);
  Punish p(v);
  EXPECT_EQ(p.timestamp, 0u);
  EXPECT_EQ(p.publicKey, bytes<64>());
  EXPECT_EQ(p.hash, bytes<32>());
  EXPECT_EQ(p.getHeight(), 0u);
  EXPECT_TRUE(p.getEvidence().empty());
  Vote vote(v);
  EXPECT_EQ(vote.number, "");
  EXPECT_EQ(vote.proof, "");
  Transaction t(v);
  EXPECT_EQ(t.data, bytes<64>());
}

// Text with no digits left after the optional prefix counts as zero. It is the one kind of
// non-number that is accepted; other text raises an exception.
TEST(RecordJsonRead, EmptyOrPrefixOnlyTimestampIsZero) {
  for (const char* text : {"", "0x"}) {
    Json::Value v;
    v["timestamp"] = text;
    EXPECT_EQ(Transaction(v).timestamp, 0u) << text;
  }
}

TEST(RecordJsonRead, NonHexTimestampThrowsInvalidArgument) {
  Json::Value v;
  v["timestamp"] = "zz";
  // The braces matter. Written with parentheses, the statement would declare a new variable named
  // v and never read the JSON value.
  EXPECT_THROW(Transaction{v}, std::invalid_argument);
  EXPECT_THROW(Vote{v}, std::invalid_argument);
  EXPECT_THROW(Punish{v}, std::invalid_argument);
}

// Timestamp text that is not only hex digits after an optional prefix.
TEST(RecordJsonRead, TimestampTextWithSignSpaceOrTrailingCharactersIsRefused) {
  // The standard conversion functions would let several of these through: they skip leading
  // spaces, take a sign and stop quietly at the first bad character, so 5zz would read as 5. The
  // reader must check the characters itself.
  for (const char* text : {"-1", "0x-1", " 5", "+0x10", "5zz", "0x1 "}) {
    SCOPED_TRACE(text);
    Json::Value v;
    v["timestamp"] = text;
    EXPECT_THROW(Transaction{v}, std::invalid_argument);
    EXPECT_THROW(Vote{v}, std::invalid_argument);
    EXPECT_THROW(Punish{v}, std::invalid_argument);
  }
}

// JSON numbers of 2^64 and more are read by the library as doubles; they
// are refused like negative numbers, never read as 0.
TEST(RecordJsonRead, NumbersOf64BitsOrMoreAreRefused) {
  struct Case {
    const char* member;
    const char* number;
  };
  const Case cases[] = {{"height", "18446744073709551616"},
                        {"index", "18446744073709551616"},
                        {"timestamp", "1e30"},
                        {"height", "18446744073709551616.0"}};
  // One member of a good header is replaced at a time, so the exception can only come from that
  // member. These are JSON numbers, and the error is Json::LogicError, not the std exceptions
  // raised for hex timestamp text.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + c.number);
    Json::Value v = parse(c_headerJson);
    v[c.member] = parse(c.number);
    EXPECT_THROW(Blockheader{v}, Json::LogicError);
  }
  Json::Value p;
  p["height"] = parse("18446744073709551616");
  EXPECT_THROW(Punish{p}, Json::LogicError);
  // The largest value still reads exactly (as an integer: the text
  // 18446744073709551615 itself is read as the double 2^64).
  Json::Value v = parse(c_headerJson);
  v["height"] = Json::UInt64(18446744073709551615u);
  EXPECT_EQ(Blockheader(v).getHeight(), 18446744073709551615u);
}

// A 1 with 16 zeros behind it is 17 hex digits, exactly 2^64 and the first value that does not
// fit. The digits are valid, so the error is out_of_range and not invalid_argument.
TEST(RecordJsonRead, TimestampBeyond64BitsThrowsOutOfRange) {
  Json::Value v;
  v["timestamp"] = "1" + digits('0', 16);
  EXPECT_THROW(Transaction{v}, std::out_of_range);
}

// For 0x0XAB the reader drops 0x, then 0X, and lowers AB to ab. The proof has only one prefix to
// lose, so the second removal must do nothing when no prefix is left.
TEST(RecordJsonRead, VoteTextsLoseTwoPrefixesAndAreLowered) {
  Json::Value v;
  v["number"] = "0x0XAB";
  v["proof"] = "0XCD";
  Vote vote(v);
  EXPECT_EQ(vote.number, "ab");
  EXPECT_EQ(vote.proof, "cd");
}

// The decimal text of the number is taken as hex digits, so 255 becomes the bytes 02 55 and not
// the single byte ff.
TEST(RecordJsonRead, TransactionDataMayBeANumberReadThroughItsText) {
  Json::Value v;
  v["data"] = 255;  // the text 255: right-aligned, ...02 55
  Transaction t(v);
  bytes<64> expected;
  expected[62] = 0x02;
  expected[63] = 0x55;
  EXPECT_EQ(t.data, expected);
}

TEST(RecordJsonRead, MembersOfTheWrongTypeRaiseLogicError) {
  // Each case is checked on every record kind that reads the member, one
  // kind at a time, so no kind can pass on the strength of another.
  struct Case {
    const char* member;
    Json::Value value;
    bool transaction, vote, punish;
  };
  // The table separates null from absent: a proof that is present but null raises an error, while
  // a missing proof leaves the text empty. The three flags name the record kinds that read the
  // member.
  const Case cases[] = {
      {"timestamp", Json::Value(5), true, true, true},
      {"publicKey", Json::Value(1), true, true, true},
      {"hash", Json::Value(true), true, true, true},
      {"signature", Json::Value(Json::arrayValue), true, true, true},
      {"data", Json::Value(Json::objectValue), true, false, false},
      {"number", Json::Value(7), false, true, false},
      {"proof", Json::Value(Json::nullValue), false, true, false},
      {"suspectPublicKey", Json::Value(3), false, false, true},
      {"evidence", Json::Value("pairs"), false, false, true},
      {"height", Json::Value("5"), false, false, true},
  };
  for (const Case& c : cases) {
    // The object holds only the member under test. Absent members are accepted by the body items,
    // so nothing else in it can cause the exception.
    Json::Value v(Json::objectValue);
    v[c.member] = c.value;
    if (c.transaction) {
      EXPECT_THROW(Transaction{v}, Json::LogicError) << c.member;
    }
    if (c.vote) {
      EXPECT_THROW(Vote{v}, Json::LogicError) << c.member;
    }
    if (c.punish) {
      EXPECT_THROW(Punish{v}, Json::LogicError) << c.member;
    }
  }
}

TEST(RecordJsonRead, EvidenceEntriesMustBePairsOfStrings) {
  Json::Value pair(Json::arrayValue);
  pair.append("0x" + digits('6', 64));
  Json::Value v;
  // Indexing creates the evidence member and append turns it into an array. The pair is copied in,
  // so the edits below go through v and not through the local pair.
  v["evidence"].append(pair);  // second element missing
  EXPECT_THROW(Punish{v}, Json::LogicError);
  v["evidence"][0].append(5);  // second element not a string
  EXPECT_THROW(Punish{v}, Json::LogicError);
  // Replacing the number 5 with text of the right kind makes the same value readable, so the two
  // failures above came from the second element alone.
  v["evidence"][0][1] = "0x" + digits('7', 128);
  Punish p(v);
  ASSERT_EQ(p.getEvidence().size(), 1u);
  EXPECT_EQ(p.getEvidence()[0].first, filled<32>(0x66));
  EXPECT_EQ(p.getEvidence()[0].second, filled<64>(0x77));
}

// The header is stricter than the body items. A missing number reads as zero, but a missing text
// member raises an error, so every one of the five must be present even if its content is empty.
TEST(RecordJsonRead, HeaderAbsentNumbersAreZeroAndAbsentTextsThrow) {
  Json::Value v = parse(c_headerJson);
  v.removeMember("height");
  v.removeMember("timestamp");
  Blockheader h(v);
  EXPECT_EQ(h.getHeight(), 0u);
  EXPECT_EQ(h.getTimestamp(), 0u);
  EXPECT_EQ(h.getIndex(), 7u);
  for (const char* member : {"proposerPubKey", "parentHash", "hash", "extraData", "signature"}) {
    // A fresh parse for each member keeps the earlier removals out of the value, so one missing or
    // wrong member is tested at a time.
    Json::Value missing = parse(c_headerJson);
    missing.removeMember(member);
    EXPECT_THROW(Blockheader{missing}, Json::LogicError) << member;
    Json::Value wrongType = parse(c_headerJson);
    wrongType[member] = 12;
    EXPECT_THROW(Blockheader{wrongType}, Json::LogicError) << member;
  }
}

TEST(RecordJsonRead, HeaderHexWithoutPrefix) {
  Json::Value v = parse(c_headerJson);
  v["hash"] = digits('A', 64);
  Blockheader h(v);
  EXPECT_EQ(h.getHash(), filled<32>(0xaa));
}

}  // namespace
