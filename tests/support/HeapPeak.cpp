/*
 * Keeps a running heap level and its maximum in process-wide atomics that two sanitizer hooks
 * update. The hooks are installed once and stay in place; g_measuring turns their counting on for
 * the lifetime of a HeapPeak. Its constructor zeroes both counters, onMalloc raises level and
 * peak, onFree lowers the level, and peakGrowth reads the peak.
 */
#include "tests/support/HeapPeak.h"

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAP_PEAK_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HEAP_PEAK_HOOKS 1
#endif
#endif

#ifdef HEAP_PEAK_HOOKS
extern "C" {
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace testsupport {

namespace {

std::atomic<bool> g_measuring{false};
std::atomic<int64_t> g_level{0};
std::atomic<int64_t> g_peak{0};

#ifdef HEAP_PEAK_HOOKS
void onMalloc(const volatile void*, size_t size) {
  if (!g_measuring.load(std::memory_order_relaxed)) return;
  const int64_t level = g_level.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this level is stored or another thread
  // has recorded one at least as high.
  while (level > peak && !g_peak.compare_exchange_weak(peak, level)) {
  }
}

void onFree(const volatile void* p) {
  if (p == nullptr || !g_measuring.load(std::memory_order_relaxed)) return;
  g_level.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}

bool installHooks() { return __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0; }
#else
bool installHooks() { return false; }
#endif

}  // namespace

bool HeapPeak::available() {
  static const bool installed = installHooks();
  return installed;
}

HeapPeak::HeapPeak() {
  (void)available();
  // Both counters are zeroed before counting starts, so the hooks do not add to an earlier
  // measurement's values.
  g_level = 0;
  g_peak = 0;
  g_measuring = true;
}

HeapPeak::~HeapPeak() { g_measuring = false; }

size_t HeapPeak::peakGrowth() const { return static_cast<size_t>(g_peak.load()); }

}  // namespace testsupport
