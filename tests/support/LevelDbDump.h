// Reads a LevelDB directory with the engine's own API, bypassing the code
// under test, so tests can assert exactly what was persisted.
#pragma once

#include <boost/filesystem/path.hpp>
#include <map>
#include <string>

namespace testsupport {

using LevelDbContents = std::map<std::string, std::string>;

// Every key and value of the database at dir; a failed open is a test
// failure and reads as empty.
LevelDbContents readLevelDb(const boost::filesystem::path& dir);

}  // namespace testsupport
