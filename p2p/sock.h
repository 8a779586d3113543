// A bound IPv4 socket and the datagram record of the UDP transport.
//
// sock opens, configures and binds one socket (start_listening); set-up
// failures are logged at FATAL severity, which ends the process. Port 0 asks
// the system for a free port; port() gives the port actually bound once
// start_listening has returned. The descriptor is closed by the destructor.
// A sock is set up on one thread; afterwards fd and port() may be read from
// any thread.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace dev {
namespace p2p {

// Largest datagram sent or received, in bytes.
constexpr int c_maxDatagramSize = 10240;
// Socket type codes, also indexes into SOCKET_TYPES.
constexpr int c_streamSocket = 1;
constexpr int c_datagramSocket = 2;
constexpr int c_listenBacklog = 1024;
// Receive timeout set on datagram sockets.
constexpr std::chrono::milliseconds c_udpReceiveTimeout{3000};

// One datagram: its bytes, and the peer's dotted IPv4 address and UDP port
// (host byte order): the source of a received datagram, the destination of
// one to send.
struct udp_package {
  std::pair<std::shared_ptr<unsigned char>, int> payload;
  std::string ip;
  uint16_t port = 0;
};

// Anything datagrams can be handed to for sending. send() returns false when
// the datagram was not accepted (the sender is stopping).
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  virtual bool send(udp_package package) = 0;
};

// Thread-safe text of an errno value.
std::string errnoText(int error);

class sock {
 public:
  // bindAddress is dotted IPv4 text ("0.0.0.0" for every interface);
  // sockType is c_streamSocket or c_datagramSocket.
  sock(int sockType, const std::string& bindAddress, uint16_t port, bool blocking,
       std::chrono::milliseconds receiveTimeout = c_udpReceiveTimeout);
  sock(const sock&) = delete;
  sock& operator=(const sock&) = delete;
  ~sock();

  // Creates the socket, sets SO_REUSEADDR (never SO_REUSEPORT), makes it
  // non-blocking when asked, binds it, sets the receive timeout (datagram
  // sockets) or listens (stream sockets), and logs
  // "Listening on <TCP|UDP> port <port>".
  void start_listening();
  // The bound port (the requested one before start_listening).
  uint16_t port() const { return ntohs(address.sin_port); }
  std::string ip() const;
  // Closes the descriptor if it is open.
  void close_fd();

  int fd = -1;
  bool blocking;
  int sockType;
  sockaddr_in address;

 private:
  std::chrono::milliseconds m_receiveTimeout;
};

}  // namespace p2p
}  // namespace dev
