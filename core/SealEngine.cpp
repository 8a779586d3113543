/*
 * Turns the time since the genesis block into block heights, groups heights into rounds in which
 * proposers take turns by position, and builds and judges blocks by those turns. A clock thread
 * stores the current height and a consensus thread polls consensusStep; blocks passed to
 * checkNewBlock can start rounds too. Each new round draws its proposers from the votes of earlier
 * blocks, leaving out punished keys, and saves its state in the ledger's extras database. Methods
 * ending in Locked expect m_mutex, which guards rounds, proposers and punishments. Signals are
 * pushed after it is released, since a push blocks until it is received.
 */
#include "core/SealEngine.h"

#include <glog/logging.h>
#include <json/json.h>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

#include "utils/utils.h"

namespace dev {
namespace core {

namespace {

std::string keyPrefix(const dev::utils::bytes<64>& key) { return key.toString(false).substr(0, 5); }

// a before b: smaller vote number, equal numbers by public key, so that every
// node orders the same votes the same way.
bool voteBefore(const std::shared_ptr<Vote>& a, const std::shared_ptr<Vote>& b) {
  // Asking in both directions leaves only equal vote numbers for the key comparison.
  // processBlockVotesLocked keeps one vote per key, so the order has no ties left, and it does not
  // matter that std::sort is not stable.
  if (Vote::compareLess(a, b)) return true;
  if (Vote::compareLess(b, a)) return false;
  return a->publicKey < b->publicKey;
}

uint64_t saturatingMul(uint64_t a, uint64_t b) {
  // Dividing first finds an overflow before it can wrap: with a = 3, a b above max / 3 gives the
  // maximum. The test for zero keeps the division defined.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
    return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

// Returns when the time comes or stopped() turns true, whichever is first. The predicate runs with
// m_mutex held, so it must not call wake(), which takes the same mutex.
void SystemEngineClock::waitUntil(TimePoint until, const std::function<bool()>& stopped) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait_until(lock, until, [&] { return stopped(); });
}

void SystemEngineClock::wake() {
  // Holding the mutex keeps the notification from falling between a waiter's test of its predicate
  // and its going to sleep, where it would be lost. The stop flag must be set before this call.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cv.notify_all();
}

EngineClock::TimePoint ManualEngineClock::now() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_now;
}

// Time moves only through advance and set, so there is no timeout here: a waiter sleeps until one
// of them brings m_now to the deadline, or until wake() makes it look at stopped() again.
void ManualEngineClock::waitUntil(TimePoint until, const std::function<bool()>& stopped) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [&] { return m_now >= until || stopped(); });
}

void ManualEngineClock::wake() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cv.notify_all();
}

void ManualEngineClock::advance(std::chrono::microseconds by) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_now += by;
  m_cv.notify_all();
}

// The time may also be set backwards; a waiter then tests its deadline against the new time and
// sleeps on.
void ManualEngineClock::set(TimePoint to) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_now = to;
  m_cv.notify_all();
}

EngineClock::TimePoint timePointOfSeconds(uint64_t seconds) {
  return EngineClock::TimePoint(std::chrono::seconds(seconds));
}

// ledger and key are read during construction and kept as plain pointers, so both must be non-null
// and stay valid while the engine is in use. The order of the steps matters: tick() needs the
// genesis time, and the round state needs the validators. The thread is started last, so that it
// never runs on a half-built engine and an earlier throw leaves no thread to join.
SealEngine::SealEngine(Ledger* ledger, dev::crypto::KeyFace* key, uint32_t maxTransactions,
                       HeightChannel* proposeChannel, RoundChannel* roundChannel,
                       Pool<Transaction>* transactionPool, Pool<Vote>* votePool,
                       Pool<Punish>* punishmentPool, int heightInterval,
                       std::atomic<SyncStatus>* syncStatus, std::atomic<bool>* stopFlag,
                       SealEngineOptions options)
    : m_ledger(ledger),
      m_key(key),
      m_transactionPool(transactionPool),
      m_votePool(votePool),
      m_punishmentPool(punishmentPool),
      m_maxTransactions(maxTransactions),
      m_heightInterval(heightInterval),
      m_syncStatus(syncStatus),
      m_proposeChannel(proposeChannel),
      m_roundChannel(roundChannel),
      m_stopFlag(stopFlag),
      m_clock(options.clock ? options.clock : std::make_shared<SystemEngineClock>()),
      m_pollPeriod(options.pollPeriod),
      m_manual(options.manual),
      m_forkChoice(std::move(options.forkChoice)),
      m_preferredTip(std::move(options.preferredTip)),
      m_ownKey(key->getPublicKey()) {
  // heightAt divides by the interval, so zero must not get through.
  if (heightInterval <= 0) throw std::invalid_argument("height interval must be positive");
  // With a period of zero the clock and consensus loops would spin without sleeping.
  if (m_pollPeriod.count() <= 0) throw std::invalid_argument("poll period must be positive");
  // at(0) throws std::out_of_range when the ledger holds no block at height 1.
  m_genesis = m_ledger->getBlock(1).at(0);
  if (!m_genesis || m_genesis->getVotes().empty())
    throw std::invalid_argument("the genesis block carries no vote");
  // The keys that voted in the genesis block are the validators for the engine's whole life; no
  // later block adds one.
  for (const auto& vote : m_genesis->getVotes()) m_validators.insert(vote->publicKey);
  m_genesisTime = timePointOfSeconds(m_genesis->header->getTimestamp());

  tick();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without a usable saved state the first proposers come from the genesis votes, in the order
    // the block lists them; sorting by vote number begins with the next round.
    if (!loadRoundStateLocked()) processBlockVotesLocked(m_genesis);
    // Rounds the stored blocks have covered since, as a node that never
    // stopped has made them.
    const uint64_t ledgerHeight = m_ledger->ledgerHeight();
    while (roundEndLocked() < ledgerHeight) startNewRoundLocked();
    saveRoundStateLocked();
  }
  if (!m_manual) {
    m_clockThread = std::thread([this] {
      utils::setThreadName("tw-height-clock");
      clockLoop();
    });
  }
}

SealEngine::~SealEngine() {
  // This must come before the joins: it wakes the sleeping threads and closes the channels, which
  // frees a consensus thread blocked in push. Otherwise a join could wait forever.
  stop();
  if (m_clockThread.joinable()) m_clockThread.join();
  std::lock_guard<std::mutex> lock(m_threadMutex);
  if (m_loopThread.joinable()) m_loopThread.join();
}

void SealEngine::stop() {
  // The flag is set before the channels close and the clock wakes, so that a thread released by
  // either finds it set and leaves its loop.
  m_ownStop.store(true);
  if (m_proposeChannel != nullptr) m_proposeChannel->close();
  if (m_roundChannel != nullptr) m_roundChannel->close();
  m_clock->wake();
}

void SealEngine::startConsensus() {
  if (m_manual) return;
  std::lock_guard<std::mutex> lock(m_threadMutex);
  // A second call does nothing, since the first thread stays joinable until the destructor joins
  // it. m_threadMutex keeps two callers from both creating one.
  if (m_loopThread.joinable() || stopped()) return;
  m_loopThread = std::thread([this] {
    utils::setThreadName("tw-consensus");
    consensusLoop();
  });
}

// Height 0 is the time before genesis, and height 1 begins at genesis itself. With an interval of
// 3 seconds, 2.9 seconds after genesis is still height 1, and exactly 3 seconds after is height 2.
uint64_t SealEngine::heightAt(EngineClock::TimePoint t) const {
  if (t < m_genesisTime) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(t - m_genesisTime);
  const int64_t interval = m_heightInterval * 1000000;
  return static_cast<uint64_t>(elapsed.count() / interval) + 1;
}

EngineClock::TimePoint SealEngine::tick() {
  const uint64_t height = heightAt(m_clock->now());
  m_currentHeight.store(height);
  // This is the moment the next height begins. At height 2 with an interval of 3 seconds it is
  // genesis + 6 seconds; at height 0 it is the genesis time.
  return m_genesisTime + std::chrono::seconds(m_heightInterval) * static_cast<int64_t>(height);
}

void SealEngine::clockLoop() {
  const auto isStopped = [this] { return stopped(); };
  while (!stopped()) {
    const EngineClock::TimePoint next = tick();
    // Wake at least once per poll period, so that a stop flag set without a
    // wake() is still seen soon.
    const EngineClock::TimePoint soon = m_clock->now() + m_pollPeriod;
    m_clock->waitUntil(std::min(next, soon), isStopped);
  }
}

void SealEngine::consensusLoop() {
  const auto isStopped = [this] { return stopped(); };
  // Before the genesis time there is no turn to take, so the ledger and the clock's height are not
  // compared until it has come.
  while (!stopped() && m_clock->now() < m_genesisTime)
    m_clock->waitUntil(std::min(m_genesisTime, m_clock->now() + m_pollPeriod), isStopped);
  if (stopped()) return;
  beginConsensus();
  while (!stopped()) {
    m_clock->waitUntil(m_clock->now() + m_pollPeriod, isStopped);
    if (stopped()) break;
    // consensusStep has released m_mutex when it returns, so a receiver may call back into the
    // engine while this delivery is still waiting.
    deliver(consensusStep());
  }
}

template <class Channel, class Value>
bool SealEngine::push(Channel* channel, Value value) {
  // A plain push: it returns once a receiver has taken the value, or when the
  // channel is closed, which stop() does. (Timed pushes are not used: one
  // that times out just as a receiver takes the value reports a timeout all
  // the same, and its receiver may then resume a waiter that has moved on.)
  if (channel == nullptr || stopped()) return false;
  return channel->push(std::move(value)) == boost::fibers::channel_op_status::success;
}

void SealEngine::deliver(const ConsensusSignals& signals) {
  // The propose height is pushed only after the round signals have been taken. A proposeHeight of
  // 0 means there is nothing to propose, as heights begin at 1.
  for (int i = 0; i < signals.roundSignals; ++i) push(m_roundChannel, true);
  if (signals.proposeHeight != 0) push(m_proposeChannel, signals.proposeHeight);
}

void SealEngine::beginConsensus() {
  SyncStatus inStep = SyncStatus::InStep;
  // A node is in step when its ledger lacks only the block of the current height: at clock height
  // 10 it must stand at 9. The exchange replaces InStep alone, so a status set by a running
  // synchroniser is kept.
  if (m_currentHeight.load() != m_ledger->ledgerHeight() + 1)
    m_syncStatus->compare_exchange_strong(inStep, SyncStatus::Behind);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_position = positionOfLocked(m_ownKey);
  m_isProposer = m_position >= 0;
}

// One poll of the consensus loop. It asks for at most one proposal and rolls at most one round, so
// catching up on several rounds by the clock takes several polls.
ConsensusSignals SealEngine::consensusStep() {
  ConsensusSignals signals;
  const uint64_t height = m_currentHeight.load();
  const SyncStatus status = m_syncStatus->load();
  if (status == SyncStatus::Behind) {
    // While the ledger still lags, the node neither takes a turn nor rolls a round.
    if (height != m_ledger->ledgerHeight() + 1) return signals;
    // The synchroniser may have moved the status since it was read: only
    // the state decided on is left.
    SyncStatus behind = SyncStatus::Behind;
    if (!m_syncStatus->compare_exchange_strong(behind, SyncStatus::InStep)) return signals;
    LOG(INFO) << "同步完成";
    // This signal reports the return to InStep, not a roll; the step then goes on as for a node
    // that was in step all along, and may add a second signal.
    ++signals.roundSignals;
  } else if (status != SyncStatus::InStep) {
    return signals;
  }

  std::lock_guard<std::mutex> lock(m_mutex);
  // A roll can come from this loop or from checkNewBlock on another thread, so it only leaves a
  // flag. The node's own position and its unused turn are renewed here, once per change.
  if (m_proposersChanged) {
    m_position = positionOfLocked(m_ownKey);
    m_proposed = false;
    m_isProposer = m_position >= 0;
    m_proposersChanged = false;
  }
  const uint64_t start = m_roundStartHeights.back();
  if (m_isProposer && !m_proposed) {
    // Turns follow the start of the round one height at a time: with a start of 20, position 0
    // proposes at 21 and position 2 at 23.
    const uint64_t turn = start + 1 + static_cast<uint64_t>(m_position);
    if (height == turn) {
      signals.proposeHeight = height;
      // Several polls may fall within one height; this mark keeps the same turn from being
      // signalled twice.
      m_proposed = true;
      return signals;
    }
    // Before the turn there is nothing to do; once it has passed unused, the
    // round's end is watched as by any other node.
    if (height < turn) return signals;
  }
  // The last height still belongs to its round: with an end of 24, the roll comes once the clock
  // reaches 25.
  if (roundEndLocked() < height) {
    startNewRoundLocked();
    ++signals.roundSignals;
  }
  return signals;
}

void SealEngine::startNewRound() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    startNewRoundLocked();
  }
  push(m_roundChannel, true);
}

// Closes the current round and picks the next proposers. Punishments are applied before the votes
// are read, because processBlockVotesLocked passes over keys with rounds left to serve. They are
// counted down afterwards, so a remaining value of 1 still bars its key from this selection. Nodes
// agree on the proposers only if they take these steps in the same order.
void SealEngine::startNewRoundLocked() {
  std::vector<std::shared_ptr<Vote>> previous = m_proposers;
  const uint64_t closedStart = m_roundStartHeights.back();
  // With no proposers there is no round to close: the start stays where it is, and the punishment
  // pass below covers an empty range.
  if (!m_proposers.empty()) {
    m_roundStartHeights.push_back(roundEndLocked());
    ++m_roundCount;
    // The oldest start is dropped while m_roundCount goes on counting; roundKeptLocked derives
    // from the difference which rounds can still be read.
    if (m_roundStartHeights.size() > c_keptRoundStarts)
      m_roundStartHeights.erase(m_roundStartHeights.begin());
    m_proposers.clear();
  }
  // Punishments carried by the blocks of the round just closed count from
  // this round on.
  applyPunishmentsOfHeights(closedStart, m_roundStartHeights.back());

  const uint64_t m = m_roundCount;
  // Goes back round by round until one yields a proposer. The comparison with i keeps the unsigned
  // subtraction from wrapping: if m - c_voteDelayRounds is 3, then i = 0, 1, 2 give k = 3, 2, 1,
  // and i = 3 gives 0, the genesis block, where the search ends.
  for (uint64_t i = 0;; ++i) {
    uint64_t k = (m >= 5 && m - c_voteDelayRounds > i) ? m - c_voteDelayRounds - i : 0;
    // Below the kept starts the search goes on at the genesis block.
    if (k != 0 && !roundKeptLocked(k)) k = 0;
    const std::vector<std::shared_ptr<Block>> blocks = getBlocksAtRoundLocked(k);
    // Votes of different rounds are never mixed: an earlier round is read only while the list is
    // still empty.
    for (const auto& block : blocks) processBlockVotesLocked(block);
    if (!blocks.empty() && !m_proposers.empty()) break;
    if (k == 0) break;
  }
  if (m_proposers.empty()) {
    LOG(WARNING) << "No usable vote for the round starting at " << m_roundStartHeights.back()
                 << "; the previous proposers stay";
    m_proposers = std::move(previous);
  }
  // A place in the sorted list is a turn to propose, so the order decides who proposes when.
  // Sorting before the cut makes it keep the smallest vote numbers.
  std::sort(m_proposers.begin(), m_proposers.end(), voteBefore);
  if (m_proposers.size() > c_maxProposers) m_proposers.resize(c_maxProposers);
  // A record that reaches 0 no longer bars its key, but it stays in the map, so that its heights
  // weigh on a later punishment.
  for (auto& record : m_punishments)
    if (record.second[0] > 0) --record.second[0];
  m_proposersChanged = true;
  saveRoundStateLocked();
}

// Round k needs the starts numbered k - 1 and k, counting from 1; round 1 needs only the first.
// With a count of 12 and 10 starts kept, firstKept is 2: starts 3 to 12 remain, so round 4 can be
// read and round 3 cannot. The count must not be below the number of kept starts, or the
// subtraction wraps.
bool SealEngine::roundKeptLocked(uint64_t k) const {
  const uint64_t firstKept = m_roundCount - m_roundStartHeights.size();
  return k >= 1 && k <= m_roundCount && (k >= 2 ? k - 2 >= firstKept : firstKept == 0);
}

const char* const SealEngine::c_roundStateKey = "RoundState";

// The round state as one JSON object: "count" (rounds started), "starts"
// (the kept starts), "proposers" (the votes, in their JSON form),
// "punishments" ([suspect key, [remaining, heights...]] pairs) and
// "lastSyncHeight".
void SealEngine::saveRoundStateLocked() const {
  Json::Value state(Json::objectValue);
  state["count"] = Json::UInt64(m_roundCount);
  Json::Value& starts = state["starts"] = Json::Value(Json::arrayValue);
  for (uint64_t start : m_roundStartHeights) starts.append(Json::UInt64(start));
  Json::Value& proposers = state["proposers"] = Json::Value(Json::arrayValue);
  for (const auto& vote : m_proposers) proposers.append(vote->toJson());
  Json::Value& punishments = state["punishments"] = Json::Value(Json::arrayValue);
  for (const auto& record : m_punishments) {
    Json::Value entry(Json::arrayValue);
    // The key is written as text, which loadRoundStateLocked passes to the bytes<64> constructor.
    // The field names and the order within each pair must stay the same in both methods.
    entry.append(record.first.toString(false));
    Json::Value values(Json::arrayValue);
    for (uint64_t value : record.second) values.append(Json::UInt64(value));
    entry.append(values);
    punishments.append(entry);
  }
  state["lastSyncHeight"] = Json::UInt64(m_lastSyncHeight);
  try {
    m_ledger->extrasDB().insert(c_roundStateKey, Json::FastWriter().write(state));
  } catch (const std::exception& e) {
    // A restart then rolls on from the last state saved, to the same state.
    LOG(ERROR) << "Could not save the round state: " << e.what();
  }
}

// A false result makes the constructor begin again from the genesis votes. Rounds, proposers and
// punishments are gathered in locals and checked first, so a state refused by those checks leaves
// the members as they were.
bool SealEngine::loadRoundStateLocked() {
  const std::string text = m_ledger->extrasDB().lookup(c_roundStateKey);
  if (text.empty()) return false;
  Json::Value state;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &state, &errors))
      throw std::invalid_argument(errors);
    const uint64_t count = state["count"].asUInt64();
    std::vector<uint64_t> starts;
    for (const auto& start : state["starts"]) starts.push_back(start.asUInt64());
    std::vector<std::shared_ptr<Vote>> proposers;
    for (const auto& vote : state["proposers"]) proposers.push_back(std::make_shared<Vote>(vote));
    Punishments punishments;
    for (const auto& entry : state["punishments"]) {
      std::vector<uint64_t> values;
      for (const auto& value : entry[1]) values.push_back(value.asUInt64());
      // A record is created together with its first height, so it holds at least the remaining
      // rounds and one height.
      if (values.size() < 2) throw std::invalid_argument("a punishment record without heights");
      punishments[dev::utils::bytes<64>(entry[0].asString())] = values;
    }
    // The current round is read with back(), which needs at least one start, and roundKeptLocked
    // subtracts the number of starts from the count, which must therefore not be smaller.
    if (starts.empty() || starts.size() > c_keptRoundStarts || count < starts.size() ||
        proposers.empty())
      throw std::invalid_argument("inconsistent rounds");
    // A state saved by a node that counted every sealed vote is made again
    // under the validator rule.
    for (const auto& vote : proposers)
      if (!isValidator(vote->publicKey))
        throw std::invalid_argument("a proposer outside the validators");
    m_roundCount = count;
    m_roundStartHeights = std::move(starts);
    m_proposers = std::move(proposers);
    m_punishments = std::move(punishments);
    m_lastSyncHeight = state["lastSyncHeight"].asUInt64();
    return true;
  } catch (const std::exception& e) {
    LOG(WARNING) << "Saved round state unreadable (" << e.what()
                 << "); the rounds are rebuilt from the genesis block";
    return false;
  }
}

// Covers the heights above lo up to and including hi, and the blocks of all forks stored there,
// not just one chain. The caller must hold m_mutex, as processBlockPunishesLocked changes the
// punishment records.
void SealEngine::applyPunishmentsOfHeights(uint64_t lo, uint64_t hi) {
  for (uint64_t height = lo + 1; height <= hi; ++height)
    for (const auto& block : m_ledger->getBlock(height))
      if (block) processBlockPunishesLocked(block);
}

std::vector<std::shared_ptr<Block>> SealEngine::getBlocksAtRound(unsigned long long k) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return getBlocksAtRoundLocked(k);
}

// Round k is the stretch of heights above start k - 1 up to and including start k, and 0 stands
// for the genesis block. The result is a single chain with its newest block first; it is empty
// when the starts are no longer kept or no block lies in the stretch.
std::vector<std::shared_ptr<Block>> SealEngine::getBlocksAtRoundLocked(unsigned long long k) const {
  // Lines below the log threshold are not even built: rounds roll often
  // while syncing.
  const bool logging = FLAGS_minloglevel <= google::GLOG_INFO;
  if (logging) LOG(INFO) << "getBlocksAtRound: " << k;
  if (k == 0) return m_ledger->getBlock(1);
  if (!roundKeptLocked(k)) return {};
  const uint64_t hi = roundStartLocked(k);
  uint64_t lo = 0;
  if (k >= 2) {
    lo = roundStartLocked(k - 1);
  } else if (logging) {
    LOG(INFO) << "getBlocksAtRound: " << 1;
  }
  std::vector<std::shared_ptr<Block>> out;
  // The first occupied height from the top gives the chain's tip, and the parents are followed
  // from there. With lo = 10 and hi = 14, nothing stored at 14, and a block at 13 whose parent is
  // at 11 and grandparent at 9, the result is the blocks at 13 and 11.
  for (uint64_t height = hi; height > lo; --height) {
    const std::vector<std::shared_ptr<Block>> atHeight = m_ledger->getBlock(height);
    if (atHeight.empty()) continue;
    std::shared_ptr<Block> block = atHeight.front();
    while (block && block->getHeight() > lo) {
      out.push_back(block);
      block = m_ledger->getBlock(block->header->getParentHash());
    }
    break;
  }
  return out;
}

std::vector<std::shared_ptr<Block>> SealEngine::getStartBlocksThisRound() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return getStartBlocksThisRoundLocked();
}

// Gives all blocks at the lowest occupied height above start m - 4: if that start is 30 and
// nothing is stored at 31, the blocks at 32. Up to a count of 4 it is the genesis block.
// getBlocksForVotesThisRound takes an empty result as a sign that the node is behind.
std::vector<std::shared_ptr<Block>> SealEngine::getStartBlocksThisRoundLocked() const {
  const uint64_t m = m_roundCount;
  if (m <= 4) return m_ledger->getBlock(1);
  const uint64_t a = roundStartLocked(m - 4);
  for (uint64_t height = a + 1; height <= m_roundStartHeights.back(); ++height) {
    std::vector<std::shared_ptr<Block>> blocks = m_ledger->getBlock(height);
    if (!blocks.empty()) return blocks;
  }
  return {};
}

// The callback may return null, and the fork choice among the blocks of the highest index then
// decides.
std::shared_ptr<Block> SealEngine::proposeNewBlock(unsigned long long height) const {
  if (m_preferredTip)
    if (std::shared_ptr<Block> tip = m_preferredTip())
      return proposeNewBlockFromParent(height, tip);
  return proposeNewBlockFromParent(height, forkChoice(m_ledger->getMaxIndexBlock()));
}

// Builds on the given parent, which must not be null, without testing whether the height is this
// node's turn; consensusStep decides that.
std::shared_ptr<Block> SealEngine::proposeNewBlockFromParent(
    unsigned long long height, const std::shared_ptr<Block>& parent) const {
  Blockheader header(height, parent->getIndex() + 1, m_ownKey);
  header.setParentHash(parent->header->getHash());
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(m_clock->now().time_since_epoch());
  header.setTimestamp(static_cast<uint64_t>(seconds.count()));
  header.setExtraData(dev::utils::rando.generateRandom256BitHexString());

  auto block = std::make_shared<Block>(header);
  // The header's sealed size does not depend on its hash and signature
  // bytes, which are fixed-width.
  std::unique_ptr<BlockheaderProto> headerMessage(header.toProto(true));
  const size_t headerBytes = 1 + 5 + headerMessage->ByteSizeLong();
  const size_t budget = c_maxProposedBlockBytes - headerBytes;
  size_t used = 0;
  size_t items = 0;
  // Transactions (up to maxTransactions) first, then the rare punishments,
  // then votes, which a peer can make in any number.
  block->setTransactions(m_transactionPool->popItemsWithin(
      std::min<size_t>(m_maxTransactions, c_maxProposedBlockItems), budget, used));
  // The three kinds share one cap on items: each later pool may give only as many as the earlier
  // ones have left.
  items += block->getTransactions().size();
  block->setPunishes(
      m_punishmentPool->popItemsWithin(c_maxProposedBlockItems - items, budget - used, used));
  items += block->getPunishes().size();
  std::vector<std::shared_ptr<Vote>> votes =
      m_votePool->popItemsWithin(c_maxProposedBlockItems - items, budget - used, used);
  // A vote of a key outside the validators never counts: it is not carried.
  votes.erase(std::remove_if(votes.begin(), votes.end(),
                             [this](const std::shared_ptr<Vote>& vote) {
                               return !isValidator(vote->publicKey);
                             }),
              votes.end());
  // The votes left out were already popped from the pool. As they are not in the block,
  // returnItems does not bring them back either.
  block->setVotes(votes);
  // The block is sealed last, once its lists have their final content.
  block->seal(m_key);
  LOG(INFO) << logTag << " 🔨 proposed new block," << block->info();
  return block;
}

// Gives a block's items back to the pools that proposeNewBlockFromParent popped them from.
void SealEngine::returnItems(const std::shared_ptr<Block>& block) const {
  m_transactionPool->returnItems(block->getTransactions());
  m_votePool->returnItems(block->getVotes());
  m_punishmentPool->returnItems(block->getPunishes());
}

int SealEngine::checkBlockTime(const std::shared_ptr<Block>& block) const {
  const uint64_t height = block->getHeight();
  const uint64_t clockHeight = m_currentHeight.load();
  // Clocks of different nodes differ a little, so a block may be up to c_clockSkewHeights ahead of
  // the local height. There is no lower limit here: an old block passes this check.
  if (height > clockHeight + c_clockSkewHeights) {
    LOG(ERROR) << "Incoming block height " << height << " is above the current height "
               << clockHeight;
    return HeightAboveClock;
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(m_clock->now().time_since_epoch()).count();
  // One interval of lead is allowed, inclusive: at local time 1000 with an interval of 3, a
  // timestamp of 1003 passes and 1004 is refused.
  const uint64_t latest = static_cast<uint64_t>(now) + static_cast<uint64_t>(m_heightInterval);
  if (block->header->getTimestamp() > latest) {
    LOG(ERROR) << "Incoming block timestamp " << block->header->getTimestamp()
               << " is ahead of the local time " << now;
    return TimestampInFuture;
  }
  return Valid;
}

int SealEngine::checkNewBlock(const std::shared_ptr<Block>& block) {
  ConsensusSignals signals;
  const int result = checkNewBlock(block, signals);
  deliver(signals);
  return result;
}

// Adds to signals without resetting them and leaves the delivery to the caller, who must not hold
// m_mutex then; the overload above delivers at once.
int SealEngine::checkNewBlock(const std::shared_ptr<Block>& block, ConsensusSignals& signals) {
  const int timeResult = checkBlockTime(block);
  if (timeResult != Valid) return timeResult;
  const uint64_t height = block->getHeight();
  const uint64_t clockHeight = m_currentHeight.load();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_syncStatus->load() == SyncStatus::Syncing) {
    // While syncing, blocks move the rounds on but their proposers are not checked. Once a height
    // has rolled a round it equals m_lastSyncHeight, so further blocks at that height, as on a
    // fork, do not roll another.
    if (height > roundEndLocked() && height > m_lastSyncHeight) {
      startNewRoundLocked();
      ++signals.roundSignals;
      m_lastSyncHeight = height;
    }
    return Valid;
  }
  // The clock has reached the round's end (allowing the skew the time check
  // allows) but the loop has not rolled it yet: judge the block against the
  // round it belongs to.
  while (blockRollsRoundLocked(height, clockHeight)) {
    startNewRoundLocked();
    ++signals.roundSignals;
  }
  return proposerCheckLocked(block);
}

// A block alone cannot push the rounds on: the clock must have come near enough too. With a round
// end of 24 and a skew of 1, a block at height 25 rolls the round from clock height 24 on, but not
// at 23.
bool SealEngine::blockRollsRoundLocked(uint64_t height, uint64_t clockHeight) const {
  return height > roundEndLocked() && clockHeight + c_clockSkewHeights > roundEndLocked();
}

// A look ahead that changes no state. Valid is only provisional when the node is syncing or the
// block would roll the round, since the proposers it must be judged by are not chosen yet;
// checkNewBlock gives the verdict. The block's time is not tested here.
int SealEngine::precheckNewBlock(const std::shared_ptr<Block>& block) const {
  if (m_syncStatus->load() == SyncStatus::Syncing) return Valid;
  const uint64_t clockHeight = m_currentHeight.load();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (blockRollsRoundLocked(block->getHeight(), clockHeight)) return Valid;
  return proposerCheckLocked(block);
}

int SealEngine::validateNewBlockProposer(const std::shared_ptr<Block>& block) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return proposerCheckLocked(block);
}

int SealEngine::proposerCheckLocked(const std::shared_ptr<Block>& block) const {
  const uint64_t height = block->getHeight();
  const uint64_t start = m_roundStartHeights.back();
  // This test also keeps the unsigned height - start - 1 below from wrapping.
  if (height <= start) {
    LOG(ERROR) << "Incoming block height " << height << " is not at this round";
    return NotInRound;
  }
  const dev::utils::bytes<64>& proposer = block->getProposerPubKey();
  const int position = positionOfLocked(proposer);
  if (position >= 0) {
    // Exactly one height per round fits each proposer: with a start of 20, position 2 is right at
    // 23 and wrong at 22 or 24.
    if (height - start - 1 == static_cast<uint64_t>(position)) return Valid;
    LOG(ERROR) << "Incoming block height " << height
               << " is proposed by an another proposer:" << keyPrefix(proposer);
    return WrongProposer;
  }
  LOG(ERROR) << "Incoming block height " << height
             << " is proposed by a non-proposer:" << keyPrefix(proposer);
  return WrongProposer;
}

// The hash is tested first, so a block that fails both tests is reported as BadHash.
int SealEngine::validateNewBlockSeal(const std::shared_ptr<Block>& block) const {
  if (!block->verifyHash(m_key)) {
    LOG(ERROR) << "Incoming block's hash is wrong, height: " << block->getHeight();
    return BadHash;
  }
  if (!block->verifySignature(m_key)) {
    LOG(ERROR) << "Incoming block's signature is wrong, height: " << block->getHeight();
    return BadSignature;
  }
  return Valid;
}

bool SealEngine::processBlockVotes(const std::shared_ptr<Block>& block) {
  std::lock_guard<std::mutex> lock(m_mutex);
  processBlockVotesLocked(block);
  return true;
}

// Keeps one vote per key, the one with the smaller number; an equal one changes nothing. New keys
// are appended at the end, so turns are settled only by the sort in startNewRoundLocked.
void SealEngine::processBlockVotesLocked(const std::shared_ptr<Block>& block) {
  for (const auto& vote : block->getVotes()) {
    // Only the validators' votes make proposers.
    if (!isValidator(vote->publicKey)) continue;
    const auto record = m_punishments.find(vote->publicKey);
    if (record != m_punishments.end() && record->second[0] != 0) continue;
    const int held = positionOfLocked(vote->publicKey);
    if (held >= 0) {
      if (Vote::compareLess(vote, m_proposers[held])) m_proposers[held] = vote;
      continue;
    }
    m_proposers.push_back(vote);
  }
}

bool SealEngine::processBlockPunishes(const std::shared_ptr<Block>& block) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return processBlockPunishesLocked(block);
}

// Each record holds the rounds still to serve at index 0 and the punished heights after it. A
// height already on the record does not lengthen the punishment again.
bool SealEngine::processBlockPunishesLocked(const std::shared_ptr<Block>& block) {
  for (const auto& punish : block->getPunishes()) {
    if (!validatePunish(punish)) continue;
    auto record = m_punishments.find(punish->getSuspectPublicKey());
    if (record == m_punishments.end()) {
      // The new record starts with 1 instead of 0, which makes a first punishment weigh more in
      // the formula below.
      record = m_punishments.emplace(punish->getSuspectPublicKey(), std::vector<uint64_t>{1}).first;
    } else if (std::find(record->second.begin() + 1, record->second.end(), punish->getHeight()) !=
               record->second.end()) {
      return false;
    }
    std::vector<uint64_t>& values = record->second;
    values.push_back(punish->getHeight());
    const uint64_t base = values[0] >= (std::numeric_limits<uint64_t>::max() - 5) / 5
                              ? std::numeric_limits<uint64_t>::max()
                              : 5 * values[0] + 5;
    // The size counts the height just added. A first punishment gives 2 * (5 * 1 + 5) = 20 rounds.
    // A second one gives 3 * (5 * 20 + 5) = 315 if none of the 20 has been served, or 3 * 5 = 15
    // if all have. Values too large to hold stay at the maximum instead of wrapping to a short
    // term.
    values[0] = saturatingMul(values.size(), base);
  }
  return true;
}

bool SealEngine::validatePunish(const std::shared_ptr<Punish>& punish) const {
  // The evidence must name two different blocks, both stored at the
  // punishment's height and both proposed by the suspect. The height's list
  // of hashes is read first, since most reports fail there and reading
  // blocks and checking signatures cost more.
  std::set<dev::utils::bytes<32>> named;
  // The set merges repeated hashes, so naming one block twice does not count as two.
  for (const auto& entry : punish->getEvidence()) named.insert(entry.first);
  if (named.size() < 2) return false;
  // No block is ever stored at height 0 (a chain starts at height 1 and
  // heights never fall) or above the ledger's height.
  const uint64_t height = punish->getHeight();
  if (height == 0 || height > m_ledger->ledgerHeight()) return false;
  std::vector<dev::utils::bytes<32>> stored;
  // Named hashes not stored at this height are passed over, so two stored ones out of three named
  // are enough, but each stored one must be the suspect's.
  for (const auto& hash : m_ledger->getHashesAtHeight(height))
    if (named.count(hash) != 0 && std::find(stored.begin(), stored.end(), hash) == stored.end())
      stored.push_back(hash);
  if (stored.size() < 2) return false;
  for (const auto& hash : stored) {
    const std::shared_ptr<Block> block = m_ledger->getBlock(hash);
    if (!block || block->getProposerPubKey() != punish->getSuspectPublicKey()) return false;
  }
  return punish->verifySeal(m_key) && punish->verifyEvidenceSeal(m_key);
}

// Collects the blocks between the start blocks and the chosen tip whose votes count for this
// round. It also changes state: punishments found on the way are recorded, and the status may move
// to Behind.
std::vector<std::shared_ptr<Block>> SealEngine::getBlocksForVotesThisRound() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::vector<std::shared_ptr<Block>> startBlocks = getStartBlocksThisRoundLocked();
  if (startBlocks.empty()) {
    // Behind unless the synchroniser is fetching already.
    SyncStatus inStep = SyncStatus::InStep;
    m_syncStatus->compare_exchange_strong(inStep, SyncStatus::Behind);
    return {};
  }
  const uint64_t firstHeight = startBlocks.front()->getHeight();
  const std::vector<std::shared_ptr<Block>> tips = m_ledger->getBlock(m_ledger->ledgerHeight());
  if (tips.empty()) throw std::out_of_range("no block at the ledger's height");
  uint64_t limit = tips.front()->getHeight();
  // The limit is the first kept start at or above the first block's height, which closes that
  // block's round. With starts 10, 14 and 18 and a first height of 12 it is 14; if there is no
  // such start, the tip's height stays the limit.
  for (uint64_t start : m_roundStartHeights) {
    if (start >= firstHeight) {
      limit = start;
      break;
    }
  }
  std::vector<std::shared_ptr<Block>> walk =
      m_ledger->findNodesBetween(forkChoice(tips), startBlocks);
  // Punishments are taken from the whole walk, also from blocks above the limit, whose votes are
  // left out below.
  for (const auto& block : walk) processBlockPunishesLocked(block);
  std::vector<std::shared_ptr<Block>> out;
  for (const auto& block : walk)
    if (block->getHeight() <= limit) out.push_back(block);
  return out;
}

// The given blocks serve only to find the highest index; the choice is made among the stored
// blocks of that index, so the result need not be one of those given. Empty input gives null, and
// null entries are skipped. It takes no lock, so it can be called with or without m_mutex.
std::shared_ptr<Block> SealEngine::forkChoice(std::vector<std::shared_ptr<Block>> blocks) const {
  if (blocks.empty()) return nullptr;
  uint64_t maxIndex = 0;
  for (const auto& block : blocks)
    if (block) maxIndex = std::max<uint64_t>(maxIndex, block->getIndex());
  const std::vector<std::shared_ptr<Block>> stored = m_ledger->getBlockByIndex(maxIndex);
  if (stored.empty()) throw std::out_of_range("no stored block of the highest index");
  if (stored.size() == 1) return stored.front();
  // The callback may run while m_mutex is held, as from getBlocksForVotesThisRound, so it must not
  // call methods that lock it. at() throws if the pick is out of range.
  const size_t pick = m_forkChoice ? m_forkChoice(stored.size())
                                   : dev::utils::rando.getRandomUlong(0, stored.size() - 1);
  return stored.at(pick);
}

// Gives the key's place among the current proposers, counted from 0, or -1 when it has none.
int SealEngine::hasVote(const dev::utils::bytes<64>& publicKey) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return positionOfLocked(publicKey);
}

int SealEngine::positionOfLocked(const dev::utils::bytes<64>& publicKey) const {
  for (size_t i = 0; i < m_proposers.size(); ++i)
    if (m_proposers[i]->publicKey == publicKey) return static_cast<int>(i);
  return -1;
}

// The first value tells whether the suspect has a record at all, the second where this height
// stands in it. A found height is at 1 or above, since index 0 holds the rounds left, and {true,
// -1} means the suspect was punished for other heights only.
std::pair<bool, int> SealEngine::hasPunish(const std::shared_ptr<Punish>& punish) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto record = m_punishments.find(punish->getSuspectPublicKey());
  if (record == m_punishments.end()) return {false, -1};
  for (size_t i = 1; i < record->second.size(); ++i)
    if (record->second[i] == punish->getHeight()) return {true, static_cast<int>(i)};
  return {true, -1};
}

// Only the kept starts are returned, oldest first. With a roundCount() of 12 and 10 entries, the
// first entry is start number 3.
std::vector<uint64_t> SealEngine::roundStartHeights() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_roundStartHeights;
}

uint64_t SealEngine::roundCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_roundCount;
}

std::vector<dev::utils::bytes<64>> SealEngine::proposerKeys() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<dev::utils::bytes<64>> keys;
  for (const auto& vote : m_proposers) keys.push_back(vote->publicKey);
  return keys;
}

SealEngine::Punishments SealEngine::punishments() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_punishments;
}

// The value is renewed by beginConsensus and consensusStep, so after a roll it still describes the
// previous proposers until the next step that gets past the status test.
bool SealEngine::isProposer() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_isProposer;
}

uint64_t SealEngine::lastSyncHeight() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastSyncHeight;
}

}  // namespace core
}  // namespace dev
