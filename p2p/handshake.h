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
// With TLS (the socket's enableTls), a first step comes before both: the
// TLS 1.3 handshake, the dialler as client, each side presenting its
// certificate and checking the other's (see p2p/peer_tls.h). The accepting
// side first looks at the connection's first byte without taking it: a
// plain auth text ('e') is refused with a log line. After TLS, the dialler
// fails unless the proven ID is the one it dialled, and the accepting side
// fails unless the auth text's enode URL names the proven ID; auth and ack
// then travel inside TLS, byte for byte as without it. Without TLS, an auth
// that starts like a TLS record (0x16) is refused with a log line.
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
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "p2p/peer_tls.h"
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

// The connection's socket, shared by the handshake and later the session,
// with the TLS stream over it once enableTls() was called. Reads and writes
// go through the stream when there is one. Destroying it closes the socket.
class TCPSocket : public std::enable_shared_from_this<TCPSocket> {
 public:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

  explicit TCPSocket(boost::asio::ip::tcp::socket socket) : m_socket(std::move(socket)) {}
  ~TCPSocket() { close(); }
  TCPSocket(const TCPSocket&) = delete;
  TCPSocket& operator=(const TCPSocket&) = delete;

  // Shuts the socket down in both directions and closes it, if open; every
  // error is ignored. A TLS stream is not told (no close_notify): the peer
  // sees the connection end. Call on the I/O thread only.
  void close();

  // Puts a TLS stream of `context` over the socket; before any I/O. The
  // context must outlive the socket.
  // Peers are asked for their certificate, which is checked with
  // checkPeerCertificate (identity's key verifying) as the TLS handshake
  // receives it; a certificate that proves nothing fails the handshake.
  void enableTls(TlsIdentity& identity);
  bool isTls() const { return m_tls != nullptr; }
  TlsStream* tls() { return m_tls.get(); }
  // What the peer's certificate proved, filled in by the TLS handshake's
  // certificate check.
  const CertificateResult& peerCertificate() const { return m_peerCertificate; }
  // Whether the TLS handshake got as far as checking a certificate.
  bool certificateChecked() const { return m_certificateChecked; }

  template <typename Buffers, typename Handler>
  void asyncReadSome(const Buffers& buffers, Handler&& handler) {
    if (m_tls) {
      m_tls->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      m_socket.async_read_some(buffers, std::forward<Handler>(handler));
    }
  }
  // Reads exactly the buffers' size.
  template <typename Buffers, typename Handler>
  void asyncRead(const Buffers& buffers, Handler&& handler) {
    if (m_tls) {
      boost::asio::async_read(*m_tls, buffers, std::forward<Handler>(handler));
    } else {
      boost::asio::async_read(m_socket, buffers, std::forward<Handler>(handler));
    }
  }
  template <typename Buffers, typename Handler>
  void asyncWrite(const Buffers& buffers, Handler&& handler) {
    if (m_tls) {
      boost::asio::async_write(*m_tls, buffers, std::forward<Handler>(handler));
    } else {
      boost::asio::async_write(m_socket, buffers, std::forward<Handler>(handler));
    }
  }

  boost::asio::ip::tcp::socket& ref() { return m_socket; }
  bool isOpen() const { return m_socket.is_open(); }

 private:
  boost::asio::ip::tcp::socket m_socket;
  std::unique_ptr<TlsStream> m_tls;  // destroyed before the socket
  CertificateResult m_peerCertificate;
  bool m_certificateChecked = false;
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
  enum State : int {
    Initial = 0,
    FirstStep = 1,
    Securing = 2,
    SecondStep = 5,
    Succeeded = 6,
    Failed = -1
  };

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
  // With TLS, the ID the peer's certificate proved (zero until then).
  const utils::bytes<64>& provenId() const { return m_provenId; }
  // What the failure line says after "error: " when it is not the socket
  // error's own text.
  const std::string& failureDetail() const { return m_detail; }
  // For the owner's admit(): what a refusal's line says after "error: ".
  void setFailureDetail(std::string detail) { m_detail = std::move(detail); }

  // The peer's ID: given to the connecting side, set by the owner's admit()
  // on the accepting side (zero until then).
  utils::bytes<64> remoteId;

 private:
  void transition(const boost::system::error_code& ec);
  void fail(const boost::system::error_code& ec);
  void armTimer();
  // Fails the handshake with a reason and a text of its own.
  void refuse(int reason, std::string detail);
  void sniff();
  void secure();
  void onSecured();
  // With TLS: false (the handshake failed) when the auth text names
  // another ID than the proven one. Without: false when it is a TLS record.
  bool checkAuthAgainstTls();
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
  std::string m_detail;
  utils::bytes<64> m_provenId;
  uint8_t m_buffer[c_maxAuthLength];
};

}  // namespace p2p
}  // namespace dev
