/*
 * Wraps one socket descriptor per object and does framing, deadlines and the handshake on top of
 * plain send and recv. Reads wait in poll() until data or the deadline arrives, then take what is
 * there and repeat; readFrame and handshake are built on read, sendFrame on send. A descriptor of
 * -1 marks an invalid or closed peer, and moving a peer hands over the descriptor and leaves -1
 * behind. RawListener supplies the accepting side.
 */
#include "tests/support/RawPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

// Clamped at zero because poll() takes a negative timeout as "wait forever". Less than a
// millisecond left also becomes 0, which makes poll() check once without waiting.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, remainingMs(deadline));
    // Also true for a hang-up or socket error, which poll() reports unasked; the recv() that
    // follows tells them apart from data.
    if (r > 0) return true;
    if (r == 0) return false;
    // After a signal the loop polls again with the time that is left, so interruptions do not
    // extend the deadline.
    if (errno != EINTR) return false;
  }
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

RawPeer::~RawPeer() { close(); }

RawPeer& RawPeer::operator=(RawPeer&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak when overwritten.
    close();
    m_fd = o.m_fd;
    o.m_fd = -1;
  }
  return *this;
}

RawPeer RawPeer::connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return RawPeer();
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return RawPeer();
  }
  // Turns off Nagle's algorithm, so small writes go out at once instead of waiting for earlier
  // data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return RawPeer(fd);
}

void RawPeer::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void RawPeer::setReceiveBuffer(int bytes) {
  ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool RawPeer::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would end the test process. A partial write advances done and the loop sends the rest.
    const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RawPeer::sendFrame(const std::string& body) {
  // The length counts the trailing "\r\n" but not the 4 header bytes. A 300-byte body gives 302 =
  // 0x00012e, so the header is 76 00 01 2e and the whole frame is 306 bytes.
  const size_t len = body.size() + 2;
  std::string out;
  out.reserve(len + 4);
  out.push_back(static_cast<char>(0x76));
  out.push_back(static_cast<char>((len >> 16) & 0xff));
  out.push_back(static_cast<char>((len >> 8) & 0xff));
  out.push_back(static_cast<char>(len & 0xff));
  out += body;
  out += "\r\n";
  return send(out);
}

std::optional<std::string> RawPeer::read(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    if (!waitReadable(m_fd, deadline)) return std::nullopt;
    const ssize_t r = ::recv(m_fd, &out[have], n - have, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the other side closed before n bytes came; the bytes read so far are dropped.
    if (r <= 0) return std::nullopt;
    have += static_cast<size_t>(r);
  }
  return out;
}

std::optional<std::string> RawPeer::readFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto header = read(4, timeout);
  if (!header || static_cast<uint8_t>((*header)[0]) != 0x76) return std::nullopt;
  // Each byte goes through uint8_t first, because a signed char of 0x80 or more would be
  // sign-extended and spoil the length.
  const size_t len = (static_cast<size_t>(static_cast<uint8_t>((*header)[1])) << 16) |
                     (static_cast<size_t>(static_cast<uint8_t>((*header)[2])) << 8) |
                     static_cast<uint8_t>((*header)[3]);
  // The body gets only the time the header left over, so timeout covers the whole frame.
  auto body = read(len, std::chrono::milliseconds(remainingMs(deadline)));
  if (!body || len < 2 || body->compare(len - 2, 2, "\r\n") != 0) return std::nullopt;
  body->resize(len - 2);
  return body;
}

bool RawPeer::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char sink[65536];
  for (;;) {
    if (!waitReadable(m_fd, deadline)) return false;
    const ssize_t r = ::recv(m_fd, sink, sizeof sink, 0);
    if (r == 0) return true;
    // An error such as a reset counts as closed, while EINTR and EAGAIN just wait again.
    if (r < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

bool RawPeer::handshake(const std::string& ownEnode, std::chrono::milliseconds timeout) {
  if (!send(ownEnode)) return false;
  auto ack = read(5, timeout);
  // The explicit length 5 keeps the final zero byte, which a plain C string conversion would cut
  // off.
  return ack && *ack == std::string("ZTOK\0", 5);
}

RawListener::RawListener() {
  m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the system choose a free port; getsockname() then writes the chosen one back into
  // this address. If a step fails, port() stays 0.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(m_fd, 64) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  m_port = ntohs(a.sin_port);
}

RawListener::~RawListener() {
  if (m_fd >= 0) ::close(m_fd);
}

RawPeer RawListener::accept(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!waitReadable(m_fd, deadline)) return RawPeer();
  const int fd = ::accept(m_fd, nullptr, nullptr);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // A failed accept passes -1 on, which yields an invalid peer.
  return RawPeer(fd);
}

}  // namespace testsupport
