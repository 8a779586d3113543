// An approximate-membership filter over 32-byte item hashes: says whether a
// hash may have been added, with no false negatives and a small rate of
// false positives.
//
// Item hashes are SHA-256 outputs, so the bit positions come straight from
// the hash bytes (double hashing over its first two 64-bit words), without
// hashing again. The filter grows without a cap: it is a list of Bloom
// filters, each planned for twice the items of the one before and with a
// tighter false-positive rate (ratio c_tighteningRatio), so that the rates of
// all of them together stay below c_firstFalsePositiveRate / (1 - ratio) =
// 1 % however many items are added.
//
// Memory: the first filter takes ln(1/p)/ln(2)^2 = 12.9 bits per planned item
// (p = 0.2 %, 9 probes); each later one 0.46 bits per item more (13.4, 13.8,
// ...; 16.2 at the eighth, which is planned for 8.4 million items with the
// default first count). A new filter is allocated in full when the last one
// reaches its planned count, so right after a growth up to twice those bits
// per added item are held.
//
// Not safe for concurrent use: the owner serialises add() against every
// other call (mayContain() calls may run together).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/bytes.h"

namespace dev {
namespace node {

// Items the first filter is planned for.
constexpr uint64_t c_firstPlannedItems = uint64_t(1) << 16;
// False-positive rate of the first filter at its planned count.
constexpr double c_firstFalsePositiveRate = 0.002;
// Each later filter's planned rate is the previous one's times this.
constexpr double c_tighteningRatio = 0.8;

class ItemFilter {
 public:
  explicit ItemFilter(uint64_t firstPlannedItems = c_firstPlannedItems);

  // Adds the hash and returns true; a hash the filter may already contain is
  // not added again (false).
  bool add(const dev::utils::bytes<32>& hash);
  // False only when the hash was never added.
  bool mayContain(const dev::utils::bytes<32>& hash) const;

  // Hashes added (a hash the filter already seemed to contain counts once).
  uint64_t count() const { return m_count; }
  // Bloom filters in the list (one to start with).
  size_t filters() const { return m_filters.size(); }
  // Bytes held by the filters' bits.
  size_t memoryBytes() const;

 private:
  struct Filter {
    uint64_t planned = 0;
    uint64_t added = 0;
    uint64_t bits = 0;
    uint32_t probes = 0;
    std::vector<uint64_t> words;
  };

  void addFilter(uint64_t planned, double rate);
  static bool contains(const Filter& filter, uint64_t h1, uint64_t h2);

  std::vector<Filter> m_filters;
  double m_lastRate = 0;
  uint64_t m_count = 0;
};

}  // namespace node
}  // namespace dev
