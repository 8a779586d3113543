/*
 * Keeps subscriptions in one map by number, with indexes beside it by topic and key, by
 * connection, and a count per topic. Adding or removing a subscription updates them all under one
 * mutex, so a number found in one index is also in the map. Publishing looks up the topic and key
 * and queues the same result text on each open connection that still needs it. Closed connections
 * leave through drop(), or when a publish meets them.
 */
#include "rpc/Subscriptions.h"

#include <json/writer.h>

#include <cstdio>
#include <vector>

namespace dev {
namespace rpc {

namespace {

// The newline keeps topic "ab" with key "c" apart from topic "a" with key "bc", as long as topics
// contain no newline.
std::string keyOf(const std::string& topic, const std::string& key) { return topic + '\n' + key; }

}  // namespace

std::string SubscriptionHub::compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// Both arguments go in unescaped, so resultText must already be JSON.
std::string SubscriptionHub::notification(const std::string& id, const std::string& resultText) {
  return R"({"jsonrpc":"2.0","method":")" + c_subscriptionMethod +
         R"(","params":{"subscription":")" + id + R"(","result":)" + resultText + "}}";
}

std::string SubscriptionHub::idText(uint64_t number) {
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(number));
  return text;
}

std::optional<uint64_t> SubscriptionHub::idNumber(const std::string& id) {
  // Only the exact form idText() writes is accepted, lower case included; 16 digits cannot
  // overflow 64 bits. "0x000000000000001f" gives 1 * 16 + 15 = 31.
  if (id.size() != 18 || id[0] != '0' || id[1] != 'x') return std::nullopt;
  uint64_t number = 0;
  for (size_t i = 2; i < id.size(); ++i) {
    const char c = id[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    number = number * 16 + static_cast<uint64_t>(digit);
  }
  return number;
}

std::optional<std::string> SubscriptionHub::subscribe(
    const std::shared_ptr<WsConnection>& connection, const std::string& topic,
    const std::string& key) {
  if (!connection || !connection->open()) return std::nullopt;
  const std::lock_guard<std::mutex> lock(m_mutex);
  std::set<uint64_t>& own = m_byConnection[connection->id()];
  // A set just created by the lookup is empty and passes, so refusing here leaves no empty set
  // behind.
  if (own.size() >= c_maxSubscriptionsPerConnection) return std::nullopt;
  const uint64_t number = m_next++;
  m_subscriptions[number] = Subscription{connection, topic, key, std::nullopt};
  own.insert(number);
  m_byKey[keyOf(topic, key)].insert(number);
  ++m_topicCounts[topic];
  return idText(number);
}

// The caller holds m_mutex and takes the number out of m_byConnection itself, since drop() walks
// that set while calling this. The subscription goes last because s refers into it.
void SubscriptionHub::eraseLocked(std::map<uint64_t, Subscription>::iterator at) {
  const Subscription& s = at->second;
  const std::string key = keyOf(s.topic, s.key);
  auto byKey = m_byKey.find(key);
  byKey->second.erase(at->first);
  if (byKey->second.empty()) m_byKey.erase(byKey);
  auto count = m_topicCounts.find(s.topic);
  if (--count->second == 0) m_topicCounts.erase(count);
  m_subscriptions.erase(at);
}

bool SubscriptionHub::unsubscribe(uint64_t connectionId, const std::string& id) {
  const std::optional<uint64_t> number = idNumber(id);
  if (!number) return false;
  const std::lock_guard<std::mutex> lock(m_mutex);
  auto own = m_byConnection.find(connectionId);
  // This erase is also the ownership check: another connection's id is not in the set, and stays
  // subscribed.
  if (own == m_byConnection.end() || own->second.erase(*number) == 0) return false;
  if (own->second.empty()) m_byConnection.erase(own);
  eraseLocked(m_subscriptions.find(*number));
  return true;
}

void SubscriptionHub::drop(uint64_t connectionId) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  auto own = m_byConnection.find(connectionId);
  if (own == m_byConnection.end()) return;
  for (const uint64_t number : own->second) eraseLocked(m_subscriptions.find(number));
  m_byConnection.erase(own);
}

size_t SubscriptionHub::publish(const std::string& topic, const std::string& key,
                                const Json::Value& result, const std::string& state) {
  std::string text;
  size_t sent = 0;
  const std::lock_guard<std::mutex> lock(m_mutex);
  const auto byKey = m_byKey.find(keyOf(topic, key));
  if (byKey == m_byKey.end()) return 0;
  std::vector<uint64_t> closed;
  for (const uint64_t number : byKey->second) {
    Subscription& s = m_subscriptions.at(number);
    if (!s.connection->open()) {
      // Removed after the loop, because eraseLocked() changes the set being walked.
      closed.push_back(number);
      continue;
    }
    if (!state.empty()) {
      // With "A" held, publishing "A" again is skipped, while "B" is sent and replaces it.
      if (s.state && *s.state == state) continue;
      s.state = state;
    }
    // Written once, for the first receiver; JSON text is never empty, so empty means not written
    // yet.
    if (text.empty()) text = compact(result);
    s.connection->notify(notification(idText(number), text));
    ++sent;
  }
  // A connection that closed without its close being told yet.
  for (const uint64_t number : closed) {
    const auto at = m_subscriptions.find(number);
    auto own = m_byConnection.find(at->second.connection->id());
    own->second.erase(number);
    if (own->second.empty()) m_byConnection.erase(own);
    eraseLocked(at);
  }
  return sent;
}

bool SubscriptionHub::publishIfFresh(const std::string& id, const Json::Value& result,
                                     const std::string& state) {
  const std::optional<uint64_t> number = idNumber(id);
  if (!number) return false;
  const std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_subscriptions.find(*number);
  // A publish with a state that came first wins; otherwise a later publish of the state stored
  // here is skipped.
  if (found == m_subscriptions.end() || found->second.state) return false;
  found->second.state = state;
  found->second.connection->notify(notification(id, compact(result)));
  return true;
}

bool SubscriptionHub::has(const std::string& topic) const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return m_topicCounts.count(topic) != 0;
}

size_t SubscriptionHub::size() const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return m_subscriptions.size();
}

}  // namespace rpc
}  // namespace dev
