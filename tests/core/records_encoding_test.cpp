// Exact protocol-buffer encodings of the chain records, written out by hand
// from their field tables, and reading records back from bytes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Block.h"
#include "core/Blockheader.h"
#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "crypto/SKey.h"
#include "tests/core/RecordTestBytes.h"
#include "tests/support/LogCapture.h"

namespace {

using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Punish;
using dev::core::Transaction;
using dev::core::Vote;
using dev::utils::bytes;
using recordtest::filled;
using recordtest::hexBytes;
using recordtest::repeat;

// The message parsed from hand-written bytes, which must parse.
template <class Message>
Message message(const std::string& bytes) {
  // gtest's ASSERT macros work only in functions that return void, so a failed parse is recorded
  // with EXPECT and the message is still returned. The test is then marked as failed, whatever the
  // caller makes of that message.
  Message m;
  EXPECT_TRUE(m.ParseFromString(bytes));
  return m;
}

// Field values: every byte of a field holds one value, so the expected bytes
// below read as "tag, length, 64 times 0x11" and so on.
const bytes<64> c_pub = filled<64>(0x11);
// The values differ from field to field, so two fields of equal width that are swapped, such as
// data and public key, change the bytes and fail the comparison.
const bytes<64> c_data = filled<64>(0x22);
const bytes<32> c_hash = filled<32>(0x33);
const bytes<64> c_sig = filled<64>(0x44);
const bytes<64> c_suspect = filled<64>(0x55);
const bytes<32> c_parent = filled<32>(0x21);

// 123456789 = 0x75BCD15 as a varint is 95 9A EF 3A.
const std::string c_timestamp = hexBytes("08 95 9a ef 3a");
// A tag is the field number times 8 plus the wire type: 12 is field 2, length-delimited, and 40 is
// the length 64. The whole field takes 66 bytes.
const std::string c_pubField = hexBytes("12 40") + repeat(0x11, 64);
// Hash (field 3, 34 bytes) and signature (field 4, 66 bytes) are kept together because sealed and
// unsealed forms differ by exactly these 100 bytes. They belong between the public key and the
// fields from number 5 on.
const std::string c_sealFields =
    hexBytes("1a 20") + repeat(0x33, 32) + hexBytes("22 40") + repeat(0x44, 64);
const std::string c_dataField = hexBytes("2a 40") + repeat(0x22, 64);

// Hash and signature are filler and not computed from the content, so the encoding cases also show
// that writing takes the stored values and does not derive new ones.
Transaction transaction(uint64_t timestamp) {
  Transaction t;
  t.timestamp = timestamp;
  t.publicKey = c_pub;
  t.hash = c_hash;
  t.signature = c_sig;
  t.data = c_data;
  return t;
}

// The two texts are parameters because they vary in length and vanish from the encoding when
// empty, unlike the fixed-width fields.
Vote vote(const std::string& number, const std::string& proof) {
  Vote v;
  v.timestamp = 123456789;
  v.publicKey = c_pub;
  v.hash = c_hash;
  v.signature = c_sig;
  v.number = number;
  v.proof = proof;
  return v;
}

// The count takes the first entries of a list of two: 0, 1 or 2 are the useful values. A larger
// count would pad the list with default pairs that match neither evidence constant.
Punish punish(uint64_t height, int evidenceCount) {
  Punish p;
  p.timestamp = 123456789;
  p.publicKey = c_pub;
  p.hash = c_hash;
  p.signature = c_sig;
  p.setHeight(height);
  p.setSuspectPublicKey(c_suspect);
  Punish::Evidence e = {{filled<32>(0x66), filled<64>(0x77)}, {filled<32>(0x88), filled<64>(0x99)}};
  e.resize(evidenceCount);
  p.setEvidence(e);
  return p;
}

// 42 is field 8, length-delimited. The 64 after it is hexadecimal for 100 bytes: 2 + 32 for the
// hash and 2 + 64 for the signature, which are fields 1 and 2 of the entry.
const std::string c_evidence1 =
    hexBytes("42 64 0a 20") + repeat(0x66, 32) + hexBytes("12 40") + repeat(0x77, 64);
const std::string c_evidence2 =
    hexBytes("42 64 0a 20") + repeat(0x88, 32) + hexBytes("12 40") + repeat(0x99, 64);
const std::string c_suspectField = hexBytes("32 40") + repeat(0x55, 64);

Blockheader header(uint64_t height, uint64_t index, uint64_t timestamp) {
  Blockheader h(height, index, c_pub);
  h.setParentHash(c_parent);
  h.setHash(c_hash);
  h.setSignature(c_sig);
  h.setTimestamp(timestamp);
  return h;
}

// Headers number their fields differently from votes, transactions and punishments: the key is
// field 3 here and field 2 there, so the item constants above cannot be reused for headers.
const std::string c_headerPub = hexBytes("1a 40") + repeat(0x11, 64);
const std::string c_headerParent = hexBytes("22 20") + repeat(0x21, 32);
// The header's seal is fields 5 and 6. It takes 100 bytes like an item's seal, which is what
// separates the 109 and 209 byte headers in the block cases below.
const std::string c_headerSeal =
    hexBytes("2a 20") + repeat(0x33, 32) + hexBytes("32 40") + repeat(0x44, 64);
// The varint is the same as in c_timestamp, but the timestamp is field 8 of a header, so it closes
// the encoding where in the items it opens it.
const std::string c_headerTimestamp = hexBytes("40 95 9a ef 3a");

// Takes ownership: toProto hands out a message the caller must delete, and the unique_ptr does so
// once the bytes are made. Do not pass a message that something else owns.
std::string serialise(const google::protobuf::MessageLite* message) {
  std::unique_ptr<const google::protobuf::MessageLite> owned(message);
  return owned->SerializeAsString();
}

// The encoder is a function so that it runs inside the test, where its failures are reported. The
// expected bytes are built during static initialisation, which follows the order of definition
// within a source file, so the constants they use must stay above the table.
struct EncodingCase {
  const char* name;
  std::function<std::string()> encode;
  std::string expected;
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it a case
// would show up as a dump of the object's raw bytes.
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class RecordEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(RecordEncoding, MatchesHandWrittenBytes) {
  EXPECT_EQ(GetParam().encode(), GetParam().expected) << GetParam().name;
}

// Expected bytes list the fields by rising number, leaving out numbers that are zero and texts
// that are empty. An unsealed form also leaves out hash and signature. For example, the vote "ab",
// "cd" ends in 2a 02 61 62 32 02 63 64, and with an empty number only 32 02 63 64 remains.
const EncodingCase c_encodingCases[] = {
    {"TransactionUnsealed", [] { return transaction(123456789).toProtoString(false); },
     c_timestamp + c_pubField + c_dataField},
    {"TransactionSealed", [] { return transaction(123456789).toProtoString(true); },
     c_timestamp + c_pubField + c_sealFields + c_dataField},
    {"TransactionZeroTimestamp", [] { return transaction(0).toProtoString(false); },
     c_pubField + c_dataField},
    // The largest encoding: a timestamp of ten varint bytes, sealed; exactly
    // Transaction::c_maxProtoBytes (243) bytes.
    {"TransactionLargestTimestampSealed",
     [] {
       // 64 bits at 7 per varint byte need 10 bytes, so the timestamp takes 11 with its tag. Key,
       // hash, signature and data add 66 + 34 + 66 + 66 = 232, which gives 243. A new or wider
       // field changes this sum and the constant with it.
       Transaction t = transaction(UINT64_MAX);
       const std::string bytes = t.toProtoString(true);
       EXPECT_EQ(bytes.size(), Transaction::c_maxProtoBytes);
       return bytes;
     },
     hexBytes("08 ff ff ff ff ff ff ff ff ff 01") + c_pubField + c_sealFields + c_dataField},
    {"TransactionAllZeroFieldsStillWritten",
     [] {
       // Only an empty byte string is left out of an encoding. A fixed-width field full of zeros
       // still has its 64 or 32 bytes and is written, so only the timestamp disappears here.
       Transaction t;
       t.timestamp = 0;
       return t.toProtoString(true);
     },
     hexBytes("12 40") + repeat(0, 64) + hexBytes("1a 20") + repeat(0, 32) + hexBytes("22 40") +
         repeat(0, 64) + hexBytes("2a 40") + repeat(0, 64)},
    {"TransactionToProtoSealed", [] { return serialise(transaction(123456789).toProto(true)); },
     c_timestamp + c_pubField + c_sealFields + c_dataField},
    {"VoteUnsealed", [] { return vote("ab", "cd").toProtoString(false); },
     c_timestamp + c_pubField + hexBytes("2a 02 61 62 32 02 63 64")},
    {"VoteSealed", [] { return vote("ab", "cd").toProtoString(true); },
     c_timestamp + c_pubField + c_sealFields + hexBytes("2a 02 61 62 32 02 63 64")},
    {"VoteEmptyNumber", [] { return vote("", "cd").toProtoString(false); },
     c_timestamp + c_pubField + hexBytes("32 02 63 64")},
    {"VoteEmptyNumberAndProof", [] { return vote("", "").toProtoString(false); },
     c_timestamp + c_pubField},
    {"VoteLongNumber", [] { return vote(std::string(64, 'f'), "").toProtoString(false); },
     c_timestamp + c_pubField + hexBytes("2a 40") + std::string(64, 'f')},
    {"PunishUnsealed", [] { return punish(5, 2).toProtoString(false); },
     c_timestamp + c_pubField + hexBytes("28 05") + c_suspectField + c_evidence1 + c_evidence2},
    {"PunishSealed", [] { return punish(5, 2).toProtoString(true); },
     c_timestamp + c_pubField + c_sealFields + hexBytes("28 05") + c_suspectField + c_evidence1 +
         c_evidence2},
    {"PunishWithoutEvidenceEndsWithSuspect", [] { return punish(0, 0).toProtoString(false); },
     c_timestamp + c_pubField + c_suspectField},
    {"PunishTwoByteHeight", [] { return punish(300, 1).toProtoString(false); },
     c_timestamp + c_pubField + hexBytes("28 ac 02") + c_suspectField + c_evidence1},
    {"HeaderUnsealed", [] { return serialise(header(5, 7, 123456789).toProto(false)); },
     hexBytes("08 05 10 07") + c_headerPub + c_headerParent + c_headerTimestamp},
    {"HeaderSealed", [] { return serialise(header(5, 7, 123456789).toProto(true)); },
     hexBytes("08 05 10 07") + c_headerPub + c_headerParent + c_headerSeal + c_headerTimestamp},
    {"HeaderWithExtraData",
     [] {
       // Extra data is field 7 and goes between the parent hash and the timestamp. The other
       // header cases leave it empty and show that it then takes no bytes.
       Blockheader h = header(5, 7, 123456789);
       h.setExtraData("hi");
       return serialise(h.toProto(false));
     },
     hexBytes("08 05 10 07") + c_headerPub + c_headerParent + hexBytes("3a 02 68 69") +
         c_headerTimestamp},
    {"HeaderZeroNumbers", [] { return serialise(header(0, 0, 0).toProto(false)); },
     c_headerPub + c_headerParent},
    // 109 bytes of header: 08 01 10 01, 66 of key, 34 of parent, 5 of time.
    {"EmptyBlockUnsealed", [] { return serialise(Block(header(1, 1, 123456789)).toProto(false)); },
     hexBytes("0a 6d 08 01 10 01") + c_headerPub + c_headerParent + c_headerTimestamp},
    // 209 = 109 + 34 + 66 = D1 01.
    {"EmptyBlockSealed", [] { return serialise(Block(header(1, 1, 123456789)).toProto(true)); },
     hexBytes("0a d1 01 08 01 10 01") + c_headerPub + c_headerParent + c_headerSeal +
         c_headerTimestamp},
    // Items are sealed in either form and follow field order on the wire
    // (votes, transactions, punishments): a sealed vote of 179 bytes (B3 01),
    // a sealed transaction of 237 (ED 01), a sealed punishment of 341 (D5 02).
    {"BlockItemsAlwaysSealed",
     [] {
       // The items are added in the reverse of their wire order, so the result cannot depend on
       // the order of insertion. The unsealed form is asked for and drops the seal of the header
       // only. The punishment's 341 bytes are 5 + 66 + 100 + 2 + 66 + 102: time, key, seal,
       // height, suspect and one evidence entry.
       Block b(header(1, 1, 123456789));
       b.punishes.push_back(std::make_shared<Punish>(punish(5, 1)));
       b.transactions.push_back(std::make_shared<Transaction>(transaction(123456789)));
       b.votes.push_back(std::make_shared<Vote>(vote("ab", "cd")));
       return serialise(b.toProto(false));
     },
     hexBytes("0a 6d 08 01 10 01") + c_headerPub + c_headerParent + c_headerTimestamp +
         hexBytes("12 b3 01") + c_timestamp + c_pubField + c_sealFields +
         hexBytes("2a 02 61 62 32 02 63 64") + hexBytes("1a ed 01") + c_timestamp + c_pubField +
         c_sealFields + c_dataField + hexBytes("22 d5 02") + c_timestamp + c_pubField +
         c_sealFields + hexBytes("28 05") + c_suspectField + c_evidence1},
};

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Records, RecordEncoding, ::testing::ValuesIn(c_encodingCases),
                         [](const ::testing::TestParamInfo<EncodingCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- reading bytes back

// A transaction's hash is the digest of its unsealed bytes, whatever writes
// them: the fields a seal leaves out stay out, and a timestamp of every width
// is covered.
TEST(RecordEncoding, TransactionHashCoversTheUnsealedBytes) {
  // One key computes both digests, so the comparison depends only on the bytes that are hashed.
  // The transaction already holds a filler hash and signature; if either got into the digest, all
  // three cases would fail.
  dev::crypto::SKey key;
  const std::pair<uint64_t, std::string> cases[] = {
      {0, c_pubField + c_dataField},
      {123456789, c_timestamp + c_pubField + c_dataField},
      {UINT64_MAX, hexBytes("08 ff ff ff ff ff ff ff ff ff 01") + c_pubField + c_dataField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(transaction(c.first).calculateHash(&key), key.hash(c.second));
  }
}

TEST(RecordDecoding, TransactionReadsEveryField) {
  Transaction t(c_timestamp + c_pubField + c_sealFields + c_dataField);
  EXPECT_EQ(t.timestamp, 123456789u);
  EXPECT_EQ(t.publicKey, c_pub);
  EXPECT_EQ(t.hash, c_hash);
  EXPECT_EQ(t.signature, c_sig);
  EXPECT_EQ(t.data, c_data);
}

TEST(RecordDecoding, MissingTimestampReadsAsZero) {
  // A zero timestamp is not written, so these are also the bytes of a transaction whose timestamp
  // is zero, and reading must give zero back. Hash and signature are absent as well, which a
  // transaction read on its own allows.
  Transaction t(c_pubField + c_dataField);
  EXPECT_EQ(t.timestamp, 0u);
  EXPECT_EQ(t.data, c_data);
}

TEST(RecordDecoding, VoteLowersTextAndDropsPrefix) {
  // number "0XAB", proof "Cd".
  Vote v(c_timestamp + c_pubField + hexBytes("2a 04 30 58 41 42 32 02 43 64"));
  // Reading normalises the text, so it does not preserve bytes: this number came in as 2a 04 30 58
  // 41 42 and would be written as 2a 02 61 62.
  EXPECT_EQ(v.number, "ab");
  EXPECT_EQ(v.proof, "cd");
}

TEST(RecordDecoding, PunishReadsEvidenceInOrderAndIgnoresProof) {
  // Field 7 (proof, "ab") sits between the suspect key and the evidence.
  Punish p(c_timestamp + c_pubField + hexBytes("28 05") + c_suspectField + hexBytes("3a 02 61 62") +
           c_evidence1 + c_evidence2);
  EXPECT_EQ(p.getHeight(), 5u);
  EXPECT_EQ(p.getSuspectPublicKey(), c_suspect);
  ASSERT_EQ(p.getEvidence().size(), 2u);
  EXPECT_EQ(p.getEvidence()[0].first, filled<32>(0x66));
  EXPECT_EQ(p.getEvidence()[0].second, filled<64>(0x77));
  EXPECT_EQ(p.getEvidence()[1].first, filled<32>(0x88));
  EXPECT_EQ(p.getEvidence()[1].second, filled<64>(0x99));
  // Writing the punishment again gives the input without the four bytes of field 7: what is
  // ignored on reading is not kept for writing.
  EXPECT_EQ(p.toProtoString(false), c_timestamp + c_pubField + hexBytes("28 05") + c_suspectField +
                                        c_evidence1 + c_evidence2);
}

TEST(RecordDecoding, HeaderReadsEveryField) {
  // Fields 1 to 8 are all present, in order. With the two small numbers, the extra data and the
  // timestamp set to different values, a mixed-up field shows.
  Blockheader h(hexBytes("08 05 10 07") + c_headerPub + c_headerParent + c_headerSeal +
                hexBytes("3a 02 68 69") + c_headerTimestamp);
  EXPECT_EQ(h.getHeight(), 5u);
  EXPECT_EQ(h.getIndex(), 7u);
  EXPECT_EQ(h.getProposerPubKey(), c_pub);
  EXPECT_EQ(h.getParentHash(), c_parent);
  EXPECT_EQ(h.getHash(), c_hash);
  EXPECT_EQ(h.getSignature(), c_sig);
  EXPECT_EQ(h.getExtraData(), "hi");
  EXPECT_EQ(h.getTimestamp(), 123456789u);
}

TEST(RecordDecoding, BlockReadsItemsInMessageOrder) {
  // Two sealed transactions with timestamps 1 and 2, a sealed vote, no header.
  const std::string tx1 =
      hexBytes("08 01") + c_pubField + c_sealFields + c_dataField;  // 234 = ea 01
  const std::string tx2 = hexBytes("08 02") + c_pubField + c_sealFields + c_dataField;
  const std::string v = hexBytes("08 03") + c_pubField + c_sealFields;  // 168 = a8 01
  const std::shared_ptr<Block> b = Block::fromBytes(
      hexBytes("1a ea 01") + tx1 + hexBytes("12 a8 01") + v + hexBytes("1a ea 01") + tx2);
  ASSERT_NE(b, nullptr);
  // The vote stood between the two transactions on the wire. Each kind goes to its own list and
  // keeps its order there, but the order between kinds is lost, and writing the block puts the
  // vote first.
  ASSERT_EQ(b->transactions.size(), 2u);
  EXPECT_EQ(b->transactions[0]->timestamp, 1u);
  EXPECT_EQ(b->transactions[1]->timestamp, 2u);
  ASSERT_EQ(b->votes.size(), 1u);
  EXPECT_EQ(b->votes[0]->timestamp, 3u);
  EXPECT_EQ(b->votes[0]->hash, c_hash);
  EXPECT_TRUE(b->punishes.empty());
  // An absent header reads as the all-default header.
  ASSERT_NE(b->header, nullptr);
  EXPECT_EQ(b->getHeight(), 0u);
  EXPECT_EQ(b->header->getTimestamp(), 0u);
  EXPECT_EQ(b->header->getExtraData(), "");
  EXPECT_EQ(b->getProposerPubKey(), bytes<64>());
}

// A fixed-width field is absent (read as zeros) or exactly its width; any
// other width refuses the record, with a line naming the field.
TEST(RecordDecoding, FixedWidthFieldOfAnotherWidthIsRefused) {
  struct Case {
    const char* name;
    std::function<bool()> decode;
    const char* line;
  };
  // The parser takes byte fields of any length, so these messages parse and it is fromProto that
  // checks the widths. An absent field of the item itself is accepted, as the lone signature of
  // the third case shows: its key and hash pass, and the signature is what gets refused. An
  // evidence entry has no such allowance, and an empty one is refused for a hash of 0 bytes.
  const Case cases[] = {
      {"short public key",
       [] {
         return Transaction().fromProto(message<TransactionProto>(hexBytes("12 03 01 02 03")));
       },
       "Refused transaction: publicKey has 3 bytes, not 64"},
      {"long hash",
       [] {
         return Vote().fromProto(
             message<VoteProto>(c_pubField + hexBytes("1a 21") + repeat(0x33, 33)));
       },
       "Refused vote: hash has 33 bytes, not 32"},
      {"short signature",
       [] { return Vote().fromProto(message<VoteProto>(hexBytes("22 3f") + repeat(0x44, 63))); },
       "Refused vote: signature has 63 bytes, not 64"},
      {"long data",
       [] {
         return Transaction().fromProto(
             message<TransactionProto>(hexBytes("2a 46") + repeat(0x22, 70)));
       },
       "Refused transaction: data has 70 bytes, not 64"},
      {"short suspect key",
       [] { return Punish().fromProto(message<PunishProto>(hexBytes("32 01 55"))); },
       "Refused punishment: suspectPublicKey has 1 bytes, not 64"},
      {"short evidence hash",
       [] {
         // Both parts have the wrong width, 1 byte of hash and 65 of signature, but only the hash
         // is reported: it is checked first and the first mismatch ends the reading. The entry's
         // length 46 is 70 bytes, 3 + 67.
         return Punish().fromProto(
             message<PunishProto>(hexBytes("42 46 0a 01 66 12 41") + repeat(0x77, 65)));
       },
       "Refused punishment: evidence hash has 1 bytes, not 32"},
      {"empty evidence entry",
       [] { return Punish().fromProto(message<PunishProto>(hexBytes("42 00"))); },
       "Refused punishment: evidence hash has 0 bytes, not 32"},
      {"long proposer key",
       [] {
         // The header built from an empty message only serves as an object to read into; the bytes
         // under test go through fromProto.
         return Blockheader(BlockheaderProto())
             .fromProto(message<BlockheaderProto>(hexBytes("1a 41") + repeat(0x11, 65)));
       },
       "Refused block header: proposerPubKey has 65 bytes, not 64"},
      {"short parent hash",
       [] {
         return Blockheader(BlockheaderProto())
             .fromProto(message<BlockheaderProto>(hexBytes("22 02 21 21")));
       },
       "Refused block header: parentHash has 2 bytes, not 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    EXPECT_FALSE(c.decode());
    // The whole list of warnings is compared, so a second line for the same refusal would fail as
    // much as a missing one.
    EXPECT_EQ(log.messages(google::GLOG_WARNING), std::vector<std::string>{c.line});
  }
}

TEST(RecordDecoding, RefusedMessageLeavesTheItemUnchanged) {
  Transaction t = transaction(123456789);
  testsupport::LogCapture log;
  // The timestamp 5 is valid and comes before the one-byte key that causes the refusal. That the
  // old timestamp survives shows that nothing is stored until the whole message has passed, so
  // callers can keep using the item after a false result.
  EXPECT_FALSE(t.fromProto(message<TransactionProto>(hexBytes("08 05 12 01 01"))));
  EXPECT_EQ(t.timestamp, 123456789u);
  EXPECT_EQ(t.publicKey, c_pub);
  EXPECT_EQ(t.hash, c_hash);
  EXPECT_EQ(t.data, c_data);
}

TEST(RecordDecoding, FromProtoReplacesEveryFieldOfAnExistingItem) {
  // Absent fields read as zeros: nothing of the old value stays.
  Transaction t = transaction(123456789);
  // Only timestamp and key are present. If absent fields were skipped instead of zeroed, the old
  // hash and signature would stay attached to new content.
  ASSERT_TRUE(t.fromProto(message<TransactionProto>(hexBytes("08 07") + c_pubField)));
  EXPECT_EQ(t.timestamp, 7u);
  EXPECT_EQ(t.publicKey, c_pub);
  EXPECT_EQ(t.hash, bytes<32>());
  EXPECT_EQ(t.signature, bytes<64>());
  EXPECT_EQ(t.data, bytes<64>());
}

TEST(RecordDecoding, BytesThatDoNotParseAreRefused) {
  // The second reason differs for blocks because a block's top level is scanned first: 08 means
  // field 1 as a number, while the header, field 1, must be length-delimited. The scan stops
  // there, before the truncated varint matters to it.
  const std::pair<std::string, std::string> bad[] = {
      {hexBytes("ff ff ff ff"), "bytes do not parse"},                        // invalid tag
      {hexBytes("08 95 9a"), "field 1 of wire type 0 is not a block field"},  // truncated varint
      {hexBytes("12 40 01 02"), "bytes do not parse"},  // length beyond the end
      {hexBytes("0a 05 08"), "bytes do not parse"},     // truncated sub-message
  };
  for (const auto& [b, blockReason] : bad) {
    SCOPED_TRACE(testing::PrintToString(b));
    testsupport::LogCapture log;
    // A constructor cannot return a failure, so a refused record is an object with default fields
    // plus a line in the log. Block::fromBytes reports the refusal to its caller with a null
    // pointer.
    Transaction t(b);
    Vote v(b);
    Punish p(b);
    Blockheader h(b);
    // The same bytes are read as a block twice, here and by fromBytes below, which is why the
    // expected log ends in two equal block lines. The other lines follow the order of these
    // declarations.
    Block block(b);
    EXPECT_EQ(Block::fromBytes(b), nullptr);
    EXPECT_EQ(t.hash, bytes<32>());
    EXPECT_EQ(v.hash, bytes<32>());
    EXPECT_EQ(p.hash, bytes<32>());
    EXPECT_EQ(h.getHash(), bytes<32>());
    // Even a refused block has a header object, so code that reads the height through it does not
    // meet a null pointer.
    ASSERT_NE(block.header, nullptr);
    EXPECT_EQ(block.header->getHeight(), 0u);
    EXPECT_EQ(
        log.messages(google::GLOG_WARNING),
        (std::vector<std::string>{
            "Refused transaction: bytes do not parse", "Refused vote: bytes do not parse",
            "Refused punishment: bytes do not parse", "Refused block header: bytes do not parse",
            "Refused block: " + blockReason, "Refused block: " + blockReason}));
  }
  // Empty bytes are a valid, all-default message.
  const std::shared_ptr<Block> empty = Block::fromBytes("");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->votes.empty());
}

// The smallest sealed vote in a block: tag 12, length 166 (a6 01), public
// key, hash and signature.
const std::string c_smallestVote = hexBytes("12 a6 01") + c_pubField + c_sealFields;

TEST(RecordDecoding, BlockItemCapIsDerivedFromTheFrameLimit) {
  // The cap is 10485760 / 169 rounded down: 62045 of the smallest sealed votes take 10485605
  // bytes, and one more would make 10485774. A change to the frame limit or to the smallest sealed
  // item moves this number.
  EXPECT_EQ(dev::core::c_maxBlockItems, 62045u);
  EXPECT_EQ(c_smallestVote.size(), 169u);
  std::string bytes;
  // Room for one vote past the cap, so the later append does not copy ten megabytes again.
  bytes.reserve(169 * 62046);
  for (size_t i = 0; i < 62045; ++i) bytes += c_smallestVote;
  EXPECT_LE(bytes.size(), 10485760u);
  const std::shared_ptr<Block> atCap = Block::fromBytes(bytes);
  ASSERT_NE(atCap, nullptr);
  EXPECT_EQ(atCap->votes.size(), 62045u);
  // Checking the last vote shows that the list was read through to its end and not merely sized.
  EXPECT_EQ(atCap->votes.back()->signature, c_sig);

  bytes += c_smallestVote;
  // The capture starts after the block at the cap has been read, so the list holds only what the
  // block with one vote too many logs. That block is refused for its number of items, not for its
  // bytes.
  testsupport::LogCapture log;
  EXPECT_EQ(Block::fromBytes(bytes), nullptr);
  EXPECT_EQ(log.messages(google::GLOG_WARNING),
            std::vector<std::string>{"Refused block: more than 62045 items"});
}

// 10 MiB of empty votes would otherwise become millions of full records.
TEST(RecordDecoding, BlockOfTinyItemsIsRefusedBeforeAnythingIsBuilt) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* line;
  };
  std::string emptyVotes;
  emptyVotes.reserve(10485760);
  const std::string emptyVote = hexBytes("12 00");
  // These are 5242880 votes, far above the item cap, yet the expected line is about size: the
  // first entry of 0 bytes ends the scan before the count can reach the cap.
  for (size_t i = 0; i < 10485760 / 2; ++i) emptyVotes += emptyVote;
  // An item needs at least 166 bytes to hold key, hash and signature; the unsealed vote has 2 + 66
  // = 68. At the block's top level a single unknown field is enough for a refusal, and a known
  // field number with another wire type counts as unknown too.
  const Case cases[] = {
      {"empty votes", emptyVotes, "Refused block: an item of 0 bytes cannot be sealed"},
      {"unsealed vote", hexBytes("12 44 08 03") + c_pubField,
       "Refused block: an item of 68 bytes cannot be sealed"},
      {"unknown field", hexBytes("28 01"),
       "Refused block: field 5 of wire type 0 is not a block field"},
      {"header as a number", hexBytes("08 01"),
       "Refused block: field 1 of wire type 0 is not a block field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    EXPECT_EQ(Block::fromBytes(c.bytes), nullptr);
    EXPECT_EQ(log.messages(google::GLOG_WARNING), std::vector<std::string>{c.line});
  }
}

TEST(RecordDecoding, BlockItemWithoutItsSealIsRefused) {
  // A vote long enough to pass the scan but without a signature: a public
  // key and 100 bytes of number.
  const std::string v = c_pubField + hexBytes("2a 64") + repeat(0x61, 100);  // 168 = a8 01
  testsupport::LogCapture log;
  // At 168 bytes the vote clears the 166 byte minimum, and the scan looks at length only. The
  // missing hash is found when the vote is read, and one refused item refuses the whole block. Two
  // lines result: the inner one names the field, the outer one the block.
  EXPECT_EQ(Block::fromBytes(hexBytes("12 a8 01") + v), nullptr);
  EXPECT_EQ(log.messages(google::GLOG_WARNING),
            (std::vector<std::string>{"Refused vote: hash has 0 bytes, not 32",
                                      "Refused block: item refused"}));
}

TEST(RecordRoundTrip, SealedFormsReadBackFieldByField) {
  // The bytes are both written and read by the record code here, so an error made the same way in
  // both directions would go unseen; the hand-written encodings above cover that.
  Transaction t(transaction(123456789).toProtoString(true));
  EXPECT_EQ(t.timestamp, 123456789u);
  EXPECT_EQ(t.publicKey, c_pub);
  EXPECT_EQ(t.hash, c_hash);
  EXPECT_EQ(t.signature, c_sig);
  EXPECT_EQ(t.data, c_data);

  // The texts are already lower case and have no prefix, so the normalising on reading leaves them
  // as they are and the round trip is exact.
  Vote v(vote("ab", "cd").toProtoString(true));
  EXPECT_EQ(v.timestamp, 123456789u);
  EXPECT_EQ(v.publicKey, c_pub);
  EXPECT_EQ(v.hash, c_hash);
  EXPECT_EQ(v.signature, c_sig);
  EXPECT_EQ(v.number, "ab");
  EXPECT_EQ(v.proof, "cd");

  const Punish original = punish(9, 2);
  Punish p(original.toProtoString(true));
  EXPECT_EQ(p.timestamp, 123456789u);
  EXPECT_EQ(p.publicKey, c_pub);
  EXPECT_EQ(p.hash, c_hash);
  EXPECT_EQ(p.signature, c_sig);
  EXPECT_EQ(p.getHeight(), 9u);
  EXPECT_EQ(p.getSuspectPublicKey(), c_suspect);
  // Comparing the whole lists covers number, order and content of the evidence pairs at once.
  EXPECT_EQ(p.getEvidence(), original.getEvidence());
}

TEST(RecordRoundTrip, UnsealedFormsLeaveHashAndSignatureZero) {
  // The unsealed form is accepted when read on its own, with zeros for what it leaves out. The
  // same lack of a seal inside a block is a reason to refuse it.
  Transaction t(transaction(123456789).toProtoString(false));
  EXPECT_EQ(t.hash, bytes<32>());
  EXPECT_EQ(t.signature, bytes<64>());
  EXPECT_EQ(t.publicKey, c_pub);
}

}  // namespace
