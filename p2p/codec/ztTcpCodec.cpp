#include "p2p/codec/ztTcpCodec.h"

#include <glog/logging.h>

namespace dev {
namespace p2p {

ZtTcpCodec::ZtTcpCodec()
    : m_headerBuffer(new uint8_t[headerLength]()), m_ringBuffer(maxFrameLength + headerLength) {}

ZtTcpCodec::~ZtTcpCodec() = default;

size_t ZtTcpCodec::decodeHeaderToSize(const uint8_t* p) const {
  if (p == nullptr || p[0] != c_magic) return 0;
  return (static_cast<size_t>(p[1]) << 16) | (static_cast<size_t>(p[2]) << 8) | p[3];
}

void ZtTcpCodec::decode(const uint8_t* data, size_t len) {
  if (len == 0) return;
  // A chunk that does not fit is dropped; what the ring holds still decodes.
  (void)addToBuffer(data, len);
  // Each frame is handed on as soon as it is cut, with the mutex released:
  // a chunk of many small frames never piles up as a list of copies.
  Frame frame;
  while (cutFrame(frame)) {
    // A closed channel drops the frame; the rest are still offered.
    frameChannel.push(std::move(frame));
  }
}

bool ZtTcpCodec::addToBuffer(const uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> lock(m_bufferMutex);
  return m_ringBuffer.write(data, len);
}

std::vector<Frame> ZtTcpCodec::unpacking() {
  std::vector<Frame> frames;
  std::lock_guard<std::mutex> lock(m_bufferMutex);
  Frame frame;
  while (cutFrameLocked(frame)) frames.push_back(std::move(frame));
  return frames;
}

bool ZtTcpCodec::cutFrame(Frame& frame) {
  std::lock_guard<std::mutex> lock(m_bufferMutex);
  return cutFrameLocked(frame);
}

bool ZtTcpCodec::cutFrameLocked(Frame& frame) {
  if (m_ringBuffer.empty()) return false;
  if (m_ringBuffer.front() != c_magic) {
    LOG(INFO) << "wrong header, reset buffer";
    m_ringBuffer.clear();
    return false;
  }
  if (m_ringBuffer.size() < headerLength) return false;
  const size_t length = decodeHeaderToSize(m_ringBuffer.get(headerLength).get());
  if (length + headerLength > m_ringBuffer.capacity()) {
    LOG(INFO) << "data too large, size: " << length << ", reset buffer";
    m_ringBuffer.clear();
    return false;
  }
  if (m_ringBuffer.size() < length + headerLength) return false;
  m_ringBuffer.read(headerLength);
  std::unique_ptr<uint8_t[]> payload = m_ringBuffer.read(length);
  frame =
      Frame(std::shared_ptr<uint8_t>(payload.release(), std::default_delete<uint8_t[]>()), length);
  return true;
}

void ZtTcpCodec::reset() {
  std::lock_guard<std::mutex> lock(m_bufferMutex);
  for (size_t i = 0; i < headerLength; ++i) m_headerBuffer[i] = 0;
  m_ringBuffer.clear();
}

}  // namespace p2p
}  // namespace dev
