// The record fixtures of the serialization and storage benchmarks, and the
// eight serialization benchmarks themselves.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/classInstance.h"
#include "tests/bench/BenchmarkRun.h"
#include "utils/utils.h"

namespace {

using dev::utils::bytes;

// The public key of c_benchmarkPrivateKey in the secp256k1 layout.
const char* const c_fixturePublicKey =
    "fa740901b6feb51a4cc8e0fab9ca88245ffe0b14d319d2bf8b0a8b18827185cb"
    "846c905384431f60eee0ef09c4adabce3fddb4320854ade45fa2d63bb49bd057";

// A key pair other than the one the fixtures are sealed with. Verifying through it shows that a
// seal is checked against the record's own public key and not against the key held by the
// verifier.
std::unique_ptr<dev::crypto::SKey> otherKey() {
  std::unique_ptr<dev::crypto::SKey> key(new dev::crypto::SKey());
  key->setPrivateKey(bytes<32>("5a5a"));
  return key;
}

TEST(RecordFixtures, InputsHaveTheirForms) {
  EXPECT_EQ(std::string(c_transactionData).size(), 84u);
  // 66 characters are a 0x prefix and 64 digits, which is 32 bytes. The signatures below have 130,
  // a prefix and 128 digits for 64 bytes, while the suspect's key has its 128 digits without a
  // prefix.
  for (const char* text : {c_voteTextA, c_voteTextB, c_punishHash1, c_punishHash2}) {
    EXPECT_EQ(std::string(text).size(), 66u) << text;
    EXPECT_EQ(std::string(text).substr(0, 2), "0x");
  }
  EXPECT_EQ(std::string(c_punishSignature1).size(), 130u);
  EXPECT_EQ(std::string(c_punishSignature2).size(), 130u);
  EXPECT_EQ(std::string(c_suspectPublicKey).size(), 128u);
  // Index 2 is the first digit after the prefix, so the two pieces of evidence already differ
  // there.
  EXPECT_NE(c_punishHash1[2], c_punishHash2[2]);
  EXPECT_NE(c_punishSignature1[2], c_punishSignature2[2]);
  EXPECT_EQ(c_recordTimestamp, 123456789u);
}

TEST(RecordFixtures, TransactionHoldsThePayloadRightAligned) {
  auto t = classInstance::transactionInstance(c_transactionData);
  // The 41 bytes of payload sit at the end of a 64-byte field: 46 zero digits and 82 payload
  // digits make 128.
  EXPECT_EQ(t->data.toString(false),
            std::string(46, '0') +
                "70b33ce9c9047e30f917e7ea13e42f7767008c3f4f9c9baf49e4390fc625549e9625eee39b945450"
                "74");
  EXPECT_EQ(t->timestamp, 123456789u);
  EXPECT_EQ(t->publicKey.toString(false), c_fixturePublicKey);
  auto verifier = otherKey();
  EXPECT_TRUE(t->verifySeal(verifier.get()));
  // Sealed with the fixed key and a deterministic nonce: the same every call.
  auto again = classInstance::transactionInstance(c_transactionData);
  EXPECT_NE(again.get(), t.get());
  EXPECT_EQ(again->hash, t->hash);
  EXPECT_EQ(again->signature, t->signature);
}

TEST(RecordFixtures, VoteTakesNumberFromBAndProofFromA) {
  auto v = classInstance::voteInstance(c_voteTextA, c_voteTextB);
  // The arguments cross over: the second text becomes the number and the first the proof, both
  // without their 0x prefix. Swapping the arguments would still build a vote, but with the two
  // fields exchanged.
  EXPECT_EQ(v->number, "bf8c929a6e64c4e2f46cba5b11937fec8665f243778e85428894dcdd8e385404");
  EXPECT_EQ(v->proof, "8b027eface6f0096b433147401aff410e0f5a1b6f2884df95a68eb574fcdb37e");
  EXPECT_EQ(v->timestamp, 123456789u);
  EXPECT_EQ(v->publicKey.toString(false), c_fixturePublicKey);
  auto verifier = otherKey();
  EXPECT_TRUE(v->verifySeal(verifier.get()));
}

TEST(RecordFixtures, PunishmentCarriesTheTwoPairsAndTheSuspect) {
  // The punishment takes its time from the clock, unlike the fixtures with a fixed timestamp, so
  // the test brackets it between two readings. The bounds are inclusive because all three may fall
  // within the same second.
  const uint64_t before = dev::utils::nowSecondTimestamp();
  auto p = classInstance::punishInstance(7);
  EXPECT_GE(p->timestamp, before);
  EXPECT_LE(p->timestamp, dev::utils::nowSecondTimestamp());
  EXPECT_EQ(p->getHeight(), 7u);
  EXPECT_EQ(p->getSuspectPublicKey(), bytes<64>(c_suspectPublicKey));
  // ASSERT, since the lines below index both entries and must not run on a shorter list.
  ASSERT_EQ(p->getEvidence().size(), 2u);
  EXPECT_EQ(p->getEvidence()[0].first, bytes<32>(c_punishHash1));
  EXPECT_EQ(p->getEvidence()[0].second, bytes<64>(c_punishSignature1));
  EXPECT_EQ(p->getEvidence()[1].first, bytes<32>(c_punishHash2));
  EXPECT_EQ(p->getEvidence()[1].second, bytes<64>(c_punishSignature2));
  EXPECT_EQ(p->publicKey.toString(false), c_fixturePublicKey);
  auto verifier = otherKey();
  EXPECT_TRUE(p->verifySeal(verifier.get()));
}

TEST(RecordFixtures, GenesisBlockHasNoItems) {
  auto b = classInstance::genesisBlockInstance();
  // Being const, v returns null for a missing key instead of adding it, so the three checks below
  // pass for an absent list as well as for a null one.
  const Json::Value v = b->toJson();
  EXPECT_TRUE(v["votes"].isNull());
  EXPECT_TRUE(v["transactions"].isNull());
  EXPECT_TRUE(v["punishes"].isNull());
  // Json::Value equality compares the type before the number, so a height stored as a signed 1
  // would not match.
  EXPECT_EQ(v["header"]["height"], Json::Value(Json::UInt64(1)));
  EXPECT_EQ(v["header"]["index"], Json::Value(Json::UInt64(1)));
  EXPECT_EQ(v["header"]["timestamp"], Json::Value(Json::UInt64(123456789)));
  EXPECT_EQ(b->getProposerPubKey().toString(false), c_fixturePublicKey);
  auto verifier = otherKey();
  EXPECT_TRUE(b->verifySeal(verifier.get()));
  // Nothing in it changes from call to call.
  EXPECT_EQ(classInstance::genesisBlockInstance()->header->getHash(), b->header->getHash());
}

TEST(RecordFixtures, BlockCarriesTenOfEachItemAndVerifies) {
  auto b = classInstance::blockInstance();
  EXPECT_EQ(b->getHeight(), 1u);
  EXPECT_EQ(b->getIndex(), 1u);
  EXPECT_EQ(b->header->getTimestamp(), 123456789u);
  // The loop below indexes all three lists up to 9, so a wrong size has to end the test here.
  ASSERT_EQ(b->votes.size(), 10u);
  ASSERT_EQ(b->transactions.size(), 10u);
  ASSERT_EQ(b->punishes.size(), 10u);
  for (unsigned i = 0; i < 10; ++i) {
    const std::string s = std::to_string(i);
    EXPECT_EQ(b->votes[i]->number, s);
    EXPECT_EQ(b->votes[i]->proof, s);
    bytes<64> data;
    // The item's index goes into the last byte, right-aligned like the longer payload above:
    // transaction 7 ends in 07 and its other bytes keep their default.
    data[63] = static_cast<uint8_t>(i);
    EXPECT_EQ(b->transactions[i]->data, data);
    EXPECT_EQ(b->punishes[i]->getHeight(), i);
  }
  auto verifier = otherKey();
  EXPECT_TRUE(b->verifySeal(verifier.get()));
  EXPECT_NE(classInstance::blockInstance().get(), b.get());
}

// Listed in the order in which they run, because the test below compares the sequence and not just
// the set.
const std::vector<std::string> c_serializationBenchmarks = {
    "empty_block_json",  "transaction_json",  "vote_json",  "punish_json",
    "empty_block_proto", "transaction_proto", "vote_proto", "punish_proto"};

// Runs each of the eight briefly in this (sanitized) build: every message
// and value they build is released, or the leak check fails the run.
TEST(SerializationBenchmarks, RunAndReleaseWhatTheyBuild) {
  // The single quotes keep the shell from reading | as a pipe. The pattern picks the names that
  // contain json or proto, which leaves out storeBlock.
  const benchtest::RunResult r = benchtest::runBenchmark(
      "--benchmark_filter='json|proto' --benchmark_min_time=0.01 "
      "--benchmark_format=csv");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> ran;
  for (const std::string& line : benchtest::lines(r.out)) {
    for (const auto& name : c_serializationBenchmarks) {
      // The closing quote and the comma are part of the match, so a row counts only for its full
      // name, and the CSV header counts for none.
      if (line.rfind("\"" + name + "\",", 0) == 0) ran.push_back(name);
    }
  }
  // A benchmark that is missing, repeated or out of order makes the sequences differ.
  EXPECT_EQ(ran, c_serializationBenchmarks);
}

}  // namespace
