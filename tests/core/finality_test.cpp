// Finality over hand-made chains: the exact blocks at which checkpoints
// become final, quorums at two thirds and one validator short, the guard of
// an honest validator's votes, the byte forms, and a network of validators
// split and healed with a validator that builds on every branch, where no
// two conflicting blocks may ever be final.
#include "core/Finality.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>

namespace {

using dev::core::Block;
using dev::core::Blockheader;
using dev::core::ChainState;
using dev::core::Checkpoint;
using dev::core::FinalityRule;
using dev::core::FinalityVote;
using dev::core::VoteCheck;
using dev::core::VoteRecord;
using dev::utils::bytes;

bytes<64> keyOf(int i) {
  bytes<64> key;
  key[0] = static_cast<uint8_t>(i + 1);
  return key;
}

std::vector<bytes<64>> keys(int n) {
  std::vector<bytes<64>> out;
  for (int i = 0; i < n; ++i) out.push_back(keyOf(i));
  return out;
}

// A block with a made-up hash: the rule reads only the hash, height, index
// and proposer.
std::shared_ptr<Block> makeBlock(uint64_t height, uint64_t index, const bytes<64>& proposer,
                                 uint32_t serial) {
  Blockheader header(height, index, proposer);
  bytes<32> hash;
  hash[0] = static_cast<uint8_t>(serial >> 24);
  hash[1] = static_cast<uint8_t>(serial >> 16);
  hash[2] = static_cast<uint8_t>(serial >> 8);
  hash[3] = static_cast<uint8_t>(serial);
  hash[31] = 0x5a;
  header.setHash(hash);
  return std::make_shared<Block>(header);
}

std::shared_ptr<Block> genesis() { return makeBlock(1, 1, bytes<64>(), 0); }

// A chain grown block by block; keeps every state.
struct Chain {
  const FinalityRule& rule;
  std::vector<ChainState> states;
  uint32_t serial;
  Chain(const FinalityRule& r, uint32_t firstSerial = 1) : rule(r), serial(firstSerial) {
    states.push_back(rule.genesisState(*genesis()));
  }
  // Proposer -1: no validator of the set.
  const ChainState& add(uint64_t height, int proposer) {
    const bytes<64> key = proposer < 0 ? bytes<64>() : keyOf(proposer);
    const auto block = makeBlock(height, states.back().index + 1, key, serial++);
    states.push_back(rule.next(states.back(), *block));
    return states.back();
  }
  const ChainState& tip() const { return states.back(); }
};

TEST(Finality, QuorumAndEpochLengthFollowTheValidatorCount) {
  struct Case {
    int validators;
    size_t quorum;
    uint64_t epochLength;
  };
  const Case cases[] = {{1, 1, 1},  {2, 2, 3},  {3, 3, 5},    {4, 3, 7},
                        {6, 5, 11}, {8, 6, 15}, {16, 11, 31}, {32, 22, 63}};
  for (const Case& c : cases) {
    const FinalityRule rule(keys(c.validators));
    EXPECT_EQ(rule.quorum(), c.quorum) << c.validators;
    EXPECT_EQ(rule.epochLength(), c.epochLength) << c.validators;
  }
  EXPECT_THROW(FinalityRule(std::vector<bytes<64>>()), std::invalid_argument);
  // Repeated keys count once.
  EXPECT_EQ(FinalityRule({keyOf(0), keyOf(0), keyOf(1)}).validatorCount(), 2u);
}

TEST(Finality, EpochsOfHeights) {
  const FinalityRule rule(keys(4));  // 7 heights per epoch
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {1, 0},  {2, 1},  {8, 1},
                                                 {9, 2}, {15, 2}, {16, 3}, {22, 3}};
  for (const auto& c : cases) EXPECT_EQ(rule.epochOf(c.first), c.second) << c.first;
}

// Four validators in turn at every height from 2 on (validator (h - 2) % 4
// at height h). Epochs: 1 = heights 2..8, 2 = 9..15, 3 = 16..22, 4 = 23..29.
// Epoch 2 reaches three signers at height 11, finalising the genesis
// checkpoint of epoch 1; epoch 3 at height 18, finalising block 8 (the last
// of epoch 1); epoch 4 at height 25, finalising block 15.
TEST(Finality, FourValidatorsFinaliseTheLastBlockOfAnEpochTwoEpochsLater) {
  const FinalityRule rule(keys(4));
  Chain chain(rule);
  std::map<uint64_t, uint64_t> finalAt;  // height -> final index after it
  for (uint64_t height = 2; height <= 32; ++height)
    finalAt[height] = chain.add(height, static_cast<int>((height - 2) % 4)).finalized.index;
  const std::pair<uint64_t, uint64_t> expected[] = {{2, 1},  {10, 1},  {11, 1},  {17, 1}, {18, 8},
                                                    {24, 8}, {25, 15}, {31, 15}, {32, 22}};
  for (const auto& e : expected) EXPECT_EQ(finalAt[e.first], e.second) << "height " << e.first;
  // Epoch numbers of the final checkpoints: block 8 is the checkpoint of
  // epoch 2, block 15 of epoch 3.
  Chain again(rule);
  for (uint64_t height = 2; height <= 25; ++height)
    again.add(height, static_cast<int>((height - 2) % 4));
  EXPECT_EQ(again.tip().finalized.epoch, 3u);
  EXPECT_EQ(again.tip().finalized.hash, again.states[15 - 1].hash);
  EXPECT_EQ(rule.justified(again.tip()).epoch, 4u);
}

// Every validator in turn at every height: heights from a block to the one
// at which it becomes final, over every block of several epochs.
TEST(Finality, HeightsFromABlockToItsFinalityWithEveryValidatorInTurn) {
  struct Case {
    int validators;
    uint64_t fewest, most;  // E + q and 2E + q - 1
  };
  const Case cases[] = {{4, 10, 16}, {8, 21, 35}, {16, 42, 72}};
  for (const Case& c : cases) {
    const FinalityRule rule(keys(c.validators));
    Chain chain(rule);
    std::map<uint64_t, uint64_t> finalAt;  // index -> height it became final at
    const uint64_t last = 2 + 8 * rule.epochLength();
    for (uint64_t height = 2; height <= last; ++height) {
      const uint64_t before = chain.tip().finalized.index;
      const uint64_t after =
          chain.add(height, static_cast<int>((height - 2) % c.validators)).finalized.index;
      for (uint64_t index = before + 1; index <= after; ++index) finalAt[index] = height;
    }
    uint64_t fewest = UINT64_MAX, most = 0;
    for (const auto& entry : finalAt) {
      if (entry.first < 2) continue;
      const uint64_t heights = entry.second - entry.first;  // index = height here
      fewest = std::min(fewest, heights);
      most = std::max(most, heights);
    }
    EXPECT_EQ(fewest, c.fewest) << c.validators;
    EXPECT_EQ(most, c.most) << c.validators;
  }
}

// Only `active` of `n` validators propose, in turn, at every height of
// several epochs; the final index afterwards.
uint64_t finalIndexWith(int n, int active, uint64_t heights) {
  const FinalityRule rule(keys(n));
  Chain chain(rule);
  for (uint64_t height = 2; height < 2 + heights; ++height)
    chain.add(height, static_cast<int>((height - 2) % active));
  return chain.tip().finalized.index;
}

TEST(Finality, NeedsMoreThanTwoThirdsOfTheValidators) {
  struct Case {
    int validators;
    int active;
    bool final;
  };
  const Case cases[] = {
      {4, 3, true}, {4, 2, false},  // q = 3: one short
      {6, 5, true}, {6, 4, false},  // exactly two thirds is not enough
      {3, 3, true}, {3, 2, false},  // two of three is exactly two thirds
      {8, 6, true}, {8, 5, false}, {16, 11, true}, {16, 10, false}, {1, 1, true}, {2, 1, false},
  };
  for (const Case& c : cases) {
    const uint64_t final = finalIndexWith(c.validators, c.active, 8 * 2 * c.validators);
    if (c.final)
      EXPECT_GT(final, 1u) << c.active << " of " << c.validators;
    else
      EXPECT_EQ(final, 1u) << c.active << " of " << c.validators;
  }
}

TEST(Finality, BlocksOfNonValidatorsAreNoVotes) {
  const FinalityRule rule(keys(4));
  Chain chain(rule);
  // Two validators and an outsider in turn: never three signers.
  for (uint64_t height = 2; height < 60; ++height) {
    const int turn = static_cast<int>(height % 3);
    chain.add(height, turn == 2 ? -1 : turn);
  }
  EXPECT_EQ(chain.tip().finalized.index, 1u);
  EXPECT_LE(chain.tip().signerCount(), 2u);
}

TEST(Finality, AnEmptyEpochBreaksTheLinkUntilTwoFullEpochsFollow) {
  const FinalityRule rule(keys(1));  // one validator, one height per epoch
  Chain chain(rule);
  // Height h is epoch h - 1; the checkpoint of epoch e is the block at
  // height e (index e).
  EXPECT_EQ(chain.add(2, 0).finalized.index, 1u);  // (genesis, 1) justified
  EXPECT_EQ(chain.add(3, 0).finalized.index, 1u);  // (genesis, 1) final
  EXPECT_EQ(chain.add(4, 0).finalized.index, 2u);  // (block 2, 2) final
  // Height 5 is skipped: epoch 4 is empty, so epoch 5's vote has epoch 3's
  // checkpoint as source and finalises nothing.
  EXPECT_EQ(chain.add(6, 0).finalized.index, 2u);
  EXPECT_EQ(chain.add(7, 0).finalized.index, 4u);  // (block at height 4, 5)
}

TEST(Finality, VotesOfOneEpochAgreeAlongAChain) {
  const FinalityRule rule(keys(4));
  Chain chain(rule);
  for (uint64_t height = 2; height <= 12; ++height) chain.add(height, int(height % 4));
  const ChainState& at11 = chain.states[10];  // index 11, height 11, epoch 2
  const FinalityVote v12 = rule.voteOn(at11, 12);
  const FinalityVote v15 = rule.voteOn(at11, 15);
  EXPECT_EQ(v12, v15);
  EXPECT_EQ(v12.epoch, 2u);
  EXPECT_EQ(v12.target.index, 8u);
  EXPECT_EQ(v12.source.index, 1u);
  const FinalityVote v16 = rule.voteOn(at11, 16);
  EXPECT_EQ(v16.epoch, 3u);
  EXPECT_EQ(v16.target, (Checkpoint{at11.hash, 11, 3}));
  EXPECT_EQ(v16.source.index, 8u);  // epoch 2 reached three signers
}

TEST(Finality, GuardAllowsOneVotePerEpochAndNoSourceBelowTheLock) {
  const Checkpoint g{bytes<32>(), 1, 0};
  bytes<32> h1, h2;
  h1[0] = 1;
  h2[0] = 2;
  const FinalityVote first{3, Checkpoint{h1, 8, 2}, Checkpoint{h1, 15, 3}};
  VoteRecord record;
  EXPECT_EQ(checkVote(record, first), VoteCheck::Allowed);
  record = recordVote(record, first);
  EXPECT_EQ(record.lockEpoch, 2u);
  EXPECT_EQ(checkVote(record, first), VoteCheck::Allowed);  // the same vote again
  FinalityVote otherTarget = first;
  otherTarget.target.hash = h2;
  EXPECT_EQ(checkVote(record, otherTarget), VoteCheck::SecondVoteInEpoch);
  FinalityVote otherSource = first;
  otherSource.source = g;
  EXPECT_EQ(checkVote(record, otherSource), VoteCheck::SecondVoteInEpoch);
  const FinalityVote earlier{2, g, Checkpoint{h1, 8, 2}};
  EXPECT_EQ(checkVote(record, earlier), VoteCheck::EpochBehind);
  // Next epoch: a source below the lock (epoch 1) is refused, at the lock
  // and above it passes.
  const FinalityVote below{4, Checkpoint{h2, 5, 1}, Checkpoint{h2, 22, 4}};
  EXPECT_EQ(checkVote(record, below), VoteCheck::SourceBelowLock);
  const FinalityVote atLock{4, Checkpoint{h2, 8, 2}, Checkpoint{h2, 22, 4}};
  EXPECT_EQ(checkVote(record, atLock), VoteCheck::Allowed);
  record = recordVote(record, atLock);
  EXPECT_EQ(record.lockEpoch, 2u);
  record = recordVote(record, FinalityVote{6, Checkpoint{h2, 30, 5}, Checkpoint{h2, 36, 6}});
  EXPECT_EQ(record.lockEpoch, 5u);
}

TEST(Finality, ForkChoicePrefersTheHigherJustifiedCheckpointThenTheLongerChain) {
  const FinalityRule rule(keys(4));
  Chain justifiedChain(rule, 100);
  for (uint64_t height = 2; height <= 11; ++height) justifiedChain.add(height, int(height % 4));
  Chain longChain(rule, 200);
  for (uint64_t height = 2; height <= 20; ++height) longChain.add(height, 0);  // one signer
  ASSERT_EQ(rule.justified(justifiedChain.tip()).epoch, 2u);
  ASSERT_EQ(rule.justified(longChain.tip()).epoch, 0u);
  EXPECT_TRUE(rule.prefer(justifiedChain.tip(), longChain.tip()));
  EXPECT_FALSE(rule.prefer(longChain.tip(), justifiedChain.tip()));
  // Equal justified checkpoints: the longer chain.
  Chain longer = justifiedChain;
  longer.serial = 300;
  longer.add(12, 0);
  ASSERT_EQ(rule.justified(longer.tip()).epoch, 2u);
  EXPECT_TRUE(rule.prefer(longer.tip(), justifiedChain.tip()));
  EXPECT_FALSE(rule.prefer(justifiedChain.tip(), longer.tip()));
  // Equal chains: no move.
  EXPECT_FALSE(rule.prefer(justifiedChain.tip(), justifiedChain.tip()));
}

// The switch a rule without locks gets wrong: four validators, d faulty and
// building on both branches, the honest ones moving between the branches as
// a longest-chain node would. Counting "blocks of more than two thirds on
// top" finalises A1 in branch A and B1 in branch B. Here the votes of one
// epoch on both branches are the same until the branches hold different
// checkpoints; from then on the guard keeps each honest validator to one
// branch per epoch, and its lock keeps it there: only A finalises past the
// fork. The same schedule without the guard finalises both branches.
TEST(Finality, ASwitchToALongerBranchDoesNotFinaliseConflictingBlocks) {
  const FinalityRule rule(keys(4));
  const int a = 0, b = 1, c = 2, d = 3;
  struct Step {
    char branch;
    uint64_t height;
    int who;
    VoteCheck expected;  // the guard's verdict (d is faulty: never asked)
  };
  const VoteCheck ok = VoteCheck::Allowed, twice = VoteCheck::SecondVoteInEpoch,
                  locked = VoteCheck::SourceBelowLock;
  const Step schedule[] = {
      // Epoch 2 (heights 9..15), the fork after block 9: the checkpoint of
      // epoch 2 (block 8) is common, so every vote of the epoch is the same
      // on both. A1 by a, B1 by c; c follows A, a and b follow B.
      {'A', 10, a, ok},
      {'B', 10, c, ok},
      {'A', 11, d, ok},
      {'B', 11, d, ok},
      {'A', 12, b, ok},
      {'A', 13, c, ok},
      {'B', 14, a, ok},
      {'B', 15, b, ok},
      // Epoch 3 (16..22): the checkpoints are block 13 of A and of B.
      {'A', 16, a, ok},
      {'B', 17, b, ok},
      {'A', 18, c, ok},
      {'A', 19, d, ok},
      {'B', 19, d, ok},
      {'B', 20, a, twice},
      {'A', 21, b, twice},
      // Epoch 4 (23..29).
      {'B', 23, b, ok},
      {'A', 24, c, ok},
      {'A', 25, d, ok},
      {'B', 25, d, ok},
      {'A', 26, a, ok},
      {'A', 27, b, twice},
      {'B', 28, c, twice},
      // Epoch 5: a voted with source epoch 3 on A; B offers epoch 2.
      {'B', 30, a, locked},
  };
  for (bool guarded : {true, false}) {
    std::map<int, VoteRecord> records;
    // Common prefix: epoch 1 (heights 2..8) in turn, then d at height 9.
    Chain A(rule, 1000);
    for (uint64_t height = 2; height <= 9; ++height) {
      const int who = int((height - 2) % 4);
      records[who] = recordVote(records[who], rule.voteOn(A.tip(), height));
      A.add(height, who);
    }
    Chain B = A;
    B.serial = 5000;
    for (const Step& step : schedule) {
      Chain& chain = step.branch == 'A' ? A : B;
      const FinalityVote vote = rule.voteOn(chain.tip(), step.height);
      if (step.who != d) {
        const VoteCheck check = checkVote(records[step.who], vote);
        if (guarded) {
          EXPECT_EQ(check, step.expected) << "height " << step.height;
        }
        if (guarded && check != VoteCheck::Allowed) continue;
        records[step.who] = recordVote(records[step.who], vote);
      }
      chain.add(step.height, step.who);
    }
    ASSERT_EQ(A.states[8].index, 9u);
    ASSERT_EQ(B.states[8].hash, A.states[8].hash);  // the fork is after block 9
    ASSERT_NE(B.states[9].hash, A.states[9].hash);
    if (guarded) {
      EXPECT_EQ(A.tip().finalized.index, 13u);
      EXPECT_EQ(A.tip().finalized.hash, A.states[12].hash);
      EXPECT_EQ(B.tip().finalized.index, 1u);  // B's epoch 3 had b and d only
      EXPECT_EQ(records[a].lockEpoch, 3u);
    } else {
      // Both blocks 13 final: the conflict the guard prevents.
      EXPECT_EQ(A.tip().finalized.index, 13u);
      EXPECT_EQ(B.tip().finalized.index, 13u);
      EXPECT_NE(A.tip().finalized.hash, B.tip().finalized.hash);
    }
  }
}

// A network simulated height by height: n validators, the first f faulty
// (building on every branch at each of their turns, and showing each group
// only the blocks of theirs that extend what the group holds), the honest
// ones following the guard over the blocks they hold, with a fork choice
// that is either the node's or plain longest chain (which makes honest
// validators switch branches the way the naive count gets wrong; the
// guard alone must keep it safe). The network is split into changing groups
// for a while, then healed. No two blocks anywhere may be final in
// conflict; with the node's fork choice finality must advance after the
// heal.
class Network {
 public:
  Network(int n, int faulty, bool longestChain, uint32_t seed)
      : m_rule(keys(n)), m_n(n), m_faulty(faulty), m_longest(longestChain), m_random(seed) {
    m_blocks.push_back(Sim{-1, -1, m_rule.genesisState(*genesis())});
    m_known.assign(n, std::set<int>{0});
    m_records.resize(n);
  }

  const FinalityRule& rule() const { return m_rule; }

  // One height: its proposer (a fresh order each round of n heights)
  // builds, then blocks spread within each group (`group` per validator;
  // the faulty ones' entries are ignored).
  void step(uint64_t height, const std::vector<int>& group) {
    if ((height - 2) % m_n == 0) {
      m_order.clear();
      for (int i = 0; i < m_n; ++i) m_order.push_back(i);
      std::shuffle(m_order.begin(), m_order.end(), m_random);
    }
    const int who = m_order[(height - 2) % m_n];
    if (who < m_faulty) {
      std::set<int> all;
      for (size_t b = 0; b < m_blocks.size(); ++b) all.insert(static_cast<int>(b));
      for (int tip : leaves(all)) add(tip, height, who);
    } else {
      const int tip = preferred(who);
      const FinalityVote vote = m_rule.voteOn(m_blocks[tip].state, height);
      if (checkVote(m_records[who], vote) == VoteCheck::Allowed) {
        m_records[who] = recordVote(m_records[who], vote);
        add(tip, height, who);
      }
    }
    std::map<int, std::set<int>> held;
    for (int v = m_faulty; v < m_n; ++v)
      held[group[v]].insert(m_known[v].begin(), m_known[v].end());
    for (auto& entry : held) {
      std::set<int>& blocks = entry.second;
      for (bool grew = true; grew;) {
        grew = false;
        for (size_t b = 1; b < m_blocks.size(); ++b)
          if (m_blocks[b].proposer < m_faulty && blocks.count(m_blocks[b].parent) != 0 &&
              blocks.insert(static_cast<int>(b)).second)
            grew = true;
      }
    }
    for (int v = m_faulty; v < m_n; ++v) m_known[v] = held[group[v]];
  }

  // True when the final checkpoints of all chains lie on one chain.
  bool finalsAgree() const {
    int top = 0;
    for (const Sim& b : m_blocks)
      if (b.state.finalized.index > m_blocks[top].state.index) top = byHash(b.state.finalized.hash);
    for (const Sim& b : m_blocks)
      if (!ancestorOf(byHash(b.state.finalized.hash), top)) return false;
    return true;
  }
  uint64_t highestFinalIndex() const {
    uint64_t out = 0;
    for (int v = m_faulty; v < m_n; ++v) out = std::max(out, finalIndexOf(v));
    return out;
  }
  uint64_t finalIndexOf(int v) const { return m_blocks[preferred(v)].state.finalized.index; }
  // Some two conflicting blocks each had blocks of more than two thirds of
  // the validators on top of them in some chain.
  bool naiveConflict() const {
    std::set<int> all;
    for (size_t b = 0; b < m_blocks.size(); ++b) all.insert(static_cast<int>(b));
    std::set<int> naiveFinal;
    for (int leaf : leaves(all)) {
      std::set<int> above;
      for (int x = leaf; x >= 0; x = m_blocks[x].parent) {
        if (above.size() >= m_rule.quorum()) naiveFinal.insert(x);
        above.insert(m_blocks[x].proposer);
      }
    }
    for (int x : naiveFinal)
      for (int y : naiveFinal)
        if (!ancestorOf(x, y) && !ancestorOf(y, x)) return true;
    return false;
  }

 private:
  struct Sim {
    int parent;  // -1 for the genesis block
    int proposer;
    ChainState state;
  };

  bool ancestorOf(int x, int y) const {
    for (int b = y; b >= 0; b = m_blocks[b].parent)
      if (b == x) return true;
    return false;
  }
  int byHash(const bytes<32>& hash) const {
    for (size_t b = 0; b < m_blocks.size(); ++b)
      if (m_blocks[b].state.hash == hash) return static_cast<int>(b);
    return 0;
  }
  std::vector<int> leaves(const std::set<int>& blocks) const {
    std::set<int> parents;
    for (int b : blocks) parents.insert(m_blocks[b].parent);
    std::vector<int> out;
    for (int b : blocks)
      if (parents.count(b) == 0) out.push_back(b);
    return out;
  }
  int preferred(int v) const {
    int best = 0;
    // In the order the blocks were made: the first of equals stays.
    for (int b : m_known[v]) {
      const ChainState& x = m_blocks[b].state;
      const ChainState& y = m_blocks[best].state;
      if (m_longest ? x.index > y.index : m_rule.prefer(x, y)) best = b;
    }
    return best;
  }
  void add(int parent, uint64_t height, int who) {
    const auto block = makeBlock(height, m_blocks[parent].state.index + 1, keyOf(who),
                                 static_cast<uint32_t>(m_blocks.size()));
    m_blocks.push_back(Sim{parent, who, m_rule.next(m_blocks[parent].state, *block)});
    if (who >= m_faulty) m_known[who].insert(static_cast<int>(m_blocks.size() - 1));
  }

  FinalityRule m_rule;
  int m_n;
  int m_faulty;
  bool m_longest;
  std::mt19937 m_random;
  std::vector<Sim> m_blocks;
  std::vector<std::set<int>> m_known;
  std::vector<VoteRecord> m_records;
  std::vector<int> m_order;
};

TEST(Finality, SplitNetworksWithFaultyValidatorsNeverFinaliseConflictingBlocks) {
  struct Case {
    int n;
    int faulty;
  };
  const Case cases[] = {{4, 1}, {5, 1}, {7, 2}};
  int naiveConflicts = 0;
  for (const Case& c : cases) {
    for (bool longest : {true, false}) {
      for (uint32_t seed = 1; seed <= 20; ++seed) {
        Network net(c.n, c.faulty, longest, seed);
        std::mt19937 random(seed * 7919);
        const uint64_t E = net.rule().epochLength();
        std::vector<int> group(c.n, 0);
        uint64_t height = 2;
        for (; height < 2 + 2 * E; ++height) net.step(height, group);
        // Eight phases of changing groups (1 to 3 of them), from a third of
        // an epoch to two epochs each.
        for (int phase = 0; phase < 8; ++phase) {
          const int groups = 1 + static_cast<int>(random() % 3);
          for (int& g : group) g = static_cast<int>(random() % groups);
          const uint64_t until = height + E / 3 + 1 + random() % (2 * E);
          for (; height < until; ++height) net.step(height, group);
        }
        std::fill(group.begin(), group.end(), 0);
        const uint64_t healedFinal = net.highestFinalIndex();
        const uint64_t healAt = height;
        for (; height < healAt + 4 * E; ++height) net.step(height, group);
        const std::string name = std::to_string(c.n) + "/" + std::to_string(c.faulty) +
                                 (longest ? " longest" : " justified") + " seed " +
                                 std::to_string(seed);
        EXPECT_TRUE(net.finalsAgree()) << name;
        if (longest) {
          naiveConflicts += net.naiveConflict() ? 1 : 0;
        } else {
          // Within 4E heights of the heal, finality moved on every honest
          // node.
          for (int v = c.faulty; v < c.n; ++v)
            EXPECT_GT(net.finalIndexOf(v), healedFinal) << name << " node " << v;
        }
      }
    }
  }
  // Judged by "more than two thirds built on top", the same kind of runs
  // finalise conflicting blocks: the runs exercise the switch.
  EXPECT_GT(naiveConflicts, 0);
}

TEST(Finality, ByteFormsAreFixed) {
  Checkpoint c;
  c.hash[0] = 0xab;
  c.hash[31] = 0xcd;
  c.index = 0x0102;
  c.epoch = 3;
  std::string expected(32, '\0');
  expected[0] = '\xab';
  expected[31] = '\xcd';
  expected += std::string("\x00\x00\x00\x00\x00\x00\x01\x02", 8);
  expected += std::string("\x00\x00\x00\x00\x00\x00\x00\x03", 8);
  EXPECT_EQ(dev::core::encodeCheckpoint(c), expected);
  Checkpoint back;
  ASSERT_TRUE(dev::core::decodeCheckpoint(expected, back));
  EXPECT_EQ(back, c);
  EXPECT_FALSE(dev::core::decodeCheckpoint(expected.substr(1), back));

  ChainState s;
  s.hash[0] = 0x11;
  s.index = 9;
  s.epoch = 2;
  s.target = c;
  s.source = c;
  s.finalized = c;
  s.signers = {0x0b};
  std::string state = "\x01";
  std::string hash(32, '\0');
  hash[0] = '\x11';
  state += hash;
  state += std::string("\x00\x00\x00\x00\x00\x00\x00\x09", 8);
  state += std::string("\x00\x00\x00\x00\x00\x00\x00\x02", 8);
  state += expected + expected + expected;
  state += std::string("\x00\x01\x0b", 3);
  EXPECT_EQ(dev::core::encodeChainState(s), state);
  ChainState decoded;
  ASSERT_TRUE(dev::core::decodeChainState(state, decoded));
  EXPECT_EQ(decoded, s);
  EXPECT_EQ(decoded.signerCount(), 3u);
  EXPECT_FALSE(dev::core::decodeChainState(state + "x", decoded));
  EXPECT_FALSE(dev::core::decodeChainState(state.substr(0, state.size() - 1), decoded));
  EXPECT_FALSE(dev::core::decodeChainState("\x02" + state.substr(1), decoded));

  VoteRecord r;
  r.any = true;
  r.last = FinalityVote{4, c, c};
  r.lockEpoch = 7;
  std::string record = std::string("\x01\x01", 2);
  record += std::string("\x00\x00\x00\x00\x00\x00\x00\x04", 8);
  record += expected + expected;
  record += std::string("\x00\x00\x00\x00\x00\x00\x00\x07", 8);
  EXPECT_EQ(dev::core::encodeVoteRecord(r), record);
  VoteRecord rb;
  ASSERT_TRUE(dev::core::decodeVoteRecord(record, rb));
  EXPECT_EQ(rb, r);
  record[1] = '\x02';
  EXPECT_FALSE(dev::core::decodeVoteRecord(record, rb));
}

}  // namespace
