#include "utils/RingBuffer.h"

#include <cstring>

namespace dev {
namespace utils {

RingBuffer::RingBuffer(size_t capacity) : m_storage(capacity, 0) {}

size_t RingBuffer::size() const {
  if (m_head == m_tail) return m_full ? capacity() : 0;
  if (m_tail > m_head) return m_tail - m_head;
  return capacity() - m_head + m_tail;
}

size_t RingBuffer::contiguousHeld() const {
  if (size() == 0) return 0;
  return m_tail > m_head ? m_tail - m_head : capacity() - m_head;
}

size_t RingBuffer::contiguousFree() const {
  return m_tail < m_head ? m_head - m_tail : capacity() - m_tail;
}

void RingBuffer::copyOut(uint8_t* out, size_t n) const {
  const size_t run = contiguousHeld();
  if (n <= run) {
    if (n > 0) std::memcpy(out, m_storage.data() + m_head, n);
  } else {
    if (run > 0) std::memcpy(out, m_storage.data() + m_head, run);
    std::memcpy(out + run, m_storage.data(), n - run);
  }
}

std::unique_ptr<uint8_t[]> RingBuffer::get(size_t n) const {
  if (n > size()) return nullptr;
  std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
  copyOut(out.get(), n);
  return out;
}

std::unique_ptr<uint8_t[]> RingBuffer::read(size_t n) {
  if (n > size()) return nullptr;
  std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
  const size_t run = contiguousHeld();
  copyOut(out.get(), n);
  m_head = n <= run ? m_head + n : n - run;
  if (n > 0) m_full = false;
  return out;
}

void RingBuffer::advanceTail(size_t len) {
  const size_t run = contiguousFree();
  m_tail = len <= run ? m_tail + len : len - run;
  if (m_tail == m_head) m_full = true;
}

bool RingBuffer::write(const uint8_t* data, size_t len) {
  if (len > freeSpace()) return false;
  if (len == 0) return true;
  const size_t run = contiguousFree();
  if (len <= run) {
    std::memcpy(m_storage.data() + m_tail, data, len);
  } else {
    if (run > 0) std::memcpy(m_storage.data() + m_tail, data, run);
    std::memcpy(m_storage.data(), data + run, len - run);
  }
  advanceTail(len);
  return true;
}

std::pair<uint8_t*, size_t> RingBuffer::writeSpan() {
  if (freeSpace() == 0) return {nullptr, 0};
  const size_t run = contiguousFree();
  if (run == 0) {
    // tail sits at the end of storage: the free region continues at 0.
    return {m_storage.data(), m_head};
  }
  return {m_storage.data() + m_tail, run};
}

void RingBuffer::commitWrite(size_t n) {
  if (n > freeSpace() || n == 0) return;
  advanceTail(n);
}

void RingBuffer::clear() {
  m_head = 0;
  m_tail = 0;
  m_full = false;
}

}  // namespace utils
}  // namespace dev
