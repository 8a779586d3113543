// Block messages (NewBlockMessageProto, types 7 and 11) written and read
// without building the protocol-buffer tree: a block of thousands of
// transactions is otherwise thousands of message objects and four heap
// strings per transaction, built and freed for every send and every receipt.
// Transaction messages (NewTransactionMessageProto, type 5), which every node
// relays and receives from each of its peers, are written and read the same
// way.
//
// writeBlockMessage produces exactly the bytes the protocol-buffer library
// serialises for the same message (fields in number order, zero scalars and
// empty byte fields left out, a present block and header always written).
// Transactions are written by hand; the header, votes and punishments, which
// a block holds few of, go through their own messages.
//
// readBlockMessage reads the block of a received block message the way the
// library's parser and Block::fromProto read it. It decodes transactions by
// hand when the message has the layout writeBlockMessage produces (each
// field once and in order, every fixed-width field at its width), with or
// without the frame's trailing "\r\n"; anything else (unknown or repeated
// fields, other widths, a message cut short, a refused item) is handed to
// the library's block decoding (Block::fromBytes) of the block field, so the
// result, and every WARNING line, is the same as with the library alone.
// Both walk the bytes of the header and items before the parser builds
// anything from them, with the bounds Block::fromBytes applies: a hostile
// message is refused before it can make the parser allocate without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Block.h"
#include "p2p/message.h"

namespace dev {
namespace p2p {

// The fields of a record message (type 1, from 2, ttl 3, the record 4: the
// layout of block and punishment messages) as the library's parser reads
// them, found without building anything. As with the parser, the last value
// of a scalar field wins, a field of another wire type is skipped as
// unknown, and reading stops at the first bytes that do not parse (the
// frame's trailing "\r\n"), keeping what came before. The record field may
// come in several parts, which the parser merges; a part cut short by the end
// of the bytes runs to their end, as far as the parser would read it.
struct RecordMessageFields {
  int32_t type = 0;  // as validMessageType gives it
  std::string from;
  uint32_t ttl = 0;
  std::vector<std::pair<const unsigned char*, size_t>> recordParts;

  // The parts one after another: an encoding the parser reads as the merged
  // record.
  std::string recordBytes() const;
};
RecordMessageFields readRecordMessage(const unsigned char* data, size_t length);

// The serialised message {type, from, ttl, block}; a null block leaves field
// 4 out. The type is written as validMessageType(type).
SerializedMessage writeBlockMessage(int32_t type, const std::string& from, uint32_t ttl,
                                    const core::Block* block);

// The block of a serialised block message (or frame body), as
// NewBlockMsg(data, length).block reads it: never null; an all-default block
// when the message holds none or its block is refused.
std::shared_ptr<core::Block> readBlockMessage(const unsigned char* data, size_t length);

// The hand decoder alone: the block, or null when the message is not in the
// written layout or the block would be refused (nothing is logged then).
std::shared_ptr<core::Block> readBlockMessageFast(const unsigned char* data, size_t length);

// The same through the library's block decoding: Block::fromBytes of the
// block field's bytes (an all-default block when it refuses them, with its
// WARNING lines); what readBlockMessage falls back to.
std::shared_ptr<core::Block> readBlockMessageSlow(const unsigned char* data, size_t length);

// The serialised message {type, from, ttl, transaction} (sealed), in the
// library's bytes; a null transaction leaves field 4 out. The type is
// written as validMessageType(type).
SerializedMessage writeTransactionMessage(int32_t type, const std::string& from, uint32_t ttl,
                                          const core::Transaction* transaction);

// The transaction of a serialised transaction message (NewTransactionMessageProto,
// type 5) or frame body, as NewTransactionMsg(data, length).transaction reads
// it: decoded by hand when the message has the layout the library writes
// (fields 1 to 4 each at most once and in order, the transaction sealed with
// every field at its width, nothing after it but the frame's "\r\n"), by
// the library otherwise. Never null.
std::shared_ptr<core::Transaction> readTransactionMessage(const unsigned char* data, size_t length);
// The hand decoder alone: null when the message is not in that layout.
std::shared_ptr<core::Transaction> readTransactionMessageFast(const unsigned char* data,
                                                              size_t length);

}  // namespace p2p
}  // namespace dev
