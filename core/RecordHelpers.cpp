/*
 * Checks a block's encoded bytes in two passes without building records: walkBlockFields tests
 * framing, item sizes and item count, then walkBlockItems descends into the items.
 */
#include "core/RecordHelpers.h"

#include "core/Block.h"

namespace dev {
namespace core {
namespace records {

std::string walkBlockFields(const uint8_t* p, const uint8_t* end, BlockWalk& walk) {
  while (p < end) {
    uint64_t tag = 0;
    uint64_t length = 0;
    if (!readVarint(p, end, tag)) return "bytes do not parse";
    const uint64_t field = tag >> 3;
    if ((tag & 7) != 2 || field < 1 || field > 4) {
      return "field " + std::to_string(field) + " of wire type " + std::to_string(tag & 7) +
             " is not a block field";
    }
    // Comparing with the bytes left, before p moves, keeps p within end; computing p + length
    // first could overflow.
    if (!readVarint(p, end, length) || length > static_cast<uint64_t>(end - p)) {
      return "bytes do not parse";
    }
    p += length;
    // The header is exempt from the item size and count limits.
    if (field == 1) continue;
    if (length < c_minSealedItemBytes) {
      return "an item of " + std::to_string(length) + " bytes cannot be sealed";
    }
    if (++walk.items > c_maxBlockItems) {
      return "more than " + std::to_string(c_maxBlockItems) + " items";
    }
  }
  return std::string();
}

// Needs bytes that walkBlockFields accepted: the reads go unchecked, and the field number, known
// to be 1 to 4, indexes c_kinds. Tag 18 is field 2, so index 1, a vote.
void walkBlockItems(const uint8_t* p, const uint8_t* end, BlockWalk& walk) {
  static constexpr MessageKind c_kinds[] = {MessageKind::Header, MessageKind::Vote,
                                            MessageKind::Transaction, MessageKind::Punish};
  while (p < end && walk.nested.parses) {
    uint64_t tag = 0;
    uint64_t length = 0;
    (void)readVarint(p, end, tag);
    (void)readVarint(p, end, length);
    walkMessage(c_kinds[(tag >> 3) - 1], p, p + length, walk.nested);
    p += length;
  }
}

}  // namespace records
}  // namespace core
}  // namespace dev
