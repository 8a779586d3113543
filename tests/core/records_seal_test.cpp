// Hashing, sealing and verification of the body items and blocks with the
// secp256k1 key.
#include <gtest/gtest.h>

#include <functional>
#include <map>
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
#include "utils/utils.h"

namespace {

using dev::core::Block;
using dev::core::BlockbodyMeta;
using dev::core::Blockheader;
using dev::core::Punish;
using dev::core::Transaction;
using dev::core::Vote;
using dev::crypto::KeyFace;
using dev::crypto::SKey;
using dev::utils::bytes;
using recordtest::filled;
using recordtest::hexBytes;
using recordtest::raw;
using recordtest::repeat;

// Fixed private keys make the runs repeatable. The tests need only that different texts give
// different key pairs.
std::unique_ptr<SKey> key(const char* privateHex) {
  std::unique_ptr<SKey> k(new SKey());
  k->setPrivateKey(bytes<32>(privateHex));
  return k;
}

// The test framework builds a new fixture for each test, so no key state carries over. The second
// key stands for a party that checks an item it did not sign.
class Sealing : public ::testing::Test {
 protected:
  std::unique_ptr<SKey> signer = key("01");
  std::unique_ptr<SKey> other = key("02");
};

Transaction transaction() {
  Transaction t;
  t.timestamp = 123456789;
  t.publicKey = filled<64>(0x11);  // replaced by the seal
  t.data = filled<64>(0x22);
  return t;
}

// The public key stays zero here; seal fills it in from the signing key, along with the hash and
// the signature.
Vote vote() {
  Vote v;
  v.timestamp = 123456789;
  v.number = "ab";
  v.proof = "cd";
  return v;
}

// The evidence bytes are filler and not real signatures. That does not matter to the item's own
// seal, which hashes them as plain data. The time is set by hand because the constructor takes the
// current one.
Punish punish() {
  Punish p(filled<32>(0x66), filled<64>(0x77), filled<32>(0x88), filled<64>(0x99));
  p.timestamp = 123456789;
  p.setHeight(5);
  p.setSuspectPublicKey(filled<64>(0x55));
  return p;
}

// Sealing has a fixed order: the signer's public key is stored first, then the hash is taken over
// the bytes that include it, then the hash is signed. With the key stored later, the hash would
// cover the old filler key.
TEST_F(Sealing, HashIsTheDigestOfTheUnsealedBytesWithTheSignersKey) {
  Transaction t = transaction();
  t.seal(signer.get());
  EXPECT_EQ(t.publicKey, signer->getPublicKey());
  // The bytes are protobuf wire format. 08 is field 1 as a varint, and 95 9a ef 3a is 123456789 in
  // groups of seven bits, lowest first. 12 40 opens field 2 with 64 bytes, and 2a 40 opens field 5
  // with 64 bytes. The hash and signature are left out, since they cannot cover themselves.
  const std::string unsealed = hexBytes("08 95 9a ef 3a 12 40") + raw(signer->getPublicKey()) +
                               hexBytes("2a 40") + repeat(0x22, 64);
  EXPECT_EQ(t.hash, signer->hash(unsealed));
  EXPECT_TRUE(signer->verifyExternal(t.signature, t.hash, signer->getPublicKey()));
  // Comparing with a second signature works only because signing the same hash with the same key
  // gives the same bytes. A randomized signature would verify and still fail here.
  EXPECT_EQ(t.signature, signer->sign(t.hash));
}

TEST_F(Sealing, VoteAndPunishHashTheirUnsealedBytes) {
  Vote v = vote();
  v.seal(signer.get());
  // The vote texts are hashed as characters, not as the bytes their hex digits spell: "ab" is 2a
  // 02 61 62, two bytes, and "cd" is 32 02 63 64.
  EXPECT_EQ(v.hash, signer->hash(hexBytes("08 95 9a ef 3a 12 40") + raw(signer->getPublicKey()) +
                                 hexBytes("2a 02 61 62 32 02 63 64")));
  Punish p = punish();
  p.seal(signer.get());
  // 28 05 is the height. An evidence pair is a nested message under the tag 42, and its length 64
  // is hex for 100: two bytes of tag and length plus 32 of hash, then two plus 64 of signature.
  // The tag repeats for the second pair, so the order of the pairs is part of the hash.
  EXPECT_EQ(p.hash, signer->hash(hexBytes("08 95 9a ef 3a 12 40") + raw(signer->getPublicKey()) +
                                 hexBytes("28 05 32 40") + repeat(0x55, 64) +
                                 hexBytes("42 64 0a 20") + repeat(0x66, 32) + hexBytes("12 40") +
                                 repeat(0x77, 64) + hexBytes("42 64 0a 20") + repeat(0x88, 32) +
                                 hexBytes("12 40") + repeat(0x99, 64)));
}

// Verification takes the public key from the item. The key passed in supplies only the algorithm,
// so another key, or one with nothing loaded, gives the same answer.
TEST_F(Sealing, AnyKeyOfTheSchemeVerifiesASealedItem) {
  Transaction t = transaction();
  t.seal(signer.get());
  EXPECT_TRUE(t.verifyHash(other.get()));
  EXPECT_TRUE(t.verifySignature(other.get()));
  EXPECT_TRUE(t.verifySeal(other.get()));
  SKey empty;  // holds no key at all
  EXPECT_TRUE(t.verifySeal(&empty));
}

TEST_F(Sealing, CalculationsStoreNothing) {
  Transaction t = transaction();
  t.seal(signer.get());
  const bytes<32> h = t.hash;
  const bytes<64> s = t.signature;
  // The data no longer matches the stored hash. A calculation that wrote its result back would
  // hide this mismatch, so the stored hash and signature must stay as they were.
  t.data[0] ^= 1;
  const bytes<32> changed = t.calculateHash(signer.get());
  EXPECT_NE(changed, h);
  EXPECT_EQ(t.hash, h);
  // The signature is computed from the stored hash and not from the fields, so it still equals the
  // old one although the data has changed.
  EXPECT_EQ(t.calculateSignature(signer.get()), s);  // over the stored hash
  EXPECT_EQ(t.signature, s);
}

// The stored hash is still zero and does not match the digest of the fields, so the hash check
// fails and the seal with it.
TEST_F(Sealing, UnsealedItemFailsVerification) {
  Transaction t = transaction();
  EXPECT_FALSE(t.verifyHash(signer.get()));
  EXPECT_FALSE(t.verifySeal(signer.get()));
}

// One row of the table below: a name for the test, a maker of a sealed item, and one change to a
// field the hash covers. The base class in both signatures lets the three item kinds share a
// table.
struct Tamper {
  const char* name;
  // The key is passed in when the test runs. The table itself is built during static
  // initialization and so holds only recipes, no sealed items.
  std::function<std::shared_ptr<BlockbodyMeta>(KeyFace*)> sealed;
  std::function<void(BlockbodyMeta&)> change;
};

// Item is deduced from the maker function. A new item is built and sealed on each call, so a
// change made in one test cannot reach another.
template <class Item>
std::function<std::shared_ptr<BlockbodyMeta>(KeyFace*)> sealedCopy(Item (*make)()) {
  return [make](KeyFace* k) {
    auto item = std::make_shared<Item>(make());
    item->seal(k);
    return item;
  };
}

// The reference cast throws std::bad_cast if a row pairs a change with the wrong item kind, so
// such a mistake fails the test. Item must be written out at the call, because it cannot be
// deduced from a lambda.
template <class Item>
std::function<void(BlockbodyMeta&)> on(std::function<void(Item&)> f) {
  return [f](BlockbodyMeta& b) { f(dynamic_cast<Item&>(b)); };
}

// These rows cover fields that go into the hash. The hash and the signature are not among them and
// have their own test below. A new hashed field needs a row here.
const Tamper c_hashedFields[] = {
    {"TransactionData", sealedCopy(transaction),
     on<Transaction>([](Transaction& t) { t.data[63] ^= 1; })},
    {"TransactionTimestamp", sealedCopy(transaction),
     on<Transaction>([](Transaction& t) { t.timestamp += 1; })},
    {"TransactionPublicKey", sealedCopy(transaction),
     on<Transaction>([](Transaction& t) { t.publicKey[0] ^= 1; })},
    {"VoteNumber", sealedCopy(vote), on<Vote>([](Vote& v) { v.number = "ac"; })},
    {"VoteProof", sealedCopy(vote), on<Vote>([](Vote& v) { v.proof += "0"; })},
    {"VoteTimestamp", sealedCopy(vote), on<Vote>([](Vote& v) { v.timestamp = 0; })},
    {"PunishHeight", sealedCopy(punish), on<Punish>([](Punish& p) { p.setHeight(6); })},
    {"PunishSuspect", sealedCopy(punish), on<Punish>([](Punish& p) {
       // The key is changed on a copy and written back through the setter; changing the copy alone
       // would leave the item as it was.
       bytes<64> k = p.getSuspectPublicKey();
       k[10] ^= 1;
       p.setSuspectPublicKey(k);
     })},
    {"PunishEvidenceHash", sealedCopy(punish), on<Punish>([](Punish& p) {
       auto e = p.getEvidence();
       // This row touches the last byte of the second hash, and the signature row below the first
       // byte of the first signature, so between them both pairs are shown to be hashed.
       e[1].first[31] ^= 1;
       p.setEvidence(e);
     })},
    {"PunishEvidenceSignature", sealedCopy(punish), on<Punish>([](Punish& p) {
       auto e = p.getEvidence();
       e[0].second[0] ^= 1;
       p.setEvidence(e);
     })},
    {"PunishEvidenceDropped", sealedCopy(punish), on<Punish>([](Punish& p) {
       auto e = p.getEvidence();
       e.pop_back();
       p.setEvidence(e);
     })},
    {"PunishTimestamp", sealedCopy(punish), on<Punish>([](Punish& p) { p.timestamp -= 1; })},
};

// The test framework finds this function by argument-dependent lookup and prints the row's name.
// Without it a failure would show the raw bytes of the structure.
void PrintTo(const Tamper& t, std::ostream* os) { *os << t.name; }

class HashedFieldTamper : public ::testing::TestWithParam<Tamper> {};

TEST_P(HashedFieldTamper, BreaksVerifyHash) {
  std::unique_ptr<SKey> signer = key("01");
  std::shared_ptr<BlockbodyMeta> item = GetParam().sealed(signer.get());
  // The seal must hold before the change; otherwise the failures below would prove nothing about
  // the changed field. The assertion is fatal for that reason.
  ASSERT_TRUE(item->verifySeal(signer.get()));
  GetParam().change(*item);
  EXPECT_FALSE(item->verifyHash(signer.get()));
  EXPECT_FALSE(item->verifySeal(signer.get()));
}

// The row's name becomes part of the test's name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Records, HashedFieldTamper, ::testing::ValuesIn(c_hashedFields),
                         [](const ::testing::TestParamInfo<Tamper>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Sealing, ChangingHashOrSignatureAloneBreaksTheSeal) {
  std::vector<std::shared_ptr<BlockbodyMeta>> items = {std::make_shared<Transaction>(transaction()),
                                                       std::make_shared<Vote>(vote()),
                                                       std::make_shared<Punish>(punish())};
  for (auto& item : items) {
    item->seal(signer.get());
    const bytes<32> goodHash = item->hash;
    item->hash[0] ^= 1;
    EXPECT_FALSE(item->verifyHash(signer.get()));
    EXPECT_FALSE(item->verifySeal(signer.get()));
    // The good hash goes back in before the signature is touched, so the next checks see one fault
    // at a time.
    item->hash = goodHash;

    item->signature[5] ^= 1;
    // The item's hash does not cover its signature, so the hash check still passes and only the
    // signature check can notice this change.
    EXPECT_TRUE(item->verifyHash(signer.get()));
    EXPECT_FALSE(item->verifySignature(signer.get()));
    EXPECT_FALSE(item->verifySeal(signer.get()));
  }
}

TEST_F(Sealing, SealedFormReadsBackAndStillVerifies) {
  Punish p = punish();
  p.seal(signer.get());
  Punish back(p.toProtoString(true));
  // Equality compares the hash alone, so the public key and signature are checked separately. The
  // seal check then confirms that the remaining hashed fields survived, since a lost one would
  // give another digest.
  EXPECT_TRUE(back == p);
  EXPECT_EQ(back.publicKey, p.publicKey);
  EXPECT_EQ(back.signature, p.signature);
  EXPECT_TRUE(back.verifySeal(other.get()));
  Punish fromJson(p.toJson());
  EXPECT_TRUE(fromJson.verifySeal(other.get()));
}

// Two votes made with the same key and the same text still get different numbers, so the number
// does not depend on the text. Both are ready to send: the constructor also sets the time and
// seals them.
TEST_F(Sealing, NewVoteHasRandomNumberAndProofAndIsSealed) {
  const uint64_t before = dev::utils::nowSecondTimestamp();
  Vote a(signer.get(), "ignored text");
  Vote b(signer.get(), "ignored text");
  for (const Vote* v : {&a, &b}) {
    EXPECT_GE(v->timestamp, before);
    EXPECT_LE(v->timestamp, dev::utils::nowSecondTimestamp());
    // 64 lower case hex digits hold 32 bytes.
    ASSERT_EQ(v->number.size(), 64u);
    ASSERT_EQ(v->proof.size(), 64u);
    EXPECT_EQ(v->number.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(v->proof.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(v->number, v->proof);
    EXPECT_EQ(v->publicKey, signer->getPublicKey());
    EXPECT_TRUE(v->verifySeal(other.get()));
  }
  EXPECT_NE(a.number, b.number);
}

TEST_F(Sealing, EvidenceVerifiesAgainstTheSuspectKey) {
  std::unique_ptr<SKey> suspect = key("03");
  const bytes<32> h1 = suspect->hash(std::string("block one"));
  const bytes<32> h2 = suspect->hash(std::string("block two"));
  // Evidence is a hash with the suspect's signature over it, twice. The signatures come from the
  // suspect and not from whoever seals the punishment, so this check is separate from verifySeal.
  Punish p(h1, suspect->sign(h1), h2, suspect->sign(h2));
  p.setSuspectPublicKey(suspect->getPublicKey());
  EXPECT_TRUE(p.verifyEvidenceSeal(other.get()));

  Punish wrongSuspect = p;
  wrongSuspect.setSuspectPublicKey(signer->getPublicKey());
  EXPECT_FALSE(wrongSuspect.verifyEvidenceSeal(other.get()));

  Punish badSecond = p;
  auto e = badSecond.getEvidence();
  // The signature is genuine, but it belongs to the first hash. It fails because a signature is
  // checked against the hash in its own pair.
  e[1].second = suspect->sign(h1);  // a signature of the other hash
  badSecond.setEvidence(e);
  EXPECT_FALSE(badSecond.verifyEvidenceSeal(other.get()));

  Punish none = p;
  none.setEvidence({});
  // With no pairs there is nothing to fail, so true does not mean that evidence is present.
  EXPECT_TRUE(none.verifyEvidenceSeal(other.get()));
}

// ---- blocks

// A key that records what it is asked to hash and verify, naming public keys
// by the names given to it, and hands the work to a secp256k1 key.
class RecordingKey : public KeyFace {
 public:
  // The names arrive by value and are moved in, so the recorder does not depend on the caller's
  // map.
  explicit RecordingKey(std::map<bytes<64>, std::string> names) : m_names(std::move(names)) {}
  bool randomInit() override { return m_inner.randomInit(); }
  void setPrivateKey(const bytes<32>& k) override { m_inner.setPrivateKey(k); }
  void setPublicKey(const bytes<64>& k) override { m_inner.setPublicKey(k); }
  bytes<64> sign(const bytes<32>& h) override { return m_inner.sign(h); }
  bool verify(const bytes<64>& s, const bytes<32>& h) override { return m_inner.verify(s, h); }
  bool verifyExternal(const bytes<64>& s, const bytes<32>& h, const bytes<64>& p) override {
    // Looking up an unknown key adds it with an empty name, so a check against an unexpected key
    // still leaves an event, "verify " with nothing after it, and the comparison of events fails.
    events.push_back("verify " + m_names[p]);
    return m_inner.verifyExternal(s, h, p);
  }
  using KeyFace::hash;
  // Declaring this overload hides the others of the base class, such as the one taking a string;
  // the using line above makes them visible again.
  bytes<32> hash(const unsigned char* data, size_t length) override {
    events.push_back("hash");
    return m_inner.hash(data, length);
  }
  void fileToPrivateKey(const boost::filesystem::path& p) override { m_inner.fileToPrivateKey(p); }

  std::vector<std::string> events;

 private:
  SKey m_inner;
  std::map<bytes<64>, std::string> m_names;
};

class BlockSealing : public ::testing::Test {
 protected:
  // A block proposed by `proposer` with one vote, one transaction and one
  // punishment, sealed by keys A, B and C in turn.
  std::shared_ptr<Block> block(bool sealBlock = true) {
    // The items are sealed before the block, because the block's hash covers their sealed form,
    // signatures included. The three signers differ, so the recorded events tell which item was
    // checked.
    Blockheader h(3, 4, proposer->getPublicKey());
    h.setParentHash(filled<32>(0x21));
    h.setExtraData("extra");
    h.setTimestamp(123456789);
    auto b = std::make_shared<Block>(h);
    auto v = std::make_shared<Vote>(vote());
    v->seal(a.get());
    auto t = std::make_shared<Transaction>(transaction());
    t->seal(m_b.get());
    auto p = std::make_shared<Punish>(punish());
    p->seal(c.get());
    b->votes.push_back(v);
    b->transactions.push_back(t);
    b->punishes.push_back(p);
    // Left unsealed, the block can still be altered by a test and sealed afterwards, which gives a
    // valid block seal around a bad item.
    if (sealBlock) b->seal(proposer.get());
    return b;
  }

  RecordingKey recorder() {
    return RecordingKey({{proposer->getPublicKey(), "proposer"},
                         {a->getPublicKey(), "A"},
                         {m_b->getPublicKey(), "B"},
                         {c->getPublicKey(), "C"}});
  }

  std::unique_ptr<SKey> proposer = key("0a");
  std::unique_ptr<SKey> a = key("0b");
  std::unique_ptr<SKey> m_b = key("0c");
  std::unique_ptr<SKey> c = key("0d");
  std::unique_ptr<SKey> verifier = key("0e");
};

TEST_F(BlockSealing, EmptyBlockHashCoversOnlyTheUnsealedHeader) {
  Blockheader h(1, 1, proposer->getPublicKey());
  h.setTimestamp(123456789);
  Block b(h);
  b.seal(proposer.get());
  // 109 bytes of header: 08 01 10 01, 66 of key, 34 of parent, 5 of time.
  const std::string unsealed = hexBytes("0a 6d 08 01 10 01 1a 40") + raw(proposer->getPublicKey()) +
                               hexBytes("22 20") + repeat(0, 32) + hexBytes("40 95 9a ef 3a");
  EXPECT_EQ(b.header->getHash(), proposer->hash(unsealed));
  EXPECT_EQ(b.getSignature(), proposer->sign(b.header->getHash()));
  EXPECT_TRUE(b.verifySeal(verifier.get()));
}

TEST_F(BlockSealing, SealedBlockVerifiesWithAnyKey) {
  auto b = block();
  EXPECT_TRUE(b->verifyHash(verifier.get()));
  EXPECT_TRUE(b->verifySignature(verifier.get()));
  EXPECT_TRUE(b->verifySeal(verifier.get()));
  // The calculated signature is over the header's stored hash, so the proposer's key reproduces
  // the stored signature exactly.
  EXPECT_EQ(b->calculateSignature(proposer.get()), b->getSignature());
}

TEST_F(BlockSealing, ItemSignatureIsPartOfTheBlockHash) {
  auto b = block();
  auto& t = b->transactions[0];
  // The transaction was sealed by key B and its hash stays the same. Only its signature bytes
  // change, and the block hash notices because it is taken over the sealed items.
  t->signature = a->sign(t->hash);  // a valid-looking signature by another key
  EXPECT_TRUE(t->verifyHash(verifier.get()));
  EXPECT_FALSE(b->verifyHash(verifier.get()));
  EXPECT_FALSE(b->verifySeal(verifier.get()));
}

TEST_F(BlockSealing, HeaderFieldsAreHashed) {
  // Besides the header's own fields, the last two changes remove a list item and alter a field
  // inside one, so the hash is shown to reach into the body too.
  const std::vector<std::function<void(Block&)>> changes = {
      [](Block& b) { b.setHeight(b.getHeight() + 1); },
      [](Block& b) { b.setIndex(b.getIndex() + 1); },
      [](Block& b) { b.header->setParentHash(filled<32>(0x22)); },
      [](Block& b) { b.header->setExtraData("extrb"); },
      [](Block& b) { b.header->setTimestamp(b.header->getTimestamp() + 1); },
      [](Block& b) { b.setProposerPubKey(filled<64>(0x01)); },
      [](Block& b) { b.votes.clear(); },
      [](Block& b) { b.punishes[0]->setHeight(0); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // Each change is applied to a newly sealed block, so a failure cannot be left over from the
    // change before it.
    auto b = block();
    changes[i](*b);
    EXPECT_FALSE(b->verifyHash(verifier.get())) << i;
  }
}

TEST_F(BlockSealing, HeaderHashOrSignatureAloneBreaksTheSeal) {
  auto b = block();
  bytes<32> h = b->header->getHash();
  h[0] ^= 1;
  b->header->setHash(h);
  EXPECT_FALSE(b->verifySeal(verifier.get()));

  // This local block hides the fixture's key of the same name for the rest of the test; block()
  // still seals the punishment with the fixture's key.
  auto c = block();
  bytes<64> s = c->getSignature();
  s[1] ^= 1;
  c->setSignature(s);
  EXPECT_TRUE(c->verifyHash(verifier.get()));
  EXPECT_FALSE(c->verifySignature(verifier.get()));
  EXPECT_FALSE(c->verifySeal(verifier.get()));
}

TEST_F(BlockSealing, VerifiesHashSignatureThenVotesPunishmentsTransactions) {
  auto b = block();
  RecordingKey k = recorder();
  EXPECT_TRUE(b->verifySeal(&k));
  // A check of the block or of an item records two events, its hash and then its signature. The
  // lists are walked as votes, punishments, transactions, which is not the order in which block()
  // fills them.
  const std::vector<std::string> expected = {"hash", "verify proposer", "hash", "verify A",
                                             "hash", "verify C",        "hash", "verify B"};
  EXPECT_EQ(k.events, expected);
}

TEST_F(BlockSealing, StopsAtTheFirstFailure) {
  // The vote is changed after its own seal but before the block's, so the
  // block hash and signature hold and the vote's hash does not.
  auto b = block(false);
  b->votes[0]->number = "ee";
  b->seal(proposer.get());
  RecordingKey k = recorder();
  EXPECT_FALSE(b->verifySeal(&k));
  // The third event is the hash of the vote. Its mismatch ends the walk, so no "verify A" follows
  // and the other two lists are not touched.
  EXPECT_EQ(k.events, (std::vector<std::string>{"hash", "verify proposer", "hash"}));
  // Called one by one, the list checks do not depend on each other: only the list holding the bad
  // item fails.
  EXPECT_FALSE(b->verifyVotesSeal(verifier.get()));
  EXPECT_TRUE(b->verifyTransactionsSeal(verifier.get()));
  EXPECT_TRUE(b->verifyPunishesSeal(verifier.get()));

  // A wrong block hash ends the check before any signature.
  auto c = block();
  c->header->setHash(bytes<32>());
  RecordingKey k2 = recorder();
  EXPECT_FALSE(c->verifySeal(&k2));
  EXPECT_EQ(k2.events, std::vector<std::string>{"hash"});
}

TEST_F(BlockSealing, ListChecksStopAtTheFirstBadItemAndPassWhenEmpty) {
  // The block needs no seal of its own, since only the list check is called.
  auto b = block(false);
  auto second = std::make_shared<Transaction>(transaction());
  second->seal(c.get());
  // The damaged signature leaves the transaction's hash intact, so the check gets as far as
  // "verify B" before it fails. The good second item would add a hash and "verify C" if the loop
  // went on.
  b->transactions.front()->signature[0] ^= 1;
  b->transactions.push_back(second);
  RecordingKey k = recorder();
  EXPECT_FALSE(b->verifyTransactionsSeal(&k));
  EXPECT_EQ(k.events, (std::vector<std::string>{"hash", "verify B"}));

  Block empty(Blockheader(1, 1, proposer->getPublicKey()));
  EXPECT_TRUE(empty.verifyVotesSeal(verifier.get()));
  EXPECT_TRUE(empty.verifyTransactionsSeal(verifier.get()));
  EXPECT_TRUE(empty.verifyPunishesSeal(verifier.get()));
}

// The second form of verifySeal also returns the message built for the check. It must run the same
// steps in the same order as the plain form, so the expected events are the same.
TEST_F(BlockSealing, AVerifiedSealHandsOutTheSealedMessageItCovered) {
  auto b = block();
  RecordingKey k = recorder();
  std::unique_ptr<BlockProto> sealed;
  ASSERT_TRUE(b->verifySeal(&k, sealed));
  const std::vector<std::string> expected = {"hash", "verify proposer", "hash", "verify A",
                                             "hash", "verify C",        "hash", "verify B"};
  EXPECT_EQ(k.events, expected);
  ASSERT_NE(sealed, nullptr);
  // toProto returns a plain pointer that the caller owns, so it is put into a unique_ptr at once.
  const std::unique_ptr<BlockProto> built(b->toProto(true));
  EXPECT_EQ(sealed->SerializeAsString(), built->SerializeAsString());

  // A failing check hands out nothing and leaves the caller's message.
  auto c = block();
  bytes<64> s = c->getSignature();
  s[1] ^= 1;
  c->setSignature(s);
  std::unique_ptr<BlockProto> kept(new BlockProto);
  const BlockProto* const before = kept.get();
  // The block's hash holds and its signature does not. The pointer must still be the caller's own
  // message, so the output may be assigned only after the last check has passed.
  EXPECT_FALSE(c->verifySeal(verifier.get(), kept));
  EXPECT_EQ(kept.get(), before);
  // Here the block's own hash and signature hold and the failure comes later, at the vote. The
  // output must stay null even though the message had already passed the first two checks.
  auto d = block(false);
  d->votes[0]->number = "ee";
  d->seal(proposer.get());
  std::unique_ptr<BlockProto> none;
  EXPECT_FALSE(d->verifySeal(verifier.get(), none));
  EXPECT_EQ(none, nullptr);
}

// The block seal covers the evidence as bytes but does not check the signatures in it. A caller
// that relies on the evidence must also call verifyEvidenceSeal.
TEST_F(BlockSealing, EvidenceIsNotPartOfTheBlockSeal) {
  auto b = block();
  EXPECT_FALSE(b->punishes[0]->verifyEvidenceSeal(verifier.get()));  // made-up evidence
  EXPECT_TRUE(b->verifySeal(verifier.get()));
}

TEST_F(BlockSealing, SealedBlockReadsBackFieldByFieldAndVerifies) {
  auto b = block();
  std::unique_ptr<BlockProto> message(b->toProto(true));
  Block back(message->SerializeAsString());
  EXPECT_EQ(back.getHeight(), 3u);
  EXPECT_EQ(back.getIndex(), 4u);
  EXPECT_EQ(back.getProposerPubKey(), proposer->getPublicKey());
  EXPECT_EQ(back.header->getParentHash(), filled<32>(0x21));
  EXPECT_EQ(back.header->getHash(), b->header->getHash());
  EXPECT_EQ(back.getSignature(), b->getSignature());
  EXPECT_EQ(back.header->getExtraData(), "extra");
  EXPECT_EQ(back.header->getTimestamp(), 123456789u);
  ASSERT_EQ(back.votes.size(), 1u);
  ASSERT_EQ(back.transactions.size(), 1u);
  ASSERT_EQ(back.punishes.size(), 1u);
  // The items are compared in their sealed form, which includes hash and signature, so a
  // difference in any written field shows up here.
  EXPECT_EQ(back.votes[0]->toProtoString(true), b->votes[0]->toProtoString(true));
  EXPECT_EQ(back.transactions[0]->toProtoString(true), b->transactions[0]->toProtoString(true));
  EXPECT_EQ(back.punishes[0]->toProtoString(true), b->punishes[0]->toProtoString(true));
  EXPECT_TRUE(back.verifySeal(verifier.get()));

  // The JSON form carries the seal too.
  Blockheader fromJson(b->header->toJson());
  EXPECT_EQ(fromJson.getHash(), b->header->getHash());
}

}  // namespace
