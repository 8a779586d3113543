// Makes file writes beyond a size fail for the lifetime of the object: the
// process's file-size limit is lowered to `bytes` and SIGXFSZ is ignored, so
// a write that would pass the limit fails with EFBIG instead of ending the
// process. Both are restored on destruction. Affects the whole process:
// use it only around the code under test, with no other writers running.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace testsupport {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(size_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit m_saved;
  struct sigaction m_savedAction;
};

}  // namespace testsupport
