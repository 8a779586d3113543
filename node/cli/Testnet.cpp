/*
 * Creates a testnet on disk: one genesis block shared by the nodes and, per node, a key, a marked
 * data directory and a node.conf that lists the other nodes as bootstrap peers. testnetCommand
 * parses the flags, testnetOptionsFrom turns them into TestnetOptions, and makeTestnet checks
 * ranges, hosts and port clashes before it changes the disk. Host lists are split and trimmed
 * first; hostAddress later turns an entry into an IPv4 address. The marker written into the data
 * directory is what misbehaviourOf asks for when a node is run.
 */
#include "node/cli/Testnet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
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

// Creation, listing and removal share this one naming rule; numbering starts at node0.
fs::path nodeDir(const fs::path& dir, int i) { return dir / ("node" + std::to_string(i)); }

// Throws runtime_error and not UsageError, since a failed write is no mistake in the options.
// Files written earlier stay in place.
void writeOrThrow(const fs::path& file, const std::string& content, unsigned mode) {
  if (dev::utils::replaceFile(file, content, mode) != dev::utils::FileWrite::c_written) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

// Removes what an earlier testnet left: the genesis files and every nodeI
// directory (with its data). Nothing else in dir is touched.
void removeTestnet(const fs::path& dir) {
  // Removing a file that does not exist is no error, so a testnet that was only half made can be
  // cleared too.
  fs::remove(dir / c_genesisProtoName);
  fs::remove(dir / c_genesisJsonName);
  // The list is complete before the first removal, so deleting node0 does not cut the walk short.
  for (const fs::path& node : testnetNodeDirs(dir)) fs::remove_all(node);
}

// A carriage return counts as blank, which lets hosts files with CRLF line ends work. The second
// loop stops at `first`, so text of blanks alone yields an empty string.
std::string trimmed(const std::string& text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  size_t first = 0, last = text.size();
  while (first < last && blank(text[first])) ++first;
  while (last > first && blank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

void checkHostLength(const std::string& host) {
  // The message quotes the first 32 characters, so it stays short however long the entry is.
  if (host.size() > c_maxHostNameLength) {
    throw UsageError("host '" + host.substr(0, 32) + "...' is longer than " +
                     std::to_string(c_maxHostNameLength) + " characters");
  }
}

// The dotted form of a literal IPv4 address, or empty when text is none.
std::string literalIpv4(const std::string& text) {
  in_addr address{};
  // inet_pton wants all four decimal parts. Converting the result back gives one spelling per
  // address, which the textual comparisons in hostAddress and makeTestnet rely on.
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::string();
  char dotted[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &address, dotted, sizeof(dotted));
  return dotted;
}

// A DNS name: dot-separated labels of letters, digits and hyphens, each 1 to
// 63 long and neither starting nor ending with a hyphen. Checked before any
// lookup, so that a typo is refused here and never sent to a resolver.
bool isHostName(const std::string& name) {
  if (name.empty() || name.size() > c_maxHostNameLength) return false;
  size_t start = 0;
  // One label per pass. After the last label start becomes size + 1 and the loop ends. The `<=`
  // matters for a trailing dot: "a." gets a second pass with an empty label and is refused.
  while (start <= name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    const std::string label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      // The cast is needed because isalnum is undefined for negative char values.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::vector<std::string> splitHostList(const std::string& list) {
  std::vector<std::string> hosts;
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    const std::string host =
        trimmed(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // Hosts belong to nodes by position, so an empty entry is refused rather than skipped: "a,,b"
    // and "a," both fail, and so does an empty list.
    if (host.empty()) throw UsageError("hosts: empty entry in '" + list.substr(0, 64) + "'");
    checkHostLength(host);
    hosts.push_back(host);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return hosts;
}

std::vector<std::string> readHostsFile(const fs::path& file) {
  boost::system::error_code ec;
  // The size is checked before reading, so an oversized file is not loaded. The error_code form
  // lets a missing file end in UsageError instead of a filesystem exception.
  const uintmax_t size = fs::file_size(file, ec);
  if (ec) throw UsageError("cannot read hosts file " + file.string());
  if (size > c_maxHostsFileBytes) {
    throw UsageError("hosts file " + file.string() + " is larger than " +
                     std::to_string(c_maxHostsFileBytes) + " bytes");
  }
  std::string text;
  if (!dev::utils::tryReadFile(file, text)) {
    throw UsageError("cannot read hosts file " + file.string());
  }
  return hostsFromText(text, file.string());
}

// `name` serves the error message alone.
std::vector<std::string> hostsFromText(const std::string& text, const std::string& name) {
  std::vector<std::string> hosts;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string host = trimmed(line.substr(0, line.find('#')));
    if (host.empty()) continue;
    checkHostLength(host);
    hosts.push_back(host);
  }
  if (hosts.empty()) throw UsageError("hosts file " + name + " lists no host");
  return hosts;
}

// The literal form is tried first, so an address in dotted form needs no lookup.
std::string hostAddress(const std::string& host) {
  checkHostLength(host);
  std::string address = literalIpv4(host);
  if (address.empty()) {
    // Four numbers with dots that inet_pton refused (300.1.1.1) are no name.
    const bool dotsAndDigits = host.find_first_not_of("0123456789.") == std::string::npos;
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Evaluation runs left to right, so a malformed name stops before getaddrinfo is called and
    // `found` stays null. When several addresses come back, the first one is used.
    if (isHostName(host) && !dotsAndDigits &&
        getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
      char dotted[INET_ADDRSTRLEN] = {0};
      const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof(dotted))) address = dotted;
    }
    // The address has been copied as text by now, so the list can be released before the error
    // path.
    if (found) freeaddrinfo(found);
    if (address.empty()) {
      throw UsageError("host '" + host + "' is no IPv4 address and no name that resolves to one");
    }
  }
  // Tested after both branches, so a name that resolves to this address is refused as well.
  if (address == "0.0.0.0") throw UsageError("host 0.0.0.0 is no address a peer can dial");
  return address;
}

bool isTestnetDataDir(const fs::path& dataDir) {
  // The whole content must match the marker text; a file that cannot be read counts as no marker.
  std::string text;
  return dev::utils::tryReadFile(dataDir / c_testnetMarkerName, text) &&
         text == c_testnetMarkerText;
}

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

// The genesis file alone decides; makeTestnet also looks for node directories.
bool hasTestnet(const fs::path& dir) { return fs::exists(dir / c_genesisProtoName); }

std::vector<fs::path> testnetNodeDirs(const fs::path& dir) {
  std::vector<fs::path> dirs;
  // The walk ends at the first missing index, so it relies on directories numbered from 0 without
  // gaps, as makeTestnet creates them.
  for (int i = 0; i < c_maxTestnetNodes && fs::is_directory(nodeDir(dir, i)); ++i) {
    dirs.push_back(nodeDir(dir, i));
  }
  return dirs;
}

// The caller must have set o.now, since the genesis timestamp is computed from it. A failure after
// the checks leaves a partly written directory, which the next call refuses to replace without
// force.
void makeTestnet(const TestnetOptions& o) {
  checkRange("nodes", o.nodes, c_minTestnetNodes, c_maxTestnetNodes);
  // Node i uses basePort + 2i and the port after it, so the last port is basePort + 2 * nodes - 1.
  // With 4 nodes the limit is 65528, whose last port is 65535. With samePort one extra port is
  // needed, hence 65534.
  checkRange("base-port", o.basePort, c_minBasePort, o.samePort ? 65534 : 65535 - 2 * o.nodes + 1);
  checkRange("height-interval", o.heightInterval, c_minHeightInterval, c_maxHeightInterval);
  checkRange("max-transactions", o.maxTransactions, c_minMaxTransactions, c_maxMaxTransactions);
  checkRange("genesis-delay", o.genesisDelay, 0, c_maxGenesisDelay);
  if (o.dir.empty()) throw UsageError("dir must not be empty");
  // Every node's address and ports, checked before anything is written.
  if (!o.hosts.empty() && o.hosts.size() != static_cast<size_t>(o.nodes)) {
    throw UsageError("the host list names " + std::to_string(o.hosts.size()) + " hosts for " +
                     std::to_string(o.nodes) + " nodes (one host per node)");
  }
  // Names are resolved once, here, so the listen address in a node's file and the address in its
  // enode URL agree.
  std::vector<std::string> addresses;
  for (int i = 0; i < o.nodes; ++i) {
    addresses.push_back(o.hosts.empty() ? std::string("127.0.0.1")
                                        : hostAddress(o.hosts[static_cast<size_t>(i)]));
  }
  const auto peerPort = [&](int i) {
    return static_cast<uint16_t>(o.samePort ? o.basePort : o.basePort + 2 * i);
  };
  // Keyed by resolved address and port, so two names for one machine clash too. With samePort,
  // listing a host twice fails here; without it the ports differ by 2 and cannot collide. emplace
  // keeps the earlier entry, so at->second is the first of the two nodes.
  std::map<std::string, int> taken;
  for (int i = 0; i < o.nodes; ++i) {
    const std::string where = addresses[i] + ":" + std::to_string(peerPort(i));
    const auto [at, fresh] = taken.emplace(where, i);
    if (!fresh) {
      throw UsageError("nodes " + std::to_string(at->second) + " and " + std::to_string(i) +
                       " would both listen on " + where);
    }
  }
  const bool rpcOnHost = o.rpcAddress == c_rpcOnHost;
  // A host name is not looked up for this option; it takes a literal address or the special word.
  if (!rpcOnHost && literalIpv4(o.rpcAddress).empty()) {
    throw UsageError("rpc-address '" + o.rpcAddress + "' is no IPv4 address (nor \"" + c_rpcOnHost +
                     "\": each node's own host)");
  }
  // Either sign is enough, so the remains of an unfinished testnet are protected as well. Removal
  // comes after the checks on the options, so a mistake in them does not cost the old testnet.
  if (hasTestnet(o.dir) || !testnetNodeDirs(o.dir).empty()) {
    if (!o.force) {
      throw UsageError(o.dir.string() + " already holds a testnet (--force replaces it)");
    }
    removeTestnet(o.dir);
  }

  // Position i is node i's key throughout. The keys must all exist before the genesis block, which
  // carries a vote from each of them.
  std::vector<std::unique_ptr<dev::crypto::SKey>> keys;
  for (int i = 0; i < o.nodes; ++i) {
    keys.push_back(std::make_unique<dev::crypto::SKey>());
    keys.back()->randomInit();
  }

  // Index 1 and height 1 are what readGenesis insists on. Node 0's key creates the block and also
  // seals it below.
  dev::core::Blockheader header(1, 1, keys[0]->getPublicKey());
  // With now at 1000 and a delay of 10 the timestamp is 1010.
  header.setTimestamp(o.now + static_cast<uint64_t>(o.genesisDelay));
  dev::core::Block genesis(header);
  std::vector<std::shared_ptr<dev::core::Vote>> votes;
  for (const auto& key : keys) votes.push_back(std::make_shared<dev::core::Vote>(key.get(), ""));
  genesis.setVotes(votes);
  // Sealing comes after the timestamp and the votes are set, so the block does not change once it
  // is sealed.
  genesis.seal(keys[0].get());

  if (!dev::utils::makeDir(o.dir)) throw std::runtime_error("cannot create " + o.dir.string());
  // The unique_ptr takes ownership of the message that toProto returns.
  std::unique_ptr<BlockProto> proto(genesis.toProto(true));
  writeOrThrow(o.dir / c_genesisProtoName, proto->SerializeAsString(), 0644);
  writeOrThrow(o.dir / c_genesisJsonName, genesis.toJson().toStyledString(), 0644);

  // Computed for all nodes before the first node.conf is written, because each file names the
  // others. The port is passed twice since the peer listener uses one number for TCP and UDP.
  std::vector<std::string> enodes;
  for (int i = 0; i < o.nodes; ++i) {
    const uint16_t port = peerPort(i);
    enodes.push_back(
        dev::p2p::NodeInfo::calculateEnodeID(keys[i]->getPublicKey(), addresses[i], port, port));
  }
  for (int i = 0; i < o.nodes; ++i) {
    const fs::path home = nodeDir(o.dir, i);
    if (!dev::utils::makeDir(home)) throw std::runtime_error("cannot create " + home.string());
    if (!keys[i]->saveToFile(home)) {
      throw std::runtime_error("cannot write the key files in " + home.string());
    }
    NodeSettings s;
    s.home = home;
    // saveToFile chooses its own file names, so c_keyFileName must stay the name it gives the
    // private key, or the node will not find its key.
    s.keyFile = home / c_keyFileName;
    // home and the genesis path both begin with o.dir, so nodeConfText writes ../genesis.pb. A
    // node directory can then move to another machine as long as genesis.pb lies beside it.
    s.genesisFile = o.dir / c_genesisProtoName;
    s.dataDir = home / "data";
    s.logDir = home / "logs";
    s.listenAddress = addresses[i];
    s.listenPort = peerPort(i);
    s.rpcAddress = rpcOnHost ? addresses[i] : literalIpv4(o.rpcAddress);
    // The range check on base-port leaves room for this step. With base port 40000, node 2 listens
    // on 40004 and serves RPC on 40005.
    s.rpcPort = static_cast<uint16_t>(peerPort(i) + 1);
    s.heightInterval = o.heightInterval;
    s.maxTransactions = o.maxTransactions;
    // A node's own URL is left out, so that it is not told to dial itself.
    for (int j = 0; j < o.nodes; ++j) {
      if (j != i) s.bootstrap.push_back(enodes[j]);
    }
    if (!dev::utils::makeDir(s.dataDir))
      throw std::runtime_error("cannot create " + s.dataDir.string());
    // The data directory must exist before the marker can be written. node.conf follows last, so a
    // home that has one also has its key and marker.
    writeOrThrow(s.dataDir / c_testnetMarkerName, c_testnetMarkerText, 0644);
    writeOrThrow(home / c_nodeConfName,
                 nodeConfText(s, "node " + std::to_string(i) + " of a " + std::to_string(o.nodes) +
                                     "-node testnet"),
                 0644);
  }
}

// Leaves dir and force at their defaults; the caller fills them in, as testnetCommand does.
TestnetOptions testnetOptionsFrom(const po::variables_map& values) {
  TestnetOptions o;
  // An absent key leaves the field's default alone. The value is cast to the field's own type
  // after the range check, so one helper serves fields of different widths.
  const auto read = [&](const char* key, int64_t low, int64_t high, auto& field) {
    if (!values.count(key)) return;
    field = static_cast<std::remove_reference_t<decltype(field)>>(
        checkRange(key, values[key].as<int64_t>(), low, high));
  };
  read("nodes", c_minTestnetNodes, c_maxTestnetNodes, o.nodes);
  // This is only the general port limit; makeTestnet applies the tighter one that depends on the
  // node count and samePort.
  read("base-port", c_minBasePort, 65535, o.basePort);
  read("height-interval", c_minHeightInterval, c_maxHeightInterval, o.heightInterval);
  read("max-transactions", c_minMaxTransactions, c_maxMaxTransactions, o.maxTransactions);
  read("genesis-delay", 0, c_maxGenesisDelay, o.genesisDelay);
  // An option that merely carries its default counts as not given, so it cannot trigger the
  // conflict below.
  const auto has = [&](const char* key) { return values.count(key) && !values[key].defaulted(); };
  if (has("hosts") && has("hosts-file")) {
    throw UsageError("give --hosts or --hosts-file, not both");
  }
  if (has("hosts")) o.hosts = splitHostList(values["hosts"].as<std::string>());
  if (has("hosts-file")) o.hosts = readHostsFile(values["hosts-file"].as<std::string>());
  o.samePort = values.count("same-port") > 0;
  if (has("rpc-address")) o.rpcAddress = values["rpc-address"].as<std::string>();
  // Read once, so the genesis delay counts from the moment the options were taken.
  o.now = dev::utils::nowSecondTimestamp();
  return o;
}

int testnetCommand(int argc, const char* const* argv) {
  po::options_description options("testnet options");
  // Supplies the defaults shown in the help, so they match those of a plain TestnetOptions.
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
      ("force", "replace a testnet the directory already holds")
      ("hosts", po::value<std::string>(),
       "HOST[,HOST...]: one IPv4 address or name per node, in node order (default: all on "
       "127.0.0.1)")
      ("hosts-file", po::value<std::string>(),
       "a file with one host per line instead of --hosts ('#' starts a comment)")
      ("same-port", "every node listens on base-port and serves RPC on base-port + 1 (one node "
       "per host)")
      ("rpc-address", po::value<std::string>(),
       "address of every node's JSON-RPC server (default 127.0.0.1; \"host\": each node's own "
       "host address)");
  // clang-format on
  po::variables_map values;
  const std::string usage =
      "tarnwick testnet --nodes N --dir DIR [options]\n"
      "example, one validator on each of three machines:\n"
      "  tarnwick testnet --nodes 3 --dir net --hosts 192.0.2.10,192.0.2.11,192.0.2.12 "
      "--same-port\n"
      "  then copy net/genesis.pb and net/nodeI/ to machine I and run\n"
      "  tarnwick run --home nodeI there";
  // A false return means there is nothing to create, and the command still ends with success.
  if (!parseFlags(argc, argv, usage, options, values)) {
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
