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
#include "tests/core/RecordTestBytes.h"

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

// Field values: every byte of a field holds one value, so the expected bytes
// below read as "tag, length, 64 times 0x11" and so on.
const bytes<64> kPub = filled<64>(0x11);
const bytes<64> kData = filled<64>(0x22);
const bytes<32> kHash = filled<32>(0x33);
const bytes<64> kSig = filled<64>(0x44);
const bytes<64> kSuspect = filled<64>(0x55);
const bytes<32> kParent = filled<32>(0x21);

// 123456789 = 0x75BCD15 as a varint is 95 9A EF 3A.
const std::string kTimestamp = hexBytes("08 95 9a ef 3a");
const std::string kPubField = hexBytes("12 40") + repeat(0x11, 64);
const std::string kSealFields =
    hexBytes("1a 20") + repeat(0x33, 32) + hexBytes("22 40") + repeat(0x44, 64);
const std::string kDataField = hexBytes("2a 40") + repeat(0x22, 64);

Transaction transaction(uint64_t timestamp) {
  Transaction t;
  t.timestamp = timestamp;
  t.publicKey = kPub;
  t.hash = kHash;
  t.signature = kSig;
  t.data = kData;
  return t;
}

Vote vote(const std::string& number, const std::string& proof) {
  Vote v;
  v.timestamp = 123456789;
  v.publicKey = kPub;
  v.hash = kHash;
  v.signature = kSig;
  v.number = number;
  v.proof = proof;
  return v;
}

Punish punish(uint64_t height, int evidenceCount) {
  Punish p;
  p.timestamp = 123456789;
  p.publicKey = kPub;
  p.hash = kHash;
  p.signature = kSig;
  p.setHeight(height);
  p.setSuspectPublicKey(kSuspect);
  Punish::Evidence e = {{filled<32>(0x66), filled<64>(0x77)}, {filled<32>(0x88), filled<64>(0x99)}};
  e.resize(evidenceCount);
  p.setEvidence(e);
  return p;
}

const std::string kEvidence1 =
    hexBytes("42 64 0a 20") + repeat(0x66, 32) + hexBytes("12 40") + repeat(0x77, 64);
const std::string kEvidence2 =
    hexBytes("42 64 0a 20") + repeat(0x88, 32) + hexBytes("12 40") + repeat(0x99, 64);
const std::string kSuspectField = hexBytes("32 40") + repeat(0x55, 64);

Blockheader header(uint64_t height, uint64_t index, uint64_t timestamp) {
  Blockheader h(height, index, kPub);
  h.setParentHash(kParent);
  h.setHash(kHash);
  h.setSignature(kSig);
  h.setTimestamp(timestamp);
  return h;
}

const std::string kHeaderPub = hexBytes("1a 40") + repeat(0x11, 64);
const std::string kHeaderParent = hexBytes("22 20") + repeat(0x21, 32);
const std::string kHeaderSeal =
    hexBytes("2a 20") + repeat(0x33, 32) + hexBytes("32 40") + repeat(0x44, 64);
const std::string kHeaderTimestamp = hexBytes("40 95 9a ef 3a");

std::string serialise(const google::protobuf::MessageLite* message) {
  std::unique_ptr<const google::protobuf::MessageLite> owned(message);
  return owned->SerializeAsString();
}

struct EncodingCase {
  const char* name;
  std::function<std::string()> encode;
  std::string expected;
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class RecordEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(RecordEncoding, MatchesHandWrittenBytes) {
  EXPECT_EQ(GetParam().encode(), GetParam().expected) << GetParam().name;
}

const EncodingCase kEncodingCases[] = {
    {"TransactionUnsealed", [] { return transaction(123456789).toProtoString(false); },
     kTimestamp + kPubField + kDataField},
    {"TransactionSealed", [] { return transaction(123456789).toProtoString(true); },
     kTimestamp + kPubField + kSealFields + kDataField},
    {"TransactionZeroTimestamp", [] { return transaction(0).toProtoString(false); },
     kPubField + kDataField},
    {"TransactionAllZeroFieldsStillWritten",
     [] {
       Transaction t;
       t.timestamp = 0;
       return t.toProtoString(true);
     },
     hexBytes("12 40") + repeat(0, 64) + hexBytes("1a 20") + repeat(0, 32) + hexBytes("22 40") +
         repeat(0, 64) + hexBytes("2a 40") + repeat(0, 64)},
    {"TransactionToProtoSealed", [] { return serialise(transaction(123456789).toProto(true)); },
     kTimestamp + kPubField + kSealFields + kDataField},
    {"VoteUnsealed", [] { return vote("ab", "cd").toProtoString(false); },
     kTimestamp + kPubField + hexBytes("2a 02 61 62 32 02 63 64")},
    {"VoteSealed", [] { return vote("ab", "cd").toProtoString(true); },
     kTimestamp + kPubField + kSealFields + hexBytes("2a 02 61 62 32 02 63 64")},
    {"VoteEmptyNumber", [] { return vote("", "cd").toProtoString(false); },
     kTimestamp + kPubField + hexBytes("32 02 63 64")},
    {"VoteEmptyNumberAndProof", [] { return vote("", "").toProtoString(false); },
     kTimestamp + kPubField},
    {"VoteLongNumber", [] { return vote(std::string(64, 'f'), "").toProtoString(false); },
     kTimestamp + kPubField + hexBytes("2a 40") + std::string(64, 'f')},
    {"PunishUnsealed", [] { return punish(5, 2).toProtoString(false); },
     kTimestamp + kPubField + hexBytes("28 05") + kSuspectField + kEvidence1 + kEvidence2},
    {"PunishSealed", [] { return punish(5, 2).toProtoString(true); },
     kTimestamp + kPubField + kSealFields + hexBytes("28 05") + kSuspectField + kEvidence1 +
         kEvidence2},
    {"PunishWithoutEvidenceEndsWithSuspect", [] { return punish(0, 0).toProtoString(false); },
     kTimestamp + kPubField + kSuspectField},
    {"PunishTwoByteHeight", [] { return punish(300, 1).toProtoString(false); },
     kTimestamp + kPubField + hexBytes("28 ac 02") + kSuspectField + kEvidence1},
    {"HeaderUnsealed", [] { return serialise(header(5, 7, 123456789).toProto(false)); },
     hexBytes("08 05 10 07") + kHeaderPub + kHeaderParent + kHeaderTimestamp},
    {"HeaderSealed", [] { return serialise(header(5, 7, 123456789).toProto(true)); },
     hexBytes("08 05 10 07") + kHeaderPub + kHeaderParent + kHeaderSeal + kHeaderTimestamp},
    {"HeaderWithExtraData",
     [] {
       Blockheader h = header(5, 7, 123456789);
       h.setExtraData("hi");
       return serialise(h.toProto(false));
     },
     hexBytes("08 05 10 07") + kHeaderPub + kHeaderParent + hexBytes("3a 02 68 69") +
         kHeaderTimestamp},
    {"HeaderZeroNumbers", [] { return serialise(header(0, 0, 0).toProto(false)); },
     kHeaderPub + kHeaderParent},
    // 109 bytes of header: 08 01 10 01, 66 of key, 34 of parent, 5 of time.
    {"EmptyBlockUnsealed", [] { return serialise(Block(header(1, 1, 123456789)).toProto(false)); },
     hexBytes("0a 6d 08 01 10 01") + kHeaderPub + kHeaderParent + kHeaderTimestamp},
    // 209 = 109 + 34 + 66 = D1 01.
    {"EmptyBlockSealed", [] { return serialise(Block(header(1, 1, 123456789)).toProto(true)); },
     hexBytes("0a d1 01 08 01 10 01") + kHeaderPub + kHeaderParent + kHeaderSeal +
         kHeaderTimestamp},
    // Items are sealed in either form and follow field order on the wire
    // (votes, transactions, punishments): a sealed vote of 179 bytes (B3 01),
    // a sealed transaction of 237 (ED 01), a sealed punishment of 341 (D5 02).
    {"BlockItemsAlwaysSealed",
     [] {
       Block b(header(1, 1, 123456789));
       b.punishes.push_back(std::make_shared<Punish>(punish(5, 1)));
       b.transactions.push_back(std::make_shared<Transaction>(transaction(123456789)));
       b.votes.push_back(std::make_shared<Vote>(vote("ab", "cd")));
       return serialise(b.toProto(false));
     },
     hexBytes("0a 6d 08 01 10 01") + kHeaderPub + kHeaderParent + kHeaderTimestamp +
         hexBytes("12 b3 01") + kTimestamp + kPubField + kSealFields +
         hexBytes("2a 02 61 62 32 02 63 64") + hexBytes("1a ed 01") + kTimestamp + kPubField +
         kSealFields + kDataField + hexBytes("22 d5 02") + kTimestamp + kPubField + kSealFields +
         hexBytes("28 05") + kSuspectField + kEvidence1},
};

INSTANTIATE_TEST_SUITE_P(Records, RecordEncoding, ::testing::ValuesIn(kEncodingCases),
                         [](const ::testing::TestParamInfo<EncodingCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- reading bytes back

TEST(RecordDecoding, TransactionReadsEveryField) {
  Transaction t(kTimestamp + kPubField + kSealFields + kDataField);
  EXPECT_EQ(t.timestamp, 123456789u);
  EXPECT_EQ(t.publicKey, kPub);
  EXPECT_EQ(t.hash, kHash);
  EXPECT_EQ(t.signature, kSig);
  EXPECT_EQ(t.data, kData);
}

TEST(RecordDecoding, MissingTimestampReadsAsZero) {
  Transaction t(kPubField + kDataField);
  EXPECT_EQ(t.timestamp, 0u);
  EXPECT_EQ(t.data, kData);
}

TEST(RecordDecoding, VoteLowersTextAndDropsPrefix) {
  // number "0XAB", proof "Cd".
  Vote v(kTimestamp + kPubField + hexBytes("2a 04 30 58 41 42 32 02 43 64"));
  EXPECT_EQ(v.number, "ab");
  EXPECT_EQ(v.proof, "cd");
}

TEST(RecordDecoding, PunishReadsEvidenceInOrderAndIgnoresProof) {
  // Field 7 (proof, "ab") sits between the suspect key and the evidence.
  Punish p(kTimestamp + kPubField + hexBytes("28 05") + kSuspectField + hexBytes("3a 02 61 62") +
           kEvidence1 + kEvidence2);
  EXPECT_EQ(p.getHeight(), 5u);
  EXPECT_EQ(p.getSuspectPublicKey(), kSuspect);
  ASSERT_EQ(p.getEvidence().size(), 2u);
  EXPECT_EQ(p.getEvidence()[0].first, filled<32>(0x66));
  EXPECT_EQ(p.getEvidence()[0].second, filled<64>(0x77));
  EXPECT_EQ(p.getEvidence()[1].first, filled<32>(0x88));
  EXPECT_EQ(p.getEvidence()[1].second, filled<64>(0x99));
  EXPECT_EQ(p.toProtoString(false),
            kTimestamp + kPubField + hexBytes("28 05") + kSuspectField + kEvidence1 + kEvidence2);
}

TEST(RecordDecoding, HeaderReadsEveryField) {
  Blockheader h(hexBytes("08 05 10 07") + kHeaderPub + kHeaderParent + kHeaderSeal +
                hexBytes("3a 02 68 69") + kHeaderTimestamp);
  EXPECT_EQ(h.getHeight(), 5u);
  EXPECT_EQ(h.getIndex(), 7u);
  EXPECT_EQ(h.getProposerPubKey(), kPub);
  EXPECT_EQ(h.getParentHash(), kParent);
  EXPECT_EQ(h.getHash(), kHash);
  EXPECT_EQ(h.getSignature(), kSig);
  EXPECT_EQ(h.getExtraData(), "hi");
  EXPECT_EQ(h.getTimestamp(), 123456789u);
}

TEST(RecordDecoding, BlockReadsItemsInMessageOrder) {
  // Two transactions with timestamps 1 and 2, a vote, no header.
  const std::string tx1 = hexBytes("08 01") + kPubField + kDataField;  // 134 = 86 01
  const std::string tx2 = hexBytes("08 02") + kPubField + kDataField;
  const std::string v = hexBytes("08 03") + kPubField;  // 68 = 44
  Block b(hexBytes("1a 86 01") + tx1 + hexBytes("12 44") + v + hexBytes("1a 86 01") + tx2);
  ASSERT_EQ(b.transactions.size(), 2u);
  EXPECT_EQ(b.transactions[0]->timestamp, 1u);
  EXPECT_EQ(b.transactions[1]->timestamp, 2u);
  ASSERT_EQ(b.votes.size(), 1u);
  EXPECT_EQ(b.votes[0]->timestamp, 3u);
  EXPECT_TRUE(b.punishes.empty());
  // An absent header reads as the all-default header.
  ASSERT_NE(b.header, nullptr);
  EXPECT_EQ(b.getHeight(), 0u);
  EXPECT_EQ(b.header->getTimestamp(), 0u);
  EXPECT_EQ(b.header->getExtraData(), "");
  EXPECT_EQ(b.getProposerPubKey(), bytes<64>());
}

// A fixed-width field of another length is copied up to its width; the rest
// stays zero and nothing past the field's end is read.
TEST(RecordDecoding, ShortAndLongFixedWidthFieldsAreCutOrZeroFilled) {
  // publicKey of 3 bytes, hash of 34 bytes, signature of 0 bytes, data of 70.
  Transaction t(hexBytes("12 03 01 02 03 1a 22") + repeat(0x33, 32) + hexBytes("ab cd 22 00") +
                hexBytes("2a 46") + repeat(0x22, 64) + repeat(0xee, 6));
  bytes<64> pub;
  pub[0] = 1;
  pub[1] = 2;
  pub[2] = 3;
  EXPECT_EQ(t.publicKey, pub);
  EXPECT_EQ(t.hash, kHash);
  EXPECT_EQ(t.signature, bytes<64>());
  EXPECT_EQ(t.data, kData);
}

TEST(RecordDecoding, ShortAndLongEvidenceAndHeaderFields) {
  // Evidence key of 1 byte (0x66) and value of 65 bytes.
  Punish p(hexBytes("42 46 0a 01 66 12 41") + repeat(0x77, 64) + hexBytes("99"));
  ASSERT_EQ(p.getEvidence().size(), 1u);
  bytes<32> key;
  key[0] = 0x66;
  EXPECT_EQ(p.getEvidence()[0].first, key);
  EXPECT_EQ(p.getEvidence()[0].second, filled<64>(0x77));

  // Parent hash of 2 bytes, proposer key of 65.
  Blockheader h(hexBytes("1a 41") + repeat(0x11, 64) + hexBytes("ff 22 02 21 21"));
  EXPECT_EQ(h.getProposerPubKey(), kPub);
  bytes<32> parent;
  parent[0] = 0x21;
  parent[1] = 0x21;
  EXPECT_EQ(h.getParentHash(), parent);
}

TEST(RecordDecoding, ReplacesFieldsOfAnExistingItem) {
  // A field shorter than its width leaves no stale bytes of the old value.
  Transaction t = transaction(123456789);
  TransactionProto message;
  message.set_publickey(std::string("\x01", 1));
  t.fromProto(message);
  bytes<64> pub;
  pub[0] = 1;
  EXPECT_EQ(t.publicKey, pub);
  EXPECT_EQ(t.hash, bytes<32>());
  EXPECT_EQ(t.data, bytes<64>());
  EXPECT_EQ(t.timestamp, 0u);
}

TEST(RecordDecoding, BytesThatDoNotParseStillGiveARecord) {
  const std::string bad[] = {
      hexBytes("ff ff ff ff"),  // invalid tag
      hexBytes("08 95 9a"),     // truncated varint
      hexBytes("12 40 01 02"),  // length beyond the end
      hexBytes("0a 05 08"),     // truncated sub-message
      std::string(),            // empty: a valid, all-default message
  };
  for (const std::string& b : bad) {
    Transaction t(b);
    Vote v(b);
    Punish p(b);
    Blockheader h(b);
    Block block(b);
    EXPECT_EQ(t.hash, bytes<32>());
    EXPECT_EQ(v.hash, bytes<32>());
    EXPECT_EQ(p.hash, bytes<32>());
    EXPECT_EQ(h.getHash(), bytes<32>());
    ASSERT_NE(block.header, nullptr);
  }
}

TEST(RecordRoundTrip, SealedFormsReadBackFieldByField) {
  Transaction t(transaction(123456789).toProtoString(true));
  EXPECT_EQ(t.timestamp, 123456789u);
  EXPECT_EQ(t.publicKey, kPub);
  EXPECT_EQ(t.hash, kHash);
  EXPECT_EQ(t.signature, kSig);
  EXPECT_EQ(t.data, kData);

  Vote v(vote("ab", "cd").toProtoString(true));
  EXPECT_EQ(v.timestamp, 123456789u);
  EXPECT_EQ(v.publicKey, kPub);
  EXPECT_EQ(v.hash, kHash);
  EXPECT_EQ(v.signature, kSig);
  EXPECT_EQ(v.number, "ab");
  EXPECT_EQ(v.proof, "cd");

  const Punish original = punish(9, 2);
  Punish p(original.toProtoString(true));
  EXPECT_EQ(p.timestamp, 123456789u);
  EXPECT_EQ(p.publicKey, kPub);
  EXPECT_EQ(p.hash, kHash);
  EXPECT_EQ(p.signature, kSig);
  EXPECT_EQ(p.getHeight(), 9u);
  EXPECT_EQ(p.getSuspectPublicKey(), kSuspect);
  EXPECT_EQ(p.getEvidence(), original.getEvidence());
}

TEST(RecordRoundTrip, UnsealedFormsLeaveHashAndSignatureZero) {
  Transaction t(transaction(123456789).toProtoString(false));
  EXPECT_EQ(t.hash, bytes<32>());
  EXPECT_EQ(t.signature, bytes<64>());
  EXPECT_EQ(t.publicKey, kPub);
}

}  // namespace
