// Discovery: datagrams the handler gets through per second (no socket), and
// the time until N stacks on loopback, one of them the bootstrap node, all
// hold each other in their tables (as far as the 16-entry buckets allow)
// with 50 ms worker intervals.
#include "p2p/discovery.h"

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "crypto/Key.h"
#include "utils/utils.h"

namespace {

using namespace dev::p2p;

class NullSink : public DatagramSink {
 public:
  bool send(udp_package) override { return true; }
};

dev::utils::bytes<64> randomId() {
  dev::utils::bytes<64> id;
  dev::utils::Rando::fill_random(id.data(), id.size());
  return id;
}

// One handler with a table of `known` nodes; the benchmark hands it the
// datagram of `type` from one of them.
void handleDatagrams(benchmark::State& state, int type, int known) {
  dev::crypto::Key key;
  NodeInfo self(randomId(), "127.0.0.1", 30303, 30303);
  NullSink sink;
  std::atomic<bool> stop{false};
  Table table(&self, {}, &sink, nullptr, &key, &stop);
  std::string senderUrl;
  for (int i = 0; i < known; ++i) {
    auto info =
        std::make_shared<NodeInfo>(randomId(), "10.0.0." + std::to_string(i + 1), 30400, 30400);
    senderUrl = info->enode;
    table.addSeenNode(std::make_shared<Node>(info), true);
  }
  Discovery handler(&self, &table, &sink);
  const SerializedMessage datagram = Message(type, senderUrl).serialized();
  const std::string ip = "10.0.0." + std::to_string(known);
  // A find-node is answered only once the sender has answered a ping: the
  // first one is dropped (and pinged), the Pong bonds the sender.
  handler.handle_udp_package(Message(FindnodePacket, senderUrl).serialized(), ip, 30400);
  handler.handle_udp_package(Message(PongPacket, senderUrl).serialized(), ip, 30400);
  for (auto _ : state) handler.handle_udp_package(datagram, ip, 30400);
  state.SetItemsProcessed(state.iterations());
}

void discoveryHandlePing(benchmark::State& state) { handleDatagrams(state, PingPacket, 1); }
void discoveryHandleFindnode(benchmark::State& state) {
  handleDatagrams(state, FindnodePacket, 64);
}

void discoveryStacksKnowEachOther(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const int logLevel = FLAGS_minloglevel;
  FLAGS_minloglevel = google::GLOG_WARNING;  // one "Listening" line per stack otherwise
  dev::crypto::Key key;
  TableOptions options;
  options.findNodeInterval = options.revalidateInterval = options.storageInterval =
      std::chrono::milliseconds(50);
  for (auto _ : state) {
    std::vector<std::unique_ptr<DiscoveryStack>> stacks;
    for (size_t i = 0; i < count; ++i) {
      std::vector<std::string> bootstrap;
      if (i > 0) bootstrap.push_back(stacks[0]->self->enode);
      stacks.push_back(
          std::make_unique<DiscoveryStack>(randomId(), "127.0.0.1", bootstrap, &key, options));
    }
    // A bucket keeps at most 16 entries, so a stack can hold every other
    // stack only as far as its buckets allow: the target is that fill.
    std::vector<unsigned> target(count, 0);
    for (size_t i = 0; i < count; ++i) {
      unsigned perBucket[c_bucketCount] = {0};
      for (size_t j = 0; j < count; ++j) {
        if (i == j) continue;
        ++perBucket[Table::bucketIndexAtDistance(
            logDist(&key, stacks[i]->self->id, stacks[j]->self->id))];
      }
      for (unsigned n : perBucket) target[i] += std::min<unsigned>(n, c_bucketSize);
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& s : stacks) s->start();
    const auto deadline = start + std::chrono::seconds(120);
    auto done = [&] {
      for (size_t i = 0; i < count; ++i) {
        if (stacks[i]->table->nodeCount() != target[i]) return false;
      }
      return true;
    };
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!done()) state.SkipWithError("stacks did not converge within 120 s");
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    stacks.clear();
  }
  FLAGS_minloglevel = logLevel;
}

}  // namespace

BENCHMARK(discoveryHandlePing);
BENCHMARK(discoveryHandleFindnode);
BENCHMARK(discoveryStacksKnowEachOther)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
