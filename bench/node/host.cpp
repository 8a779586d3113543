// Peer connections over loopback: throughput between two hosts, broadcast
// latency, handshakes per second, memory per idle session and the time eight
// hosts take to form a full mesh.
#include "p2p/host.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/classInstance.h"
#include "p2p/block_wire.h"

namespace {

using dev::p2p::Host;
using dev::p2p::HostOptions;
using namespace std::chrono_literals;

HostOptions benchOptions() {
  HostOptions o;
  o.bindAddress = "127.0.0.1";
  o.policyInterval = 20ms;
  o.connectCooldown = 200ms;
  return o;
}

dev::utils::bytes<64> benchId(int n) {
  dev::utils::bytes<64> id;
  id[0] = static_cast<uint8_t>(n);
  id[1] = static_cast<uint8_t>(n >> 8);
  id[63] = 1;
  return id;
}

// How a node's consumer takes transactions: in bursts, as the node does, or
// one record at a time from the record channel.
enum class Delivery { Batches, Records };

// How sessions are secured: the plain handshake, or TLS bound to a fresh
// node key.
enum class Security { Plain, Tls };

// A started host whose inbound transactions and blocks are counted by
// consumer threads.
struct Node {
  explicit Node(int n, HostOptions options = benchOptions(), Delivery delivery = Delivery::Batches,
                Security security = Security::Plain) {
    id = benchId(n);
    if (security == Security::Tls) {
      key = std::make_unique<dev::crypto::SKey>();
      key->randomInit();
      id = key->getPublicKey();
      std::string error;
      options.tls = dev::p2p::TlsIdentity::create(key.get(), &error);
    } else {
      key.reset(classInstance::skeyInstance());
    }
    host =
        std::make_shared<Host>(id, std::vector<std::string>{}, 0, 0, key.get(), &blocks, &blockInvs,
                               &getBlocks, &transactions, &votes, &punishes, &stopFlag, options);
    if (delivery == Delivery::Batches) {
      dev::p2p::BatchQueues batches;
      batches.transactions = &transactionBatches;
      host->setBatchQueues(batches);
    }
    host->start_network();
    consumers.emplace_back([this] {
      std::pair<dev::p2p::SessionPtr, std::shared_ptr<dev::core::Transaction>> v;
      while (transactions.pop(v) == boost::fibers::channel_op_status::success) ++received;
    });
    consumers.emplace_back([this] {
      dev::p2p::RecordBatch<dev::core::Transaction> v;
      while (transactionBatches.pop(v)) {
        received += v.size();
      }
    });
    consumers.emplace_back([this] {
      std::pair<dev::p2p::SessionPtr, std::shared_ptr<dev::core::Block>> v;
      while (blocks.pop(v) == boost::fibers::channel_op_status::success) ++received;
    });
  }
  ~Node() {
    host.reset();
    transactions.close();
    transactionBatches.close();
    blocks.close();
    for (auto& t : consumers) t.join();
  }
  dev::p2p::BlockChannel blocks;
  dev::p2p::HeaderChannel blockInvs, getBlocks;
  dev::p2p::TransactionChannel transactions;
  dev::p2p::TransactionBatchQueue transactionBatches;
  dev::p2p::VoteChannel votes;
  dev::p2p::PunishChannel punishes;
  std::unique_ptr<dev::crypto::SKey> key;
  dev::utils::bytes<64> id;
  bool stopFlag = false;
  std::shared_ptr<Host> host;
  std::atomic<uint64_t> received{0};
  std::vector<std::thread> consumers;
};

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50us);
  }
  return true;
}

// Connects `from` to every node in `to` and waits for the sessions.
bool link(Node& from, std::vector<std::unique_ptr<Node>>& to) {
  for (auto& n : to) from.host->addNode(n->host->enode());
  return waitFor([&] { return from.host->peerCount() == to.size(); });
}

// A record of about `size` bytes in its message: one transaction (its
// smallest record, some 200 bytes), or a block of such transactions.
std::unique_ptr<dev::p2p::TCPMessage> messageOfSize(size_t size) {
  auto tx = classInstance::transactionInstance(c_transactionData);
  auto one = std::make_unique<dev::p2p::NewTransactionMsg>(::NewTransactionPacket, "", 0, tx);
  const size_t txBytes = static_cast<size_t>(one->serialized().second);
  if (size <= txBytes + 64) return one;
  auto block = classInstance::blockInstance();
  std::vector<std::shared_ptr<dev::core::Transaction>> txs(size / txBytes, tx);
  block->setTransactions(txs);
  return std::make_unique<dev::p2p::NewBlockMsg>(::NewBlockPacket, "", 0, block);
}

// Records from one host to another: the sender hands each record to
// tcpSend (which serialises it and queues it on the session), the receiver's
// consumer takes it, parsed: transactions in bursts as the node takes them
// (hostThroughput) or one at a time from the record channel
// (hostThroughputRecords), blocks from their record channel. Set-up is
// outside the clock; each iteration is a batch of records, all received.
// hostThroughputTls is hostThroughput over TLS sessions (peer-security =
// tls); run both in one go to compare, e.g.
// --benchmark_filter='hostThroughput(Tls)?/'.
void throughput(benchmark::State& state, Delivery delivery, Security security = Security::Plain) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<std::unique_ptr<Node>> a;
  a.push_back(std::make_unique<Node>(1, benchOptions(), delivery, security));
  Node b(2, benchOptions(), Delivery::Batches, security);
  if (!link(b, a)) {
    state.SkipWithError("no session");
    return;
  }
  auto session = *b.host->peerSession(a[0]->id);
  const auto message = messageOfSize(size);
  message->from = b.host->enode();
  const size_t messageBytes = static_cast<size_t>(message->serialized().second);
  const size_t queueLimit = (64u << 20) - messageBytes - 16;
  const uint64_t batch = size > 100000 ? 16 : 2000;
  uint64_t sent = 0;
  const double cpuStart = processCpuSeconds();
  for (auto _ : state) {
    for (uint64_t i = 0; i < batch; ++i) {
      // Stays under the session's write queue cap.
      while (session->queuedBytes() > queueLimit) std::this_thread::yield();
      if (!b.host->tcpSend(session, *message)) {
        state.SkipWithError("send refused");
        return;
      }
    }
    sent += batch;
    if (!waitFor([&] { return a[0]->received.load() >= sent; })) {
      state.SkipWithError("records lost");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * messageBytes));
  state.counters["message_bytes"] = static_cast<double>(messageBytes);
  // CPU of every thread of both hosts and their consumers, per record: what
  // the stream costs, whatever else the machine runs.
  state.counters["process_cpu_us_per_msg"] =
      (processCpuSeconds() - cpuStart) * 1e6 / static_cast<double>(std::max<uint64_t>(sent, 1));
}
void hostThroughput(benchmark::State& state) { throughput(state, Delivery::Batches); }
void hostThroughputRecords(benchmark::State& state) { throughput(state, Delivery::Records); }
BENCHMARK(hostThroughput)->Arg(200)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(hostThroughputRecords)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);
void hostThroughputTls(benchmark::State& state) {
  throughput(state, Delivery::Batches, Security::Tls);
}
BENCHMARK(hostThroughputTls)->Arg(200)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// What each record costs outside the host, for comparison with the above:
// serialising it into its message (tcpSend) and parsing it back (the
// delivery lane).
void hostRecordSerialize(benchmark::State& state) {
  const auto message = messageOfSize(static_cast<size_t>(state.range(0)));
  int64_t bytes = 0;
  for (auto _ : state) {
    const auto s = message->serialized();
    bytes += s.second;
    benchmark::DoNotOptimize(s.first.get());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(hostRecordSerialize)->Arg(200)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Second argument 1: a block read as the delivery lane reads it
// (readBlockMessage); 0: through the message class.
void hostRecordParse(benchmark::State& state) {
  const auto message = messageOfSize(static_cast<size_t>(state.range(0)));
  const auto s = message->serialized();
  const bool block = state.range(0) > 100000;
  const bool lane = state.range(1) != 0;
  for (auto _ : state) {
    if (block && lane) {
      auto parsed = dev::p2p::readBlockMessage(s.first.get(), static_cast<size_t>(s.second));
      benchmark::DoNotOptimize(parsed.get());
    } else if (block) {
      dev::p2p::NewBlockMsg parsed(s.first.get(), s.second);
      benchmark::DoNotOptimize(parsed.block.get());
    } else {
      dev::p2p::NewTransactionMsg parsed(s.first.get(), s.second);
      benchmark::DoNotOptimize(parsed.transaction.get());
    }
  }
  state.SetBytesProcessed(state.iterations() * s.second);
}
BENCHMARK(hostRecordParse)
    ->Args({200, 0})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1})
    ->Unit(benchmark::kMicrosecond);

void hostBroadcastLatency(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  HostOptions o = benchOptions();
  o.outboundTarget = peers;
  Node source(1, o);
  std::vector<std::unique_ptr<Node>> others;
  for (int i = 0; i < peers; ++i) others.push_back(std::make_unique<Node>(100 + i));
  if (!link(source, others)) {
    state.SkipWithError("no sessions");
    return;
  }
  auto tx = classInstance::transactionInstance(c_transactionData);
  uint64_t sent = 0;
  for (auto _ : state) {
    source.host->outTransactions.push(tx);
    ++sent;
    for (auto& n : others) waitFor([&] { return n->received.load() >= sent; });
  }
}
BENCHMARK(hostBroadcastLatency)->Arg(7)->Arg(22)->UseRealTime()->Unit(benchmark::kMicrosecond);

int dial(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the auth of node n and reads the 5-byte acknowledgement.
bool handshakeAs(int fd, int n) {
  const std::string auth = dev::p2p::NodeInfo(benchId(n), "127.0.0.1", 40000, 40000).enode;
  if (::send(fd, auth.data(), auth.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(auth.size())) {
    return false;
  }
  char ack[5];
  size_t have = 0;
  while (have < 5) {
    const ssize_t r = ::recv(fd, ack + have, 5 - have, 0);
    if (r <= 0) return false;
    have += static_cast<size_t>(r);
  }
  return true;
}

void hostHandshakes(benchmark::State& state) {
  Node host(1);
  int n = 1000;
  for (auto _ : state) {
    const int fd = dial(host.host->listenPort());
    if (fd < 0 || !handshakeAs(fd, ++n)) {
      state.SkipWithError("handshake failed");
      break;
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(hostHandshakes)->UseRealTime()->Unit(benchmark::kMicrosecond);

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void hostIdleSessionMemory(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  HostOptions o = benchOptions();
  o.inboundFactor = count;  // room for every session
  for (auto _ : state) {
    Node host(1, o);
    std::vector<int> fds;
    const size_t before = residentBytes();
    for (int i = 0; i < count; ++i) {
      const int fd = dial(host.host->listenPort());
      if (fd < 0 || !handshakeAs(fd, 2000 + i)) break;
      fds.push_back(fd);
    }
    waitFor([&] { return host.host->peerCount() == fds.size(); });
    const size_t after = residentBytes();
    state.counters["sessions"] = static_cast<double>(host.host->peerCount());
    state.counters["rss_KB_per_session"] =
        static_cast<double>(after - before) / 1024.0 / std::max<size_t>(fds.size(), 1);
    for (int fd : fds) ::close(fd);
  }
}
BENCHMARK(hostIdleSessionMemory)->Arg(200)->Iterations(1)->UseRealTime();

void hostMeshFormation(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i < 8; ++i) nodes.push_back(std::make_unique<Node>(10 + i));
    const auto start = std::chrono::steady_clock::now();
    for (auto& x : nodes) {
      for (auto& y : nodes) {
        if (x != y) x->host->addNode(y->host->enode());
      }
    }
    const bool done = waitFor([&] {
      for (auto& x : nodes) {
        if (x->host->peerCount() != 7) return false;
      }
      return true;
    });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!done) state.SkipWithError("no full mesh");
  }
}
BENCHMARK(hostMeshFormation)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
