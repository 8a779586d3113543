// Which connections an RPC server keeps when clients hold more than it
// serves: at most maxConnections open at once, at most maxPerAddress of them
// from one address (IPv6 addresses count per /64, see addressShareKey()).
//
// A connection is idle from its start and from each answer it was given,
// until a request of its own is being answered (busy), so a client that
// dribbles a request one byte at a time counts as idle since its last
// answer. A new connection from an address at its share takes the place of
// that address's connection idle the longest; otherwise one at the cap takes
// the place of the connection idle the longest of all. With no idle
// connection to take the place of, the new one is refused. So a client that
// sends its request at once always gets in, also when every connection comes
// from the same loopback address, and holding connections open buys nothing
// but the first places to be taken.
//
// Plain bookkeeping without I/O or clock: the order of idleness is the order
// of the calls. Not thread-safe (the server's I/O thread owns it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace dev {
namespace rpc {

// The address a connection's share is counted under: IPv4 addresses (also
// IPv4-mapped IPv6 ones) as they are, IPv6 addresses by their /64 prefix
// ("2001:db8:1:2::/64"), since one host usually holds a whole /64. The text
// itself when it is no address.
std::string addressShareKey(const std::string& address);

class ConnectionTable {
 public:
  using Id = uint64_t;

  // What admit() decided. evicted: the connection the new one replaces,
  // already out of the table; its owner closes it.
  struct Admission {
    bool admitted = false;
    Id id = 0;
    std::optional<Id> evicted;
  };

  ConnectionTable(size_t maxConnections, size_t maxPerAddress);

  // A new connection from `shareKey`, idle from now when admitted.
  Admission admit(const std::string& shareKey);
  // The connection is answering a request: it is not taken out for another.
  void setBusy(Id id);
  // The connection was answered (or started over): idle from now, the last
  // in line to be taken out.
  void setIdle(Id id);
  // The connection closed; unknown ids are ignored.
  void remove(Id id);

  size_t size() const { return m_entries.size(); }
  size_t countOf(const std::string& shareKey) const;
  bool contains(Id id) const { return m_entries.count(id) != 0; }

 private:
  struct Address {
    size_t count = 0;
    std::list<Id> idle;  // longest idle first
  };
  struct Entry {
    std::string key;
    bool idle = false;
    std::list<Id>::iterator inAll;
    std::list<Id>::iterator inAddress;
  };

  void unlinkIdle(Entry& entry);
  void linkIdle(Id id, Entry& entry);

  const size_t m_maxConnections;
  const size_t m_maxPerAddress;
  Id m_next = 1;
  std::unordered_map<Id, Entry> m_entries;
  std::unordered_map<std::string, Address> m_addresses;
  std::list<Id> m_idle;  // longest idle first
};

}  // namespace rpc
}  // namespace dev
