#include "p2p/handshake.h"

#include <glog/logging.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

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
  if (!socket_.is_open()) return;
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

Handshake::Handshake(std::weak_ptr<HandshakeOwner> owner, std::shared_ptr<TCPSocket> socket,
                     std::chrono::milliseconds stepTime)
    : owner_(std::move(owner)),
      socket_(std::move(socket)),
      originated_(false),
      stepTime_(stepTime),
      timer_(socket_->ref().get_executor()) {}

Handshake::Handshake(std::weak_ptr<HandshakeOwner> owner, std::shared_ptr<TCPSocket> socket,
                     const utils::bytes<64>& id, std::chrono::milliseconds stepTime)
    : remoteId(id),
      owner_(std::move(owner)),
      socket_(std::move(socket)),
      originated_(true),
      stepTime_(stepTime),
      timer_(socket_->ref().get_executor()) {}

void Handshake::transition(const boost::system::error_code& ec) {
  if (finished_) return;
  // Whatever timer is pending belongs to the step that just ended.
  ++generation_;
  timer_.cancel();
  if (ec) {
    failureReason_ = TCPError;
    fail(ec);
    return;
  }
  if (state_ == Failed) {
    fail(ec);
    return;
  }
  switch (state_) {
    case Initial:
      armTimer();
      state_ = FirstStep;
      if (originated_) {
        writeAuth();
      } else {
        readAuth();
      }
      return;
    case FirstStep:
      armTimer();
      state_ = SecondStep;
      if (originated_) {
        readAck();
      } else {
        writeAck();
      }
      return;
    case SecondStep: {
      state_ = Succeeded;
      finished_ = true;
      auto owner = owner_.lock();
      if (!owner) {
        socket_->close();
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

void Handshake::fail(const boost::system::error_code& ec) {
  if (finished_) return;
  finished_ = true;
  state_ = Failed;
  if (failureReason_ != NoFailure && failureReason_ != DuplicateConnect) {
    LOG(INFO) << "Handshake failed, reason: " << reasonText(failureReason_)
              << ", error: " << ec.message();
  }
  ++generation_;
  timer_.cancel();
  socket_->close();
  if (auto owner = owner_.lock()) owner->onHandshakeCompleted(this);
}

void Handshake::cancel() {
  if (finished_) return;
  finished_ = true;
  state_ = Failed;
  failureReason_ = DisconnectRequested;
  ++generation_;
  timer_.cancel();
  socket_->close();
}

void Handshake::armTimer() {
  const uint64_t generation = generation_;
  timer_.expires_after(stepTime_);
  timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
    if (ec || self->finished_ || generation != self->generation_) return;
    self->failureReason_ = Timeout;
    self->state_ = Failed;
    self->transition(boost::system::error_code());
  });
}

void Handshake::writeAuth() {
  auto owner = owner_.lock();
  if (!owner) {
    fail(boost::system::error_code());
    return;
  }
  outgoing_ = owner->ownAuth();
  boost::asio::async_write(socket_->ref(), boost::asio::buffer(outgoing_),
                           [self = shared_from_this()](const boost::system::error_code& ec,
                                                       size_t) { self->transition(ec); });
}

void Handshake::writeAck() {
  outgoing_.assign(c_ackText, 4);
  outgoing_.push_back('\0');
  boost::asio::async_write(socket_->ref(), boost::asio::buffer(outgoing_),
                           [self = shared_from_this()](const boost::system::error_code& ec,
                                                       size_t) { self->transition(ec); });
}

void Handshake::readAuth() {
  socket_->ref().async_read_some(
      boost::asio::buffer(buffer_, c_maxAuthLength),
      [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        if (self->finished_) return;
        if (ec) {
          self->transition(ec);
          return;
        }
        self->authText_.assign(reinterpret_cast<const char*>(self->buffer_), n);
        auto owner = self->owner_.lock();
        int reason = NoFailure;
        if (!owner || !owner->admit(*self, self->authText_, reason)) {
          self->failureReason_ = reason;
          self->state_ = Failed;
        }
        self->transition(boost::system::error_code());
      });
}

void Handshake::readAck() {
  boost::asio::async_read(socket_->ref(), boost::asio::buffer(buffer_, c_ackLength),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                            if (self->finished_) return;
                            if (ec) {
                              self->transition(ec);
                              return;
                            }
                            if (std::memcmp(self->buffer_, c_ackText, 4) != 0)
                              self->state_ = Failed;
                            self->transition(boost::system::error_code());
                          });
}

}  // namespace p2p
}  // namespace dev
