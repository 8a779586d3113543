#include "node/ItemFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dev {
namespace node {

namespace {

// The hash's first two 64-bit words: the two hashes of double hashing. The
// second is made odd so that the probes of one hash never repeat a step.
void probeBase(const utils::bytes<32>& hash, uint64_t& h1, uint64_t& h2) {
  std::memcpy(&h1, hash.data(), 8);
  std::memcpy(&h2, hash.data() + 8, 8);
  h2 |= 1;
}

// Maps a 64-bit value onto [0, n) by its high bits (no division).
uint64_t reduce(uint64_t value, uint64_t n) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(value) * n) >> 64);
}

}  // namespace

ItemFilter::ItemFilter(uint64_t firstPlannedItems) {
  addFilter(std::max<uint64_t>(firstPlannedItems, 1), c_firstFalsePositiveRate);
}

void ItemFilter::addFilter(uint64_t planned, double rate) {
  const double ln2 = std::log(2.0);
  Filter filter;
  filter.planned = planned;
  filter.bits = std::max<uint64_t>(
      64, static_cast<uint64_t>(std::ceil(planned * -std::log(rate) / (ln2 * ln2))));
  filter.probes = std::max<uint32_t>(
      1, static_cast<uint32_t>(std::lround(double(filter.bits) / double(planned) * ln2)));
  filter.words.assign((filter.bits + 63) / 64, 0);
  m_filters.push_back(std::move(filter));
  m_lastRate = rate;
}

bool ItemFilter::contains(const Filter& filter, uint64_t h1, uint64_t h2) {
  uint64_t g = h1;
  for (uint32_t i = 0; i < filter.probes; ++i, g += h2) {
    const uint64_t bit = reduce(g, filter.bits);
    if ((filter.words[bit >> 6] & (uint64_t(1) << (bit & 63))) == 0) return false;
  }
  return true;
}

bool ItemFilter::mayContain(const utils::bytes<32>& hash) const {
  uint64_t h1, h2;
  probeBase(hash, h1, h2);
  // The newest filter holds the most items: ask it first.
  for (auto it = m_filters.rbegin(); it != m_filters.rend(); ++it)
    if (contains(*it, h1, h2)) return true;
  return false;
}

bool ItemFilter::add(const utils::bytes<32>& hash) {
  if (mayContain(hash)) return false;
  if (m_filters.back().added >= m_filters.back().planned)
    addFilter(m_filters.back().planned * 2, m_lastRate * c_tighteningRatio);
  Filter& filter = m_filters.back();
  uint64_t h1, h2;
  probeBase(hash, h1, h2);
  uint64_t g = h1;
  for (uint32_t i = 0; i < filter.probes; ++i, g += h2) {
    const uint64_t bit = reduce(g, filter.bits);
    filter.words[bit >> 6] |= uint64_t(1) << (bit & 63);
  }
  ++filter.added;
  ++m_count;
  return true;
}

size_t ItemFilter::memoryBytes() const {
  size_t total = 0;
  for (const Filter& filter : m_filters) total += filter.words.size() * sizeof(uint64_t);
  return total;
}

}  // namespace node
}  // namespace dev
