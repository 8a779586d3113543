// Equality, ordering, constructors and accessors of the body items and the
// block header.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/Block.h"
#include "core/Blockheader.h"
#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "tests/core/RecordTestBytes.h"
#include "utils/utils.h"

namespace {

using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Punish;
using dev::core::Transaction;
using dev::core::Vote;
using dev::utils::bytes;
using recordtest::filled;

// The clock is read before and after construction, so the test holds even when a second boundary
// falls between the calls.
TEST(BodyItem, DefaultItemIsZeroButForTheCurrentTime) {
  const uint64_t before = dev::utils::nowSecondTimestamp();
  Transaction t;
  const uint64_t after = dev::utils::nowSecondTimestamp();
  EXPECT_GE(t.timestamp, before);
  EXPECT_LE(t.timestamp, after);
  EXPECT_EQ(t.publicKey, bytes<64>());
  EXPECT_EQ(t.hash, bytes<32>());
  EXPECT_EQ(t.signature, bytes<64>());
  EXPECT_EQ(t.data, bytes<64>());
}

// Equality looks at the hash alone. Timestamp, key and data differ here and the items still match,
// so two unsealed items, both with a zero hash, would compare equal as well.
TEST(BodyItem, EqualHashesMakeEqualItemsWhateverElseDiffers) {
  Transaction a, b;
  a.hash = b.hash = filled<32>(0x33);
  a.timestamp = 1;
  b.timestamp = 2;
  a.publicKey = filled<64>(0x01);
  b.data = filled<64>(0x02);
  EXPECT_TRUE(a == b);
  // Only the last of the 32 bytes changes, which shows the comparison runs to the end of the hash.
  b.hash[31] = 0x34;
  EXPECT_FALSE(a == b);
}

TEST(BodyItem, OrderedByPublicKeyBytesThenTimestamp) {
  Vote a, b;
  // 0x09 before 0x0a: byte order, which is also the order of the hex text.
  a.publicKey[0] = 0x09;
  b.publicKey[0] = 0x0a;
  // The timestamps point the other way, 10 against 1, so the result can only come from the keys.
  a.timestamp = 10;
  b.timestamp = 1;
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  // A difference in the last byte decides too, over any timestamp.
  b.publicKey = a.publicKey;
  b.publicKey[63] = 0x01;
  EXPECT_TRUE(a < b);
  // Equal keys: the smaller timestamp first.
  b.publicKey = a.publicKey;
  EXPECT_TRUE(b < a);
  EXPECT_FALSE(a < b);
  // With key and timestamp equal, neither item is less than the other, as a strict weak ordering
  // for std::sort requires.
  b.timestamp = a.timestamp;
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
}

// This constructor fills only the evidence and the current time. Height, suspect key, signer key
// and hash stay zero until the setters and the seal supply them.
TEST(BodyItem, PunishFromTwoSignedHashes) {
  const uint64_t before = dev::utils::nowSecondTimestamp();
  Punish p(filled<32>(0x01), filled<64>(0x02), filled<32>(0x03), filled<64>(0x04));
  EXPECT_GE(p.timestamp, before);
  EXPECT_LE(p.timestamp, dev::utils::nowSecondTimestamp());
  const Punish::Evidence expected = {{filled<32>(0x01), filled<64>(0x02)},
                                     {filled<32>(0x03), filled<64>(0x04)}};
  EXPECT_EQ(p.getEvidence(), expected);
  EXPECT_EQ(p.getHeight(), 0u);
  EXPECT_EQ(p.getSuspectPublicKey(), bytes<64>());
  EXPECT_EQ(p.publicKey, bytes<64>());
  EXPECT_EQ(p.hash, bytes<32>());
}

TEST(BodyItem, PunishSettersReplaceValues) {
  Punish p(filled<32>(0x01), filled<64>(0x02), filled<32>(0x03), filled<64>(0x04));
  p.setHeight(42);
  p.setSuspectPublicKey(filled<64>(0x55));
  // The setter replaces the list instead of adding to it: two pairs from the constructor become
  // one.
  p.setEvidence({{filled<32>(0x66), filled<64>(0x77)}});
  EXPECT_EQ(p.getHeight(), 42u);
  EXPECT_EQ(p.getSuspectPublicKey(), filled<64>(0x55));
  ASSERT_EQ(p.getEvidence().size(), 1u);
  EXPECT_EQ(p.getEvidence()[0].first, filled<32>(0x66));
}

// compareLess works on shared pointers but compares the number texts behind them, so it can be
// handed straight to std::sort. It is a different order from operator<, which goes by public key
// and timestamp.
TEST(BodyItem, VotesOrderByNumberAsByteStrings) {
  auto make = [](const std::string& number) {
    auto v = std::make_shared<Vote>();
    v->number = number;
    return v;
  };
  EXPECT_TRUE(Vote::compareLess(make("0a"), make("0b")));
  EXPECT_FALSE(Vote::compareLess(make("0b"), make("0a")));
  EXPECT_TRUE(Vote::compareLess(make("ab"), make("abc")));  // a proper prefix first
  EXPECT_FALSE(Vote::compareLess(make("ab"), make("ab")));
  // Bytes compare unsigned: 0x80 sorts after 0x7f.
  EXPECT_TRUE(Vote::compareLess(make("\x7f"), make("\x80")));
  std::vector<std::shared_ptr<Vote>> votes = {make("f0"), make("0f"), make("9a")};
  std::sort(votes.begin(), votes.end(), Vote::compareLess);
  EXPECT_EQ(votes[0]->number, "0f");
  EXPECT_EQ(votes[1]->number, "9a");
  EXPECT_EQ(votes[2]->number, "f0");
}

TEST(Header, ThreeArgumentConstructor) {
  const uint64_t before = dev::utils::nowSecondTimestamp();
  Blockheader h(3, 4, filled<64>(0x11));
  EXPECT_EQ(h.getHeight(), 3u);
  EXPECT_EQ(h.getIndex(), 4u);
  EXPECT_EQ(h.getProposerPubKey(), filled<64>(0x11));
  EXPECT_GE(h.getTimestamp(), before);
  EXPECT_LE(h.getTimestamp(), dev::utils::nowSecondTimestamp());
  EXPECT_EQ(h.getExtraData(), "");
  EXPECT_EQ(h.getParentHash(), bytes<32>());
  EXPECT_EQ(h.getHash(), bytes<32>());
  EXPECT_EQ(h.getSignature(), bytes<64>());
}

// A copied header points at the same extra data text as its source. Setting new text must
// therefore give the header its own string and not write into the shared one, or the copy would
// change the source.
TEST(Header, CopiesShareExtraDataUntilOneReplacesIt) {
  Blockheader a(1, 1, bytes<64>());
  a.setExtraData("first");
  Blockheader b = a;
  // The addresses are compared, not the texts; equal texts alone would not prove the sharing.
  EXPECT_EQ(&a.getExtraData(), &b.getExtraData());
  b.setExtraData("second");
  EXPECT_EQ(a.getExtraData(), "first");
  EXPECT_EQ(b.getExtraData(), "second");
}

TEST(BlockAccess, HeaderIsACopyAndSettersReachIt) {
  Blockheader h(1, 2, filled<64>(0x11));
  // The block is const, yet the setters below compile and take effect, because they change the
  // header the block points to. A const Block does not protect its header.
  const Block b(h);
  h.setHeight(99);
  EXPECT_EQ(b.getHeight(), 1u);
  b.setHeight(5);
  b.setIndex(6);
  b.setProposerPubKey(filled<64>(0x22));
  b.setSignature(filled<64>(0x44));
  EXPECT_EQ(b.header->getHeight(), 5u);
  EXPECT_EQ(b.getIndex(), 6u);
  EXPECT_EQ(b.getProposerPubKey(), filled<64>(0x22));
  EXPECT_EQ(b.getSignature(), filled<64>(0x44));
  EXPECT_TRUE(b.getVotes().empty());
  EXPECT_TRUE(b.getTransactions().empty());
  EXPECT_TRUE(b.getPunishes().empty());
}

// The lists hold the caller's own shared pointers, not copies, so a later change to an item shows
// in the block. The same vote given twice is kept twice.
TEST(BlockAccess, ListSettersShareTheItems) {
  Block b(Blockheader(1, 1, bytes<64>()));
  auto t = std::make_shared<Transaction>();
  auto v = std::make_shared<Vote>();
  auto p = std::make_shared<Punish>();
  b.setTransactions({t});
  b.setVotes({v, v});
  b.setPunishes({p});
  ASSERT_EQ(b.getTransactions().size(), 1u);
  EXPECT_EQ(b.getTransactions()[0], t);
  EXPECT_EQ(b.getVotes().size(), 2u);
  EXPECT_EQ(b.getPunishes()[0], p);
  b.setVotes({});
  EXPECT_TRUE(b.getVotes().empty());
}

// The summary shows the first four hash bytes in hex, inside terminal colour codes and followed by
// an ellipsis in UTF-8.
TEST(BlockInfo, SummaryLine) {
  Blockheader h(5, 7, bytes<64>());
  bytes<32> hash;
  hash[0] = 0xab;
  hash[1] = 0xcd;
  hash[2] = 0xef;
  hash[3] = 0x01;
  // A fifth nonzero byte shows the cut: 99 must not appear after abcdef01.
  hash[4] = 0x99;
  h.setHash(hash);
  Block b(h);
  b.votes = {std::make_shared<Vote>(), std::make_shared<Vote>()};
  EXPECT_EQ(b.info(),
            " height: 5, index: 7, votes count: 2, transaction count: 0, punish count: 0, "
            "hash: \x1b[36m#abcdef01\xe2\x80\xa6\x1b[0m");
}

}  // namespace
