#include "p2p/session.h"

#include <glog/logging.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace dev {
namespace p2p {

namespace {
const uint8_t c_delimiter[2] = {'\r', '\n'};
// Queue elements gathered into one write.
constexpr size_t c_maxGather = 64;
}  // namespace

Session::Session(std::weak_ptr<SessionOwner> owner, std::shared_ptr<TCPSocket> socket,
                 const NodeInfo& info, bool isOutbound, unsigned dist, SessionLimits limits)
    : remoteInfo(info),
      outbound(isOutbound),
      distance(dist),
      m_owner(std::move(owner)),
      m_socket(std::move(socket)),
      m_executor(m_socket->ref().get_executor()),
      m_limits(limits),
      m_idleTimer(std::make_unique<boost::asio::steady_timer>(m_executor)) {}

Session::~Session() = default;

void Session::start() {
  m_chunk.resize(std::max<size_t>(m_limits.chunkSize, 1));
  m_lastActivity = std::chrono::steady_clock::now();
  armIdleTimer();
  doRead();
}

void Session::doRead() {
  if (m_ended || m_reading) return;
  m_reading = true;
  m_socket->ref().async_read_some(boost::asio::buffer(m_chunk),
                                  [self = shared_from_this()](const boost::system::error_code& ec,
                                                              size_t n) { self->onRead(ec, n); });
}

void Session::onRead(const boost::system::error_code& ec, size_t n) {
  m_reading = false;
  if (m_ended) return;
  if (ec) {
    terminate();
    return;
  }
  m_lastActivity = std::chrono::steady_clock::now();
  if (!m_reader.consume(m_chunk.data(), n, [this](Frame&& f) { return deliver(std::move(f)); })) {
    terminate();
    return;
  }
  if (m_ended) return;
  if (!inboxFull()) {
    doRead();
    return;
  }
  m_paused = true;
  m_resumeWanted.store(true);
  // A consumer may have made room between the check and the flag.
  if (!inboxFull() && m_resumeWanted.exchange(false)) {
    m_paused = false;
    doRead();
  }
}

bool Session::inboxFull() const {
  return m_inboxFrames.load() >= m_limits.inboxFrames || m_inboxBytes.load() >= m_limits.inboxBytes;
}

void Session::frameConsumed(size_t bytes) {
  m_inboxFrames.fetch_sub(1);
  m_inboxBytes.fetch_sub(bytes);
  if (isOpen() && m_resumeWanted.load() && !inboxFull() && m_resumeWanted.exchange(false)) {
    boost::asio::post(m_executor, [self = shared_from_this()] { self->resume(); });
  }
}

void Session::resume() {
  if (m_ended || !m_paused) return;
  m_paused = false;
  doRead();
}

bool FrameReader::consume(const uint8_t* data, size_t n, const Deliver& deliver) {
  size_t pos = 0;
  size_t segment = 0;
  while (pos < n) {
    if (m_headerHave < ZtTcpCodec::headerLength) {
      m_header[m_headerHave++] = data[pos++];
      if (m_headerHave == 1 && m_header[0] != ZtTcpCodec::c_magic) {
        // The codec logs and drops the stream; the caller cuts the peer off.
        feed(data + segment, pos - segment, deliver);
        return false;
      }
      if (m_headerHave < ZtTcpCodec::headerLength) continue;
      m_bodyLeft = m_codec.decodeHeaderToSize(m_header.data());
      if (m_bodyLeft > ZtTcpCodec::maxFrameLength) {
        feed(data + segment, pos - segment, deliver);
        return false;
      }
    } else {
      const size_t take = std::min(m_bodyLeft, n - pos);
      pos += take;
      m_bodyLeft -= take;
    }
    if (m_headerHave == ZtTcpCodec::headerLength && m_bodyLeft == 0) {
      // Frame complete: hand it on before the next one enters the ring.
      m_headerHave = 0;
      if (!feed(data + segment, pos - segment, deliver)) return true;
      segment = pos;
    }
  }
  feed(data + segment, n - segment, deliver);
  return true;
}

bool FrameReader::feed(const uint8_t* data, size_t n, const Deliver& deliver) {
  if (n == 0) return true;
  m_codec.addToBuffer(data, n);
  m_buffered += n;
  std::vector<Frame> frames = m_codec.unpacking();
  for (const Frame& frame : frames) m_buffered -= std::min(m_buffered, frame.second + 4);
  // Nothing partial left: rewind the ring so it reuses the pages it touched.
  if (m_buffered == 0) m_codec.reset();
  for (Frame& frame : frames) {
    if (!deliver(std::move(frame))) return false;
  }
  return true;
}

bool Session::deliver(Frame&& frame) {
  auto owner = m_owner.lock();
  if (!owner || m_ended) return false;
  m_inboxFrames.fetch_add(1);
  m_inboxBytes.fetch_add(frame.second);
  owner->onSessionFrame(shared_from_this(), std::move(frame));
  return !m_ended;
}

bool Session::send(SessionBuffer message) {
  if (message.second < 0 || static_cast<size_t>(message.second) > c_maxMessageLength ||
      (message.second > 0 && !message.first)) {
    LOG(WARNING) << "Refusing to send a message of " << message.second << " bytes to "
                 << remoteInfo.id.toString(false);
    return false;
  }
  if (!isOpen()) return false;
  boost::asio::post(m_executor,
                    [self = shared_from_this(), message = std::move(message)]() mutable {
                      self->enqueue(std::move(message));
                    });
  return true;
}

void Session::enqueue(SessionBuffer message) {
  if (m_ended) return;
  const size_t cost = static_cast<size_t>(message.second) + 6;
  if (m_queuedBytes.load() + cost > m_limits.writeQueueBytes) {
    LOG(WARNING) << "Write queue of " << m_queuedBytes.load()
                 << " bytes is full, closing session with " << remoteInfo.id.toString(false);
    terminate();
    return;
  }
  Outgoing out;
  out.message = std::move(message);
  const uint8_t* header =
      m_reader.codec().encode(nullptr, static_cast<size_t>(out.message.second) + 2);
  std::copy(header, header + 4, out.header.begin());
  m_writeQueue.push_back(std::move(out));
  m_queuedBytes.fetch_add(cost);
  if (m_writing == 0) sendLoop();
}

void Session::sendLoop() {
  if (m_ended || m_writeQueue.empty()) return;
  std::vector<boost::asio::const_buffer> buffers;
  const size_t count = std::min(c_maxGather, m_writeQueue.size());
  buffers.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    const Outgoing& out = m_writeQueue[i];
    buffers.emplace_back(out.header.data(), out.header.size());
    buffers.emplace_back(out.message.first.get(), static_cast<size_t>(out.message.second));
    buffers.emplace_back(c_delimiter, sizeof c_delimiter);
  }
  m_writing = count;
  boost::asio::async_write(
      m_socket->ref(), buffers,
      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
        if (self->m_ended) {
          self->m_writeQueue.clear();
          self->m_writing = 0;
          self->m_socket.reset();
          return;
        }
        if (ec) {
          self->m_writing = 0;
          self->terminate();
          return;
        }
        self->m_lastActivity = std::chrono::steady_clock::now();
        size_t done = 0;
        for (size_t i = 0; i < self->m_writing; ++i) {
          done += static_cast<size_t>(self->m_writeQueue.front().message.second) + 6;
          self->m_writeQueue.pop_front();
        }
        self->m_queuedBytes.fetch_sub(done);
        self->m_writing = 0;
        self->sendLoop();
      });
}

void Session::armIdleTimer() {
  m_idleTimer->expires_at(m_lastActivity + m_limits.idleTimeout);
  m_idleTimer->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->m_ended) return;
    if (std::chrono::steady_clock::now() - self->m_lastActivity >= self->m_limits.idleTimeout) {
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
  boost::asio::post(m_executor, [self = shared_from_this()] { self->terminate(); });
}

void Session::terminate() {
  if (m_ended) return;
  m_ended = true;
  m_open.store(false, std::memory_order_release);
  // The socket goes on the I/O thread; a session handle held elsewhere keeps
  // nothing of the host's I/O context alive.
  // (A gathered write in flight still uses the socket; its completion lets
  // go of it then.)
  m_socket->close();
  if (m_writing == 0) m_socket.reset();
  m_idleTimer->cancel();
  m_idleTimer.reset();
  // The elements of a write in flight stay until its completion runs.
  m_writeQueue.erase(m_writeQueue.begin() + static_cast<std::ptrdiff_t>(m_writing),
                     m_writeQueue.end());
  m_queuedBytes.store(0);
  if (auto owner = m_owner.lock()) owner->onSessionDisconnect(shared_from_this());
}

}  // namespace p2p
}  // namespace dev
