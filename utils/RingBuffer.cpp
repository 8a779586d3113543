/*
 * Bytes enter at m_tail and leave at m_head, and a copy that crosses the end of storage is done in
 * two pieces. A writer either calls write, or calls writeSpan, fills the region itself and then
 * calls commitWrite; both ways end in advanceTail. Requests are checked against size() or
 * freeSpace() first, so the helpers that measure runs and move the tail rely on the length
 * fitting.
 */
#include "utils/RingBuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace dev {
namespace utils {

namespace {
// An anonymous private mapping: zero-filled, and committed by the kernel page
// by page on first touch, so a large ring that is never filled costs almost
// no memory.
uint8_t* mapZeroed(size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}
}  // namespace

void RingBuffer::Unmap::operator()(uint8_t* p) const { ::munmap(p, length); }

// mmap refuses a length of zero, so a ring of capacity 0 still maps one byte, while m_capacity
// stays 0 and no data is accepted.
RingBuffer::RingBuffer(size_t capacity)
    : m_capacity(capacity),
      m_storage(mapZeroed(capacity == 0 ? 1 : capacity), Unmap{capacity == 0 ? 1 : capacity}) {}

size_t RingBuffer::size() const {
  if (m_head == m_tail) return m_full ? capacity() : 0;
  if (m_tail > m_head) return m_tail - m_head;
  // The held bytes wrap here: capacity 8, head 6 and tail 2 give 8 - 6 + 2 = 4.
  return capacity() - m_head + m_tail;
}

size_t RingBuffer::contiguousHeld() const {
  if (size() == 0) return 0;
  return m_tail > m_head ? m_tail - m_head : capacity() - m_head;
}

// Ignores m_full, so on a full ring the result may be nonzero although nothing is free;
// freeSpace() must be checked beforehand.
size_t RingBuffer::contiguousFree() const {
  return m_tail < m_head ? m_head - m_tail : capacity() - m_tail;
}

void RingBuffer::copyOut(uint8_t* out, size_t n) const {
  const size_t run = contiguousHeld();
  if (n <= run) {
    if (n > 0) std::memcpy(out, m_storage.get() + m_head, n);
  } else {
    if (run > 0) std::memcpy(out, m_storage.get() + m_head, run);
    std::memcpy(out + run, m_storage.get(), n - run);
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
  // With capacity 8 and head 6 the run is 2: reading 4 bytes moves head to 4 - 2 = 2, while
  // reading exactly 2 leaves it at 8, not 0.
  m_head = n <= run ? m_head + n : n - run;
  // A read of zero bytes must keep the flag, or a full ring would turn into an empty one.
  if (n > 0) m_full = false;
  return out;
}

bool RingBuffer::peek(size_t offset, uint8_t* out, size_t n) const {
  // Testing offset first keeps size() - offset from wrapping below zero.
  if (offset > size() || n > size() - offset) return false;
  if (n == 0) return true;
  size_t start = (m_head == capacity() ? 0 : m_head) + offset;
  // Both terms are below the capacity, so one subtraction is enough: capacity 8, head 6 and offset
  // 3 give 9, then 1.
  if (start >= capacity()) start -= capacity();
  const size_t run = std::min(n, capacity() - start);
  std::memcpy(out, m_storage.get() + start, run);
  if (run < n) std::memcpy(out + run, m_storage.get(), n - run);
  return true;
}

bool RingBuffer::discard(size_t n) {
  if (n > size()) return false;
  const size_t run = contiguousHeld();
  m_head = n <= run ? m_head + n : n - run;
  if (n > 0) m_full = false;
  return true;
}

void RingBuffer::advanceTail(size_t len) {
  const size_t run = contiguousFree();
  m_tail = len <= run ? m_tail + len : len - run;
  // The tail can meet the head here only by filling the ring, provided len is above zero; a zero
  // length would mark an empty ring full.
  if (m_tail == m_head) m_full = true;
}

bool RingBuffer::write(const uint8_t* data, size_t len) {
  if (len > freeSpace()) return false;
  if (len == 0) return true;
  const size_t run = contiguousFree();
  if (len <= run) {
    std::memcpy(m_storage.get() + m_tail, data, len);
  } else {
    if (run > 0) std::memcpy(m_storage.get() + m_tail, data, run);
    std::memcpy(m_storage.get(), data + run, len - run);
  }
  advanceTail(len);
  return true;
}

std::pair<uint8_t*, size_t> RingBuffer::writeSpan() {
  if (freeSpace() == 0) return {nullptr, 0};
  const size_t run = contiguousFree();
  if (run == 0) {
    // tail sits at the end of storage: the free region continues at 0.
    return {m_storage.get(), m_head};
  }
  return {m_storage.get() + m_tail, run};
}

void RingBuffer::commitWrite(size_t n) {
  // An oversized count is dropped whole, not cut to fit, so the bytes placed in the span stay
  // unrecorded.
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
