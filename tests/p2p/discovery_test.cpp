// The discovery handler, fed datagrams directly: no socket, no thread.
#include "p2p/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/p2p/IdentityKey.h"
#include "tests/p2p/RecordingSink.h"

namespace {

using namespace dev::p2p;
using dev::utils::bytes;
using p2ptest::headerOnly;
using p2ptest::idAtDistance;

bytes<64> selfId() {
  bytes<64> id;
  id[63] = 0xee;
  return id;
}

std::string url(const bytes<64>& id, const std::string& ip, uint16_t tcp, uint16_t udp) {
  return NodeInfo::calculateEnodeID(id, ip, tcp, udp);
}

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
        handler(&self, &table, &sink) {}

  void handle(const MessageInterface& m, const std::string& ip, int port) {
    handler.handle_udp_package(m.serialized(), ip, port);
  }

  // A sender at distance 256 whose URL advertises a different address than
  // it sends from.
  const bytes<64> peerId = idAtDistance(256, 1);
  const std::string peerUrl = url(peerId, "192.168.9.9", 30400, 30305);

  NodeInfo self;
  p2ptest::IdentityKey key;
  p2ptest::RecordingSink sink;
  std::atomic<bool> stop{false};
  Table table;
  Discovery handler;
};

TEST_F(DiscoveryTest, PingFromTheAdvertisedPortIsAnsweredAndAdded) {
  handle(PingMsg(PingPacket, peerUrl), "10.1.1.1", 30305);
  const auto sent = sink.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, headerOnly(2, self.enode));
  EXPECT_EQ(sent[0].ip, "10.1.1.1");
  EXPECT_EQ(sent[0].port, 30305);
  const auto nodes = table.allNodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->nodeInfo->id, peerId);
  EXPECT_EQ(nodes[0]->nodeInfo->ip, "10.1.1.1");  // observed
  EXPECT_EQ(nodes[0]->nodeInfo->enode, peerUrl);  // as advertised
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
  // The handler goes on answering afterwards.
  handle(PingMsg(PingPacket, peerUrl), "10.1.1.1", 30305);
  EXPECT_EQ(sink.sent().size(), 1u);
}

TEST_F(DiscoveryTest, PongAddsOrRefreshesWithoutAnAnswer) {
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
  // Empty table: an empty list.
  handle(FindnodeMsg(FindnodePacket, peerUrl), "10.1.1.1", 30305);
  ASSERT_EQ(sink.sent().size(), 1u);
  EXPECT_EQ(sink.sent()[0].bytes, headerOnly(4, self.enode));
  sink.clear();

  handle(PingMsg(PingPacket, peerUrl), "10.1.1.1", 30305);
  const std::string other = url(idAtDistance(250, 1), "10.2.2.2", 30600, 30600);
  handle(PingMsg(PingPacket, other), "10.2.2.2", 30600);
  sink.clear();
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

TEST_F(DiscoveryTest, UnsolicitedNeighboursAreIgnored) {
  handle(
      NeighborsMsg(NeighborsPacket, peerUrl, {url(idAtDistance(250, 1), "10.2.2.2", 30600, 30600)}),
      "10.1.1.1", 30305);
  EXPECT_TRUE(sink.sent().empty());
}

TEST_F(DiscoveryTest, NeighboursFromANodeAskedArePingedUnlessKnown) {
  handle(PingMsg(PingPacket, peerUrl), "10.1.1.1", 30305);
  const std::string known = url(idAtDistance(250, 1), "10.2.2.2", 30600, 30600);
  handle(PingMsg(PingPacket, known), "10.2.2.2", 30600);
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
  handle(PingMsg(PingPacket, peerUrl), "10.1.1.1", 30305);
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
  handle(PingMsg(PingPacket, peerUrl), "10.1.1.1", 30305);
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

}  // namespace
