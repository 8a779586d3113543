// Compact block messages (types 12 and 13) as peers send them, read as the
// host reads them. Whatever is accepted writes back to bytes that read again
// to the same fields; an answer with transactions and a request always hold
// strictly ascending positions within the bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/compact_block.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool ascending(const std::vector<uint32_t>& positions) {
  for (size_t i = 1; i < positions.size(); ++i)
    if (positions[i] <= positions[i - 1]) return false;
  return true;
}

void compactBlock(const uint8_t* data, size_t size) {
  auto read = dev::p2p::readCompactBlock(data, size);
  if (!read) return;
  check(read->header != nullptr);
  check(read->transactionHashes.size() <= dev::p2p::c_compactMaxTransactions);
  check(read->positions.size() == read->transactions.size());
  check(read->positions.size() <= dev::p2p::c_compactMaxMissing && ascending(read->positions));
  const auto bytes = dev::p2p::writeCompactBlock(read->from, *read);
  auto again = dev::p2p::readCompactBlock(bytes.first.get(), static_cast<size_t>(bytes.second));
  check(again != nullptr);
  check(again->kind == read->kind && again->from == read->from);
  check(again->header->getHash() == read->header->getHash());
  check(again->transactionHashes == read->transactionHashes);
  check(again->positions == read->positions);
  check(again->votes.size() == read->votes.size() &&
        again->punishes.size() == read->punishes.size());
  for (size_t i = 0; i < read->transactions.size(); ++i)
    check(again->transactions[i]->hash == read->transactions[i]->hash);
}

void blockRequest(const uint8_t* data, size_t size) {
  auto read = dev::p2p::readBlockRequest(data, size);
  if (!read) return;
  check(read->header != nullptr);
  check(read->whole == read->positions.empty());
  check(read->positions.size() <= dev::p2p::c_compactMaxMissing && ascending(read->positions));
  const auto bytes = dev::p2p::writeBlockRequest(read->from, *read);
  auto again = dev::p2p::readBlockRequest(bytes.first.get(), static_cast<size_t>(bytes.second));
  check(again != nullptr);
  check(again->whole == read->whole && again->positions == read->positions);
  check(again->header->getHash() == read->header->getHash());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  compactBlock(data, size);
  blockRequest(data, size);
  return 0;
}
