// The byte stream a peer sends over a session: whatever the bytes and however
// they are split into reads, the frame reader delivers exactly the frames a
// plain walk over the stream finds, in order, and reports a malformed stream
// exactly when the walk meets a bad magic byte or an oversized length.
//
// Input: byte 0 chooses the read size (1 to 256 bytes), the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "p2p/session.h"

namespace {

struct Walk {
  std::vector<std::string> frames;
  bool malformed = false;
};

Walk walk(const uint8_t* p, size_t n) {
  Walk w;
  size_t pos = 0;
  while (pos < n) {
    if (p[pos] != 0x76) {
      w.malformed = true;
      break;
    }
    if (n - pos < 4) break;
    const size_t len = (size_t(p[pos + 1]) << 16) | (size_t(p[pos + 2]) << 8) | p[pos + 3];
    if (len > dev::p2p::ZtTcpCodec::maxFrameLength) {
      w.malformed = true;
      break;
    }
    if (n - pos - 4 < len) break;
    w.frames.emplace_back(reinterpret_cast<const char*>(p + pos + 4), len);
    pos += 4 + len;
  }
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = size_t(data[0]) + 1;
  const uint8_t* stream = data + 1;
  const size_t n = size - 1;
  const Walk expected = walk(stream, n);

  // One reader for every input: reset() is part of what is exercised.
  static dev::p2p::FrameReader reader;
  reader.reset();
  std::vector<std::string> got;
  bool malformed = false;
  for (size_t pos = 0; pos < n && !malformed; pos += step) {
    const size_t len = std::min(step, n - pos);
    malformed = !reader.consume(stream + pos, len, [&](dev::p2p::Frame&& f) {
      if (!f.first) std::abort();
      got.emplace_back(reinterpret_cast<const char*>(f.first.get()), f.second);
      return true;
    });
  }
  if (got != expected.frames || malformed != expected.malformed) std::abort();
  return 0;
}
