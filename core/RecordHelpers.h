// Helpers shared by the chain records for their JSON and protocol-buffer
// forms. Internal to the records and to the wire decoders that read records
// out of peer messages; not part of the records' interface.
#pragma once

#include <glog/logging.h>
#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "utils/LogLimiter.h"
#include "utils/bytes.h"

namespace dev {
namespace core {
namespace records {

// The kind under which refusals of a record are rate-limited (records are
// read from what peers send): "refused <record>".
inline std::string refusedKind(const char* record) { return std::string("refused ") + record; }

// Logs the WARNING "Refused <record>: <reason>" within the record's budget
// and returns false.
inline bool refuse(const char* record, const std::string& reason) {
  LOG_LIMITED(WARNING, refusedKind(record)) << "Refused " << record << ": " << reason;
  return false;
}

// Whether a fixed-width field read from a message has an acceptable width:
// exactly N bytes, or, unless `required`, none at all (an absent field, read
// as zeros). Any other width refuses the record: false, with the WARNING
// "Refused <record>: <name> has <size> bytes, not <N>".
template <size_t N>
inline bool widthOk(const char* record, const char* name, const std::string& field, bool required) {
  if (field.size() == N || (field.empty() && !required)) return true;
  LOG_LIMITED(WARNING, refusedKind(record))
      << "Refused " << record << ": " << name << " has " << field.size() << " bytes, not " << N;
  return false;
}

// Copies a fixed-width field whose width widthOk accepted: N bytes, or zeros
// for an absent field.
template <size_t N>
inline void copyFixed(const std::string& field, dev::utils::bytes<N>& out) {
  if (field.size() == N) {
    std::memcpy(out.data(), field.data(), N);
  } else {
    out = dev::utils::bytes<N>();
  }
}

// The widths every item kind shares: public key, hash and signature. An item
// inside a block must carry all three (it is always stored sealed).
template <class Message>
inline bool commonWidthsOk(const char* record, const Message& message, bool sealed) {
  return widthOk<64>(record, "publicKey", message.publickey(), sealed) &&
         widthOk<32>(record, "hash", message.hash(), sealed) &&
         widthOk<64>(record, "signature", message.signature(), sealed);
}

// A JSON number member as an unsigned 64-bit value, as Json::Value::asUInt64
// reads it, except that a floating-point value of 2^64 or more (which that
// check lets through and converts to 0) raises Json::LogicError too.
inline uint64_t uint64Member(const Json::Value& member, const char* name) {
  if (member.type() == Json::realValue && !(member.asDouble() < 18446744073709551616.0)) {
    Json::throwLogicError(std::string("member \"") + name + "\" is above 64 bits");
  }
  return member.asUInt64();
}

// The value as a JSON string of lower-case hex ("0x" first when withPrefix),
// built in place without intermediate strings.
template <size_t N>
inline Json::Value hexJson(const dev::utils::bytes<N>& value, bool withPrefix) {
  char text[2 + 2 * N];
  char* digits = text;
  if (withPrefix) {
    text[0] = '0';
    text[1] = 'x';
    digits += 2;
  }
  dev::utils::writeHex(value.data(), N, digits);
  return Json::Value(text, digits + 2 * N);
}

// The text of a member that must be a JSON string; any other type (null
// included) raises Json::LogicError.
inline std::string stringMember(const Json::Value& member, const char* name) {
  if (!member.isString()) {
    Json::throwLogicError(std::string("member \"") + name + "\" must be a string");
  }
  return member.asString();
}

// The member of that name, or null when the object has none. A value that is
// neither an object nor null raises Json::LogicError.
inline const Json::Value* findMember(const Json::Value& object, const char* name) {
  return object.find(name, name + std::strlen(name));
}

// Reads a fixed-width value from its hex text when the object has the member.
template <size_t N>
inline void readHexMember(const Json::Value& object, const char* name, dev::utils::bytes<N>& out) {
  if (const Json::Value* member = findMember(object, name)) {
    out = dev::utils::bytes<N>(stringMember(*member, name));
  }
}

// The smallest evidence entry a punishment can accept: a 32-byte hash
// (tag, length, 32 bytes) and a 64-byte signature (tag, length, 64 bytes).
constexpr size_t c_minEvidenceBytes = 2 + 32 + 2 + 64;
// Fields the parser would keep aside as unknown (a field number the message
// does not have, or a known one of another wire type), over a whole block.
// Our writers produce none; the parser keeps each in a record many times
// larger than its two bytes, so their number is bounded.
constexpr size_t c_maxUnknownBlockFields = 1024;

// The messages a block's bytes nest, for walkMessage.
enum class MessageKind { Header, Vote, Transaction, Punish, Evidence };

// What walkMessage found: whether the bytes can be parsed at all, the
// unknown fields, and the first evidence entry too short to be accepted.
struct MessageWalk {
  bool parses = true;
  size_t unknownFields = 0;
  bool shortEvidence = false;
  size_t shortEvidenceBytes = 0;
};

// The wire type of a field of that kind, or -1 when the kind has no such
// field.
inline int knownWireType(MessageKind kind, uint64_t field) {
  constexpr int varint = 0;
  constexpr int bytes = 2;
  switch (kind) {
    case MessageKind::Header:
      return field == 1 || field == 2 || field == 8 ? varint
             : field >= 3 && field <= 7             ? bytes
                                                    : -1;
    case MessageKind::Vote:
      return field == 1 ? varint : field >= 2 && field <= 6 ? bytes : -1;
    case MessageKind::Transaction:
      return field == 1 ? varint : field >= 2 && field <= 5 ? bytes : -1;
    case MessageKind::Punish:
      return field == 1 || field == 5 ? varint : field >= 2 && field <= 8 ? bytes : -1;
    case MessageKind::Evidence:
      return field == 1 || field == 2 ? bytes : -1;
  }
  return -1;
}

// Reads a base-128 varint at p (below end); false when it is cut off or
// longer than ten bytes.
inline bool readVarint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 70 && p < end; shift += 7) {
    const uint8_t byte = *p++;
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Walks the encoding of one message of that kind (and the evidence entries
// of a punishment) without building anything, adding to `walk` what it
// finds. Stops at the first thing the parser would not read.
inline void walkMessage(MessageKind kind, const uint8_t* p, const uint8_t* end, MessageWalk& walk) {
  size_t groupDepth = 0;
  while (p < end && walk.parses) {
    uint64_t tag = 0;
    uint64_t length = 0;
    if (!readVarint(p, end, tag) || (tag >> 3) == 0 || tag > 0xffffffffu) {
      walk.parses = false;
      break;
    }
    const int wire = static_cast<int>(tag & 7);
    const bool known = groupDepth == 0 && knownWireType(kind, tag >> 3) == wire;
    if (!known && wire != 4) ++walk.unknownFields;
    switch (wire) {
      case 0:
        if (!readVarint(p, end, length)) walk.parses = false;
        break;
      case 1:
      case 5: {
        const ptrdiff_t width = wire == 1 ? 8 : 4;
        if (end - p < width) walk.parses = false;
        p += std::min(width, end - p);
        break;
      }
      case 2:
        if (!readVarint(p, end, length) || length > static_cast<uint64_t>(end - p)) {
          walk.parses = false;
          break;
        }
        if (known && kind == MessageKind::Punish && (tag >> 3) == 8) {
          if (length < c_minEvidenceBytes && !walk.shortEvidence) {
            walk.shortEvidence = true;
            walk.shortEvidenceBytes = static_cast<size_t>(length);
          }
          walkMessage(MessageKind::Evidence, p, p + length, walk);
        }
        p += length;
        break;
      case 3:
        ++groupDepth;
        break;
      case 4:
        if (groupDepth == 0) {
          walk.parses = false;
        } else {
          --groupDepth;
        }
        break;
      default:
        walk.parses = false;
    }
  }
  if (p < end || groupDepth != 0) walk.parses = false;
}

// Why a walk refuses the bytes it walked, or empty when it does not.
inline std::string walkRefusal(const MessageWalk& walk) {
  if (!walk.parses) return "bytes do not parse";
  if (walk.shortEvidence) {
    return "an evidence entry of " + std::to_string(walk.shortEvidenceBytes) +
           " bytes cannot hold a hash and a signature";
  }
  if (walk.unknownFields > c_maxUnknownBlockFields) {
    return "more than " + std::to_string(c_maxUnknownBlockFields) + " unknown fields";
  }
  return std::string();
}

// What walkBlockFields and walkBlockItems found over the block encodings
// they walked: the items, and the walk of the nested messages. A message may
// carry a block in several parts, which the parser merges; walking each part
// into one BlockWalk bounds the merged block.
struct BlockWalk {
  size_t items = 0;
  MessageWalk nested;
};

// Walks the top level of a BlockProto encoding (or one part of it) without
// building anything. Only the four fields of a block are taken, each
// length-delimited; items must be long enough to be sealed and few enough
// for the cap. The reason the bytes are refused, or empty.
std::string walkBlockFields(const uint8_t* p, const uint8_t* end, BlockWalk& walk);

// Walks the header and the items of bytes that walkBlockFields accepted into
// walk.nested. The parser would turn every evidence entry and every unknown
// field into a record of its own, many times larger than the two bytes such
// a field can take: walkRefusal(walk.nested) then refuses a punishment
// evidence entry too short to hold a hash and a signature (its own decoder
// would refuse it anyway) and more than c_maxUnknownBlockFields unknown
// fields.
void walkBlockItems(const uint8_t* p, const uint8_t* end, BlockWalk& walk);

}  // namespace records
}  // namespace core
}  // namespace dev
