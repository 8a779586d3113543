/*
 * Creates a randomly named directory under the system's temporary path and deletes the tree on
 * destruction; modeOf reads permission bits through stat(), which follows symbolic links.
 */
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>

namespace testsupport {

TempDir::TempDir()
    : m_path(boost::filesystem::temp_directory_path() /
             boost::filesystem::unique_path("node-test-%%%%-%%%%-%%%%")) {
  boost::filesystem::create_directories(m_path);
}

TempDir::~TempDir() {
  boost::system::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error, which would end
  // the process if it left a destructor.
  boost::filesystem::remove_all(m_path, ec);
}

mode_t modeOf(const boost::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

}  // namespace testsupport
