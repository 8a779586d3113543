// The card link's frame reader and frame parser on arbitrary byte streams.
//
// The first byte picks the mode and the size of the pieces the stream is fed
// in. Noise mode feeds the rest as it is: every frame taken out must be well
// framed, fit the ring and re-encode to itself when it parses as valid, and
// no byte may be lost or made up, and the ring never fills without a frame
// to take. Frame mode builds well-formed frames from
// the rest, behind noise that holds no start byte: exactly those frames must
// come out, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/qe_crypto_card/qe_crypto_card_connector.h"

namespace {

using dev::crypto::qe_FrameReader;
using dev::crypto::qe_SerialFrame;

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::vector<uint8_t>> feed(qe_FrameReader& reader, const std::vector<uint8_t>& stream,
                                       size_t piece) {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> frame;
  size_t taken = 0;
  size_t at = 0;
  while (at < stream.size()) {
    // As the receive thread does: at most what the ring has room for.
    at += reader.write(stream.data() + at, std::min(piece, stream.size() - at));
    while (reader.next(frame)) {
      taken += frame.size();
      frames.push_back(frame);
    }
    check(taken + reader.discarded() + reader.held() == at);
    // Room for at least one more byte: the reader never stalls on a full ring.
    check(reader.held() < reader.capacity());
  }
  return frames;
}

void checkFrame(const std::vector<uint8_t>& f, size_t capacity) {
  check(f.size() >= 11 && f.size() <= capacity);
  check(f[0] == 0x55 && f[1] == 0xaa && f[f.size() - 2] == 0xaa && f[f.size() - 1] == 0x55);
  check(f.size() == 11u + (f[5] | (f[6] << 8)));
  const qe_SerialFrame parsed(f.data(), f.size());
  check(parsed.length == f.size() - 11);
  if (parsed.command != 0 && f[2] == 1 && f[4] == 1) {
    check(dev::crypto::encodeFrame(parsed.command, parsed.payload.get(), parsed.length) == f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool framed = (data[0] & 1) != 0;
  const size_t piece = (data[0] >> 1) % 64 + 1;
  std::vector<uint8_t> rest(data + 1, data + size);

  // The parser on the raw input: a valid parse always fits the input.
  const qe_SerialFrame raw(rest.data(), rest.size());
  if (raw.command != 0) check(11u + raw.length <= rest.size());

  qe_FrameReader reader(256);
  if (!framed) {
    for (const auto& f : feed(reader, rest, piece)) checkFrame(f, reader.capacity());
    return 0;
  }
  // Noise up to the first zero byte (start bytes removed), then payloads,
  // each a length byte and that many bytes.
  std::vector<uint8_t> stream;
  size_t at = 0;
  for (; at < rest.size() && rest[at] != 0; ++at)
    stream.push_back(rest[at] == 0x55 ? 0x54 : rest[at]);
  std::vector<std::vector<uint8_t>> expected;
  for (++at; at < rest.size();) {
    const size_t n = std::min<size_t>(rest[at] % 246, rest.size() - at - 1);
    const auto frame = dev::crypto::encodeFrame(static_cast<uint8_t>(n % 19), &rest[at + 1], n);
    stream.insert(stream.end(), frame.begin(), frame.end());
    expected.push_back(frame);
    at += n + 1;
  }
  check(feed(reader, stream, piece) == expected);
  check(reader.held() == 0);
  return 0;
}
