// A node's network presence: the TCP listener, the handshakes and sessions
// with peers, the connection policy, the relay of records the node hands over
// (outgoing channels) and the delivery of records peers send (inbound
// channels, each element paired with the session it came from).
//
// Outgoing channels (the host pops them; each message goes to every session):
//   outSyncRequests -> RequestSyncMsg  type 9  ttl 0
//   outBlocks       -> NewBlockMsg     type 7  ttl 0
//   outBlockInvs    -> BlockInvMsg     type 12 ttl 0
//   outTransactions -> NewTransactionMsg type 5 ttl 0
//   outVotes        -> NewVoteMsg      type 6  ttl 1
//   outPunishes     -> NewPunishMsg    type 8  ttl 0
// Inbound, by received type: 5 inTransactions, 6 inVotes, 7 inBlocks,
// 8 inPunishes, 9 inRequestSync, 10 inResponseSync, 11 inSyncBlocks,
// 12 inBlockInvs, 13 inGetBlocks; other types are ignored. A null inbound
// channel (and no batch queue or sink for its kind) means nobody takes that
// type: it gets no delivery thread, and its frames are counted and dropped
// on arrival like the ignored types. The host never forwards a received
// message on its own.
//
// Discovery: the host owns the UDP transport (bound at construction, so that
// a UDP port of 0 is resolved before the own enode URL is built), the node
// table (seeded with the bootstrap list, whose nodes it pings while it is
// empty) and the discovery handler that answers datagrams and fills the
// table. A table-events thread takes the table's events and discards them.
//
// Connection policy, every policyInterval: nodes given to addNode() are
// dialled while fewer than outboundTarget outbound connections exist; then
// the outbound sessions are sorted into the table's buckets by their
// distance, and one table node is dialled into the lowest bucket below its
// share (Table::nodeCountBucketWanted(outboundTarget)); with outboundTarget
// or more outbound connections, one session of the lowest bucket above its
// share is closed for it. Connections being dialled or handshaking count as
// sessions of their bucket. A node is dialled again connectCooldown after
// its last attempt completed.
//
// Threads: one I/O thread runs every socket, handshake and session; it never
// blocks on a channel. Each inbound channel has its own delivery thread that
// parses frames and pushes them, so a consumer that does not pop stalls only
// its own channel and the reading of the peers that feed it. What a stalled
// channel can hold is bounded twice: per channel, laneBytes of frames from
// all sessions together (a frame that does not fit waits in its session,
// which stops reading); and per peer ID, the inbox of SessionLimits, shared
// by the ID's successive sessions. Transactions are the exception to the
// first bound: they are gossip that every sender keeps pooled, and when the
// lane is full, pausing every session that brings one would also hold back
// the blocks and votes behind them in the streams of all peers; so a
// transaction frame that finds its lane full is dropped unparsed and counted
// (HostTraffic::transactionFramesShed). The frames of a session that has
// ended are dropped, not delivered. A delivery thread parses a window of records
// ahead of its pushes and, while more records wait, polls for the consumer
// instead of sleeping (SpinningScheduler), so that a stream of small records
// does not cost two sleeps and wake-ups per record.
//
// Batches: a consumer that registers batch queues (setBatchQueues, before
// start) takes transactions, votes and punishments as bursts instead. Such a
// lane takes every frame queued (up to c_batchRecords records and, past the
// first, up to c_batchBytes), parses them and hands them over in one push,
// so a stream costs one wake-up per burst, not per record; the frames' bytes
// stay counted in the lane and the peers' inboxes until the consumer has taken
// the burst. broadcast() sends a burst of records to every session, each
// serialised once, waking each session's writing once.
//
// Up to six relay threads pop the outgoing channels (HostOptions::relays); one policy thread dials
// peers; the UDP transport's two threads, the discovery handler thread, the table-events thread and
// the table's three workers run discovery. stop_network() ends and joins all of them.
//
// Identity rules: one session per peer ID; a peer announcing our own ID or an
// ID that already has a session or a pending handshake is refused with
// "Duplicate Connect" (a session of that ID is first checked for its peer's
// close, and ends if it sees one, even while bytes the peer sent before the
// close wait to be read); when two nodes dial each other at once, the
// connection dialled by the smaller ID wins. With TLS (HostOptions::tls)
// the ID is the one the peer's certificate proves: a dial that reaches
// another ID fails (and the table refuses that endpoint for the ID), an
// auth text naming another ID than the proven one fails, and the table
// keeps the endpoint of every proven session.
//
// Room: an accepted connection is closed at once while more than
// outboundTarget * inboundFactor sessions plus one per reserved peer exist,
// or maxPendingHandshakes accepted connections, or maxPendingPerAddress from
// its address, are handshaking; once it has said who it is, an unreserved
// peer is refused (logged "no room") while more than outboundTarget *
// inboundFactor sessions of unreserved peers exist. So a reserved peer
// (HostOptions::reserved) always finds room, and the host dials it itself
// on its own budget when its connections to us are flooded out.
// A connection that sends nothing is closed after one handshake step.
//
// Thread safety: every public operation may be called from any thread. The
// host must be owned by a std::shared_ptr before start_network().
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/fiber/unbuffered_channel.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/Block.h"
#include "core/Blockheader.h"
#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "crypto/KeyFace.h"
#include "p2p/compact_block.h"
#include "p2p/discovery.h"
#include "p2p/handshake.h"
#include "p2p/message.h"
#include "p2p/node.h"
#include "p2p/peer_tls.h"
#include "p2p/session.h"
#include "p2p/spinning_scheduler.h"
#include "p2p/table.h"
#include "p2p/udp.h"

namespace dev {
namespace p2p {

using SessionPtr = std::shared_ptr<Session>;
template <typename T>
using Channel = boost::fibers::unbuffered_channel<T>;

using BlockChannel = Channel<std::pair<SessionPtr, std::shared_ptr<core::Block>>>;
using HeaderChannel = Channel<std::pair<SessionPtr, std::shared_ptr<core::Blockheader>>>;
using TransactionChannel = Channel<std::pair<SessionPtr, std::shared_ptr<core::Transaction>>>;
using VoteChannel = Channel<std::pair<SessionPtr, std::shared_ptr<core::Vote>>>;
using PunishChannel = Channel<std::pair<SessionPtr, std::shared_ptr<core::Punish>>>;
using RequestSyncChannel = Channel<std::pair<SessionPtr, RequestSyncMsg>>;
using ResponseSyncChannel = Channel<std::pair<SessionPtr, ResponseSyncMsg>>;
// Types 12 and 13 read as compact blocks and block requests (p2p/compact_block.h).
using CompactBlockChannel = Channel<std::pair<SessionPtr, std::shared_ptr<CompactBlock>>>;
using BlockRequestChannel = Channel<std::pair<SessionPtr, std::shared_ptr<BlockRequest>>>;

// Session traffic since the host was built, counted as frames on the wire
// (the codec's header, the message and its "\r\n"). In: every frame a session
// handed over and the host took (also frames of types it ignores). Out: every
// message a session accepted for sending (once per session it went to).
struct HostTraffic {
  uint64_t bytesIn = 0;
  uint64_t messagesIn = 0;
  uint64_t bytesOut = 0;
  uint64_t messagesOut = 0;
  // Transaction frames taken and dropped unparsed because their lane was
  // full (they count in bytesIn and messagesIn too).
  uint64_t transactionFramesShed = 0;
};

// A burst of received records of one kind, in arrival order, each with the
// session it came from.
template <typename T>
using RecordBatch = std::vector<std::pair<SessionPtr, std::shared_ptr<T>>>;

// The hand-over of bursts from a delivery thread to one consumer thread: one
// burst at a time, taken as a whole. push() returns once the consumer has
// taken the burst, so that the host keeps counting its frames against the
// bounds until then. A plain mutex and condition variable: one sleep and
// one wake-up per burst on each side, and no spinning while the consumer
// works on a burst. Thread safety: any number of threads may call every
// operation.
template <typename T>
class BatchQueue {
 public:
  // Waits until the consumer took the burst (true), or until the queue is
  // closed or takeBack() took it (false).
  bool push(RecordBatch<T>&& batch) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_taken.wait(lock, [&] { return m_closed || !m_held; });
    if (m_closed) return false;
    m_batch = std::move(batch);
    m_held = true;
    const uint64_t mine = ++m_pushed;
    m_ready.notify_one();
    m_taken.wait(lock, [&] { return m_closed || m_done >= mine; });
    return m_done >= mine && !m_takenBack;
  }
  // Waits for a burst; false once the queue is closed (and holds none).
  bool pop(RecordBatch<T>& out) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ready.wait(lock, [&] { return m_closed || m_held; });
    return takeHeld(out);
  }
  // Like pop(), waiting at most `timeout`.
  template <typename Rep, typename Period>
  bool popWaitFor(RecordBatch<T>& out, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    (void)m_ready.wait_for(lock, timeout, [&] { return m_closed || m_held; });
    return takeHeld(out);
  }
  // True while a pushed burst waits for its consumer.
  bool holding() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
  }
  // Drops the burst a push() is waiting with, which then returns false.
  void takeBack() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_held) return;
    m_batch.clear();
    m_held = false;
    m_takenBack = true;
    ++m_done;
    m_taken.notify_all();
  }
  // Ends every wait; later pushes return false at once, later pops once
  // the burst held (if any) is taken.
  void close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_ready.notify_all();
    m_taken.notify_all();
  }

 private:
  // With m_mutex held: takes the burst held, if any, and wakes its pusher.
  bool takeHeld(RecordBatch<T>& out) {
    if (!m_held) return false;
    out = std::move(m_batch);
    m_batch.clear();
    m_held = false;
    m_takenBack = false;
    ++m_done;
    m_taken.notify_all();
    return true;
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_ready;  // consumers: a burst is held, or closed
  std::condition_variable m_taken;  // pushers: the burst went, or closed
  RecordBatch<T> m_batch;
  bool m_held = false;
  bool m_closed = false;
  bool m_takenBack = false;
  uint64_t m_pushed = 0;  // bursts pushed
  uint64_t m_done = 0;    // bursts taken or taken back
};

using TransactionBatchQueue = BatchQueue<core::Transaction>;
using VoteBatchQueue = BatchQueue<core::Vote>;
using PunishBatchQueue = BatchQueue<core::Punish>;

// Consumers that take records in bursts; a null member leaves that kind on
// its record channel.
struct BatchQueues {
  TransactionBatchQueue* transactions = nullptr;
  VoteBatchQueue* votes = nullptr;
  PunishBatchQueue* punishes = nullptr;
};

// The most records, and bytes of frames past the first record, one burst
// holds.
constexpr size_t c_batchRecords = 1024;
constexpr size_t c_batchBytes = 1u << 20;

// Default bounds on pending handshakes (see HostOptions).
constexpr size_t c_maxPendingInbound = 64;
constexpr size_t c_maxPendingPerAddress = 8;
constexpr size_t c_maxPendingDials = 32;
// How often a host with TLS looks whether its certificate is due renewal.
constexpr std::chrono::minutes c_certificateRenewCheck{60};

// Received frames one inbound channel holds for delivery, by default.
constexpr size_t c_laneBytes = 16u << 20;

// Which outgoing channels get a relay thread. A channel without one has no
// taker: a push to it waits until stop_network() closes it.
struct RelayChannels {
  bool syncRequests = true;
  bool blocks = true;
  bool blockInvs = true;
  bool transactions = true;
  bool votes = true;
  bool punishes = true;
};

// Settings with the node's defaults. Ports 0 choose free ports; they are
// resolved before the node's own identity is built.
struct HostOptions {
  std::string bindAddress = "0.0.0.0";
  std::string advertisedAddress = c_localhostIp;
  std::chrono::milliseconds handshakeStepTime = c_handshakeStepTime;
  std::chrono::milliseconds policyInterval{3000};
  // A node is dialled again this long after the last attempt completed.
  std::chrono::milliseconds connectCooldown{60000};
  std::chrono::milliseconds connectTimeout{5000};
  // Wait before accepting again after the process ran out of descriptors.
  std::chrono::milliseconds acceptBackoff{100};
  int outboundTarget = 11;
  // Inbound connections are refused while more than
  // outboundTarget * inboundFactor sessions exist.
  int inboundFactor = 2;
  // Bytes of received frames each inbound channel's delivery holds, from all
  // sessions together; a lane holding nothing takes a frame of any size.
  size_t laneBytes = c_laneBytes;
  // Accepted connections still handshaking, at most: in all, and from one
  // remote address. Dialled connections (connecting or handshaking) have a
  // budget of their own, which no inbound flood can use.
  size_t maxPendingHandshakes = c_maxPendingInbound;
  size_t maxPendingPerAddress = c_maxPendingPerAddress;
  size_t maxPendingDials = c_maxPendingDials;
  // Peers that are never refused for lack of room (the network's
  // validators): their sessions do not count against the inbound limit,
  // they are dialled even with outboundTarget outbound connections, and
  // the policy never closes one to make room.
  std::vector<utils::bytes<64>> reserved;
  // With an identity, every connection runs TLS 1.3 bound to the node key
  // (p2p/peer_tls.h) and sessions carry the proven ID; its node ID must be
  // the host's. Without one, the plain handshake (no encryption, the ID is
  // only what the peer claims).
  std::shared_ptr<TlsIdentity> tls;
  SessionLimits session;
  // Intervals of the node table's workers.
  TableOptions table;
  // The relay threads to run; by default one per outgoing channel.
  RelayChannels relays;
};

class Host : public std::enable_shared_from_this<Host>, public HandshakeOwner, public SessionOwner {
 public:
  // Binds and starts listening on the TCP port (a bind failure throws the
  // socket library's exception), binds the UDP port (a failure is fatal,
  // as for every socket set-up), builds the own identity from the ports
  // actually bound and the node table from the bootstrap list. Ignores
  // SIGPIPE for the process. The external channels and the key (not null;
  // it hashes IDs for distances) must outlive the host. The stop flag is
  // read once, by start_network().
  Host(const utils::bytes<64>& id, const std::vector<std::string>& bootstrap, uint16_t tcpPort,
       uint16_t udpPort, crypto::KeyFace* key, BlockChannel* inBlocks, HeaderChannel* inBlockInvs,
       HeaderChannel* inGetBlocks, TransactionChannel* inTransactions, VoteChannel* inVotes,
       PunishChannel* inPunishes, bool* stopFlag, HostOptions options = HostOptions());
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Starts, in this order, the UDP transport's threads, the listener, the
  // discovery handler, the delivery and relay threads, the table-events
  // thread, the connection policy, the table's workers and the I/O thread.
  // With the stop flag already set, the policy thread and the table's
  // workers are not started. Once; false when the host is not owned by a
  // shared pointer or was started before.
  bool start_network();
  // Delivers the kinds with a queue there in bursts (and no longer to their
  // record channels). Before start_network() only; false after it. The
  // queues must outlive the host; a consumer closing one ends its pushes.
  bool setBatchQueues(const BatchQueues& queues);
  // Delivers types 12 and 13 read as compact blocks and block requests to
  // these channels (and no longer as headers to inBlockInvs and
  // inGetBlocks); a message the readers refuse arrives as null. Before
  // start_network() only; the channels must outlive the host.
  bool setCompactChannels(CompactBlockChannel* compactBlocks, BlockRequestChannel* blockRequests);
  // Hands every block a peer sends (NewBlockMsg) to `sink` on the blocks'
  // delivery thread instead of pushing it into the inbound block channel, so
  // that no thread of the consumer only moves it on. The sink may wait (the
  // lane then holds further blocks, as a full channel would); it must return
  // once its consumer stops, before stop_network() is called. Before
  // start_network() only; false after it.
  using BlockSink = std::function<void(SessionPtr, std::shared_ptr<core::Block>)>;
  bool setBlockSink(BlockSink sink);
  // Closes every connection and channel the host owns and joins its threads.
  // Idempotent; also run by the destructor.
  void stop_network();

  std::string enode() const { return m_selfInfo->enode; }
  const NodeInfo& selfInfo() const { return *m_selfInfo; }
  uint16_t listenPort() const { return static_cast<uint16_t>(m_listenPort.load()); }
  uint16_t udpPort() const { return m_selfInfo->udpPort; }

  // Discovery. handle_udp_package answers one datagram as if it had arrived
  // from ip:port (the handler thread calls it for every received datagram).
  void handle_udp_package(const SerializedMessage& payload, const std::string& ip, int port);
  Table& table() { return *m_table; }
  unsigned tableNodeCount() const { return m_table->nodeCount(); }
  // Table events taken (and discarded) so far.
  uint64_t tableEventCount() const { return m_tableEventCount.load(); }

  // Connection policy. nodeToConnect: the first node of the bucket, front to
  // back, whose last attempt completed at least connectCooldown ago and that
  // has no session, handshake or dial in progress. nodeToChange: the bucket
  // to dial into in the high 32 bits and the bucket to drop a session from
  // in the low 32 bits, each 0xffffffff for none. connectRound: one round of
  // the policy (what the policy thread does every policyInterval).
  [[nodiscard]] std::optional<std::shared_ptr<Node>> nodeToConnect(unsigned bucket);
  [[nodiscard]] uint64_t nodeToChange();
  void connectRound();

  // Adds a node the connection policy may dial (enode URL). False when the
  // URL is invalid or names this node.
  bool addNode(const std::string& enode);

  // Administrative control of one peer, by enode URL; both false for a URL
  // that does not parse or names this node. removePeer closes the peer's
  // session and handshakes and refuses it from then on: it is neither
  // dialled (added node or table node) nor accepted, until addPeer. addPeer
  // lifts that refusal, adds the node as addNode() does and dials it at once
  // (unless a session, handshake or dial of it exists already).
  bool removePeer(const std::string& enode);
  bool addPeer(const std::string& enode);
  bool isRemoved(const utils::bytes<64>& id) const;

  // Sends the message, with `from` set to our enode URL, to every session.
  void tcpBroadcast(Message& message);
  // The same for one session; false when the session has ended or the
  // message is too large for a frame.
  bool tcpSend(const SessionPtr& session, Message& message) const;
  // Sends a message serialised already (its `from` set by the caller), and
  // counts it; false as for tcpSend.
  bool sendSerialized(const SessionPtr& session, const SerializedMessage& bytes) const;
  // Sends each record, as the matching relay channel would (type and ttl,
  // `from` our enode URL), to every session: each record serialised once,
  // handed to each session in one go.
  void broadcast(const std::vector<std::shared_ptr<core::Transaction>>& transactions);
  void broadcast(const std::vector<std::shared_ptr<core::Vote>>& votes);
  void broadcast(const std::vector<std::shared_ptr<core::Punish>>& punishes);
  // The same, except that no session is sent a record it has: each entry of
  // `holders` names a record (its index in the burst) and a session that
  // sent us a copy of it, as bursts from the batch queues name them. A
  // record may have several holders; entries naming no record or no session
  // are ignored.
  using Holders = std::vector<std::pair<size_t, const Session*>>;
  void broadcast(const std::vector<std::shared_ptr<core::Transaction>>& transactions,
                 const Holders& holders);
  void broadcast(const std::vector<std::shared_ptr<core::Vote>>& votes, const Holders& holders);
  void broadcast(const std::vector<std::shared_ptr<core::Punish>>& punishes,
                 const Holders& holders);

  std::optional<SessionPtr> peerSession(const utils::bytes<64>& id) const;
  bool havePeerSession(const utils::bytes<64>& id) const;
  bool isHandshaking(const utils::bytes<64>& id) const;

  // Counters.
  size_t peerCount() const;  // sessions in the map
  size_t egressPeerCount() const;
  size_t ingressPeerCount() const;
  size_t pendingHandshakes() const;
  size_t queuedBytes() const;
  // Bytes of received frames held for delivery: queued, being parsed or
  // being handed to a consumer.
  size_t deliveryBytes() const;
  std::vector<SessionPtr> outboundSessions() const;
  // Read without a lock: each figure is exact, the four together need not be
  // from one instant.
  HostTraffic traffic() const;
  // Every session in the map, inbound and outbound (one per peer ID).
  std::vector<SessionPtr> sessions() const;

  // Channels the node's components feed; the host pops them.
  Channel<std::pair<std::shared_ptr<core::Blockheader>, bool>> outSyncRequests;
  Channel<std::shared_ptr<core::Block>> outBlocks;
  Channel<std::shared_ptr<core::Blockheader>> outBlockInvs;
  Channel<std::shared_ptr<core::Transaction>> outTransactions;
  Channel<std::shared_ptr<core::Vote>> outVotes;
  Channel<std::shared_ptr<core::Punish>> outPunishes;

  // Inbound channels the host owns; consumers pop them.
  RequestSyncChannel inRequestSync;
  ResponseSyncChannel inResponseSync;
  BlockChannel inSyncBlocks;
  RequestSyncChannel& requestSyncChannel() { return inRequestSync; }
  ResponseSyncChannel& responseSyncChannel() { return inResponseSync; }
  BlockChannel& syncBlockChannel() { return inSyncBlocks; }

  // HandshakeOwner and SessionOwner (I/O thread).
  std::string ownAuth() const override { return m_selfInfo->enode; }
  bool admit(Handshake& handshake, const std::string& auth, int& reason) override;
  void onHandshakeSucceeded(const std::shared_ptr<Handshake>& handshake) override;
  void onHandshakeCompleted(Handshake* handshake) override;
  bool onSessionFrame(const SessionPtr& session, Frame& frame) override;
  void onSessionDisconnect(const SessionPtr& session) override;

 private:
  struct PendingHandshake {
    std::weak_ptr<Handshake> handshake;
    Handshake* raw;
    utils::bytes<64> id;  // zero until an inbound peer announced itself
    bool originated;
    std::shared_ptr<NodeInfo> info;
    std::string address;  // the remote address
  };
  // One delivery thread and its queue, per inbound channel. The I/O thread
  // appends and wakes the thread only when the queue was empty; the thread
  // takes a window of records under one lock.
  struct Lane {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<SessionPtr, Frame>> queue;
    // Set at start for a lane with a thread; frames of a type whose lane
    // is not served are dropped on arrival.
    bool served = false;
    // Bytes of the frames taken and not yet released (see release()).
    std::atomic<size_t> bytes{0};
    // Sessions holding a frame the lane had no room for (under mutex);
    // hasWaiting is set while there are any.
    std::vector<std::weak_ptr<Session>> waiting;
    std::atomic<bool> hasWaiting{false};
    std::thread thread;
    // Set while the thread waits in a channel push; stop_network() then takes
    // the value back out of the channel (unblock) so the thread can end.
    std::atomic<bool> pushing{false};
    std::atomic<bool> done{false};
    std::function<void()> unblock;
    // The delivery thread's scheduling algorithm, owned by the thread.
    SpinningScheduler* scheduler = nullptr;
  };

  bool isReserved(const utils::bytes<64>& id) const;
  // Sessions in the map whose peers have no reserved place (sessionsMutex
  // held).
  size_t unreservedSessionsLocked() const;
  void armCertificateRenewal();
  void runAcceptor();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void connect(const std::shared_ptr<Node>& node);
  void policyLoop();
  void dialAddedNodes();
  // Marks the node as being dialled and posts the dial; false when it has a
  // session, a handshake or a dial already.
  bool startDial(const std::shared_ptr<Node>& node);
  void tableEventLoop();
  template <typename T, typename Parse>
  void laneLoop(int type, Channel<T>* channel, Parse parse);
  // The lane of a kind delivered in bursts.
  template <typename T, typename Parse>
  void batchLaneLoop(int type, BatchQueue<T>* queue, Parse parse);
  // Takes the frames at the front of the lane's queue: up to `records` of
  // them and, past the first, `bytes`. Waits for one; empty on stop.
  void takeWindow(Lane& lane, size_t records, size_t bytes,
                  std::vector<std::pair<SessionPtr, Frame>>& window);
  // holders: null, or the sessions that have records (see broadcast()).
  template <typename T, typename Build>
  void broadcastAll(const std::vector<std::shared_ptr<T>>& records, Build build,
                    const Holders* holders = nullptr);
  // Pushes until a consumer takes the value, the channel closes or
  // stop_network() takes the value back; never holds a lock.
  template <typename T>
  void push(int type, Channel<T>* channel, T value);
  // The lane is done with one frame of the session: its bytes leave the
  // lane and the peer's inbox, and sessions waiting for room are woken.
  void release(Lane& lane, Session& session, size_t bytes);
  template <typename T, typename Parse>
  void startLane(int type, Channel<T>* channel, Parse parse);
  template <typename T, typename Parse>
  void startBatchLane(int type, BatchQueue<T>* queue, Parse parse);
  template <typename T, typename Build>
  void relayLoop(Channel<T>* channel, Build build);
  void closeAllOnIoThread();
  // What handshakes and sessions know the host by: a pointer that owns
  // nothing, so that a thread of the host never ends up destroying it.
  // (Built from the base-class pointers, so they do not claim the host's own
  // shared ownership.)
  std::weak_ptr<HandshakeOwner> handshakeOwner() const { return m_handshakeToken; }
  std::weak_ptr<SessionOwner> sessionOwner() const { return m_sessionToken; }

  HostOptions m_options;
  std::shared_ptr<HandshakeOwner> m_handshakeToken{static_cast<HandshakeOwner*>(this),
                                                   [](HandshakeOwner*) {}};
  std::shared_ptr<SessionOwner> m_sessionToken{static_cast<SessionOwner*>(this),
                                               [](SessionOwner*) {}};
  crypto::KeyFace* m_key;
  bool* m_stopFlag;
  BlockChannel* m_inBlocks;
  HeaderChannel* m_inBlockInvs;
  HeaderChannel* m_inGetBlocks;
  TransactionChannel* m_inTransactions;
  VoteChannel* m_inVotes;
  PunishChannel* m_inPunishes;
  BatchQueues m_batches;
  CompactBlockChannel* m_compactBlocks = nullptr;
  BlockRequestChannel* m_blockRequests = nullptr;
  BlockSink m_blockSink;

  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  boost::asio::ip::tcp::acceptor m_acceptor;
  boost::asio::steady_timer m_acceptRetry;
  boost::asio::steady_timer m_renewTimer;
  std::unordered_set<std::string> m_reserved;  // IDs (hex); fixed at construction
  std::atomic<int> m_listenPort{0};
  UDP m_udp;
  std::unique_ptr<NodeInfo> m_selfInfo;
  // The table's stop flag: set by stop_network(), or at start when the
  // caller's flag is already set.
  std::atomic<bool> m_tableStop{false};
  NodeTableEventChannel m_tableEvents;  // outlives the table, which closes it
  std::unique_ptr<Table> m_table;
  std::unique_ptr<Discovery> m_discovery;
  std::atomic<uint64_t> m_tableEventCount{0};
  std::thread m_tableEventThread;

  // Before m_sessionsMutex; also guards m_dialing and m_removed.
  mutable std::mutex m_handshakesMutex;
  std::list<PendingHandshake> m_handshakes;
  std::unordered_set<std::string> m_dialing;  // IDs (hex) with a connect in flight
  std::unordered_set<std::string> m_removed;  // IDs (hex) refused by removePeer
  mutable std::mutex m_sessionsMutex;
  std::unordered_map<std::string, SessionPtr> m_sessions;
  // Each peer ID's inbox, while a session of that ID exists.
  std::unordered_map<std::string, std::weak_ptr<SessionInbox>> m_inboxes;

  mutable std::mutex m_nodesMutex;
  std::vector<std::shared_ptr<Node>> m_nodes;

  std::atomic<bool> m_started{false};
  std::atomic<bool> m_stopping{false};
  std::mutex m_stopMutex;
  bool m_stopped = false;
  std::mutex m_policyMutex;
  std::condition_variable m_policyCv;
  std::thread m_ioThread;
  std::thread m_policyThread;
  std::vector<std::thread> m_relayThreads;
  // One lane per message type, indexed by type (slot 0 unused).
  Lane m_lanes[c_maxMessageType + 1];
  // HostTraffic's figures, bumped with relaxed adds where frames are taken
  // and messages sent (tcpSend is const, hence mutable).
  std::atomic<uint64_t> m_bytesIn{0};
  std::atomic<uint64_t> m_messagesIn{0};
  std::atomic<uint64_t> m_transactionFramesShed{0};
  mutable std::atomic<uint64_t> m_bytesOut{0};
  mutable std::atomic<uint64_t> m_messagesOut{0};
};

}  // namespace p2p
}  // namespace dev
