// Helpers shared by the chain records for their JSON and protocol-buffer
// forms. Internal to the records; not part of their interface.
#pragma once

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "utils/bytes.h"

namespace dev {
namespace core {
namespace records {

// Copies a fixed-width field read from a message into out. A field of another
// length is never read past its end: what is there is copied up to the width
// and the rest is left zero.
template <size_t N>
inline void copyFixed(const std::string& field, dev::utils::bytes<N>& out) {
  const size_t n = std::min(field.size(), N);
  std::memcpy(out.data(), field.data(), n);
  std::memset(out.data() + n, 0, N - n);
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
  dev::utils::detail::bytesToHex(value.data(), N, digits);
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
