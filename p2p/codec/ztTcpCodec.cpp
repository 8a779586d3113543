#include "p2p/codec/ztTcpCodec.h"

#include <glog/logging.h>

#include "utils/LogLimiter.h"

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

namespace {

// The payload of every zero-length frame: non-null, never written.
const std::shared_ptr<uint8_t>& emptyPayload() {
  static const std::shared_ptr<uint8_t> empty(new uint8_t[1](), std::default_delete<uint8_t[]>());
  return empty;
}

}  // namespace

std::vector<Frame> ZtTcpCodec::unpacking() {
  std::lock_guard<std::mutex> lock(m_bufferMutex);
  // The complete frames are counted before anything is built, so that a
  // ring of many tiny frames costs one list of exactly their number and one
  // array of all their payloads, not an allocation per frame.
  size_t count = 0;
  size_t payloadBytes = 0;
  size_t offset = 0;
  uint8_t header[headerLength];
  while (m_ringBuffer.peek(offset, header, headerLength) && header[0] == c_magic) {
    const size_t length = decodeHeaderToSize(header);
    if (length + headerLength > m_ringBuffer.size() - offset) break;
    ++count;
    payloadBytes += length;
    offset += headerLength + length;
  }
  std::vector<Frame> frames;
  frames.reserve(count);
  std::shared_ptr<uint8_t> payloads;
  if (payloadBytes > 0) {
    payloads.reset(new uint8_t[payloadBytes], std::default_delete<uint8_t[]>());
  }
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    m_ringBuffer.peek(0, header, headerLength);
    const size_t length = decodeHeaderToSize(header);
    m_ringBuffer.discard(headerLength);
    if (length == 0) {
      frames.emplace_back(emptyPayload(), 0);
      continue;
    }
    m_ringBuffer.peek(0, payloads.get() + at, length);
    m_ringBuffer.discard(length);
    // Shares the one array; the frame's pointer is its own payload.
    frames.emplace_back(std::shared_ptr<uint8_t>(payloads, payloads.get() + at), length);
    at += length;
  }
  // What follows the complete frames: a fault clears the ring, with its
  // line; an unfinished frame waits for more bytes.
  Frame rest;
  (void)cutFrameLocked(rest);
  return frames;
}

bool ZtTcpCodec::cutFrame(Frame& frame) {
  std::lock_guard<std::mutex> lock(m_bufferMutex);
  return cutFrameLocked(frame);
}

bool ZtTcpCodec::cutFrameLocked(Frame& frame) {
  if (m_ringBuffer.empty()) return false;
  if (m_ringBuffer.front() != c_magic) {
    LOG_LIMITED(INFO, "wrong frame header") << "wrong header, reset buffer";
    m_ringBuffer.clear();
    return false;
  }
  if (m_ringBuffer.size() < headerLength) return false;
  const size_t length = decodeHeaderToSize(m_ringBuffer.get(headerLength).get());
  if (length + headerLength > m_ringBuffer.capacity()) {
    LOG_LIMITED(INFO, "frame too large") << "data too large, size: " << length << ", reset buffer";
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
