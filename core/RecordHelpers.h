// Helpers shared by the chain records for their JSON and protocol-buffer
// forms. Internal to the records; not part of their interface.
#pragma once

#include <glog/logging.h>
#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "utils/bytes.h"

namespace dev {
namespace core {
namespace records {

// Whether a fixed-width field read from a message has an acceptable width:
// exactly N bytes, or, unless `required`, none at all (an absent field, read
// as zeros). Any other width refuses the record: false, with the WARNING
// "Refused <record>: <name> has <size> bytes, not <N>".
template <size_t N>
inline bool widthOk(const char* record, const char* name, const std::string& field, bool required) {
  if (field.size() == N || (field.empty() && !required)) return true;
  LOG(WARNING) << "Refused " << record << ": " << name << " has " << field.size() << " bytes, not "
               << N;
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

}  // namespace records
}  // namespace core
}  // namespace dev
