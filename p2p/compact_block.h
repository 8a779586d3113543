// Blocks relayed in compact form: a stored block goes to a peer as its sealed
// header, the hashes of its transactions and its (few) votes and
// punishments; the peer rebuilds it from the transactions it holds pooled and
// asks the sender only for those it lacks. The decisions (who is sent what,
// when to ask, whom to ask next) are node/CompactRelay.h's; this unit writes
// and reads the two messages.
//
// The exchange (A stored the block, B is its peer):
//   A -> B  CompactBlock{Announce}: header, transaction hashes, votes, punishments
//   B       rebuilds the block from its pool; if it holds every transaction it
//           stores it, and nothing more is sent
//   B -> A  BlockRequest{positions}: the positions of the transactions B lacks
//   A -> B  CompactBlock{Items}: the header and those transactions, same order
//   B -> A  BlockRequest{whole}: when B lacks all of them, or more than
//           c_compactMaxMissing
//   A -> B  NewBlockMsg (type 7): the block, as a whole block is always sent
//   A -> B  CompactBlock{NotHeld}: A has no such block (B asks another peer)
//
// Bytes on the wire (protocol-buffer encoding; "len" is a varint length; a
// field with a zero value is not written). An announcement, type 12
// (BlockInvProto):
//   0x08 0x0c                 field 1, type 12
//   0x12 len <from>           field 2, the sender's enode URL
//   0x1a len <header>         field 3, the sealed BlockheaderProto
//   (kind 0, Announce: field 4 not written)
//   0x2a len <n x 32 bytes>   field 5, the transactions' hashes in block order,
//                             one after another (left out when n is 0)
//   0x32 len <VoteProto>      field 6, once per vote (sealed), in block order
//   0x3a len <PunishProto>    field 7, once per punishment (sealed), in order
// An answer with transactions, type 12:
//   0x08 0x0c, 0x12 len <from>, 0x1a len <header>
//   0x20 0x01                 field 4, kind 1 (Items)
//   0x42 len <varints>        field 8, the positions (packed varints,
//                             strictly ascending, each below n)
//   0x4a len <TransactionProto>  field 9, once per position, in the same order
// An answer for a block the sender does not hold, type 12:
//   0x08 0x0c, 0x12 len <from>, 0x1a len <header>, 0x20 0x02 (kind 2, NotHeld)
// A request, type 13 (GetBlockProto):
//   0x08 0x0d                 field 1, type 13
//   0x12 len <from>           field 2
//   0x1a len <header>         field 3, the announced header (its hash names the block)
//   0x22 len <varints>        field 4, the positions wanted (packed, ascending)
//   or 0x28 0x01              field 5, whole: the whole block
// On a session each message is framed and followed by "\r\n"; the readers
// take the frame body with or without those two bytes.
//
// Thread safety: plain functions and values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Block.h"
#include "core/Blockheader.h"
#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "p2p/message.h"
#include "utils/bytes.h"

namespace dev {
namespace p2p {

// Most transactions a compact block lists; a larger block is sent whole.
constexpr size_t c_compactMaxTransactions = 1u << 18;
// Most votes, and most punishments, a compact block carries.
constexpr size_t c_compactMaxRecords = 4096;
// Most transactions one request asks for (and one answer carries); a peer
// lacking more asks for the whole block.
constexpr size_t c_compactMaxMissing = 8192;

enum class CompactKind : uint32_t { Announce = 0, Items = 1, NotHeld = 2 };

// A message of type 12 (BlockInvPacket), as written and as read.
struct CompactBlock {
  CompactKind kind = CompactKind::Announce;
  std::string from;
  std::shared_ptr<core::Blockheader> header;  // never null once read
  // Announce.
  std::vector<utils::bytes<32>> transactionHashes;
  std::vector<std::shared_ptr<core::Vote>> votes;
  std::vector<std::shared_ptr<core::Punish>> punishes;
  // Items.
  std::vector<uint32_t> positions;
  std::vector<std::shared_ptr<core::Transaction>> transactions;
  // Bytes of the message as received (0 for one built here).
  size_t wireBytes = 0;
};

// A message of type 13 (GetBlockPacket).
struct BlockRequest {
  std::string from;
  std::shared_ptr<core::Blockheader> header;  // never null once read
  std::vector<uint32_t> positions;            // empty when whole
  bool whole = false;
};

// The announcement of a stored block.
CompactBlock compactAnnouncement(const core::Block& block);

SerializedMessage writeCompactBlock(const std::string& from, const CompactBlock& message);
SerializedMessage writeBlockRequest(const std::string& from, const BlockRequest& request);

// Null when the bytes are refused: not a whole message of the layout above
// (with or without the frame's "\r\n"), another type, an unknown kind, a
// header or record that does not decode, a hash field not a multiple of 32
// bytes, more than the bounds above, positions not strictly ascending, or
// positions and transactions of different counts. A refused header or
// record logs as its decoder does.
std::shared_ptr<CompactBlock> readCompactBlock(const unsigned char* data, size_t length);
// Null when refused: no header, positions not strictly ascending or more
// than c_compactMaxMissing, neither positions nor whole, or both.
std::shared_ptr<BlockRequest> readBlockRequest(const unsigned char* data, size_t length);

}  // namespace p2p
}  // namespace dev
