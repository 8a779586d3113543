// The connection handshake that runs before a TCP connection carries frames.
//
// Wire exchange, no framing:
//   auth  connecting side -> accepting side: the connecting node's enode URL
//         text, exactly its characters (no terminator, no length), read by
//         the accepting side with a single receive of at most 512 bytes;
//   ack   accepting side -> connecting side: the five bytes of c_ackText
//         followed by one zero byte ("ZTOK\0"); the connecting side reads
//         exactly five bytes, so frames that follow in the same segment stay
//         in the socket for the session. Only the first four are compared.
//
// Every step has its own time limit (the step time, 1.8 s by default). A
// timer that fires after its step has finished does nothing: each step bumps
// a generation counter that the timer completion compares.
//
// The accepting side asks its owner whether the announced identity may
// connect (HandshakeOwner::admit) before it acknowledges; a refusal closes
// the socket without an ack.
//
// Thread safety: TCPSocket and Handshake are used only on the owner's single
// I/O thread (strand); nothing in them is locked.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "utils/bytes.h"

namespace dev {
namespace p2p {

// Four printable characters the accepting side sends, followed by a zero byte.
constexpr char c_ackText[] = "ZTOK";
constexpr size_t c_ackLength = 5;
constexpr size_t c_maxAuthLength = 512;
constexpr std::chrono::milliseconds c_handshakeStepTime{1800};

// Failure reason codes of a handshake.
enum HandshakeReason : int {
  NoFailure = 0,
  UnknownFailure = 1,
  Timeout = 2,
  TCPError = 3,
  FrameDecryptionFailure = 4,
  DuplicateConnect = 5,
  InternalError = 6,
  ProtocolError = 7,
  DisconnectRequested = 8,
};

// "No Failure", "Unknown Failure", ... ; "Unknown Reason" for any other code.
const char* reasonText(int reason);

// The connection's socket, shared by the handshake and later the session.
// Destroying it closes the socket.
class TCPSocket : public std::enable_shared_from_this<TCPSocket> {
 public:
  explicit TCPSocket(boost::asio::ip::tcp::socket socket) : m_socket(std::move(socket)) {}
  ~TCPSocket() { close(); }
  TCPSocket(const TCPSocket&) = delete;
  TCPSocket& operator=(const TCPSocket&) = delete;

  // Shuts the socket down in both directions and closes it, if open; every
  // error is ignored. Call on the I/O thread only.
  void close();

  boost::asio::ip::tcp::socket& ref() { return m_socket; }
  bool isOpen() const { return m_socket.is_open(); }

 private:
  boost::asio::ip::tcp::socket m_socket;
};

class Handshake;

// What a handshake needs from the host that runs it. All calls come on the
// I/O thread.
class HandshakeOwner {
 public:
  virtual ~HandshakeOwner() = default;
  // Our own enode URL, sent as the auth text.
  virtual std::string ownAuth() const = 0;
  // Accepting side: the peer announced itself with `auth`. Returns true to
  // acknowledge; the owner records the identity it parsed in remoteId. On
  // false, `reason` is the failure reason (left at NoFailure for an auth
  // that is simply invalid, which the handshake does not log).
  virtual bool admit(Handshake& handshake, const std::string& auth, int& reason) = 0;
  // Both sides: the exchange succeeded; the owner takes over the socket.
  virtual void onHandshakeSucceeded(const std::shared_ptr<Handshake>& handshake) = 0;
  // Both sides: the handshake is over (after success or failure); called
  // exactly once.
  virtual void onHandshakeCompleted(Handshake* handshake) = 0;
};

class Handshake : public std::enable_shared_from_this<Handshake> {
 public:
  enum State : int { Initial = 0, FirstStep = 1, SecondStep = 5, Succeeded = 6, Failed = -1 };

  // Accepting side.
  Handshake(std::weak_ptr<HandshakeOwner> owner, std::shared_ptr<TCPSocket> socket,
            std::chrono::milliseconds stepTime = c_handshakeStepTime);
  // Connecting side, towards the peer with this ID.
  Handshake(std::weak_ptr<HandshakeOwner> owner, std::shared_ptr<TCPSocket> socket,
            const utils::bytes<64>& remoteId,
            std::chrono::milliseconds stepTime = c_handshakeStepTime);
  virtual ~Handshake() = default;

  // Starts the exchange; call once, on the I/O thread.
  void start() { transition(boost::system::error_code()); }
  // Aborts: no further step runs, the socket is closed, the owner is told.
  void cancel();

  int state() const { return m_state; }
  int failureReason() const { return m_failureReason; }
  bool originated() const { return m_originated; }
  const std::shared_ptr<TCPSocket>& socket() const { return m_socket; }
  // The auth text the accepting side received.
  const std::string& authText() const { return m_authText; }

  // The peer's ID: given to the connecting side, set by the owner's admit()
  // on the accepting side (zero until then).
  utils::bytes<64> remoteId;

 private:
  void transition(const boost::system::error_code& ec);
  void fail(const boost::system::error_code& ec);
  void armTimer();
  void writeAuth();
  void readAuth();
  void writeAck();
  void readAck();

  std::weak_ptr<HandshakeOwner> m_owner;
  std::shared_ptr<TCPSocket> m_socket;
  bool m_originated;
  int m_state = Initial;
  bool m_finished = false;
  int m_failureReason = NoFailure;
  std::chrono::milliseconds m_stepTime;
  boost::asio::steady_timer m_timer;
  uint64_t m_generation = 0;
  std::string m_outgoing;
  std::string m_authText;
  uint8_t m_buffer[c_maxAuthLength];
};

}  // namespace p2p
}  // namespace dev
