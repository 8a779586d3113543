// Helpers for writing expected record bytes out by hand in tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "utils/bytes.h"

namespace recordtest {

// Bytes from hex pairs separated by blanks, e.g. "08 95 9a ef 3a".
inline std::string hexBytes(const std::string& text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (v < 0 || v > 15) throw std::invalid_argument("not hex: " + text);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd digit count: " + text);
  return out;
}

// count bytes of the one value.
inline std::string repeat(uint8_t value, size_t count) {
  return std::string(count, static_cast<char>(value));
}

// A fixed-width value with every byte set to value.
template <size_t N>
dev::utils::bytes<N> filled(uint8_t value) {
  dev::utils::bytes<N> b;
  for (size_t i = 0; i < N; ++i) b[i] = value;
  return b;
}

// The bytes of a fixed-width value, as a string.
template <size_t N>
std::string raw(const dev::utils::bytes<N>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), N);
}

}  // namespace recordtest
