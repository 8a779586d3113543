// Catch-up from one peer: a node with an empty ledger fetches 2,000 blocks of
// 100 transactions each from a node that holds them, both in this process on
// loopback, every block stored with every check (seal of the block and of
// each transaction, parent, index).
//
//   sync_catchUp_2000x100   wall time from the fresh node's start until its
//                           ledger holds the whole chain
//
// Counters: blocks_per_s, tx_per_s, and bound_share: the share of the
// signature bound reached, the bound being this machine's cores times the
// secp256k1 verifications per second of one thread (measured in the same
// row), each block costing one verification per transaction plus one for its
// own seal. Building and storing the serving node's chain is not timed.
//
// sync_servingProposals_2000x100 (below) measures how late the serving node
// makes its own blocks while it serves such a catch-up.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bench/classInstance.h"
#include "core/blockchain.h"
#include "crypto/SKey.h"
#include "node/Node.h"
#include "node/cli/VerifyRate.h"

namespace {

using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Transaction;

constexpr uint64_t c_startTime = 1600000000;
constexpr uint64_t c_blocks = 2000;
constexpr size_t c_transactionsPerBlock = 100;

// The chain both rows serve: c_blocks blocks of c_transactionsPerBlock
// transactions after a genesis block whose one vote makes `key` the only
// proposer, one block per height (heights 2 ... c_blocks + 1, one second each
// from c_startTime, every block stamped with the start of its height). Stored
// through a blockchain that syncs (no proposer check) with its clock far
// ahead, into dir / "serving" (LevelDB). The transactions are signed by
// `signer`.
struct ServedChain {
  std::unique_ptr<dev::crypto::SKey> key{classInstance::skeyInstance()};
  std::unique_ptr<dev::crypto::SKey> signer{fixedKey(0x2b)};
  boost::filesystem::path dir = boost::filesystem::temp_directory_path() /
                                boost::filesystem::unique_path("node-bench-sync-%%%%-%%%%");
  std::shared_ptr<Block> genesis;

  ~ServedChain() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(dir, ec);
  }

  // A secp256k1 key of its own for each `n`.
  static dev::crypto::SKey* fixedKey(uint8_t n) {
    auto* key = new dev::crypto::SKey();
    dev::utils::bytes<32> secret(
        std::string("0x2b5f3c1e8d9a7f6e5d4c3b2a1908f7e6d5c4b3a29180f7e6d5c4b3a291807f00"));
    secret.data()[31] = n;
    key->setPrivateKey(secret);
    return key;
  }

  // False when a block could not be stored.
  bool build() {
    Blockheader genesisHeader(1, 1, key->getPublicKey());
    genesisHeader.setTimestamp(c_startTime);
    genesis = std::make_shared<Block>(genesisHeader);
    genesis->setVotes({std::make_shared<dev::core::Vote>(key.get(), "")});
    genesis->seal(key.get());
    std::atomic<dev::core::SyncStatus> status{dev::core::SyncStatus::Syncing};
    std::atomic<bool> stop{false};
    dev::core::BlockchainOptions options;
    options.engine.clock = std::make_shared<dev::core::ManualEngineClock>(
        dev::core::timePointOfSeconds(c_startTime + 10 * c_blocks));
    options.engine.manual = true;
    dev::core::Blockchain chain(genesis, key.get(), 1000, dir / "serving",
                                dev::db::DatabaseKind::LevelDB, nullptr, nullptr, 1, &status,
                                key.get(), &stop, options);
    chain.closeMissingParentChannel();
    chain.engine().tick();
    std::shared_ptr<Block> tip = genesis;
    for (uint64_t h = 2; h <= c_blocks + 1; ++h) {
      Blockheader header(h, h, key->getPublicKey());
      header.setParentHash(tip->header->getHash());
      header.setTimestamp(c_startTime + h - 1);
      auto block = std::make_shared<Block>(header);
      std::vector<std::shared_ptr<Transaction>> transactions;
      for (size_t n = 0; n < c_transactionsPerBlock; ++n) {
        auto t = std::make_shared<Transaction>();
        t->timestamp = c_startTime + h;
        t->data.data()[0] = static_cast<uint8_t>(n);
        t->data.data()[1] = static_cast<uint8_t>(h);
        t->data.data()[2] = static_cast<uint8_t>(h >> 8);
        t->seal(signer.get());
        transactions.push_back(t);
      }
      block->setTransactions(transactions);
      block->seal(key.get());
      if (!chain.storageNewBlock(block, false)) return false;
      tip = block;
    }
    return true;
  }

  // A node on the chain's genesis block, one-second heights, no RPC.
  dev::node::NodeConfig config(dev::crypto::KeyFace* nodeKey,
                               const std::shared_ptr<dev::core::EngineClock>& clock) const {
    dev::node::NodeConfig config;
    config.key = nodeKey;
    config.genesis = genesis;
    config.dataDir = dir / "serving";
    config.heightInterval = 1;
    config.rpcAddress = "";
    config.clock = clock;
    return config;
  }
};

// Waits (at most `limit`) for `done`, looking every few milliseconds.
template <class Done>
bool waitFor(Done done, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void sync_catchUp_2000x100(benchmark::State& state) {
  const int savedLevel = FLAGS_minloglevel;
  FLAGS_minloglevel = google::GLOG_WARNING;
  ServedChain served;
  if (!served.build()) {
    state.SkipWithError("the serving chain could not be built");
    return;
  }
  auto clock = std::make_shared<dev::core::ManualEngineClock>(
      dev::core::timePointOfSeconds(c_startTime + 10 * c_blocks));
  const dev::node::NodeConfig serving = served.config(served.key.get(), clock);
  dev::node::Node server(serving);
  server.start();

  const double verifies = dev::cli::measureVerifyRate(std::chrono::milliseconds(500));
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  double seconds = 0;
  for (auto _ : state) {
    dev::node::NodeConfig fetching = serving;
    fetching.key = served.signer.get();
    fetching.dataDir = served.dir / "fetching";
    fetching.storeKind = dev::db::DatabaseKind::MemoryDB;
    fetching.bootstrap = {server.enode()};
    dev::node::Node node(fetching);
    const auto start = std::chrono::steady_clock::now();
    node.start();
    waitFor([&] { return node.status().index >= c_blocks + 1; }, std::chrono::minutes(2));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (node.status().index < c_blocks + 1) state.SkipWithError("the catch-up did not finish");
    node.stop();
  }
  server.stop();
  const double blocksPerSecond = c_blocks / seconds;
  state.counters["blocks_per_s"] = blocksPerSecond;
  state.counters["tx_per_s"] = blocksPerSecond * c_transactionsPerBlock;
  state.counters["bound_share"] =
      blocksPerSecond * (c_transactionsPerBlock + 1) / (cores * verifies);
  state.counters["verifies_per_s_thread"] = verifies;
  FLAGS_minloglevel = savedLevel;
}

// The engine clock of the proposal row: it stands at `start` until run(),
// then engine time passes `speed` times as fast as real time, so that
// one-second heights are short in real time while every wait of the nodes
// still follows the clock. Thread-safe.
class FastClock : public dev::core::EngineClock {
 public:
  FastClock(TimePoint start, int speed) : m_start(start), m_speed(speed) {}
  void run() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_realStart = std::chrono::steady_clock::now();
    m_running = true;
    m_cv.notify_all();
  }
  TimePoint now() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running) return m_start;
    return m_start + std::chrono::duration_cast<TimePoint::duration>(
                         (std::chrono::steady_clock::now() - m_realStart) * m_speed);
  }
  // The real time at which the clock reads `t` (after run()).
  std::chrono::steady_clock::time_point realTimeOf(TimePoint t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return realTimeOfLocked(t);
  }
  void waitUntil(TimePoint until, const std::function<bool()>& stopped) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!stopped()) {
      if (!m_running) {
        m_cv.wait(lock);
        continue;
      }
      const auto deadline = realTimeOfLocked(until);
      if (std::chrono::steady_clock::now() >= deadline) return;
      m_cv.wait_until(lock, deadline);
    }
  }
  void wake() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cv.notify_all();
  }

 private:
  std::chrono::steady_clock::time_point realTimeOfLocked(TimePoint t) const {
    return m_realStart +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>((t - m_start) / m_speed);
  }

  const TimePoint m_start;
  const int m_speed;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::chrono::steady_clock::time_point m_realStart;
  bool m_running = false;
};

constexpr int c_clockSpeed = 4;  // one-second heights last 250 ms
constexpr int c_windowPairs = 3;
constexpr auto c_watchPeriod = std::chrono::milliseconds(1);

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Lateness of the serving node's own proposals while a fresh node catches up
// from it, against the same node with nobody fetching.
//
//   sync_servingProposals_2000x100
//       The served chain's node is the network's first validator; its
//       heights last 1 s of engine time, which runs c_clockSpeed times as fast
//       as real time. A watcher reads the node's status every millisecond:
//       when each height first reached its tip, and each round's start and
//       whether the node proposes in it. Windows alternate, c_windowPairs
//       times: a fresh node fetches the whole chain (2,000 blocks of 100
//       transactions, plus the blocks made meanwhile) until it holds the chain
//       as it was when it started; then a window as long with nobody
//       fetching. (A fetching node votes, so from a few rounds on it is a
//       proposer too; its turns are not the serving node's.) A turn is a
//       round in which the node proposes; it belongs to the window its round
//       starts in. Its lateness is the real time from the start of the height
//       of the node's block in that round until the watcher saw that block as
//       the tip (stored, indexed, handed to the host to send); a round without
//       a block of the node is a missed turn. Time: the catch-up windows.
//
// Counters, per window kind (_serving, _idle): late_med and late_max over
// every turn (milliseconds); opening_med, opening_max and opening_turns over
// the turns whose block opens its round; turns; missed. ratio_med and
// ratio_max: serving / idle of the opening figures (like with like: with the
// fetching node among the proposers, more of the serving windows' turns lie
// further into a round, and those come a poll period sooner). blocks_per_s
// of the catch-ups.
void sync_servingProposals_2000x100(benchmark::State& state) {
  const int savedLevel = FLAGS_minloglevel;
  FLAGS_minloglevel = google::GLOG_WARNING;
  ServedChain served;
  if (!served.build()) {
    state.SkipWithError("the serving chain could not be built");
    return;
  }
  // A little into height c_blocks + 2, the first the node proposes at.
  auto clock = std::make_shared<FastClock>(
      dev::core::timePointOfSeconds(c_startTime + c_blocks + 1) + std::chrono::milliseconds(100),
      c_clockSpeed);
  const auto heightStart = [&](uint64_t height) {
    return clock->realTimeOf(dev::core::timePointOfSeconds(c_startTime + height - 1));
  };
  const dev::node::NodeConfig serving = served.config(served.key.get(), clock);
  dev::node::Node server(serving);
  server.start();
  clock->run();

  std::mutex seenMutex;
  // When each height first reached the node's tip.
  std::map<uint64_t, std::chrono::steady_clock::time_point> seen;
  // Each round's start height, and whether the node proposes in it (the last
  // reading within the round: the engine sets it a step after the round
  // begins).
  std::map<uint64_t, bool> rounds;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      const dev::node::NodeStatus status = server.status();
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.emplace(status.height, now);
        rounds[status.roundStart] = status.isProposer;
      }
      std::this_thread::sleep_for(c_watchPeriod);
    }
  });

  struct Window {
    std::chrono::steady_clock::time_point begin, end;
    bool serving = false;
  };
  std::vector<Window> windows;
  std::vector<std::unique_ptr<dev::crypto::SKey>> fetcherKeys;
  double fetchSeconds = 0;
  uint64_t fetchedBlocks = 0;
  for (auto _ : state) {
    for (int pair = 0; pair < c_windowPairs; ++pair) {
      fetcherKeys.emplace_back(ServedChain::fixedKey(static_cast<uint8_t>(0x40 + pair)));
      dev::node::NodeConfig fetching = serving;
      fetching.key = fetcherKeys.back().get();
      fetching.dataDir = served.dir / ("fetching" + std::to_string(pair));
      fetching.storeKind = dev::db::DatabaseKind::MemoryDB;
      fetching.bootstrap = {server.enode()};
      Window window;
      window.serving = true;
      window.begin = std::chrono::steady_clock::now();
      const uint64_t target = server.status().index;
      {
        dev::node::Node node(fetching);
        node.start();
        if (!waitFor([&] { return node.status().index >= target; }, std::chrono::minutes(2)))
          state.SkipWithError("the catch-up did not finish");
        window.end = std::chrono::steady_clock::now();
        node.stop();
      }
      const auto length = window.end - window.begin;
      fetchSeconds += std::chrono::duration<double>(length).count();
      fetchedBlocks += target - 1;
      windows.push_back(window);
      Window idle;
      idle.begin = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(length);
      idle.end = std::chrono::steady_clock::now();
      windows.push_back(idle);
    }
    state.SetIterationTime(fetchSeconds);
  }
  // The last window's rounds end, and their blocks are seen, before the
  // watcher stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * 1000 / c_clockSpeed));
  watching = false;
  watcher.join();
  const dev::node::NodeStatus last = server.status();
  // The heights of the node's own blocks.
  std::set<uint64_t> own;
  for (uint64_t index = c_blocks + 2; index <= last.index; ++index) {
    Json::Value request(Json::objectValue);
    request["jsonrpc"] = "2.0";
    request["id"] = 1;
    request["method"] = "getBlockByIndex";
    request["params"].append(Json::UInt64(index));
    Json::Value response;
    Json::Reader().parse(server.handleRpc(Json::FastWriter().write(request)), response);
    const Json::Value& header = response["result"]["header"];
    if (header["proposerPubKey"].asString() == last.publicKey)
      own.insert(header["height"].asUInt64());
  }
  server.stop();

  // By window (idle, serving) and by whether the node's block opens its
  // round: the engine rolls a round at its first step in the round's first
  // height and proposes at its next one, so a turn that opens a round comes
  // about one poll period later than one further in.
  std::vector<double> lateness[2][2];
  uint64_t missed[2] = {0, 0};
  uint64_t turns[2] = {0, 0};
  std::lock_guard<std::mutex> lock(seenMutex);
  for (auto round = rounds.begin(); round != rounds.end(); ++round) {
    const auto next = std::next(round);
    // Rounds from the first height on that ended while watched, in which the
    // node proposes.
    if (next == rounds.end() || round->first <= c_blocks || !round->second) continue;
    const auto start = heightStart(round->first + 1);
    for (const Window& window : windows) {
      if (start < window.begin || start >= window.end) continue;
      ++turns[window.serving];
      const auto block = own.upper_bound(round->first);
      const auto found =
          block == own.end() || *block > next->first ? seen.end() : seen.find(*block);
      if (found == seen.end()) {
        ++missed[window.serving];
        continue;
      }
      lateness[window.serving][*block == round->first + 1].push_back(
          std::chrono::duration<double, std::milli>(found->second - heightStart(*block)).count());
    }
  }
  const auto maxOf = [](const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  };
  const char* const windowNames[] = {"idle", "serving"};
  for (int serving = 0; serving < 2; ++serving) {
    std::vector<double> all = lateness[serving][0];
    all.insert(all.end(), lateness[serving][1].begin(), lateness[serving][1].end());
    const std::string name = windowNames[serving];
    state.counters["late_med_" + name] = median(all);
    state.counters["late_max_" + name] = maxOf(all);
    state.counters["opening_med_" + name] = median(lateness[serving][1]);
    state.counters["opening_max_" + name] = maxOf(lateness[serving][1]);
    state.counters["opening_turns_" + name] = static_cast<double>(lateness[serving][1].size());
    state.counters["turns_" + name] = static_cast<double>(turns[serving]);
    state.counters["missed_" + name] = static_cast<double>(missed[serving]);
  }
  // Like with like: turns that open their round.
  const double idleMedian = median(lateness[0][1]);
  const double idleMax = maxOf(lateness[0][1]);
  state.counters["ratio_med"] = idleMedian > 0 ? median(lateness[1][1]) / idleMedian : 0;
  state.counters["ratio_max"] = idleMax > 0 ? maxOf(lateness[1][1]) / idleMax : 0;
  state.counters["blocks_per_s"] = fetchSeconds > 0 ? fetchedBlocks / fetchSeconds : 0;
  FLAGS_minloglevel = savedLevel;
}

}  // namespace

BENCHMARK(sync_catchUp_2000x100)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(sync_servingProposals_2000x100)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
