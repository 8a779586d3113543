// Thread names as the kernel keeps them: at most 15 bytes, cut rather than
// refused.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

#include "utils/utils.h"

namespace {

// Uses a fresh thread so the test's own name stays unchanged; an empty result means the name could
// not be read.
std::string nameSetTo(const std::string& name) {
  std::string seen;
  std::thread thread([&] {
    dev::utils::setThreadName(name);
    char buffer[64] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) == 0) seen = buffer;
  });
  // The lambda writes seen by reference, so it may be read only after the join.
  thread.join();
  return seen;
}

TEST(ThreadName, IsKeptUpToFifteenBytesAndCutPastThem) {
  struct Case {
    std::string name;
    std::string seen;
  };
  // Both 15 and 16 bytes are tried, the two sides of the limit.
  for (const Case& c : {Case{"tw-chain", "tw-chain"}, Case{"tw-sync-answer1", "tw-sync-answer1"},
                        Case{"tw-sync-answer12", "tw-sync-answer1"},
                        Case{"tw-table-events-long", "tw-table-events"}}) {
    EXPECT_EQ(nameSetTo(c.name), c.seen) << c.name;
  }
}

}  // namespace
