#include "p2p/session.h"

#include <glog/logging.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace dev {
namespace p2p {

namespace {
const uint8_t kDelimiter[2] = {'\r', '\n'};
// Queue elements gathered into one write.
constexpr size_t kMaxGather = 64;
}  // namespace

Session::Session(std::weak_ptr<SessionOwner> owner, std::shared_ptr<TCPSocket> socket,
                 const NodeInfo& info, bool isOutbound, unsigned dist, SessionLimits limits)
    : remoteInfo(info),
      outbound(isOutbound),
      distance(dist),
      owner_(std::move(owner)),
      socket_(std::move(socket)),
      executor_(socket_->ref().get_executor()),
      limits_(limits),
      idleTimer_(std::make_unique<boost::asio::steady_timer>(executor_)) {}

Session::~Session() = default;

void Session::start() {
  chunk_.resize(std::max<size_t>(limits_.chunkSize, 1));
  lastActivity_ = std::chrono::steady_clock::now();
  armIdleTimer();
  doRead();
}

void Session::doRead() {
  if (ended_ || reading_) return;
  reading_ = true;
  socket_->ref().async_read_some(boost::asio::buffer(chunk_),
                                 [self = shared_from_this()](const boost::system::error_code& ec,
                                                             size_t n) { self->onRead(ec, n); });
}

void Session::onRead(const boost::system::error_code& ec, size_t n) {
  reading_ = false;
  if (ended_) return;
  if (ec) {
    terminate();
    return;
  }
  lastActivity_ = std::chrono::steady_clock::now();
  if (!reader_.consume(chunk_.data(), n, [this](Frame&& f) { return deliver(std::move(f)); })) {
    terminate();
    return;
  }
  if (ended_) return;
  if (!inboxFull()) {
    doRead();
    return;
  }
  paused_ = true;
  resumeWanted_.store(true);
  // A consumer may have made room between the check and the flag.
  if (!inboxFull() && resumeWanted_.exchange(false)) {
    paused_ = false;
    doRead();
  }
}

bool Session::inboxFull() const {
  return inboxFrames_.load() >= limits_.inboxFrames || inboxBytes_.load() >= limits_.inboxBytes;
}

void Session::frameConsumed(size_t bytes) {
  inboxFrames_.fetch_sub(1);
  inboxBytes_.fetch_sub(bytes);
  if (isOpen() && resumeWanted_.load() && !inboxFull() && resumeWanted_.exchange(false)) {
    boost::asio::post(executor_, [self = shared_from_this()] { self->resume(); });
  }
}

void Session::resume() {
  if (ended_ || !paused_) return;
  paused_ = false;
  doRead();
}

bool FrameReader::consume(const uint8_t* data, size_t n, const Deliver& deliver) {
  size_t pos = 0;
  size_t segment = 0;
  while (pos < n) {
    if (headerHave_ < ZtTcpCodec::headerLength) {
      header_[headerHave_++] = data[pos++];
      if (headerHave_ == 1 && header_[0] != ZtTcpCodec::c_magic) {
        // The codec logs and drops the stream; the caller cuts the peer off.
        feed(data + segment, pos - segment, deliver);
        return false;
      }
      if (headerHave_ < ZtTcpCodec::headerLength) continue;
      bodyLeft_ = codec_.decodeHeaderToSize(header_.data());
      if (bodyLeft_ > ZtTcpCodec::maxFrameLength) {
        feed(data + segment, pos - segment, deliver);
        return false;
      }
    } else {
      const size_t take = std::min(bodyLeft_, n - pos);
      pos += take;
      bodyLeft_ -= take;
    }
    if (headerHave_ == ZtTcpCodec::headerLength && bodyLeft_ == 0) {
      // Frame complete: hand it on before the next one enters the ring.
      headerHave_ = 0;
      if (!feed(data + segment, pos - segment, deliver)) return true;
      segment = pos;
    }
  }
  feed(data + segment, n - segment, deliver);
  return true;
}

bool FrameReader::feed(const uint8_t* data, size_t n, const Deliver& deliver) {
  if (n == 0) return true;
  codec_.addToBuffer(data, n);
  buffered_ += n;
  std::vector<Frame> frames = codec_.unpacking();
  for (const Frame& frame : frames) buffered_ -= std::min(buffered_, frame.second + 4);
  // Nothing partial left: rewind the ring so it reuses the pages it touched.
  if (buffered_ == 0) codec_.reset();
  for (Frame& frame : frames) {
    if (!deliver(std::move(frame))) return false;
  }
  return true;
}

bool Session::deliver(Frame&& frame) {
  auto owner = owner_.lock();
  if (!owner || ended_) return false;
  inboxFrames_.fetch_add(1);
  inboxBytes_.fetch_add(frame.second);
  owner->onSessionFrame(shared_from_this(), std::move(frame));
  return !ended_;
}

bool Session::send(SessionBuffer message) {
  if (message.second < 0 || static_cast<size_t>(message.second) > c_maxMessageLength ||
      (message.second > 0 && !message.first)) {
    LOG(WARNING) << "Refusing to send a message of " << message.second << " bytes to "
                 << remoteInfo.id.toString(false);
    return false;
  }
  if (!isOpen()) return false;
  boost::asio::post(executor_, [self = shared_from_this(), message = std::move(message)]() mutable {
    self->enqueue(std::move(message));
  });
  return true;
}

void Session::enqueue(SessionBuffer message) {
  if (ended_) return;
  const size_t cost = static_cast<size_t>(message.second) + 6;
  if (queuedBytes_.load() + cost > limits_.writeQueueBytes) {
    LOG(WARNING) << "Write queue of " << queuedBytes_.load()
                 << " bytes is full, closing session with " << remoteInfo.id.toString(false);
    terminate();
    return;
  }
  Outgoing out;
  out.message = std::move(message);
  const uint8_t* header =
      reader_.codec().encode(nullptr, static_cast<size_t>(out.message.second) + 2);
  std::copy(header, header + 4, out.header.begin());
  writeQueue_.push_back(std::move(out));
  queuedBytes_.fetch_add(cost);
  if (writing_ == 0) sendLoop();
}

void Session::sendLoop() {
  if (ended_ || writeQueue_.empty()) return;
  std::vector<boost::asio::const_buffer> buffers;
  const size_t count = std::min(kMaxGather, writeQueue_.size());
  buffers.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    const Outgoing& out = writeQueue_[i];
    buffers.emplace_back(out.header.data(), out.header.size());
    buffers.emplace_back(out.message.first.get(), static_cast<size_t>(out.message.second));
    buffers.emplace_back(kDelimiter, sizeof kDelimiter);
  }
  writing_ = count;
  boost::asio::async_write(
      socket_->ref(), buffers,
      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
        if (self->ended_) {
          self->writeQueue_.clear();
          self->writing_ = 0;
          self->socket_.reset();
          return;
        }
        if (ec) {
          self->writing_ = 0;
          self->terminate();
          return;
        }
        self->lastActivity_ = std::chrono::steady_clock::now();
        size_t done = 0;
        for (size_t i = 0; i < self->writing_; ++i) {
          done += static_cast<size_t>(self->writeQueue_.front().message.second) + 6;
          self->writeQueue_.pop_front();
        }
        self->queuedBytes_.fetch_sub(done);
        self->writing_ = 0;
        self->sendLoop();
      });
}

void Session::armIdleTimer() {
  idleTimer_->expires_at(lastActivity_ + limits_.idleTimeout);
  idleTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->ended_) return;
    if (std::chrono::steady_clock::now() - self->lastActivity_ >= self->limits_.idleTimeout) {
      LOG(INFO) << "Closing idle session with " << self->remoteInfo.id.toString(false);
      self->terminate();
      return;
    }
    self->armIdleTimer();
  });
}

void Session::close() {
  // An ended session may have outlived its host's I/O context.
  if (!isOpen()) return;
  boost::asio::post(executor_, [self = shared_from_this()] { self->terminate(); });
}

void Session::terminate() {
  if (ended_) return;
  ended_ = true;
  open_.store(false, std::memory_order_release);
  // The socket goes on the I/O thread; a session handle held elsewhere keeps
  // nothing of the host's I/O context alive.
  // (A gathered write in flight still uses the socket; its completion lets
  // go of it then.)
  socket_->close();
  if (writing_ == 0) socket_.reset();
  idleTimer_->cancel();
  idleTimer_.reset();
  // The elements of a write in flight stay until its completion runs.
  writeQueue_.erase(writeQueue_.begin() + static_cast<std::ptrdiff_t>(writing_), writeQueue_.end());
  queuedBytes_.store(0);
  if (auto owner = owner_.lock()) owner->onSessionDisconnect(shared_from_this());
}

}  // namespace p2p
}  // namespace dev
