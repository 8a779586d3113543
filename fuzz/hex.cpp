// Hex text as it arrives in JSON records and key files: bytes<32>/bytes<64>
// parsing never fails, and the text form of whatever was read reads back to
// the same value; hexToUint64 agrees with uint64ToHex on its own output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/bytes.h"
#include "utils/utils.h"

namespace {
template <size_t N>
void roundTrip(const std::string& text) {
  dev::utils::bytes<N> value(text);
  const std::string hex = value.toString(true);
  if (hex.size() != 2 + 2 * N || dev::utils::bytes<N>(hex) != value) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  roundTrip<32>(text);
  roundTrip<64>(text);
  const uint64_t v = dev::utils::hexToUint64(text);
  if (dev::utils::hexToUint64(dev::utils::uint64ToHex(v, true)) != v) std::abort();
  return 0;
}
