// Test main: logging goes to standard error only (no log files), and death
// tests run in a fresh process so that threads of the parent do not matter.
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  // A fixed time zone, set before any thread starts: with TZ unset, glog's
  // time stamp on every line makes glibc re-read the zone file and swap its
  // own buffers under a lock ThreadSanitizer cannot see, which it reports as
  // a race in the C library. A TZ the caller set is kept.
  setenv("TZ", "UTC", 0);
  tzset();
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
