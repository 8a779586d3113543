// `tarnwick testnet`: the files of a local network of N validators.
//
//   DIR/genesis.pb       the genesis block, protocol-buffer form: the bytes
//                        every node reads
//   DIR/genesis.json     the same block in its JSON form, for people
//   DIR/nodeI/           for I = 0 .. N-1:
//     private_key.pem    the node's secp256k1 key (hex text, owner only)
//     public_key.pem     its public key (hex text)
//     node.conf          the node's settings (NodeConf.h)
//     data/TESTNET       marks the data directory as a testnet node's: the
//                        line c_testnetMarkerText (testing flags such as
//                        `run --misbehave` need it)
//
// The genesis block has index 1 and height 1, a timestamp genesisDelay
// seconds after `now`, one vote per validator sealed by that validator, and
// is sealed by validator 0. Node I listens for peers on basePort + 2I (TCP
// and UDP) and serves JSON-RPC on 127.0.0.1:basePort + 2I + 1; its config
// lists the enode URLs of all other nodes.
//
// Across machines, a host list gives node I its own address (hosts[I]): its
// listen-address, the address in its enode URL in every other node's
// bootstrap list, and with samePort every node uses basePort and
// basePort + 1. The RPC address stays loopback unless rpcAddress names
// another one ("host": each node's own address).
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/program_options/variables_map.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace dev {
namespace cli {

// At most as many validators as a round has proposers.
constexpr int64_t c_minTestnetNodes = 1;
constexpr int64_t c_maxTestnetNodes = 32;
// Seconds from now to the genesis timestamp: up to a day.
constexpr int64_t c_maxGenesisDelay = 86400;
// Lowest base port: enode URLs carry ports of two digits or more.
constexpr int64_t c_minBasePort = 10;
constexpr uint16_t c_defaultBasePort = 30303;
// A host list entry: a dotted IPv4 address or a DNS name of at most 253
// characters. A hosts file holds at most 64 KiB (one host a line).
constexpr size_t c_maxHostNameLength = 253;
constexpr size_t c_maxHostsFileBytes = 64 * 1024;
// The rpcAddress that gives each node its own host address.
constexpr const char* c_rpcOnHost = "host";

// The marker file in a testnet node's data directory, and its exact text.
constexpr const char* c_testnetMarkerName = "TESTNET";
constexpr const char* c_testnetMarkerText =
    "This data directory belongs to a node of a local testnet made by `tarnwick testnet`.\n";

// True when dataDir holds the marker with its exact text.
bool isTestnetDataDir(const boost::filesystem::path& dataDir);

// The `run --misbehave` mode for a node on dataDir: true for "equivocate";
// UsageError for any other mode, and when dataDir is not a testnet's.
bool misbehaviourOf(const std::string& mode, const boost::filesystem::path& dataDir);

struct TestnetOptions {
  boost::filesystem::path dir;
  int nodes = 4;
  uint16_t basePort = c_defaultBasePort;
  int heightInterval = 5;
  uint32_t maxTransactions = 1000;
  int genesisDelay = 5;
  // Replace the testnet files an earlier run left in dir.
  bool force = false;
  // Seconds since the epoch the genesis delay counts from.
  uint64_t now = 0;
  // One host (address or name, see hostAddress) per node; empty: every
  // node on 127.0.0.1.
  std::vector<std::string> hosts;
  // Every node on basePort (peers) and basePort + 1 (RPC).
  bool samePort = false;
  // The RPC address of every node: an IPv4 address, or c_rpcOnHost.
  std::string rpcAddress = "127.0.0.1";
};

// The entries of a comma-separated host list, each trimmed of blanks;
// UsageError for an empty entry or one longer than c_maxHostNameLength.
std::vector<std::string> splitHostList(const std::string& list);

// The hosts of a hosts file: one a line, blank lines and text after '#'
// ignored; UsageError for a file that cannot be read, is larger than
// c_maxHostsFileBytes or holds no host.
std::vector<std::string> readHostsFile(const boost::filesystem::path& file);

// The hosts of a hosts file's text (as readHostsFile, without the size
// check); name is the file's, for the errors.
std::vector<std::string> hostsFromText(const std::string& text, const std::string& name);

// A host entry as a dotted IPv4 address: an address is taken as written, a
// name is resolved (the first IPv4 address it has). UsageError for an entry
// that is neither, and for 0.0.0.0, which no peer can dial.
std::string hostAddress(const std::string& host);

// Checks the options (UsageError for a value out of range, a host list whose
// length is not nodes, a host that is no IPv4 address, two nodes on one
// address and port, an rpcAddress that is neither an IPv4 address nor
// c_rpcOnHost, or a dir that already holds a testnet when force is not set)
// and writes the files;
// std::runtime_error when a file cannot be written.
void makeTestnet(const TestnetOptions& options);

// The testnet flags that values holds (nodes, base-port, height-interval,
// max-transactions, genesis-delay, and where defined hosts, hosts-file,
// same-port, rpc-address), each checked (UsageError); the others keep their
// defaults. now is the current time; dir is left empty.
TestnetOptions testnetOptionsFrom(const boost::program_options::variables_map& values);

// True when dir holds a testnet's genesis block.
bool hasTestnet(const boost::filesystem::path& dir);

// The node directories DIR/node0 .. DIR/node(N-1) that exist, in order.
std::vector<boost::filesystem::path> testnetNodeDirs(const boost::filesystem::path& dir);

// `tarnwick testnet ...`; argv[0] is "testnet".
int testnetCommand(int argc, const char* const* argv);

}  // namespace cli
}  // namespace dev
