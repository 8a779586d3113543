// Measures how far the heap bytes in use rise while an object is in scope,
// counted from the sanitizer allocator's malloc and free hooks (the test
// builds run under AddressSanitizer or ThreadSanitizer). Every allocation of
// every thread counts; frees of memory allocated before the measurement
// started lower the level. In a build without a sanitizer nothing is
// measured: available() is false and tests skip their measurement.
// One HeapPeak at a time.
#pragma once

#include <cstddef>

namespace testsupport {

class HeapPeak {
 public:
  HeapPeak();
  ~HeapPeak();
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  static bool available();
  // The highest level of bytes in use above the level at construction.
  size_t peakGrowth() const;
};

}  // namespace testsupport
