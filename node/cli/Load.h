// `tarnwick load`: a load generator for a running network.
//
// All transactions are sealed before the timed window, each with one of K
// keys and a payload that no other run repeats. During the window they are
// sent at the planned rate: transaction k is due `k / rate` seconds after
// the start and is sent by thread `k mod threads`, which talks to one node
// (thread t to URL t mod #URLs) through its own HttpClient, putting every
// transaction that is due into one JSON-RPC batch of at most c_maxBatch
// requests. A poller follows the first node's chain block by block and
// notes when each transaction first appears in a block; after the window
// it waits (at most the drain time) for the accepted ones, then asks the
// first node for every accepted transaction to count what was lost.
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
constexpr int64_t c_maxLoadThreads = 64;
constexpr int64_t c_maxLoadKeys = 1024;
// Most transactions one run seals in advance (rate x seconds); each costs
// under a kilobyte while the run lasts.
constexpr int64_t c_maxLoadTransactions = 2000000;
constexpr int64_t c_maxLoadSeconds = 86400;
constexpr int64_t c_maxDrainSeconds = 3600;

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

// "URL[,URL...]", each http://HOST:PORT; UsageError for an empty list or a
// URL that does not parse.
std::vector<std::string> splitUrls(const std::string& list);

// Nearest-rank percentile (0 < p <= 100) of ascending values; 0 when empty.
double percentile(const std::vector<double>& sorted, double p);

struct LoadReport {
  size_t submitted = 0;      // sent to a node
  size_t accepted = 0;       // answered with a hash
  size_t committed = 0;      // seen in a block by the poller
  size_t lost = 0;           // accepted but not in the chain at the end
  double windowSeconds = 0;  // from the first send to the last commit seen
  double p50 = 0;            // commit latency, seconds
  double p99 = 0;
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
