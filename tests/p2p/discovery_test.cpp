// The discovery handler, fed datagrams directly: no socket, no thread.
#include "p2p/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/p2p/IdentityKey.h"
#include "tests/p2p/RecordingSink.h"
#include "tests/support/LogCapture.h"
#include "utils/LogLimiter.h"

namespace {

using namespace dev::p2p;
using dev::utils::bytes;
using p2ptest::headerOnly;
using p2ptest::idAtDistance;

// The last byte is set so that the node's own ID differs from the zero ID, which the handler
// ignores as a sender.
bytes<64> selfId() {
  bytes<64> id;
  id[63] = 0xee;
  return id;
}

// The TCP port comes before the UDP port. The handler compares and answers on the UDP port, so
// swapping the two matters wherever a test gives them different values.
std::string url(const bytes<64>& id, const std::string& ip, uint16_t tcp, uint16_t udp) {
  return NodeInfo::calculateEnodeID(id, ip, tcp, udp);
}

// Wraps raw bytes that no message class would produce. The array deleter is required: a shared_ptr
// to a plain unsigned char would otherwise release memory from new[] with delete, which is
// undefined.
SerializedMessage datagram(const std::string& bytes) {
  std::shared_ptr<unsigned char> data(new unsigned char[bytes.size()],
                                      std::default_delete<unsigned char[]>());
  std::copy(bytes.begin(), bytes.end(), data.get());
  return {data, static_cast<int>(bytes.size())};
}

class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest()
      : self(selfId(), "127.0.0.1", 30303, 30303),
        table(&self, {}, &sink, nullptr, &key, &stop),
        handler(&self, &table, &sink, fakeClock()) {}

  // The clock captures this and reads the member at each call, so a test moves the handler's time
  // by adding to now. No test has to sleep to reach the end of a window.
  DiscoveryOptions fakeClock() {
    DiscoveryOptions options;
    options.clock = [this] { return now; };
    return options;
  }

  // The address and port given here stand for the observed source and are independent of the URL
  // inside the message. The call runs in the test's own thread, so the sink can be checked as soon
  // as it returns.
  void handle(const MessageInterface& m, const std::string& ip, int port) {
    handler.handle_udp_package(m.serialized(), ip, port);
  }

  // Bonds the endpoint as a node there would: its find-node is dropped and
  // pinged, and it answers the ping. The Pong names our own ID, which the
  // table ignores, so that the table is left as it was.
  void bond(const std::string& ip, int port) {
    // The URL advertises the same port the datagram comes from, because the handler ignores a Ping
    // whose advertised UDP port differs from its source port.
    const uint16_t p = static_cast<uint16_t>(port);
    handle(FindnodeMsg(FindnodePacket, url(idAtDistance(250, 77), ip, p, p)), ip, port);
    // The order matters: the find-node makes the handler send its ping, and a Pong bonds an
    // endpoint only while such a ping is outstanding.
    handle(PongMsg(PongPacket, url(selfId(), ip, p, p)), ip, port);
    // A failed assertion leaves this helper but not the test that called it. The clear afterwards
    // removes the ping, so that callers start with an empty sink.
    ASSERT_TRUE(handler.bonded(ip, port));
    sink.clear();
  }

  // The node at the URL meets us as a real one does: it pings, answers the
  // ping that comes back, and so enters the table.
  void meet(const std::string& nodeUrl, const std::string& ip, int port) {
    handle(PingMsg(PingPacket, nodeUrl), ip, port);
    handle(PongMsg(PongPacket, nodeUrl), ip, port);
    sink.clear();
  }

  // True if a find-node from the endpoint brings exactly one datagram that starts like a Neighbors
  // message. An endpoint without a bond also gets one datagram, but it is a Ping, hence the check
  // of the header. In that case the call leaves a ping outstanding, which a later Pong could
  // answer.
  bool answered(const std::string& ip, int port) {
    const uint16_t p = static_cast<uint16_t>(port);
    sink.clear();
    handle(FindnodeMsg(FindnodePacket, url(idAtDistance(250, 78), ip, p, p)), ip, port);
    const auto sent = sink.sent();
    sink.clear();
    return sent.size() == 1 &&
           sent[0].bytes.substr(0, headerOnly(4, self.enode).size()) == headerOnly(4, self.enode);
  }

  // A sender at distance 256 whose URL advertises a different address than
  // it sends from.
  const bytes<64> peerId = idAtDistance(256, 1);
  const std::string peerUrl = url(peerId, "192.168.9.9", 30400, 30305);

  // The order of these members is the order of their construction. The table keeps pointers to
  // self, key, sink and stop, and the handler to self, table and sink, so they stand before their
  // users and are destroyed after them. The clock value also stands before the handler that reads
  // it.
  NodeInfo self;
  p2ptest::IdentityKey key;
  p2ptest::RecordingSink sink;
  std::atomic<bool> stop{false};
  Table table;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  Discovery handler;
};

TEST_F(DiscoveryTest, PingFromTheAdvertisedPortIsAnsweredAndAddedOnceItAnswersOurs) {
  handle(PingMsg(PingPacket, peerUrl), "10.1.1.1", 30305);
  auto sent = sink.sent();
  // A Pong, then a Ping of ours: the endpoint has not answered one yet.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, headerOnly(2, self.enode));
  EXPECT_EQ(sent[0].ip, "10.1.1.1");
  EXPECT_EQ(sent[0].port, 30305);
  EXPECT_EQ(sent[1].bytes, headerOnly(1, self.enode));
  EXPECT_EQ(sent[1].ip, "10.1.1.1");
  EXPECT_EQ(sent[1].port, 30305);
  EXPECT_EQ(table.nodeCount(), 0u);
  sink.clear();
  // Its answer brings it in, at the observed address.
  handle(PongMsg(PongPacket, peerUrl), "10.1.1.1", 30305);
  EXPECT_TRUE(sink.sent().empty());
  const auto nodes = table.allNodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->nodeInfo->id, peerId);
  EXPECT_EQ(nodes[0]->nodeInfo->ip, "10.1.1.1");  // observed
  EXPECT_EQ(nodes[0]->nodeInfo->enode, peerUrl);  // as advertised
  // Bonded now: its next Ping only gets a Pong.
  handle(PingMsg(PingPacket, peerUrl), "10.1.1.1", 30305);
  sent = sink.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, headerOnly(2, self.enode));
}

TEST_F(DiscoveryTest, AForgedSourceNeverEntersOrMovesAnEntry) {
  meet(peerUrl, "10.1.1.1", 30305);
  // Datagrams naming the node from another endpoint that never answers.
  handle(PingMsg(PingPacket, peerUrl), "10.66.6.6", 30305);
  handle(PongMsg(PongPacket, peerUrl), "10.77.7.7", 30305);
  const std::string stranger = url(idAtDistance(250, 5), "10.8.8.8", 30800, 30800);
  handle(PingMsg(PingPacket, stranger), "10.8.8.8", 30800);
  const auto nodes = table.allNodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->nodeInfo->ip, "10.1.1.1");
}

TEST_F(DiscoveryTest, AnEndpointThatAnswersMovesTheEntryUnlessASessionPinnedIt) {
  meet(peerUrl, "10.1.1.1", 30305);
  // The node answers from a new address (it moved): the entry follows.
  meet(peerUrl, "10.2.2.2", 30305);
  ASSERT_EQ(table.nodeCount(), 1u);
  EXPECT_EQ(table.allNodes()[0]->nodeInfo->ip, "10.2.2.2");
  // A proven session keeps it where it was proven.
  table.pin(peerId, "10.2.2.2", 30305);
  meet(peerUrl, "10.3.3.3", 30305);
  EXPECT_EQ(table.allNodes()[0]->nodeInfo->ip, "10.2.2.2");
  table.unpin(peerId);
  meet(peerUrl, "10.3.3.3", 30305);
  EXPECT_EQ(table.allNodes()[0]->nodeInfo->ip, "10.3.3.3");
}

TEST_F(DiscoveryTest, AnEndpointThatProvedAnotherNodeIsRefusedForThatIdForTenMinutes) {
  meet(peerUrl, "10.1.1.1", 30305);
  NodeInfo steered = *table.allNodes()[0]->nodeInfo;
  table.refuseEndpoint(steered);
  EXPECT_EQ(table.nodeCount(), 0u);
  meet(peerUrl, "10.1.1.1", 30305);
  EXPECT_EQ(table.nodeCount(), 0u);
  // The same ID elsewhere is taken.
  meet(peerUrl, "10.2.2.2", 30305);
  EXPECT_EQ(table.nodeCount(), 1u);
}

TEST_F(DiscoveryTest, DatagramsThatAreNotForDiscoveryAreIgnored) {
  struct Case {
    const char* name;
    SerializedMessage payload;
    int port;
  };
  const std::vector<Case> cases = {
      {"ping from another port", PingMsg(PingPacket, peerUrl).serialized(), 40000},
      {"unknown type", Message(0, peerUrl).serialized(), 30305},
      {"session message", TCPMessage(NewBlockPacket, peerUrl, 0).serialized(), 30305},
      {"sender with a zero ID",
       PingMsg(PingPacket, url(bytes<64>(), "1.2.3.4", 30305, 30305)).serialized(), 30305},
      {"empty datagram", {nullptr, 0}, 30305},
      {"junk", datagram("\xff\xff\xff"), 30305},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler.handle_udp_package(c.payload, "10.1.1.1", c.port);
    EXPECT_TRUE(sink.sent().empty());
    EXPECT_EQ(table.nodeCount(), 0u);
  }
  // The handler goes on answering afterwards (a Pong and a Ping of ours).
  handle(PingMsg(PingPacket, peerUrl), "10.1.1.1", 30305);
  EXPECT_EQ(sink.sent().size(), 2u);
}

TEST_F(DiscoveryTest, PongAddsOrRefreshesOnlyFromAnEndpointThatAnsweredOurPing) {
  handle(PongMsg(PongPacket, peerUrl), "10.1.1.1", 30305);
  EXPECT_EQ(table.nodeCount(), 0u);  // answers nothing of ours
  bond("10.1.1.1", 30305);
  handle(PongMsg(PongPacket, peerUrl), "10.1.1.1", 30305);
  ASSERT_EQ(table.nodeCount(), 1u);
  auto node = table.allNodes()[0];
  node->setLiveChecks(3);
  handle(PongMsg(PongPacket, peerUrl), "10.1.1.1", 30305);
  EXPECT_EQ(node->liveChecks.load(), 0);
  EXPECT_EQ(table.nodeCount(), 1u);
  EXPECT_TRUE(sink.sent().empty());
}

TEST_F(DiscoveryTest, FindNodeIsAnsweredWithTheClosestAdvertisedUrls) {
  bond("10.1.1.1", 30305);
  bond("10.3.3.3", 30700);
  // Empty table: an empty list.
  handle(FindnodeMsg(FindnodePacket, peerUrl), "10.1.1.1", 30305);
  ASSERT_EQ(sink.sent().size(), 1u);
  EXPECT_EQ(sink.sent()[0].bytes, headerOnly(4, self.enode));
  sink.clear();

  meet(peerUrl, "10.1.1.1", 30305);
  const std::string other = url(idAtDistance(250, 1), "10.2.2.2", 30600, 30600);
  meet(other, "10.2.2.2", 30600);
  handle(FindnodeMsg(FindnodePacket, url(idAtDistance(250, 9), "10.3.3.3", 30700, 30700)),
         "10.3.3.3", 30700);
  const auto sent = sink.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ip, "10.3.3.3");
  EXPECT_EQ(sent[0].port, 30700);
  const std::string body = sent[0].bytes.substr(headerOnly(4, self.enode).size());
  // The requester (distance 250 under the test key) is closest to the node
  // at 250, then to the one at 256; each URL as its node advertised it.
  std::string expected;
  for (const std::string& u : {other, peerUrl}) {
    expected += '\x1a';
    expected += static_cast<char>(0x80 | (u.size() & 0x7f));
    expected += static_cast<char>(u.size() >> 7);
    expected += u;
  }
  EXPECT_EQ(body, expected);
  EXPECT_EQ(table.nodeCount(), 2u);  // the requester was not added
}

// No find-node went out before this list, so nothing is expected from the sender and the listed
// address gets no ping.
TEST_F(DiscoveryTest, UnsolicitedNeighboursAreIgnored) {
  handle(
      NeighborsMsg(NeighborsPacket, peerUrl, {url(idAtDistance(250, 1), "10.2.2.2", 30600, 30600)}),
      "10.1.1.1", 30305);
  EXPECT_TRUE(sink.sent().empty());
}

TEST_F(DiscoveryTest, NeighboursFromANodeAskedArePingedUnlessKnown) {
  meet(peerUrl, "10.1.1.1", 30305);
  const std::string known = url(idAtDistance(250, 1), "10.2.2.2", 30600, 30600);
  meet(known, "10.2.2.2", 30600);
  table.findNode();
  sink.clear();

  std::vector<std::string> list = {
      url(idAtDistance(251, 1), "10.4.4.1", 31001, 31011),
      known,
      url(idAtDistance(251, 2), "10.4.4.2", 31002, 31002),
      url(idAtDistance(251, 3), "10.4.4.3", 31003, 31003),
  };
  handle(NeighborsMsg(NeighborsPacket, peerUrl, list), "10.1.1.1", 30305);
  const auto sent = sink.sent();
  ASSERT_EQ(sent.size(), 3u);
  const std::vector<std::pair<std::string, uint16_t>> targets = {
      {"10.4.4.1", 31011}, {"10.4.4.2", 31002}, {"10.4.4.3", 31003}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].bytes, headerOnly(1, self.enode));
    EXPECT_EQ(sent[i].ip, targets[i].first);
    EXPECT_EQ(sent[i].port, targets[i].second);
  }
  EXPECT_EQ(table.nodeCount(), 2u);  // listed nodes enter only when they answer

  // The same answer again is no longer expected.
  sink.clear();
  handle(NeighborsMsg(NeighborsPacket, peerUrl, list), "10.1.1.1", 30305);
  EXPECT_TRUE(sink.sent().empty());
}

TEST_F(DiscoveryTest, LongNeighbourListsCannotAimPingsAnywhere) {
  meet(peerUrl, "10.1.1.1", 30305);
  table.findNode();
  sink.clear();

  std::vector<std::string> list = {
      url(bytes<64>(), "10.9.9.9", 30001, 30001),  // zero ID
      self.enode,                                  // own ID
      "enode://junk",                              // unparsable
      url(idAtDistance(251, 1), "10.4.4.1", 31001, 31001),
      url(idAtDistance(251, 1), "10.4.4.1", 31001, 31001),  // listed twice
  };
  for (int i = 0; list.size() < 5000; ++i) {
    bytes<64> id = idAtDistance(252, static_cast<uint8_t>(i));
    id[62] = static_cast<uint8_t>(i >> 8);
    list.push_back(
        url(id, "10.5." + std::to_string(i / 250) + "." + std::to_string(i % 250), 32000, 32000));
  }
  handle(NeighborsMsg(NeighborsPacket, peerUrl, list), "10.1.1.1", 30305);
  const auto sent = sink.sent();
  // Only the first sixteen entries count; four of them are skipped.
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_EQ(sent[0].ip, "10.4.4.1");
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].ip, "10.5.0." + std::to_string(i - 1));
  }
}

TEST_F(DiscoveryTest, SixteenValidNeighboursAllGetAPingTheSeventeenthDoesNot) {
  meet(peerUrl, "10.1.1.1", 30305);
  table.findNode();
  sink.clear();
  std::vector<std::string> list;
  for (int i = 0; i < 17; ++i) {
    list.push_back(url(idAtDistance(252, static_cast<uint8_t>(i)), "10.6.0." + std::to_string(i),
                       32000, 32000));
  }
  handle(NeighborsMsg(NeighborsPacket, peerUrl, list), "10.1.1.1", 30305);
  const auto sent = sink.sent();
  ASSERT_EQ(sent.size(), c_maxNeighbours);
  EXPECT_EQ(sent.back().ip, "10.6.0.15");
}

TEST_F(DiscoveryTest, FindNodeFromAnEndpointNotBondedIsDroppedAndPingedOncePerWindow) {
  handle(FindnodeMsg(FindnodePacket, peerUrl), "10.1.1.1", 30305);
  auto sent = sink.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, headerOnly(1, self.enode));  // a Ping, no Neighbors
  EXPECT_EQ(sent[0].ip, "10.1.1.1");
  EXPECT_EQ(sent[0].port, 30305);
  sink.clear();
  // Within the reply window (its last instant included) nothing more goes out.
  now += c_pingReplyWindow;
  handle(FindnodeMsg(FindnodePacket, peerUrl), "10.1.1.1", 30305);
  EXPECT_TRUE(sink.sent().empty());
  // One nanosecond past the window the earlier ping no longer counts as outstanding, so the same
  // request brings a new one. Requests from an endpoint that never answers thus cause at most one
  // ping in a window.
  now += std::chrono::nanoseconds(1);
  handle(FindnodeMsg(FindnodePacket, peerUrl), "10.1.1.1", 30305);
  sent = sink.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, headerOnly(1, self.enode));
  EXPECT_EQ(table.nodeCount(), 0u);
}

TEST_F(DiscoveryTest, PongToOurPingBondsTheEndpointForTheBondLifetime) {
  handle(FindnodeMsg(FindnodePacket, peerUrl), "10.1.1.1", 30305);
  now += c_pingReplyWindow;  // the last instant the answer counts
  handle(PongMsg(PongPacket, peerUrl), "10.1.1.1", 30305);
  EXPECT_TRUE(handler.bonded("10.1.1.1", 30305));
  EXPECT_TRUE(answered("10.1.1.1", 30305));
  // The lifetime runs from the Pong. The requests answered in between do not extend it: the one at
  // the last instant still gets its list, and a nanosecond later the endpoint has to prove itself
  // again.
  now += c_bondLifetime;
  EXPECT_TRUE(answered("10.1.1.1", 30305));
  now += std::chrono::nanoseconds(1);
  EXPECT_FALSE(answered("10.1.1.1", 30305));
}

TEST_F(DiscoveryTest, PongThatAnswersNoPingOfOursBondsNothing) {
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  const std::vector<Case> cases = {
      {"no ping sent", [] {}},
      {"ping sent to another port",
       [&] {
         handle(FindnodeMsg(FindnodePacket, url(peerId, "10.1.1.1", 30306, 30306)), "10.1.1.1",
                30306);
       }},
      {"answer one past the reply window",
       [&] {
         handle(FindnodeMsg(FindnodePacket, peerUrl), "10.1.1.1", 30305);
         now += c_pingReplyWindow + std::chrono::nanoseconds(1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now += std::chrono::hours(1);  // nothing of the case before
    c.before();
    handle(PongMsg(PongPacket, peerUrl), "10.1.1.1", 30305);
    EXPECT_FALSE(handler.bonded("10.1.1.1", 30305));
  }
  // Nor does the table learn of the node from it.
  EXPECT_EQ(table.nodeCount(), 0u);
}

TEST_F(DiscoveryTest, BondBelongsToTheEndpointNotToTheIdItNames) {
  bond("10.1.1.1", 30305);
  // The same URL from another address, as a forged source would show it.
  handle(FindnodeMsg(FindnodePacket, url(peerId, "10.1.1.1", 30305, 30305)), "10.9.9.9", 30305);
  // The other address gets a Ping and no list, although its URL names the bonded endpoint. The
  // bond is looked up by the observed source and not by what the message claims.
  const auto sent = sink.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, headerOnly(1, self.enode));
  EXPECT_EQ(sent[0].ip, "10.9.9.9");
}

TEST_F(DiscoveryTest, NodesPingedFromANeighbourListBondWhenTheyAnswer) {
  bond("10.1.1.1", 30305);
  meet(peerUrl, "10.1.1.1", 30305);
  table.findNode();
  const std::string listed = url(idAtDistance(251, 1), "10.4.4.1", 31001, 31011);
  handle(NeighborsMsg(NeighborsPacket, peerUrl, {listed}), "10.1.1.1", 30305);
  EXPECT_FALSE(handler.bonded("10.4.4.1", 31011));
  handle(PongMsg(PongPacket, listed), "10.4.4.1", 31011);
  EXPECT_TRUE(handler.bonded("10.4.4.1", 31011));
}

// Endpoint number i of many: 10.<i / 250>.<i % 250>.1, port 40000.
std::string manyIp(size_t i) {
  return "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1";
}

TEST_F(DiscoveryTest, PendingPingsBeyondTheirCapForgetTheOldest) {
  for (size_t i = 0; i <= c_maxPendingPings; ++i) {  // one past the cap
    handle(FindnodeMsg(FindnodePacket, url(peerId, manyIp(i), 40000, 40000)), manyIp(i), 40000);
    // The step gives every ping its own time, so that the oldest is well defined. All steps
    // together have to stay within the reply window, or the second ping would have expired before
    // its Pong.
    now += std::chrono::microseconds(1);
  }
  // The cap limits what is remembered, not what is sent: the endpoint past the cap is pinged as
  // well, and the oldest entry makes room for it.
  EXPECT_EQ(sink.sent().size(), c_maxPendingPings + 1);
  // The first ping was forgotten, the second is still awaited.
  handle(PongMsg(PongPacket, url(selfId(), manyIp(0), 40000, 40000)), manyIp(0), 40000);
  handle(PongMsg(PongPacket, url(selfId(), manyIp(1), 40000, 40000)), manyIp(1), 40000);
  EXPECT_FALSE(handler.bonded(manyIp(0), 40000));
  EXPECT_TRUE(handler.bonded(manyIp(1), 40000));
}

TEST_F(DiscoveryTest, BondsBeyondTheirCapForgetTheOldest) {
  // Fills the store exactly, so that the check after the loop sees the first bond still kept. The
  // small clock steps order the bonds by age and must not add up to the bond lifetime.
  for (size_t i = 0; i < c_maxBonds; ++i) {
    bond(manyIp(i), 40000);
    now += std::chrono::microseconds(1);
  }
  EXPECT_TRUE(handler.bonded(manyIp(0), 40000));  // at the cap, all are kept
  bond(manyIp(c_maxBonds), 40000);
  EXPECT_FALSE(handler.bonded(manyIp(0), 40000));
  EXPECT_TRUE(handler.bonded(manyIp(1), 40000));
  EXPECT_TRUE(handler.bonded(manyIp(c_maxBonds), 40000));
}

// A sender's unreadable URL is logged; the lines are paced per source
// address, so one sender cannot make the node write without bound.
TEST_F(DiscoveryTest, UnreadableSenderUrlLinesArePacedPerSourceAddress) {
  std::chrono::steady_clock::time_point logNow{std::chrono::hours(1)};
  // The limiter is shared by the whole process and its clock refers to a local variable here. It
  // has to be set back before the test returns, so no assertion that could leave early stands in
  // between.
  dev::utils::LogLimiter::global().setClock([&] { return logNow; });
  testsupport::LogCapture log;
  for (int i = 0; i < 7; ++i) handle(PingMsg(PingPacket, "junk"), "10.7.7.7", 30303);
  handle(PingMsg(PingPacket, "junk"), "10.8.8.8", 30303);
  logNow += dev::utils::c_logWindow;
  handle(PingMsg(PingPacket, "junk"), "10.7.7.7", 30303);
  dev::utils::LogLimiter::global().setClock(dev::utils::LogLimiter::steadyNow);
  // Of the seven lines from the first address five are written and two held back. The second
  // address has its own allowance and adds one, which makes six. After the window the next line
  // from the first address is preceded by the count of those held back.
  std::vector<std::string> expected(6, "Invalid nodeInfo: junk");
  expected.push_back("invalid enode URL from 10.7.7.7: 2 similar lines held back");
  expected.push_back("Invalid nodeInfo: junk");
  EXPECT_EQ(log.messages(), expected);
  EXPECT_TRUE(sink.sent().empty());
}

}  // namespace
