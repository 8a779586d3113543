#include "node/cli/Load.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "crypto/SKey.h"
#include "node/cli/Command.h"
#include "node/cli/Signals.h"
#include "node/cli/Tx.h"
#include "rpc/HttpClient.h"
#include "rpc/WsClient.h"
#include "utils/utils.h"

namespace po = boost::program_options;
using Clock = std::chrono::steady_clock;

namespace dev {
namespace cli {

size_t LoadPlan::total() const {
  // Rounds to the nearest whole transaction, halves upwards: 2.5 per second for 3 seconds is 7.5
  // and gives 8.
  return static_cast<size_t>(std::llround(rate * static_cast<double>(seconds)));
}

size_t LoadPlan::dueCount(int thread, double elapsed) const {
  const size_t all = total();
  if (all == 0 || elapsed < 0) return 0;
  // Transaction k falls due k / rate seconds after the start, so number 0 is due at once. At rate
  // 10 and 1.0 s the last one due is number 10.
  const double last = std::floor(elapsed * rate);
  // The comparison is made in double, before the cast, so a long elapsed time is clamped to the
  // last transaction and never converted out of range.
  const size_t limit = last >= static_cast<double>(all - 1) ? all - 1 : static_cast<size_t>(last);
  const size_t t = static_cast<size_t>(thread);
  if (t > limit) return 0;
  // The thread owns t, t + threads, and so on up to limit. With limit 10 and 4 threads, thread 1
  // has (10 - 1) / 4 + 1 = 3 due, the numbers 1, 5 and 9. The test above keeps the unsigned
  // subtraction from wrapping.
  return (limit - t) / static_cast<size_t>(threads) + 1;
}

namespace {

// How many of the run's transactions thread `thread` sends.
size_t mineOf(const LoadPlan& plan, int thread) {
  const size_t total = plan.total();
  const size_t threads = static_cast<size_t>(plan.threads);
  const size_t t = static_cast<size_t>(thread);
  // A division rounded up: of 10 transactions over 4 threads, thread 1 gets (10 - 1 + 3) / 4 = 3
  // and thread 3 gets (10 - 3 + 3) / 4 = 2. A thread numbered at or past the total gets none.
  return total > t ? (total - t + threads - 1) / threads : 0;
}

}  // namespace

SendPacer::SendPacer(const LoadPlan& plan, int thread)
    : m_plan(plan), m_thread(thread), m_mine(mineOf(plan, thread)) {}

// Hands out what has fallen due since the last call, in batches of at most c_maxBatch. A caller
// that comes late gets the whole backlog at once. A batch starts at a position in this thread's
// own share, which send() turns into a transaction number.
std::vector<SendBatch> SendPacer::take(double elapsed) {
  std::vector<SendBatch> batches;
  const size_t due = std::min(m_plan.dueCount(m_thread, elapsed), m_mine);
  while (m_taken < due) {
    const size_t count = std::min(due - m_taken, c_maxBatch);
    batches.push_back(SendBatch{m_taken, count});
    m_taken += count;
  }
  return batches;
}

double SendPacer::nextTick(double elapsed) {
  if (elapsed < 0) return 0;
  // Ticks lie on whole multiples of c_sendTick from the start, so a late wake-up does not shift
  // the later ones: 2.3 ticks gives 3.
  double next = (std::floor(elapsed / c_sendTick) + 1) * c_sendTick;
  // A quotient just below a whole number would give the same tick again.
  if (next <= elapsed) next += c_sendTick;
  return next;
}

std::vector<std::string> splitUrls(const std::string& list) {
  std::vector<std::string> urls;
  std::stringstream in(list);
  std::string url;
  while (std::getline(in, url, ',')) {
    std::string host;
    uint16_t port = 0;
    if (!dev::rpc::parseHttpUrl(url, host, port)) {
      throw UsageError("rpc '" + url + "' is not http://HOST:PORT");
    }
    urls.push_back(url);
  }
  if (urls.empty()) throw UsageError("rpc names no URL");
  return urls;
}

// Nearest-rank percentile, so the result is a measured value and not an average of two. Of 10
// values, p50 has rank 5 and index 4, while p99 has rank ceil(9.9) = 10 and index 9. The input
// must be sorted in ascending order.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

std::string formatReport(const LoadReport& r) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1);
  out << "submitted " << r.submitted << ", accepted " << r.accepted << ", committed " << r.committed
      << ", pending " << r.pending << ", lost " << r.lost << "\n";
  out << "committed per second " << (r.windowSeconds > 0 ? r.seen / r.windowSeconds : 0.0)
      << " over " << r.windowSeconds << " s\n";
  out << std::setprecision(3) << "commit latency p50 " << r.p50 << " s, p99 " << r.p99 << " s";
  if (r.latencySource == "notifications") out << " (from block notifications)";
  if (r.latencySource == "polling") out << " (polled every 200 ms)";
  out << "\n";
  out << "finality latency p50 " << r.finalP50 << " s, p99 " << r.finalP99 << " s (" << r.final
      << " final)\n";
  if (!r.firstError.empty()) out << "first error: " << r.firstError << "\n";
  return out.str();
}

namespace {

constexpr auto c_pollInterval = std::chrono::milliseconds(200);
constexpr auto c_requestTimeout = std::chrono::milliseconds(10000);

int64_t nanosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

std::string compact(const Json::Value& v) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, v);
}

bool parseJson(const std::string& body, Json::Value& out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(body.data(), body.data() + body.size(), &out, &errors);
}

std::unique_ptr<dev::rpc::HttpClient> clientFor(const std::string& url) {
  std::string host;
  uint16_t port = 0;
  // The result is ignored because splitUrls() has already refused URLs that do not parse; a plan
  // filled in another way must hold checked URLs too.
  dev::rpc::parseHttpUrl(url, host, port);
  return std::make_unique<dev::rpc::HttpClient>(host, port, c_requestTimeout);
}

// Everything the threads of one run share. Each per-transaction slot has one
// writer: sendNs and accepted the thread that sends it, commitNs the poller;
// they are read after both have been joined.
class Run {
 public:
  explicit Run(const LoadPlan& plan) : m_plan(plan), m_total(plan.total()) {}

  void seal();
  void startPoller();
  void startSenders();
  bool sendersDone() const { return m_sendersDone.load() == m_plan.threads; }
  void stopSenders();
  void stopPoller();
  // Asks every node about each accepted transaction the poller has not seen
  // in a block; the findings go into the report.
  void finalCheck();
  LoadReport report() const;
  std::string progress() const;
  size_t accepted() const { return m_accepted.load(); }
  size_t committed() const { return m_committed.load(); }
  size_t finalized() const { return m_final.load(); }
  // The polled node answers its final index: finality is waited for.
  bool followsFinality() const { return m_followsFinality.load(); }

 private:
  enum class Finding { Unknown, Pending, Committed };
  struct FinalCounts {
    size_t committed = 0;
    size_t pending = 0;
    size_t lost = 0;
  };

  void sendLoop(int thread);
  // Posts one batch of thread `thread`'s transactions and notes the answers.
  void send(dev::rpc::HttpClient& client, size_t thread, size_t threads, const SendBatch& batch);
  void pollLoop();
  void pollOnce(dev::rpc::HttpClient& client);
  // Notes the commits of the blocks above the last one seen, up to `index`,
  // at `seenNs`.
  void walkBlocks(dev::rpc::HttpClient& client, unsigned long long index, int64_t seenNs);
  // The final index a status result names (0: none); the node answers it,
  // so finality is waited for.
  uint64_t finalOf(const Json::Value& status);
  // Reads the blocks final up to `final` not read yet.
  void followFinal(dev::rpc::HttpClient& client, uint64_t final);
  // A newBlocks subscription on the first node; null when it offers none.
  std::unique_ptr<dev::rpc::WsClient> subscribe();
  // Waits for one notification (at most a poll interval) and walks the
  // blocks it tells of.
  void followOnce(dev::rpc::WsClient& ws, dev::rpc::HttpClient& client);
  void noteError(const std::string& text);
  // Sleeps until `until` or a stop; false once stopped.
  bool sleepUntil(Clock::time_point until, const std::atomic<bool>& stop);

  const LoadPlan m_plan;
  const size_t m_total;
  std::vector<std::string> m_requests;
  std::vector<dev::utils::bytes<32>> m_hashes;
  std::unordered_map<dev::utils::bytes<32>, size_t, dev::utils::h256_hash> m_index;
  std::vector<int64_t> m_sendNs;
  std::vector<int64_t> m_commitNs;
  std::vector<int64_t> m_finalNs;
  // One byte per flag, not a vector of bool: that packs neighbouring flags into shared words, and
  // sender threads writing different transactions would race.
  std::vector<uint8_t> m_acceptedFlag;

  // The poller's start (all times are counted from it) and the window's.
  Clock::time_point m_start;
  Clock::time_point m_sendStart;
  int64_t m_sendStartNs = 0;
  std::atomic<size_t> m_submitted{0};
  std::atomic<size_t> m_posts{0};  // HTTP requests the senders made
  std::atomic<size_t> m_accepted{0};
  std::atomic<size_t> m_refused{0};
  std::atomic<size_t> m_committed{0};
  std::atomic<size_t> m_final{0};
  std::atomic<bool> m_followsFinality{false};
  uint64_t m_finalTip = 0;  // poller only: the final index read so far
  std::atomic<unsigned long long> m_tip{0};
  std::atomic<int64_t> m_lastCommitNs{0};
  std::atomic<int> m_sendersDone{0};
  std::atomic<bool> m_stopSenders{false};
  std::atomic<bool> m_stopPoller{false};
  // The follower's: whether commits came from notifications throughout.
  std::atomic<bool> m_fromNotifications{false};
  std::mutex m_mutex;  // the sleeps' condition variable and m_firstError
  std::condition_variable m_wake;
  std::string m_firstError;
  FinalCounts m_checked;  // written by finalCheck once every thread is joined
  std::vector<std::thread> m_senders;
  std::thread m_poller;
};

void Run::seal() {
  std::vector<std::unique_ptr<dev::crypto::SKey>> keys;
  for (int i = 0; i < m_plan.keys; ++i) {
    keys.push_back(std::make_unique<dev::crypto::SKey>());
    keys.back()->randomInit();
  }
  // The run's nonce keeps payloads unique across runs with the same keys'
  // timestamps; the sequence number keeps them unique within the run.
  dev::utils::bytes<8> nonce;
  dev::utils::Rando::fill_random(nonce.data(), nonce.size());
  const uint64_t now = dev::utils::nowSecondTimestamp();
  m_requests.resize(m_total);
  m_hashes.resize(m_total);
  std::vector<std::thread> workers;
  for (int t = 0; t < m_plan.threads; ++t) {
    workers.emplace_back([&, t] {
      for (size_t k = static_cast<size_t>(t); k < m_total; k += m_plan.threads) {
        dev::utils::bytes<64> data;
        std::copy(nonce.begin(), nonce.end(), data.begin());
        for (int b = 0; b < 8; ++b) data[8 + b] = static_cast<uint8_t>(k >> (56 - 8 * b));
        const auto tx = sealTransaction(keys[k % keys.size()].get(), data, now);
        Json::Value params(Json::arrayValue);
        params.append(tx->toJson());
        m_requests[k] = rpcRequest("sendTransaction", params, static_cast<int64_t>(k));
        m_hashes[k] = tx->hash;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (size_t k = 0; k < m_total; ++k) m_index.emplace(m_hashes[k], k);
  m_sendNs.assign(m_total, 0);
  m_commitNs.assign(m_total, 0);
  m_finalNs.assign(m_total, 0);
  m_acceptedFlag.assign(m_total, 0);
}

void Run::noteError(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_firstError.empty()) m_firstError = text;
}

bool Run::sleepUntil(Clock::time_point until, const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Senders and poller share m_wake, so a wake-up meant for the others finds this thread's own
  // flag unset and the sleep goes on. A stop set before the wait began returns at once.
  m_wake.wait_until(lock, until, [&] { return stop.load(); });
  return !stop.load();
}

void Run::startPoller() {
  // Set before the thread exists, because pollLoop() times commits against it. startSenders() also
  // counts from it and so must come later.
  m_start = Clock::now();
  m_poller = std::thread([this] { pollLoop(); });
}

void Run::startSenders() {
  m_sendStart = Clock::now();
  m_sendStartNs = nanosSince(m_start);
  for (int t = 0; t < m_plan.threads; ++t) m_senders.emplace_back([this, t] { sendLoop(t); });
}

void Run::stopSenders() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the mutex that sleepers hold while testing the flag. Otherwise the store and the
    // notify could fall between a sleeper's test and its wait, and it would sleep on to its
    // deadline.
    m_stopSenders = true;
  }
  m_wake.notify_all();
  for (std::thread& s : m_senders) s.join();
  m_senders.clear();
}

void Run::stopPoller() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopPoller = true;
  }
  m_wake.notify_all();
  if (m_poller.joinable()) m_poller.join();
}

void Run::sendLoop(int thread) {
  const size_t threads = static_cast<size_t>(m_plan.threads);
  const size_t t = static_cast<size_t>(thread);
  std::unique_ptr<dev::rpc::HttpClient> client = clientFor(m_plan.urlOfThread(thread));
  SendPacer pacer(m_plan, thread);
  while (!pacer.done() && !m_stopSenders.load()) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - m_sendStart).count();
    for (const SendBatch& batch : pacer.take(elapsed)) {
      if (m_stopSenders.load()) break;
      send(*client, t, threads, batch);
    }
    if (pacer.done()) break;
    // The clock is read again after the posts. Ticks that passed during a slow request are
    // skipped, and the next take() returns everything that fell due meanwhile.
    const double wake =
        SendPacer::nextTick(std::chrono::duration<double>(Clock::now() - m_sendStart).count());
    if (!sleepUntil(m_sendStart + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(wake)),
                    m_stopSenders)) {
      break;
    }
  }
  ++m_sendersDone;
}

void Run::send(dev::rpc::HttpClient& client, size_t thread, size_t threads,
               const SendBatch& batch) {
  std::string body = "[";
  // One time for the whole batch, taken before the post, so a latency includes the request's own
  // travel.
  const int64_t now = nanosSince(m_start);
  for (size_t i = 0; i < batch.count; ++i) {
    // Turns the position in the thread's share into a transaction number: thread 1 of 4 with
    // position 2 gives 1 + 2 * 4 = 9.
    const size_t k = thread + (batch.first + i) * threads;
    if (i) body += ",";
    body += m_requests[k];
    m_sendNs[k] = now;
  }
  body += "]";
  m_submitted += batch.count;
  ++m_posts;
  try {
    const dev::rpc::HttpReply reply = client.post("/", body);
    Json::Value answers;
    // A reply that is not a JSON array with status 200 says nothing about single transactions, so
    // the whole batch counts as refused.
    if (reply.status != 200 || !parseJson(reply.body, answers) || !answers.isArray()) {
      m_refused += batch.count;
      noteError("HTTP " + std::to_string(reply.status) + ": " + reply.body.substr(0, 200));
      return;
    }
    for (const Json::Value& answer : answers) {
      const Json::Value& id = answer["id"];
      if (!id.isIntegral() || id.asLargestUInt() >= m_total) continue;
      const size_t k = static_cast<size_t>(id.asLargestUInt());
      if (answer["result"].isString()) {
        m_acceptedFlag[k] = 1;
        ++m_accepted;
      } else {
        ++m_refused;
        noteError(compact(answer["error"]));
      }
    }
  } catch (const std::exception& e) {
    m_refused += batch.count;
    noteError(e.what());
  }
}

void Run::pollOnce(dev::rpc::HttpClient& client) {
  Json::Value status;
  const dev::rpc::HttpReply reply = client.post("/", rpcRequest("status", Json::Value(), 1));
  if (!parseJson(reply.body, status) || !status["result"]["index"].isIntegral()) {
    throw std::runtime_error("status: " + reply.body.substr(0, 200));
  }
  const unsigned long long index = status["result"]["index"].asLargestUInt();
  const uint64_t final = finalOf(status["result"]);
  if (m_tip.load() == 0) {
    // The first look: the run's transactions are in no block up to here.
    m_tip = index;
    m_finalTip = final;
    return;
  }
  followFinal(client, final);
  walkBlocks(client, index, -1);
}

uint64_t Run::finalOf(const Json::Value& status) {
  const Json::Value& finalIndex = status["finalIndex"];
  if (!finalIndex.isIntegral()) return 0;
  m_followsFinality = true;
  return finalIndex.asLargestUInt();
}

void Run::followFinal(dev::rpc::HttpClient& client, uint64_t final) {
  // Blocks that became final since the last look: what they carry is final
  // now (whichever block carried it when it was first seen).
  for (; m_finalTip < final && !m_stopPoller.load(); ++m_finalTip) {
    Json::Value params(Json::arrayValue);
    params.append(Json::UInt64(m_finalTip + 1));
    params.append(false);
    Json::Value block;
    const dev::rpc::HttpReply got = client.post("/", rpcRequest("getBlockByIndex", params, 1));
    if (!parseJson(got.body, block) || !block["result"].isObject()) break;
    const int64_t seen = nanosSince(m_start);
    for (const Json::Value& hash : block["result"]["transactions"]) {
      if (!hash.isString()) continue;
      const auto found = m_index.find(dev::utils::bytes<32>(hash.asString()));
      if (found == m_index.end() || m_finalNs[found->second] != 0) continue;
      m_finalNs[found->second] = seen;
      ++m_final;
    }
  }
}

void Run::walkBlocks(dev::rpc::HttpClient& client, unsigned long long index, int64_t seenNs) {
  for (unsigned long long next = m_tip.load() + 1; next <= index && !m_stopPoller.load(); ++next) {
    // The block's light form: its transactions as their hashes only, which
    // is all the follower needs and a small part of the whole block's JSON.
    Json::Value params(Json::arrayValue);
    params.append(Json::UInt64(next));
    params.append(false);
    Json::Value block;
    const dev::rpc::HttpReply got = client.post("/", rpcRequest("getBlockByIndex", params, 1));
    if (!parseJson(got.body, block) || !block["result"].isObject()) break;
    const int64_t seen = seenNs >= 0 ? seenNs : nanosSince(m_start);
    for (const Json::Value& hash : block["result"]["transactions"]) {
      if (!hash.isString()) continue;
      const auto found = m_index.find(dev::utils::bytes<32>(hash.asString()));
      if (found == m_index.end() || m_commitNs[found->second] != 0) continue;
      m_commitNs[found->second] = seen;
      m_lastCommitNs = seen;
      ++m_committed;
    }
    m_tip = next;
  }
}

std::unique_ptr<dev::rpc::WsClient> Run::subscribe() {
  std::string host;
  uint16_t port = 0;
  dev::rpc::parseHttpUrl(m_plan.urls.front(), host, port);
  auto ws = std::make_unique<dev::rpc::WsClient>(host, port, c_requestTimeout);
  try {
    ws->connect(c_loadSubscriptionPath);
    Json::Value params(Json::arrayValue);
    params.append("newBlocks");
    ws->send(rpcRequest("subscribe", params, 1));
    const std::optional<std::string> answer = ws->read(c_requestTimeout);
    Json::Value parsed;
    if (!answer || !parseJson(*answer, parsed) || !parsed["result"].isString())
      throw std::runtime_error("subscribe: " + (answer ? answer->substr(0, 200) : "no answer"));
    return ws;
  } catch (const std::exception& e) {
    std::cerr << "load: no block notifications (" << e.what() << "), polling every "
              << c_pollInterval.count() << " ms" << std::endl;
    return nullptr;
  }
}

void Run::followOnce(dev::rpc::WsClient& ws, dev::rpc::HttpClient& client) {
  const std::optional<std::string> text = ws.read(c_pollInterval);
  if (!text) return;
  const int64_t seen = nanosSince(m_start);
  Json::Value message;
  if (!parseJson(*text, message)) return;
  const Json::Value& notice = message["params"]["result"];
  if (message["method"].asString() != "subscription") return;
  if (notice["type"].asString() == "removed") {
    // A fork switch: the blocks that take the removed ones' places are read
    // again when told.
    for (const Json::Value& removed : notice["blocks"]) {
      const unsigned long long index = removed["index"].asLargestUInt();
      if (index > 0 && index <= m_tip.load()) m_tip = index - 1;
    }
    return;
  }
  if (notice["type"].asString() != "block" || !notice["index"].isIntegral()) return;
  walkBlocks(client, notice["index"].asLargestUInt(), seen);
  // Each block notice names the final index after it.
  followFinal(client, finalOf(notice));
}

void Run::pollLoop() {
  std::unique_ptr<dev::rpc::HttpClient> client = clientFor(m_plan.urls.front());
  std::unique_ptr<dev::rpc::WsClient> ws = subscribe();
  m_fromNotifications = ws != nullptr;
  while (!m_stopPoller.load()) {
    try {
      if (ws) {
        // The tip before anything is sent, then every block told.
        if (m_tip.load() == 0) pollOnce(*client);
        followOnce(*ws, *client);
        continue;
      }
      pollOnce(*client);
    } catch (const std::exception& e) {
      noteError(std::string(ws ? "block notifications: " : "poll: ") + e.what());
      if (ws) {
        ws.reset();
        m_fromNotifications = false;
        continue;
      }
    }
    if (!sleepUntil(Clock::now() + c_pollInterval, m_stopPoller)) break;
  }
}

// Needs senders and poller joined, since it reads their slots without a lock. The request id is a
// position in open, not the transaction number k, so an answer leads straight to its entry in
// found.
void Run::finalCheck() {
  // Each accepted transaction the poller has not seen in a block starts out
  // unknown; a node can only raise it to pending or committed.
  std::vector<size_t> open;
  for (size_t k = 0; k < m_total; ++k) {
    if (m_acceptedFlag[k] && m_commitNs[k] == 0) open.push_back(k);
  }
  std::vector<Finding> found(open.size(), Finding::Unknown);
  std::vector<std::string> urls;
  for (const std::string& url : m_plan.urls) {
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
  }
  for (const std::string& url : urls) {
    std::unique_ptr<dev::rpc::HttpClient> client = clientFor(url);
    std::vector<size_t> ask;  // indices into `open`
    for (size_t i = 0; i < open.size(); ++i) {
      if (found[i] != Finding::Committed) ask.push_back(i);
    }
    for (size_t first = 0; first < ask.size(); first += c_maxBatch) {
      const size_t last = std::min(ask.size(), first + c_maxBatch);
      std::string body = "[";
      for (size_t j = first; j < last; ++j) {
        Json::Value params(Json::arrayValue);
        params.append(m_hashes[open[ask[j]]].toString(true));
        if (j != first) body += ",";
        body += rpcRequest("getTransaction", params, static_cast<int64_t>(ask[j]));
      }
      body += "]";
      Json::Value answers;
      try {
        const dev::rpc::HttpReply reply = client->post("/", body);
        if (!parseJson(reply.body, answers) || !answers.isArray()) {
          noteError("final check: " + url + ": " + reply.body.substr(0, 200));
          continue;
        }
      } catch (const std::exception& e) {
        // A node that cannot be reached (or times out) would cost the
        // timeout once per batch: the other nodes answer for it.
        noteError("final check: " + url + ": " + e.what());
        break;
      }
      for (const Json::Value& answer : answers) {
        const Json::Value& id = answer["id"];
        const Json::Value& result = answer["result"];
        if (!id.isIntegral() || id.asLargestUInt() >= open.size() || !result.isObject()) continue;
        Finding& f = found[static_cast<size_t>(id.asLargestUInt())];
        // Committed wins whatever the order of the nodes: pending from one and a block hash from
        // the next ends as committed. A result that is not an object leaves the finding as it was.
        if (result.isMember("blockHash")) {
          f = Finding::Committed;
        } else if (result["pending"].isBool() && result["pending"].asBool() &&
                   f == Finding::Unknown) {
          f = Finding::Pending;
        }
      }
    }
  }
  m_checked = FinalCounts{};
  for (const Finding f : found) {
    if (f == Finding::Committed) ++m_checked.committed;
    if (f == Finding::Pending) ++m_checked.pending;
    // No node reported it pending or in a block, which includes the case where nodes could not be
    // reached.
    if (f == Finding::Unknown) ++m_checked.lost;
  }
}

LoadReport Run::report() const {
  LoadReport r;
  r.submitted = m_submitted.load();
  r.accepted = m_accepted.load();
  r.seen = m_committed.load();
  r.committed = r.seen + m_checked.committed;
  r.pending = m_checked.pending;
  r.lost = m_checked.lost;
  const int64_t last = m_lastCommitNs.load();
  r.windowSeconds = last > m_sendStartNs ? static_cast<double>(last - m_sendStartNs) / 1e9 : 0;
  std::vector<double> latencies;
  for (size_t k = 0; k < m_total; ++k) {
    if (m_acceptedFlag[k] && m_commitNs[k] != 0) {
      latencies.push_back(static_cast<double>(m_commitNs[k] - m_sendNs[k]) / 1e9);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  r.p50 = percentile(latencies, 50);
  r.p99 = percentile(latencies, 99);
  r.latencySource = m_fromNotifications.load() ? "notifications" : "polling";
  std::vector<double> toFinal;
  for (size_t k = 0; k < m_total; ++k) {
    if (m_acceptedFlag[k] && m_finalNs[k] != 0) {
      toFinal.push_back(static_cast<double>(m_finalNs[k] - m_sendNs[k]) / 1e9);
    }
  }
  std::sort(toFinal.begin(), toFinal.end());
  r.final = m_final.load();
  r.finalP50 = percentile(toFinal, 50);
  r.finalP99 = percentile(toFinal, 99);
  r.firstError = m_firstError;
  return r;
}

std::string Run::progress() const {
  std::ostringstream out;
  out << "load: "
      << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - m_start).count()
      << " s, sent " << m_submitted.load() << " in " << m_posts.load() << " requests, accepted "
      << m_accepted.load() << ", refused " << m_refused.load() << ", committed "
      << m_committed.load() << ", final " << m_final.load() << ", tip " << m_tip.load();
  return out.str();
}

}  // namespace

LoadReport runLoad(const LoadPlan& plan, SignalWaiter& signals) {
  Run run(plan);
  std::cerr << "load: sealing " << plan.total() << " transactions" << std::endl;
  run.seal();
  run.startPoller();
  bool interrupted = false;
  // Let the poller learn the tip before anything is sent.
  interrupted = signals.wait(std::chrono::milliseconds(2 * c_pollInterval)) != 0;
  if (!interrupted) run.startSenders();
  while (!interrupted && !run.sendersDone()) {
    interrupted = signals.wait(std::chrono::seconds(1)) != 0;
    std::cerr << run.progress() << std::endl;
  }
  run.stopSenders();
  const auto drainEnd = Clock::now() + std::chrono::seconds(plan.drainSeconds);
  while (!interrupted &&
         (run.committed() < run.accepted() ||
          (run.followsFinality() && run.finalized() < run.committed())) &&
         Clock::now() < drainEnd) {
    interrupted = signals.wait(std::chrono::seconds(1)) != 0;
    std::cerr << run.progress() << std::endl;
  }
  run.stopPoller();
  run.finalCheck();
  return run.report();
}

int loadCommand(int argc, const char* const* argv) {
  po::options_description options("load options");
  const LoadPlan d;
  // clang-format off
  options.add_options()
      ("rpc", po::value<std::string>()->required(), "JSON-RPC URLs of the nodes, comma-separated")
      ("rate", po::value<double>()->required(), "transactions per second over all nodes")
      ("seconds", po::value<int64_t>()->required(), "length of the timed window")
      ("keys", po::value<int64_t>()->default_value(d.keys), "number of signing keys")
      ("threads", po::value<int64_t>(), "sending threads (default: one per URL, at least 2)")
      ("drain", po::value<int64_t>()->default_value(d.drainSeconds),
       "seconds to wait for commits after the window");
  // clang-format on
  po::variables_map values;
  if (!parseFlags(argc, argv, "tarnwick load --rpc URL[,URL...] --rate R --seconds S [--keys K]",
                  options, values)) {
    return c_exitOk;
  }
  LoadPlan plan;
  plan.urls = splitUrls(values["rpc"].as<std::string>());
  plan.rate = values["rate"].as<double>();
  // The negated form also refuses NaN, for which the comparison is false.
  if (!(plan.rate > 0)) throw UsageError("rate must be above 0");
  plan.seconds =
      static_cast<int>(checkRange("seconds", values["seconds"].as<int64_t>(), 1, c_maxLoadSeconds));
  plan.keys = static_cast<int>(checkRange("keys", values["keys"].as<int64_t>(), 1, c_maxLoadKeys));
  // No default_value() for this flag, because the default depends on the URLs: one URL gives 2
  // threads and three give 3.
  const int64_t threads = values.count("threads")
                              ? values["threads"].as<int64_t>()
                              : std::max<int64_t>(2, static_cast<int64_t>(plan.urls.size()));
  plan.threads = static_cast<int>(checkRange("threads", threads, 1, c_maxLoadThreads));
  plan.drainSeconds =
      static_cast<int>(checkRange("drain", values["drain"].as<int64_t>(), 0, c_maxDrainSeconds));
  // Checked in double before total() converts the product, so an infinite or huge rate is refused
  // here.
  if (plan.rate * plan.seconds > static_cast<double>(c_maxLoadTransactions)) {
    throw UsageError("rate x seconds must be at most " + std::to_string(c_maxLoadTransactions));
  }
  if (plan.total() == 0) throw UsageError("rate x seconds gives no transaction");
  SignalWaiter signals;
  const LoadReport report = runLoad(plan, signals);
  std::cout << formatReport(report);
  // Transactions still pending or refused do not fail the command; only accepted ones that no node
  // could account for do.
  return report.lost == 0 ? c_exitOk : c_exitFailure;
}

}  // namespace cli
}  // namespace dev
