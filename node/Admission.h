// How a node takes items (transactions, votes, punishments) offered to it:
// by a JSON-RPC client, by a peer in a burst, or made by the node itself.
//
// Admitter decides, per item and in order, what becomes of it: an item a
// block of the preferred chain already carries is a replay (Included); one
// the pool holds is Known; the rest are checked (seals on the verifier pool
// when there are several, what verified entering the signature cache) and
// pooled unless the pool is full. Punishments also have their evidence
// checked against the engine.
//
// Threads: none of its own. The RPC workers (sendTransaction), the node's
// burst threads (serveBursts, one per kind, started and joined by the node's
// runtime in node/Node.cpp) and the chain thread (own votes, punishments for
// an equivocation) call it at the same time.
//
// Owner: the node's runtime; it uses the blockchain, the chain index, the
// verifier pool, the signature cache and the host the runtime owns, all of
// which outlive it.
//
// Thread safety: every operation may run on any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "core/Pool.h"
#include "core/Punish.h"
#include "crypto/KeyFace.h"
#include "p2p/host.h"

namespace dev {
namespace core {
class Blockchain;
class SignatureCache;
class VerifierPool;
}  // namespace core
namespace node {

class ChainIndex;

// How a node takes an item offered to it (over RPC or from a peer).
enum class Admission {
  Added,         // pooled now (and relayed)
  Known,         // already pooled; nothing changes
  Included,      // already in a block of the preferred chain: a replay
  Full,          // the pool is full
  BadSeal,       // its hash or signature does not verify
  BadEvidence,   // a punishment whose evidence does not hold
  TooLarge,      // larger than a pool takes (or a vote text past its bound)
  NotValidator,  // a vote whose key is not one of the network's validators
  NotRunning,
  NotDurable,  // not written to the transaction journal; not taken
};

class Admitter {
 public:
  // notePeer is told of every session a burst came from (see serveBursts).
  Admitter(core::Blockchain& chain, ChainIndex& index, core::VerifierPool& verifiers,
           core::SignatureCache& signatures, crypto::KeyFace* key, p2p::Host& host,
           const std::atomic<bool>& stopping, std::function<void(const p2p::SessionPtr&)> notePeer);

  // Admission of one item (the node's own vote, a punishment).
  template <class T>
  Admission admit(core::Pool<T>& pool, const std::shared_ptr<T>& item);
  // Admits a burst as one batch: one verdict per item, in order. A burst
  // from peers (fromPeers) answers Known for a copy of a pooled item without
  // looking further: only what is Added matters to its relay.
  template <class T>
  std::vector<Admission> admitAll(core::Pool<T>& pool, const std::vector<std::shared_ptr<T>>& items,
                                  bool fromPeers = false);
  Admission admitPunish(const std::shared_ptr<core::Punish>& punish);
  // Votes refused so far because their key is not a validator's.
  uint64_t votesNotValidator() const { return m_votesNotValidator.load(); }

  // The loop of one burst thread: takes the bursts of one kind from peers
  // until the queue closes, admits each as one batch (admitItems) and
  // relays what was taken in one broadcast, to every session but those that
  // sent it. `kind` names the item in log lines ("transaction", ...).
  template <class T>
  void serveBursts(
      p2p::BatchQueue<T>& queue,
      const std::function<std::vector<Admission>(const std::vector<std::shared_ptr<T>>&)>&
          admitItems,
      const char* kind);

 private:
  core::Blockchain& m_chain;
  ChainIndex& m_index;
  core::VerifierPool& m_verifiers;
  core::SignatureCache& m_signatures;
  crypto::KeyFace* m_key;
  p2p::Host& m_host;
  const std::atomic<bool>& m_stopping;
  std::function<void(const p2p::SessionPtr&)> m_notePeer;
  std::atomic<uint64_t> m_votesNotValidator{0};
};

}  // namespace node
}  // namespace dev
