// The host's discovery: its UDP socket and enode URL, the discovery handler
// behind the socket, hosts that find each other from one bootstrap node, the
// bucket-based connection policy and a prompt stop.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "p2p/host.h"
#include "tests/p2p/HostHarness.h"
#include "tests/p2p/IdentityKey.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawPeer.h"

using namespace dev::p2p;
using p2ptest::fastOptions;
using p2ptest::HostHarness;
using p2ptest::idAtDistance;
using p2ptest::testId;
using testsupport::eventually;
using testsupport::LogCapture;
using testsupport::RawListener;
using testsupport::RawPeer;
using namespace std::chrono_literals;

namespace {

constexpr auto c_wait = 10s;

// A datagram socket on 127.0.0.1 at a port the system picks.
class RawUdp {
 public:
  RawUdp() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      m_port = ntohs(a.sin_port);
    }
  }
  ~RawUdp() {
    if (m_fd >= 0) ::close(m_fd);
  }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  uint16_t port() const { return m_port; }

  bool sendTo(uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
  }

  // The next datagram and its source port, or nothing before the deadline.
  std::optional<std::pair<std::string, uint16_t>> receive(std::chrono::milliseconds timeout) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[10240];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return std::make_pair(std::string(buffer, static_cast<size_t>(n)), ntohs(from.sin_port));
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

std::string hex(const dev::utils::bytes<64>& id) { return id.toString(false); }

// A discovery datagram written out field by field: type (field 1, varint)
// and from (field 2, length-delimited; the URLs here are 128 to 16383 bytes).
std::string datagram(int type, const std::string& from) {
  std::string out = {'\x08', static_cast<char>(type), '\x12'};
  out += static_cast<char>(0x80 | (from.size() & 0x7f));
  out += static_cast<char>(from.size() >> 7);
  return out + from;
}

std::string enodeText(const dev::utils::bytes<64>& id, uint16_t tcp, uint16_t udp) {
  return "enode://" + hex(id) + "@127.0.0.1:" + std::to_string(tcp) +
         "?discport=" + std::to_string(udp);
}

// Short intervals for everything discovery and the policy do.
HostOptions discoveryOptions() {
  HostOptions o = fastOptions();
  o.table.findNodeInterval = 50ms;
  o.table.revalidateInterval = 50ms;
  o.table.storageInterval = 1s;
  return o;
}

// Waits for the host's pong. Before it, the only datagrams allowed are the
// host's own ping and find-node (its table's workers may already ask the new
// entry); each must come from the host's port.
::testing::AssertionResult receivePong(RawUdp& peer, const std::string& hostEnode) {
  const uint16_t hostPort = NodeInfo(hostEnode).udpPort;
  for (;;) {
    auto reply = peer.receive(c_wait);
    if (!reply) return ::testing::AssertionFailure() << "no pong";
    if (reply->second != hostPort) {
      return ::testing::AssertionFailure() << "datagram from port " << reply->second;
    }
    if (reply->first == datagram(2, hostEnode)) return ::testing::AssertionSuccess();
    if (reply->first != datagram(1, hostEnode) && reply->first != datagram(3, hostEnode)) {
      return ::testing::AssertionFailure() << "unexpected datagram " << reply->first;
    }
  }
}

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(HostDiscovery, EnodeCarriesTheUdpPortBoundWhenZeroWasAsked) {
  LogCapture log;
  HostHarness h(testId(1));
  const uint16_t udp = h.host->udpPort();
  const uint16_t tcp = h.host->listenPort();
  ASSERT_NE(0, udp);
  EXPECT_EQ(enodeText(testId(1), tcp, udp), h.host->enode());
  EXPECT_TRUE(log.contains("Listening on UDP port " + std::to_string(udp)));

  ASSERT_TRUE(h.host->start_network());
  // The socket behind that port answers a ping with our enode URL.
  RawUdp peer;
  const std::string peerUrl = enodeText(testId(2), 30303, peer.port());
  ASSERT_TRUE(peer.sendTo(udp, datagram(1, peerUrl)));
  EXPECT_TRUE(receivePong(peer, h.host->enode()));

  // Start-up lines, in order.
  const auto lines = log.messages(google::GLOG_INFO);
  const std::vector<std::string> expected = {
      "Listening on UDP port " + std::to_string(udp),
      "Listening on TCP port " + std::to_string(tcp),
      "Started P2P networking nodeID=" + hex(testId(1)),
  };
  size_t next = 0;
  for (const auto& line : lines) {
    if (next < expected.size() && line == expected[next]) ++next;
  }
  EXPECT_EQ(expected.size(), next);
}

TEST(HostDiscovery, GarbageDatagramsDoNotDisturbTheHost) {
  HostHarness h(testId(1));
  ASSERT_TRUE(h.host->start_network());
  RawUdp peer;
  const std::string peerUrl = enodeText(testId(2), 30303, peer.port());
  const std::vector<std::string> garbage = {
      std::string("\xff\xfe\x00\x01garbage", 11),
      std::string(10240, '\x08'),
      "",
      datagram(7, peerUrl),                         // a session message
      datagram(1, enodeText(testId(2), 30303, 1)),  // names another port
      datagram(1, "enode://zz@127.0.0.1:1"),        // not a URL
      datagram(4, peerUrl) + std::string("\x1a\x03"
                                         "abc",
                                         5),  // neighbours never asked for
  };
  for (const auto& bytes : garbage) ASSERT_TRUE(peer.sendTo(h.host->udpPort(), bytes));
  ASSERT_TRUE(peer.sendTo(h.host->udpPort(), datagram(1, peerUrl)));

  // Nothing answered the garbage: the pong comes, then a ping of the
  // host's; the peer's answer to it brings the peer into the table.
  EXPECT_TRUE(receivePong(peer, h.host->enode()));
  EXPECT_EQ(0u, h.host->tableNodeCount());
  ASSERT_TRUE(peer.sendTo(h.host->udpPort(), datagram(2, peerUrl)));
  EXPECT_TRUE(eventually([&] { return h.host->tableNodeCount() == 1; }));
  EXPECT_TRUE(eventually([&] { return h.host->tableEventCount() == 1; }));
  auto entries = h.host->table().allNodes();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(testId(2), entries[0]->nodeInfo->id);
  EXPECT_EQ("127.0.0.1", entries[0]->nodeInfo->ip);
}

TEST(HostDiscovery, HostsThatKnowOnlyTheBootstrapNodeFindEachOtherAndConnect) {
  constexpr int c_hosts = 4;
  std::vector<std::unique_ptr<HostHarness>> hosts;
  hosts.push_back(std::make_unique<HostHarness>(testId(1), discoveryOptions()));
  const std::vector<std::string> bootstrap = {hosts[0]->host->enode()};
  for (int i = 1; i < c_hosts; ++i) {
    hosts.push_back(std::make_unique<HostHarness>(testId(1 + i), discoveryOptions(), bootstrap));
  }
  for (auto& h : hosts) ASSERT_TRUE(h->host->start_network());

  const size_t others = c_hosts - 1;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& h : hosts) {
          if (h->host->peerCount() != others || h->host->tableNodeCount() != others) return false;
        }
        return true;
      },
      20s));
  // Exactly one connection per pair: outbound at one end, inbound at the
  // other.
  for (int i = 0; i < c_hosts; ++i) {
    for (int j = i + 1; j < c_hosts; ++j) {
      auto ij = hosts[i]->host->peerSession(testId(1 + j));
      auto ji = hosts[j]->host->peerSession(testId(1 + i));
      ASSERT_TRUE(ij && ji) << i << " " << j;
      EXPECT_NE((*ij)->outbound, (*ji)->outbound) << i << " " << j;
    }
  }
  for (auto& h : hosts) EXPECT_GE(h->host->tableEventCount(), others);
}

TEST(HostDiscovery, StopDuringDiscoveryIsPromptAndJoinsEveryThread) {
  // Every worker sleeps a minute between rounds: a stop that waited for one
  // would take about that long.
  HostOptions o;
  o.bindAddress = "127.0.0.1";
  o.policyInterval = 60s;
  o.table.findNodeInterval = 60s;
  o.table.revalidateInterval = 60s;
  o.table.storageInterval = 60s;
  // A first thread makes a sanitizer start its own helper thread.
  std::thread([] {}).join();
  const size_t before = threadCount();
  for (int round = 0; round < 2; ++round) {
    auto a = std::make_unique<HostHarness>(testId(1), o);
    auto b =
        std::make_unique<HostHarness>(testId(2), o, std::vector<std::string>{a->host->enode()});
    ASSERT_TRUE(a->host->start_network());
    ASSERT_TRUE(b->host->start_network());
    if (round == 1) {
      // b pinged its bootstrap node at once; both now sleep in their workers.
      ASSERT_TRUE(eventually(
          [&] { return a->host->tableNodeCount() == 1 && b->host->tableNodeCount() == 1; }));
    }
    const auto start = std::chrono::steady_clock::now();
    b.reset();
    a.reset();
    // Generous for sanitizer builds on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "round " << round;
  }
  EXPECT_LE(threadCount(), before);
}

// Policy tests: the own ID hashes to zero under IdentityKey, so a node made
// with idAtDistance(d) lies in bucket max(0, d - 240). The host is started
// with its stop flag set: no policy thread runs and the test plays the rounds.
dev::utils::bytes<64> selfId() {
  dev::utils::bytes<64> id;
  id[63] = 0xee;
  return id;
}

std::shared_ptr<Node> tableNode(unsigned distance, uint8_t tag, uint16_t tcpPort) {
  return std::make_shared<Node>(
      std::make_shared<NodeInfo>(idAtDistance(distance, tag), "127.0.0.1", tcpPort, 30000 + tag));
}

struct HostPolicy : ::testing::Test {
  explicit HostPolicy(HostOptions o = fastOptions()) : h(selfId(), o, {}, true) {}
  void SetUp() override { ASSERT_TRUE(h.host->start_network()); }
  std::shared_ptr<Node> add(unsigned distance, uint8_t tag, uint16_t tcpPort) {
    auto node = tableNode(distance, tag, tcpPort);
    h.host->table().addSeenNode(node, true);
    return node;
  }
  // Accepts the host's dial on the listener and completes the handshake.
  RawPeer answer(RawListener& listener) {
    RawPeer peer = listener.accept(c_wait);
    if (!peer.valid()) return peer;
    auto auth = peer.read(h.host->enode().size(), c_wait);
    if (!auth || *auth != h.host->enode()) return RawPeer();
    peer.send(std::string("ZTOK\0", 5));
    return peer;
  }
  HostHarness h;
};

constexpr uint64_t c_none = 0xffffffffu;

uint64_t change(uint64_t connect, uint64_t drop) { return (connect << 32) | drop; }

TEST_F(HostPolicy, EmptyTableConnectsNobodyThenTheFirstEntryOfTheLowestBucket) {
  EXPECT_EQ(change(c_none, c_none), h.host->nodeToChange());
  h.host->connectRound();

  RawListener l5, l2a, l2b;
  add(245, 1, l5.port());
  auto first = add(242, 2, l2a.port());
  add(242, 3, l2b.port());
  EXPECT_EQ(change(2, c_none), h.host->nodeToChange());
  auto chosen = h.host->nodeToConnect(2);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(first, *chosen);

  h.host->connectRound();
  RawPeer peer = answer(l2a);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(eventually([&] { return h.host->egressPeerCount() == 1; }));
  auto session = h.host->peerSession(first->nodeInfo->id);
  ASSERT_TRUE(session);
  EXPECT_EQ(242u, (*session)->distance);
}

struct HostPolicyCooldown : HostPolicy {
  static HostOptions options() {
    HostOptions o = fastOptions();
    o.connectCooldown = 60s;
    // Room for the test to answer eleven dials one after the other.
    o.handshakeStepTime = 10s;
    return o;
  }
  HostPolicyCooldown() : HostPolicy(options()) {}
};

TEST_F(HostPolicyCooldown, NodeIsChosenAgainOnlySixtySecondsAfterItsLastAttempt) {
  auto node = add(243, 1, 1);
  node->lastConnect.store(std::chrono::system_clock::now() - 59s);
  EXPECT_FALSE(h.host->nodeToConnect(3));
  EXPECT_EQ(change(c_none, c_none), h.host->nodeToChange());
  node->lastConnect.store(std::chrono::system_clock::now() - 61s);
  auto chosen = h.host->nodeToConnect(3);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(node, *chosen);
  EXPECT_FALSE(h.host->nodeToConnect(17));
}

TEST_F(HostPolicyCooldown, FailedDialIsLoggedAndTheNodeCoolsDown) {
  uint16_t closedPort = 0;
  {
    RawListener gone;
    closedPort = gone.port();
  }
  LogCapture log;
  auto node = add(244, 7, closedPort);
  h.host->connectRound();
  const std::string line =
      "Connection failed to node address: 127.0.0.1:30007, nodeID: " + hex(node->nodeInfo->id);
  ASSERT_TRUE(eventually([&] { return log.contains(line); }));
  EXPECT_EQ(std::vector<std::string>{line}, log.messages(google::GLOG_ERROR));
  EXPECT_FALSE(h.host->nodeToConnect(4));
  EXPECT_EQ(change(c_none, c_none), h.host->nodeToChange());
}

TEST_F(HostPolicyCooldown, AtTheTargetOneSessionOfAnOverfullBucketMakesRoomForALowerBucket) {
  constexpr int c_target = 11;
  std::vector<std::unique_ptr<RawListener>> listeners;
  std::vector<std::shared_ptr<Node>> nodes;
  for (int i = 0; i < c_target; ++i) {
    listeners.push_back(std::make_unique<RawListener>());
    nodes.push_back(add(256, static_cast<uint8_t>(i), listeners.back()->port()));
  }
  // One dial per round, into bucket 16, until the target is reached.
  for (int i = 0; i < c_target; ++i) {
    EXPECT_EQ(change(16, c_none), h.host->nodeToChange()) << i;
    h.host->connectRound();
  }
  EXPECT_EQ(change(c_none, c_none), h.host->nodeToChange());
  std::vector<RawPeer> peers;
  for (auto& l : listeners) {
    peers.push_back(answer(*l));
    ASSERT_TRUE(peers.back().valid());
  }
  ASSERT_TRUE(eventually([&] { return h.host->egressPeerCount() == c_target; }));

  RawListener lower;
  auto node15 = add(255, 99, lower.port());
  // Shares for 11: bucket 15 one, bucket 16 ten.
  EXPECT_EQ(change(15, 16), h.host->nodeToChange());
  h.host->connectRound();
  RawPeer newcomer = answer(lower);
  ASSERT_TRUE(newcomer.valid());
  auto closed = [&] {
    int n = 0;
    for (auto& p : peers) n += p.waitClosed(0ms) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return closed() == 1; }));
  ASSERT_TRUE(eventually([&] {
    return h.host->egressPeerCount() == c_target && h.host->havePeerSession(node15->nodeInfo->id);
  }));
  EXPECT_EQ(1, closed());
  EXPECT_EQ(change(c_none, c_none), h.host->nodeToChange());
}

}  // namespace
