// A fresh temporary directory for one test, removed with everything in it.
#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const boost::filesystem::path& path() const { return m_path; }
  boost::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  boost::filesystem::path m_path;
};

// The permission bits (mode & 0777) of the file at p; a failed test when it
// cannot be looked up.
mode_t modeOf(const boost::filesystem::path& p);

}  // namespace testsupport
