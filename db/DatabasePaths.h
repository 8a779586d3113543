// The directory layout of one chain's data under a root directory:
//
//   root/<first 8 hex digits of the genesis hash>/blocks
//                                                /transactions
//                                                /extras
//
// so that databases of different chains never share a directory. Computing
// the paths creates nothing; the stores create their directories on opening.
#pragma once

#include <boost/filesystem/path.hpp>

#include "utils/bytes.h"

namespace dev {
namespace db {

class DatabasePaths {
 public:
  DatabasePaths(const boost::filesystem::path& rootPath, const utils::bytes<32>& genesisHash);

  const boost::filesystem::path& rootPath() const { return m_rootPath; }
  const boost::filesystem::path& chainPath() const { return m_chainPath; }
  const boost::filesystem::path& blocksPath() const { return m_blocksPath; }
  const boost::filesystem::path& txPath() const { return m_txPath; }
  const boost::filesystem::path& extrasPath() const { return m_extrasPath; }

 private:
  boost::filesystem::path m_rootPath;
  boost::filesystem::path m_chainPath;
  boost::filesystem::path m_blocksPath;
  boost::filesystem::path m_txPath;
  boost::filesystem::path m_extrasPath;
};

}  // namespace db
}  // namespace dev
