// Fixed-size byte strings: hashes and private keys (32 bytes), signatures,
// public keys and node identifiers (64 bytes).
//
// A bytes<N> holds exactly N bytes and nothing else. It is a plain value,
// all zero by default, equal and ordered by content (memcmp order), with a
// lower-case hex text form. Byte 0 is the first byte of the text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace dev {
namespace utils {

// Writes 2*len lower-case hex digits for the bytes at data into out (no
// terminating zero). Uses a constant table: safe at any time, from any thread.
void writeHex(const uint8_t* data, size_t len, char* out);

namespace detail {
// Parses the hex text as bytes<N>'s constructor does into out[0..len).
void parseHexInto(const std::string& hex, uint8_t* out, size_t len);
}  // namespace detail

template <size_t N>
class bytes {
 public:
  bytes() : m_data{} {}

  // Parses hex text: optional "0x", any case; short text is right-aligned
  // (left-padded with '0'), over-long text keeps its left part, and a pair
  // that is not hex becomes the value strtol gives it. Never fails.
  explicit bytes(const std::string& hex) : m_data{} { detail::parseHexInto(hex, m_data, N); }

  // "0x" when withPrefix, then 2N lower-case hex digits.
  std::string toString(bool withPrefix) const {
    std::string out(withPrefix ? 2 + 2 * N : 2 * N, '0');
    char* p = &out[0];
    if (withPrefix) {
      p[1] = 'x';
      p += 2;
    }
    writeHex(m_data, N, p);
    return out;
  }

  uint8_t* data() { return m_data; }
  const uint8_t* data() const { return m_data; }
  static constexpr size_t size() { return N; }
  uint8_t& operator[](size_t i) { return m_data[i]; }
  const uint8_t& operator[](size_t i) const { return m_data[i]; }
  uint8_t* begin() { return m_data; }
  uint8_t* end() { return m_data + N; }
  const uint8_t* begin() const { return m_data; }
  const uint8_t* end() const { return m_data + N; }

  bool operator==(const bytes& o) const { return std::memcmp(m_data, o.m_data, N) == 0; }
  bool operator!=(const bytes& o) const { return !(*this == o); }
  bool operator<(const bytes& o) const { return std::memcmp(m_data, o.m_data, N) < 0; }

 private:
  uint8_t m_data[N];
};

// Hash functor for 32-byte values in unordered maps: the standard string hash
// of the 64-digit text form. The text is written on the stack and hashed as a
// string_view, whose hash the standard makes equal to the string's, so that a
// lookup allocates nothing.
struct h256_hash {
  size_t operator()(const bytes<32>& v) const {
    char text[64];
    writeHex(v.data(), v.size(), text);
    return std::hash<std::string_view>()(std::string_view(text, sizeof(text)));
  }
};

}  // namespace utils
}  // namespace dev
