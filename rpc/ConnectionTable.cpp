/*
 * Keeps each connection's entry, a count per share key, and two idle queues, one for the whole
 * table and one per address. An idle entry is linked in both queues and a busy one in neither, so
 * the front of a queue is the connection to replace. admit() makes room through remove(), then
 * links the newcomer at the back; setBusy() and setIdle() move entries out of and to the back of
 * the queues.
 */
#include "rpc/ConnectionTable.h"

#include <boost/asio/ip/address.hpp>

namespace dev {
namespace rpc {

std::string addressShareKey(const std::string& address) {
  boost::system::error_code ec;
  const boost::asio::ip::address parsed = boost::asio::ip::make_address(address, ec);
  if (ec) return address;
  if (parsed.is_v4()) return parsed.to_string();
  const boost::asio::ip::address_v6 v6 = parsed.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  // Zeroing bytes 8 to 15 drops the host half: 2001:db8:1:2::5 and 2001:db8:1:2::9 both give
  // "2001:db8:1:2::/64". Rebuilding from bytes also drops any scope id.
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

ConnectionTable::ConnectionTable(size_t maxConnections, size_t maxPerAddress)
    : m_maxConnections(maxConnections), m_maxPerAddress(maxPerAddress) {}

size_t ConnectionTable::countOf(const std::string& shareKey) const {
  const auto found = m_addresses.find(shareKey);
  return found == m_addresses.end() ? 0 : found->second.count;
}

ConnectionTable::Admission ConnectionTable::admit(const std::string& shareKey) {
  Admission admission;
  if (m_maxConnections == 0 || m_maxPerAddress == 0) return admission;
  const auto address = m_addresses.find(shareKey);
  const size_t held = address == m_addresses.end() ? 0 : address->second.count;
  // The address's own share is checked first, since replacing one of its connections also keeps
  // the total unchanged. With limits of 3 in all and 2 per address, if A holds idle 1 and 2 and B
  // holds 3, a newcomer from A replaces 1 and the total stays 3.
  if (held >= m_maxPerAddress) {
    if (address->second.idle.empty()) return admission;
    admission.evicted = address->second.idle.front();
  } else if (m_entries.size() >= m_maxConnections) {
    if (m_idle.empty()) return admission;
    admission.evicted = m_idle.front();
  }
  if (admission.evicted) remove(*admission.evicted);
  admission.admitted = true;
  admission.id = m_next++;
  Entry& entry = m_entries[admission.id];
  entry.key = shareKey;
  // Looked up afresh because remove() may have erased this address's record, as happens when its
  // only connection was evicted.
  ++m_addresses[shareKey].count;
  linkIdle(admission.id, entry);
  return admission;
}

void ConnectionTable::setBusy(Id id) {
  const auto found = m_entries.find(id);
  if (found != m_entries.end()) unlinkIdle(found->second);
}

void ConnectionTable::setIdle(Id id) {
  const auto found = m_entries.find(id);
  if (found == m_entries.end()) return;
  // Unlinking first moves an already idle connection to the back: 1, 2, 3 becomes 2, 3, 1 after
  // setIdle(1).
  unlinkIdle(found->second);
  linkIdle(id, found->second);
}

void ConnectionTable::remove(Id id) {
  const auto found = m_entries.find(id);
  if (found == m_entries.end()) return;
  // Must precede the erasures below, as it needs the entry's iterators and the address's list.
  unlinkIdle(found->second);
  const auto address = m_addresses.find(found->second.key);
  if (--address->second.count == 0) m_addresses.erase(address);
  m_entries.erase(found);
}

void ConnectionTable::unlinkIdle(Entry& entry) {
  if (!entry.idle) return;
  m_idle.erase(entry.inAll);
  m_addresses[entry.key].idle.erase(entry.inAddress);
  entry.idle = false;
}

void ConnectionTable::linkIdle(Id id, Entry& entry) {
  // The entry must not be linked already, and its key must be set; the stored iterators let
  // unlinkIdle() erase without searching.
  entry.inAll = m_idle.insert(m_idle.end(), id);
  std::list<Id>& own = m_addresses[entry.key].idle;
  entry.inAddress = own.insert(own.end(), id);
  entry.idle = true;
}

}  // namespace rpc
}  // namespace dev
