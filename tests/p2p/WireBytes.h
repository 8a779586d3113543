// Serialised messages and hand-written wire bytes as comparable strings.
#pragma once

#include <cstddef>
#include <string>

#include "p2p/message.h"

namespace p2ptest {

inline std::string bytesOf(const dev::p2p::SerializedMessage& s) {
  return std::string(reinterpret_cast<const char*>(s.first.get()), static_cast<size_t>(s.second));
}

inline const unsigned char* ptr(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

inline int len(const std::string& s) { return static_cast<int>(s.size()); }

// A length-delimited field: the one-byte tag, the length as a varint, the
// bytes.
inline std::string lengthDelimited(char tag, const std::string& bytes) {
  std::string out(1, tag);
  size_t n = bytes.size();
  while (n >= 0x80) {
    out.push_back(static_cast<char>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  return out + bytes;
}

}  // namespace p2ptest
