#include "db/DatabasePaths.h"

namespace dev {
namespace db {

DatabasePaths::DatabasePaths(const boost::filesystem::path& rootPath,
                             const utils::bytes<32>& genesisHash)
    : m_rootPath(rootPath) {
  // Four bytes, two digits each, leading zeros kept.
  m_chainPath = m_rootPath / genesisHash.toString(false).substr(0, 8);
  m_txPath = m_chainPath / "transactions";
  m_blocksPath = m_chainPath / "blocks";
  m_extrasPath = m_chainPath / "extras";
}

}  // namespace db
}  // namespace dev
