/*
 * Lowers the process's file size limit for an object's lifetime, ignoring SIGXFSZ so that an
 * oversized write fails instead of killing the process.
 */
#include "tests/support/FileSizeLimit.h"

#include <cstdlib>

namespace testsupport {

FileSizeLimit::FileSizeLimit(size_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (::sigaction(SIGXFSZ, &ignore, &m_savedAction) != 0) std::abort();
  if (::getrlimit(RLIMIT_FSIZE, &m_saved) != 0) std::abort();
  struct rlimit limited = m_saved;
  // Lowers just the soft limit; the hard one stays, so the destructor can raise it again.
  limited.rlim_cur = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) std::abort();
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &m_saved);
  ::sigaction(SIGXFSZ, &m_savedAction, nullptr);
}

}  // namespace testsupport
