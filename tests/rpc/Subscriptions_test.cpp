/*
 * Drives a SubscriptionHub directly, with recording connections standing where sockets would be,
 * so that ids, counts and exact JSON texts can be compared. Each test subscribes connections to a
 * topic and a key, acts on the hub, and checks what its calls return, most often together with
 * what the connections kept or how many subscriptions are left. Every test builds its own hub, so
 * ids start again at 0x0000000000000001 and no subscription carries over from one test to the
 * next.
 */
#include "rpc/Subscriptions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using dev::rpc::SubscriptionHub;

// A connection that keeps what it is sent.
class RecordingConnection : public dev::rpc::WsConnection {
 public:
  explicit RecordingConnection(uint64_t id) : m_id(id) {}
  uint64_t id() const override { return m_id; }
  void notify(std::string text) override { sent.push_back(std::move(text)); }
  bool open() const override { return isOpen; }
  // Kept in order of arrival, so comparing the whole vector checks the order of notifications as
  // well as their text.
  std::vector<std::string> sent;
  // Set to false by a test to play a connection that has closed while the hub still holds its
  // subscription.
  bool isOpen = true;

 private:
  uint64_t m_id;
};

Json::Value block(int index) {
  Json::Value v(Json::objectValue);
  v["index"] = index;
  return v;
}

TEST(SubscriptionHub, SendsEachSubscriptionItsNotificationInOrder) {
  SubscriptionHub hub;
  auto a = std::make_shared<RecordingConnection>(7);
  auto b = std::make_shared<RecordingConnection>(8);
  const auto first = hub.subscribe(a, "newBlocks", "");
  const auto second = hub.subscribe(b, "newBlocks", "");
  // The third subscription differs in topic and key: the block notifications must not reach it,
  // and neither must the transaction published for 0xcd, so b ends with two texts.
  const auto other = hub.subscribe(b, "transaction", "0xab");
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(*first, "0x0000000000000001");
  EXPECT_EQ(*second, "0x0000000000000002");
  EXPECT_EQ(*other, "0x0000000000000003");
  EXPECT_TRUE(hub.has("newBlocks"));
  EXPECT_FALSE(hub.has("peers"));
  EXPECT_EQ(hub.publish("newBlocks", "", block(5)), 2u);
  EXPECT_EQ(hub.publish("newBlocks", "", block(6)), 2u);
  EXPECT_EQ(hub.publish("transaction", "0xcd", block(6)), 0u);
  const std::vector<std::string> expectedA = {
      R"({"jsonrpc":"2.0","method":"subscription","params":{"subscription":"0x0000000000000001","result":{"index":5}}})",
      R"({"jsonrpc":"2.0","method":"subscription","params":{"subscription":"0x0000000000000001","result":{"index":6}}})",
  };
  EXPECT_EQ(a->sent, expectedA);
  ASSERT_EQ(b->sent.size(), 2u);
  EXPECT_EQ(
      b->sent[0],
      R"({"jsonrpc":"2.0","method":"subscription","params":{"subscription":"0x0000000000000002","result":{"index":5}}})");
}

TEST(SubscriptionHub, UnsubscribesOnlyTheOwnersSubscriptionAndDropsClosedConnections) {
  SubscriptionHub hub;
  auto a = std::make_shared<RecordingConnection>(1);
  auto b = std::make_shared<RecordingConnection>(2);
  const std::string id = *hub.subscribe(a, "newBlocks", "");
  hub.subscribe(b, "newBlocks", "");
  hub.subscribe(b, "transaction", "0x01");
  EXPECT_FALSE(hub.unsubscribe(2, id));  // not b's
  // The same number as the real id, but without the leading zeros; an id is matched in its full
  // form of 0x and 16 digits.
  EXPECT_FALSE(hub.unsubscribe(1, "0x1"));
  EXPECT_FALSE(hub.unsubscribe(1, "0x000000000000000G"));
  EXPECT_TRUE(hub.unsubscribe(1, id));
  EXPECT_FALSE(hub.unsubscribe(1, id));
  // What remains is b's two subscriptions; dropping connection 2 then removes both at once.
  EXPECT_EQ(hub.size(), 2u);
  hub.drop(2);
  EXPECT_EQ(hub.size(), 0u);
  EXPECT_FALSE(hub.has("newBlocks"));
  EXPECT_EQ(hub.publish("newBlocks", "", block(1)), 0u);
  // A connection that closed without being dropped is pruned on publish.
  auto c = std::make_shared<RecordingConnection>(3);
  hub.subscribe(c, "newBlocks", "");
  c->isOpen = false;
  EXPECT_EQ(hub.publish("newBlocks", "", block(2)), 0u);
  EXPECT_EQ(hub.size(), 0u);
  // A connection that is already closed gets no subscription: the result is empty.
  EXPECT_FALSE(hub.subscribe(c, "newBlocks", ""));
}

TEST(SubscriptionHub, TellsAChangeOfStateOnce) {
  SubscriptionHub hub;
  auto a = std::make_shared<RecordingConnection>(1);
  const std::string id = *hub.subscribe(a, "transaction", "0x01");
  // The last argument names the state being told. The hub remembers it per subscription, so the
  // second publish with B1 reaches nobody and returns 0.
  EXPECT_EQ(hub.publish("transaction", "0x01", block(1), "B1"), 1u);
  EXPECT_EQ(hub.publish("transaction", "0x01", block(1), "B1"), 0u);
  // Someone else saw the same state: not told again.
  EXPECT_FALSE(hub.publishIfFresh(id, block(1), "B1"));
  EXPECT_EQ(hub.publish("transaction", "0x01", block(2), "B2"), 1u);
  EXPECT_EQ(a->sent.size(), 2u);
  // A fresh subscription takes its first state from whoever comes first.
  const std::string fresh = *hub.subscribe(a, "transaction", "0x02");
  EXPECT_TRUE(hub.publishIfFresh(fresh, block(3), "B3"));
  EXPECT_FALSE(hub.publishIfFresh(fresh, block(3), "B3"));
  // publishIfFresh has recorded B3 for this subscription, so publish stays silent too. The three
  // texts are B1 and B2 for the first id and B3 for the second.
  EXPECT_EQ(hub.publish("transaction", "0x02", block(3), "B3"), 0u);
  EXPECT_EQ(a->sent.size(), 3u);
}

TEST(SubscriptionHub, HoldsSubscriptionsPerConnectionUpToTheBound) {
  ASSERT_EQ(dev::rpc::c_maxSubscriptionsPerConnection, 1024u);
  SubscriptionHub hub;
  auto a = std::make_shared<RecordingConnection>(1);
  auto b = std::make_shared<RecordingConnection>(2);
  // The keys 0 to 1023 all differ, so these are 1024 separate subscriptions.
  for (size_t i = 0; i < dev::rpc::c_maxSubscriptionsPerConnection; ++i)
    ASSERT_TRUE(hub.subscribe(a, "transaction", std::to_string(i)));
  EXPECT_FALSE(hub.subscribe(a, "newBlocks", ""));
  EXPECT_TRUE(hub.subscribe(b, "newBlocks", ""));
  // The first id handed out belongs to a; giving it up makes room for exactly the one that was
  // refused above.
  EXPECT_TRUE(hub.unsubscribe(1, "0x0000000000000001"));
  EXPECT_TRUE(hub.subscribe(a, "newBlocks", ""));
}

}  // namespace
