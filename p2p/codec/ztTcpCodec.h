// The TCP frame codec. A frame is the magic byte 0x76, the payload length as
// a 24-bit big-endian number, then the payload. Incoming chunks collect in a
// ring that holds exactly one frame of the largest accepted size.
//
// decode, addToBuffer, unpacking and reset may be called from different
// threads (they share the ring under a mutex); encode and encodeSizeToHeader
// write one header buffer without a lock and serve one sending path at a time.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "p2p/codec/codec.h"
#include "utils/RingBuffer.h"

namespace dev {
namespace p2p {

class ZtTcpCodec final : public Codec {
 public:
  static constexpr uint8_t c_magic = 0x76;
  static constexpr size_t maxFrameLength = 10485760;  // 0xA00000
  static constexpr size_t headerLength = 4;

  ZtTcpCodec();
  ~ZtTcpCodec() override;

  // Writes the header for len payload bytes into the codec's header buffer
  // and returns it; valid until the next encode/encodeSizeToHeader/reset.
  // Length bits above 23 are dropped.
  uint8_t* encode(const uint8_t* data, size_t len) const override {
    (void)data;
    return encodeSizeToHeader(len);
  }
  uint8_t* encodeSizeToHeader(size_t len) const {
    uint8_t* h = m_headerBuffer.get();
    h[0] = c_magic;
    h[1] = static_cast<uint8_t>(len >> 16);
    h[2] = static_cast<uint8_t>(len >> 8);
    h[3] = static_cast<uint8_t>(len);
    return h;
  }
  // Payload length announced by the 4 header bytes at p; 0 when p is null or
  // does not start with the magic byte.
  size_t decodeHeaderToSize(const uint8_t* p) const;

  // Adds the chunk, then cuts frames one at a time and pushes each into
  // frameChannel before the next is cut, so the frames of one chunk are never
  // all held at once.
  void decode(const uint8_t* data, size_t len) override;
  // All or nothing: false, and no byte kept, when the chunk does not fit.
  [[nodiscard]] bool addToBuffer(const uint8_t* data, size_t len);
  // Every complete frame held, in order. The frames are counted before they
  // are built: their payloads share one array (a frame keeps it alive), and
  // zero-length frames share one empty array, so the list costs a small
  // multiple of the bytes it was cut from.
  std::vector<Frame> unpacking();
  void reset() override;

 private:
  // Takes the next complete frame out of the ring; false when there is none
  // (a wrong magic byte or an announced length above the limit clears the
  // ring, with an INFO line). cutFrameLocked expects the mutex held.
  bool cutFrame(Frame& frame);
  bool cutFrameLocked(Frame& frame);

  std::unique_ptr<uint8_t[]> m_headerBuffer;
  utils::RingBuffer m_ringBuffer;
  std::mutex m_bufferMutex;
};

}  // namespace p2p
}  // namespace dev
