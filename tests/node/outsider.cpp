// An outsider for whole-program tests: a peer with a key of its own that
// tries to be someone else, over real sockets on loopback.
//
//   tarnwick_outsider claim PORT ENODE SECONDS
//       For SECONDS, connects to 127.0.0.1:PORT again and again, runs TLS with
//       a certificate bound to its own fresh key, and sends ENODE (someone
//       else's URL) as its auth. Prints "acked N refused M" at the end: acks
//       are handshakes the node let through.
//   tarnwick_outsider forge PORT ID SECONDS
//       The same with a certificate whose binding names ID (hex) but is
//       signed by its own key, and an auth naming ID.
//   tarnwick_outsider steer UDPPORT ID SECONDS
//       Listens on 127.0.0.1 (TCP and UDP, ports of the system's choosing),
//       sends Pings to 127.0.0.1:UDPPORT naming ID at its own ports, answers
//       Pings with Pongs, and takes every TCP connection through TLS (with
//       its own identity) and, if the dialler goes on, the auth and the ack.
//       Prints "dialled N sessions M": connections that reached it, and
//       those whose dialler sent an auth after TLS.
//   tarnwick_outsider silent PORT COUNT SECONDS
//       Holds COUNT TCP connections to 127.0.0.1:PORT from 127.0.0.2 that
//       never send a byte, opening a new one whenever one is closed, for
//       SECONDS. Prints "opened N".
//
// Exit status 0 when the run completed, 2 on bad arguments.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "crypto/SKey.h"
#include "p2p/message.h"
#include "p2p/node.h"
#include "p2p/peer_tls.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace dev::p2p;

// A TLS stream whose peer certificate is not looked at: the outsider only
// wants to get through.
struct Tls {
  explicit Tls(asio::io_context& io, TlsIdentity& identity)
      : socket(io), stream(socket, identity.context()) {
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
  }
  tcp::socket socket;
  asio::ssl::stream<tcp::socket&> stream;
};

void setTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One attempt: TLS, auth, then whether the 5-byte ack came.
bool claimOnce(asio::io_context& io, TlsIdentity& identity, uint16_t port,
               const std::string& auth) {
  Tls t(io, identity);
  boost::system::error_code ec;
  t.socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  setTimeouts(t.socket.native_handle(), 3000);
  t.stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return false;
  asio::write(t.stream, asio::buffer(auth), ec);
  if (ec) return false;
  char ack[5];
  asio::read(t.stream, asio::buffer(ack, 5), ec);
  return !ec && std::memcmp(ack, "ZTOK", 4) == 0;
}

int claim(dev::crypto::SKey& own, uint16_t port, const std::string& auth, int seconds,
          std::shared_ptr<TlsIdentity> identity) {
  asio::io_context io;
  int acked = 0, refused = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (claimOnce(io, *identity, port, auth)) {
      ++acked;
    } else {
      ++refused;
    }
    ::usleep(100 * 1000);
  }
  (void)own;
  std::cout << "acked " << acked << " refused " << refused << std::endl;
  return 0;
}

int udpSocket(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    std::cerr << "outsider: no UDP socket on loopback" << std::endl;
    std::exit(1);
  }
  *port = ntohs(a.sin_port);
  return fd;
}

void sendDatagram(int fd, uint16_t to, const SerializedMessage& m) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, m.first.get(), static_cast<size_t>(m.second), 0, reinterpret_cast<sockaddr*>(&a),
           sizeof a);
}

int steer(uint16_t target, const dev::utils::bytes<64>& id, int seconds,
          std::shared_ptr<TlsIdentity> identity) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  acceptor.non_blocking(true);
  const uint16_t tcpPort = acceptor.local_endpoint().port();
  uint16_t udpPort = 0;
  const int udp = udpSocket(&udpPort);
  const std::string claimed = NodeInfo::calculateEnodeID(id, "127.0.0.1", tcpPort, udpPort);
  int dialled = 0, sessions = 0;
  auto lastPing = Clock::now() - std::chrono::seconds(10);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (Clock::now() - lastPing > std::chrono::seconds(1)) {
      sendDatagram(udp, target, PingMsg(PingPacket, claimed).serialized());
      lastPing = Clock::now();
    }
    pollfd fds[2] = {{udp, POLLIN, 0}, {acceptor.native_handle(), POLLIN, 0}};
    if (::poll(fds, 2, 100) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      unsigned char buf[10240];
      sockaddr_in from{};
      socklen_t n = sizeof from;
      const ssize_t r = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (r > 0) {
        const Message header(buf, static_cast<int>(r));
        if (header.type == PingPacket) {
          sendDatagram(udp, ntohs(from.sin_port), PongMsg(PongPacket, claimed).serialized());
        } else if (header.type == FindnodePacket) {
          sendDatagram(udp, ntohs(from.sin_port), PingMsg(PingPacket, claimed).serialized());
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      Tls t(io, *identity);
      boost::system::error_code ec;
      acceptor.accept(t.socket, ec);
      if (ec) continue;
      ++dialled;
      setTimeouts(t.socket.native_handle(), 3000);
      t.stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      char auth[512];
      const size_t got = t.stream.read_some(asio::buffer(auth), ec);
      if (ec || got == 0) continue;
      ++sessions;
      asio::write(t.stream, asio::buffer("ZTOK\0", 5), ec);
    }
  }
  ::close(udp);
  std::cout << "dialled " << dialled << " sessions " << sessions << std::endl;
  return 0;
}

int openSilent(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr("127.0.0.2");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int silent(uint16_t port, int count, int seconds) {
  std::vector<int> fds;
  int opened = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    // Closed ones are replaced.
    for (auto it = fds.begin(); it != fds.end();) {
      pollfd p{*it, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) > 0 && ::recv(*it, &c, 1, MSG_DONTWAIT) <= 0) {
        ::close(*it);
        it = fds.erase(it);
      } else {
        ++it;
      }
    }
    while (static_cast<int>(fds.size()) < count) {
      const int fd = openSilent(port);
      if (fd < 0) break;
      fds.push_back(fd);
      ++opened;
    }
    ::usleep(50 * 1000);
  }
  for (int fd : fds) ::close(fd);
  std::cout << "opened " << opened << std::endl;
  return 0;
}

uint16_t portOf(const char* text) { return static_cast<uint16_t>(std::stoi(text)); }

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = 2;
  if (argc != 5) {
    std::cerr << "usage: tarnwick_outsider claim|forge|steer|silent ARGS (see the source)\n";
    return 2;
  }
  const std::string mode = argv[1];
  const int seconds = std::stoi(argv[4]);
  dev::crypto::SKey own;
  own.randomInit();
  std::string error;
  if (mode == "silent") return silent(portOf(argv[2]), std::stoi(argv[3]), seconds);
  if (mode == "claim") {
    return claim(own, portOf(argv[2]), argv[3], seconds, TlsIdentity::create(&own, &error));
  }
  const dev::utils::bytes<64> id{std::string(argv[3])};
  if (mode == "forge") {
    // The binding names ID, but only the outsider's key signed it.
    PkeyPtr key = makeCertificateKey();
    const auto signature = own.sign(bindingDigest(key.get()));
    std::string binding(reinterpret_cast<const char*>(id.data()), 64);
    binding.append(reinterpret_cast<const char*>(signature.data()), 64);
    const std::time_t now = std::time(nullptr);
    X509Ptr cert = makeCertificate(key.get(), key.get(), binding, now - 60, now + 3600);
    auto identity = TlsIdentity::withCertificate(&own, std::move(cert), std::move(key), &error);
    return claim(own, portOf(argv[2]), NodeInfo::calculateEnodeID(id, "127.0.0.1", 40000, 40000),
                 seconds, identity);
  }
  if (mode == "steer")
    return steer(portOf(argv[2]), id, seconds, TlsIdentity::create(&own, &error));
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
