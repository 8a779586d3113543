// A host with its external channels, key and stop flag, for tests and
// measurements: ports chosen by the OS, short intervals.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "p2p/host.h"
#include "tests/p2p/IdentityKey.h"

namespace p2ptest {

inline dev::p2p::HostOptions fastOptions() {
  dev::p2p::HostOptions o;
  o.bindAddress = "127.0.0.1";
  o.handshakeStepTime = std::chrono::milliseconds(1000);
  o.policyInterval = std::chrono::milliseconds(50);
  o.connectCooldown = std::chrono::milliseconds(200);
  o.connectTimeout = std::chrono::milliseconds(1000);
  return o;
}

// Members are declared so that the host goes first.
struct HostHarness {
  explicit HostHarness(const dev::utils::bytes<64>& id,
                       dev::p2p::HostOptions options = fastOptions(),
                       const std::vector<std::string>& bootstrap = {}, bool stop = false)
      : stopFlag(stop) {
    host =
        std::make_shared<dev::p2p::Host>(id, bootstrap, 0, 0, &key, &blocks, &blockInvs, &getBlocks,
                                         &transactions, &votes, &punishes, &stopFlag, options);
  }
  ~HostHarness() { host.reset(); }
  // Transactions, votes and punishments then come in bursts (before start).
  bool takeBatches() {
    dev::p2p::BatchQueues channels;
    channels.transactions = &transactionBatches;
    channels.votes = &voteBatches;
    channels.punishes = &punishBatches;
    return host->setBatchQueues(channels);
  }

  dev::p2p::BlockChannel blocks;
  dev::p2p::HeaderChannel blockInvs;
  dev::p2p::HeaderChannel getBlocks;
  dev::p2p::TransactionChannel transactions;
  dev::p2p::VoteChannel votes;
  dev::p2p::PunishChannel punishes;
  dev::p2p::TransactionBatchQueue transactionBatches;
  dev::p2p::VoteBatchQueue voteBatches;
  dev::p2p::PunishBatchQueue punishBatches;
  IdentityKey key;
  bool stopFlag = false;
  std::shared_ptr<dev::p2p::Host> host;
};

inline dev::utils::bytes<64> testId(int n) {
  dev::utils::bytes<64> id;
  id[0] = static_cast<uint8_t>(n);
  id[63] = static_cast<uint8_t>(n + 1);
  return id;
}

}  // namespace p2ptest
