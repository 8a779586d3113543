/*
 * Runs the handshake of one peer connection as an asynchronous state machine, optionally inside
 * TLS. Each step starts one socket operation whose completion calls transition(), which checks the
 * outcome, advances m_state and starts the next step; the dialling side writes its auth and reads
 * the ack, the accepting side does the reverse. Failures end in fail(), success in the SecondStep
 * case, and m_finished makes either happen once. m_generation ties each timer to its step.
 * Completion handlers hold a shared pointer to the handshake, while the owner is held weakly and
 * may be gone at any step.
 */
#include "p2p/handshake.h"

#include <glog/logging.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "utils/LogLimiter.h"

namespace dev {
namespace p2p {

const char* reasonText(int reason) {
  switch (reason) {
    case NoFailure:
      return "No Failure";
    case UnknownFailure:
      return "Unknown Failure";
    case Timeout:
      return "Timeout";
    case TCPError:
      return "TCP Error";
    case FrameDecryptionFailure:
      return "Frame Decryption Failure";
    case DuplicateConnect:
      return "Duplicate Connect";
    case InternalError:
      return "Internal Error";
    case ProtocolError:
      return "Protocol Error";
    case DisconnectRequested:
      return "Disconnect Requested";
    default:
      return "Unknown Reason";
  }
}

void TCPSocket::close() {
  // Makes a repeated close harmless. Errors are dropped because shutdown also fails when the peer
  // has already disconnected.
  if (!m_socket.is_open()) return;
  boost::system::error_code ignored;
  m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  m_socket.close(ignored);
}

void TCPSocket::enableTls(TlsIdentity& identity) {
  m_tls = std::make_unique<TlsStream>(m_socket, identity.context());
  // OpenSSL applies the second flag on the server side only, where a client that presents no
  // certificate then fails the TLS handshake.
  m_tls->set_verify_mode(boost::asio::ssl::verify_peer |
                         boost::asio::ssl::verify_fail_if_no_peer_cert);
  crypto::KeyFace* verifier = identity.key();
  // The library asks once per certificate of the chain and problem; only the
  // peer's own certificate (depth 0) counts, and it is checked once.
  m_tls->set_verify_callback([this, verifier](bool, boost::asio::ssl::verify_context& context) {
    X509_STORE_CTX* store = context.native_handle();
    // The library's own verdict, the unnamed bool, is not used: other depths are passed over, and
    // depth 0 is decided by checkPeerCertificate.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    if (!m_certificateChecked) {
      m_certificateChecked = true;
      m_peerCertificate = checkPeerCertificate(X509_STORE_CTX_get_current_cert(store), verifier,
                                               std::time(nullptr));
    }
    // Further callbacks for the peer's certificate repeat the stored verdict, which secure() and
    // onSecured() also read to explain or confirm the result.
    return m_peerCertificate.proven();
  });
}

Handshake::Handshake(std::weak_ptr<HandshakeOwner> owner, std::shared_ptr<TCPSocket> socket,
                     std::chrono::milliseconds stepTime)
    : m_owner(std::move(owner)),
      m_socket(std::move(socket)),
      m_originated(false),
      m_stepTime(stepTime),
      m_timer(m_socket->ref().get_executor()) {}

Handshake::Handshake(std::weak_ptr<HandshakeOwner> owner, std::shared_ptr<TCPSocket> socket,
                     const utils::bytes<64>& id, std::chrono::milliseconds stepTime)
    : remoteId(id),
      m_owner(std::move(owner)),
      m_socket(std::move(socket)),
      m_originated(true),
      m_stepTime(stepTime),
      m_timer(m_socket->ref().get_executor()) {}

// Ends the current step and starts the next. A plain dialler goes Initial, FirstStep (writeAuth),
// SecondStep (readAck), Succeeded; with TLS, Securing comes between Initial and FirstStep. A step
// that fails without a socket error sets m_state to Failed and passes a clear code.
void Handshake::transition(const boost::system::error_code& ec) {
  // Operations aborted by closing the socket still run their handlers; this drops their late
  // results.
  if (m_finished) return;
  // Whatever timer is pending belongs to the step that just ended.
  ++m_generation;
  // Cancelling cannot recall an expiry whose handler is already queued; the new generation makes
  // that handler return without effect.
  m_timer.cancel();
  // This branch overwrites m_failureReason, so a step with its own reason must pass a clear code,
  // as refuse() does.
  if (ec) {
    // An error of the TLS layer (a record that does not decrypt, an alert)
    // rather than of the socket.
    if (ec.category() == boost::asio::error::get_ssl_category() ||
        ec == boost::asio::ssl::error::stream_truncated) {
      m_failureReason = FrameDecryptionFailure;
      m_detail = "TLS: " + ec.message();
    } else {
      m_failureReason = TCPError;
    }
    fail(ec);
    return;
  }
  if (m_state == Failed) {
    fail(ec);
    return;
  }
  switch (m_state) {
    case Initial:
      // Armed after the generation was raised, so the timer carries the new step's number. The
      // same holds for the other steps.
      armTimer();
      if (m_socket->isTls()) {
        m_state = Securing;
        if (m_originated) {
          secure();
        } else {
          sniff();
        }
        return;
      }
      m_state = FirstStep;
      if (m_originated) {
        writeAuth();
      } else {
        readAuth();
      }
      return;
    // Reached when the TLS handshake completed; the certificate is judged before any auth text is
    // exchanged.
    case Securing:
      onSecured();
      return;
    case FirstStep:
      armTimer();
      m_state = SecondStep;
      if (m_originated) {
        readAck();
      } else {
        writeAck();
      }
      return;
    case SecondStep: {
      m_state = Succeeded;
      // Set before the owner is called, so a cancel() from inside its callbacks does nothing and
      // leaves the socket open.
      m_finished = true;
      auto owner = m_owner.lock();
      // With the owner gone nobody can take over the connection, so it is closed here.
      if (!owner) {
        m_socket->close();
        return;
      }
      owner->onHandshakeSucceeded(shared_from_this());
      owner->onHandshakeCompleted(this);
      return;
    }
    default:
      return;
  }
}

namespace {

// Whom a failure is counted for in the log budget. A handshake this side
// started names the node it dialled; an accepted one has only proved where
// it comes from, so it counts for the remote address (not the port, which a
// peer that keeps reconnecting changes every time). Empty when the socket no
// longer knows its peer.
std::string peerName(bool originated, const utils::bytes<64>& dialled, TCPSocket& socket) {
  if (originated) return dialled.toString(false);
  boost::system::error_code ec;
  const auto endpoint = socket.ref().remote_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string();
}

}  // namespace

void Handshake::fail(const boost::system::error_code& ec) {
  if (m_finished) return;
  m_finished = true;
  m_state = Failed;
  // A duplicate connection, or a failure without a reason such as a vanished owner, ends without a
  // log line.
  if (m_failureReason != NoFailure && m_failureReason != DuplicateConnect) {
    LOG_LIMITED_FROM(INFO, "failed handshake", peerName(m_originated, remoteId, *m_socket))
        << "Handshake failed, reason: " << reasonText(m_failureReason)
        << ", error: " << (m_detail.empty() ? ec.message() : m_detail);
  }
  ++m_generation;
  m_timer.cancel();
  // Closing also ends a read or write still pending, for example after a timeout; its handler then
  // finds m_finished set.
  m_socket->close();
  // Called last, when state, reason and socket are final. The owner gets this call after success
  // as well, but not after cancel().
  if (auto owner = m_owner.lock()) owner->onHandshakeCompleted(this);
}

// Ends the handshake without a log line and without calling the owner back, unlike fail().
void Handshake::cancel() {
  if (m_finished) return;
  m_finished = true;
  m_state = Failed;
  m_failureReason = DisconnectRequested;
  ++m_generation;
  m_timer.cancel();
  m_socket->close();
}

void Handshake::armTimer() {
  // Copied by value: if the step ends first, m_generation moves on and the comparison in the
  // handler fails.
  const uint64_t generation = m_generation;
  m_timer.expires_after(m_stepTime);
  m_timer.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
    // A cancelled wait arrives with ec set; the other two tests catch an expiry that was queued
    // before the cancel.
    if (ec || self->m_finished || generation != self->m_generation) return;
    self->m_failureReason = Timeout;
    self->m_state = Failed;
    // The code is clear so that transition() takes its Failed branch and the Timeout reason
    // survives.
    self->transition(boost::system::error_code());
  });
}

// Ends the handshake with a given reason and log detail. It runs transition() and fail() before
// returning, so callers must return at once and start nothing more.
void Handshake::refuse(int reason, std::string detail) {
  m_failureReason = reason;
  m_detail = std::move(detail);
  m_state = Failed;
  transition(boost::system::error_code());
}

// The first byte tells a TLS client from a plain peer's auth text. It is
// looked at, not taken, so that the TLS handshake reads it again.
void Handshake::sniff() {
  // Waits until the socket is readable without consuming anything. Only the accepting side does
  // this, because in TLS the client sends first.
  m_socket->ref().async_wait(
      boost::asio::ip::tcp::socket::wait_read,
      [self = shared_from_this()](const boost::system::error_code& ec) {
        if (self->m_finished) return;
        if (ec) {
          self->transition(ec);
          return;
        }
        uint8_t first = 0;
        // MSG_PEEK leaves the byte in the socket for the TLS layer, and MSG_DONTWAIT keeps a false
        // wake-up from blocking the thread.
        const ssize_t n =
            ::recv(self->m_socket->ref().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        // Zero bytes means the peer closed its side before sending anything.
        if (n == 0) {
          self->transition(boost::asio::error::eof);
          return;
        }
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            // Nothing to read yet, so wait again. The timer is not rearmed, so repeated waits
            // still share one step time.
            self->sniff();
          } else {
            self->transition(boost::system::error_code(errno, boost::system::system_category()));
          }
          return;
        }
        if (classifyFirstByte(first) == FirstByte::Plain) {
          self->refuse(ProtocolError,
                       "the peer speaks plain, this node requires TLS (peer-security = tls)");
          return;
        }
        self->secure();
      });
}

void Handshake::secure() {
  const auto role =
      m_originated ? boost::asio::ssl::stream_base::client : boost::asio::ssl::stream_base::server;
  m_socket->tls()->async_handshake(
      role, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (self->m_finished) return;
        if (!ec) {
          // The clear code moves the Securing state on to onSecured().
          self->transition(ec);
          return;
        }
        const CertificateResult& peer = self->m_socket->peerCertificate();
        // A refused certificate shows up in ec only as a general TLS error, so the stored verdict
        // supplies the real cause. If the handshake broke before a certificate was checked, the
        // TLS error itself is reported.
        if (self->m_socket->certificateChecked() && !peer.proven()) {
          self->refuse(ProtocolError, "peer certificate refused: " + certificateCheckText(peer));
        } else {
          self->refuse(FrameDecryptionFailure, "TLS: " + ec.message());
        }
      });
}

void Handshake::onSecured() {
  const CertificateResult& peer = m_socket->peerCertificate();
  // A completed TLS handshake is not enough: the verify callback must have run and proven an ID,
  // since m_provenId is taken from its result.
  if (!m_socket->certificateChecked() || !peer.proven()) {
    refuse(ProtocolError, "peer certificate refused: " + certificateCheckText(peer));
    return;
  }
  m_provenId = peer.id;
  // Only a dialler knows in advance whom it expects. For an accepted connection the proven ID is
  // compared with the enode URL later, in checkAuthAgainstTls().
  if (m_originated && m_provenId != remoteId) {
    refuse(ProtocolError, "dialled node " + remoteId.toString(false) +
                              " but its certificate proves node " + m_provenId.toString(false));
    return;
  }
  // The auth exchange gets a full step time of its own, whatever the TLS handshake used up.
  armTimer();
  m_state = FirstStep;
  if (m_originated) {
    writeAuth();
  } else {
    readAuth();
  }
}

void Handshake::writeAuth() {
  auto owner = m_owner.lock();
  if (!owner) {
    fail(boost::system::error_code());
    return;
  }
  // Kept in a member because the asynchronous write reads the buffer after this function has
  // returned.
  m_outgoing = owner->ownAuth();
  m_socket->asyncWrite(boost::asio::buffer(m_outgoing),
                       [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                         self->transition(ec);
                       });
}

void Handshake::writeAck() {
  // Four characters and a closing zero byte, five bytes in all; readAck() compares just the four
  // characters.
  m_outgoing.assign(c_ackText, 4);
  m_outgoing.push_back('\0');
  m_socket->asyncWrite(boost::asio::buffer(m_outgoing),
                       [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                         self->transition(ec);
                       });
}

void Handshake::readAuth() {
  // Completes with whatever one read delivers, up to c_maxAuthLength bytes, and those n bytes are
  // taken as the auth text.
  m_socket->asyncReadSome(
      boost::asio::buffer(m_buffer, c_maxAuthLength),
      [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        if (self->m_finished) return;
        if (ec) {
          self->transition(ec);
          return;
        }
        self->m_authText.assign(reinterpret_cast<const char*>(self->m_buffer), n);
        // On false the refusal has already run transition(), so a second call must not follow.
        if (!self->checkAuthAgainstTls()) return;
        auto owner = self->m_owner.lock();
        int reason = NoFailure;
        // The owner decides on the text and sets the reason when it declines. If the owner is
        // gone, the reason stays NoFailure.
        if (!owner || !owner->admit(*self, self->m_authText, reason)) {
          self->m_failureReason = reason;
          self->m_state = Failed;
        }
        // Serves both outcomes: in the Failed state it leads to fail(), otherwise from FirstStep
        // to writeAck().
        self->transition(boost::system::error_code());
      });
}

// Returns false only after it has refused the handshake; true hands the text on to the owner's
// admit().
bool Handshake::checkAuthAgainstTls() {
  if (!m_socket->isTls()) {
    // Without TLS there is no proven ID to compare, so the one check is whether the peer opened
    // with a TLS record.
    if (!m_authText.empty() &&
        classifyFirstByte(static_cast<uint8_t>(m_authText[0])) == FirstByte::Tls) {
      refuse(ProtocolError, "the peer speaks TLS, this node runs peer-security = plain");
      return false;
    }
    return true;
  }
  // An auth text shaped like an enode URL must name the proven ID; any
  // other text fails as an invalid URL does.
  static const std::string scheme = "enode://";
  // The scheme has 8 characters and a 64-byte ID takes 128 hex digits, so a text shorter than 136
  // characters cannot hold a full ID.
  if (m_authText.size() < scheme.size() + 128 || m_authText.compare(0, scheme.size(), scheme) != 0)
    return true;
  const std::string named = m_authText.substr(scheme.size(), 128);
  const bool hex = std::all_of(named.begin(), named.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  // Text outside lowercase hex is not compared here and goes on to admit().
  if (!hex || named == m_provenId.toString(false)) return true;
  refuse(ProtocolError, "the enode URL names node " + named + " but the certificate proves node " +
                            m_provenId.toString(false));
  return false;
}

void Handshake::readAck() {
  // Unlike the auth read, this one completes only when all c_ackLength bytes have arrived, or with
  // an error.
  m_socket->asyncRead(boost::asio::buffer(m_buffer, c_ackLength),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        if (self->m_finished) return;
                        if (ec) {
                          self->transition(ec);
                          return;
                        }
                        // A wrong ack is no socket error, so the state carries the failure into
                        // transition().
                        if (std::memcmp(self->m_buffer, c_ackText, 4) != 0) self->m_state = Failed;
                        self->transition(boost::system::error_code());
                      });
}

}  // namespace p2p
}  // namespace dev
