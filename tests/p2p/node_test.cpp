// Node identity: enode URLs both ways, their validation, node entries and the
// log distance.
#include "p2p/node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crypto/Key.h"
#include "tests/p2p/IdentityKey.h"
#include "tests/support/LogCapture.h"

namespace {

using dev::p2p::Node;
using dev::p2p::NodeInfo;
using dev::utils::bytes;

// 128 lower-case hex digits, the text of a 64-byte ID. The tests compare it with
// id.toString(false) and build URLs around it, so a change of case, a prefix or another length
// would break the valid, 127-digit, 129-digit and longest-URL cases.
const std::string c_id =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// How an all-zero ID, an empty IP and both ports at 30303 are written back: nothing stands between
// "@" and ":", and the equal ports need no discport suffix.
const std::string c_zeroUrl = "enode://" + std::string(128, '0') + "@:30303";

TEST(Enode, ValidUrlsReadAsTheirParts) {
  struct Case {
    std::string url;
    std::string ip;
    uint16_t tcp;
    uint16_t udp;
    std::string enode;  // as written back
  };
  const std::string p = "enode://" + c_id + "@";
  // A URL without a port gets 30303 for TCP and UDP; one with only a TCP port uses that port for
  // UDP as well. The port is written back even where the input left it out.
  const std::vector<Case> cases = {
      {p + "192.168.1.7", "192.168.1.7", 30303, 30303, p + "192.168.1.7:30303"},
      {p + "192.168.1.7:30401", "192.168.1.7", 30401, 30401, p + "192.168.1.7:30401"},
      {p + "192.168.1.7:30401?discport=30402", "192.168.1.7", 30401, 30402,
       p + "192.168.1.7:30401?discport=30402"},
      {p + "10.0.0.5:30304?discport=30305", "10.0.0.5", 30304, 30305,
       p + "10.0.0.5:30304?discport=30305"},
      {p + "1.2.3.4:10", "1.2.3.4", 10, 10, p + "1.2.3.4:10"},
      // The longest URL the pattern admits, with the highest port.
      {p + "255.255.255.255:65535?discport=65534", "255.255.255.255", 65535, 65534,
       p + "255.255.255.255:65535?discport=65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Must exist before the NodeInfo, since parsing in the constructor is what would log.
    testsupport::LogCapture log;
    NodeInfo info(c.url);
    EXPECT_EQ(info.id.toString(false), c_id);
    EXPECT_EQ(info.ip, c.ip);
    EXPECT_EQ(info.tcpPort, c.tcp);
    EXPECT_EQ(info.udpPort, c.udp);
    EXPECT_EQ(info.enode, c.enode);
    EXPECT_TRUE(log.messages().empty());
  }
  // 8 + 128 + 1 + 15 + 6 + 15 = 173 characters. The longest URL has to stay last in the table for
  // this check to hold.
  EXPECT_EQ(cases.back().url.size(), dev::p2p::c_maxEnodeLength);
}

TEST(Enode, EveryPortPairReadsBackAsWritten) {
  // In 30401/30303 the UDP port is the default but differs from TCP, so it still has to be
  // written: without the suffix it would read back as 30401.
  const std::vector<std::pair<uint16_t, uint16_t>> pairs = {
      {30401, 30303}, {30303, 30303}, {30401, 30401}, {30401, 30402}, {10, 65535}};
  const bytes<64> id(c_id);
  for (const auto& [tcp, udp] : pairs) {
    SCOPED_TRACE(std::to_string(tcp) + "/" + std::to_string(udp));
    NodeInfo written(id, "10.1.2.3", tcp, udp);
    const std::string suffix = tcp == udp ? "" : "?discport=" + std::to_string(udp);
    EXPECT_EQ(written.enode, "enode://" + c_id + "@10.1.2.3:" + std::to_string(tcp) + suffix);
    NodeInfo read(written.enode);
    EXPECT_EQ(read.id, id);
    EXPECT_EQ(read.ip, "10.1.2.3");
    EXPECT_EQ(read.tcpPort, tcp);
    EXPECT_EQ(read.udpPort, udp);
    EXPECT_EQ(read.enode, written.enode);
  }
}

TEST(Enode, InvalidUrlsGiveTheEmptyIdentityAndOneLogLine) {
  const std::string p = "enode://" + c_id + "@";
  // Both replacements are valid hex digits, so only their case can make the URL unreadable.
  std::string upper = c_id;
  upper[0] = 'A';
  upper[10] = 'B';
  const std::vector<std::string> urls = {
      "enode://" + upper + "@1.2.3.4:30303",     // upper-case digits
      "enode://" + c_id.substr(1) + "@1.2.3.4",  // 127 digits
      "enode://" + c_id + "0@1.2.3.4",           // 129 digits
      p + "1.2.3.4:5",                           // one-digit port
      p + "1.2.3.4:30303 ",                      // trailing text
      p + "1.2.3.4?discport=30303",              // suffix without a port
      p + "1x2x3x4:30303",                       // separators that are not dots
      p + "256.1.1.1:30303",                     // not an IPv4 address
      p + "1.2.3:30303",                         // three groups
      p + "1.2.3.4:65536",                       // TCP port one past the highest
      p + "1.2.3.4:99999",                       // would wrap to 34463
      p + "1.2.3.4:30303?discport=65536",        // UDP port one past the highest
      p + "1.2.3.4:00",                          // port 0
      p + "1.2.3.4:30303?discport=00000",        // UDP port 0
      p + "1.2.3.4:05",                          // port 5: written back as ":5", unreadable
      p + "1.2.3.4:30303?discport=09",           // UDP port 9, the same
      "",
      "enode://" + c_id + "@" + std::string(200, '1'),
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    // A fresh capture for each URL keeps the count at one. No peer scope is open here, and all 18
    // lines are expected although a single peer would be held back after five.
    testsupport::LogCapture log;
    NodeInfo info(url);
    EXPECT_EQ(info.id, bytes<64>());
    EXPECT_EQ(info.ip, "");
    EXPECT_EQ(info.tcpPort, 30303);
    EXPECT_EQ(info.udpPort, 30303);
    EXPECT_EQ(info.enode, c_zeroUrl);
    // Fatal on a mismatch, because the checks below index the first line.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].severity, google::GLOG_INFO);
    EXPECT_EQ(log.lines()[0].file, "node.h");
    EXPECT_EQ(log.lines()[0].message, "Invalid nodeInfo: " + url);
  }
}

TEST(Enode, ConstantsOfThePeerLayer) {
  EXPECT_EQ(dev::p2p::c_defaultListenPort, 30303);
  EXPECT_STREQ(dev::p2p::c_localhostIp, "127.0.0.1");
  EXPECT_EQ(dev::p2p::SOCKET_TYPES[0], "");
  EXPECT_EQ(dev::p2p::SOCKET_TYPES[1], "TCP");
  EXPECT_EQ(dev::p2p::SOCKET_TYPES[2], "UDP");
}

TEST(NodeEntry, StartsFreshAndCountsLiveChecks) {
  Node node("enode://" + c_id + "@10.0.0.5:30304?discport=30305");
  // The address shows the UDP port, 30305, not the TCP port 30304.
  EXPECT_EQ(node.info(), "address: 10.0.0.5:30305, nodeID: " + c_id);
  EXPECT_EQ(node.liveChecks.load(), 0);
  // A default time_point is the clock's epoch and stands for a node not connected yet, whereas
  // lastSeen starts at about the present.
  EXPECT_EQ(node.lastConnect.load(), std::chrono::system_clock::time_point());
  EXPECT_LE(std::chrono::system_clock::now() - node.lastSeen, std::chrono::seconds(5));
  // Returns the count after the increment, so the first call gives 1.
  EXPECT_EQ(node.addLiveChecks(), 1);
  EXPECT_EQ(node.addLiveChecks(), 2);
  node.setLiveChecks(7);
  EXPECT_EQ(node.liveChecks.load(), 7);
  node.clearLiveChecks();
  EXPECT_EQ(node.liveChecks.load(), 0);
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1234567));
  node.lastConnect.store(t);
  EXPECT_EQ(node.lastConnect.load(), t);
}

TEST(NodeEntry, NodeIdIsThePublicKey) {
  dev::crypto::Key key;
  ASSERT_TRUE(key.randomInit());
  EXPECT_EQ(Node::calculateNodeID(&key), key.getPublicKey());
}

TEST(LogDistance, HighestDifferingBitOfTheDigests) {
  // The expected values presuppose a digest equal to the ID's first 32 bytes, so each distance can
  // be worked out by hand.
  p2ptest::IdentityKey key;
  const bytes<64> zero;
  struct Case {
    std::string a;  // the first 64 hex digits; the rest are zero
    // 256 minus the number of leading zero bits in the XOR of the digests, and 0 when they are
    // equal. "0080" has 8 leading zero bits, which gives 248; "01" has 7, which gives 249.
    unsigned expected;
  };
  const std::vector<Case> cases = {
      {"80", 256},                       // top bit of the first byte
      {"01", 249},                       // low bit of the first byte
      {"0080", 248},                     // top bit of the second byte
      {std::string(62, '0') + "01", 1},  // lowest bit of the digest
      {std::string(62, '0') + "ff", 8},
      {"00", 0},  // same digest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    // Padded on the right to full length: a short text such as "ab" fills the last bytes of an ID,
    // which would put the bit past the digest.
    std::string hex = c.a + std::string(128 - c.a.size(), '0');
    EXPECT_EQ(dev::p2p::logDist(&key, bytes<64>(hex), zero), c.expected);
    EXPECT_EQ(dev::p2p::logDist(&key, zero, bytes<64>(hex)), c.expected);
    // The overload for texts takes them with or without "0x".
    EXPECT_EQ(dev::p2p::logDist(&key, hex, std::string("0x00")), c.expected);
  }
  // Bytes past the digest do not count.
  bytes<64> tail;
  // The digest covers bytes 0 to 31, so byte 40 must leave the distance at 0.
  tail[40] = 0xff;
  EXPECT_EQ(dev::p2p::logDist(&key, tail, zero), 0u);
}

TEST(LogDistance, RealKeyIsSymmetricAndZeroOnItself) {
  dev::crypto::Key key;
  const bytes<64> a(c_id);
  const bytes<64> b(std::string(128, 'f'));
  EXPECT_EQ(dev::p2p::logDist(&key, a, a), 0u);
  EXPECT_EQ(dev::p2p::logDist(&key, a, b), dev::p2p::logDist(&key, b, a));
  EXPECT_GT(dev::p2p::logDist(&key, a, b), 0u);
}

TEST(LogDistance, XorHelpers) {
  EXPECT_EQ(dev::p2p::xorChar(0xf0, 0x3c), 0xcc);
  // The characters are decoded before the XOR: 15 ^ 3 = 12. Their ASCII codes would give 0x55.
  EXPECT_EQ(dev::p2p::xorHexChar('f', '3'), 0x0c);
  EXPECT_EQ(dev::p2p::xorHexChar('a', 'a'), 0);
}

// Enode texts come from other nodes: the lines about unreadable ones are
// paced per peer.
TEST(Enode, InvalidUrlLinesArePacedPerPeer) {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // The limiter is shared by the whole process, and this clock refers to a local variable, so the
  // real clock has to be back before the test returns.
  dev::utils::LogLimiter::global().setClock([&] { return now; });
  testsupport::LogCapture log;
  {
    dev::utils::LogPeerScope peer("10.0.0.3");
    // Five lines are written; junk5 and junk6 are held back and only counted.
    for (int i = 0; i < 7; ++i) NodeInfo info("junk" + std::to_string(i));
    // With the window over, the next line from this peer first brings out the note about the two
    // held back, then itself.
    now += dev::utils::c_logWindow;
    NodeInfo info("junk7");
  }
  dev::utils::LogLimiter::global().setClock(dev::utils::LogLimiter::steadyNow);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Invalid nodeInfo: junk0",
                                "Invalid nodeInfo: junk1",
                                "Invalid nodeInfo: junk2",
                                "Invalid nodeInfo: junk3",
                                "Invalid nodeInfo: junk4",
                                "invalid enode URL from 10.0.0.3: 2 similar lines held back",
                                "Invalid nodeInfo: junk7",
                            }));
  // The limiter's own note also carries the file of the line it paces.
  for (const auto& line : log.lines()) EXPECT_EQ(line.file, "node.h");
}

}  // namespace
