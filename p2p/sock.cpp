/*
 * Splits socket set-up into two steps: the constructor only fills in the address and settings, and
 * start_listening makes the system calls. Both work on the same address member, which is first the
 * bind request and then holds the port the system reports. The descriptor stays -1 until
 * start_listening succeeds in creating it, and close_fd puts it back to -1.
 */
#include "p2p/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "p2p/node.h"

namespace dev {
namespace p2p {

std::string errnoText(int error) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not be in buffer.
  return std::string(strerror_r(error, buffer, sizeof(buffer)));
}

sock::sock(int sockType, const std::string& bindAddress, uint16_t port, bool blocking,
           std::chrono::milliseconds receiveTimeout)
    : blocking(blocking), sockType(sockType), address{}, m_receiveTimeout(receiveTimeout) {
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Text that is not dotted IPv4, such as "localhost" or an empty string, binds every interface
  // instead of failing.
  if (inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1) {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  }
}

sock::~sock() { close_fd(); }

// Resetting fd makes a second call harmless, so the destructor may follow an explicit close.
void sock::close_fd() {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string sock::ip() const {
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return text;
}

void sock::start_listening() {
  const std::string& typeName = SOCKET_TYPES[sockType == c_streamSocket ? 1 : 2];
  fd = ::socket(AF_INET, sockType == c_streamSocket ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) {
    LOG(FATAL) << "Create " << typeName << " socket error: " << errnoText(errno);
  }
  // Must come before bind to have effect: it lets a restarted process bind while old connections
  // on the port linger in TIME_WAIT.
  int reuse = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
    LOG(FATAL) << "Set SO_REUSEADDR failed";
  }
  if (!blocking) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // Saved first, since closing the descriptor may overwrite errno.
    const int error = errno;
    close_fd();
    LOG(FATAL) << "Bind " << typeName << " port error: " << errnoText(error)
               << ". Address: " << ip() << ":" << port();
  }
  // Port 0 asked the system for a port: learn which.
  sockaddr_in bound{};
  socklen_t boundLength = sizeof(bound);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
    // Both sides are in network byte order, so no conversion here; port() converts.
    address.sin_port = bound.sin_port;
  }
  if (sockType == c_datagramSocket) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us; zero would mean no timeout.
    tv.tv_sec = m_receiveTimeout.count() / 1000;
    tv.tv_usec = (m_receiveTimeout.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  } else if (listen(fd, c_listenBacklog) != 0) {
    LOG(FATAL) << "Listen " << typeName << " port error: " << errnoText(errno)
               << ". Address: " << ip() << ":" << port();
  }
  LOG(INFO) << "Listening on " << typeName << " port " << port();
}

}  // namespace p2p
}  // namespace dev
