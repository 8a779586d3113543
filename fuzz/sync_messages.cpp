// Sync messages as peers send them (status answers, block requests, sync
// blocks), parsed as the host parses them and fed to the synchroniser's
// decisions together with ticks, departures and the chain's verdicts. The
// decisions stay within their bounds whatever arrives: never more requests
// in flight or blocks held than the constants allow, every request for 1 to
// c_syncBatchBlocks blocks, and stores handed on in rising index order.
//
// Input: a sequence of steps. Each step is one byte of operation, one byte
// of peer (0-3) and, for messages, two bytes of length and that many bytes
// of message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "node/SyncFetcher.h"
#include "p2p/message.h"

namespace {

using dev::node::SyncActions;
using dev::node::SyncFetcher;
using dev::node::SyncTime;

void check(bool condition) {
  if (!condition) std::abort();
}

void checkActions(const SyncFetcher& fetcher, const SyncActions& actions, uint64_t& lastStored,
                  uint64_t& lastGeneration) {
  check(fetcher.requestsInFlight() <= dev::node::c_syncRequestsInFlight);
  check(fetcher.bufferedBlocks() <= dev::node::c_syncBufferedBlocks);
  for (const auto& request : actions.blockRequests)
    check(request.count >= 1 && request.count <= dev::node::c_syncBatchBlocks);
  for (const auto& store : actions.stores) {
    const uint64_t index = store.block->getIndex();
    if (store.generation == lastGeneration) check(index > lastStored);
    lastGeneration = store.generation;
    lastStored = index;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const peers[] = {"aa", "bb", "cc", "dd"};
  SyncFetcher fetcher;
  SyncTime now = SyncTime() + std::chrono::hours(1);
  uint64_t local = 1;
  uint64_t lastStored = 0;
  uint64_t lastGeneration = 0;
  std::vector<std::string> live(peers, peers + 4);
  std::vector<dev::node::SyncStore> pending;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t op = data[at] % 8;
    const std::string peer = peers[data[at + 1] % 4];
    at += 2;
    std::string message;
    if (op <= 2) {
      if (at + 2 > size) break;
      const size_t length = (size_t(data[at]) << 8 | data[at + 1]);
      at += 2;
      const size_t n = std::min(length, size - at);
      message.assign(reinterpret_cast<const char*>(data + at), n);
      at += n;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    const int length = static_cast<int>(message.size());
    SyncActions actions;
    switch (op) {
      case 0: {  // a status answer
        dev::p2p::ResponseSyncMsg response(bytes, length);
        fetcher.onStatus(peer, response.ledgerIndex, now);
        break;
      }
      case 1: {  // a sync block
        dev::p2p::SyncBlockMsg block(bytes, length);
        check(block.block != nullptr);
        fetcher.onBlock(peer, block.block, now, actions);
        break;
      }
      case 2: {  // a request: its fields must read back whatever the bytes
        dev::p2p::RequestSyncMsg request(bytes, length);
        check(request.header != nullptr);
        break;
      }
      case 3:
      case 4: {
        // A tick, with time moving and the local index following the stores.
        now += std::chrono::milliseconds(100 * (data[at - 1] % 64));
        fetcher.tick(now, local, static_cast<dev::core::SyncStatus>(data[at - 1] % 3), live,
                     actions);
        break;
      }
      case 5: {  // the chain's verdict on the oldest store handed on
        if (pending.empty()) break;
        const dev::node::SyncStore store = pending.front();
        pending.erase(pending.begin());
        const int result = data[at - 1] % 4 == 0   ? dev::core::BadSeal
                           : data[at - 1] % 4 == 1 ? dev::core::UnknownParent
                                                   : dev::core::Valid;
        if (result == dev::core::Valid && store.block->getIndex() == local + 1) ++local;
        fetcher.onStored(store, result, now, actions);
        break;
      }
      case 6:  // a peer leaves or comes back
        if (live.size() == 4)
          live.erase(live.begin() + (data[at - 1] % 4));
        else
          live.assign(peers, peers + 4);
        break;
      case 7:
        fetcher.onMissingParent(local + 1, now);
        break;
    }
    checkActions(fetcher, actions, lastStored, lastGeneration);
    for (const auto& store : actions.stores)
      if (pending.size() < 4 * dev::node::c_syncBufferedBlocks) pending.push_back(store);
  }
  return 0;
}
