// The command line's own logic: node.conf, testnet files, transaction data,
// JSON-RPC texts, the load plan and the status texts.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <sys/resource.h>

#include <boost/filesystem/operations.hpp>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Block.h"
#include "crypto/SKey.h"
#include "node/cli/Command.h"
#include "node/cli/Load.h"
#include "node/cli/NodeConf.h"
#include "node/cli/StatusText.h"
#include "node/cli/Testnet.h"
#include "node/cli/Tx.h"
#include "tests/support/TempDir.h"
#include "utils/utils.h"

namespace po = boost::program_options;
namespace fs = boost::filesystem;
using dev::cli::UsageError;
using testsupport::TempDir;

namespace {

// Enode ids of 128 hex digits each; the cases below refuse the four-digit id "1234". The two
// differ so that a test can tell which peer came first or which one a flag replaced.
const std::string c_id1(128, '1');
const std::string c_id2(128, '2');

// Replaces what the file held, since an ofstream opened like this truncates; tests use that to
// swap one node.conf for another. The stream closes on return, so a reader called next finds the
// whole text.
void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file.string(), std::ios::binary);
  out << text;
}

std::string readText(const fs::path& file) { return dev::utils::readFile(file); }

// Serves pieces longer than one character, which the std::string(count, char) constructor can't
// repeat: repeat("7a", 64) gives 128 hex digits.
std::string repeat(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// Parses argv as `run` would (flags first), then home/node.conf.
dev::cli::NodeSettings readWithFlags(const fs::path& home, std::vector<const char*> argv) {
  // Element 0 is the command's name, as in the argv arrays handed to testnetCommand, so callers
  // list only the flags. argv is taken by value, so the insertion stays local.
  argv.insert(argv.begin(), "run");
  po::options_description options;
  options.add(dev::cli::nodeConfOptions());
  po::variables_map values;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and don't compile
  // in a function that returns one.
  EXPECT_TRUE(
      dev::cli::parseFlags(static_cast<int>(argv.size()), argv.data(), "run", options, values));
  // The flags are already in values when the file is read; the tests of flags winning over the
  // file depend on this order.
  return dev::cli::readNodeSettings(home, values);
}

// Turns both outcomes into one string, so that a table can hold refused and accepted inputs side
// by side: the message of a UsageError, or a fixed marker when f returns normally. An exception of
// another type isn't caught here and fails the test.
std::string usageErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const UsageError& e) {
    return e.what();
  }
  return "(no usage error)";
}

}  // namespace

// The store, the ports, the height interval and the transaction limit differ from the defaults
// expected in EmptyFileGivesTheDefaults, so a key that the reader skipped would show.
TEST(NodeConf, ReadsEveryKeyAndResolvesPathsUnderHome) {
  TempDir dir;
  writeText(dir / "node.conf",
            "# a node\n"
            "key = k.pem\n"
            "genesis = ../g.pb\n"
            "data-dir = /var/tmp/chain\n"
            "log-dir = l\n"
            "store = memorydb\n"
            "listen-address = 127.0.0.2\n"
            "listen-port = 40000\n"
            "rpc-address = 127.0.0.3\n"
            "rpc-port = 40001\n"
            "height-interval = 2\n"
            "max-transactions = 77\n"
            "verifier-threads = 3\n"
            "bootstrap = enode://" +
                c_id1 +
                "@127.0.0.1:40002\n"
                "bootstrap = enode://" +
                c_id2 + "@127.0.0.1:40004\n");
  const dev::cli::NodeSettings s = readWithFlags(dir.path(), {});
  EXPECT_EQ(s.keyFile, dir / "k.pem");
  // The relative path is joined to home and keeps its "..": path comparison goes element by
  // element, so a normalised path would not be equal.
  EXPECT_EQ(s.genesisFile, dir.path() / "../g.pb");
  // An absolute path is taken as it stands; only relative ones are put under home.
  EXPECT_EQ(s.dataDir, fs::path("/var/tmp/chain"));
  EXPECT_EQ(s.logDir, dir / "l");
  EXPECT_EQ(s.store, "memorydb");
  EXPECT_EQ(s.listenAddress, "127.0.0.2");
  EXPECT_EQ(s.listenPort, 40000);
  EXPECT_EQ(s.rpcAddress, "127.0.0.3");
  EXPECT_EQ(s.rpcPort, 40001);
  EXPECT_EQ(s.heightInterval, 2);
  EXPECT_EQ(s.maxTransactions, 77u);
  EXPECT_EQ(s.verifierThreads, 3u);
  // A repeated bootstrap key adds to the list instead of replacing it, and the order of the file
  // is kept.
  EXPECT_EQ(s.bootstrap, (std::vector<std::string>{"enode://" + c_id1 + "@127.0.0.1:40002",
                                                   "enode://" + c_id2 + "@127.0.0.1:40004"}));
}

TEST(NodeConf, EmptyFileGivesTheDefaults) {
  TempDir dir;
  writeText(dir / "node.conf", "");
  const dev::cli::NodeSettings s = readWithFlags(dir.path(), {});
  EXPECT_EQ(s.keyFile, dir / "private_key.pem");
  // The default genesis lies one level above home, where makeTestnet writes the genesis.pb that
  // its node directories share.
  EXPECT_EQ(s.genesisFile, dir.path() / "../genesis.pb");
  EXPECT_EQ(s.dataDir, dir / "data");
  EXPECT_EQ(s.logDir, dir / "logs");
  EXPECT_EQ(s.store, "leveldb");
  EXPECT_EQ(s.listenAddress, "127.0.0.1");
  EXPECT_EQ(s.listenPort, 30303);
  EXPECT_EQ(s.rpcPort, 30304);
  EXPECT_EQ(s.heightInterval, 5);
  EXPECT_EQ(s.maxTransactions, 1000u);
  // This default depends on the machine, so the test asks for the same value instead of naming a
  // number.
  EXPECT_EQ(s.verifierThreads, std::thread::hardware_concurrency());
  EXPECT_TRUE(s.bootstrap.empty());
  EXPECT_EQ(s.peerSecurity, "tls");
}

TEST(NodeConf, PeerSecurityFlagWinsOverTheFile) {
  TempDir dir;
  // The file states tls, which is also the default, so "plain" below can only have come from the
  // flag.
  writeText(dir / "node.conf", "peer-security = tls\n");
  EXPECT_EQ(readWithFlags(dir.path(), {"--peer-security", "plain"}).peerSecurity, "plain");
  // A value given as a flag passes the same check as one from the file, and gets the same message.
  EXPECT_EQ(usageErrorOf([&] {
              readWithFlags(dir.path(), {"--peer-security", "ssl"});
            }),
            "peer-security must be tls or plain, not 'ssl'");
}

TEST(NodeConf, FlagsWinOverTheFile) {
  TempDir dir;
  writeText(dir / "node.conf", "listen-port = 40000\nrpc-port = 40001\nbootstrap = enode://" +
                                   c_id1 + "@127.0.0.1:40002\n");
  // Has to be a named string that outlives the call, because the argument list holds only its
  // c_str() pointer.
  const std::string other = "enode://" + c_id2 + "@127.0.0.1:50000";
  const dev::cli::NodeSettings s =
      readWithFlags(dir.path(), {"--listen-port", "41000", "--bootstrap", other.c_str(),
                                 "--data-dir", "d2", "--verifier-threads", "5"});
  EXPECT_EQ(s.listenPort, 41000);
  EXPECT_EQ(s.verifierThreads, 5u);
  // No flag names rpc-port, so the file's value stands: flags override key by key, not the file as
  // a whole.
  EXPECT_EQ(s.rpcPort, 40001);
  // The flag's list replaces the file's list; the peer with c_id1 is gone, not joined by the new
  // one.
  EXPECT_EQ(s.bootstrap, std::vector<std::string>{other});
  // A relative path from a flag is also resolved under home and not under the working directory.
  EXPECT_EQ(s.dataDir, dir / "d2");
}

TEST(NodeConf, BadValuesAreOneLineNamingTheKey) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
  };
  // Ranges are tried at a bound and one step past it, such as 3600 and 3601 for height-interval.
  // The -1 cases expect "-1" in the message, so a value must not wrap to unsigned before it is
  // checked. Words are matched with their case: LevelDB and TLS are refused.
  const std::vector<Case> cases = {
      {"listen-port = 65535", ""},
      {"listen-port = 65536", "listen-port must lie in 0..65535, not 65536"},
      {"rpc-port = -1", "rpc-port must lie in 0..65535, not -1"},
      {"height-interval = 1", ""},
      {"height-interval = 0", "height-interval must lie in 1..3600, not 0"},
      {"height-interval = 3600", ""},
      {"height-interval = 3601", "height-interval must lie in 1..3600, not 3601"},
      {"max-transactions = 62045", ""},
      {"max-transactions = 62046", "max-transactions must lie in 1..62045, not 62046"},
      {"max-transactions = 0", "max-transactions must lie in 1..62045, not 0"},
      {"verifier-threads = 0", ""},
      {"verifier-threads = 256", ""},
      {"verifier-threads = 257", "verifier-threads must lie in 0..256, not 257"},
      {"verifier-threads = -1", "verifier-threads must lie in 0..256, not -1"},
      {"store = LevelDB", "store must be leveldb or memorydb, not 'LevelDB'"},
      {"journal = off", ""},
      {"journal = on", ""},
      {"journal = no", "journal must be on or off, not 'no'"},
      {"peer-security = tls", ""},
      {"peer-security = plain", ""},
      {"peer-security = TLS", "peer-security must be tls or plain, not 'TLS'"},
      {"peer-security = ", "peer-security must be tls or plain, not ''"},
      {"key = ", "key must not be empty"},
      {"bootstrap = enode://1234@127.0.0.1:1",
       "bootstrap 'enode://1234@127.0.0.1:1' is no enode URL"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeText(dir / "node.conf", c.line + "\n");
    // An accepted line makes usageErrorOf return its marker, so an empty error in the table is
    // translated to that marker before comparing.
    EXPECT_EQ(usageErrorOf([&] { readWithFlags(dir.path(), {}); }),
              c.error.empty() ? "(no usage error)" : c.error)
        << c.line;
  }
}

TEST(NodeConf, UnknownKeysAndUnconvertibleValuesNameTheFile) {
  TempDir dir;
  const std::string file = (dir / "node.conf").string();
  // The path is put in front of the message for errors in the file; the same mistake on the
  // command line, tested in FlagsAreParsedAndCheckedAsUsage, has no such prefix.
  writeText(dir / "node.conf", "colour = red\n");
  EXPECT_EQ(usageErrorOf([&] { readWithFlags(dir.path(), {}); }),
            file + ": unrecognised option 'colour'");
  writeText(dir / "node.conf", "listen-port = abc\n");
  EXPECT_EQ(usageErrorOf([&] { readWithFlags(dir.path(), {}); }),
            file + ": the argument ('abc') for option 'listen-port' is invalid");
  // A missing node.conf is a usage error, unlike an empty one, which gives the defaults.
  fs::remove(dir / "node.conf");
  EXPECT_EQ(usageErrorOf([&] { readWithFlags(dir.path(), {}); }), "cannot read " + file);
}

TEST(NodeConf, BootstrapListIsBoundedAtItsLimit) {
  // Tries the limit itself and one more. The expected message spells out 256 and 257, so it has to
  // change together with c_maxBootstrapPeers.
  for (const size_t count : {dev::cli::c_maxBootstrapPeers, dev::cli::c_maxBootstrapPeers + 1}) {
    TempDir dir;
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      const std::string digits = std::to_string(i + 1);
      // Pads the counter with zeros to 128 digits: the first id is 127 zeros and "1", the 256th is
      // 125 zeros and "256". All ids are thus well formed and distinct, and only their number can
      // cause a refusal.
      text += "bootstrap = enode://" + std::string(128 - digits.size(), '0') + digits +
              "@127.0.0.1:30303\n";
    }
    writeText(dir / "node.conf", text);
    if (count == dev::cli::c_maxBootstrapPeers) {
      EXPECT_EQ(readWithFlags(dir.path(), {}).bootstrap.size(), count);
    } else {
      EXPECT_EQ(usageErrorOf([&] { readWithFlags(dir.path(), {}); }),
                "at most 256 bootstrap peers, not 257");
    }
  }
}

TEST(NodeConf, WrittenTextListsEveryKey) {
  dev::cli::NodeSettings s;
  s.home = "/n/node1";
  s.keyFile = "/n/node1/private_key.pem";
  s.genesisFile = "/n/genesis.pb";
  s.dataDir = "/n/node1/data";
  // Lies outside home, so the written path climbs out of it: from /n/node1 two levels up to the
  // root, then down, giving ../../elsewhere/logs.
  s.logDir = "/elsewhere/logs";
  s.listenPort = 30305;
  s.rpcPort = 30306;
  s.heightInterval = 3;
  s.maxTransactions = 500;
  s.bootstrap = {"enode://" + c_id1 + "@127.0.0.1:30303"};
  // Store and both addresses were not set above, so their lines show the defaults of NodeSettings.
  // The whole text is compared, so a key added to nodeConfText or a changed order must be followed
  // here and in EveryNodeHasItsKeysAndAConfigListingTheOthers.
  EXPECT_EQ(dev::cli::nodeConfText(s, "node 1"),
            "# node 1\n"
            "key = private_key.pem\n"
            "genesis = ../genesis.pb\n"
            "data-dir = data\n"
            "log-dir = ../../elsewhere/logs\n"
            "store = leveldb\n"
            "listen-address = 127.0.0.1\n"
            "listen-port = 30305\n"
            "rpc-address = 127.0.0.1\n"
            "rpc-port = 30306\n"
            "height-interval = 3\n"
            "max-transactions = 500\n"
            "bootstrap = enode://" +
                c_id1 + "@127.0.0.1:30303\n");
}

TEST(NodeConf, KeyFileWithoutAValidKeyIsRefused) {
  TempDir dir;
  dev::crypto::SKey key;
  // A file that can't be read and a file that reads but holds no usable key give different
  // messages, and both name the path.
  EXPECT_EQ(usageErrorOf([&] { dev::cli::readKeyFile(dir / "none.pem", key); }),
            "cannot read key file " + (dir / "none.pem").string());
  writeText(dir / "zero.pem", std::string(64, '0'));
  EXPECT_EQ(usageErrorOf([&] { dev::cli::readKeyFile(dir / "zero.pem", key); }),
            "key file " + (dir / "zero.pem").string() + " holds no secp256k1 private key");
  // The private key 1 has the curve's generator as its public key, a published point, so the
  // expected value doesn't depend on the code under test.
  writeText(dir / "one.pem", std::string(63, '0') + "1");
  dev::cli::readKeyFile(dir / "one.pem", key);
  // 1 * G, X then Y each least significant byte first.
  EXPECT_EQ(key.getPublicKey().toString(false),
            "9817f8165b81f259d928ce2ddbfc9b02070b87ce9562a055acbbdcf97e66be79"
            "b8d410fb8fd0479c195485a648b417fda808110efcfba45d65c4a32677da3a48");
}

// gtest builds a new fixture object for each test, so every test starts with a directory of its
// own and without a testnet in it.
class TestnetFiles : public ::testing::Test {
 protected:
  // A valid set of options that tests change one field at a time. Node i gets the ports basePort +
  // 2i for peers and basePort + 2i + 1 for RPC, so node 1 has 40102 and 40103.
  dev::cli::TestnetOptions options(int nodes) const {
    dev::cli::TestnetOptions o;
    o.dir = m_dir / "net";
    o.nodes = nodes;
    o.basePort = 40100;
    o.heightInterval = 2;
    o.maxTransactions = 300;
    o.genesisDelay = 5;
    // A fixed clock makes the genesis time predictable: 1700000000 plus the delay of 5 gives the
    // 1700000005 expected below.
    o.now = 1700000000;
    return o;
  }

  TempDir m_dir;
};

TEST_F(TestnetFiles, GenesisHoldsOneVotePerValidatorSealedByValidatorZero) {
  dev::cli::makeTestnet(options(4));
  const fs::path net = m_dir / "net";
  // Has no private key set; checking a seal needs only what the block itself carries.
  dev::crypto::SKey verifier;
  const auto genesis = dev::core::Block::fromBytes(readText(net / "genesis.pb"));
  // ASSERT, since the lines below dereference the block; the vote count is asserted for the same
  // reason before votes are indexed.
  ASSERT_TRUE(genesis);
  EXPECT_EQ(genesis->getIndex(), 1u);
  EXPECT_EQ(genesis->getHeight(), 1u);
  EXPECT_EQ(genesis->header->getTimestamp(), 1700000005u);
  EXPECT_EQ(genesis->header->getParentHash(), dev::utils::bytes<32>());
  EXPECT_TRUE(genesis->verifySeal(&verifier));
  ASSERT_EQ(genesis->getVotes().size(), 4u);
  EXPECT_TRUE(genesis->getTransactions().empty());
  // The votes stand in node order, so vote i must carry the key in node i's public_key.pem. Node 0
  // is also the proposer, whose seal was verified above.
  for (int i = 0; i < 4; ++i) {
    const std::string pub = readText(net / ("node" + std::to_string(i)) / "public_key.pem");
    EXPECT_EQ(genesis->getVotes()[i]->publicKey.toString(false), pub);
    if (i == 0) {
      EXPECT_EQ(genesis->getProposerPubKey().toString(false), pub);
    }
  }
  // The JSON file is the same block for people.
  Json::Value json;
  std::string errors;
  std::istringstream in(readText(net / "genesis.json"));
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &json, &errors));
  // Both sides are written again without indentation, so the layout of genesis.json doesn't
  // matter, only its content.
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  EXPECT_EQ(Json::writeString(compact, json), Json::writeString(compact, genesis->toJson()));
  // readGenesis takes what testnet wrote.
  EXPECT_EQ(dev::cli::readGenesis(net / "genesis.pb", &verifier)->header->getHash(),
            genesis->header->getHash());
}

TEST_F(TestnetFiles, EveryNodeHasItsKeysAndAConfigListingTheOthers) {
  dev::cli::makeTestnet(options(3));
  const fs::path net = m_dir / "net";
  std::vector<std::string> pubs;
  for (int i = 0; i < 3; ++i) {
    const fs::path home = net / ("node" + std::to_string(i));
    // The private key file may be read and written by its owner alone.
    EXPECT_EQ(testsupport::modeOf(home / "private_key.pem"), 0600u);
    pubs.push_back(readText(home / "public_key.pem"));
    dev::crypto::SKey key;
    // Derives the public key from the private one, which shows that the two files of a node belong
    // together.
    dev::cli::readKeyFile(home / "private_key.pem", key);
    EXPECT_EQ(key.getPublicKey().toString(false), pubs.back());
  }
  // Peers are reached at the listen ports, two apart, because the port between them is the node's
  // RPC port.
  const std::string enode0 = "enode://" + pubs[0] + "@127.0.0.1:40100";
  const std::string enode1 = "enode://" + pubs[1] + "@127.0.0.1:40102";
  const std::string enode2 = "enode://" + pubs[2] + "@127.0.0.1:40104";
  // Node 1 lists nodes 0 and 2 but not itself, in node order. Height interval and transaction
  // limit are the ones given to makeTestnet.
  EXPECT_EQ(readText(net / "node1" / "node.conf"),
            "# node 1 of a 3-node testnet\n"
            "key = private_key.pem\n"
            "genesis = ../genesis.pb\n"
            "data-dir = data\n"
            "log-dir = logs\n"
            "store = leveldb\n"
            "listen-address = 127.0.0.1\n"
            "listen-port = 40102\n"
            "rpc-address = 127.0.0.1\n"
            "rpc-port = 40103\n"
            "height-interval = 2\n"
            "max-transactions = 300\n"
            "bootstrap = " +
                enode0 +
                "\n"
                "bootstrap = " +
                enode2 + "\n");
  // An empty map stands for a command line without flags, so the settings read next come from the
  // file and the defaults.
  po::variables_map none;
  const dev::cli::NodeSettings s2 = dev::cli::readNodeSettings(net / "node2", none);
  EXPECT_EQ(s2.listenPort, 40104);
  EXPECT_EQ(s2.rpcPort, 40105);
  EXPECT_EQ(s2.bootstrap, (std::vector<std::string>{enode0, enode1}));
  EXPECT_EQ(s2.genesisFile, net / "node2" / "../genesis.pb");
}

TEST_F(TestnetFiles, AnExistingTestnetIsReplacedOnlyWithForce) {
  dev::cli::makeTestnet(options(2));
  const fs::path net = m_dir / "net";
  const std::string genesis = readText(net / "genesis.pb");
  // One file that makeTestnet didn't write beside the node directories, and one inside a node
  // directory; with force they meet different ends.
  writeText(net / "notes.txt", "mine");
  writeText(net / "node1" / "data.bin", "old");
  EXPECT_EQ(usageErrorOf([&] { dev::cli::makeTestnet(options(2)); }),
            net.string() + " already holds a testnet (--force replaces it)");
  // The refusal must come before anything is written: the genesis still has its old bytes.
  EXPECT_EQ(readText(net / "genesis.pb"), genesis);

  // One node instead of two, so that a node1 left over from the first testnet would show.
  dev::cli::TestnetOptions again = options(1);
  again.force = true;
  dev::cli::makeTestnet(again);
  // The time in the options is the same as before, but there is one vote instead of two, so the
  // bytes have to differ.
  EXPECT_NE(readText(net / "genesis.pb"), genesis);
  EXPECT_TRUE(fs::exists(net / "node0" / "node.conf"));
  // Force removes the old node directories with all they hold, even those the new testnet doesn't
  // reuse, but leaves the foreign file next to them.
  EXPECT_FALSE(fs::exists(net / "node1"));
  EXPECT_EQ(readText(net / "notes.txt"), "mine");
}

TEST_F(TestnetFiles, NodeDirectoriesAloneCountAsATestnet) {
  // There is no genesis.pb here, so a check for that file alone would miss this directory.
  fs::create_directories(m_dir / "net" / "node0");
  EXPECT_EQ(usageErrorOf([&] { dev::cli::makeTestnet(options(2)); }),
            (m_dir / "net").string() + " already holds a testnet (--force replaces it)");
}

TEST_F(TestnetFiles, OptionsAreCheckedAtTheirBounds) {
  struct Case {
    // Changes one field of the valid options(4), so a refusal can only come from that field.
    std::function<void(dev::cli::TestnetOptions&)> change;
    std::string error;  // empty: accepted
  };
  // With four nodes the highest port used is basePort + 7: 65528 gives 65535, the last port there
  // is, while 65529 would need 65536. The upper bound in the message therefore belongs to this
  // node count.
  const std::vector<Case> cases = {
      {[](auto& o) { o.nodes = 0; }, "nodes must lie in 1..32, not 0"},
      {[](auto& o) { o.nodes = 1; }, ""},
      {[](auto& o) { o.nodes = 32; }, ""},
      {[](auto& o) { o.nodes = 33; }, "nodes must lie in 1..32, not 33"},
      {[](auto& o) { o.basePort = 9; }, "base-port must lie in 10..65528, not 9"},
      {[](auto& o) { o.basePort = 10; }, ""},
      // Four nodes use base-port .. base-port + 7.
      {[](auto& o) { o.basePort = 65528; }, ""},
      {[](auto& o) { o.basePort = 65529; }, "base-port must lie in 10..65528, not 65529"},
      {[](auto& o) { o.genesisDelay = 86400; }, ""},
      {[](auto& o) { o.genesisDelay = 86401; }, "genesis-delay must lie in 0..86400, not 86401"},
      {[](auto& o) { o.heightInterval = 0; }, "height-interval must lie in 1..3600, not 0"},
      {[](auto& o) { o.maxTransactions = 0; }, "max-transactions must lie in 1..62045, not 0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    dev::cli::TestnetOptions o = options(4);
    // Each case needs its own directory; after an accepted case the next one would be refused
    // because a testnet is already there.
    o.dir = m_dir / ("case" + std::to_string(i));
    cases[i].change(o);
    EXPECT_EQ(usageErrorOf([&] { dev::cli::makeTestnet(o); }),
              cases[i].error.empty() ? "(no usage error)" : cases[i].error)
        << i;
    // A refused call leaves no genesis.pb behind, an accepted one does.
    EXPECT_EQ(fs::exists(o.dir / "genesis.pb"), cases[i].error.empty()) << i;
  }
}

TEST_F(TestnetFiles, EveryDataDirectoryCarriesTheTestnetMarker) {
  dev::cli::makeTestnet(options(2));
  for (int i = 0; i < 2; ++i) {
    const fs::path data = m_dir / "net" / ("node" + std::to_string(i)) / "data";
    EXPECT_EQ(readText(data / "TESTNET"),
              "This data directory belongs to a node of a local testnet made by `tarnwick "
              "testnet`.\n");
    EXPECT_TRUE(dev::cli::isTestnetDataDir(data));
  }
  const fs::path data = m_dir / "net" / "node0" / "data";
  // Same file name, other text: the marker counts by its content, not by its presence. The
  // temporary stream is destroyed at the end of this statement, so the text is on disk before the
  // check.
  std::ofstream(data / "TESTNET") << "a testnet\n";
  EXPECT_FALSE(dev::cli::isTestnetDataDir(data));
  // The testnet's own directory isn't a data directory, and a path that doesn't exist gives false
  // instead of an exception.
  EXPECT_FALSE(dev::cli::isTestnetDataDir(m_dir / "net"));
  EXPECT_FALSE(dev::cli::isTestnetDataDir(m_dir / "nothing"));
}

TEST_F(TestnetFiles, MisbehavingIsRefusedOffATestnetDataDirectory) {
  dev::cli::makeTestnet(options(1));
  const fs::path data = m_dir / "net" / "node0" / "data";
  EXPECT_TRUE(dev::cli::misbehaviourOf("equivocate", data));
  // Uses a directory where equivocate was just accepted, so the refusal is due to the unknown mode
  // alone.
  EXPECT_EQ(usageErrorOf([&] { dev::cli::misbehaviourOf("lie", data); }),
            "--misbehave: unknown mode \"lie\" (the one mode is equivocate)");
  // Only the marker goes and the rest of the directory stays, so the marker alone decides whether
  // misbehaving is allowed.
  fs::remove(data / "TESTNET");
  EXPECT_EQ(usageErrorOf([&] { dev::cli::misbehaviourOf("equivocate", data); }),
            "--misbehave equivocate runs only on a testnet's data directory (TESTNET made by "
            "tarnwick testnet), not on " +
                data.string());
}

TEST(TestnetCommand, FlagsAreParsedAndCheckedAsUsage) {
  TempDir dir;
  const std::string net = (dir / "net").string();
  const char* help[] = {"testnet", "--help"};
  // Help succeeds although the required --nodes is missing, so it must be handled before required
  // options are checked.
  EXPECT_EQ(dev::cli::testnetCommand(2, help), 0);
  // The number passed with each array must equal its length, here 7; change both together.
  const char* unknown[] = {"testnet", "--nodes", "2", "--dir", net.c_str(), "--colour", "red"};
  EXPECT_EQ(usageErrorOf([&] { dev::cli::testnetCommand(7, unknown); }),
            "unrecognised option '--colour'");
  const char* stray[] = {"testnet", "--nodes", "2", "--dir", net.c_str(), "extra"};
  EXPECT_EQ(usageErrorOf([&] { dev::cli::testnetCommand(6, stray); }),
            "too many positional options have been specified on the command line");
  const char* missing[] = {"testnet", "--dir", net.c_str()};
  EXPECT_EQ(usageErrorOf([&] { dev::cli::testnetCommand(3, missing); }),
            "the option '--nodes' is required but missing");
  // Uses the same directory as the refused calls above. Success without --force thus also shows
  // that none of them left a testnet behind.
  const char* good[] = {"testnet", "--nodes",         "2", "--dir", net.c_str(), "--base-port",
                        "40200",   "--genesis-delay", "0"};
  EXPECT_EQ(dev::cli::testnetCommand(9, good), 0);
  EXPECT_TRUE(dev::cli::hasTestnet(dir / "net"));
  EXPECT_EQ(dev::cli::testnetNodeDirs(dir / "net"),
            (std::vector<fs::path>{dir / "net" / "node0", dir / "net" / "node1"}));
}

TEST(TransactionData, TextAndHexAreTakenAsStated) {
  struct Case {
    std::string text;
    std::string hex;  // the 64 data bytes; empty: refused
  };
  // Text fills the 64 bytes from the left and hex digits from the right: "hello" is 10 digits
  // followed by 118 zeros, while 0x01 is 126 zeros followed by 01. The limits are 64 characters or
  // 128 digits; one more is refused rather than cut. A text that starts with 0x but isn't hex,
  // like 0xzz, is not taken as plain text.
  const std::vector<Case> cases = {
      {"hello", "68656c6c6f" + std::string(118, '0')},
      {std::string(64, 'z'), repeat("7a", 64)},
      {std::string(65, 'z'), ""},
      {"0x01", std::string(126, '0') + "01"},
      {"0xAbCd", std::string(124, '0') + "abcd"},
      {"0x" + std::string(128, 'f'), std::string(128, 'f')},
      {"0x" + std::string(129, 'f'), ""},
      {"0xzz", ""},
      {"", std::string(128, '0')},
  };
  for (const Case& c : cases) {
    if (c.hex.empty()) {
      EXPECT_THROW(dev::cli::transactionData(c.text), UsageError) << c.text;
    } else {
      EXPECT_EQ(dev::cli::transactionData(c.text).toString(false), c.hex) << c.text;
    }
  }
}

TEST(TransactionData, SealedTransactionCarriesDataTimeAndKey) {
  dev::crypto::SKey key;
  key.setPrivateKey(dev::utils::bytes<32>(std::string(63, '0') + "1"));
  const auto tx = dev::cli::sealTransaction(&key, dev::cli::transactionData("hi"), 123456789);
  EXPECT_EQ(tx->timestamp, 123456789u);
  EXPECT_EQ(tx->publicKey, key.getPublicKey());
  // A second key object without the private key, so the check relies on the public key that the
  // transaction carries.
  dev::crypto::SKey verifier;
  EXPECT_TRUE(tx->verifySeal(&verifier));
  // "hi" is the bytes 68 and 69; the other 62 bytes are zero, which makes 124 digits.
  EXPECT_EQ(tx->toJson()["data"].asString(), "6869" + std::string(124, '0'));
  // The timestamp is written in hex without a prefix: 123456789 is 75bcd15.
  EXPECT_EQ(tx->toJson()["timestamp"].asString(), "75bcd15");
}

TEST(RpcText, RequestsAreOneLineAndResultsOrErrorsAreRead) {
  Json::Value params(Json::arrayValue);
  params.append(Json::UInt64(3));
  // Compared as text, so the members must come in jsoncpp's order, sorted by name, without spaces
  // or a line break.
  EXPECT_EQ(dev::cli::rpcRequest("getBlockByIndex", params, 7),
            R"({"id":7,"jsonrpc":"2.0","method":"getBlockByIndex","params":[3]})");
  // Null params leave the member out altogether instead of sending "params":null.
  EXPECT_EQ(dev::cli::rpcRequest("status", Json::Value(), 1),
            R"({"id":1,"jsonrpc":"2.0","method":"status"})");

  EXPECT_EQ(dev::cli::rpcResult(R"({"jsonrpc":"2.0","id":1,"result":"0xab"})").asString(), "0xab");
  // A result that is null counts as an answer and is returned; only a response without the member
  // is an error, as the table below shows.
  EXPECT_TRUE(dev::cli::rpcResult(R"({"jsonrpc":"2.0","id":1,"result":null})").isNull());
  struct Case {
    std::string body;
    std::string error;
  };
  // The last two bodies get the same message for different reasons: "<html>" isn't JSON at all,
  // while "[1]" is valid JSON but no object.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})",
       "-32601: Method not found"},
      {R"({"jsonrpc":"2.0","id":1})", "the answer has no result"},
      {"<html>", "the answer is no JSON-RPC response"},
      {"[1]", "the answer is no JSON-RPC response"},
  };
  for (const Case& c : cases) {
    try {
      dev::cli::rpcResult(c.body);
      // Reached only when rpcResult returns instead of throwing; without it such a case would pass
      // unnoticed.
      ADD_FAILURE() << c.body;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(LoadPlan, TransactionsAreDueEvenlyAndDealtRoundRobin) {
  dev::cli::LoadPlan plan;
  plan.urls = {"http://127.0.0.1:1", "http://127.0.0.1:2"};
  plan.rate = 10;
  plan.seconds = 1;
  plan.threads = 3;
  EXPECT_EQ(plan.total(), 10u);
  // Transaction k is due k / rate seconds after the start: number 7 at 10 per second is due at 0.7
  // s.
  EXPECT_DOUBLE_EQ(plan.dueAt(0), 0.0);
  EXPECT_DOUBLE_EQ(plan.dueAt(7), 0.7);
  struct Case {
    double elapsed;
    size_t due[3];
  };
  // Transaction k belongs to thread k mod 3, so thread 0 has 0, 3, 6 and 9 and the others have
  // three each. At 0.3 s transactions 0 to 3 are due, two of them thread 0's. The last falls due
  // at 0.9 s, so later times add nothing, and before the start nothing is due.
  const std::vector<Case> cases = {
      {-1, {0, 0, 0}},  {0, {1, 0, 0}},    {0.1, {1, 1, 0}}, {0.2, {1, 1, 1}},
      {0.3, {2, 1, 1}}, {0.95, {4, 3, 3}}, {100, {4, 3, 3}},
  };
  for (const Case& c : cases) {
    for (int t = 0; t < 3; ++t) {
      EXPECT_EQ(plan.dueCount(t, c.elapsed), c.due[t]) << c.elapsed << " thread " << t;
    }
  }
  EXPECT_EQ(plan.threadOf(7), 1);
  EXPECT_EQ(plan.urlOfThread(0), "http://127.0.0.1:1");
  EXPECT_EQ(plan.urlOfThread(1), "http://127.0.0.1:2");
  // Threads are dealt to URLs in turn as well: with two URLs, thread 2 comes back to the first.
  EXPECT_EQ(plan.urlOfThread(2), "http://127.0.0.1:1");
}

TEST(SendPacer, TicksFollowEachOtherAFixedStepApartFromTheStart) {
  struct Case {
    double elapsed, next;
  };
  // The result lies strictly after the given time: exactly at 0.02 the next tick is 0.04, not 0.02
  // again. A time before the start leads to the first tick at 0.
  const std::vector<Case> cases = {
      {-1, 0}, {0, 0.02}, {0.005, 0.02}, {0.02, 0.04}, {0.98, 1.0}, {0.999, 1.0}, {1.0, 1.02},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(dev::cli::SendPacer::nextTick(c.elapsed), c.next, 1e-9) << c.elapsed;
  }
  // Stepping from tick to tick never stands still, however the quotient rounds.
  double t = 0;
  for (int i = 0; i < 100000; ++i) {
    const double next = dev::cli::SendPacer::nextTick(t);
    // If a tick returned itself, a loop that steps from tick to tick, like the one in the next
    // test, would never end.
    ASSERT_GT(next, t) << i;
    ASSERT_LE(next, t + dev::cli::c_sendTick + 1e-9) << i;
    t = next;
  }
}

// Drives every thread's pacer from tick to tick as the senders do, on made-up
// time: each transaction goes out exactly once, in order, and a thread makes
// at most one request per tick while a tick's share stays under c_maxBatch.
TEST(SendPacer, EveryTransactionGoesOutOnceInOrderAtMostOneRequestPerTick) {
  dev::cli::LoadPlan plan;
  plan.urls = {"http://127.0.0.1:1"};
  // 7,500 transactions over 8 threads, so threads 0 to 3 get 938 and the others 937. At 50 ticks a
  // second this is about six per thread and tick, which is why a tick should need just one
  // request.
  plan.rate = 2500;
  plan.seconds = 3;
  plan.threads = 8;
  // Rounded, because the step isn't exact in binary and a plain cast could cut 49.99... down to
  // 49.
  const size_t ticksPerSecond = static_cast<size_t>(std::lround(1 / dev::cli::c_sendTick));
  std::vector<int> sent(plan.total(), 0);
  size_t requests = 0;
  for (int t = 0; t < plan.threads; ++t) {
    dev::cli::SendPacer pacer(plan, t);
    // Counts this thread's own transactions, as the first field of a batch does, not the plan's
    // overall numbering.
    size_t next = 0;
    // One slot more than the plan has seconds, for the tick at 3 s; the assertion on elapsed below
    // keeps the index within the vector.
    std::vector<size_t> perSecond(plan.seconds + 1, 0);
    for (double elapsed = 0; !pacer.done(); elapsed = dev::cli::SendPacer::nextTick(elapsed)) {
      ASSERT_LT(elapsed, plan.seconds + 1.0);
      for (const dev::cli::SendBatch& b : pacer.take(elapsed)) {
        EXPECT_EQ(b.first, next);
        ASSERT_GT(b.count, 0u);
        ASSERT_LE(b.count, dev::cli::c_maxBatch);
        // Nothing goes out before it is due.
        EXPECT_LE(plan.dueAt(t + (b.first + b.count - 1) * plan.threads), elapsed + 1e-9);
        // Translates the thread's own number n into the plan's: for thread 2, n = 3 is transaction
        // 2 + 3 * 8 = 26.
        for (size_t n = b.first; n < b.first + b.count; ++n) ++sent[t + n * plan.threads];
        next += b.count;
        ++perSecond[static_cast<size_t>(elapsed)];
        ++requests;
      }
    }
    // The batches followed each other without a gap, so reaching mine() means that the thread's
    // whole share went out.
    EXPECT_EQ(next, pacer.mine());
    for (size_t s = 0; s < perSecond.size(); ++s) {
      EXPECT_LE(perSecond[s], ticksPerSecond) << "thread " << t << " second " << s;
    }
  }
  // Checked after all threads have run, which also shows that no two threads sent the same
  // transaction.
  for (size_t k = 0; k < sent.size(); ++k) ASSERT_EQ(sent[k], 1) << k;
  // One request per transaction would be 7,500; one per thread and tick is
  // at most 8 x (3 x 50 + 1), the last tick being the one at 3 s.
  EXPECT_LE(requests, 8u * (3u * ticksPerSecond + 1));
}

// A tick's worth (or a late wake's) is cut into requests of at most
// c_maxBatch: exactly c_maxBatch due is one request, one more is two.
TEST(SendPacer, WhatIsDueIsCutAtTheBatchBound) {
  const size_t m = dev::cli::c_maxBatch;
  dev::cli::LoadPlan plan;
  plan.urls = {"http://127.0.0.1:1"};
  plan.rate = 1024;  // dues at multiples of 1/1024 s, exact in binary
  plan.seconds = 1;
  plan.threads = 1;
  // The takes below go up to transaction 2m + 1, so the plan has to reach past it.
  ASSERT_LT(2 * m + 1, plan.total());
  using Batches = std::vector<dev::cli::SendBatch>;
  {
    dev::cli::SendPacer pacer(plan, 0);
    // At (m - 1) / 1024 s transactions 0 to m - 1 are due, exactly one full batch. Asking again at
    // the same time gives nothing, because the pacer remembers what it handed out.
    EXPECT_EQ(pacer.take((m - 1) / 1024.0), (Batches{{0, m}}));
    EXPECT_EQ(pacer.take((m - 1) / 1024.0), Batches{});
  }
  {
    dev::cli::SendPacer pacer(plan, 0);
    EXPECT_EQ(pacer.take(m / 1024.0), (Batches{{0, m}, {m, 1}}));
    EXPECT_EQ(pacer.take(m / 1024.0), Batches{});
    // Transactions m + 1 to 2m + 1 fell due since the last call. That is m + 1 of them, so one
    // full batch and one of a single transaction.
    EXPECT_EQ(pacer.take((2 * m + 1) / 1024.0), (Batches{{m + 1, m}, {2 * m + 1, 1}}));
    EXPECT_FALSE(pacer.done());
    // Long after the window: the rest, still in batches, and nothing more.
    const Batches rest = pacer.take(100);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front().first, 2 * m + 2);
    // The last batch ends at 1024, the plan's total, however far past the window the call comes.
    EXPECT_EQ(rest.back().first + rest.back().count, 1024u);
    EXPECT_TRUE(pacer.done());
    EXPECT_EQ(pacer.take(200), Batches{});
  }
}

TEST(LoadPlan, UrlListsSplitAtCommas) {
  EXPECT_EQ(dev::cli::splitUrls("http://127.0.0.1:8000,http://127.0.0.1:8002"),
            (std::vector<std::string>{"http://127.0.0.1:8000", "http://127.0.0.1:8002"}));
  EXPECT_EQ(usageErrorOf([] { dev::cli::splitUrls(""); }), "rpc names no URL");
  // One bad entry refuses the whole list, and the message names that entry rather than the full
  // text.
  EXPECT_EQ(usageErrorOf([] { dev::cli::splitUrls("http://127.0.0.1:8000,ftp://x"); }),
            "rpc 'ftp://x' is not http://HOST:PORT");
}

TEST(LoadReport, PercentilesAndClosingLines) {
  std::vector<double> values;
  // With the values 1 to 100 the p-th percentile is p itself. It is a value from the list;
  // interpolating would give 50.5 for the median.
  for (int i = 1; i <= 100; ++i) values.push_back(i);
  EXPECT_EQ(dev::cli::percentile(values, 50), 50);
  EXPECT_EQ(dev::cli::percentile(values, 99), 99);
  EXPECT_EQ(dev::cli::percentile(values, 100), 100);
  EXPECT_EQ(dev::cli::percentile({2.5}, 99), 2.5);
  // Without samples the result is 0, so a report on a run where nothing was seen still has a
  // number to print.
  EXPECT_EQ(dev::cli::percentile({}, 50), 0);

  dev::cli::LoadReport r;
  r.submitted = 1000;
  r.accepted = 990;
  r.committed = 975;
  r.pending = 5;
  r.lost = 10;
  // Differs from committed on purpose: 970 over 4 s gives the 242.5 expected below, while 975
  // would give 243.75.
  r.seen = 970;
  r.windowSeconds = 4;
  r.p50 = 1.25;
  r.p99 = 3.5;
  r.final = 960;
  r.finalP50 = 12.5;
  r.finalP99 = 21.25;
  r.firstError = R"({"code":-32001,"message":"pool full"})";
  // The rate counts only what the poller saw committed during the run.
  EXPECT_EQ(dev::cli::formatReport(r),
            "submitted 1000, accepted 990, committed 975, pending 5, lost 10\n"
            "committed per second 242.5 over 4.0 s\n"
            "commit latency p50 1.250 s, p99 3.500 s\n"
            "finality latency p50 12.500 s, p99 21.250 s (960 final)\n"
            "first error: {\"code\":-32001,\"message\":\"pool full\"}\n");
  // Where the commit times came from, when said.
  r.firstError.clear();
  r.latencySource = "notifications";
  // With firstError empty the last line disappears, and the source of the times is now named after
  // the commit latency, which had no such note while latencySource was unset.
  EXPECT_EQ(dev::cli::formatReport(r),
            "submitted 1000, accepted 990, committed 975, pending 5, lost 10\n"
            "committed per second 242.5 over 4.0 s\n"
            "commit latency p50 1.250 s, p99 3.500 s (from block notifications)\n"
            "finality latency p50 12.500 s, p99 21.250 s (960 final)\n");
  r.latencySource = "polling";
  EXPECT_EQ(dev::cli::formatReport(r),
            "submitted 1000, accepted 990, committed 975, pending 5, lost 10\n"
            "committed per second 242.5 over 4.0 s\n"
            "commit latency p50 1.250 s, p99 3.500 s (polled every 200 ms)\n"
            "finality latency p50 12.500 s, p99 21.250 s (960 final)\n");
}

TEST(StatusText, SyncLine) {
  struct Case {
    uint64_t target, done;
    double rate;
    const char* text;
  };
  // The first case has 5,790 blocks left at 1950.2 per second, about 3 s. The percentage is cut,
  // not rounded: 2 of 300 is 0.67 and shows as 0. The rate is rounded, with 0.5 going up to 1;
  // when it shows as 0, as for 0.4, the time left is omitted.
  const Case cases[] = {
      {10000, 4210, 1950.2, "syncing 4210/10000 blocks (42 %), 1950 blocks/s, about 3 s left"},
      {10000, 10000, 800, "syncing 10000/10000 blocks (100 %), 800 blocks/s, about 0 s left"},
      {300, 2, 0, "syncing 2/300 blocks (0 %), 0 blocks/s"},
      {300, 2, 0.4, "syncing 2/300 blocks (0 %), 0 blocks/s"},
      {7, 1, 0.5, "syncing 1/7 blocks (14 %), 1 blocks/s, about 12 s left"},
  };
  for (const Case& c : cases) EXPECT_EQ(dev::cli::syncLine(c.target, c.done, c.rate), c.text);
}

TEST(StatusText, StatusLineAndTable) {
  EXPECT_EQ(dev::cli::statusLine(12, 14, 3, 5, 120.04),
            "index 12 height 14 peers 3 pending 5 tx/s 120.0");
  // The first flag says whether the node answers, the second whether it has exited. Rows 1 and 2
  // differ only in their number and that second flag, which alone turns "not answering" into
  // "exited".
  std::vector<dev::cli::NodeRow> rows(3);
  rows[0] = {0, true, false, 12, 14, 3, 5, 120.04, "InStep"};
  rows[1] = {1, false, false, 0, 0, 0, 0, 0, ""};
  rows[2] = {2, false, true, 0, 0, 0, 0, 0, ""};
  EXPECT_EQ(dev::cli::formatTable(rows),
            "node  index    height   peers  pending  tx/s      sync\n"
            "0     12       14       3      5        120.0     InStep\n"
            "1     not answering\n"
            "2     exited\n");
}

// Runs in a child process: the limits it sets stay there.
void exitWithOpenFileLimits(rlim_t soft, rlim_t hard, uint64_t wanted) {
  rlimit limit{soft, hard};
  // The codes 100 and 101 can't be mistaken for an expected result, since the cases below expect
  // only 8 and 16.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(100);
  const uint64_t got = dev::cli::raiseOpenFileLimit(wanted);
  // Reads the limit back from the system, so the returned value must be the one in force.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != got) std::_Exit(101);
  // An exit status keeps only 8 bits, so 1024 itself would arrive as 0; divided by 64 it is 16.
  // _Exit ends the child without running exit handlers or static destructors.
  std::_Exit(static_cast<int>(got / 64));
}

TEST(RunLimits, OpenFileLimitIsRaisedToTheWantedValueOrTheHardLimitAndNeverLowered) {
  // Exit status: the soft limit afterwards, in units of 64.
  struct Case {
    rlim_t soft, hard;
    uint64_t wanted;
    int status;
  } cases[] = {
      {256, 4096, 1024, 1024 / 64},  // raised to what is wanted
      {256, 512, 1024, 512 / 64},    // the hard limit caps it
      {512, 4096, 256, 512 / 64},    // never lowered
      {512, 512, 512, 512 / 64},     // at the limit already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.soft) + "/" + std::to_string(c.hard) + " want " +
                 std::to_string(c.wanted));
    // EXPECT_EXIT runs the call in a child process, which matters because an ordinary process
    // can't raise its hard limit again after lowering it. The empty pattern accepts whatever the
    // child prints to stderr.
    EXPECT_EXIT(exitWithOpenFileLimits(c.soft, c.hard, c.wanted), testing::ExitedWithCode(c.status),
                "");
  }
}
