// The frame codec's byte stream as a peer sends it: the input is cut into
// chunks (each chunk's length is taken from the byte before it), fed to the
// codec, and the frames it cuts must be exactly those of a plain reference
// reading of the same rules: magic byte, 24-bit big-endian length, payload;
// a wrong magic byte or a length above the limit drops what is held; a chunk
// that does not fit is dropped whole.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "p2p/codec/ztTcpCodec.h"

namespace {

using dev::p2p::ZtTcpCodec;

class Reference {
 public:
  void add(const std::string& chunk) {
    if (chunk.size() > c_capacity - m_held.size()) return;
    m_held += chunk;
    while (!m_held.empty()) {
      if (static_cast<uint8_t>(m_held[0]) != ZtTcpCodec::c_magic) {
        m_held.clear();
        return;
      }
      if (m_held.size() < 4) return;
      const size_t length = (static_cast<size_t>(static_cast<uint8_t>(m_held[1])) << 16) |
                            (static_cast<size_t>(static_cast<uint8_t>(m_held[2])) << 8) |
                            static_cast<uint8_t>(m_held[3]);
      if (length + 4 > c_capacity) {
        m_held.clear();
        return;
      }
      if (m_held.size() < length + 4) return;
      frames.push_back(m_held.substr(4, length));
      m_held.erase(0, length + 4);
    }
  }
  std::vector<std::string> frames;

 private:
  static constexpr size_t c_capacity = ZtTcpCodec::maxFrameLength + ZtTcpCodec::headerLength;
  std::string m_held;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ZtTcpCodec* codec = new ZtTcpCodec();
  codec->reset();
  Reference reference;
  std::vector<std::string> cut;
  size_t at = 0;
  while (at < size) {
    const size_t want = static_cast<size_t>(data[at++]) + 1;
    const size_t n = want < size - at ? want : size - at;
    const std::string chunk(reinterpret_cast<const char*>(data + at), n);
    at += n;
    reference.add(chunk);
    // A chunk larger than the free space is refused; the reference drops it
    // too.
    (void)codec->addToBuffer(data + at - n, n);
    for (const dev::p2p::Frame& frame : codec->unpacking()) {
      cut.emplace_back(reinterpret_cast<const char*>(frame.first.get()), frame.second);
    }
  }
  if (cut != reference.frames) std::abort();
  return 0;
}
