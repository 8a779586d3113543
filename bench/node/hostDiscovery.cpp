// Hosts that find each other through discovery: the time until eight hosts
// on loopback, seven of which know only the first as their bootstrap node,
// form a full mesh of TCP sessions (short table and policy intervals).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/classInstance.h"
#include "p2p/host.h"

namespace {

using namespace std::chrono_literals;

// A host with its external channels, key and stop flag (the host goes first).
struct DiscoveringHost {
  DiscoveringHost(int n, const std::vector<std::string>& bootstrap) {
    dev::p2p::HostOptions o;
    o.bindAddress = "127.0.0.1";
    o.policyInterval = 20ms;
    o.connectCooldown = 200ms;
    o.table.findNodeInterval = 20ms;
    o.table.revalidateInterval = 50ms;
    dev::utils::bytes<64> id;
    id[0] = static_cast<uint8_t>(n);
    id[63] = 7;
    host = std::make_shared<dev::p2p::Host>(id, bootstrap, 0, 0, key.get(), &blocks, &blockInvs,
                                            &getBlocks, &transactions, &votes, &punishes, &stopFlag,
                                            o);
  }
  ~DiscoveringHost() { host.reset(); }

  dev::p2p::BlockChannel blocks;
  dev::p2p::HeaderChannel blockInvs, getBlocks;
  dev::p2p::TransactionChannel transactions;
  dev::p2p::VoteChannel votes;
  dev::p2p::PunishChannel punishes;
  std::unique_ptr<dev::crypto::SKey> key{classInstance::skeyInstance()};
  bool stopFlag = false;
  std::shared_ptr<dev::p2p::Host> host;
};

void hostMeshThroughDiscovery(benchmark::State& state) {
  constexpr size_t c_hosts = 8;
  for (auto _ : state) {
    std::vector<std::unique_ptr<DiscoveringHost>> hosts;
    hosts.push_back(std::make_unique<DiscoveringHost>(1, std::vector<std::string>{}));
    const std::vector<std::string> bootstrap = {hosts[0]->host->enode()};
    for (size_t i = 1; i < c_hosts; ++i) {
      hosts.push_back(std::make_unique<DiscoveringHost>(static_cast<int>(i + 1), bootstrap));
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& h : hosts) h->host->start_network();
    const auto deadline = start + 30s;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      done = true;
      for (auto& h : hosts) done = done && h->host->peerCount() == c_hosts - 1;
      if (!done) std::this_thread::sleep_for(200us);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!done) state.SkipWithError("no full mesh");
  }
}
BENCHMARK(hostMeshThroughDiscovery)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
