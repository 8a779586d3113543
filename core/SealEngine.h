// The consensus engine: a round-robin schedule of proposers drawn from votes.
//
// Vocabulary. The height clock reads h during [genesis + (h-1)*interval,
// genesis + h*interval); a block proposed at clock height h carries header
// height h. A round starting at S with n proposers covers heights S+1 ... S+n;
// the proposer of height h is the one at position h-S-1 of the proposer list.
// Each round's list is made from the votes stored in the blocks of the round
// four starts back (further back, through the rounds whose starts are kept,
// then the genesis block, when that round holds none), sorted by vote number
// (ties by public key), at most 32. The round state is saved in the extras
// store at every round start and read back on construction.
//
// Validators. The network's validators are the public keys of the genesis
// block's votes, fixed for the life of the chain. Only their votes count: a
// vote of any other key carried by a block is ignored when the proposer list
// is made, and never goes into a proposal. A block whose proposer is not a
// validator is refused (NotValidator) before anything costly is checked.
//
// Sync status. The engine moves the shared status only by compare-and-
// exchange from the state it decided on, so that a move made meanwhile by
// the synchroniser is never overwritten.
//
// Threads. The engine owns two threads: the height clock (started by the
// constructor) and the consensus loop (started by startConsensus). Both end
// when the shared stop flag or the engine's own stop reads true, and the
// destructor stops, wakes and joins them, so destroying an engine mid-run
// returns within one poll period even when nobody receives from its channels:
// stop() closes both channels, which ends a push that waits for a receiver
// (and tells the receivers that nothing more will come). No push starts once
// stop is set; a null channel is treated as one without a receiver and is
// never pushed to.
//
// Time comes from an EngineClock (injectable); the poll period and fork
// choice are injectable too. With SealEngineOptions::manual no thread is
// started: tests drive the clock with tick() and the loop with
// beginConsensus() and consensusStep(), whose signals are returned instead of
// pushed.
//
// Thread safety: every public operation may be called from any thread. The
// round state (round starts, proposers, punishments, flags) is guarded by the
// engine's mutex, which is never held across a channel push; the current
// height and the sync status are atomics.
#pragma once

#include <atomic>
#include <boost/fiber/unbuffered_channel.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/Block.h"
#include "core/Pool.h"
#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "core/ledger.h"
#include "crypto/KeyFace.h"
#include "utils/bytes.h"

namespace dev {
namespace core {

// Shared between the engine and whoever fetches blocks from peers.
enum class SyncStatus : int32_t {
  InStep = 0,   // the ledger keeps up with the clock; proposals are scheduled
  Behind = 1,   // waiting until the ledger's height is one below the clock
  Syncing = 2,  // blocks are being fetched; incoming blocks advance rounds
};

// Result of every block check; 0 means the block passes.
enum BlockCheckResult : int {
  Valid = 0,
  BadHash = 1,
  BadSignature = 2,
  UnknownParent = 3,
  NotInRound = 4,
  WrongProposer = 5,
  WrongIndex = 6,
  HeightNotAboveParent = 7,
  // The ledger would refuse it: its timestamp is not after its parent's.
  TimestampNotAboveParent = 8,
  // Its height is more than one above the local clock's.
  HeightAboveClock = 9,
  // Its timestamp is more than one height interval after the local time.
  TimestampInFuture = 10,
  // Refused by Blockchain::storageNewBlock before any check.
  AlreadyStored = 11,
  BadSeal = 12,
  // It carries a vote whose number or proof is above c_maxVoteTextLength.
  BadItem = 13,
  // Its proposer is not one of the network's validators.
  NotValidator = 14,
  // Neither it nor the node's final block holds the other in its chain.
  ConflictsWithFinal = 15,
};

// Now and an interruptible wait.
class EngineClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~EngineClock() = default;
  virtual TimePoint now() = 0;
  // Returns once now() >= until, or once stopped() holds (checked at least
  // whenever wake() is called).
  virtual void waitUntil(TimePoint until, const std::function<bool()>& stopped) = 0;
  // Makes every waiter check its stop condition again.
  virtual void wake() = 0;
};

// The system clock. Thread-safe.
class SystemEngineClock : public EngineClock {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }
  void waitUntil(TimePoint until, const std::function<bool()>& stopped) override;
  void wake() override;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
};

// A clock that moves only when told to; waiters wake when it reaches their
// time. Thread-safe.
class ManualEngineClock : public EngineClock {
 public:
  explicit ManualEngineClock(TimePoint start) : m_now(start) {}
  TimePoint now() override;
  void waitUntil(TimePoint until, const std::function<bool()>& stopped) override;
  void wake() override;
  void advance(std::chrono::microseconds by);
  void set(TimePoint to);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  TimePoint m_now;
};

// Seconds since the epoch as a clock time point.
EngineClock::TimePoint timePointOfSeconds(uint64_t seconds);

struct SealEngineOptions {
  // Null: the system clock.
  std::shared_ptr<EngineClock> clock;
  std::chrono::microseconds pollPeriod = std::chrono::milliseconds(100);
  // No threads; the caller runs tick(), beginConsensus() and consensusStep().
  bool manual = false;
  // Picks the position of the preferred block among `count` (> 0) stored
  // blocks of the highest index. Null: uniformly at random.
  std::function<size_t(size_t count)> forkChoice;
  // The tip proposals go on (the owner's preferred chain). Null: forkChoice
  // over the stored blocks of the highest index.
  std::function<std::shared_ptr<Block>()> preferredTip;
};

// Signals of one consensus step, for the channels.
struct ConsensusSignals {
  uint64_t proposeHeight = 0;  // 0: no turn to propose
  int roundSignals = 0;        // trues for the round channel
};

class SealEngine {
 public:
  using HeightChannel = boost::fibers::unbuffered_channel<unsigned long long>;
  using RoundChannel = boost::fibers::unbuffered_channel<bool>;
  // Punishment record: [remaining penalty, punished heights...].
  using Punishments = std::map<dev::utils::bytes<64>, std::vector<uint64_t>>;

  // Most proposers a round holds.
  static constexpr size_t c_maxProposers = 32;
  // Rounds a vote waits before it counts: round j's list comes from round j-5.
  static constexpr uint64_t c_voteDelayRounds = 4;
  // Round starts kept: the last ones, which the rules consult. The votes of
  // a round come from the rounds from four starts back down to the oldest
  // kept start, else from the genesis block.
  static constexpr size_t c_keptRoundStarts = 32;
  // Key of the round state in the extras store.
  static const char* const c_roundStateKey;
  // Heights a peer's clock may run ahead of ours: a block up to this far
  // above the clock is judged (and rolls the round it belongs to), one
  // further is refused as HeightAboveClock.
  static constexpr uint64_t c_clockSkewHeights = 1;
  // Bytes of a block message other than the block: the frame payload
  // carries the message's type, sender (an enode URL), ttl, the block's own
  // tag and length, and a trailing "\r\n".
  static constexpr size_t c_blockMessageHeadroom = 4096;
  // A proposed block goes to peers in one frame (c_maxBlockBytes of payload)
  // and must read back from the ledger (at most c_maxBlockItems items):
  // proposals stop filling at these bounds and leave the rest pooled.
  static constexpr size_t c_maxProposedBlockBytes = c_maxBlockBytes - c_blockMessageHeadroom;
  static constexpr size_t c_maxProposedBlockItems = c_maxBlockItems;

  // Throws std::out_of_range when the ledger holds no block at height 1 and
  // std::invalid_argument when heightInterval <= 0 or the genesis block
  // carries no vote (no proposer could ever be found). Reads the round state
  // saved in the extras store (saved at every round start), so a reopened
  // store gives the state of a node that never stopped without replaying
  // the chain; rolls the rounds the ledger has gone past since (all of them,
  // from the genesis block, when no state is saved), then starts the height
  // clock unless manual.
  SealEngine(Ledger* ledger, dev::crypto::KeyFace* key, uint32_t maxTransactions,
             HeightChannel* proposeChannel, RoundChannel* roundChannel,
             Pool<Transaction>* transactionPool, Pool<Vote>* votePool, Pool<Punish>* punishmentPool,
             int heightInterval, std::atomic<SyncStatus>* syncStatus, std::atomic<bool>* stopFlag,
             SealEngineOptions options = {});
  // Stops and joins both threads.
  ~SealEngine();
  SealEngine(const SealEngine&) = delete;
  SealEngine& operator=(const SealEngine&) = delete;

  // Starts the consensus loop (once; nothing when manual).
  void startConsensus();
  // Sets the engine's own stop, closes its two channels and wakes its waits;
  // threads end soon after.
  void stop();

  // Steps of the threads, for manual use. tick() sets the current height
  // from the clock and returns the time of the next height.
  EngineClock::TimePoint tick();
  // Start of the loop: Behind unless the clock is one above the ledger.
  void beginConsensus();
  // One pass of the loop; reads the current height once.
  ConsensusSignals consensusStep();

  // Closes the current round and makes the next proposer list; pushes true
  // into the round channel.
  void startNewRound();
  std::vector<std::shared_ptr<Block>> getBlocksAtRound(unsigned long long k) const;
  std::vector<std::shared_ptr<Block>> getStartBlocksThisRound() const;

  // A sealed block at `height` on the preferred tip, filled from the pools:
  // at most maxTransactions transactions, then punishments, then votes, as
  // long as the block stays within c_maxProposedBlockBytes and
  // c_maxProposedBlockItems (what does not fit stays pooled). Not stored; if
  // it is not stored, hand it to returnItems.
  std::shared_ptr<Block> proposeNewBlock(unsigned long long height) const;
  std::shared_ptr<Block> proposeNewBlockFromParent(unsigned long long height,
                                                   const std::shared_ptr<Block>& parent) const;
  // Puts the items of an unstored proposal back into their pools.
  void returnItems(const std::shared_ptr<Block>& block) const;

  // The engine's verdict on an incoming block, as a result code: height and
  // timestamp against the local clock, then (unless Syncing) the proposer.
  // A block of the next round whose start the clock has passed rolls the
  // round first. Leaves no trace when refused on height or timestamp.
  [[nodiscard]] int checkNewBlock(const std::shared_ptr<Block>& block);
  // The same, with the round signals left in `signals` for deliver(), so that
  // a caller holding its own lock can push them after releasing it.
  [[nodiscard]] int checkNewBlock(const std::shared_ptr<Block>& block, ConsensusSignals& signals);
  // Height and timestamp against the local clock only; no state is touched.
  [[nodiscard]] int checkBlockTime(const std::shared_ptr<Block>& block) const;
  // The proposer check as far as the current round decides it, touching no
  // state: Valid while Syncing and for a block of a round not rolled yet
  // (checkNewBlock decides those), otherwise the proposer check's code and
  // line. For refusing a block before its costly checks.
  [[nodiscard]] int precheckNewBlock(const std::shared_ptr<Block>& block) const;
  // Pushes the signals (each push waits for a receiver, see stop()).
  void deliver(const ConsensusSignals& signals);
  bool validateNewBlock(const std::shared_ptr<Block>& block) {
    return checkNewBlock(block) == Valid;
  }
  int validateNewBlockProposer(const std::shared_ptr<Block>& block) const;
  int validateNewBlockSeal(const std::shared_ptr<Block>& block) const;
  bool processBlockVotes(const std::shared_ptr<Block>& block);
  // Applies the block's punishments whose seal and evidence hold; false (and
  // stop) at one that repeats a recorded height.
  bool processBlockPunishes(const std::shared_ptr<Block>& block);
  std::vector<std::shared_ptr<Block>> getBlocksForVotesThisRound();
  std::shared_ptr<Block> forkChoice(std::vector<std::shared_ptr<Block>> blocks) const;
  // The punishment's seal and evidence hold: two different blocks stored at
  // its height, both proposed by the suspect and signed by it.
  bool validatePunish(const std::shared_ptr<Punish>& punish) const;
  int hasVote(const dev::utils::bytes<64>& publicKey) const;
  // The key is one of the network's validators (a key of a genesis vote).
  bool isValidator(const dev::utils::bytes<64>& publicKey) const {
    return m_validators.count(publicKey) != 0;
  }
  // The validators, in key order.
  const std::set<dev::utils::bytes<64>>& validators() const { return m_validators; }
  std::pair<bool, int> hasPunish(const std::shared_ptr<Punish>& punish) const;

  // Snapshots of the state.
  uint64_t currentHeight() const { return m_currentHeight.load(); }
  // The kept round starts (at most c_keptRoundStarts), oldest first; the
  // last is the current round's.
  std::vector<uint64_t> roundStartHeights() const;
  // How many rounds have started, the first included.
  uint64_t roundCount() const;
  std::vector<dev::utils::bytes<64>> proposerKeys() const;
  Punishments punishments() const;
  bool isProposer() const;
  uint64_t lastSyncHeight() const;
  int64_t heightInterval() const { return m_heightInterval; }

  uint16_t logTag = 0;

 private:
  bool stopped() const { return m_ownStop.load() || (m_stopFlag != nullptr && m_stopFlag->load()); }
  uint64_t heightAt(EngineClock::TimePoint t) const;
  void clockLoop();
  void consensusLoop();
  template <class Channel, class Value>
  bool push(Channel* channel, Value value);

  // Callers hold m_mutex.
  void processBlockVotesLocked(const std::shared_ptr<Block>& block);
  bool processBlockPunishesLocked(const std::shared_ptr<Block>& block);
  void startNewRoundLocked();
  // Round k (1-based, as getBlocksAtRound counts) has its start and the one
  // before it kept.
  bool roundKeptLocked(uint64_t k) const;
  // The start of round k (1-based); k must be kept.
  uint64_t roundStartLocked(uint64_t k) const {
    return m_roundStartHeights[k - 1 - (m_roundCount - m_roundStartHeights.size())];
  }
  void saveRoundStateLocked() const;
  // False (state unchanged) when none is saved or it cannot be read.
  bool loadRoundStateLocked();
  void applyPunishmentsOfHeights(uint64_t lo, uint64_t hi);
  std::vector<std::shared_ptr<Block>> getBlocksAtRoundLocked(unsigned long long k) const;
  std::vector<std::shared_ptr<Block>> getStartBlocksThisRoundLocked() const;
  int proposerCheckLocked(const std::shared_ptr<Block>& block) const;
  int positionOfLocked(const dev::utils::bytes<64>& publicKey) const;
  uint64_t roundEndLocked() const { return m_roundStartHeights.back() + m_proposers.size(); }
  // A block at `height` belongs to a round after the current one, which the
  // clock (allowing c_clockSkewHeights) has reached: the round is to roll.
  bool blockRollsRoundLocked(uint64_t height, uint64_t clockHeight) const;

  Ledger* const m_ledger;
  dev::crypto::KeyFace* const m_key;
  Pool<Transaction>* const m_transactionPool;
  Pool<Vote>* const m_votePool;
  Pool<Punish>* const m_punishmentPool;
  const uint32_t m_maxTransactions;
  const int64_t m_heightInterval;
  std::atomic<SyncStatus>* const m_syncStatus;
  HeightChannel* const m_proposeChannel;
  RoundChannel* const m_roundChannel;
  std::atomic<bool>* const m_stopFlag;
  std::shared_ptr<EngineClock> m_clock;
  const std::chrono::microseconds m_pollPeriod;
  const bool m_manual;
  std::function<size_t(size_t)> m_forkChoice;
  std::function<std::shared_ptr<Block>()> m_preferredTip;
  dev::utils::bytes<64> m_ownKey;
  std::shared_ptr<Block> m_genesis;
  // The keys of the genesis block's votes; set by the constructor, then only
  // read.
  std::set<dev::utils::bytes<64>> m_validators;
  EngineClock::TimePoint m_genesisTime;

  std::atomic<uint64_t> m_currentHeight{0};
  std::atomic<bool> m_ownStop{false};

  mutable std::mutex m_mutex;                    // guards the round state below
  std::vector<uint64_t> m_roundStartHeights{1};  // the last c_keptRoundStarts
  uint64_t m_roundCount = 1;
  std::vector<std::shared_ptr<Vote>> m_proposers;
  Punishments m_punishments;
  bool m_isProposer = false;
  int m_position = -1;
  bool m_proposed = false;
  bool m_proposersChanged = true;
  uint64_t m_lastSyncHeight = 0;

  std::mutex m_threadMutex;  // guards starting the loop thread
  std::thread m_clockThread;
  std::thread m_loopThread;
};

}  // namespace core
}  // namespace dev
