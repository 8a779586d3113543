/*
 * Tracks per chain which epoch checkpoints have gathered a quorum of validators and which are
 * final, and decides what a validator may vote for. A chain's state starts at genesisState and
 * advances one block at a time through next, which treats each block as its proposer's vote for
 * the source and target that voteOn derives from the parent. prefer ranks two chain tips by those
 * states. checkVote is asked before a vote is cast, and recordVote then yields the record the next
 * check needs. The encoders and decoders turn states and vote records into fixed-layout bytes and
 * back.
 */
#include "core/Finality.h"

#include <algorithm>
#include <stdexcept>

namespace dev {
namespace core {

namespace {

// Each encoding opens with its version byte, and the decoder refuses any other value, so a changed
// layout needs a new number here.
constexpr uint8_t c_chainStateVersion = 1;
constexpr uint8_t c_voteRecordVersion = 1;
constexpr size_t c_checkpointBytes = 32 + 8 + 8;

// Most significant byte first, whatever the machine's byte order: 0x0102 becomes six zero bytes,
// then 01, 02. Reader::uint64 relies on this order.
void putUint64(std::string& out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void putUint16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

void putHash(std::string& out, const dev::utils::bytes<32>& hash) {
  out.append(reinterpret_cast<const char*>(hash.data()), hash.size());
}

// Reads fixed-width fields front to back; any read past the end fails the
// whole decode.
class Reader {
 public:
  // Keeps a reference, so the string must outlive the reader.
  explicit Reader(const std::string& bytes) : m_bytes(bytes) {}
  bool ok() const { return m_ok; }
  bool atEnd() const { return m_at == m_bytes.size(); }
  uint8_t byte() {
    if (!need(1)) return 0;
    return static_cast<uint8_t>(m_bytes[m_at++]);
  }
  uint64_t uint64() {
    if (!need(8)) return 0;
    uint64_t value = 0;
    // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and overwrite the higher bits.
    for (int i = 0; i < 8; ++i) value = value << 8 | static_cast<uint8_t>(m_bytes[m_at++]);
    return value;
  }
  uint16_t uint16() {
    if (!need(2)) return 0;
    const uint16_t high = static_cast<uint8_t>(m_bytes[m_at++]);
    return static_cast<uint16_t>(high << 8 | static_cast<uint8_t>(m_bytes[m_at++]));
  }
  dev::utils::bytes<32> hash() {
    dev::utils::bytes<32> out;
    if (!need(32)) return out;
    std::copy(m_bytes.data() + m_at, m_bytes.data() + m_at + 32,
              reinterpret_cast<char*>(out.data()));
    m_at += 32;
    return out;
  }
  Checkpoint checkpoint() {
    Checkpoint out;
    out.hash = hash();
    out.index = uint64();
    out.epoch = uint64();
    return out;
  }
  std::vector<uint8_t> bytes(size_t count) {
    if (!need(count)) return {};
    std::vector<uint8_t> out(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_at),
                             m_bytes.begin() + static_cast<std::ptrdiff_t>(m_at + count));
    m_at += count;
    return out;
  }

 private:
  // Failure is sticky: after one short read every later read fails too, so a decoder can read all
  // its fields and test ok() once at the end. m_at never passes the size, so the subtraction
  // cannot wrap.
  bool need(size_t count) {
    if (!m_ok || m_bytes.size() - m_at < count) m_ok = false;
    return m_ok;
  }
  const std::string& m_bytes;
  size_t m_at = 0;
  bool m_ok = true;
};

// One bit per validator, rounded up to whole bytes: 8 validators take 1 byte, 9 take 2.
size_t signerBytes(size_t validators) { return (validators + 7) / 8; }

}  // namespace

// Each inner step clears the lowest set bit, so the loop runs once per signer: 0b1010 becomes
// 0b1000, then 0, giving 2.
size_t ChainState::signerCount() const {
  size_t count = 0;
  for (uint8_t byte : signers)
    for (; byte != 0; byte &= static_cast<uint8_t>(byte - 1)) ++count;
  return count;
}

bool ChainState::operator==(const ChainState& o) const {
  return hash == o.hash && index == o.index && epoch == o.epoch && target == o.target &&
         source == o.source && finalized == o.finalized && signers == o.signers;
}

FinalityRule::FinalityRule(std::vector<dev::utils::bytes<64>> validators)
    : m_validators(std::move(validators)) {
  // Sorting serves the binary search in positionOf and makes a validator's bit position
  // independent of the order the caller listed the keys in. Duplicates must go before the sizes
  // below are taken, or one key would count several times towards the quorum.
  std::sort(m_validators.begin(), m_validators.end());
  m_validators.erase(std::unique(m_validators.begin(), m_validators.end()), m_validators.end());
  if (m_validators.empty()) throw std::invalid_argument("finality needs at least one validator");
  if (m_validators.size() > 0xffff) throw std::invalid_argument("too many validators");
  // The smallest count strictly above two thirds: 4 validators need 8 / 3 + 1 = 3, and 3
  // validators need all 3. The epoch length for 4 is 7 heights. The set is known to be non-empty
  // here, so the subtraction below cannot wrap.
  m_quorum = 2 * m_validators.size() / 3 + 1;
  m_epochLength = 2 * static_cast<uint64_t>(m_validators.size()) - 1;
}

// Heights 0 and 1 form epoch 0. With 4 validators (epoch length 7), heights 2 to 8 are epoch 1 and
// height 9 opens epoch 2: (9 - 2) / 7 + 1.
uint64_t FinalityRule::epochOf(uint64_t height) const {
  if (height < 2) return 0;
  return (height - 2) / m_epochLength + 1;
}

// The index is also the validator's bit number in ChainState::signers, so signer bits only have
// meaning under the same validator set. Returns -1 for a key outside it.
int FinalityRule::positionOf(const dev::utils::bytes<64>& key) const {
  const auto it = std::lower_bound(m_validators.begin(), m_validators.end(), key);
  if (it == m_validators.end() || *it != key) return -1;
  return static_cast<int>(it - m_validators.begin());
}

// Genesis is target, source and finalized checkpoint at once, which gives the first real epoch a
// justified source to vote from.
ChainState FinalityRule::genesisState(const Block& genesis) const {
  ChainState state;
  state.hash = genesis.header->getHash();
  state.index = genesis.getIndex();
  state.epoch = 0;
  state.target = Checkpoint{state.hash, state.index, 0};
  state.source = state.target;
  state.finalized = state.target;
  state.signers.assign(signerBytes(m_validators.size()), 0);
  return state;
}

Checkpoint FinalityRule::justified(const ChainState& state) const {
  // The genesis checkpoint is justified without votes.
  if (state.epoch == 0) return state.target;
  // Short of a quorum the answer falls back to the source, which was itself justified when the
  // epoch opened.
  return state.signerCount() >= m_quorum ? state.target : state.source;
}

FinalityVote FinalityRule::voteOn(const ChainState& parent, uint64_t height) const {
  // The maximum keeps epochs from running backwards along a chain when a block's height maps to an
  // earlier epoch than its parent's.
  const uint64_t epoch = std::max(epochOf(height), parent.epoch);
  FinalityVote vote;
  vote.epoch = epoch;
  if (epoch == parent.epoch) {
    vote.source = parent.source;
    vote.target = parent.target;
  } else {
    // The parent closes its epoch: what its chain justified by then is the
    // highest justified checkpoint below the new epoch, and the parent is
    // the last block before it.
    vote.source = justified(parent);
    // The checkpoint pairs the parent block with the new epoch's number, not with the epoch the
    // parent belongs to.
    vote.target = Checkpoint{parent.hash, parent.index, epoch};
  }
  return vote;
}

ChainState FinalityRule::next(const ChainState& parent, const Block& block) const {
  const FinalityVote vote = voteOn(parent, block.getHeight());
  ChainState state;
  state.hash = block.header->getHash();
  state.index = block.getIndex();
  state.epoch = vote.epoch;
  state.source = vote.source;
  state.target = vote.target;
  state.finalized = parent.finalized;
  // Signers accumulate only within one epoch; a new epoch has a new target, so its count starts
  // from nothing.
  if (vote.epoch == parent.epoch)
    state.signers = parent.signers;
  else
    state.signers.assign(signerBytes(m_validators.size()), 0);
  if (state.epoch == 0) return state;  // blocks at height 1 are no votes
  // A proposer outside the set adds no vote, but the state still advances. Position 10 is bit 2 of
  // byte 1, and a validator proposing twice in an epoch sets the same bit again, so it counts
  // once.
  const int position = positionOf(block.getProposerPubKey());
  if (position >= 0) state.signers[position / 8] |= static_cast<uint8_t>(1u << (position % 8));
  // q validators voted source -> target and the source is the checkpoint of
  // the epoch just before: the source is final.
  if (state.signerCount() >= m_quorum && state.source.epoch + 1 == state.epoch &&
      state.source.epoch > state.finalized.epoch)
    state.finalized = state.source;
  return state;
}

// A higher justified epoch wins however short its chain is; the index only breaks ties. Two states
// equal in both give false either way round, so neither displaces the other.
bool FinalityRule::prefer(const ChainState& a, const ChainState& b) const {
  const uint64_t ja = justified(a).epoch, jb = justified(b).epoch;
  if (ja != jb) return ja > jb;
  return a.index > b.index;
}

const char* voteCheckName(VoteCheck check) {
  switch (check) {
    case VoteCheck::Allowed:
      return "allowed";
    case VoteCheck::SecondVoteInEpoch:
      return "another vote was cast in this epoch";
    case VoteCheck::SourceBelowLock:
      return "the source is below the lock";
    case VoteCheck::EpochBehind:
      return "the epoch is below the last vote's";
  }
  return "unknown";
}

// Repeating the last vote exactly is allowed; a different one in the same epoch is not. In a later
// epoch the source may not lie below the lock: with lockEpoch 3, a vote in epoch 5 from source
// epoch 2 is refused, from 3 it passes.
VoteCheck checkVote(const VoteRecord& record, const FinalityVote& vote) {
  if (!record.any) return VoteCheck::Allowed;
  if (vote.epoch < record.last.epoch) return VoteCheck::EpochBehind;
  if (vote.epoch == record.last.epoch)
    return vote == record.last ? VoteCheck::Allowed : VoteCheck::SecondVoteInEpoch;
  if (vote.source.epoch < record.lockEpoch) return VoteCheck::SourceBelowLock;
  return VoteCheck::Allowed;
}

// Does not check the vote itself; checkVote must have allowed it. The lock is the highest source
// epoch voted from so far and never falls.
VoteRecord recordVote(const VoteRecord& record, const FinalityVote& vote) {
  VoteRecord out;
  out.any = true;
  out.last = vote;
  out.lockEpoch = record.any ? std::max(record.lockEpoch, vote.source.epoch) : vote.source.epoch;
  return out;
}

std::string encodeCheckpoint(const Checkpoint& checkpoint) {
  std::string out;
  out.reserve(c_checkpointBytes);
  putHash(out, checkpoint.hash);
  putUint64(out, checkpoint.index);
  putUint64(out, checkpoint.epoch);
  return out;
}

bool decodeCheckpoint(const std::string& bytes, Checkpoint& out) {
  Reader reader(bytes);
  const Checkpoint checkpoint = reader.checkpoint();
  if (!reader.ok() || !reader.atEnd()) return false;
  out = checkpoint;
  return true;
}

std::string encodeChainState(const ChainState& state) {
  std::string out;
  out.push_back(static_cast<char>(c_chainStateVersion));
  putHash(out, state.hash);
  putUint64(out, state.index);
  putUint64(out, state.epoch);
  out += encodeCheckpoint(state.target);
  out += encodeCheckpoint(state.source);
  out += encodeCheckpoint(state.finalized);
  // At most 65535 validators give 8192 signer bytes, so the length fits 16 bits.
  putUint16(out, static_cast<uint16_t>(state.signers.size()));
  out.append(state.signers.begin(), state.signers.end());
  return out;
}

bool decodeChainState(const std::string& bytes, ChainState& out) {
  Reader reader(bytes);
  if (reader.byte() != c_chainStateVersion) return false;
  ChainState state;
  state.hash = reader.hash();
  state.index = reader.uint64();
  state.epoch = reader.uint64();
  state.target = reader.checkpoint();
  state.source = reader.checkpoint();
  state.finalized = reader.checkpoint();
  // A length that cannot be read comes back as 0, and the failed reader then yields an empty list;
  // the check below refuses the whole input. Trailing bytes are refused as well, and out is
  // written only on success.
  state.signers = reader.bytes(reader.uint16());
  if (!reader.ok() || !reader.atEnd()) return false;
  out = std::move(state);
  return true;
}

std::string encodeVoteRecord(const VoteRecord& record) {
  std::string out;
  out.push_back(static_cast<char>(c_voteRecordVersion));
  out.push_back(record.any ? 1 : 0);
  putUint64(out, record.last.epoch);
  out += encodeCheckpoint(record.last.source);
  out += encodeCheckpoint(record.last.target);
  putUint64(out, record.lockEpoch);
  return out;
}

bool decodeVoteRecord(const std::string& bytes, VoteRecord& out) {
  Reader reader(bytes);
  if (reader.byte() != c_voteRecordVersion) return false;
  VoteRecord record;
  const uint8_t any = reader.byte();
  record.any = any == 1;
  record.last.epoch = reader.uint64();
  record.last.source = reader.checkpoint();
  record.last.target = reader.checkpoint();
  record.lockEpoch = reader.uint64();
  // A flag byte other than 0 or 1 is refused rather than read as false, which would make checkVote
  // allow any vote.
  if (!reader.ok() || !reader.atEnd() || any > 1) return false;
  out = record;
  return true;
}

}  // namespace core
}  // namespace dev
