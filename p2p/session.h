// One established TCP connection to a peer, after a successful handshake.
//
// Stream format, both directions: frames of the codec (0x76, then the length
// L as a 24-bit big-endian number), whose body is one serialised message
// followed by "\r\n"; L counts the message and the two delimiter bytes. A
// 100-byte message therefore takes 106 bytes on the wire.
//
// Reading: fixed-size chunks (SessionLimits::chunkSize) go through the
// session's frame reader, which cuts them into frames by the codec's rules;
// every complete frame body is handed to the owner. The rest of a body of at
// least a chunk is read straight into the frame's buffer. A stream the codec
// would reject (a frame that does not start with 0x76, or announces more than
// the codec's maximum) closes the session.
//
// Inbox: frames handed to the owner count against the peer's inbox until the
// owner reports them consumed (frameConsumed). The inbox belongs to the peer
// ID, not to one connection: the host gives every session of an ID the same
// SessionInbox, so frames an ended session left behind still count against
// its successor. While inboxFrames frames or inboxBytes bytes are
// outstanding, the session stops reading from its socket; TCP flow control
// then slows the peer down. The owner may also decline a frame it cannot
// take yet (onSessionFrame returns false): the session keeps that one frame,
// stops reading, and offers it again when the owner calls wake(). The I/O
// thread never waits.
//
// A session that has stopped reading still notices its peer going away: every
// pausedPeerCheck it looks at the socket, without reading from it, for the
// peer's close or reset, and ends if it sees one. The owner may ask for the
// same look at any time (endIfPeerGone); a session still reading sees the
// close only after the bytes that came before it, which may be a while.
//
// Writing: send() appends a serialised message to a pending list from any
// thread; the I/O thread is woken only when the list was empty and then moves
// the whole list to the write queue at once. The queue is written in gathered
// writes, one outstanding at a time, each taking everything queued up to a
// size bound: small frames are copied together into one staging buffer,
// large payloads are written from their own arrays. Frames go out in the
// order the sends were made, never interleaved. A message too large for one
// frame is refused at send time. So is a message that would take the bytes
// sent and not yet written past writeQueueBytes (a peer that does not read):
// send() returns false and the session is closed.
//
// Ending: a read or write error, a rejected stream, an overfull queue, an
// idle period of idleTimeout without a byte in either direction, the peer's
// close seen while reading is paused or when the owner asks, or close()
// end the session once: the socket is closed, the queue cleared and the
// owner's onSessionDisconnect called, on the I/O thread.
//
// Thread safety: send(), close(), wake(), frameConsumed() and the accessors
// may be called from any thread; everything else runs on the I/O thread.
// SessionInbox may be shared across threads.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "p2p/codec/ztTcpCodec.h"
#include "p2p/handshake.h"
#include "p2p/node.h"
#include "utils/bytes.h"

namespace dev {
namespace p2p {

// A serialised message: a shared byte array and its length.
using SessionBuffer = std::pair<std::shared_ptr<unsigned char>, int>;

// Frames of one peer handed to the owner and not yet consumed, by default,
// before its sessions stop reading. Relayed records come one per frame, so
// this lets a peer's stream run on while the consumer works through a
// burst; the bytes bound below caps the memory.
constexpr size_t c_inboxFrames = 4096;

struct SessionLimits {
  size_t chunkSize = 16 * 1024;
  size_t writeQueueBytes = 64u << 20;
  size_t inboxFrames = c_inboxFrames;
  size_t inboxBytes = 16u << 20;
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
  // How often a session that does not read looks for its peer's close.
  std::chrono::milliseconds pausedPeerCheck{200};
};

// The largest message a frame can carry: the codec's maximum minus "\r\n".
constexpr size_t c_maxMessageLength = ZtTcpCodec::maxFrameLength - 2;

// Cuts a byte stream into frames by the frame codec's rules (the magic byte,
// the 24-bit length, the codec's maximum). Each body is copied once, from
// the received bytes straight into the frame's own buffer, which is allocated
// when its header is complete; a reader may also receive the rest of a large
// body in place (bodySpan, commitBody), so that its bytes are not copied at
// all. A stream the codec would reject is fed to the codec, which logs it the
// way it logs every rejected stream, and reported. Not thread-safe.
class FrameReader {
 public:
  // Gets each complete frame body in stream order; returns false to stop.
  using Deliver = std::function<bool(Frame&&)>;

  // Feeds n bytes. Returns false when the stream is malformed: a frame that
  // does not start with 0x76 or announces more than the codec's maximum.
  // Frames completed before the fault are delivered. When deliver returns
  // false, consuming stops right after that frame and true is returned.
  // *used, if given, is set to the bytes taken (all n unless deliver
  // stopped it); the rest are the caller's to feed again or drop.
  bool consume(const uint8_t* data, size_t n, const Deliver& deliver, size_t* used = nullptr);
  // Where the missing bytes of the body being received go, and how many are
  // missing; {nullptr, 0} between frames.
  std::pair<uint8_t*, size_t> bodySpan() const;
  // Records n bytes written at bodySpan() (n at most its size) and delivers
  // the frame once it is complete; returns what deliver returned, or true.
  bool commitBody(size_t n, const Deliver& deliver);
  // Forgets every buffered byte and starts at a frame boundary.
  void reset();
  // Bytes of an unfinished frame held, its header included.
  size_t buffered() const { return m_headerHave + m_bodyHave; }
  // The codec, for encoding headers of outgoing frames on the same thread.
  const ZtTcpCodec& codec() const { return m_codec; }

 private:
  // Hands the codec the header bytes that make the stream malformed, so it
  // logs the fault as it would for any stream, then forgets them.
  void reject();
  bool finishFrame(const Deliver& deliver);

  ZtTcpCodec m_codec;
  std::array<uint8_t, 4> m_header{};
  size_t m_headerHave = 0;
  std::shared_ptr<uint8_t> m_body;
  size_t m_bodyLength = 0;
  size_t m_bodyHave = 0;
};

class Session;

// The frames of one peer that its sessions handed to their owner and the
// owner has not yet reported consumed. Full at `frames` frames or `bytes`
// bytes; sessions that wait for room are woken when consumption makes some.
class SessionInbox {
 public:
  SessionInbox(size_t frames, size_t bytes) : m_maxFrames(frames), m_maxBytes(bytes) {}
  SessionInbox(const SessionInbox&) = delete;
  SessionInbox& operator=(const SessionInbox&) = delete;

  bool full() const { return m_frames.load() >= m_maxFrames || m_bytes.load() >= m_maxBytes; }
  void add(size_t bytes);
  // Takes one frame of `bytes` bytes out and wakes the waiting sessions once
  // the inbox is no longer full.
  void remove(size_t bytes);
  // Registers the session to be woken when room appears; false (nothing
  // registered) when there is room already.
  bool waitForRoom(const std::weak_ptr<Session>& session);
  size_t frames() const { return m_frames.load(std::memory_order_relaxed); }
  size_t bytes() const { return m_bytes.load(std::memory_order_relaxed); }

 private:
  const size_t m_maxFrames;
  const size_t m_maxBytes;
  std::atomic<size_t> m_frames{0};
  std::atomic<size_t> m_bytes{0};
  // Set under m_mutex while m_waiting is not empty; read without it.
  std::atomic<bool> m_hasWaiting{false};
  std::mutex m_mutex;
  std::vector<std::weak_ptr<Session>> m_waiting;
};

// What a session needs from its host; both calls come on the I/O thread and
// must not block.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  // A complete frame body (message and "\r\n"). The owner either takes it
  // (moving it out of `frame`) and returns true, then calls
  // frameConsumed(length) once it is done with it; or leaves it and returns
  // false when it cannot take it now, and calls the session's wake() once it
  // can. The session holds a declined frame and reads nothing more until it
  // has offered it again.
  virtual bool onSessionFrame(const std::shared_ptr<Session>& session, Frame& frame) = 0;
  // The session has ended; called once.
  virtual void onSessionDisconnect(const std::shared_ptr<Session>& session) = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Without an inbox the session has one of its own, sized by `limits`.
  Session(std::weak_ptr<SessionOwner> owner, std::shared_ptr<TCPSocket> socket,
          const NodeInfo& remoteInfo, bool outbound, unsigned distance,
          SessionLimits limits = SessionLimits(), std::shared_ptr<SessionInbox> inbox = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts reading and the idle timer; I/O thread, once.
  void start();
  // Queues a message for sending. False (and nothing queued) when the message
  // is too large for a frame, the session has ended, or the message would
  // take the queue past writeQueueBytes (which also closes the session).
  [[nodiscard]] bool send(SessionBuffer message);
  // Ends the session (asynchronously when called off the I/O thread).
  void close();
  // The owner is done with `bytes` bytes of one frame handed to it.
  void frameConsumed(size_t bytes);
  // The owner can take frames again: a declined frame is offered anew and
  // reading goes on (posted to the I/O thread).
  void wake();
  // Ends the session if its peer has closed or reset the connection, also
  // while it is still reading: bytes the peer sent before and the session
  // has not handed over yet are dropped. True when it has ended. I/O thread.
  bool endIfPeerGone();

  bool isOpen() const { return m_open.load(std::memory_order_acquire); }
  // Bytes sent and not yet written, frame headers and delimiters included.
  size_t queuedBytes() const { return m_queuedBytes.load(std::memory_order_relaxed); }
  // Outstanding frames of the peer's inbox (shared by its sessions).
  size_t inboxFrames() const { return m_inbox->frames(); }
  const std::shared_ptr<SessionInbox>& inbox() const { return m_inbox; }

  // The peer's identity as learned in the handshake.
  const NodeInfo remoteInfo;
  const utils::bytes<64>& remoteId() const { return remoteInfo.id; }
  const bool outbound;
  const unsigned distance;
  // The IP address the connection comes from, as the socket saw it when the
  // session began (not the announced one, which the peer chooses); empty
  // when the socket no longer knew it.
  const std::string remoteAddress;

 private:
  struct Outgoing {
    SessionBuffer message;
    std::array<uint8_t, 4> header;
  };

  void doRead();
  void onRead(const boost::system::error_code& ec, size_t n, bool inPlace);
  // Offers held and buffered frames, then reads on or pauses.
  void pump();
  bool deliver(Frame&& frame);
  // Hands one frame to the owner; false when the owner declined it.
  bool offer(Frame& frame);
  void pause();
  void resume();
  void armPeerCheck();
  void flush();
  void enqueue(SessionBuffer message);
  void sendLoop();
  void onWritten(const boost::system::error_code& ec);
  void onQueueFull(size_t queued);
  void armIdleTimer();
  void terminate();

  std::weak_ptr<SessionOwner> m_owner;
  std::shared_ptr<TCPSocket> m_socket;  // released when the session ends
  boost::asio::any_io_executor m_executor;
  SessionLimits m_limits;
  std::shared_ptr<SessionInbox> m_inbox;
  FrameReader m_reader;
  std::vector<uint8_t> m_chunk;
  // Bytes of m_chunk not yet fed to the reader (reading stopped in between).
  size_t m_chunkPos = 0;
  size_t m_chunkEnd = 0;
  // A frame the owner declined, offered again on wake().
  Frame m_held;
  bool m_holding = false;
  // Released when the session ends, like the socket: a session handle that
  // outlives the host holds no object of its I/O context.
  std::unique_ptr<boost::asio::steady_timer> m_idleTimer;
  std::unique_ptr<boost::asio::steady_timer> m_peerCheckTimer;
  bool m_peerCheckArmed = false;

  // Filled by send() on any thread, emptied by flush() on the I/O thread.
  std::mutex m_pendingMutex;
  std::vector<SessionBuffer> m_pending;
  bool m_flushPosted = false;

  std::deque<Outgoing> m_writeQueue;
  size_t m_writing = 0;  // queue elements in the write in flight
  size_t m_writingBytes = 0;
  // Headers, delimiters and small payloads of the write in flight.
  std::vector<uint8_t> m_staging;
  bool m_reading = false;
  bool m_paused = false;
  bool m_ended = false;
  std::chrono::steady_clock::time_point m_lastActivity;

  std::atomic<bool> m_open{true};
  std::atomic<size_t> m_queuedBytes{0};
};

}  // namespace p2p
}  // namespace dev
