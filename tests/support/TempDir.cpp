#include "tests/support/TempDir.h"

#include <boost/filesystem.hpp>

namespace testsupport {

TempDir::TempDir()
    : path_(boost::filesystem::temp_directory_path() /
            boost::filesystem::unique_path("node-test-%%%%-%%%%-%%%%")) {
  boost::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  boost::system::error_code ec;
  boost::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
