#include "p2p/block_wire.h"

#include <cstring>
#include <vector>

#include "core/RecordHelpers.h"
#include "p2p/buffer_pool.h"

namespace dev {
namespace p2p {

namespace {

// ---- Writing -------------------------------------------------------------

// Tags of length-delimited fields 1 to 5 and of varint field 1 and 3.
constexpr uint8_t c_varint1 = 0x08;
constexpr uint8_t c_varint3 = 0x18;
constexpr uint8_t c_bytes1 = 0x0a;
constexpr uint8_t c_bytes2 = 0x12;
constexpr uint8_t c_bytes3 = 0x1a;
constexpr uint8_t c_bytes4 = 0x22;
constexpr uint8_t c_bytes5 = 0x2a;

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

uint8_t* putVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// A length-delimited field of a one-byte tag: tag, length, bytes.
size_t fieldSize(size_t length) { return 1 + varintSize(length) + length; }

uint8_t* putField(uint8_t* p, uint8_t tag, const void* data, size_t length) {
  *p++ = tag;
  p = putVarint(p, length);
  if (length != 0) std::memcpy(p, data, length);
  return p + length;
}

// A sealed transaction (TransactionProto): timestamp when not zero, then the
// four fixed-width fields, which are never empty.
size_t transactionSize(const core::Transaction& t) {
  return (t.timestamp != 0 ? 1 + varintSize(t.timestamp) : 0) + 2 + 64 + 2 + 32 + 2 + 64 + 2 + 64;
}

uint8_t* putTransaction(uint8_t* p, const core::Transaction& t) {
  return p + t.writeProto(p, true);
}

// ---- Reading -------------------------------------------------------------

// A varint of up to ten bytes whose value fits 64 bits: a tenth byte may
// only be 0 or 1. Other encodings are left to the library.
bool getVarint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 63 && p < end; shift += 7) {
    const uint8_t byte = *p++;
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  if (p == end || *p > 1) return false;
  value |= static_cast<uint64_t>(*p++) << 63;
  return true;
}

// A length-delimited field's length, within the bytes left.
bool getLength(const uint8_t*& p, const uint8_t* end, size_t& length) {
  uint64_t v = 0;
  if (!getVarint(p, end, v) || v > static_cast<uint64_t>(end - p)) return false;
  length = static_cast<size_t>(v);
  return true;
}

// Reads "tag, length N, N bytes" of a fixed-width field into out.
template <size_t N>
bool getFixed(const uint8_t*& p, const uint8_t* end, uint8_t tag, utils::bytes<N>& out) {
  static_assert(N < 128, "one-byte length");
  if (end - p < static_cast<std::ptrdiff_t>(N + 2) || p[0] != tag || p[1] != N) return false;
  std::memcpy(out.data(), p + 2, N);
  p += N + 2;
  return true;
}

// A transaction in the written layout, every field present: the fields
// Transaction::fromProto reads, with the widths a sealed item in a block
// must have.
bool getTransaction(const uint8_t* p, const uint8_t* end, core::Transaction& t) {
  t.timestamp = 0;
  if (p < end && *p == c_varint1) {
    ++p;
    if (!getVarint(p, end, t.timestamp)) return false;
  }
  return getFixed(p, end, c_bytes2, t.publicKey) && getFixed(p, end, c_bytes3, t.hash) &&
         getFixed(p, end, c_bytes4, t.signature) && getFixed(p, end, c_bytes5, t.data) && p == end;
}

template <size_t N>
bool widthIs(const std::string& field, bool required) {
  return field.size() == N || (!required && field.empty());
}

// What Block::fromProto and the items' fromProto accept, checked without
// their WARNING lines.
bool headerAccepted(const BlockheaderProto& m) {
  return widthIs<64>(m.proposerpubkey(), false) && widthIs<32>(m.parenthash(), false) &&
         widthIs<32>(m.hash(), false) && widthIs<64>(m.signature(), false);
}

template <class Message>
bool sealedWidths(const Message& m) {
  return widthIs<64>(m.publickey(), true) && widthIs<32>(m.hash(), true) &&
         widthIs<64>(m.signature(), true);
}

bool punishAccepted(const PunishProto& m) {
  if (!sealedWidths(m) || !widthIs<64>(m.suspectpublickey(), false)) return false;
  for (const auto& e : m.evidence()) {
    if (!widthIs<32>(e.key(), true) || !widthIs<64>(e.value(), true)) return false;
  }
  return true;
}

// The block field of a message in the written layout: fields 1 to 4 each at
// most once and in order, nothing after them but the frame's "\r\n".
bool findBlock(const uint8_t* p, const uint8_t* end, const uint8_t*& block, size_t& length) {
  uint64_t last = 0;
  bool found = false;
  while (p < end) {
    if (end - p == 2 && p[0] == '\r' && p[1] == '\n') break;
    uint64_t tag = 0;
    if (!getVarint(p, end, tag)) return false;
    const uint64_t field = tag >> 3;
    const uint64_t wire = tag & 7;
    if (field <= last || field > 4) return false;
    last = field;
    uint64_t v = 0;
    size_t n = 0;
    if (field == 1 || field == 3) {
      if (wire != 0 || !getVarint(p, end, v)) return false;
    } else {
      if (wire != 2 || !getLength(p, end, n)) return false;
      if (field == 4) {
        block = p;
        length = n;
        found = true;
      }
      p += n;
    }
  }
  return found;
}

// Whether the bytes of a header, vote or punishment pass the walk the
// library's block decoding makes before parsing (adding to `walk`, which
// spans the block), so the parser is given nothing the library would refuse.
bool walked(core::records::MessageKind kind, const uint8_t* p, size_t n,
            core::records::MessageWalk& walk) {
  core::records::walkMessage(kind, p, p + n, walk);
  return core::records::walkRefusal(walk).empty();
}

// The block of BlockProto bytes in the written layout, or null.
std::shared_ptr<core::Block> readBlockFast(const uint8_t* p, const uint8_t* end) {
  using Kind = core::records::MessageKind;
  auto block =
      std::make_shared<core::Block>(core::Blockheader(BlockheaderProto::default_instance()));
  uint64_t last = 0;
  size_t items = 0;
  BlockheaderProto header;
  VoteProto vote;
  PunishProto punish;
  core::records::MessageWalk walk;
  while (p < end) {
    uint64_t tag = 0;
    size_t n = 0;
    if (!getVarint(p, end, tag) || (tag & 7) != 2 || !getLength(p, end, n)) return nullptr;
    const uint64_t field = tag >> 3;
    // Repeated fields may repeat; the header may not (the library would merge
    // the two).
    if (field < last || (field == 1 && last == 1) || field < 1 || field > 4) return nullptr;
    last = field;
    const uint8_t* const next = p + n;
    if (field != 1 && ++items > core::c_maxBlockItems) return nullptr;
    switch (field) {
      case 1:
        if (!walked(Kind::Header, p, n, walk) || !header.ParseFromArray(p, static_cast<int>(n)) ||
            !headerAccepted(header) || !block->header->fromProto(header)) {
          return nullptr;
        }
        break;
      case 2: {
        vote.Clear();
        if (!walked(Kind::Vote, p, n, walk) || !vote.ParseFromArray(p, static_cast<int>(n)) ||
            !sealedWidths(vote)) {
          return nullptr;
        }
        auto v = std::make_shared<core::Vote>();
        if (!v->fromProto(vote)) return nullptr;
        block->votes.push_back(std::move(v));
        break;
      }
      case 3: {
        auto t = std::make_shared<core::Transaction>();
        if (!getTransaction(p, next, *t)) return nullptr;
        block->transactions.push_back(std::move(t));
        break;
      }
      default: {
        punish.Clear();
        if (!walked(Kind::Punish, p, n, walk) || !punish.ParseFromArray(p, static_cast<int>(n)) ||
            !punishAccepted(punish)) {
          return nullptr;
        }
        auto item = std::make_shared<core::Punish>();
        if (!item->fromProto(punish)) return nullptr;
        block->punishes.push_back(std::move(item));
        break;
      }
    }
    p = next;
  }
  return block;
}

// The record field of a message in the written layout (see findBlock), read
// as a sealed transaction.
std::shared_ptr<core::Transaction> readTransactionFast(const uint8_t* data, size_t length) {
  const uint8_t* record = nullptr;
  size_t recordLength = 0;
  if (data == nullptr || !findBlock(data, data + length, record, recordLength)) return nullptr;
  auto t = std::make_shared<core::Transaction>();
  if (!getTransaction(record, record + recordLength, *t)) return nullptr;
  return t;
}

}  // namespace

std::shared_ptr<core::Transaction> readTransactionMessageFast(const unsigned char* data,
                                                              size_t length) {
  return readTransactionFast(data, length);
}

std::shared_ptr<core::Transaction> readTransactionMessage(const unsigned char* data,
                                                          size_t length) {
  if (auto parsed = readTransactionFast(data, length)) return parsed;
  return NewTransactionMsg(data, static_cast<int>(length)).transaction;
}

std::string RecordMessageFields::recordBytes() const {
  size_t size = 0;
  for (const auto& part : recordParts) size += part.second;
  std::string bytes;
  bytes.reserve(size);
  for (const auto& part : recordParts) {
    bytes.append(reinterpret_cast<const char*>(part.first), part.second);
  }
  return bytes;
}

namespace {

// A field's tag as the parser reads it: a varint of at most five bytes,
// truncated to 32 bits.
bool readTag(const uint8_t*& p, const uint8_t* end, uint64_t& tag) {
  uint32_t value = 0;
  for (int i = 0; i < 5 && p < end; ++i) {
    const uint8_t byte = *p++;
    value |= static_cast<uint32_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      tag = value;
      return true;
    }
  }
  return false;
}

}  // namespace

RecordMessageFields readRecordMessage(const unsigned char* data, size_t length) {
  using core::records::readVarint;
  RecordMessageFields fields;
  const uint8_t* p = data;
  const uint8_t* const end = data == nullptr ? data : data + length;
  // Fields inside unknown groups are skipped with the group.
  size_t groupDepth = 0;
  const uint8_t* from = nullptr;
  size_t fromLength = 0;
  while (p < end) {
    uint64_t tag = 0;
    uint64_t value = 0;
    if (!readTag(p, end, tag) || (tag >> 3) == 0) break;
    const uint64_t field = groupDepth == 0 ? tag >> 3 : 0;
    const unsigned wire = static_cast<unsigned>(tag & 7);
    if (wire == 0) {
      if (!readVarint(p, end, value)) break;
      // An enum and a uint32 keep the low 32 bits of the varint.
      if (field == 1) fields.type = validMessageType(static_cast<int32_t>(value));
      if (field == 3) fields.ttl = static_cast<uint32_t>(value);
    } else if (wire == 1 || wire == 5) {
      const size_t width = wire == 1 ? 8 : 4;
      if (static_cast<size_t>(end - p) < width) break;
      p += width;
    } else if (wire == 2) {
      if (!readVarint(p, end, value)) break;
      const size_t left = static_cast<size_t>(end - p);
      const size_t n = value > left ? left : static_cast<size_t>(value);
      if (field == 4) fields.recordParts.emplace_back(p, n);
      if (n < value) break;
      if (field == 2) {
        from = p;
        fromLength = n;
      }
      p += n;
    } else if (wire == 3) {
      ++groupDepth;
    } else if (wire == 4 && groupDepth > 0) {
      --groupDepth;
    } else {
      break;
    }
  }
  if (from != nullptr) fields.from.assign(reinterpret_cast<const char*>(from), fromLength);
  return fields;
}

namespace {

// Fields 1 to 3 of a record message: type and ttl when not zero, `from` when
// not empty.
size_t recordHeaderSize(uint64_t typeValue, const std::string& from, uint32_t ttl) {
  return (typeValue != 0 ? 1 + varintSize(typeValue) : 0) +
         (from.empty() ? 0 : fieldSize(from.size())) + (ttl != 0 ? 1 + varintSize(ttl) : 0);
}

uint8_t* putRecordHeader(uint8_t* p, uint64_t typeValue, const std::string& from, uint32_t ttl) {
  if (typeValue != 0) {
    *p++ = c_varint1;
    p = putVarint(p, typeValue);
  }
  if (!from.empty()) p = putField(p, c_bytes2, from.data(), from.size());
  if (ttl != 0) {
    *p++ = c_varint3;
    p = putVarint(p, ttl);
  }
  return p;
}

}  // namespace

SerializedMessage writeTransactionMessage(int32_t type, const std::string& from, uint32_t ttl,
                                          const core::Transaction* transaction) {
  const uint64_t typeValue = static_cast<uint64_t>(validMessageType(type));
  const size_t recordSize = transaction ? transactionSize(*transaction) : 0;
  const size_t size =
      recordHeaderSize(typeValue, from, ttl) + (transaction ? fieldSize(recordSize) : 0);
  std::shared_ptr<unsigned char> buffer = pooledBuffer(size);
  uint8_t* p = putRecordHeader(buffer.get(), typeValue, from, ttl);
  if (transaction) {
    *p++ = c_bytes4;
    p = putVarint(p, recordSize);
    putTransaction(p, *transaction);
  }
  return {buffer, static_cast<int>(size)};
}

SerializedMessage writeBlockMessage(int32_t type, const std::string& from, uint32_t ttl,
                                    const core::Block* block) {
  const uint64_t typeValue = static_cast<uint64_t>(validMessageType(type));
  size_t size = recordHeaderSize(typeValue, from, ttl);
  std::string header;
  std::vector<std::string> votes;
  std::vector<std::string> punishes;
  size_t blockSize = 0;
  if (block) {
    BlockheaderProto h;
    block->header->fillProto(&h, true);
    h.SerializeToString(&header);
    blockSize = fieldSize(header.size());
    votes.reserve(block->votes.size());
    for (const auto& v : block->votes) {
      votes.push_back(v->toProtoString(true));
      blockSize += fieldSize(votes.back().size());
    }
    for (const auto& t : block->transactions) blockSize += fieldSize(transactionSize(*t));
    punishes.reserve(block->punishes.size());
    for (const auto& p : block->punishes) {
      punishes.push_back(p->toProtoString(true));
      blockSize += fieldSize(punishes.back().size());
    }
    size += fieldSize(blockSize);
  }
  std::shared_ptr<unsigned char> buffer = pooledBuffer(size);
  uint8_t* p = putRecordHeader(buffer.get(), typeValue, from, ttl);
  if (block) {
    *p++ = c_bytes4;
    p = putVarint(p, blockSize);
    p = putField(p, c_bytes1, header.data(), header.size());
    for (const auto& v : votes) p = putField(p, c_bytes2, v.data(), v.size());
    for (const auto& t : block->transactions) {
      *p++ = c_bytes3;
      p = putVarint(p, transactionSize(*t));
      p = putTransaction(p, *t);
    }
    for (const auto& x : punishes) p = putField(p, c_bytes4, x.data(), x.size());
  }
  return {buffer, static_cast<int>(size)};
}

std::shared_ptr<core::Block> readBlockMessageSlow(const unsigned char* data, size_t length) {
  if (data != nullptr) {
    if (auto block = core::Block::fromBytes(readRecordMessage(data, length).recordBytes())) {
      return block;
    }
  }
  return std::make_shared<core::Block>(core::Blockheader(BlockheaderProto::default_instance()));
}

std::shared_ptr<core::Block> readBlockMessageFast(const unsigned char* data, size_t length) {
  const uint8_t* block = nullptr;
  size_t blockLength = 0;
  if (data == nullptr || !findBlock(data, data + length, block, blockLength)) return nullptr;
  return readBlockFast(block, block + blockLength);
}

std::shared_ptr<core::Block> readBlockMessage(const unsigned char* data, size_t length) {
  if (auto parsed = readBlockMessageFast(data, length)) return parsed;
  return readBlockMessageSlow(data, length);
}

}  // namespace p2p
}  // namespace dev
