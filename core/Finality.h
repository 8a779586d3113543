// Finality over the validator set, from the blocks alone: no message beyond
// the blocks the network already exchanges.
//
// Votes. A block is read as one vote of its proposer, fixed by the block's
// ancestry. Heights fall into epochs of E = 2n - 1 heights (n validators):
// the genesis block (height 1) is epoch 0, height h >= 2 is epoch
// (h - 2) / E + 1. The checkpoint of epoch e in a chain is the pair (last
// block of the chain below epoch e, e); the genesis block is the checkpoint of
// epoch 0. A block of epoch e >= 1 votes for the link
//
//   source = the highest justified checkpoint of an epoch below e in its chain
//            (the genesis checkpoint at least)
//   target = the checkpoint of epoch e in its chain
//
// so every block of one epoch in one chain casts the same vote. Blocks of
// validators outside the set are not votes. With q = floor(2n/3) + 1 (more
// than two thirds):
//
//   justified  the genesis checkpoint; and the checkpoint of epoch e in chain
//              C once blocks of C in epoch e come from q distinct validators
//              (their source is justified by construction)
//   final      a justified checkpoint of epoch e in C once blocks of C in
//              epoch e + 1 come from q distinct validators (their vote is the
//              link from it to the next epoch's checkpoint); a final
//              checkpoint's block and all its ancestors are final
//
// So in a chain, the last block before epoch e + 1 becomes final as soon as
// epochs e + 1 and e + 2 each hold blocks of q distinct validators. A
// validator's lock is the highest source epoch it ever voted with.
//
// What an honest validator does (VoteGuard, checked before it proposes):
//   (1) it never casts two different votes with the same target epoch: a
//       second block in an epoch goes only on a chain that gives the same
//       vote (two branches that fork inside the epoch do; one that forks
//       before the epoch's checkpoint does not, and the turn is skipped);
//   (2) it never votes with a source epoch below its lock;
//   and it builds on its preferred chain: the chain with the highest
//   justified checkpoint (by epoch), then the longest, then the block stored
//   first, and never a chain without its final block.
// Its blocks' heights follow its clock, so its target epochs never fall.
//
// Safety. Claim: with fewer than n/3 validators faulty (equivocating, silent,
// sending anything) and any delays or partitions, no two chains anywhere
// hold conflicting final blocks; hence no two honest nodes ever finalise
// conflicting blocks, and no final block leaves an honest node's chain.
// Every in-chain justification above is a justification by votes that exist
// (blocks sealed by the validators), so it suffices that no two conflicting
// checkpoints are final by votes anywhere. Two sets of q validators share at
// least 2q - n > n/3 validators, so at least one honest one. Suppose (a, ea)
// and (b, eb) final with a and b in conflict, ea <= eb.
//   - ea = eb: both checkpoints are justified with target epoch ea; an honest
//     validator in both quorums voted twice for target epoch ea with
//     different targets, against (1).
//   - ea < eb: b is justified through a sequence of justified checkpoints
//     from the genesis one, each justified by a quorum linking it to the one
//     before, with rising epochs. Take the first in that sequence, (c, ec),
//     whose epoch is above ea, and its predecessor (p, ep), ep <= ea.
//     ec = ea + 1: the finality of a came with a quorum for the link
//     a -> (a', ea + 1); c != a' as blocks, else b would descend from a; an
//     honest validator voted twice for target epoch ea + 1, against (1).
//     ep = ea: p and a are both justified for target epoch ea; p != a (else
//     b descends from a), so again a double vote. Otherwise ep < ea and
//     ec > ea + 1: an honest validator in both quorums voted p -> c and
//     a -> a' with ep < ea < ea + 1 < ec. Its target epochs never fall, so
//     p -> c came later (ec > ea + 1), with a source epoch ep below the lock
//     ea it held since voting a -> a', against (2).
// Each case needs an honest validator to break its rules, so none exists.
// Nothing in the argument depends on time or delivery: it holds under any
// delay or partition. The node also keeps its preferred chain on its final
// block whatever it hears and refuses any block that conflicts with it, so
// even beyond the fault bound a node never reverts what it called final.
//
// Liveness. Let the network heal: more than two thirds of the validators are
// honest, connected, deliver blocks within a height, and the proposer lists
// agree and hold every honest validator (the rounds of the seal engine).
// Any window of E = 2n - 1 consecutive heights holds a whole round of at most
// n proposers (the round holding the window's first height ends within n - 1
// heights, the next one within n more), so every epoch gives each honest
// validator a turn. Within a height of the heal every honest node holds every
// block, and the preferred chains agree from the next block on (ties break
// at the next index). Let e0 be the next epoch to begin. Every honest lock is
// the source of a vote on some chain the nodes now hold, so it is at most
// the highest justified epoch J of any chain; the preferred chain has J, and
// for every epoch after the one J's checkpoint belongs to, its source is J
// or higher: (2) passes. (1) only holds a validator back in the epoch of its
// vote. So from epoch e0 + 1 on every honest validator builds on the one
// preferred chain in every epoch: epoch e0 + 1's checkpoint is justified by
// q honest validators, and once epoch e0 + 2 holds q of them it is final.
// Finality thus advances within the rest of the current epoch plus three
// epochs, at most 4E = 8n - 4 heights, about four rounds when every
// validator proposes (with the 32-proposer cap of the rounds, n <= 32 is
// needed for a round to hold q validators; beyond that the bound is not
// given). In steady state a block becomes final when the epoch after next
// has q distinct proposers: from E + q to 2E + q - 1 heights after its own
// when every validator proposes in turn.
//
// Everything here is pure: no threads, no storage, no clock. Thread safety:
// a FinalityRule is immutable once made and may be shared across threads;
// the value types are plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Block.h"
#include "utils/bytes.h"

namespace dev {
namespace core {

// A block as the checkpoint of an epoch. The same block can be the
// checkpoint of several epochs (when an epoch holds no block of the chain).
struct Checkpoint {
  dev::utils::bytes<32> hash;
  uint64_t index = 0;
  uint64_t epoch = 0;
  bool operator==(const Checkpoint& o) const {
    return hash == o.hash && index == o.index && epoch == o.epoch;
  }
  bool operator!=(const Checkpoint& o) const { return !(*this == o); }
};

// The vote a block carries (see the header comment).
struct FinalityVote {
  uint64_t epoch = 0;  // the target's epoch: the epoch of the block's height
  Checkpoint source;
  Checkpoint target;
  bool operator==(const FinalityVote& o) const {
    return epoch == o.epoch && source == o.source && target == o.target;
  }
  bool operator!=(const FinalityVote& o) const { return !(*this == o); }
};

// What finality knows of a chain, as of its last block.
struct ChainState {
  dev::utils::bytes<32> hash;  // the chain's last block
  uint64_t index = 0;          // ... its index
  uint64_t epoch = 0;          // ... the epoch of its height
  Checkpoint target;           // the checkpoint of `epoch` in this chain
  Checkpoint source;           // the highest justified checkpoint below `epoch`
  Checkpoint finalized;        // the highest final checkpoint in this chain
  // Bit i (byte i / 8, bit i % 8): validator i of the rule has a block of
  // `epoch` in this chain. One bit per validator.
  std::vector<uint8_t> signers;

  size_t signerCount() const;
  bool operator==(const ChainState& o) const;
  bool operator!=(const ChainState& o) const { return !(*this == o); }
};

class FinalityRule {
 public:
  // Epochs and quorums over these validators (sorted and made distinct
  // here). Throws std::invalid_argument for an empty set.
  explicit FinalityRule(std::vector<dev::utils::bytes<64>> validators);

  size_t validatorCount() const { return m_validators.size(); }
  // More than two thirds: floor(2n / 3) + 1.
  size_t quorum() const { return m_quorum; }
  // Heights per epoch: 2n - 1.
  uint64_t epochLength() const { return m_epochLength; }
  // 0 for heights 0 and 1, (h - 2) / E + 1 above.
  uint64_t epochOf(uint64_t height) const;
  // The validator's position in the sorted set, or -1.
  int positionOf(const dev::utils::bytes<64>& key) const;
  const std::vector<dev::utils::bytes<64>>& validators() const { return m_validators; }

  // The state of the chain that is the genesis block alone: its checkpoint
  // (epoch 0) justified and final.
  ChainState genesisState(const Block& genesis) const;
  // The state of `parent`'s chain extended by `block` (whose parent must be
  // the chain's last block).
  ChainState next(const ChainState& parent, const Block& block) const;
  // The vote a block at `height` would carry on top of `parent`'s chain.
  FinalityVote voteOn(const ChainState& parent, uint64_t height) const;
  // The highest justified checkpoint of the chain.
  Checkpoint justified(const ChainState& state) const;
  // Whether a's chain is preferred to b's: higher justified epoch, then
  // higher index. Equal chains: false (the one held stays).
  bool prefer(const ChainState& a, const ChainState& b) const;

 private:
  std::vector<dev::utils::bytes<64>> m_validators;
  size_t m_quorum;
  uint64_t m_epochLength;
};

// The votes a validator has cast, kept across restarts: what rules (1) and
// (2) of the header comment need.
struct VoteRecord {
  bool any = false;  // no vote yet: every vote passes
  FinalityVote last;
  uint64_t lockEpoch = 0;  // the highest source epoch voted with
  bool operator==(const VoteRecord& o) const {
    return any == o.any && last == o.last && lockEpoch == o.lockEpoch;
  }
};

enum class VoteCheck {
  Allowed,
  SecondVoteInEpoch,  // another vote was cast for this target epoch
  SourceBelowLock,    // the source epoch is below the lock
  EpochBehind,        // the target epoch is below the last vote's
};

const char* voteCheckName(VoteCheck check);

// Whether an honest validator may cast `vote` after `record`.
VoteCheck checkVote(const VoteRecord& record, const FinalityVote& vote);
// The record after casting `vote` (which checkVote allowed).
VoteRecord recordVote(const VoteRecord& record, const FinalityVote& vote);

// Byte forms, for the node's store (layouts in node/ChainIndex.h).
std::string encodeCheckpoint(const Checkpoint& checkpoint);
bool decodeCheckpoint(const std::string& bytes, Checkpoint& out);
std::string encodeChainState(const ChainState& state);
bool decodeChainState(const std::string& bytes, ChainState& out);
std::string encodeVoteRecord(const VoteRecord& record);
bool decodeVoteRecord(const std::string& bytes, VoteRecord& out);

}  // namespace core
}  // namespace dev
