#include "utils/RingBuffer.h"

#include <cstring>
#include <new>

namespace dev {
namespace utils {

RingBuffer::RingBuffer(size_t capacity)
    : storage_(static_cast<uint8_t*>(std::calloc(capacity == 0 ? 1 : capacity, 1))),
      capacity_(capacity) {
  if (!storage_) throw std::bad_alloc();
}

size_t RingBuffer::size() const {
  if (head_ == tail_) return full_ ? capacity() : 0;
  if (tail_ > head_) return tail_ - head_;
  return capacity() - head_ + tail_;
}

size_t RingBuffer::contiguousHeld() const {
  if (size() == 0) return 0;
  return tail_ > head_ ? tail_ - head_ : capacity() - head_;
}

size_t RingBuffer::contiguousFree() const {
  return tail_ < head_ ? head_ - tail_ : capacity() - tail_;
}

void RingBuffer::copyOut(uint8_t* out, size_t n) const {
  const size_t run = contiguousHeld();
  if (n <= run) {
    if (n > 0) std::memcpy(out, storage_.get() + head_, n);
  } else {
    if (run > 0) std::memcpy(out, storage_.get() + head_, run);
    std::memcpy(out + run, storage_.get(), n - run);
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
  head_ = n <= run ? head_ + n : n - run;
  if (n > 0) full_ = false;
  return out;
}

void RingBuffer::advanceTail(size_t len) {
  const size_t run = contiguousFree();
  tail_ = len <= run ? tail_ + len : len - run;
  if (tail_ == head_) full_ = true;
}

bool RingBuffer::write(const uint8_t* data, size_t len) {
  if (len > freeSpace()) return false;
  if (len == 0) return true;
  const size_t run = contiguousFree();
  if (len <= run) {
    std::memcpy(storage_.get() + tail_, data, len);
  } else {
    if (run > 0) std::memcpy(storage_.get() + tail_, data, run);
    std::memcpy(storage_.get(), data + run, len - run);
  }
  advanceTail(len);
  return true;
}

std::pair<uint8_t*, size_t> RingBuffer::writeSpan() {
  if (freeSpace() == 0) return {nullptr, 0};
  const size_t run = contiguousFree();
  if (run == 0) {
    // tail sits at the end of storage: the free region continues at 0.
    return {storage_.get(), head_};
  }
  return {storage_.get() + tail_, run};
}

void RingBuffer::commitWrite(size_t n) {
  if (n > freeSpace() || n == 0) return;
  advanceTail(n);
}

void RingBuffer::clear() {
  head_ = 0;
  tail_ = 0;
  full_ = false;
}

}  // namespace utils
}  // namespace dev
