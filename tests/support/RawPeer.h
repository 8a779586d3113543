// A hand-driven TCP peer for network tests: connects to or accepts from
// 127.0.0.1 with blocking POSIX sockets, writes exact bytes, reads exact byte
// counts or frames with a deadline. Performs the handshake by hand when asked.
// Not thread-safe; one test thread drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace testsupport {

class RawPeer {
 public:
  RawPeer() = default;
  explicit RawPeer(int fd) : m_fd(fd) {}
  ~RawPeer();
  RawPeer(RawPeer&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
  RawPeer& operator=(RawPeer&& o) noexcept;
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Connects to 127.0.0.1:port; an invalid peer (valid() false) on failure.
  static RawPeer connect(uint16_t port);

  bool valid() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  void close();
  // Sets the receive buffer size (before connecting makes most sense).
  void setReceiveBuffer(int bytes);

  // Writes all bytes; false on an error.
  bool send(const std::string& bytes);
  // Writes one frame: header (0x76, 24-bit length of body + 2), body, "\r\n".
  bool sendFrame(const std::string& body);
  // Reads exactly n bytes before the deadline; nothing on timeout, EOF or error.
  std::optional<std::string> read(size_t n, std::chrono::milliseconds timeout);
  // Reads one frame and returns its body without the trailing "\r\n".
  std::optional<std::string> readFrame(std::chrono::milliseconds timeout);
  // True once the other side has closed the connection (EOF or reset) before
  // the deadline; bytes that arrive meanwhile are discarded.
  bool waitClosed(std::chrono::milliseconds timeout);

  // Connecting-side handshake: sends the auth text, expects the 5-byte ack.
  bool handshake(const std::string& ownEnode, std::chrono::milliseconds timeout);

 private:
  int m_fd = -1;
};

// A listening socket on 127.0.0.1 with an OS-chosen port.
class RawListener {
 public:
  RawListener();
  ~RawListener();
  uint16_t port() const { return m_port; }
  // Accepts one connection before the deadline.
  RawPeer accept(std::chrono::milliseconds timeout);

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

// Polls pred until it is true or the timeout passes; returns its last value.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
