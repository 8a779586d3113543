// A fixed-capacity byte ring. Storage is allocated zero-filled once and never
// grows; it is an anonymous memory mapping, so the operating system commits a
// large ring page by page on first touch and an unused ring costs no memory.
// Not thread-safe: the owner serialises access.
//
// head is the index of the oldest unread byte, tail where the next byte is
// written; `full` tells the full ring from the empty one when they meet.
// An index may equal the capacity after a copy that ends at the end of
// storage; a copy that starts there continues at storage[0].
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace dev {
namespace utils {

class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity);

  size_t size() const;
  size_t capacity() const { return m_capacity; }
  size_t freeSpace() const { return capacity() - size(); }
  bool empty() const { return size() == 0; }

  // Copy of the first n held bytes; null when fewer are held. get(0) is an
  // empty non-null array.
  std::unique_ptr<uint8_t[]> get(size_t n) const;
  // Like get, and the n bytes are consumed.
  std::unique_ptr<uint8_t[]> read(size_t n);
  // Copies the n held bytes that start offset bytes after the first into
  // out, consuming nothing; false (nothing copied) when fewer than
  // offset + n bytes are held.
  bool peek(size_t offset, uint8_t* out, size_t n) const;
  // Consumes the first n held bytes without copying them; false (no change)
  // when fewer are held.
  bool discard(size_t n);
  // The first held byte; the ring must not be empty.
  uint8_t front() const { return m_storage[m_head == capacity() ? 0 : m_head]; }

  // All or nothing: false and no change when len exceeds freeSpace().
  [[nodiscard]] bool write(const uint8_t* data, size_t len);
  // The contiguous free region at tail (null, 0 when full), for readers that
  // place bytes straight into the ring; commitWrite(n) then records them.
  std::pair<uint8_t*, size_t> writeSpan();
  void commitWrite(size_t n);

  // Empties the ring; stored bytes are not overwritten.
  void clear();

  size_t head() const { return m_head; }
  size_t tail() const { return m_tail; }
  bool full() const { return m_full; }

 private:
  size_t contiguousHeld() const;
  size_t contiguousFree() const;
  void copyOut(uint8_t* out, size_t n) const;
  void advanceTail(size_t len);

  struct Unmap {
    size_t length;
    void operator()(uint8_t* p) const;
  };
  size_t m_capacity;
  std::unique_ptr<uint8_t[], Unmap> m_storage;
  size_t m_head = 0;
  size_t m_tail = 0;
  bool m_full = false;
};

}  // namespace utils
}  // namespace dev
