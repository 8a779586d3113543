/*
 * Turns a node's home directory and its command-line flags into checked NodeSettings, and turns
 * settings back into node.conf text. One option table describes both the flags and the file, so
 * the two accept the same keys. readNodeSettings merges them, checks the values and resolves the
 * paths; the key and genesis paths it returns are then meant for readKeyFile and readGenesis,
 * which check the contents. Bad input surfaces as UsageError with a message naming the key or the
 * file.
 */
#include "node/cli/NodeConf.h"

#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <sstream>

#include "db/DBFactory.h"
#include "node/Node.h"
#include "node/cli/Command.h"
#include "p2p/node.h"
#include "utils/utils.h"

namespace po = boost::program_options;
namespace fs = boost::filesystem;

namespace dev {
namespace cli {

// Ports and counts are declared as int64_t rather than as their final narrower types, so that
// 70000 or -1 parses as written and reaches the checks in readNodeSettings intact.
po::options_description nodeConfOptions() {
  // A default-constructed NodeSettings supplies the defaults it has, so the help text and the
  // struct cannot drift apart.
  const NodeSettings d;
  po::options_description options("node settings (node.conf keys; a flag wins over the file)");
  // clang-format off
  options.add_options()
      ("key", po::value<std::string>()->default_value(c_keyFileName), "the node's key file")
      ("genesis", po::value<std::string>()->default_value(std::string("../") + c_genesisProtoName),
       "the network's genesis block (protocol-buffer form)")
      ("data-dir", po::value<std::string>()->default_value("data"), "root of the node's databases")
      ("log-dir", po::value<std::string>()->default_value("logs"), "directory of the log files")
      ("store", po::value<std::string>()->default_value(d.store), "leveldb or memorydb")
      ("listen-address", po::value<std::string>()->default_value(d.listenAddress),
       "address of the peer listener (TCP and UDP)")
      ("listen-port", po::value<int64_t>()->default_value(d.listenPort),
       "port of the peer listener (TCP and UDP), 0 for any")
      ("rpc-address", po::value<std::string>()->default_value(d.rpcAddress),
       "address of the JSON-RPC server")
      ("rpc-port", po::value<int64_t>()->default_value(d.rpcPort),
       "port of the JSON-RPC server, 0 for any")
      ("bootstrap", po::value<std::vector<std::string>>(),
       "enode URL of a peer to dial (repeatable)")
      ("peer-security", po::value<std::string>()->default_value(d.peerSecurity),
       "tls (sessions over TLS 1.3, peers prove their node ID) or plain")
      ("height-interval", po::value<int64_t>()->default_value(d.heightInterval),
       "seconds per height")
      ("max-transactions", po::value<int64_t>()->default_value(d.maxTransactions),
       "most transactions per block")
      ("verifier-threads", po::value<int64_t>()->default_value(static_cast<int64_t>(d.verifierThreads)),
       "threads that check signatures in parallel (0: on the asking thread)")
      ("journal", po::value<std::string>()->default_value("on"),
       "on: accepted transactions are on disk before their hash is answered; off: not (for "
       "measurements)");
  // clang-format on
  return options;
}

namespace {

// With home /n, "data" becomes /n/data while /var/d stays as it is. The result is not normalised:
// the default genesis path becomes /n/../genesis.pb.
fs::path underHome(const fs::path& home, const std::string& value) {
  const fs::path p(value);
  return p.is_absolute() ? p : home / p;
}

// The key must be present as a string, since as<std::string>() throws otherwise; the options read
// through here all have defaults. An empty path has to be refused because underHome would resolve
// it to the home directory itself.
std::string nonEmpty(const po::variables_map& values, const std::string& key) {
  const std::string value = values[key].as<std::string>();
  if (value.empty()) throw UsageError(key + " must not be empty");
  return value;
}

}  // namespace

// `values` must already hold the command line when this is called; the file is stored second.
NodeSettings readNodeSettings(const fs::path& home, po::variables_map& values) {
  const fs::path file = home / c_nodeConfName;
  std::ifstream in(file.string());
  if (!in) throw UsageError("cannot read " + file.string());
  try {
    // store() keeps a value that an earlier store() set explicitly but replaces one that was
    // merely defaulted, and that is what makes flags win. With rpc-port 1 in the file and 2 on the
    // command line, the result is 2. The bootstrap option is not composing, so bootstrap flags
    // replace the file's list instead of adding to it.
    po::store(po::parse_config_file(in, nodeConfOptions()), values);
    po::notify(values);
  } catch (const po::error& e) {
    // Boost's unknown-key, syntax and conversion errors derive from po::error, so one handler
    // gives them the file's name and the UsageError type.
    throw UsageError(file.string() + ": " + e.what());
  }

  NodeSettings s;
  s.home = home;
  s.keyFile = underHome(home, nonEmpty(values, "key"));
  s.genesisFile = underHome(home, nonEmpty(values, "genesis"));
  s.dataDir = underHome(home, nonEmpty(values, "data-dir"));
  s.logDir = underHome(home, nonEmpty(values, "log-dir"));
  s.store = values["store"].as<std::string>();
  try {
    // Called for its exception alone: the name is checked here, and runCommand converts it again
    // when it fills the node's configuration.
    dev::db::DBFactory::getDatabaseKindByName(s.store);
  } catch (const std::exception&) {
    throw UsageError("store must be leveldb or memorydb, not '" + s.store + "'");
  }
  s.listenAddress = nonEmpty(values, "listen-address");
  s.listenPort = toPort("listen-port", values["listen-port"].as<int64_t>());
  s.rpcAddress = values["rpc-address"].as<std::string>();
  s.rpcPort = toPort("rpc-port", values["rpc-port"].as<int64_t>());
  s.peerSecurity = values["peer-security"].as<std::string>();
  if (s.peerSecurity != "tls" && s.peerSecurity != "plain") {
    throw UsageError("peer-security must be tls or plain, not '" + s.peerSecurity + "'");
  }
  // This option has no default, so without an entry the key is absent and as<>() would throw.
  if (values.count("bootstrap")) s.bootstrap = values["bootstrap"].as<std::vector<std::string>>();
  if (s.bootstrap.size() > c_maxBootstrapPeers) {
    throw UsageError("at most " + std::to_string(c_maxBootstrapPeers) + " bootstrap peers, not " +
                     std::to_string(s.bootstrap.size()));
  }
  for (const std::string& url : s.bootstrap) {
    // The length test comes first, so an overlong entry is refused before NodeInfo gets to parse
    // it.
    if (url.size() > dev::p2p::c_maxEnodeLength ||
        dev::p2p::NodeInfo(url).id == dev::utils::bytes<64>()) {
      throw UsageError("bootstrap '" + url + "' is no enode URL");
    }
  }
  // The cast follows the range check, so narrowing loses nothing: the upper bound of 3600 fits an
  // int.
  s.heightInterval =
      static_cast<int>(checkRange("height-interval", values["height-interval"].as<int64_t>(),
                                  c_minHeightInterval, c_maxHeightInterval));
  s.maxTransactions =
      static_cast<uint32_t>(checkRange("max-transactions", values["max-transactions"].as<int64_t>(),
                                       c_minMaxTransactions, c_maxMaxTransactions));
  s.verifierThreads =
      static_cast<size_t>(checkRange("verifier-threads", values["verifier-threads"].as<int64_t>(),
                                     0, static_cast<int64_t>(dev::node::c_maxVerifierThreads)));
  const std::string journal = values["journal"].as<std::string>();
  // The match is exact. "On" or "true" is refused, so a mistyped value cannot quietly switch the
  // journal off.
  if (journal != "on" && journal != "off")
    throw UsageError("journal must be on or off, not '" + journal + "'");
  s.journal = journal == "on";
  return s;
}

namespace {

// The counterpart of underHome. The comparison is purely textual, so the paths need not exist yet:
// against home net/node0, net/genesis.pb gives ../genesis.pb and net/node0/data gives data.
std::string relativeToHome(const NodeSettings& s, const fs::path& p) {
  // An absolute and a relative path have no textual relation, so such a mix is written out whole.
  if (!s.home.empty() && p.is_absolute() == s.home.is_absolute()) {
    const fs::path r = p.lexically_relative(s.home);
    if (!r.empty()) return r.string();
  }
  return p.string();
}

}  // namespace

// `comment` must be a single line, because text after a line break would be parsed as a setting.
std::string nodeConfText(const NodeSettings& s, const std::string& comment) {
  std::ostringstream out;
  out << "# " << comment << "\n"
      << "key = " << relativeToHome(s, s.keyFile) << "\n"
      << "genesis = " << relativeToHome(s, s.genesisFile) << "\n"
      << "data-dir = " << relativeToHome(s, s.dataDir) << "\n"
      << "log-dir = " << relativeToHome(s, s.logDir) << "\n"
      << "store = " << s.store << "\n"
      << "listen-address = " << s.listenAddress << "\n"
      << "listen-port = " << s.listenPort << "\n"
      << "rpc-address = " << s.rpcAddress << "\n"
      << "rpc-port = " << s.rpcPort << "\n"
      << "height-interval = " << s.heightInterval << "\n"
      << "max-transactions = " << s.maxTransactions << "\n";
  // The parser gathers repeated keys into one vector, so the peers come back in this order.
  for (const std::string& url : s.bootstrap) out << "bootstrap = " << url << "\n";
  return out.str();
}

void readKeyFile(const fs::path& file, dev::crypto::SKey& key) {
  std::string text;
  // The text itself is not used; reading it tells an unreadable file apart from one without a
  // usable key, which gets its own message below.
  if (!dev::utils::tryReadFile(file, text))
    throw UsageError("cannot read key file " + file.string());
  key.fileToPrivateKey(file);
  if (key.getPublicKey() == dev::utils::bytes<64>()) {
    throw UsageError("key file " + file.string() + " holds no secp256k1 private key");
  }
}

std::shared_ptr<dev::core::Block> readGenesis(const fs::path& file,
                                              dev::crypto::KeyFace* verifyKey) {
  std::string bytes;
  if (!dev::utils::tryReadFile(file, bytes)) {
    throw UsageError("cannot read genesis file " + file.string());
  }
  std::shared_ptr<dev::core::Block> genesis = dev::core::Block::fromBytes(bytes);
  // The null test must stay first because the other tests dereference the pointer. The seal is
  // checked last, once the plain fields have passed.
  if (!genesis || genesis->getIndex() != 1 || genesis->getHeight() != 1 ||
      genesis->getVotes().empty() || !genesis->verifySeal(verifyKey)) {
    throw UsageError("genesis file " + file.string() +
                     " holds no sealed block of index 1 and height 1 with votes");
  }
  return genesis;
}

}  // namespace cli
}  // namespace dev
