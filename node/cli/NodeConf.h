// The node's configuration file, node.conf, in the INI form that
// Boost.Program_options reads: one "key = value" per line, '#' starts a
// comment, "bootstrap" may appear once per peer. Every key is also a flag of
// `tarnwick run`, and a flag given on the command line wins over the file.
// Relative paths (key, genesis, data-dir, log-dir) are read against the
// node's home directory, the directory that holds node.conf.
//
// Plain functions and values; nothing here is shared between threads.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/program_options.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Block.h"
#include "core/VerifierPool.h"
#include "crypto/SKey.h"

namespace dev {
namespace cli {

constexpr const char* c_nodeConfName = "node.conf";
constexpr const char* c_keyFileName = "private_key.pem";
constexpr const char* c_genesisProtoName = "genesis.pb";
constexpr const char* c_genesisJsonName = "genesis.json";
constexpr uint16_t c_defaultPeerPort = 30303;
constexpr uint16_t c_defaultRpcPort = 30304;
// Seconds per height, 1 to an hour.
constexpr int64_t c_minHeightInterval = 1;
constexpr int64_t c_maxHeightInterval = 3600;
// Most transactions per block: 1 up to the most items a block may hold.
constexpr int64_t c_minMaxTransactions = 1;
constexpr int64_t c_maxMaxTransactions = static_cast<int64_t>(dev::core::c_maxBlockItems);
// Most bootstrap peers one node is configured with.
constexpr size_t c_maxBootstrapPeers = 256;

// The values of one node's configuration, paths resolved against home.
struct NodeSettings {
  boost::filesystem::path home;
  boost::filesystem::path keyFile;
  boost::filesystem::path genesisFile;
  boost::filesystem::path dataDir;
  boost::filesystem::path logDir;
  std::string store = "leveldb";
  std::string listenAddress = "127.0.0.1";
  uint16_t listenPort = c_defaultPeerPort;
  std::string rpcAddress = "127.0.0.1";
  uint16_t rpcPort = c_defaultRpcPort;
  std::vector<std::string> bootstrap;
  // "tls" or "plain".
  std::string peerSecurity = "tls";
  int heightInterval = 5;
  uint32_t maxTransactions = 1000;
  // Signature-checking threads, 0 to c_maxVerifierThreads; not written by
  // nodeConfText, so that a node.conf moved to another machine uses its cores.
  size_t verifierThreads = dev::core::VerifierPool::defaultThreads();
  // The transaction journal ("on" or "off"; off only for measurements).
  bool journal = true;
};

// The keys of node.conf with their defaults (also the flags of `run`).
boost::program_options::options_description nodeConfOptions();

// Reads home/node.conf beneath the values already stored from the command
// line, checks every value and resolves the paths. UsageError (one line
// naming the key or the file) for a missing or unreadable file, an unknown
// key, a value that does not convert or lies out of range, a store name
// other than leveldb and memorydb, or a bootstrap entry that is no enode URL.
NodeSettings readNodeSettings(const boost::filesystem::path& home,
                              boost::program_options::variables_map& values);

// node.conf's text for the settings; paths are written as given (relative
// ones stay relative to home). `comment` becomes the first line, after '#'.
std::string nodeConfText(const NodeSettings& settings, const std::string& comment);

// The secp256k1 key of a key file written by the key interface; UsageError
// when the file is missing or holds no valid key.
void readKeyFile(const boost::filesystem::path& file, dev::crypto::SKey& key);

// The genesis block of genesis.pb; UsageError when the file is missing or is
// no block of index 1 and height 1 that passes its seal.
std::shared_ptr<dev::core::Block> readGenesis(const boost::filesystem::path& file,
                                              dev::crypto::KeyFace* verifyKey);

}  // namespace cli
}  // namespace dev
