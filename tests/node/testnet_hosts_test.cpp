// `tarnwick testnet` for nodes on several machines: each node's address in
// its own node.conf and in the others' bootstrap lists, the checks on host
// lists, and the lines `run` starts with.
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "node/cli/Command.h"
#include "node/cli/NodeConf.h"
#include "node/cli/StatusText.h"
#include "node/cli/Testnet.h"
#include "tests/support/TempDir.h"
#include "utils/utils.h"

namespace fs = boost::filesystem;
namespace po = boost::program_options;
using dev::cli::UsageError;
using testsupport::TempDir;

namespace {

std::string readText(const fs::path& file) { return dev::utils::readFile(file); }

// Binary mode writes the bytes as given, which the \r\n entry and the exact 65536-byte hosts file
// below rely on. The stream closes on return, so the file is complete before the next read.
void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file.string(), std::ios::binary);
  out << text;
}

// Turns the outcome of f into a string, so that refusals and successes can both be checked with
// EXPECT_EQ. Only UsageError is caught; an exception of another type leaves the helper and fails
// the test.
std::string usageErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const UsageError& e) {
    return e.what();
  }
  // A marker for success, which tests compare against when the input has to be accepted.
  return "(no usage error)";
}

// GoogleTest constructs the fixture anew for each test, so files written under m_dir/net by one
// test go through a different TempDir object than those of the next.
class TestnetHosts : public ::testing::Test {
 protected:
  // The common starting point: hosts, samePort and rpcAddress keep their defaults here, and each
  // test sets the ones it is about. A test that leaves rpcAddress alone expects 127.0.0.1.
  dev::cli::TestnetOptions options(int nodes) const {
    dev::cli::TestnetOptions o;
    o.dir = m_dir / "net";
    o.nodes = nodes;
    o.basePort = 26656;
    o.heightInterval = 2;
    o.maxTransactions = 300;
    o.genesisDelay = 5;
    o.now = 1700000000;
    return o;
  }

  std::string pub(int i) const {
    return readText(m_dir / "net" / ("node" + std::to_string(i)) / "public_key.pem");
  }

  TempDir m_dir;
};

// With samePort each node keeps the base port 26656 and takes 26657 for RPC, since the hosts
// already tell the nodes apart.
TEST_F(TestnetHosts, EachNodeListensOnItsHostAndDialsTheOthersThere) {
  dev::cli::TestnetOptions o = options(3);
  o.hosts = {"10.77.0.11", "10.77.0.12", "10.77.0.13"};
  o.samePort = true;
  dev::cli::makeTestnet(o);
  // The whole text is compared, so a new key, a changed order or an entry for the node itself
  // fails here. Node 1 is the middle one: its list has to skip itself and still name both 0 and 2.
  EXPECT_EQ(readText(m_dir / "net" / "node1" / "node.conf"),
            "# node 1 of a 3-node testnet\n"
            "key = private_key.pem\n"
            "genesis = ../genesis.pb\n"
            "data-dir = data\n"
            "log-dir = logs\n"
            "store = leveldb\n"
            "listen-address = 10.77.0.12\n"
            "listen-port = 26656\n"
            "rpc-address = 127.0.0.1\n"
            "rpc-port = 26657\n"
            "height-interval = 2\n"
            "max-transactions = 300\n"
            "bootstrap = enode://" +
                pub(0) +
                "@10.77.0.11:26656\n"
                "bootstrap = enode://" +
                pub(2) + "@10.77.0.13:26656\n");
  // No command-line options are passed in, so the values checked come from reading node 0's
  // directory back.
  po::variables_map none;
  const dev::cli::NodeSettings s0 = dev::cli::readNodeSettings(m_dir / "net" / "node0", none);
  EXPECT_EQ(s0.listenAddress, "10.77.0.11");
  EXPECT_EQ(s0.listenPort, 26656);
  EXPECT_EQ(s0.bootstrap, (std::vector<std::string>{"enode://" + pub(1) + "@10.77.0.12:26656",
                                                    "enode://" + pub(2) + "@10.77.0.13:26656"}));
}

// Without samePort node i listens on base + 2i and serves RPC on base + 2i + 1. From 26656, node 1
// gets 26658 and 26659, and node 2 listens on 26660, so nodes 0 and 1 can share one host.
TEST_F(TestnetHosts, WithoutSamePortNodesOnOneHostTakeTheirOwnPorts) {
  dev::cli::TestnetOptions o = options(3);
  o.hosts = {"10.77.0.11", "10.77.0.11", "localhost"};
  // The word "host" stands for each node's own host, so RPC follows the listen address instead of
  // being one address for all.
  o.rpcAddress = "host";
  dev::cli::makeTestnet(o);
  po::variables_map none;
  const dev::cli::NodeSettings s1 = dev::cli::readNodeSettings(m_dir / "net" / "node1", none);
  EXPECT_EQ(s1.listenAddress, "10.77.0.11");
  EXPECT_EQ(s1.listenPort, 26658);
  EXPECT_EQ(s1.rpcAddress, "10.77.0.11");
  EXPECT_EQ(s1.rpcPort, 26659);
  EXPECT_EQ(s1.bootstrap, (std::vector<std::string>{"enode://" + pub(0) + "@10.77.0.11:26656",
                                                    "enode://" + pub(2) + "@127.0.0.1:26660"}));
  // A name is written as the address it resolves to.
  po::variables_map fresh;
  const dev::cli::NodeSettings s2 = dev::cli::readNodeSettings(m_dir / "net" / "node2", fresh);
  EXPECT_EQ(s2.listenAddress, "127.0.0.1");
  EXPECT_EQ(s2.rpcAddress, "127.0.0.1");
}

// A literal address, unlike the word "host", is written to every node as it stands. It may repeat
// across nodes with the same RPC port because the nodes sit on different hosts.
TEST_F(TestnetHosts, OneRpcAddressForAllNodes) {
  dev::cli::TestnetOptions o = options(2);
  o.hosts = {"10.77.0.11", "10.77.0.12"};
  o.samePort = true;
  o.rpcAddress = "0.0.0.0";
  dev::cli::makeTestnet(o);
  for (int i = 0; i < 2; ++i) {
    po::variables_map none;
    const dev::cli::NodeSettings s =
        dev::cli::readNodeSettings(m_dir / "net" / ("node" + std::to_string(i)), none);
    EXPECT_EQ(s.rpcAddress, "0.0.0.0");
    EXPECT_EQ(s.rpcPort, 26657);
  }
}

// Each case runs makeTestnet for three nodes and checks two things: the exact message, and whether
// the target directory exists afterwards. The checks therefore have to finish before the first
// directory is created.
TEST_F(TestnetHosts, BadHostListsAreOneLineAndWriteNothing) {
  struct Case {
    std::vector<std::string> hosts;
    bool samePort;
    std::string rpcAddress;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{"10.77.0.1", "10.77.0.2"},
       false,
       "127.0.0.1",
       "the host list names 2 hosts for 3 nodes (one host per node)"},
      {{"10.77.0.1", "10.77.0.2", "10.77.0.3", "10.77.0.4"},
       false,
       "127.0.0.1",
       "the host list names 4 hosts for 3 nodes (one host per node)"},
      {{"10.77.0.1", "10.77.0.2", "10.77.0.1"},
       true,
       "127.0.0.1",
       "nodes 0 and 2 would both listen on 10.77.0.1:26656"},
      {{"10.77.0.1", "10.77.0.1", "10.77.0.1"}, false, "127.0.0.1", ""},
      {{"10.77.0.1", "300.1.2.3", "10.77.0.3"},
       false,
       "127.0.0.1",
       "host '300.1.2.3' is no IPv4 address and no name that resolves to one"},
      {{"10.77.0.1", "node one", "10.77.0.3"},
       false,
       "127.0.0.1",
       "host 'node one' is no IPv4 address and no name that resolves to one"},
      {{"10.77.0.1", "-node", "10.77.0.3"},
       false,
       "127.0.0.1",
       "host '-node' is no IPv4 address and no name that resolves to one"},
      {{"10.77.0.1", "0.0.0.0", "10.77.0.3"},
       false,
       "127.0.0.1",
       "host 0.0.0.0 is no address a peer can dial"},
      {{"10.77.0.1", "10.77.0.2", "10.77.0.3"},
       true,
       "nowhere",
       "rpc-address 'nowhere' is no IPv4 address (nor \"host\": each node's own host)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    dev::cli::TestnetOptions o = options(3);
    // Each case has its own directory; otherwise the one left by the accepted case would make the
    // existence check fail for the refused cases after it.
    o.dir = m_dir / ("case" + std::to_string(i));
    o.hosts = cases[i].hosts;
    o.samePort = cases[i].samePort;
    o.rpcAddress = cases[i].rpcAddress;
    EXPECT_EQ(usageErrorOf([&] { dev::cli::makeTestnet(o); }),
              cases[i].error.empty() ? "(no usage error)" : cases[i].error)
        << i;
    // Holds in both directions: an accepted list must leave a directory, a refused one must not.
    EXPECT_EQ(fs::exists(o.dir), cases[i].error.empty()) << i;
  }
}

// With samePort the highest port in use is base + 1, however many nodes there are. Four nodes show
// the difference: with ports of their own they would reach base + 7.
TEST_F(TestnetHosts, SamePortLeavesRoomForTheRpcPortOnly) {
  dev::cli::TestnetOptions o = options(4);
  o.hosts = {"10.77.0.1", "10.77.0.2", "10.77.0.3", "10.77.0.4"};
  o.samePort = true;
  o.basePort = 65535;
  EXPECT_EQ(usageErrorOf([&] { dev::cli::makeTestnet(o); }),
            "base-port must lie in 10..65534, not 65535");
  // The RPC port then becomes 65535, the highest port number there is.
  o.basePort = 65534;
  EXPECT_EQ(usageErrorOf([&] { dev::cli::makeTestnet(o); }), "(no usage error)");
}

// Splitting does not resolve names: node-b.example comes back as written, without the spaces
// around it.
TEST(HostList, EntriesAreSplitAtCommasAndTrimmed) {
  EXPECT_EQ(dev::cli::splitHostList("10.0.0.1, node-b.example ,10.0.0.3"),
            (std::vector<std::string>{"10.0.0.1", "node-b.example", "10.0.0.3"}));
  EXPECT_EQ(dev::cli::splitHostList("10.0.0.1"), (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(usageErrorOf([] { dev::cli::splitHostList("10.0.0.1,,10.0.0.3"); }),
            "hosts: empty entry in '10.0.0.1,,10.0.0.3'");
  // An empty string counts as one empty entry, not as a list of no hosts.
  EXPECT_EQ(usageErrorOf([] { dev::cli::splitHostList(""); }), "hosts: empty entry in ''");
  // An entry of up to 253 characters, the longest DNS name.
  const std::string longest(253, 'a');
  // DNS limits a single label to 63 characters, yet this 253-character entry without a dot passes:
  // the length limit here is on the entry as a whole.
  EXPECT_EQ(dev::cli::splitHostList(longest), (std::vector<std::string>{longest}));
  // The message quotes just the first 32 characters, which keeps an overlong entry from flooding
  // the line.
  EXPECT_EQ(usageErrorOf([&] { dev::cli::splitHostList(longest + "a"); }),
            "host '" + std::string(32, 'a') + "...' is longer than 253 characters");
}

TEST(HostList, AddressesAreTakenAsWrittenAndNamesResolved) {
  EXPECT_EQ(dev::cli::hostAddress("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(dev::cli::hostAddress("localhost"), "127.0.0.1");
  EXPECT_EQ(usageErrorOf([] { dev::cli::hostAddress("10.0.0"); }),
            "host '10.0.0' is no IPv4 address and no name that resolves to one");
  EXPECT_EQ(usageErrorOf([] { dev::cli::hostAddress("[::1]"); }),
            "host '[::1]' is no IPv4 address and no name that resolves to one");
}

TEST(HostsFile, OneHostPerLineWithCommentsAndBlankLines) {
  TempDir dir;
  // Covers a comment line, a blank line, leading spaces, a comment after a host and a \r\n line
  // end, none of which may end up in an entry.
  writeText(dir / "hosts", "# validators\n10.0.0.1\n\n  10.0.0.2   # the second\r\nnode-c\n");
  EXPECT_EQ(dev::cli::readHostsFile(dir / "hosts"),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "node-c"}));
  writeText(dir / "empty", "# nothing yet\n\n");
  EXPECT_EQ(usageErrorOf([&] { dev::cli::readHostsFile(dir / "empty"); }),
            "hosts file " + (dir / "empty").string() + " lists no host");
  EXPECT_EQ(usageErrorOf([&] { dev::cli::readHostsFile(dir / "missing"); }),
            "cannot read hosts file " + (dir / "missing").string());
  // At most 64 KiB.
  std::string atBound = "10.0.0.1\n";
  // The host line takes 9 bytes, so 65527 '#' characters fill the file to exactly 65536. They form
  // one long comment, which leaves a single host.
  atBound += std::string(65536 - atBound.size(), '#');
  writeText(dir / "big", atBound);
  EXPECT_EQ(dev::cli::readHostsFile(dir / "big"), (std::vector<std::string>{"10.0.0.1"}));
  writeText(dir / "big", atBound + "#");
  EXPECT_EQ(usageErrorOf([&] { dev::cli::readHostsFile(dir / "big"); }),
            "hosts file " + (dir / "big").string() + " is larger than 65536 bytes");
}

TEST(TestnetHostsCommand, FlagsReachTheFilesAndHelpShowsAnExample) {
  TempDir dir;
  const std::string net = (dir / "net").string();
  writeText(dir / "hosts", "10.77.0.21\n10.77.0.22\n");
  const std::string hostsFile = (dir / "hosts").string();
  // The arguments begin with the subcommand, with no program name before it. The count passed to
  // testnetCommand is written by hand and has to match the array: 10 here, 9 and 7 below.
  const char* fromFile[] = {
      "testnet",      "--nodes",         "2",           "--dir",         net.c_str(),
      "--hosts-file", hostsFile.c_str(), "--same-port", "--rpc-address", "host"};
  EXPECT_EQ(dev::cli::testnetCommand(10, fromFile), 0);
  po::variables_map none;
  const dev::cli::NodeSettings s1 = dev::cli::readNodeSettings(dir / "net" / "node1", none);
  EXPECT_EQ(s1.listenAddress, "10.77.0.22");
  // No base port is given, so this is the command's default. Node 1 has the same port as node 0
  // would, which shows that --same-port took effect; otherwise it would be 30305.
  EXPECT_EQ(s1.listenPort, 30303);
  EXPECT_EQ(s1.rpcAddress, "10.77.0.22");
  EXPECT_EQ(s1.rpcPort, 30304);

  const std::string other = (dir / "other").string();
  const char* both[] = {
      "testnet",      "--nodes",        "2", "--dir", other.c_str(), "--hosts", "10.0.0.1,10.0.0.2",
      "--hosts-file", hostsFile.c_str()};
  EXPECT_EQ(usageErrorOf([&] { dev::cli::testnetCommand(9, both); }),
            "give --hosts or --hosts-file, not both");
  const char* wrongLength[] = {"testnet", "--nodes",          "3", "--dir", other.c_str(),
                               "--hosts", "10.0.0.1,10.0.0.2"};
  EXPECT_EQ(usageErrorOf([&] { dev::cli::testnetCommand(7, wrongLength); }),
            "the host list names 2 hosts for 3 nodes (one host per node)");
  // Both refused calls above named this directory, so one check covers them.
  EXPECT_FALSE(fs::exists(dir / "other"));

  const char* help[] = {"testnet", "--help"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(dev::cli::testnetCommand(2, help), 0);
  const std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_NE(shown.find("example, one validator on each of three machines:\n"
                       "  tarnwick testnet --nodes 3 --dir net --hosts "
                       "192.0.2.10,192.0.2.11,192.0.2.12 --same-port\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("--hosts-file"), std::string::npos);
  EXPECT_NE(shown.find("--rpc-address"), std::string::npos);
}

TEST(RunStartLines, ListenAddressAndThePeersDialled) {
  EXPECT_EQ(dev::cli::listenLine("10.77.0.12", 26656),
            "listening for peers on 10.77.0.12:26656 (TCP and UDP)");
  // 128 characters, the length of a 64-byte id in hex.
  const std::string id(128, 'a');
  // The line keeps only address and port of each entry: the id before the '@' and the ?discport
  // part are dropped.
  EXPECT_EQ(dev::cli::dialLine({"enode://" + id + "@10.77.0.11:26656",
                                "enode://" + id + "@10.77.0.13:26658?discport=26659"}),
            "dialling 2 peers: 10.77.0.11:26656, 10.77.0.13:26658");
  EXPECT_EQ(dev::cli::dialLine({"enode://" + id + "@10.77.0.11:26656"}),
            "dialling 1 peer: 10.77.0.11:26656");
  EXPECT_EQ(dev::cli::dialLine({}), "dialling no peers (no bootstrap entry)");
}

TEST(LocalnetTable, RedrawMovesUpOverTheLastTable) {
  EXPECT_EQ(dev::cli::redrawPrefix(0), "");
  // ESC[6A moves the cursor up six lines and ESC[J erases from there to the end of the screen.
  // With no lines drawn yet the prefix is empty, so the first table erases nothing.
  EXPECT_EQ(dev::cli::redrawPrefix(6), "\x1b[6A\x1b[J");
  // Lines cut to one less than the terminal's width never wrap.
  EXPECT_EQ(dev::cli::fitToWidth("node  index\n0     12345678\n", 9), "node  in\n0     12\n");
  // The last line is cut too, and gets no newline it did not have.
  EXPECT_EQ(dev::cli::fitToWidth("abc\nlast", 4), "abc\nlas");
  // Width 0 means no cutting, not empty lines.
  EXPECT_EQ(dev::cli::fitToWidth("abc\n", 0), "abc\n");
  EXPECT_EQ(dev::cli::fitToWidth("\n\n", 2), "\n\n");
}

}  // namespace
