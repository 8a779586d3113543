#include "node/Admission.h"

#include <glog/logging.h>

#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/blockchain.h"
#include "node/ChainIndex.h"
#include "utils/LogLimiter.h"

namespace dev {
namespace node {

Admitter::Admitter(core::Blockchain& chain, ChainIndex& index, core::VerifierPool& verifiers,
                   core::SignatureCache& signatures, crypto::KeyFace* key, p2p::Host& host,
                   const std::atomic<bool>& stopping,
                   std::function<void(const p2p::SessionPtr&)> notePeer)
    : m_chain(chain),
      m_index(index),
      m_verifiers(verifiers),
      m_signatures(signatures),
      m_key(key),
      m_host(host),
      m_stopping(stopping),
      m_notePeer(std::move(notePeer)) {}

template <class T>
Admission Admitter::admit(core::Pool<T>& pool, const std::shared_ptr<T>& item) {
  return admitAll(pool, std::vector<std::shared_ptr<T>>{item}).front();
}

template <class T>
std::vector<Admission> Admitter::admitAll(core::Pool<T>& pool,
                                          const std::vector<std::shared_ptr<T>>& items,
                                          bool fromPeers) {
  std::vector<Admission> out(items.size(), Admission::Added);
  // What a block already carries is not checked at all. Every peer relays
  // what it pooled, so most of a burst from peers is copies of pooled items,
  // which cost a pool lookup here instead of an index lookup and a hash.
  std::vector<std::shared_ptr<T>> candidates;
  std::vector<size_t> at;
  candidates.reserve(items.size());
  at.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if constexpr (std::is_same<T, core::Vote>::value) {
      // Only the validators' votes count: any other is refused before its
      // seal is looked at, never pooled, relayed or proposed.
      if (!m_chain.engine().isValidator(items[i]->publicKey)) {
        out[i] = Admission::NotValidator;
        ++m_votesNotValidator;
        continue;
      }
    }
    if (fromPeers && pool.holdsCopyOf(*items[i])) {
      out[i] = Admission::Known;
    } else if (m_index.isIncluded(items[i]->hash)) {
      out[i] = Admission::Included;
    } else {
      candidates.push_back(items[i]);
      at.push_back(i);
    }
  }
  if (candidates.empty()) return out;
  // One seal is checked here; a burst is spread over the verifier pool.
  const std::vector<core::PoolAddResult> results =
      pool.addItems(candidates, candidates.size() > 1 ? &m_verifiers : nullptr, &m_signatures);
  for (size_t j = 0; j < candidates.size(); ++j) {
    Admission& admission = out[at[j]];
    switch (results[j]) {
      case core::PoolAddResult::Known:
        admission = Admission::Known;
        break;
      case core::PoolAddResult::Full:
        admission = Admission::Full;
        break;
      case core::PoolAddResult::BadSeal:
        admission = Admission::BadSeal;
        break;
      case core::PoolAddResult::TooLarge:
        admission = Admission::TooLarge;
        break;
      case core::PoolAddResult::Added:
        // The chain thread may have indexed a block carrying the item
        // between the first look and the pooling; it removes a stored
        // block's items from the pools after indexing them, so one of the
        // two sees the other.
        if (m_index.isIncluded(candidates[j]->hash)) {
          pool.removeItem(candidates[j]);
          admission = Admission::Included;
        }
        break;
    }
  }
  return out;
}

Admission Admitter::admitPunish(const std::shared_ptr<core::Punish>& punish) {
  if (m_index.isIncluded(punish->hash)) return Admission::Included;
  if (m_chain.punishPool().contains(punish->hash)) return Admission::Known;
  if (!punish->verifySeal(m_key)) return Admission::BadSeal;
  if (!m_chain.engine().validatePunish(punish)) return Admission::BadEvidence;
  // The engine already punished the suspect for this height.
  if (m_chain.engine().hasPunish(punish).second >= 1) return Admission::Included;
  return admit(m_chain.punishPool(), punish);
}

template <class T>
void Admitter::serveBursts(
    p2p::BatchQueue<T>& channel,
    const std::function<std::vector<Admission>(const std::vector<std::shared_ptr<T>>&)>& admitItems,
    const char* kind) {
  p2p::RecordBatch<T> received;
  std::vector<std::shared_ptr<T>> items;
  std::vector<std::shared_ptr<T>> added;
  p2p::Host::Holders holders;
  std::unordered_map<utils::bytes<32>, size_t, utils::h256_hash> addedAt;
  while (channel.pop(received)) {
    items.clear();
    added.clear();
    holders.clear();
    addedAt.clear();
    const p2p::Session* noted = nullptr;
    for (auto& record : received) {
      // A burst mostly comes from a few sessions, in runs.
      if (record.first.get() != noted) {
        m_notePeer(record.first);
        noted = record.first.get();
      }
      items.push_back(std::move(record.second));
    }
    const std::vector<Admission> admissions = admitItems(items);
    for (size_t i = 0; i < items.size(); ++i) {
      const Admission admission = admissions[i];
      if (admission == Admission::Full) {
        // Refused, not lost: the sender still has it, and clients asking
        // this node directly get the refusal.
        LOG_EVERY_N(WARNING, 1000) << "Dropped a " << kind << " from a peer: the pool is full ("
                                   << google::COUNTER << " so far)";
      }
      if (admission == Admission::NotValidator) {
        LOG_LIMITED(WARNING, "dropped record")
            << "Dropped a " << kind << " from a peer: its key "
            << items[i]->publicKey.toString(false).substr(0, 8) << " is not a validator's";
      }
      if (admission == Admission::BadSeal || admission == Admission::BadEvidence) {
        LOG_LIMITED(WARNING, "dropped record")
            << "Dropped a " << kind << " from a peer: "
            << (admission == Admission::BadSeal ? "its seal does not verify"
                                                : "its evidence does not hold")
            << ", hash " << items[i]->hash.toString(false).substr(0, 8);
      }
      if (admission == Admission::Added) {
        addedAt.emplace(items[i]->hash, added.size());
        holders.emplace_back(added.size(), received[i].first.get());
        added.push_back(items[i]);
      }
    }
    // Peers relay what they pooled, so a burst may carry a record from
    // several of them: each such peer has it and is not sent it again.
    for (size_t i = 0; i < items.size(); ++i) {
      if (admissions[i] != Admission::Known) continue;
      const auto at = addedAt.find(items[i]->hash);
      if (at != addedAt.end()) holders.emplace_back(at->second, received[i].first.get());
    }
    // Serialised once each and handed to every session together, except
    // the ones that sent it. The burst holds its sessions until then, so a
    // holder cannot name a newer session at its address.
    if (!added.empty() && !m_stopping) m_host.broadcast(added, holders);
    received.clear();
  }
}

// The kinds a node admits.
template Admission Admitter::admit(core::Pool<core::Transaction>&,
                                   const std::shared_ptr<core::Transaction>&);
template Admission Admitter::admit(core::Pool<core::Vote>&, const std::shared_ptr<core::Vote>&);
template Admission Admitter::admit(core::Pool<core::Punish>&, const std::shared_ptr<core::Punish>&);
template std::vector<Admission> Admitter::admitAll(
    core::Pool<core::Transaction>&, const std::vector<std::shared_ptr<core::Transaction>>&, bool);
template std::vector<Admission> Admitter::admitAll(core::Pool<core::Vote>&,
                                                   const std::vector<std::shared_ptr<core::Vote>>&,
                                                   bool);
template void Admitter::serveBursts(p2p::BatchQueue<core::Transaction>&,
                                    const std::function<std::vector<Admission>(
                                        const std::vector<std::shared_ptr<core::Transaction>>&)>&,
                                    const char*);
template void Admitter::serveBursts(
    p2p::BatchQueue<core::Vote>&,
    const std::function<std::vector<Admission>(const std::vector<std::shared_ptr<core::Vote>>&)>&,
    const char*);
template void Admitter::serveBursts(
    p2p::BatchQueue<core::Punish>&,
    const std::function<std::vector<Admission>(const std::vector<std::shared_ptr<core::Punish>>&)>&,
    const char*);

}  // namespace node
}  // namespace dev
