// Subscriptions of WebSocket clients, and the notifications they are sent.
//
// A subscription is a topic and a key within it ("newBlocks" and "", or
// "transaction" and a hash): publish() sends a result to every subscription
// of a topic and key as one JSON-RPC notification each:
//
//   {"jsonrpc":"2.0","method":"subscription",
//    "params":{"subscription":"0x...","result":...}}
//
// Each subscription may remember a state (a text the publisher chooses, such
// as the block that holds a transaction): a publish with a state sends only
// to subscriptions whose state differs, and then holds it, so that a change
// is told once however many publishers saw it. Ids are "0x" and 16 hex
// digits, unique for the hub's lifetime; a connection holds at most
// c_maxSubscriptionsPerConnection of them.
//
// Thread safety: every member from any thread. A publish queues on each
// connection while it holds the hub's lock (WsConnection::notify() only
// hands the text to the I/O thread, it waits on nothing), so notifications
// reach each connection in the order the hub decided them.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "rpc/WsConnection.h"

namespace dev {
namespace rpc {

// Subscriptions one connection may hold at once.
constexpr size_t c_maxSubscriptionsPerConnection = 1024;
// The method name of every notification.
const std::string c_subscriptionMethod = "subscription";

class SubscriptionHub {
 public:
  // A new subscription's id; none when the connection already holds
  // c_maxSubscriptionsPerConnection or has closed.
  std::optional<std::string> subscribe(const std::shared_ptr<WsConnection>& connection,
                                       const std::string& topic, const std::string& key);
  // False when the connection holds no subscription of that id.
  bool unsubscribe(uint64_t connectionId, const std::string& id);
  // Forgets every subscription of a connection (it closed).
  void drop(uint64_t connectionId);
  // Sends `result` to the topic's and key's subscriptions whose state is not
  // `state` (an empty state: to every one, leaving their states alone), in
  // the order they subscribed; returns how many were sent.
  size_t publish(const std::string& topic, const std::string& key, const Json::Value& result,
                 const std::string& state = "");
  // Sends `result` to one subscription only if it holds no state yet, which
  // it then holds. False when not sent.
  bool publishIfFresh(const std::string& id, const Json::Value& result, const std::string& state);
  // Whether any subscription of the topic exists (publishers skip work
  // nobody asked for).
  bool has(const std::string& topic) const;
  size_t size() const;

  // The text of one notification.
  static std::string notification(const std::string& id, const std::string& resultText);
  // A value's compact JSON text, as notifications carry it.
  static std::string compact(const Json::Value& value);

 private:
  struct Subscription {
    std::shared_ptr<WsConnection> connection;
    std::string topic;
    std::string key;
    std::optional<std::string> state;
  };
  static std::string idText(uint64_t number);
  static std::optional<uint64_t> idNumber(const std::string& id);
  void eraseLocked(std::map<uint64_t, Subscription>::iterator at);

  mutable std::mutex m_mutex;
  uint64_t m_next = 1;
  std::map<uint64_t, Subscription> m_subscriptions;
  // topic + '\n' + key -> subscription numbers
  std::unordered_map<std::string, std::set<uint64_t>> m_byKey;
  std::unordered_map<uint64_t, std::set<uint64_t>> m_byConnection;
  std::unordered_map<std::string, size_t> m_topicCounts;
};

}  // namespace rpc
}  // namespace dev
