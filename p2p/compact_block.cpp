/*
 * Turns compact block messages and block requests into protocol-buffer bytes and back. The writers
 * fill a message object and hand it to one serialising helper, which places the bytes in a pooled
 * buffer. They apply no limits of their own, so a caller that mixes fields of different kinds gets
 * bytes the readers refuse. The readers parse first, then check type, header, field mix and
 * counts, and return null at the first failure, so a non-null result has passed every check here.
 * No state is kept between calls apart from the buffer pool.
 */
#include "p2p/compact_block.h"

#include <cstring>

#include "p2p/buffer_pool.h"
#include "p2p/codec/ztTcpCodec.h"
#include "proto/message.pb.h"

namespace dev {
namespace p2p {

namespace {

// ByteSizeLong must run first, with no change to the message in between: the array serialiser
// relies on the sizes it caches. The pooled array may be larger than asked for, so the returned
// size, not the capacity, marks the end of the message.
SerializedMessage serialize(const google::protobuf::MessageLite& message) {
  const size_t size = message.ByteSizeLong();
  std::shared_ptr<unsigned char> buffer = pooledBuffer(size);
  message.SerializeWithCachedSizesToArray(buffer.get());
  return {buffer, static_cast<int>(size)};
}

// The whole bytes, or the bytes less the frame's trailing "\r\n".
template <class Proto>
bool parseWhole(Proto& proto, const unsigned char* data, size_t length) {
  // The length limit also keeps the casts to int below in range.
  if (data == nullptr || length == 0 || length > ZtTcpCodec::maxFrameLength) return false;
  if (proto.ParseFromArray(data, static_cast<int>(length))) return true;
  // With the ending left on, '\r' (0x0D) reads as field 1 with a four-byte value, and only '\n'
  // follows, so the first parse fails and this second one drops both bytes.
  if (length >= 2 && data[length - 2] == '\r' && data[length - 1] == '\n') {
    proto.Clear();
    return proto.ParseFromArray(data, static_cast<int>(length - 2));
  }
  return false;
}

// Strictly rising, so duplicates fail too: 3, 5, 5 stops at the third value. Empty and
// single-element lists pass.
template <class Positions>
bool ascending(const Positions& positions) {
  for (int i = 1; i < positions.size(); ++i)
    if (positions.Get(i) <= positions.Get(i - 1)) return false;
  return true;
}

// An absent header and a refused one both give null, so callers need a single check.
std::shared_ptr<core::Blockheader> readHeader(bool present, const BlockheaderProto& message) {
  if (!present) return nullptr;
  auto header = std::make_shared<core::Blockheader>(0, 0, utils::bytes<64>());
  if (!header->fromProto(message)) return nullptr;
  return header;
}

}  // namespace

// Hashes follow the block's transaction order. Positions and transactions stay empty, as
// readCompactBlock requires of an announcement.
CompactBlock compactAnnouncement(const core::Block& block) {
  CompactBlock message;
  message.kind = CompactKind::Announce;
  message.header = block.header;
  message.transactionHashes.reserve(block.getTransactions().size());
  for (const auto& transaction : block.getTransactions())
    message.transactionHashes.push_back(transaction->hash);
  message.votes = block.getVotes();
  message.punishes = block.getPunishes();
  return message;
}

SerializedMessage writeCompactBlock(const std::string& from, const CompactBlock& message) {
  BlockInvProto proto;
  proto.set_type(BlockInvPacket);
  proto.set_from(from);
  // The set_allocated and AddAllocated calls pass ownership to the message, which frees the
  // objects with itself.
  if (message.header) proto.set_allocated_header(message.header->toProto(true));
  proto.set_kind(static_cast<uint32_t>(message.kind));
  // Hashes are packed end to end without separators: three of them make one 96-byte field.
  if (!message.transactionHashes.empty()) {
    std::string* hashes = proto.mutable_transactionhashes();
    hashes->resize(message.transactionHashes.size() * 32);
    char* out = &(*hashes)[0];
    for (const auto& hash : message.transactionHashes) {
      std::memcpy(out, hash.data(), 32);
      out += 32;
    }
  }
  for (const auto& vote : message.votes) proto.mutable_votes()->AddAllocated(vote->toProto(true));
  for (const auto& punish : message.punishes)
    proto.mutable_punishes()->AddAllocated(punish->toProto(true));
  for (uint32_t position : message.positions) proto.add_positions(position);
  for (const auto& transaction : message.transactions)
    transaction->fillProto(proto.add_transactions(), true);
  return serialize(proto);
}

SerializedMessage writeBlockRequest(const std::string& from, const BlockRequest& request) {
  GetBlockProto proto;
  proto.set_type(GetBlockPacket);
  proto.set_from(from);
  if (request.header) proto.set_allocated_header(request.header->toProto(true));
  for (uint32_t position : request.positions) proto.add_positions(position);
  proto.set_whole(request.whole);
  return serialize(proto);
}

std::shared_ptr<CompactBlock> readCompactBlock(const unsigned char* data, size_t length) {
  BlockInvProto proto;
  if (!parseWhole(proto, data, length)) return nullptr;
  if (validMessageType(proto.type()) != BlockInvPacket) return nullptr;
  // Checked before the cast below, so larger numbers never become a CompactKind.
  if (proto.kind() > static_cast<uint32_t>(CompactKind::NotHeld)) return nullptr;
  auto message = std::make_shared<CompactBlock>();
  message->kind = static_cast<CompactKind>(proto.kind());
  message->from = proto.from();
  // Counts the bytes as received, including a trailing "\r\n" if there was one.
  message->wireBytes = length;
  message->header = readHeader(proto.has_header(), proto.header());
  if (!message->header) return nullptr;
  const bool announce = message->kind == CompactKind::Announce;
  const bool items = message->kind == CompactKind::Items;
  // Each kind carries its own fields and no other.
  if (!announce && (!proto.transactionhashes().empty() || proto.votes_size() != 0 ||
                    proto.punishes_size() != 0))
    return nullptr;
  // Kinds other than Announce and Items therefore carry no lists at all, just the header.
  if (!items && (proto.positions_size() != 0 || proto.transactions_size() != 0)) return nullptr;
  if (announce) {
    const std::string& hashes = proto.transactionhashes();
    // Both checks precede the resize, so the count is bounded before memory is taken. A 70-byte
    // field leaves a remainder of 6 and is refused; an empty one means no transactions.
    if (hashes.size() % 32 != 0 || hashes.size() / 32 > c_compactMaxTransactions) return nullptr;
    if (static_cast<size_t>(proto.votes_size()) > c_compactMaxRecords ||
        static_cast<size_t>(proto.punishes_size()) > c_compactMaxRecords)
      return nullptr;
    message->transactionHashes.resize(hashes.size() / 32);
    for (size_t i = 0; i < message->transactionHashes.size(); ++i)
      std::memcpy(message->transactionHashes[i].data(), hashes.data() + 32 * i, 32);
    for (const auto& vote : proto.votes()) {
      auto record = std::make_shared<core::Vote>();
      if (!record->fromProto(vote)) return nullptr;
      message->votes.push_back(std::move(record));
    }
    for (const auto& punish : proto.punishes()) {
      auto record = std::make_shared<core::Punish>();
      if (!record->fromProto(punish)) return nullptr;
      message->punishes.push_back(std::move(record));
    }
  }
  if (items) {
    // Positions and transactions pair up by index, hence the equal counts, and an empty reply is
    // refused.
    const size_t count = static_cast<size_t>(proto.positions_size());
    if (count == 0 || count > c_compactMaxMissing ||
        static_cast<size_t>(proto.transactions_size()) != count || !ascending(proto.positions()))
      return nullptr;
    message->positions.assign(proto.positions().begin(), proto.positions().end());
    for (const auto& transaction : proto.transactions()) {
      auto record = std::make_shared<core::Transaction>();
      if (!record->fromProto(transaction)) return nullptr;
      message->transactions.push_back(std::move(record));
    }
  }
  return message;
}

std::shared_ptr<BlockRequest> readBlockRequest(const unsigned char* data, size_t length) {
  GetBlockProto proto;
  if (!parseWhole(proto, data, length)) return nullptr;
  if (validMessageType(proto.type()) != GetBlockPacket) return nullptr;
  auto request = std::make_shared<BlockRequest>();
  request->from = proto.from();
  request->header = readHeader(proto.has_header(), proto.header());
  if (!request->header) return nullptr;
  request->whole = proto.whole();
  const size_t count = static_cast<size_t>(proto.positions_size());
  // Exactly one form is accepted: whole with no positions, or positions without whole. Whole with
  // two positions compares true with true and is refused; neither compares false with false and is
  // refused as well.
  if (request->whole == (count != 0)) return nullptr;
  if (count > c_compactMaxMissing || !ascending(proto.positions())) return nullptr;
  request->positions.assign(proto.positions().begin(), proto.positions().end());
  return request;
}

}  // namespace p2p
}  // namespace dev
