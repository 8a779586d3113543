// Node identity: the node ID (a node's 64-byte public key), its IPv4 address,
// its TCP (session) and UDP (discovery) ports, and the enode URL that writes
// all four as text:
//
//   enode://<128 lower-case hex digits>@<a.b.c.d>:<tcp port>[?discport=<udp port>]
//
// The "?discport=" suffix is written exactly when the UDP port differs from
// the TCP port, and a URL without it reads with UDP port = TCP port, so every
// URL reads back as written. A URL without any port part reads with both
// ports 30303.
//
// A NodeInfo is built once and, once shared, only read (any thread may read
// it). A Node is a node-table entry shared between threads: liveChecks and
// lastConnect are atomic; lastSeen is written only under the lock of the
// bucket that holds the node.
#pragma once

#include <arpa/inet.h>
#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// GCC's sanitizer builds report a false "may be used uninitialized" inside
// <regex>'s own templates; the standard header is kept out of our warnings.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif

#include "crypto/KeyFace.h"
#include "utils/LogLimiter.h"
#include "utils/bytes.h"

namespace dev {
namespace p2p {

// Constants of the peer layer. Internal linkage: every unit that includes
// this header holds its own copy.
static const uint16_t c_defaultListenPort = 30303;
static const char* const c_localhostIp = "127.0.0.1";
// Socket-type names indexed by the socket type code (1 stream, 2 datagram).
static const std::string SOCKET_TYPES[3] = {"", "TCP", "UDP"};
// Validates and splits enode URLs. Groups: 1 scheme, 2 node ID, 3 address,
// 4 port part, 5 ":" and TCP port, 6 "?discport=" suffix, 7 UDP port. The
// address group only checks the shape; the address and the ports are checked
// after a match (NodeInfo(const std::string&)).
static const std::regex rx(
    R"re(^(enode://)([\dabcdef]{128})@(\d{1,3}.\d{1,3}.\d{1,3}.\d{1,3})((:\d{2,5})(\?discport=(\d{2,5}))?)?$)re");

// Longest text rx can match: scheme, ID, "@", a 15-character address, a
// 5-digit TCP port and a 5-digit "?discport=" suffix. Longer texts are
// refused without running the pattern.
constexpr size_t c_maxEnodeLength = 8 + 128 + 1 + 15 + 6 + 15;
// Ports an enode URL can carry: the pattern reads two to five digits.
constexpr unsigned long c_minPort = 10;
constexpr unsigned long c_maxPort = 65535;

class NodeInfo {
 public:
  NodeInfo(const dev::utils::bytes<64>& id, const std::string& ip, uint16_t tcpPort,
           uint16_t udpPort)
      : id(id),
        ip(ip),
        tcpPort(tcpPort),
        udpPort(udpPort),
        enode(calculateEnodeID(id, ip, tcpPort, udpPort)) {}

  // Parses an enode URL. A text that does not match rx, whose address is not
  // a dotted IPv4 address or whose ports are not in 10..65535 gives a zero ID,
  // an empty address and both ports 30303, and the INFO line
  // "Invalid nodeInfo: " followed by the text (rate-limited per peer in
  // scope: the texts come from other nodes).
  explicit NodeInfo(const std::string& url)
      : tcpPort(c_defaultListenPort), udpPort(c_defaultListenPort) {
    if (!parse(url)) {
      LOG_LIMITED(INFO, "invalid enode URL") << "Invalid nodeInfo: " << url;
    }
    enode = calculateEnodeID(id, ip, tcpPort, udpPort);
  }

  static std::string calculateEnodeID(const dev::utils::bytes<64>& id, const std::string& ip,
                                      uint16_t tcpPort, uint16_t udpPort);

  dev::utils::bytes<64> id;
  std::string ip;
  uint16_t tcpPort;
  uint16_t udpPort;
  // Computed at construction; not recomputed when a field changes later.
  std::string enode;

 private:
  // On success fills id, ip and the ports and returns true; otherwise leaves
  // every field untouched.
  bool parse(const std::string& url) {
    if (url.size() > c_maxEnodeLength) return false;
    std::smatch m;
    if (!std::regex_match(url, m, rx)) return false;
    const std::string address = m[3].str();
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    uint16_t tcp = c_defaultListenPort;
    uint16_t udp = c_defaultListenPort;
    if (m[5].matched) {
      if (!portFromDigits(m[5].str().substr(1), &tcp)) return false;
      udp = tcp;
    }
    if (m[7].matched && !portFromDigits(m[7].str(), &udp)) return false;
    id = dev::utils::bytes<64>(m[2].str());
    ip = address;
    tcpPort = tcp;
    udpPort = udp;
    return true;
  }

  // Two to five decimal digits (as the pattern guarantees) naming
  // c_minPort..c_maxPort. A port below 10 ("05") is refused: its URL is
  // written with one digit, which the pattern does not read back.
  static bool portFromDigits(const std::string& digits, uint16_t* port) {
    unsigned long value = 0;
    for (char c : digits) value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value < c_minPort || value > c_maxPort) return false;
    *port = static_cast<uint16_t>(value);
    return true;
  }
};

// A time point that may be written on one thread and read on another.
class AtomicTimePoint {
 public:
  using clock = std::chrono::system_clock;
  AtomicTimePoint() : m_ticks(0) {}
  clock::time_point load() const {
    return clock::time_point(clock::duration(m_ticks.load(std::memory_order_acquire)));
  }
  void store(clock::time_point t) {
    m_ticks.store(t.time_since_epoch().count(), std::memory_order_release);
  }

 private:
  std::atomic<clock::duration::rep> m_ticks;
};

// A node-table entry; always held by std::shared_ptr.
class Node {
 public:
  // lastSeen now, no live checks, lastConnect at the clock's epoch (so a new
  // entry is at once eligible for a connection).
  explicit Node(const std::string& enode);
  explicit Node(std::shared_ptr<NodeInfo> info);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // "address: <ip>:<udp port>, nodeID: <128 hex digits>".
  std::string info() const;
  // A copy of the key's public key.
  static dev::utils::bytes<64> calculateNodeID(dev::crypto::KeyFace* key);

  // Adds one and returns the new count.
  int addLiveChecks() { return liveChecks.fetch_add(1) + 1; }
  void clearLiveChecks() { liveChecks.store(0); }
  void setLiveChecks(int value) { liveChecks.store(value); }

  std::chrono::system_clock::time_point lastSeen;
  // Revalidation pings sent since the node was last heard from.
  std::atomic<int> liveChecks;
  std::shared_ptr<NodeInfo> nodeInfo;
  // When the last outbound connection attempt to the node completed.
  AtomicTimePoint lastConnect;
};

uint8_t xorChar(uint8_t a, uint8_t b);
// XOR of the values of two hex digit characters.
uint8_t xorHexChar(char a, char b);

// Log distance of two node IDs under the key's hash: 0 when the digests are
// equal, otherwise 256 - (8 * i + z), where i is the first byte at which the
// digests differ and z the count of leading zero bits of the XOR of that byte
// pair; 1 to 256 in that case. Symmetric.
unsigned logDist(dev::crypto::KeyFace* key, const dev::utils::bytes<64>& a,
                 const dev::utils::bytes<64>& b);
// The same for IDs given as hex text (read as bytes<64>'s constructor reads
// them: optional "0x", left-padded to 128 digits).
unsigned logDist(dev::crypto::KeyFace* key, const std::string& a, const std::string& b);

}  // namespace p2p
}  // namespace dev
