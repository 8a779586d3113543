/*
 * Turns each incoming discovery datagram into answers, table updates and changes of bond state.
 * handle_udp_package parses the sender, replaces its advertised address with the observed one and
 * branches by type; the handler thread calls it in a loop. Two maps under m_bondMutex tie the
 * branches together: notePing records a ping about to go out, notePong turns that record into a
 * bond, and bondedAt is asked before a node list is sent. Replies go out after the mutex is
 * released. DiscoveryStack wires transport, table and handler together, and depends on the order
 * in which they start and stop.
 */
#include "p2p/discovery.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "utils/LogLimiter.h"
#include "utils/utils.h"

namespace dev {
namespace p2p {

namespace {

std::string endpoint(const std::string& ip, int port) { return ip + ":" + std::to_string(port); }

// Makes room for one more entry: forgets the entries older than maxAge,
// then, if the map is still at its cap, the oldest.
void makeRoom(std::unordered_map<std::string, std::chrono::steady_clock::time_point>& entries,
              size_t cap, std::chrono::steady_clock::time_point now,
              std::chrono::steady_clock::duration maxAge) {
  // Below the cap nothing is scanned, so expired entries can linger; code that reads the maps must
  // therefore check ages itself.
  if (entries.size() < cap) return;
  for (auto it = entries.begin(); it != entries.end();) {
    // An entry exactly maxAge old stays, which agrees with the <= comparisons in notePing,
    // notePong and bondedAt.
    it = now - it->second > maxAge ? entries.erase(it) : std::next(it);
  }
  if (entries.size() < cap) return;
  // Reached only with a map still at its cap, so with the nonzero caps passed here min_element has
  // an entry to return.
  entries.erase(std::min_element(entries.begin(), entries.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
}

}  // namespace

Discovery::Discovery(const NodeInfo* selfInfo, Table* table, DatagramSink* sink,
                     DiscoveryOptions options)
    : m_selfInfo(selfInfo), m_table(table), m_sink(sink), m_options(std::move(options)) {}

Discovery::~Discovery() { stop_handling(); }

void Discovery::start_handling(UDP* udp) {
  // A second start while the thread is unjoined does nothing; assigning over a joinable
  // std::thread would end the program.
  if (m_handler.joinable()) return;
  m_handler = std::thread([this, udp] {
    dev::utils::setThreadName("tw-discovery");
    udp_package package;
    while (udp->receive(package)) {
      handle_udp_package(package.payload, package.ip, package.port);
    }
  });
}

void Discovery::stop_handling() {
  // The check lets this run twice, as it does when DiscoveryStack's destructor calls it and
  // Discovery's own destructor follows.
  if (m_handler.joinable()) m_handler.join();
}

void Discovery::reply(const MessageInterface& message, const std::string& ip, int port) {
  m_sink->send(udp_package{message.serialized(), ip, static_cast<uint16_t>(port)});
}

void Discovery::handle_udp_package(const SerializedMessage& payload, const std::string& ip,
                                   int port) {
  const Message header(payload.first.get(), payload.second);
  // Only the common header is parsed so far; a Neighbors payload is parsed in full later, in
  // onNeighbors.
  if (header.type < PingPacket || header.type > NeighborsPacket) return;
  // Lines that the sender's URLs cause are counted for its address.
  const dev::utils::LogPeerScope peer(ip);

  auto info = std::make_shared<NodeInfo>(header.from);
  // The port in the sender's URL must equal the datagram's source port: a URL naming 30303 that
  // arrives from port 40000 is dropped.
  if (info->udpPort != port || info->id == dev::utils::bytes<64>()) return;
  // Answers and the table use the address the datagram came from; the URL
  // keeps what the sender advertises.
  info->ip = ip;
  auto sender = std::make_shared<Node>(info);

  switch (header.type) {
    case PingPacket: {
      // The Pong is sent before the bond is looked up, so an unbonded endpoint gets it too and can
      // bond this node on its side.
      reply(PongMsg(PongPacket, m_selfInfo->enode), ip, port);
      const std::string key = endpoint(ip, port);
      const TimePoint now = m_options.clock();
      if (bondedAt(key, now)) {
        m_table->addSeenNode(sender, true);
      } else if (notePing(key, now)) {
        // Its Pong bonds the endpoint and brings the node in.
        reply(PingMsg(PingPacket, m_selfInfo->enode), ip, port);
      }
      break;
    }
    case PongPacket:
      // Also true for a repeated Pong from an endpoint whose bond still holds, which then just
      // refreshes the node.
      if (notePong(endpoint(ip, port), m_options.clock())) m_table->addSeenNode(sender, true);
      break;
    case FindnodePacket:
      onFindNode(*info, ip, port);
      break;
    case NeighborsPacket:
      onNeighbors(payload, *sender, ip, port);
      break;
    default:
      break;
  }
}

void Discovery::onFindNode(const NodeInfo& sender, const std::string& ip, int port) {
  const std::string key = endpoint(ip, port);
  const TimePoint now = m_options.clock();
  if (bondedAt(key, now)) {
    reply(NeighborsMsg(NeighborsPacket, m_selfInfo->enode, m_table->findClosestNodes(sender.id)),
          ip, port);
    return;
  }
  // Not answered: a ping lets a real node bond, and its next find-node is.
  if (notePing(key, now)) reply(PingMsg(PingPacket, m_selfInfo->enode), ip, port);
}

bool Discovery::notePing(const std::string& key, TimePoint now) {
  std::lock_guard<std::mutex> lock(m_bondMutex);
  auto it = m_pendingPings.find(key);
  // With a 10 s window and a ping noted at 0 s, a call at 10 s returns false and keeps the old
  // time; a call at 11 s overwrites it and returns true.
  if (it != m_pendingPings.end() && now - it->second <= m_options.pingReplyWindow) return false;
  // Only a new key makes the map grow, so replacing an expired entry evicts nothing.
  if (it == m_pendingPings.end()) {
    makeRoom(m_pendingPings, c_maxPendingPings, now, m_options.pingReplyWindow);
  }
  m_pendingPings[key] = now;
  return true;
}

// Needs a pending ping to create or renew a bond. Without one, or when the Pong is late, it just
// reports whether an earlier bond still holds and leaves that bond's time alone.
bool Discovery::notePong(const std::string& key, TimePoint now) {
  std::lock_guard<std::mutex> lock(m_bondMutex);
  auto it = m_pendingPings.find(key);
  if (it == m_pendingPings.end()) {
    auto bond = m_bonds.find(key);
    return bond != m_bonds.end() && now - bond->second <= m_options.bondLifetime;
  }
  const bool inTime = now - it->second <= m_options.pingReplyWindow;
  // Removed whether in time or late, so one recorded ping can make or renew a bond at most once.
  m_pendingPings.erase(it);
  if (!inTime) {
    auto bond = m_bonds.find(key);
    return bond != m_bonds.end() && now - bond->second <= m_options.bondLifetime;
  }
  if (m_bonds.count(key) == 0) makeRoom(m_bonds, c_maxBonds, now, m_options.bondLifetime);
  m_bonds[key] = now;
  return true;
}

void Discovery::notePingSent(const std::string& ip, uint16_t port) {
  (void)notePing(endpoint(ip, port), m_options.clock());
}

bool Discovery::bondedAt(const std::string& key, TimePoint now) {
  std::lock_guard<std::mutex> lock(m_bondMutex);
  auto it = m_bonds.find(key);
  if (it == m_bonds.end()) return false;
  if (now - it->second <= m_options.bondLifetime) return true;
  // Expired bonds are dropped when asked about; makeRoom removes others once the map is full.
  m_bonds.erase(it);
  return false;
}

bool Discovery::bonded(const std::string& ip, int port) {
  return bondedAt(endpoint(ip, port), m_options.clock());
}

void Discovery::onNeighbors(const SerializedMessage& payload, const Node& sender,
                            const std::string& ip, int port) {
  // Checked before the list is parsed, so an unrequested answer costs no URL parsing and triggers
  // no pings.
  if (!m_table->acceptNeighbours(sender.nodeInfo->id, ip, static_cast<uint16_t>(port))) return;
  const NeighborsMsg list(payload.first.get(), payload.second);
  const size_t count = std::min(list.neighbors.size(), c_maxNeighbours);

  SerializedMessage ping;
  std::vector<dev::utils::bytes<64>> pinged;
  const dev::utils::bytes<64> zero;
  for (size_t i = 0; i < count; ++i) {
    const NodeInfo neighbour(list.neighbors[i]);
    const auto& id = neighbour.id;
    if (id == zero || id == m_selfInfo->id) continue;
    // Compared by ID, so a list naming one node under several addresses causes a single ping, to
    // the first address listed.
    if (std::find(pinged.begin(), pinged.end(), id) != pinged.end()) continue;
    Bucket* b = m_table->bucket(id);
    {
      // The bucket lock covers just the lookup and is released before m_bondMutex is taken or
      // anything is sent.
      std::lock_guard<std::mutex> lock(b->entriesMutex);
      if (b->entriesContainNode(id) >= 0) continue;
    }
    // Built when the first node qualifies, then reused for the rest of the list.
    if (!ping.first) ping = PingMsg(PingPacket, m_selfInfo->enode).serialized();
    pinged.push_back(id);
    // Its Pong bonds it; a ping already awaiting an answer is still sent.
    (void)notePing(endpoint(neighbour.ip, neighbour.udpPort), m_options.clock());
    m_sink->send(udp_package{ping, neighbour.ip, neighbour.udpPort});
  }
}

DiscoveryStack::DiscoveryStack(const dev::utils::bytes<64>& id, const std::string& bindAddress,
                               const std::vector<std::string>& bootstrap, dev::crypto::KeyFace* key,
                               TableOptions options)
    : udp(bindAddress, 0) {
  // Must precede the next line: port 0 lets the system choose, and the identity needs the port
  // actually bound.
  udp.start_listening();
  self = std::make_unique<NodeInfo>(id, bindAddress, udp.port(), udp.port());
  table =
      std::make_unique<Table>(self.get(), bootstrap, &udp, nullptr, key, &stop, std::move(options));
  discovery = std::make_unique<Discovery>(self.get(), table.get(), &udp);
  // The observer keeps a plain pointer to the handler, which is destroyed before the table; the
  // destructor stops the table first for that reason.
  table->setPingObserver(
      [d = discovery.get()](const std::string& ip, uint16_t port) { d->notePingSent(ip, port); });
}

DiscoveryStack::~DiscoveryStack() {
  stop = true;
  // The table stops first so that it no longer uses the transport; joining the handler before
  // udp.stop() would wait forever on an open channel.
  table->stop();
  udp.stop();  // closes the channels, which ends the handler thread
  discovery->stop_handling();
}

void DiscoveryStack::start() {
  udp.start_receiving();
  // The handler runs before the table starts work, so answers to the table's first pings find a
  // reader.
  discovery->start_handling(&udp);
  table->start_work();
}

}  // namespace p2p
}  // namespace dev
