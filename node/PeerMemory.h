// Bounded memories of what outsiders can make in any number (node IDs cost
// nothing, nor do equivocations reported against many heights): the sessions
// seen per peer ID, and the (height, suspect) pairs already reported.
//
// Plain functions over the caller's containers; the caller serialises.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace dev {
namespace node {

// Sessions remembered for the peers list, by peer ID.
constexpr size_t c_maxSeenPeers = 1024;
// Equivocations (height, suspect) remembered as reported.
constexpr size_t c_maxReportedEquivocations = 1024;

// Remembers `session` under `id` (replacing an older one of the ID). At
// `cap` entries the ended sessions are forgotten first; if every one is
// still alive a new ID is not remembered (false).
template <class T>
bool rememberSession(std::unordered_map<std::string, std::weak_ptr<T>>& seen, std::string id,
                     const std::shared_ptr<T>& session, size_t cap = c_maxSeenPeers) {
  const auto held = seen.find(id);
  if (held != seen.end()) {
    held->second = session;
    return true;
  }
  if (seen.size() >= cap) {
    for (auto it = seen.begin(); it != seen.end();)
      it = it->second.expired() ? seen.erase(it) : std::next(it);
    if (seen.size() >= cap) return false;
  }
  seen.emplace(std::move(id), session);
  return true;
}

// Inserts `value` into an ordered set and forgets its first (lowest)
// elements while it holds more than `cap`.
template <class Set>
void insertBounded(Set& set, typename Set::value_type value, size_t cap) {
  set.insert(std::move(value));
  while (set.size() > cap) set.erase(set.begin());
}

}  // namespace node
}  // namespace dev
