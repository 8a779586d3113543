#include "p2p/codec/ztTcpCodec.h"

#include <glog/logging.h>

namespace dev {
namespace p2p {

ZtTcpCodec::ZtTcpCodec()
    : headerBuffer(new uint8_t[headerLength]()), ringBuffer(maxFrameLength + headerLength) {}

ZtTcpCodec::~ZtTcpCodec() = default;

size_t ZtTcpCodec::decodeHeaderToSize(const uint8_t* p) const {
  if (p == nullptr || p[0] != magic) return 0;
  return (static_cast<size_t>(p[1]) << 16) | (static_cast<size_t>(p[2]) << 8) | p[3];
}

void ZtTcpCodec::decode(const uint8_t* data, size_t len) {
  if (len == 0) return;
  // A chunk that does not fit is dropped; what the ring holds still decodes.
  addToBuffer(data, len);
  for (Frame& frame : unpacking()) {
    // A closed channel drops the frame; the rest are still offered.
    frameChannel.push(std::move(frame));
  }
}

bool ZtTcpCodec::addToBuffer(const uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> lock(bufferMutex);
  return ringBuffer.write(data, len);
}

std::vector<Frame> ZtTcpCodec::unpacking() {
  std::vector<Frame> frames;
  std::lock_guard<std::mutex> lock(bufferMutex);
  while (!ringBuffer.empty()) {
    if (ringBuffer.front() != magic) {
      LOG(INFO) << "wrong header, reset buffer";
      ringBuffer.clear();
      break;
    }
    if (ringBuffer.size() < headerLength) break;
    const size_t length = decodeHeaderToSize(ringBuffer.get(headerLength).get());
    if (length + headerLength > ringBuffer.capacity()) {
      LOG(INFO) << "data too large, size: " << length << ", reset buffer";
      ringBuffer.clear();
      break;
    }
    if (ringBuffer.size() < length + headerLength) break;
    ringBuffer.read(headerLength);
    std::unique_ptr<uint8_t[]> payload = ringBuffer.read(length);
    frames.emplace_back(
        std::shared_ptr<uint8_t>(payload.release(), std::default_delete<uint8_t[]>()), length);
  }
  return frames;
}

void ZtTcpCodec::reset() {
  std::lock_guard<std::mutex> lock(bufferMutex);
  for (size_t i = 0; i < headerLength; ++i) headerBuffer[i] = 0;
  ringBuffer.clear();
}

}  // namespace p2p
}  // namespace dev
