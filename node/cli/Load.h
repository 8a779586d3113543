// `tarnwick load`: a load generator for a running network.
//
// All transactions are sealed before the timed window, each with one of K
// keys and a payload that no other run repeats. During the window they are
// sent at the planned rate: transaction k is due `k / rate` seconds after
// the start and is sent by thread `k mod threads`, which talks to one node
// (thread t to URL t mod #URLs) through its own HttpClient. Each thread
// wakes once per c_sendTick and sends everything of its own that fell due
// since its previous send, in JSON-RPC batches of at most c_maxBatch
// requests, so that requests stay few and large at any rate. A follower
// notes when each transaction first appears in a block of the first node's
// chain: told of each block by the node's newBlocks subscription (WebSocket
// at c_loadSubscriptionPath) when the node offers one, it reads the block's
// transaction hashes and takes the notification's arrival as their commit
// time; otherwise (or once the subscription ends) it polls the node every
// 200 ms and walks the new blocks. After the window it waits (at most
// the drain time) for the accepted ones, then asks every node about each
// accepted transaction the poller has not seen committed: committed on any
// node, else pending on any node, else lost. The poller also follows the
// first node's final index (status "finalIndex") and reads each block that
// becomes final, noting when each transaction it carries became final;
// after the window it waits for those too, within the same drain time.
//
// The plan and the statistics are plain values; LoadRun owns the sending
// and polling threads and joins them before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dev {
namespace cli {

// Requests per JSON-RPC batch (the node's dispatcher takes up to 100).
constexpr size_t c_maxBatch = 100;
// How often a sending thread wakes to send what fell due. 20 ms delays a
// transaction by at most a tenth of the poller's 200 ms look and far less
// than a height, while a thread makes at most 50 requests a second (one
// batch per tick below c_maxBatch x 50 transactions a second per thread).
constexpr double c_sendTick = 0.020;  // seconds
constexpr int64_t c_maxLoadThreads = 64;
constexpr int64_t c_maxLoadKeys = 1024;
// Most transactions one run seals in advance (rate x seconds); each costs
// under a kilobyte while the run lasts.
constexpr int64_t c_maxLoadTransactions = 2000000;
constexpr int64_t c_maxLoadSeconds = 86400;
constexpr int64_t c_maxDrainSeconds = 3600;
// Where the node serves its subscriptions (the node's c_rpcWebSocketPath).
constexpr const char* c_loadSubscriptionPath = "/ws";

struct LoadPlan {
  std::vector<std::string> urls;
  double rate = 100;  // transactions per second, over all nodes
  int seconds = 10;
  int keys = 16;
  int threads = 2;
  int drainSeconds = 30;

  size_t total() const;
  // Seconds after the start of the window at which transaction k is due.
  double dueAt(size_t k) const { return static_cast<double>(k) / rate; }
  int threadOf(size_t k) const { return static_cast<int>(k % static_cast<size_t>(threads)); }
  const std::string& urlOfThread(int thread) const {
    return urls[static_cast<size_t>(thread) % urls.size()];
  }
  // How many of one thread's transactions (its n-th is k = thread + n*threads)
  // are due `elapsed` seconds after the start.
  size_t dueCount(int thread, double elapsed) const;
};

// The sends of one thread: consecutive runs of its own transactions (its
// n-th is k = thread + n * threads), each at most c_maxBatch long.
struct SendBatch {
  size_t first = 0;  // the thread's own sequence number of the first one
  size_t count = 0;
  bool operator==(const SendBatch& o) const { return first == o.first && count == o.count; }
};

// Paces one sending thread on ticks c_sendTick apart from the start of the
// window. Keeps a reference to the plan, which must outlive it. Not shared
// across threads: each sender owns one.
class SendPacer {
 public:
  SendPacer(const LoadPlan& plan, int thread);
  // Everything of the thread's that is due `elapsed` seconds into the window
  // and not handed out before, cut into batches; empty when nothing is new.
  std::vector<SendBatch> take(double elapsed);
  // Seconds into the window of the first tick after `elapsed`.
  static double nextTick(double elapsed);
  bool done() const { return m_taken == m_mine; }
  size_t mine() const { return m_mine; }

 private:
  const LoadPlan& m_plan;
  const int m_thread;
  const size_t m_mine;
  size_t m_taken = 0;
};

// "URL[,URL...]", each http://HOST:PORT; UsageError for an empty list or a
// URL that does not parse.
std::vector<std::string> splitUrls(const std::string& list);

// Nearest-rank percentile (0 < p <= 100) of ascending values; 0 when empty.
double percentile(const std::vector<double>& sorted, double p);

struct LoadReport {
  size_t submitted = 0;      // sent to a node
  size_t accepted = 0;       // answered with a hash
  size_t committed = 0;      // in a block at the end (seen by the poller or the final check)
  size_t pending = 0;        // accepted, in no block, but still pooled on some node
  size_t lost = 0;           // accepted but unknown to every node at the end
  size_t seen = 0;           // seen in a block by the poller; the rate and latencies count these
  double windowSeconds = 0;  // from the first send to the last commit seen
  double p50 = 0;            // commit latency, seconds
  double p99 = 0;
  // Where the commit times came from: "notifications", "polling", or empty
  // (not said).
  std::string latencySource;
  size_t final = 0;     // seen in a block that became final during the run
  double finalP50 = 0;  // latency to finality (from the send), seconds
  double finalP99 = 0;
  std::string firstError;  // the first refusal or transport error, if any
};

// The closing lines of a run.
std::string formatReport(const LoadReport& report);

class SignalWaiter;

// Seals, sends, polls and reports as described above; progress lines go to
// standard error once a second. Ends the window early (still reporting)
// when SIGINT or SIGTERM arrives.
LoadReport runLoad(const LoadPlan& plan, SignalWaiter& signals);

// `tarnwick load ...`; argv[0] is "load".
int loadCommand(int argc, const char* const* argv);

}  // namespace cli
}  // namespace dev
