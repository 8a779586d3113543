/*
 * Runs the two-step exchange as a small state machine on the I/O thread. Each asynchronous read,
 * write or timer completion returns to transition(), which ends the current step and either starts
 * the next one or fails. The connecting side writes its auth text and then reads the ack; the
 * accepting side reads the auth text, asks the owner to admit it, and writes the ack. Pending
 * operations hold a shared pointer to the handshake, which keeps it and its buffers alive, while
 * the owner is held weakly and may be gone at any step.
 */
#include "p2p/handshake.h"

#include <glog/logging.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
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
  if (!m_socket.is_open()) return;
  // The error-code overloads do not throw, which matters because the destructor calls this too.
  boost::system::error_code ignored;
  m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  m_socket.close(ignored);
}

// The timer takes its executor from m_socket, so the socket must not be null and must stay
// declared before the timer.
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

// On entry m_state names the step that just ended. A connecting side goes from Initial to
// FirstStep (auth being written), SecondStep (ack being read) and Succeeded.
void Handshake::transition(const boost::system::error_code& ec) {
  // Closing the socket aborts pending operations, whose handlers still arrive here afterwards.
  if (m_finished) return;
  // Whatever timer is pending belongs to the step that just ended.
  ++m_generation;
  m_timer.cancel();
  if (ec) {
    m_failureReason = TCPError;
    fail(ec);
    return;
  }
  // Set by a handler that has already stored its reason; the empty error code keeps TCPError from
  // replacing it.
  if (m_state == Failed) {
    fail(ec);
    return;
  }
  switch (m_state) {
    case Initial:
      // Armed after the generation was bumped, so the timer belongs to the new step. With 1.8 s
      // for each of two steps, an exchange may take about 3.6 s.
      armTimer();
      m_state = FirstStep;
      if (m_originated) {
        writeAuth();
      } else {
        readAuth();
      }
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
      // Set before the callbacks, so a cancel() made from inside them does nothing.
      m_finished = true;
      auto owner = m_owner.lock();
      if (!owner) {
        m_socket->close();
        return;
      }
      // This order is needed: Host looks up the handshake's entry in the first call and removes it
      // in the second.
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
  // Must come before the close below, since peerName() asks the open socket for its remote
  // address.
  if (m_failureReason != NoFailure && m_failureReason != DuplicateConnect) {
    LOG_LIMITED_FROM(INFO, "failed handshake", peerName(m_originated, remoteId, *m_socket))
        << "Handshake failed, reason: " << reasonText(m_failureReason)
        << ", error: " << ec.message();
  }
  ++m_generation;
  m_timer.cancel();
  m_socket->close();
  if (auto owner = m_owner.lock()) owner->onHandshakeCompleted(this);
}

void Handshake::cancel() {
  if (m_finished) return;
  m_finished = true;
  m_state = Failed;
  m_failureReason = DisconnectRequested;
  ++m_generation;
  m_timer.cancel();
  m_socket->close();
}

// Cancelling cannot recall a completion that is already queued, hence the generation. The first
// step arms with 1; once the next transition makes it 2, a late completion still carrying 1
// returns without effect.
void Handshake::armTimer() {
  const uint64_t generation = m_generation;
  m_timer.expires_after(m_stepTime);
  m_timer.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
    if (ec || self->m_finished || generation != self->m_generation) return;
    self->m_failureReason = Timeout;
    self->m_state = Failed;
    self->transition(boost::system::error_code());
  });
}

void Handshake::writeAuth() {
  auto owner = m_owner.lock();
  if (!owner) {
    fail(boost::system::error_code());
    return;
  }
  // Asio does not copy the buffer, so the text lives in a member until the write completes.
  m_outgoing = owner->ownAuth();
  boost::asio::async_write(m_socket->ref(), boost::asio::buffer(m_outgoing),
                           [self = shared_from_this()](const boost::system::error_code& ec,
                                                       size_t) { self->transition(ec); });
}

void Handshake::writeAck() {
  // Four characters and the zero make the c_ackLength bytes that readAck() waits for.
  m_outgoing.assign(c_ackText, 4);
  m_outgoing.push_back('\0');
  boost::asio::async_write(m_socket->ref(), boost::asio::buffer(m_outgoing),
                           [self = shared_from_this()](const boost::system::error_code& ec,
                                                       size_t) { self->transition(ec); });
}

void Handshake::readAuth() {
  // The auth text has no length or terminator, so this takes what one receive brings; async_read
  // would wait for all 512 bytes.
  m_socket->ref().async_read_some(
      boost::asio::buffer(m_buffer, c_maxAuthLength),
      [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        // After a timeout or cancel the owner must not be asked, because admit() records the
        // peer's identity.
        if (self->m_finished) return;
        if (ec) {
          self->transition(ec);
          return;
        }
        self->m_authText.assign(reinterpret_cast<const char*>(self->m_buffer), n);
        auto owner = self->m_owner.lock();
        int reason = NoFailure;
        // Without an owner the reason stays NoFailure, and fail() then closes without logging.
        if (!owner || !owner->admit(*self, self->m_authText, reason)) {
          self->m_failureReason = reason;
          self->m_state = Failed;
        }
        self->transition(boost::system::error_code());
      });
}

void Handshake::readAck() {
  boost::asio::async_read(m_socket->ref(), boost::asio::buffer(m_buffer, c_ackLength),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                            if (self->m_finished) return;
                            if (ec) {
                              self->transition(ec);
                              return;
                            }
                            // A mismatch leaves the reason at NoFailure, so it too ends without a
                            // log line.
                            if (std::memcmp(self->m_buffer, c_ackText, 4) != 0)
                              self->m_state = Failed;
                            self->transition(boost::system::error_code());
                          });
}

}  // namespace p2p
}  // namespace dev
