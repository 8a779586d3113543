// The node's side of its JSON-RPC methods (node/NodeRpc.h): answers them from
// the runtime while the node runs, and as "not running" before start() and
// after stop().
//
// It also holds the slot of the runtime: install() puts a started runtime
// in, take() takes it out for stopping. Every reader holds the slot's mutex
// shared for the length of one call; install() and take() hold it
// exclusively only to swap the pointer, never while anything runs that could
// block on the runtime's threads. Between install() and take() the runtime
// may be stopped (runtime()->stopAndJoin()) by the node's controlling thread
// without the mutex: only that thread installs or takes.
//
// Threads: none; the methods run on the RPC server's workers and on any
// thread that calls Node::handleRpc() or Node::status(). Owner: Node::Impl.
//
// Thread safety: every operation may run on any thread, except install(),
// take() and runtime(), which only the node's controlling thread calls.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "node/NodeMetrics.h"
#include "node/NodeRpc.h"
#include "node/Runtime.h"

namespace dev {
namespace node {

class RpcBackend : public NodeRpcBackend {
 public:
  void install(std::unique_ptr<Runtime> runtime, const std::string& enode);
  std::unique_ptr<Runtime> take();
  // The installed runtime, or null.
  Runtime* runtime() const;
  std::string enode() const;
  // What one scrape of the metrics reads (zeros while not running).
  NodeScrape scrape() const;

  bool running() const override;
  NodeStatus status() const override;
  // The peers' burst admission: seals checked together on the verifier pool
  // (one alone on this thread), then one relay of what was taken, in order.
  std::vector<Admission> submitTransactions(
      const std::vector<std::shared_ptr<core::Transaction>>& transactions) override;
  std::optional<TransactionLocation> findTransaction(const utils::bytes<32>& hash) const override;
  std::shared_ptr<core::Block> preferredBlockAt(uint64_t index) const override;
  std::shared_ptr<core::Block> finalBlock() const override;
  std::shared_ptr<core::Block> blockByHash(const utils::bytes<32>& hash) const override;
  std::vector<PeerInfo> peers() const override;
  bool removePeer(const std::string& enode) override;
  bool addPeer(const std::string& enode) override;

 private:
  mutable std::shared_mutex m_mutex;
  std::unique_ptr<Runtime> m_runtime;
  std::string m_enode;  // under m_mutex
};

}  // namespace node
}  // namespace dev
