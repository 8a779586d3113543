// An outside peer for whole-program tests: a process with keys of its own
// (none of them a validator's) that connects to one node over plain TCP,
// does the connection handshake and speaks the peer protocol with well-formed,
// sealed records only. One behaviour per run:
//
//   votes   once per `--interval-ms`, `--keys` votes, each sealed by a fresh
//           key of its own, with numbers 000...000, 000...001, ... (the
//           lowest possible, so that they would win every proposer place)
//   claims  `--ids` sessions under fresh node IDs, each answering the sync
//           status question with `--index` and never sending a block
//   blocks  on every block the node relays, a child block of it one height
//           up, sealed by the outsider's own key, sent as a new block; it
//           also claims to be one index ahead and answers block requests
//           with such blocks
//
// Sessions that end are made again (with fresh IDs) until `--seconds` have
// passed. The first line on standard output is a JSON object naming every
// key the outsider signs with: {"keys": ["0x...", ...]}; the last one counts
// what it sent: {"sent": N, "sessions": M}. Exit status 0, or 2 on bad
// arguments.
//
// Single-threaded: one poll() loop over blocking-free sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Block.h"
#include "core/Vote.h"
#include "crypto/SKey.h"
#include "p2p/compact_block.h"
#include "p2p/message.h"
#include "p2p/node.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes a session buffers each way at most: what a node sends past this is
// dropped (the outsider only needs a few frames).
constexpr size_t c_maxBufferedBytes = 32u << 20;
constexpr uint8_t c_frameMark = 0x76;

struct Options {
  std::string mode;
  uint16_t port = 0;
  std::string bind = "127.0.0.1";
  int seconds = 10;
  int keys = 32;
  int ids = 32;
  uint64_t index = 1000000000ull;
  int intervalMs = 1000;
  // The listening port its enode URLs announce (nothing listens there; a
  // node that dials it is refused). The test picks one it checked free.
  uint16_t announcePort = 0;
};

std::unique_ptr<dev::crypto::SKey> freshKey() {
  std::unique_ptr<dev::crypto::SKey> key(new dev::crypto::SKey());
  if (!key->randomInit()) {
    std::cerr << "cannot make a key\n";
    std::exit(1);
  }
  return key;
}

std::string bytesOf(const dev::p2p::MessageInterface& message) {
  const dev::p2p::SerializedMessage s = message.serialized();
  return std::string(reinterpret_cast<const char*>(s.first.get()), s.second);
}

std::string frameOf(const std::string& body) {
  const size_t len = body.size() + 2;
  std::string out;
  out.push_back(static_cast<char>(c_frameMark));
  out.push_back(static_cast<char>((len >> 16) & 0xff));
  out.push_back(static_cast<char>((len >> 8) & 0xff));
  out.push_back(static_cast<char>(len & 0xff));
  out += body;
  out += "\r\n";
  return out;
}

struct Session {
  int fd = -1;
  std::unique_ptr<dev::crypto::SKey> key;  // its node ID
  bool acked = false;
  std::string in;
  std::string out;
  bool failed = false;
};

int connectTo(const Options& o) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = 0;
  ::inet_pton(AF_INET, o.bind.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(o.port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

class Outsider {
 public:
  explicit Outsider(const Options& o) : m_o(o), m_blockKey(freshKey()) {
    for (int i = 0; i < o.keys && o.mode == "votes"; ++i) m_voteKeys.push_back(freshKey());
  }

  void printKeys() {
    std::string line = "{\"keys\": [";
    bool first = true;
    auto add = [&](dev::crypto::SKey& key) {
      line += (first ? "\"" : ", \"") + key.getPublicKey().toString(true) + "\"";
      first = false;
    };
    if (m_o.mode == "votes")
      for (const auto& key : m_voteKeys) add(*key);
    if (m_o.mode == "blocks") add(*m_blockKey);
    std::cout << line << "]}" << std::endl;
  }

  void run() {
    const size_t wanted = m_o.mode == "claims" ? static_cast<size_t>(m_o.ids) : 1;
    const auto end = Clock::now() + std::chrono::seconds(m_o.seconds);
    auto nextVotes = Clock::now();
    while (Clock::now() < end) {
      // Sessions that ended are made again, under fresh IDs.
      for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->failed) {
          ::close(it->fd);
          it = m_sessions.erase(it);
        } else {
          ++it;
        }
      }
      while (m_sessions.size() < wanted && open()) {
      }
      if (m_o.mode == "votes" && Clock::now() >= nextVotes) {
        sendVotes();
        nextVotes += std::chrono::milliseconds(m_o.intervalMs);
      }
      pollOnce(std::chrono::milliseconds(50));
    }
    for (Session& s : m_sessions) ::close(s.fd);
    std::cout << "{\"sent\": " << m_sent << ", \"sessions\": " << m_opened << "}" << std::endl;
  }

 private:
  bool open() {
    Session s;
    s.fd = connectTo(m_o);
    if (s.fd < 0) return false;
    s.key = freshKey();
    // The handshake: our enode URL, answered by the five ack bytes.
    const dev::p2p::NodeInfo info(s.key->getPublicKey(), m_o.bind, m_o.announcePort,
                                  m_o.announcePort);
    s.out = info.enode;
    ++m_opened;
    m_sessions.push_back(std::move(s));
    return true;
  }

  void send(Session& s, const std::string& body) {
    if (s.out.size() < c_maxBufferedBytes) s.out += frameOf(body);
  }

  void sendVotes() {
    for (Session& s : m_sessions) {
      if (!s.acked) continue;
      for (size_t i = 0; i < m_voteKeys.size(); ++i) {
        auto vote = std::make_shared<dev::core::Vote>();
        char number[65];
        std::snprintf(number, sizeof number, "%064zx", i);
        vote->number = number;
        vote->proof = std::string(64, '7');
        vote->seal(m_voteKeys[i].get());
        send(s, bytesOf(dev::p2p::NewVoteMsg(::NewVotePacket, "", 1, vote)));
        ++m_sent;
      }
    }
  }

  std::shared_ptr<dev::core::Block> childOf(const dev::core::Block& parent) {
    dev::core::Blockheader header(parent.getHeight() + 1, parent.getIndex() + 1,
                                  m_blockKey->getPublicKey());
    header.setParentHash(parent.header->getHash());
    header.setTimestamp(parent.header->getTimestamp() + 1);
    auto block = std::make_shared<dev::core::Block>(header);
    block->seal(m_blockKey.get());
    return block;
  }

  void onFrame(Session& s, const std::string& body) {
    const auto* data = reinterpret_cast<const unsigned char*>(body.data());
    const int length = static_cast<int>(body.size());
    const int type = dev::p2p::Message(data, length).type;
    if (type == ::RequestSyncPacket) {
      const dev::p2p::RequestSyncMsg request(data, length);
      if (request.preRequest) {
        uint64_t claim = m_o.index;
        if (m_o.mode == "blocks") claim = m_tip ? m_tip->getIndex() + 1 : 2;
        if (m_o.mode == "votes") claim = 1;
        send(s, bytesOf(dev::p2p::ResponseSyncMsg(::ResponseSyncPacket, "", 0, claim)));
      } else if (m_o.mode == "blocks" && m_tip) {
        // Blocks of our own on the node's tip, whatever was asked.
        send(s, bytesOf(dev::p2p::SyncBlockMsg(::SyncBlockPacket, "", 0, childOf(*m_tip))));
        ++m_sent;
      }
      return;
    }
    // Nodes announce their blocks in compact form (the header is all a child
    // needs) and send them whole only when asked.
    std::shared_ptr<dev::core::Block> announced;
    if (type == ::BlockInvPacket && m_o.mode == "blocks") {
      const auto compact = dev::p2p::readCompactBlock(data, body.size());
      if (!compact || compact->kind != dev::p2p::CompactKind::Announce) return;
      announced = std::make_shared<dev::core::Block>(*compact->header);
    }
    if (type == ::NewBlockPacket && m_o.mode == "blocks")
      announced = dev::p2p::NewBlockMsg(data, length).block;
    if (announced) {
      if (m_tip && announced->getIndex() <= m_tip->getIndex()) return;
      m_tip = announced;
      send(s, bytesOf(dev::p2p::NewBlockMsg(::NewBlockPacket, "", 1, childOf(*m_tip))));
      ++m_sent;
    }
  }

  void readFrames(Session& s) {
    if (!s.acked) {
      if (s.in.size() < 5) return;
      if (s.in.compare(0, 4, "ZTOK") != 0) {
        s.failed = true;
        return;
      }
      s.acked = true;
      s.in.erase(0, 5);
    }
    size_t at = 0;
    while (s.in.size() - at >= 4) {
      if (static_cast<uint8_t>(s.in[at]) != c_frameMark) {
        s.failed = true;
        return;
      }
      const size_t len = (static_cast<size_t>(static_cast<uint8_t>(s.in[at + 1])) << 16) |
                         (static_cast<size_t>(static_cast<uint8_t>(s.in[at + 2])) << 8) |
                         static_cast<uint8_t>(s.in[at + 3]);
      if (len < 2 || s.in.size() - at - 4 < len) break;
      onFrame(s, s.in.substr(at + 4, len - 2));
      at += 4 + len;
    }
    s.in.erase(0, at);
  }

  void pollOnce(std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    for (const Session& s : m_sessions)
      fds.push_back({s.fd, static_cast<short>(POLLIN | (s.out.empty() ? 0 : POLLOUT)), 0});
    if (fds.empty()) {
      ::poll(nullptr, 0, static_cast<int>(timeout.count()));
      return;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      Session& s = m_sessions[i];
      if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) s.failed = true;
      if (fds[i].revents & POLLIN) {
        char buffer[65536];
        const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) s.failed = true;
        if (n > 0) {
          if (s.in.size() + static_cast<size_t>(n) > c_maxBufferedBytes) s.in.clear();
          s.in.append(buffer, static_cast<size_t>(n));
          readFrames(s);
        }
      }
      if ((fds[i].revents & POLLOUT) && !s.out.empty()) {
        const ssize_t n = ::send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
        if (n > 0) s.out.erase(0, static_cast<size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) s.failed = true;
      }
    }
  }

  const Options m_o;
  std::unique_ptr<dev::crypto::SKey> m_blockKey;
  std::vector<std::unique_ptr<dev::crypto::SKey>> m_voteKeys;
  std::vector<Session> m_sessions;
  std::shared_ptr<dev::core::Block> m_tip;
  uint64_t m_sent = 0;
  uint64_t m_opened = 0;
};

int usage(const std::string& why) {
  std::cerr << "tarnwick_stranger: " << why
            << "\nusage: tarnwick_stranger votes|claims|blocks --port PORT [--bind ADDRESS] "
               "--announce-port PORT [--seconds N] [--keys N] [--ids N] [--index N] "
               "[--interval-ms N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) return usage("no mode");
  o.mode = argv[1];
  if (o.mode != "votes" && o.mode != "claims" && o.mode != "blocks")
    return usage("unknown mode " + o.mode);
  for (int i = 2; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return usage(flag + " needs a value");
    const std::string value = argv[i + 1];
    char* end = nullptr;
    const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    const bool number = !value.empty() && *end == '\0';
    if (flag == "--bind") {
      o.bind = value;
    } else if (!number) {
      return usage(flag + " takes a number");
    } else if (flag == "--port" && n > 0 && n < 65536) {
      o.port = static_cast<uint16_t>(n);
    } else if (flag == "--announce-port" && n >= 10 && n < 65536) {
      o.announcePort = static_cast<uint16_t>(n);
    } else if (flag == "--seconds" && n > 0 && n <= 3600) {
      o.seconds = static_cast<int>(n);
    } else if (flag == "--keys" && n > 0 && n <= 1024) {
      o.keys = static_cast<int>(n);
    } else if (flag == "--ids" && n > 0 && n <= 1024) {
      o.ids = static_cast<int>(n);
    } else if (flag == "--index") {
      o.index = n;
    } else if (flag == "--interval-ms" && n > 0 && n <= 60000) {
      o.intervalMs = static_cast<int>(n);
    } else {
      return usage("bad flag or value: " + flag + " " + value);
    }
  }
  if (o.port == 0 || o.announcePort == 0) return usage("--port and --announce-port are required");
  in_addr probe{};
  if (::inet_pton(AF_INET, o.bind.c_str(), &probe) != 1 || (ntohl(probe.s_addr) >> 24) != 127)
    return usage("--bind must be a loopback address");
  Outsider outsider(o);
  outsider.printKeys();
  outsider.run();
  return 0;
}
