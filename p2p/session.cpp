#include "p2p/session.h"

#include <glog/logging.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "p2p/buffer_pool.h"

namespace dev {
namespace p2p {

namespace {
const uint8_t c_delimiter[2] = {'\r', '\n'};
// Header and delimiter around every message.
constexpr size_t c_frameOverhead = 6;
// Buffers in one write: the socket layer passes at most 64 to one system call.
constexpr size_t c_maxPieces = 64;
// Payloads up to this size are copied into the staging buffer, so that a
// write of many small frames is a few large buffers.
constexpr size_t c_copyLimit = 2048;
// Bounds on one write: staged bytes, and bytes in all (a write in flight
// keeps its elements in the queue until it completes).
constexpr size_t c_maxStaged = 256 * 1024;
constexpr size_t c_maxWriteBytes = 8u << 20;

// Whether the peer has closed or reset the connection, seen without reading
// from the socket: bytes the peer sent before closing may still wait in it.
bool peerHasGone(int fd) {
#ifdef POLLRDHUP
  pollfd p{fd, POLLRDHUP, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
  // Without the hang-up event, a close shows only once no data is left.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char c;
  const ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#endif
}
}  // namespace

void SessionInbox::add(size_t bytes) {
  m_frames.fetch_add(1);
  m_bytes.fetch_add(bytes);
}

void SessionInbox::remove(size_t bytes) {
  m_frames.fetch_sub(1);
  m_bytes.fetch_sub(bytes);
  // Pairs with waitForRoom: either it sees this removal, or this sees it
  // waiting.
  if (!m_hasWaiting.load() || full()) return;
  std::vector<std::weak_ptr<Session>> waiting;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    waiting.swap(m_waiting);
    m_hasWaiting.store(false);
  }
  for (auto& w : waiting) {
    if (auto session = w.lock()) session->wake();
  }
}

bool SessionInbox::waitForRoom(const std::weak_ptr<Session>& session) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Sessions of the peer that have ended wait no more.
  m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                 [](const std::weak_ptr<Session>& w) {
                                   const auto s = w.lock();
                                   return !s || !s->isOpen();
                                 }),
                  m_waiting.end());
  m_waiting.push_back(session);
  m_hasWaiting.store(true);
  if (full()) return true;
  m_waiting.pop_back();
  m_hasWaiting.store(!m_waiting.empty());
  return false;
}

namespace {

std::string socketAddress(TCPSocket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.ref().remote_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string();
}

}  // namespace

Session::Session(std::weak_ptr<SessionOwner> owner, std::shared_ptr<TCPSocket> socket,
                 const NodeInfo& info, bool isOutbound, unsigned dist, SessionLimits limits,
                 std::shared_ptr<SessionInbox> inbox)
    : remoteInfo(info),
      outbound(isOutbound),
      distance(dist),
      remoteAddress(socketAddress(*socket)),
      m_owner(std::move(owner)),
      m_socket(std::move(socket)),
      m_executor(m_socket->ref().get_executor()),
      m_limits(limits),
      m_inbox(inbox ? std::move(inbox)
                    : std::make_shared<SessionInbox>(limits.inboxFrames, limits.inboxBytes)),
      m_idleTimer(std::make_unique<boost::asio::steady_timer>(m_executor)),
      m_peerCheckTimer(std::make_unique<boost::asio::steady_timer>(m_executor)) {}

Session::~Session() = default;

void Session::start() {
  m_chunk.resize(std::max<size_t>(m_limits.chunkSize, 1));
  m_lastActivity = std::chrono::steady_clock::now();
  armIdleTimer();
  // Frames an earlier session of the peer left behind may fill its inbox.
  pump();
}

void Session::doRead() {
  if (m_ended || m_reading) return;
  m_reading = true;
  // The rest of a large body goes straight into the frame's buffer.
  const auto span = m_reader.bodySpan();
  if (span.second >= m_chunk.size()) {
    m_socket->asyncReadSome(boost::asio::buffer(span.first, span.second),
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        size_t n) { self->onRead(ec, n, true); });
    return;
  }
  m_socket->asyncReadSome(boost::asio::buffer(m_chunk),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      size_t n) { self->onRead(ec, n, false); });
}

void Session::onRead(const boost::system::error_code& ec, size_t n, bool inPlace) {
  m_reading = false;
  if (m_ended) {
    if (m_writing == 0) m_socket.reset();
    return;
  }
  if (ec) {
    terminate();
    return;
  }
  m_lastActivity = std::chrono::steady_clock::now();
  if (inPlace) {
    // A completed body is offered by pump(), like a declined one.
    (void)m_reader.commitBody(n, [this](Frame&& f) {
      m_held = std::move(f);
      m_holding = true;
      return true;
    });
  } else {
    m_chunkPos = 0;
    m_chunkEnd = n;
  }
  pump();
}

void Session::pump() {
  if (m_ended || m_reading) return;
  // What the frame reader logs about this peer's bytes counts for the peer.
  const utils::LogPeerScope scope(remoteInfo.id.toString(false));
  if (m_holding) {
    if (!offer(m_held)) {
      pause();
      return;
    }
    m_holding = false;
    if (m_ended) return;
  }
  if (m_chunkPos < m_chunkEnd) {
    size_t used = 0;
    const bool wellFormed = m_reader.consume(
        m_chunk.data() + m_chunkPos, m_chunkEnd - m_chunkPos,
        [this](Frame&& f) { return deliver(std::move(f)); }, &used);
    m_chunkPos += used;
    if (!wellFormed) {
      terminate();
      return;
    }
    if (m_ended) return;
    if (m_holding) {
      pause();
      return;
    }
  }
  // A consumer may make room between the check and the registration; then
  // waitForRoom finds it.
  if (m_inbox->full() && m_inbox->waitForRoom(weak_from_this())) {
    pause();
    return;
  }
  m_paused = false;
  doRead();
}

void Session::frameConsumed(size_t bytes) { m_inbox->remove(bytes); }

void Session::wake() {
  if (!isOpen()) return;
  boost::asio::post(m_executor, [self = shared_from_this()] { self->resume(); });
}

void Session::resume() {
  if (m_ended || !m_paused) return;
  pump();
}

void Session::pause() {
  m_paused = true;
  armPeerCheck();
}

// A session that does not read would see its peer's close only with its
// next read; until then the peer's ID stays taken and the session counts
// against the inbound limit. So it looks at the socket now and then.
void Session::armPeerCheck() {
  if (m_peerCheckArmed || m_ended) return;
  m_peerCheckArmed = true;
  m_peerCheckTimer->expires_after(m_limits.pausedPeerCheck);
  m_peerCheckTimer->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->m_peerCheckArmed = false;
    if (ec || self->m_ended || !self->m_paused) return;
    if (!self->endIfPeerGone()) self->armPeerCheck();
  });
}

bool Session::endIfPeerGone() {
  if (m_ended) return true;
  // A read in flight does not make the check moot: the close comes after
  // every byte the peer sent before it, and the session may stop reading
  // before it gets there.
  if (!m_socket) return false;
  if (!peerHasGone(m_socket->ref().native_handle())) return false;
  terminate();
  return true;
}

bool FrameReader::consume(const uint8_t* data, size_t n, const Deliver& deliver, size_t* used) {
  size_t pos = 0;
  if (used) *used = n;
  while (pos < n) {
    if (m_headerHave < ZtTcpCodec::headerLength) {
      m_header[m_headerHave++] = data[pos++];
      if (m_headerHave == 1 && m_header[0] != ZtTcpCodec::c_magic) {
        reject();
        return false;
      }
      if (m_headerHave < ZtTcpCodec::headerLength) continue;
      m_bodyLength = m_codec.decodeHeaderToSize(m_header.data());
      if (m_bodyLength > ZtTcpCodec::maxFrameLength) {
        reject();
        return false;
      }
      // The buffer is allocated, not touched: the pages of a new large
      // array are committed only as its bytes arrive (a recycled one, see
      // pooledBuffer, is in memory already).
      m_body = pooledBuffer(m_bodyLength);
      m_bodyHave = 0;
    } else {
      const size_t take = std::min(m_bodyLength - m_bodyHave, n - pos);
      std::memcpy(m_body.get() + m_bodyHave, data + pos, take);
      pos += take;
      m_bodyHave += take;
    }
    if (m_bodyHave == m_bodyLength && !finishFrame(deliver)) {
      if (used) *used = pos;
      return true;
    }
  }
  return true;
}

std::pair<uint8_t*, size_t> FrameReader::bodySpan() const {
  if (m_headerHave < ZtTcpCodec::headerLength || !m_body) return {nullptr, 0};
  return {m_body.get() + m_bodyHave, m_bodyLength - m_bodyHave};
}

bool FrameReader::commitBody(size_t n, const Deliver& deliver) {
  if (!m_body) return true;
  m_bodyHave += std::min(n, m_bodyLength - m_bodyHave);
  return m_bodyHave == m_bodyLength ? finishFrame(deliver) : true;
}

bool FrameReader::finishFrame(const Deliver& deliver) {
  Frame frame(std::move(m_body), m_bodyLength);
  m_headerHave = 0;
  m_bodyHave = m_bodyLength = 0;
  return deliver(std::move(frame));
}

void FrameReader::reset() {
  m_codec.reset();
  m_headerHave = m_bodyHave = m_bodyLength = 0;
  m_body.reset();
}

void FrameReader::reject() {
  m_codec.reset();
  (void)m_codec.addToBuffer(m_header.data(), m_headerHave);
  (void)m_codec.unpacking();
  reset();
}

bool Session::deliver(Frame&& frame) {
  if (m_ended) return false;
  if (offer(frame)) return !m_ended;
  m_held = std::move(frame);
  m_holding = true;
  return false;
}

bool Session::offer(Frame& frame) {
  auto owner = m_owner.lock();
  // Without an owner the frame has nowhere to go.
  if (!owner || m_ended) return true;
  const size_t bytes = frame.second;
  m_inbox->add(bytes);
  if (owner->onSessionFrame(shared_from_this(), frame)) return true;
  m_inbox->remove(bytes);
  return false;
}

bool Session::send(SessionBuffer message) {
  if (message.second < 0 || static_cast<size_t>(message.second) > c_maxMessageLength ||
      (message.second > 0 && !message.first)) {
    LOG(WARNING) << "Refusing to send a message of " << message.second << " bytes to "
                 << remoteInfo.id.toString(false);
    return false;
  }
  if (!isOpen()) return false;
  const size_t cost = static_cast<size_t>(message.second) + c_frameOverhead;
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    if (!isOpen()) return false;
    const size_t queued = m_queuedBytes.load();
    if (queued + cost > m_limits.writeQueueBytes) {
      // The peer does not keep up: the message is refused here, not dropped
      // later, and the session ends; later sends see it closed.
      m_open.store(false, std::memory_order_release);
      boost::asio::post(m_executor,
                        [self = shared_from_this(), queued] { self->onQueueFull(queued); });
      return false;
    }
    m_pending.push_back(std::move(message));
    m_queuedBytes.fetch_add(cost);
    post = !m_flushPosted;
    m_flushPosted = true;
  }
  // Only the first message of a batch wakes the I/O thread.
  if (post) boost::asio::post(m_executor, [self = shared_from_this()] { self->flush(); });
  return true;
}

void Session::flush() {
  std::vector<SessionBuffer> batch;
  {
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    batch.swap(m_pending);
    m_flushPosted = false;
  }
  for (SessionBuffer& message : batch) {
    if (m_ended) return;
    enqueue(std::move(message));
  }
  if (m_writing == 0) sendLoop();
}

void Session::onQueueFull(size_t queued) {
  if (m_ended) return;
  LOG_LIMITED_FROM(WARNING, "full write queue", remoteInfo.id.toString(false))
      << "Write queue of " << queued << " bytes is full, closing session with "
      << remoteInfo.id.toString(false);
  terminate();
}

void Session::enqueue(SessionBuffer message) {
  Outgoing out;
  out.message = std::move(message);
  const uint8_t* header =
      m_reader.codec().encode(nullptr, static_cast<size_t>(out.message.second) + 2);
  std::copy(header, header + 4, out.header.begin());
  m_writeQueue.push_back(std::move(out));
}

void Session::sendLoop() {
  if (m_ended || m_writeQueue.empty()) return;
  // Pieces of the write: a run of the staging buffer (data null, offset) or
  // a payload written from its own array.
  struct Piece {
    const uint8_t* data;
    size_t offset;
    size_t length;
  };
  std::vector<Piece> pieces;
  pieces.reserve(c_maxPieces);
  m_staging.clear();
  auto stage = [&](const uint8_t* p, size_t n) {
    if (pieces.empty() || pieces.back().data) pieces.push_back({nullptr, m_staging.size(), 0});
    m_staging.insert(m_staging.end(), p, p + n);
    pieces.back().length += n;
  };
  size_t count = 0;
  size_t bytes = 0;
  // A TLS stream encrypts each buffer of a gathered write on its own, so
  // that small buffers would each become a record of their own: over TLS
  // every payload up to c_maxStaged is copied into the staging buffer, and
  // the stream cuts the run into full-size records. (A larger payload is
  // written from its own array, between two short records.)
  const size_t copyLimit = m_socket->isTls() ? c_maxStaged : c_copyLimit;
  for (const Outgoing& out : m_writeQueue) {
    const size_t length = static_cast<size_t>(out.message.second);
    const size_t staged = c_frameOverhead + (length <= copyLimit ? length : 0);
    // Each element adds at most three pieces.
    if (count > 0 && (pieces.size() + 3 > c_maxPieces || bytes >= c_maxWriteBytes ||
                      m_staging.size() + staged > c_maxStaged)) {
      break;
    }
    stage(out.header.data(), out.header.size());
    if (length <= copyLimit) {
      stage(out.message.first.get(), length);
    } else {
      pieces.push_back({out.message.first.get(), 0, length});
    }
    stage(c_delimiter, sizeof c_delimiter);
    bytes += length + c_frameOverhead;
    ++count;
  }
  std::vector<boost::asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (const Piece& piece : pieces) {
    buffers.emplace_back(piece.data ? piece.data : m_staging.data() + piece.offset, piece.length);
  }
  m_writing = count;
  m_writingBytes = bytes;
  m_socket->asyncWrite(buffers, [self = shared_from_this()](const boost::system::error_code& ec,
                                                            size_t) { self->onWritten(ec); });
}

void Session::onWritten(const boost::system::error_code& ec) {
  if (m_ended) {
    m_writeQueue.clear();
    m_writing = 0;
    if (!m_reading) m_socket.reset();
    return;
  }
  if (ec) {
    m_writing = 0;
    terminate();
    return;
  }
  m_lastActivity = std::chrono::steady_clock::now();
  for (size_t i = 0; i < m_writing; ++i) m_writeQueue.pop_front();
  m_queuedBytes.fetch_sub(m_writingBytes);
  m_writing = 0;
  m_writingBytes = 0;
  sendLoop();
}

void Session::armIdleTimer() {
  m_idleTimer->expires_at(m_lastActivity + m_limits.idleTimeout);
  m_idleTimer->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->m_ended) return;
    if (std::chrono::steady_clock::now() - self->m_lastActivity >= self->m_limits.idleTimeout) {
      LOG_LIMITED_FROM(INFO, "idle session", self->remoteInfo.id.toString(false))
          << "Closing idle session with " << self->remoteInfo.id.toString(false);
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
  {
    // A send() that saw the session open has finished adding to the list.
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    m_open.store(false, std::memory_order_release);
    m_pending.clear();
    m_queuedBytes.store(0);
  }
  // The socket goes on the I/O thread; a session handle held elsewhere keeps
  // nothing of the host's I/O context alive.
  // (A read or write in flight still uses the socket, a TLS stream even in
  // its aborted completion; the last completion lets go of it then.)
  m_socket->close();
  if (m_writing == 0 && !m_reading) m_socket.reset();
  m_idleTimer->cancel();
  m_idleTimer.reset();
  m_peerCheckTimer->cancel();
  m_peerCheckTimer.reset();
  // A declined frame and unread bytes go with the session.
  m_held = Frame();
  m_holding = false;
  m_chunkPos = m_chunkEnd = 0;
  // The elements of a write in flight stay until its completion runs.
  m_writeQueue.erase(m_writeQueue.begin() + static_cast<std::ptrdiff_t>(m_writing),
                     m_writeQueue.end());
  if (auto owner = m_owner.lock()) owner->onSessionDisconnect(shared_from_this());
}

}  // namespace p2p
}  // namespace dev
