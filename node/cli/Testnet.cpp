/*
 * Turns a few options into a directory tree from which N validators can start as one network, and
 * recognises such a tree later. The command parses the flags, testnetOptionsFrom range-checks
 * them, and makeTestnet creates one key per validator, builds the genesis block from those keys
 * and then writes each node's directory. The option checks come before anything is deleted or
 * written. The marker put into each data directory is what misbehaviourOf demands before it allows
 * a faulty validator.
 */
#include "node/cli/Testnet.h"

#include <boost/filesystem/operations.hpp>
#include <iostream>
#include <memory>
#include <type_traits>

#include "core/Block.h"
#include "core/Vote.h"
#include "crypto/SKey.h"
#include "node/cli/Command.h"
#include "node/cli/NodeConf.h"
#include "p2p/node.h"
#include "utils/utils.h"

namespace po = boost::program_options;
namespace fs = boost::filesystem;

namespace dev {
namespace cli {

namespace {

fs::path nodeDir(const fs::path& dir, int i) { return dir / ("node" + std::to_string(i)); }

void writeOrThrow(const fs::path& file, const std::string& content, unsigned mode) {
  if (dev::utils::replaceFile(file, content, mode) != dev::utils::FileWrite::c_written) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

// Removes what an earlier testnet left: the genesis files and every nodeI
// directory (with its data). Nothing else in dir is touched.
void removeTestnet(const fs::path& dir) {
  fs::remove(dir / c_genesisProtoName);
  fs::remove(dir / c_genesisJsonName);
  // The directories are found by probing the disk, not from the new options, so a forced run with
  // 2 nodes over a testnet of four also clears node2 and node3.
  for (const fs::path& node : testnetNodeDirs(dir)) fs::remove_all(node);
}

}  // namespace

bool isTestnetDataDir(const fs::path& dataDir) {
  std::string text;
  return dev::utils::tryReadFile(dataDir / c_testnetMarkerName, text) &&
         text == c_testnetMarkerText;
}

// Never returns false: the outcome is true or a UsageError. The mode is checked first, so an
// unknown one is reported as such whatever dataDir holds.
bool misbehaviourOf(const std::string& mode, const fs::path& dataDir) {
  if (mode != "equivocate") {
    throw UsageError("--misbehave: unknown mode \"" + mode + "\" (the one mode is equivocate)");
  }
  // A faulty validator on purpose: never on a data directory that
  // `tarnwick testnet` did not make.
  if (!isTestnetDataDir(dataDir)) {
    throw UsageError("--misbehave equivocate runs only on a testnet's data directory (" +
                     std::string(c_testnetMarkerName) + " made by tarnwick testnet), not on " +
                     dataDir.string());
  }
  return true;
}

bool hasTestnet(const fs::path& dir) { return fs::exists(dir / c_genesisProtoName); }

// Counts up from node0 and stops at the first index without a directory, or at c_maxTestnetNodes:
// with node0, node1 and node3 on disk the result is node0 and node1.
std::vector<fs::path> testnetNodeDirs(const fs::path& dir) {
  std::vector<fs::path> dirs;
  for (int i = 0; i < c_maxTestnetNodes && fs::is_directory(nodeDir(dir, i)); ++i) {
    dirs.push_back(nodeDir(dir, i));
  }
  return dirs;
}

void makeTestnet(const TestnetOptions& o) {
  checkRange("nodes", o.nodes, c_minTestnetNodes, c_maxTestnetNodes);
  // The highest port used is the last node's RPC port, basePort + 2 * nodes - 1, which must not
  // pass 65535. Four nodes allow a base port up to 65528, which puts node 3's RPC on 65535. The
  // node count is checked first because this bound depends on it.
  checkRange("base-port", o.basePort, c_minBasePort, 65535 - 2 * o.nodes + 1);
  checkRange("height-interval", o.heightInterval, c_minHeightInterval, c_maxHeightInterval);
  checkRange("max-transactions", o.maxTransactions, c_minMaxTransactions, c_maxMaxTransactions);
  checkRange("genesis-delay", o.genesisDelay, 0, c_maxGenesisDelay);
  if (o.dir.empty()) throw UsageError("dir must not be empty");
  // Either trace is enough: node directories without a genesis file need force too.
  if (hasTestnet(o.dir) || !testnetNodeDirs(o.dir).empty()) {
    if (!o.force) {
      throw UsageError(o.dir.string() + " already holds a testnet (--force replaces it)");
    }
    removeTestnet(o.dir);
  }

  std::vector<std::unique_ptr<dev::crypto::SKey>> keys;
  for (int i = 0; i < o.nodes; ++i) {
    keys.push_back(std::make_unique<dev::crypto::SKey>());
    keys.back()->randomInit();
  }

  // Validator 0's public key goes into the header, and the same validator's key seals the block
  // below, once every validator's vote has been added.
  dev::core::Blockheader header(1, 1, keys[0]->getPublicKey());
  header.setTimestamp(o.now + static_cast<uint64_t>(o.genesisDelay));
  dev::core::Block genesis(header);
  std::vector<std::shared_ptr<dev::core::Vote>> votes;
  for (const auto& key : keys) votes.push_back(std::make_shared<dev::core::Vote>(key.get(), ""));
  genesis.setVotes(votes);
  genesis.seal(keys[0].get());

  if (!dev::utils::makeDir(o.dir)) throw std::runtime_error("cannot create " + o.dir.string());
  std::unique_ptr<BlockProto> proto(genesis.toProto(true));
  writeOrThrow(o.dir / c_genesisProtoName, proto->SerializeAsString(), 0644);
  writeOrThrow(o.dir / c_genesisJsonName, genesis.toJson().toStyledString(), 0644);

  // All URLs are computed before any configuration is written, because node 0's bootstrap list
  // already needs those of the later nodes.
  std::vector<std::string> enodes;
  for (int i = 0; i < o.nodes; ++i) {
    const uint16_t port = static_cast<uint16_t>(o.basePort + 2 * i);
    enodes.push_back(
        dev::p2p::NodeInfo::calculateEnodeID(keys[i]->getPublicKey(), "127.0.0.1", port, port));
  }
  for (int i = 0; i < o.nodes; ++i) {
    const fs::path home = nodeDir(o.dir, i);
    if (!dev::utils::makeDir(home)) throw std::runtime_error("cannot create " + home.string());
    if (!keys[i]->saveToFile(home)) {
      throw std::runtime_error("cannot write the key files in " + home.string());
    }
    NodeSettings s;
    s.home = home;
    s.keyFile = home / c_keyFileName;
    s.genesisFile = o.dir / c_genesisProtoName;
    s.dataDir = home / "data";
    s.logDir = home / "logs";
    // Ports go in pairs: with base port 30303, node 2 listens on 30307 and serves RPC on 30308.
    s.listenPort = static_cast<uint16_t>(o.basePort + 2 * i);
    s.rpcPort = static_cast<uint16_t>(o.basePort + 2 * i + 1);
    s.heightInterval = o.heightInterval;
    s.maxTransactions = o.maxTransactions;
    for (int j = 0; j < o.nodes; ++j) {
      if (j != i) s.bootstrap.push_back(enodes[j]);
    }
    if (!dev::utils::makeDir(s.dataDir))
      throw std::runtime_error("cannot create " + s.dataDir.string());
    writeOrThrow(s.dataDir / c_testnetMarkerName, c_testnetMarkerText, 0644);
    writeOrThrow(home / c_nodeConfName,
                 nodeConfText(s, "node " + std::to_string(i) + " of a " + std::to_string(o.nodes) +
                                     "-node testnet"),
                 0644);
  }
}

TestnetOptions testnetOptionsFrom(const po::variables_map& values) {
  TestnetOptions o;
  // An absent flag leaves the field's default. The range check runs on the 64-bit value before the
  // cast to the field's own type, so a base port of -1 is refused instead of wrapping to 65535.
  const auto read = [&](const char* key, int64_t low, int64_t high, auto& field) {
    if (!values.count(key)) return;
    field = static_cast<std::remove_reference_t<decltype(field)>>(
        checkRange(key, values[key].as<int64_t>(), low, high));
  };
  read("nodes", c_minTestnetNodes, c_maxTestnetNodes, o.nodes);
  // The node count may be absent from values, so only the general port limit applies here;
  // makeTestnet narrows it by the number of nodes.
  read("base-port", c_minBasePort, 65535, o.basePort);
  read("height-interval", c_minHeightInterval, c_maxHeightInterval, o.heightInterval);
  read("max-transactions", c_minMaxTransactions, c_maxMaxTransactions, o.maxTransactions);
  read("genesis-delay", 0, c_maxGenesisDelay, o.genesisDelay);
  o.now = dev::utils::nowSecondTimestamp();
  return o;
}

int testnetCommand(int argc, const char* const* argv) {
  po::options_description options("testnet options");
  // A default-constructed TestnetOptions supplies the flags' default values, so the help text and
  // the struct cannot drift apart.
  const TestnetOptions d;
  // clang-format off
  options.add_options()
      ("nodes", po::value<int64_t>()->required(), "number of validators")
      ("dir", po::value<std::string>()->required(), "directory of the testnet")
      ("base-port", po::value<int64_t>()->default_value(d.basePort),
       "node I listens on base-port + 2I, serves RPC on base-port + 2I + 1")
      ("height-interval", po::value<int64_t>()->default_value(d.heightInterval),
       "seconds per height")
      ("max-transactions", po::value<int64_t>()->default_value(d.maxTransactions),
       "most transactions per block")
      ("genesis-delay", po::value<int64_t>()->default_value(d.genesisDelay),
       "seconds from now to the genesis timestamp")
      ("force", "replace a testnet the directory already holds");
  // clang-format on
  po::variables_map values;
  if (!parseFlags(argc, argv, "tarnwick testnet --nodes N --dir DIR [options]", options, values)) {
    return c_exitOk;
  }
  TestnetOptions o = testnetOptionsFrom(values);
  o.dir = values["dir"].as<std::string>();
  o.force = values.count("force") > 0;
  makeTestnet(o);
  std::cout << "testnet of " << o.nodes << " nodes in " << o.dir.string() << "\n";
  return c_exitOk;
}

}  // namespace cli
}  // namespace dev
