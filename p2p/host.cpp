#include "p2p/host.h"

#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <csignal>
#include <future>
#include <type_traits>

#include "p2p/block_wire.h"
#include "p2p/spinning_scheduler.h"
#include "utils/LogLimiter.h"
#include "utils/utils.h"

namespace dev {
namespace p2p {

namespace asio = boost::asio;
using boost::fibers::channel_op_status;
using tcp = asio::ip::tcp;

namespace {

// A delivery thread parses at most this many records ahead of its pushes,
// and past the first of them at most this many bytes of frames.
constexpr size_t c_parseAheadRecords = 64;
constexpr size_t c_parseAheadBytes = 256 * 1024;
// A delivery thread whose next frames came within this time of its last
// push counts them as a stream and polls for the consumer even for the last
// record it holds.
constexpr std::chrono::microseconds c_streamGap{200};

// The name of the delivery thread of a message type: what it takes in.
std::string laneThreadName(int type) {
  switch (type) {
    case NewTransactionPacket:
      return "tw-in-txs";
    case NewVotePacket:
      return "tw-in-votes";
    case NewBlockPacket:
      return "tw-in-blocks";
    case NewPunishPacket:
      return "tw-in-punish";
    case RequestSyncPacket:
      return "tw-in-syncreq";
    case ResponseSyncPacket:
      return "tw-in-syncresp";
    case SyncBlockPacket:
      return "tw-in-syncblock";
    case BlockInvPacket:
      return "tw-in-invs";
    case GetBlockPacket:
      return "tw-in-getblocks";
    default:
      return "tw-in-" + std::to_string(type);
  }
}

// "No bucket" in the halves of nodeToChange()'s result.
constexpr uint32_t c_noBucket = 0xffffffffu;

// What a frame adds on the wire around its body, and around a message (the
// body is the message and "\r\n").
constexpr size_t c_frameHeaderBytes = ZtTcpCodec::headerLength;
constexpr size_t c_messageFramingBytes = ZtTcpCodec::headerLength + 2;

// The message type of a serialised message: the last field 1 varint among
// its top-level fields, read without parsing the rest. Stops at the first
// field it cannot skip (such as the "\r\n" after a message in a frame).
int32_t frameType(const uint8_t* p, size_t n) {
  uint64_t type = 0;
  size_t pos = 0;
  auto varint = [&](uint64_t* out) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && pos < n; shift += 7) {
      const uint8_t b = p[pos++];
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        *out = v;
        return true;
      }
    }
    return false;
  };
  while (pos < n) {
    uint64_t key = 0;
    if (!varint(&key)) break;
    const uint64_t field = key >> 3;
    const int wire = static_cast<int>(key & 7);
    uint64_t v = 0;
    if (wire == 0) {
      if (!varint(&v)) break;
      if (field == 1) type = v;
    } else if (wire == 1) {
      if (n - pos < 8) break;
      pos += 8;
    } else if (wire == 2) {
      if (!varint(&v) || v > n - pos) break;
      pos += static_cast<size_t>(v);
    } else if (wire == 5) {
      if (n - pos < 4) break;
      pos += 4;
    } else {
      break;
    }
  }
  return validMessageType(static_cast<int64_t>(type));
}

// The block of a block message, read as NewBlockMsg reads it.
std::shared_ptr<core::Block> parseBlock(const unsigned char* data, int length) {
  return readBlockMessage(data, length > 0 ? static_cast<size_t>(length) : 0);
}

// The messages records are relayed in (type and ttl by kind).
NewTransactionMsg transactionMessage(const std::string& from,
                                     const std::shared_ptr<core::Transaction>& v) {
  return NewTransactionMsg(NewTransactionPacket, from, 0, v);
}
NewVoteMsg voteMessage(const std::string& from, const std::shared_ptr<core::Vote>& v) {
  return NewVoteMsg(NewVotePacket, from, 1, v);
}
NewPunishMsg punishMessage(const std::string& from, const std::shared_ptr<core::Punish>& v) {
  return NewPunishMsg(NewPunishPacket, from, 0, v);
}

using Data = const unsigned char*;
std::shared_ptr<core::Transaction> parseTransaction(Data d, int n) {
  return readTransactionMessage(d, n > 0 ? static_cast<size_t>(n) : 0);
}
std::shared_ptr<core::Vote> parseVote(Data d, int n) { return NewVoteMsg(d, n).vote; }
std::shared_ptr<core::Punish> parsePunish(Data d, int n) { return NewPunishMsg(d, n).punish; }

}  // namespace

Host::Host(const utils::bytes<64>& id, const std::vector<std::string>& bootstrap, uint16_t tcpPort,
           uint16_t udpPort, crypto::KeyFace* key, BlockChannel* inBlocks,
           HeaderChannel* inBlockInvs, HeaderChannel* inGetBlocks,
           TransactionChannel* inTransactions, VoteChannel* inVotes, PunishChannel* inPunishes,
           bool* stopFlag, HostOptions options)
    : m_options(std::move(options)),
      m_key(key),
      m_stopFlag(stopFlag),
      m_inBlocks(inBlocks),
      m_inBlockInvs(inBlockInvs),
      m_inGetBlocks(inGetBlocks),
      m_inTransactions(inTransactions),
      m_inVotes(inVotes),
      m_inPunishes(inPunishes),
      m_io(2),
      m_work(asio::make_work_guard(m_io)),
      m_acceptor(m_io),
      m_acceptRetry(m_io),
      m_renewTimer(m_io),
      m_udp(m_options.bindAddress, udpPort) {
  if (m_options.tls && m_options.tls->nodeId() != id) {
    throw std::invalid_argument("host: the TLS identity speaks for another node ID");
  }
  for (const auto& r : m_options.reserved) m_reserved.insert(r.toString(false));
  std::signal(SIGPIPE, SIG_IGN);
  const tcp::endpoint endpoint(asio::ip::make_address(m_options.bindAddress), tcpPort);
  m_acceptor.open(endpoint.protocol());
  m_acceptor.set_option(tcp::acceptor::reuse_address(true));
  m_acceptor.bind(endpoint);
  m_acceptor.listen(asio::socket_base::max_listen_connections);
  m_listenPort = m_acceptor.local_endpoint().port();
  // Bound now rather than at start, so that the enode URL carries the port
  // the system chose for a UDP port of 0.
  m_udp.start_listening();
  m_selfInfo =
      std::make_unique<NodeInfo>(id, m_options.advertisedAddress, listenPort(), m_udp.port());
  m_table = std::make_unique<Table>(m_selfInfo.get(), bootstrap, &m_udp, &m_tableEvents, key,
                                    &m_tableStop, m_options.table);
  m_discovery = std::make_unique<Discovery>(m_selfInfo.get(), m_table.get(), &m_udp);
  m_table->setPingObserver(
      [d = m_discovery.get()](const std::string& ip, uint16_t port) { d->notePingSent(ip, port); });
}

bool Host::isReserved(const utils::bytes<64>& id) const {
  return !m_reserved.empty() && m_reserved.count(id.toString(false)) != 0;
}

size_t Host::unreservedSessionsLocked() const {
  if (m_reserved.empty()) return m_sessions.size();
  size_t n = 0;
  for (const auto& e : m_sessions) n += m_reserved.count(e.first) == 0 ? 1 : 0;
  return n;
}

void Host::armCertificateRenewal() {
  if (!m_options.tls || m_stopping) return;
  m_renewTimer.expires_after(c_certificateRenewCheck);
  m_renewTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec || m_stopping) return;
    if (!m_options.tls->renewIfDue(std::time(nullptr))) {
      LOG(ERROR) << "Cannot renew the peer certificate: " << sslErrorText();
    }
    armCertificateRenewal();
  });
}

Host::~Host() { stop_network(); }

bool Host::addNode(const std::string& enode) {
  auto node = std::make_shared<Node>(enode);
  const NodeInfo& info = *node->nodeInfo;
  if (info.id == utils::bytes<64>() || info.id == m_selfInfo->id) return false;
  std::lock_guard<std::mutex> lock(m_nodesMutex);
  for (const auto& n : m_nodes) {
    if (n->nodeInfo->id == info.id) return false;
  }
  m_nodes.push_back(std::move(node));
  m_policyCv.notify_all();
  return true;
}

bool Host::setBlockSink(BlockSink sink) {
  if (m_started || m_stopping) return false;
  m_blockSink = std::move(sink);
  return true;
}

bool Host::start_network() {
  auto self = weak_from_this().lock();
  if (!self) {
    LOG(ERROR) << "A host must be owned by a shared pointer before it starts";
    return false;
  }
  if (m_stopping || m_started.exchange(true)) return false;
  m_udp.start_receiving();
  runAcceptor();
  asio::post(m_io, [this] { armCertificateRenewal(); });
  LOG(INFO) << "Listening on TCP port " << m_listenPort.load();
  m_discovery->start_handling(&m_udp);
  if (m_batches.transactions) {
    startBatchLane(NewTransactionPacket, m_batches.transactions, parseTransaction);
  } else {
    startLane(NewTransactionPacket, m_inTransactions, parseTransaction);
  }
  if (m_batches.votes) {
    startBatchLane(NewVotePacket, m_batches.votes, parseVote);
  } else {
    startLane(NewVotePacket, m_inVotes, parseVote);
  }
  startLane(NewBlockPacket, m_inBlocks, parseBlock);
  if (m_batches.punishes) {
    startBatchLane(NewPunishPacket, m_batches.punishes, parsePunish);
  } else {
    startLane(NewPunishPacket, m_inPunishes, parsePunish);
  }
  startLane(RequestSyncPacket, &inRequestSync, [](Data d, int n) { return RequestSyncMsg(d, n); });
  startLane(ResponseSyncPacket, &inResponseSync,
            [](Data d, int n) { return ResponseSyncMsg(d, n); });
  startLane(SyncBlockPacket, &inSyncBlocks, parseBlock);
  if (m_compactBlocks) {
    startLane(BlockInvPacket, m_compactBlocks,
              [](Data d, int n) { return readCompactBlock(d, static_cast<size_t>(n)); });
    startLane(GetBlockPacket, m_blockRequests,
              [](Data d, int n) { return readBlockRequest(d, static_cast<size_t>(n)); });
  } else {
    startLane(BlockInvPacket, m_inBlockInvs,
              [](Data d, int n) { return BlockInvMsg(d, n).header; });
    startLane(GetBlockPacket, m_inGetBlocks,
              [](Data d, int n) { return GetBlockMsg(d, n).header; });
  }
  const std::string& from = m_selfInfo->enode;
  if (m_options.relays.syncRequests)
    m_relayThreads.emplace_back([this, from] {
      dev::utils::setThreadName("tw-out-syncreq");
      relayLoop(
          &outSyncRequests, [&](const std::pair<std::shared_ptr<core::Blockheader>, bool>& v) {
            return std::make_unique<RequestSyncMsg>(RequestSyncPacket, from, 0, v.first, v.second);
          });
    });
  if (m_options.relays.blocks)
    m_relayThreads.emplace_back([this, from] {
      dev::utils::setThreadName("tw-out-blocks");
      relayLoop(&outBlocks, [&](const std::shared_ptr<core::Block>& v) {
        return std::make_unique<NewBlockMsg>(NewBlockPacket, from, 0, v);
      });
    });
  if (m_options.relays.blockInvs)
    m_relayThreads.emplace_back([this, from] {
      dev::utils::setThreadName("tw-out-invs");
      relayLoop(&outBlockInvs, [&](const std::shared_ptr<core::Blockheader>& v) {
        return std::make_unique<BlockInvMsg>(BlockInvPacket, from, 0, v);
      });
    });
  if (m_options.relays.transactions)
    m_relayThreads.emplace_back([this, from] {
      dev::utils::setThreadName("tw-out-txs");
      relayLoop(&outTransactions, [&](const std::shared_ptr<core::Transaction>& v) {
        return std::make_unique<NewTransactionMsg>(transactionMessage(from, v));
      });
    });
  if (m_options.relays.votes)
    m_relayThreads.emplace_back([this, from] {
      dev::utils::setThreadName("tw-out-votes");
      relayLoop(&outVotes, [&](const std::shared_ptr<core::Vote>& v) {
        return std::make_unique<NewVoteMsg>(voteMessage(from, v));
      });
    });
  if (m_options.relays.punishes)
    m_relayThreads.emplace_back([this, from] {
      dev::utils::setThreadName("tw-out-punish");
      relayLoop(&outPunishes, [&](const std::shared_ptr<core::Punish>& v) {
        return std::make_unique<NewPunishMsg>(punishMessage(from, v));
      });
    });
  m_tableEventThread = std::thread([this] {
    dev::utils::setThreadName("tw-table-events");
    tableEventLoop();
  });
  // A stop flag already set means the node wants neither new connections
  // nor the table's workers.
  if (m_stopFlag && *m_stopFlag) {
    m_tableStop = true;
  } else {
    m_policyThread = std::thread([this] {
      dev::utils::setThreadName("tw-peer-policy");
      policyLoop();
    });
  }
  m_table->start_work();
  m_ioThread = std::thread([this] {
    dev::utils::setThreadName("tw-p2p-io");
    for (;;) {
      try {
        m_io.run();
        return;
      } catch (const std::exception& e) {
        LOG(ERROR) << "I/O thread: " << e.what();
      }
    }
  });
  return true;
}

bool Host::setBatchQueues(const BatchQueues& queues) {
  if (m_started || m_stopping) return false;
  m_batches = queues;
  return true;
}

bool Host::setCompactChannels(CompactBlockChannel* compactBlocks,
                              BlockRequestChannel* blockRequests) {
  if (m_started || m_stopping || !compactBlocks || !blockRequests) return false;
  m_compactBlocks = compactBlocks;
  m_blockRequests = blockRequests;
  return true;
}

void Host::stop_network() {
  std::lock_guard<std::mutex> stopLock(m_stopMutex);
  if (m_stopped) return;
  m_stopped = true;
  m_stopping = true;
  m_tableStop = true;
  {
    std::lock_guard<std::mutex> lock(m_policyMutex);
    m_policyCv.notify_all();
  }
  // Discovery first: the table's workers end (closing the events channel,
  // which ends the events thread), then the transport's threads (closing
  // its channels, which ends the handler thread).
  m_table->stop();
  m_udp.stop();
  m_discovery->stop_handling();
  if (m_tableEventThread.joinable()) m_tableEventThread.join();
  for (Lane& lane : m_lanes) {
    std::lock_guard<std::mutex> lock(lane.mutex);
    lane.cv.notify_all();
  }
  outSyncRequests.close();
  outBlocks.close();
  outBlockInvs.close();
  outTransactions.close();
  outVotes.close();
  outPunishes.close();
  inRequestSync.close();
  inResponseSync.close();
  inSyncBlocks.close();

  if (m_ioThread.joinable()) {
    // Sockets are closed on the I/O thread; session endings are posted and
    // run before the final marker.
    std::promise<void> closed;
    asio::post(m_io, [this] { closeAllOnIoThread(); });
    asio::post(m_io, [&closed] { closed.set_value(); });
    closed.get_future().wait_for(std::chrono::seconds(5));
    m_work.reset();
    m_io.stop();
    m_ioThread.join();
    // Completions of operations aborted by the closing still hold sockets;
    // run them here so every session lets go of its socket before the I/O
    // context goes.
    m_io.restart();
    m_io.poll();
  } else {
    closeAllOnIoThread();
    m_work.reset();
    m_io.restart();
    m_io.poll();
  }
  for (auto& t : m_relayThreads) t.join();
  m_relayThreads.clear();
  if (m_policyThread.joinable()) m_policyThread.join();
  for (Lane& lane : m_lanes) {
    if (!lane.thread.joinable()) continue;
    // A delivery thread waiting for a consumer that never comes gets its
    // value taken back out of the channel.
    while (!lane.done) {
      if (lane.pushing && lane.unblock) lane.unblock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lane.thread.join();
    for (auto& item : lane.queue) release(lane, *item.first, item.second.second);
    lane.queue.clear();
  }
  std::lock_guard<std::mutex> hl(m_handshakesMutex);
  m_handshakes.clear();
  m_dialing.clear();
  std::lock_guard<std::mutex> sl(m_sessionsMutex);
  m_sessions.clear();
  m_inboxes.clear();
}

bool Host::removePeer(const std::string& enode) {
  const NodeInfo info(enode);
  if (info.id == utils::bytes<64>() || info.id == m_selfInfo->id) return false;
  const std::string hex = info.id.toString(false);
  SessionPtr session;
  std::vector<std::shared_ptr<Handshake>> handshakes;
  {
    std::lock_guard<std::mutex> hl(m_handshakesMutex);
    std::lock_guard<std::mutex> sl(m_sessionsMutex);
    m_removed.insert(hex);
    for (const auto& e : m_handshakes) {
      if (e.id != info.id) continue;
      if (auto h = e.handshake.lock()) handshakes.push_back(std::move(h));
    }
    auto it = m_sessions.find(hex);
    if (it != m_sessions.end()) session = it->second;
  }
  // A dial in flight ends at its handshake (onHandshakeSucceeded refuses it).
  if (session) session->close();
  if (!handshakes.empty()) {
    asio::post(m_io, [handshakes] {
      for (const auto& h : handshakes) h->cancel();
    });
  }
  return true;
}

bool Host::addPeer(const std::string& enode) {
  const NodeInfo info(enode);
  if (info.id == utils::bytes<64>() || info.id == m_selfInfo->id) return false;
  {
    std::lock_guard<std::mutex> hl(m_handshakesMutex);
    m_removed.erase(info.id.toString(false));
  }
  (void)addNode(enode);
  std::shared_ptr<Node> node;
  {
    std::lock_guard<std::mutex> lock(m_nodesMutex);
    for (const auto& n : m_nodes)
      if (n->nodeInfo->id == info.id) node = n;
  }
  if (node && !m_stopping) (void)startDial(node);
  return true;
}

bool Host::isRemoved(const utils::bytes<64>& id) const {
  std::lock_guard<std::mutex> hl(m_handshakesMutex);
  return m_removed.count(id.toString(false)) != 0;
}

void Host::closeAllOnIoThread() {
  boost::system::error_code ignored;
  m_acceptor.close(ignored);
  m_acceptRetry.cancel();
  m_renewTimer.cancel();
  std::vector<std::shared_ptr<Handshake>> handshakes;
  {
    std::lock_guard<std::mutex> lock(m_handshakesMutex);
    for (auto& e : m_handshakes) {
      if (auto h = e.handshake.lock()) handshakes.push_back(std::move(h));
    }
    m_handshakes.clear();
  }
  for (auto& h : handshakes) h->cancel();
  std::vector<SessionPtr> sessions;
  {
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    for (auto& e : m_sessions) sessions.push_back(e.second);
  }
  for (auto& s : sessions) s->close();
}

// Accepting.

void Host::runAcceptor() {
  if (m_stopping || !m_acceptor.is_open()) return;
  m_acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void Host::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (m_stopping || !m_acceptor.is_open() || ec == asio::error::operation_aborted) return;
  if (ec) {
    LOG(WARNING) << "Accept failed: " << ec.message();
    const bool exhausted = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
    if (exhausted) {
      m_acceptRetry.expires_after(m_options.acceptBackoff);
      m_acceptRetry.async_wait([this](const boost::system::error_code& e) {
        if (!e) runAcceptor();
      });
    } else {
      runAcceptor();
    }
    return;
  }
  auto connection = std::make_shared<TCPSocket>(std::move(socket));
  boost::system::error_code addressError;
  const auto remote = connection->ref().remote_endpoint(addressError);
  const std::string address = addressError ? std::string() : remote.address().to_string();
  const size_t limit = static_cast<size_t>(m_options.outboundTarget * m_options.inboundFactor);
  // Who it is shows only in its handshake: there is room for every reserved
  // peer beyond the limit, and admit() keeps the others to the limit.
  bool refuse = peerCount() > limit + m_reserved.size();
  std::shared_ptr<Handshake> handshake;
  if (!refuse) {
    std::lock_guard<std::mutex> lock(m_handshakesMutex);
    size_t inbound = 0;
    size_t fromAddress = 0;
    for (const auto& e : m_handshakes) {
      if (e.originated) continue;
      ++inbound;
      fromAddress += e.address == address ? 1 : 0;
    }
    if (inbound >= m_options.maxPendingHandshakes) {
      refuse = true;
    } else if (fromAddress >= m_options.maxPendingPerAddress) {
      refuse = true;
      LOG_LIMITED_FROM(INFO, "pending per address", address)
          << "Refusing a connection from " << address << ": " << fromAddress
          << " handshakes from that address are pending";
    } else {
      handshake =
          std::make_shared<Handshake>(handshakeOwner(), connection, m_options.handshakeStepTime);
      m_handshakes.push_front(
          {handshake, handshake.get(), utils::bytes<64>(), false, nullptr, address});
    }
  }
  if (refuse) {
    connection->close();
  } else {
    boost::system::error_code ignored;
    connection->ref().set_option(tcp::no_delay(true), ignored);
    if (m_options.tls) connection->enableTls(*m_options.tls);
    handshake->start();
  }
  runAcceptor();
}

// Dialling.

void Host::connect(const std::shared_ptr<Node>& node) {
  const std::shared_ptr<NodeInfo> info = node->nodeInfo;
  const std::string hex = info->id.toString(false);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(info->ip, ec);
  if (ec || m_stopping) {
    std::lock_guard<std::mutex> lock(m_handshakesMutex);
    m_dialing.erase(hex);
    return;
  }
  auto socket = std::make_shared<tcp::socket>(m_io);
  auto timer = std::make_shared<asio::steady_timer>(m_io, m_options.connectTimeout);
  timer->async_wait([socket](const boost::system::error_code& e) {
    if (e) return;
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  socket->async_connect(tcp::endpoint(address, info->tcpPort), [self = this, socket, timer, node,
                                                                info, hex](
                                                                   const boost::system::error_code&
                                                                       e) {
    timer->cancel();
    node->lastConnect.store(std::chrono::system_clock::now());
    std::shared_ptr<Handshake> handshake;
    {
      std::lock_guard<std::mutex> lock(self->m_handshakesMutex);
      self->m_dialing.erase(hex);
      size_t dials = self->m_dialing.size();
      for (const auto& p : self->m_handshakes) dials += p.originated ? 1 : 0;
      if (!e && !self->m_stopping && dials < self->m_options.maxPendingDials) {
        auto connection = std::make_shared<TCPSocket>(std::move(*socket));
        boost::system::error_code ignored;
        connection->ref().set_option(tcp::no_delay(true), ignored);
        if (self->m_options.tls) connection->enableTls(*self->m_options.tls);
        handshake = std::make_shared<Handshake>(self->handshakeOwner(), connection, info->id,
                                                self->m_options.handshakeStepTime);
        self->m_handshakes.push_front({handshake, handshake.get(), info->id, true, info, info->ip});
      }
    }
    if (e) {
      if (!self->m_stopping) LOG(ERROR) << "Connection failed to node " << node->info();
      return;
    }
    if (!handshake) {
      boost::system::error_code ignored;
      socket->close(ignored);
      return;
    }
    handshake->start();
  });
}

void Host::policyLoop() {
  while (!m_stopping) {
    connectRound();
    std::unique_lock<std::mutex> lock(m_policyMutex);
    m_policyCv.wait_for(lock, m_options.policyInterval, [this] { return m_stopping.load(); });
  }
}

void Host::connectRound() {
  if (m_stopping) return;
  dialAddedNodes();
  const uint64_t change = nodeToChange();
  const auto connectBucket = static_cast<uint32_t>(change >> 32);
  const auto dropBucket = static_cast<uint32_t>(change);
  if (connectBucket == c_noBucket) return;
  const auto node = nodeToConnect(connectBucket);
  if (!node) return;
  if (dropBucket != c_noBucket) {
    // Nodes given to addNode() are kept; without another session in the
    // bucket nothing is swapped.
    std::unordered_set<std::string> added;
    {
      std::lock_guard<std::mutex> lock(m_nodesMutex);
      for (const auto& n : m_nodes) added.insert(n->nodeInfo->id.toString(false));
    }
    SessionPtr victim;
    {
      std::lock_guard<std::mutex> lock(m_sessionsMutex);
      for (const auto& e : m_sessions) {
        const SessionPtr& s = e.second;
        if (s->outbound && s->isOpen() && Table::bucketIndexAtDistance(s->distance) == dropBucket &&
            added.count(e.first) == 0 && m_reserved.count(e.first) == 0) {
          victim = s;
          break;
        }
      }
    }
    if (!victim) return;
    victim->close();
  }
  (void)startDial(*node);
}

uint64_t Host::nodeToChange() {
  std::array<int, c_bucketCount> have{};
  int outbound = 0;
  {
    // Sessions, and the dials and handshakes that will become sessions.
    std::unordered_set<std::string> counted;
    std::vector<utils::bytes<64>> pending;
    std::lock_guard<std::mutex> hl(m_handshakesMutex);
    std::lock_guard<std::mutex> sl(m_sessionsMutex);
    for (const auto& e : m_sessions) {
      if (!e.second->outbound || !e.second->isOpen()) continue;
      ++have[Table::bucketIndexAtDistance(e.second->distance)];
      ++outbound;
      counted.insert(e.first);
    }
    for (const auto& e : m_handshakes) {
      if (!e.originated || e.handshake.expired()) continue;
      if (counted.insert(e.id.toString(false)).second) pending.push_back(e.id);
    }
    for (const auto& hex : m_dialing) {
      if (counted.insert(hex).second) pending.push_back(utils::bytes<64>(hex));
    }
    for (const auto& id : pending) {
      ++have[Table::bucketIndexAtDistance(logDist(m_key, id, m_selfInfo->id))];
      ++outbound;
    }
  }
  const std::vector<int> want =
      m_table->nodeCountBucketWanted(static_cast<unsigned>(m_options.outboundTarget));
  uint32_t drop = c_noBucket;
  uint32_t connect = c_noBucket;
  for (uint32_t i = 0; i < c_bucketCount; ++i) {
    if (outbound >= m_options.outboundTarget && drop == c_noBucket && have[i] > want[i]) {
      drop = i;
      continue;
    }
    if (connect == c_noBucket && have[i] < want[i] && nodeToConnect(i)) connect = i;
  }
  return (uint64_t{connect} << 32) | drop;
}

std::optional<std::shared_ptr<Node>> Host::nodeToConnect(unsigned bucket) {
  Bucket* b = m_table->bucket(bucket);
  if (b == nullptr) return std::nullopt;
  std::vector<std::shared_ptr<Node>> entries;
  {
    std::lock_guard<std::mutex> lock(b->entriesMutex);
    entries = b->entries;
  }
  const auto now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> hl(m_handshakesMutex);
  std::lock_guard<std::mutex> sl(m_sessionsMutex);
  for (const auto& node : entries) {
    if (now - node->lastConnect.load() < m_options.connectCooldown) continue;
    const utils::bytes<64>& id = node->nodeInfo->id;
    const std::string hex = id.toString(false);
    if (m_dialing.count(hex) || m_sessions.count(hex) || m_removed.count(hex)) continue;
    bool pending = false;
    for (const auto& e : m_handshakes) pending = pending || (e.id == id && !e.handshake.expired());
    if (!pending) return node;
  }
  return std::nullopt;
}

bool Host::startDial(const std::shared_ptr<Node>& node) {
  const utils::bytes<64>& id = node->nodeInfo->id;
  const std::string hex = id.toString(false);
  {
    std::lock_guard<std::mutex> hl(m_handshakesMutex);
    std::lock_guard<std::mutex> sl(m_sessionsMutex);
    if (m_stopping || m_dialing.count(hex) || m_sessions.count(hex) || m_removed.count(hex))
      return false;
    for (const auto& e : m_handshakes) {
      if (e.id == id && !e.handshake.expired()) return false;
    }
    m_dialing.insert(hex);
  }
  asio::post(m_io, [this, node] { connect(node); });
  return true;
}

void Host::dialAddedNodes() {
  std::vector<std::shared_ptr<Node>> nodes;
  {
    std::lock_guard<std::mutex> lock(m_nodesMutex);
    nodes = m_nodes;
  }
  const auto now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> hl(m_handshakesMutex);
  std::lock_guard<std::mutex> sl(m_sessionsMutex);
  long outbound = static_cast<long>(m_dialing.size());
  for (const auto& e : m_handshakes) outbound += e.originated ? 1 : 0;
  for (const auto& s : m_sessions) outbound += s.second->outbound ? 1 : 0;
  for (const auto& node : nodes) {
    if (m_stopping) break;
    const utils::bytes<64>& id = node->nodeInfo->id;
    const std::string hex = id.toString(false);
    // Reserved peers are dialled beyond the target.
    if (outbound >= m_options.outboundTarget && m_reserved.count(hex) == 0) continue;
    if (now - node->lastConnect.load() < m_options.connectCooldown) continue;
    if (m_dialing.count(hex) || m_sessions.count(hex) || m_removed.count(hex)) continue;
    bool pending = false;
    for (const auto& e : m_handshakes) pending = pending || e.id == id;
    if (pending) continue;
    m_dialing.insert(hex);
    ++outbound;
    asio::post(m_io, [this, node] { connect(node); });
  }
}

// Discovery.

void Host::handle_udp_package(const SerializedMessage& payload, const std::string& ip, int port) {
  m_discovery->handle_udp_package(payload, ip, port);
}

void Host::tableEventLoop() {
  NodeTableEvent event;
  while (m_tableEvents.pop(event) == channel_op_status::success) {
    event = NodeTableEvent();
    m_tableEventCount.fetch_add(1);
  }
}

// Handshakes.

bool Host::admit(Handshake& handshake, const std::string& auth, int& reason) {
  NodeInfo info(auth);
  if (info.id == utils::bytes<64>()) return false;
  if (info.id == m_selfInfo->id) {
    reason = DuplicateConnect;
    return false;
  }
  const std::string hex = info.id.toString(false);
  // A session of this ID learns of its peer's close only once it has read
  // everything before it (if it stopped reading, only now and then); a peer
  // that reconnects is not refused for it.
  SessionPtr existing;
  {
    std::lock_guard<std::mutex> sl(m_sessionsMutex);
    auto it = m_sessions.find(hex);
    if (it != m_sessions.end()) existing = it->second;
  }
  if (existing) (void)existing->endIfPeerGone();
  // Of two connections dialled at once, the one dialled by the smaller ID
  // stays; both ends decide alike.
  const bool theirDialWins = info.id < m_selfInfo->id;
  std::lock_guard<std::mutex> hl(m_handshakesMutex);
  std::lock_guard<std::mutex> sl(m_sessionsMutex);
  if (m_removed.count(hex) != 0) {
    reason = DisconnectRequested;
    return false;
  }
  bool taken = m_sessions.count(hex) > 0 || (m_dialing.count(hex) > 0 && !theirDialWins);
  PendingHandshake* mine = nullptr;
  for (auto& e : m_handshakes) {
    if (e.raw == &handshake) {
      mine = &e;
    } else if (e.id == info.id && !(e.originated && theirDialWins)) {
      taken = true;
    }
  }
  if (taken || !mine) {
    reason = DuplicateConnect;
    return false;
  }
  const size_t limit = static_cast<size_t>(m_options.outboundTarget * m_options.inboundFactor);
  if (m_reserved.count(hex) == 0 && unreservedSessionsLocked() > limit) {
    reason = DisconnectRequested;
    handshake.setFailureDetail("no room for node " + hex + " (" +
                               std::to_string(m_sessions.size()) + " sessions)");
    return false;
  }
  handshake.remoteId = info.id;
  mine->id = info.id;
  mine->info = std::make_shared<NodeInfo>(info);
  return true;
}

void Host::onHandshakeSucceeded(const std::shared_ptr<Handshake>& handshake) {
  std::shared_ptr<NodeInfo> info;
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(m_handshakesMutex);
    for (auto& e : m_handshakes) {
      if (e.raw == handshake.get()) info = e.info;
    }
    removed = info && m_removed.count(info->id.toString(false)) != 0;
  }
  if (!info || removed || m_stopping) {
    handshake->socket()->close();
    return;
  }
  const unsigned distance = m_key ? logDist(m_key, info->id, m_selfInfo->id) : 0;
  const std::string hex = info->id.toString(false);
  SessionPtr session;
  {
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    auto& slot = m_sessions[hex];
    if (slot) {
      // A session for this peer came up first; it stays.
      handshake->socket()->close();
      return;
    }
    // The peer's inbox outlives its sessions while their frames are held.
    for (auto it = m_inboxes.begin(); it != m_inboxes.end();) {
      it = it->second.expired() ? m_inboxes.erase(it) : std::next(it);
    }
    auto inbox = m_inboxes[hex].lock();
    if (!inbox) {
      inbox = std::make_shared<SessionInbox>(m_options.session.inboxFrames,
                                             m_options.session.inboxBytes);
      m_inboxes[hex] = inbox;
    }
    session = std::make_shared<Session>(sessionOwner(), handshake->socket(), *info,
                                        handshake->originated(), distance, m_options.session,
                                        std::move(inbox));
    slot = session;
  }
  if (handshake->socket()->isTls()) {
    // The table keeps the endpoint this node was proven at: the one dialled,
    // or the address it connected from with the UDP port it announced.
    std::string ip = info->ip;
    if (!handshake->originated()) {
      boost::system::error_code ec;
      const auto remote = handshake->socket()->ref().remote_endpoint(ec);
      if (!ec) ip = remote.address().to_string();
    }
    m_table->pin(info->id, ip, info->udpPort);
  }
  session->start();
}

void Host::onHandshakeCompleted(Handshake* handshake) {
  std::shared_ptr<NodeInfo> misdialled;
  {
    std::lock_guard<std::mutex> lock(m_handshakesMutex);
    for (const auto& e : m_handshakes) {
      if (e.raw != handshake || !e.originated || !e.info) continue;
      const utils::bytes<64>& proven = handshake->provenId();
      if (proven != utils::bytes<64>() && proven != e.info->id) misdialled = e.info;
    }
    m_handshakes.remove_if([handshake](const PendingHandshake& e) {
      return e.raw == handshake || e.handshake.expired();
    });
  }
  // The endpoint answers for another node: the table stops sending dials
  // for this ID there.
  if (misdialled) m_table->refuseEndpoint(*misdialled);
}

// Sessions.

bool Host::onSessionFrame(const SessionPtr& session, Frame& frame) {
  const int32_t type = frameType(frame.first.get(), frame.second);
  // A type without a lane (no consumer takes it) is counted and dropped
  // unread, as the types the host ignores are.
  if (type < NewTransactionPacket || m_stopping || !m_lanes[type].served) {
    m_messagesIn.fetch_add(1, std::memory_order_relaxed);
    m_bytesIn.fetch_add(c_frameHeaderBytes + frame.second, std::memory_order_relaxed);
    session->frameConsumed(frame.second);
    frame = Frame();
    return true;
  }
  Lane& lane = m_lanes[type];
  const size_t length = frame.second;
  auto fits = [&] {
    const size_t held = lane.bytes.load();
    return held == 0 || held + length <= m_options.laneBytes;
  };
  // Transactions are shed rather than held (see the header). Only this
  // thread adds to a lane, so a frame that fits now still fits below.
  if (type == NewTransactionPacket && !fits()) {
    m_messagesIn.fetch_add(1, std::memory_order_relaxed);
    m_bytesIn.fetch_add(c_frameHeaderBytes + length, std::memory_order_relaxed);
    m_transactionFramesShed.fetch_add(1, std::memory_order_relaxed);
    session->frameConsumed(length);
    frame = Frame();
    return true;
  }
  bool wasEmpty = false;
  {
    std::lock_guard<std::mutex> lock(lane.mutex);
    if (!fits()) {
      // The session keeps the frame until release() makes room; pairs with
      // release(), which either sees the waiter or made room before the
      // second look.
      lane.waiting.push_back(session);
      lane.hasWaiting.store(true);
      if (!fits()) return false;
      lane.waiting.pop_back();
      lane.hasWaiting.store(!lane.waiting.empty());
    }
    lane.bytes.fetch_add(length);
    wasEmpty = lane.queue.empty();
    lane.queue.emplace_back(session, std::move(frame));
  }
  m_messagesIn.fetch_add(1, std::memory_order_relaxed);
  m_bytesIn.fetch_add(c_frameHeaderBytes + length, std::memory_order_relaxed);
  // A lane that has work queued is not waiting: it takes this frame with
  // the rest when it is done.
  if (wasEmpty) lane.cv.notify_one();
  return true;
}

void Host::release(Lane& lane, Session& session, size_t bytes) {
  session.frameConsumed(bytes);
  lane.bytes.fetch_sub(bytes);
  if (!lane.hasWaiting.load()) return;
  std::vector<std::weak_ptr<Session>> waiting;
  {
    std::lock_guard<std::mutex> lock(lane.mutex);
    waiting.swap(lane.waiting);
    lane.hasWaiting.store(false);
  }
  for (auto& w : waiting) {
    if (auto s = w.lock()) s->wake();
  }
}

void Host::onSessionDisconnect(const SessionPtr& session) {
  const std::string hex = session->remoteInfo.id.toString(false);
  LOG_LIMITED_FROM(INFO, "closed session", hex)
      << m_selfInfo->udpPort << "close conn with port: " << session->remoteInfo.udpPort
      << ", id: " << hex << " due to Host::onSessionDisconnect";
  bool wasMapped = false;
  {
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    auto it = m_sessions.find(hex);
    if (it != m_sessions.end() && it->second == session) {
      m_sessions.erase(it);
      wasMapped = true;
    }
  }
  if (wasMapped && m_options.tls) m_table->unpin(session->remoteId());
  // Its frames still queued are dropped; the delivery threads skip those
  // they have taken already.
  for (Lane& lane : m_lanes) {
    std::vector<size_t> dropped;
    {
      std::lock_guard<std::mutex> lock(lane.mutex);
      auto& q = lane.queue;
      auto kept = std::remove_if(q.begin(), q.end(), [&](const std::pair<SessionPtr, Frame>& e) {
        if (e.first != session) return false;
        dropped.push_back(e.second.second);
        return true;
      });
      q.erase(kept, q.end());
      // Nor does it wait for room any more.
      auto& w = lane.waiting;
      w.erase(std::remove_if(w.begin(), w.end(),
                             [&](const std::weak_ptr<Session>& e) {
                               const auto s = e.lock();
                               return !s || s == session;
                             }),
              w.end());
      lane.hasWaiting.store(!w.empty());
    }
    for (size_t bytes : dropped) release(lane, *session, bytes);
  }
}

template <typename T, typename Parse>
void Host::startLane(int type, Channel<T>* channel, Parse parse) {
  Lane& lane = m_lanes[type];
  // Nobody takes what a null channel would carry: no thread.
  if (channel == nullptr && !(type == NewBlockPacket && m_blockSink)) return;
  lane.served = true;
  // The host's own channels are closed by stop_network(), which ends a push;
  // the others get the value taken back.
  if constexpr (std::is_default_constructible_v<T>) {
    if (channel) {
      lane.unblock = [channel] {
        T ignored;
        (void)channel->pop_wait_for(ignored, std::chrono::milliseconds(1));
      };
    }
  }
  lane.thread = std::thread([this, type, channel, parse] {
    dev::utils::setThreadName(laneThreadName(type));
    // Waits for the consumer by polling first: see SpinningScheduler.
    m_lanes[type].scheduler = SpinningScheduler::install();
    laneLoop(type, channel, parse);
    m_lanes[type].done = true;
  });
}

// Takes a window of records off the front of the queue: every record of a
// window is parsed first and then pushed, one after another, so that a
// consumer that keeps up finds the next record waiting when it comes back for
// it. A window holds at most c_parseAheadRecords records and, past its first,
// c_parseAheadBytes of frames. Records still queued stay where
// onSessionDisconnect() can drop them.
template <typename T, typename Parse>
void Host::laneLoop(int type, Channel<T>* channel, Parse parse) {
  Lane& lane = m_lanes[type];
  std::vector<std::pair<SessionPtr, Frame>> window;
  window.reserve(c_parseAheadRecords);
  std::vector<T> parsed;
  parsed.reserve(c_parseAheadRecords);
  // The window index of each parsed record.
  std::vector<size_t> origin;
  origin.reserve(c_parseAheadRecords);
  for (;;) {
    window.clear();
    parsed.clear();
    origin.clear();
    const auto idleFrom = std::chrono::steady_clock::now();
    takeWindow(lane, c_parseAheadRecords, c_parseAheadBytes, window);
    if (window.empty()) return;
    // Records that follow each other within c_streamGap form a stream.
    const bool streaming = std::chrono::steady_clock::now() - idleFrom < c_streamGap;
    for (size_t i = 0; i < window.size(); ++i) {
      auto& item = window[i];
      const size_t length = item.second.second;
      if (!item.first->isOpen()) {
        // The frames of a session that has ended are dropped unparsed.
        release(lane, *item.first, length);
        item.first.reset();
        continue;
      }
      // What the record's decoder logs counts for the peer that sent it.
      const utils::LogPeerScope scope(item.first->remoteId().toString(false));
      parsed.push_back(
          std::make_pair(item.first, parse(item.second.first.get(), static_cast<int>(length))));
      origin.push_back(i);
      // The frame's memory goes now, not with the window; its length stays
      // for release().
      item.second.first.reset();
    }
    for (size_t i = 0; i < parsed.size(); ++i) {
      auto& item = window[origin[i]];
      const SessionPtr session = std::move(item.first);
      // Polls for the consumer only while more records wait or are likely
      // to come.
      bool more = streaming || i + 1 < parsed.size();
      if (!more) {
        std::lock_guard<std::mutex> lock(lane.mutex);
        more = !lane.queue.empty();
      }
      lane.scheduler->setPolling(more);
      if (!m_stopping && session->isOpen()) push(type, channel, std::move(parsed[i]));
      release(lane, *session, item.second.second);
    }
    if (m_stopping) return;
  }
}

void Host::takeWindow(Lane& lane, size_t records, size_t bytes,
                      std::vector<std::pair<SessionPtr, Frame>>& window) {
  std::unique_lock<std::mutex> lock(lane.mutex);
  lane.cv.wait(lock, [&] { return m_stopping || !lane.queue.empty(); });
  if (m_stopping) return;
  size_t taken = 0;
  while (!lane.queue.empty() && window.size() < records &&
         (window.empty() || taken + lane.queue.front().second.second <= bytes)) {
    taken += lane.queue.front().second.second;
    window.push_back(std::move(lane.queue.front()));
    lane.queue.pop_front();
  }
}

template <typename T, typename Parse>
void Host::startBatchLane(int type, BatchQueue<T>* queue, Parse parse) {
  Lane& lane = m_lanes[type];
  lane.served = true;
  lane.unblock = [queue] { queue->takeBack(); };
  lane.thread = std::thread([this, type, queue, parse] {
    dev::utils::setThreadName(laneThreadName(type));
    batchLaneLoop<T>(type, queue, parse);
    m_lanes[type].done = true;
  });
}

// Takes whatever is queued, parses it and hands it over as one burst: the
// consumer is woken once per burst, and while it works on one the next
// gathers in the queue. The frames' bytes are released only once the burst
// is taken, so a consumer that does not take holds the lane and the peers'
// inboxes to their bounds as a record consumer does.
template <typename T, typename Parse>
void Host::batchLaneLoop(int type, BatchQueue<T>* queue, Parse parse) {
  Lane& lane = m_lanes[type];
  std::vector<std::pair<SessionPtr, Frame>> window;
  window.reserve(c_batchRecords);
  for (;;) {
    window.clear();
    takeWindow(lane, c_batchRecords, c_batchBytes, window);
    if (window.empty()) return;
    RecordBatch<T> batch;
    batch.reserve(window.size());
    for (auto& item : window) {
      // The frames of a session that has ended are dropped unparsed.
      if (item.first->isOpen()) {
        const utils::LogPeerScope scope(item.first->remoteId().toString(false));
        std::shared_ptr<T> record =
            parse(item.second.first.get(), static_cast<int>(item.second.second));
        if (record) batch.emplace_back(item.first, std::move(record));
      }
      item.second.first.reset();
    }
    if (!batch.empty() && !m_stopping) {
      lane.pushing = true;
      (void)queue->push(std::move(batch));
      lane.pushing = false;
    }
    for (auto& item : window) release(lane, *item.first, item.second.second);
    if (m_stopping) return;
  }
}

// A plain push: the timed push of unbuffered channels can report a timeout
// for a value the consumer has already taken (and then leaves it a dangling
// slot), so it is not used.
template <typename T>
void Host::push(int type, Channel<T>* channel, T value) {
  if constexpr (std::is_same_v<T, std::pair<SessionPtr, std::shared_ptr<core::Block>>>) {
    if (type == NewBlockPacket && m_blockSink) {
      if (!m_stopping) m_blockSink(std::move(value.first), std::move(value.second));
      return;
    }
  }
  if (!channel || m_stopping) return;
  Lane& lane = m_lanes[type];
  lane.pushing = true;
  (void)channel->push(std::move(value));
  lane.pushing = false;
}

// Sending.

template <typename T, typename Build>
void Host::relayLoop(Channel<T>* channel, Build build) {
  T value;
  while (channel->pop(value) == channel_op_status::success) {
    auto message = build(value);
    tcpBroadcast(*message);
  }
}

void Host::tcpBroadcast(Message& message) {
  message.from = m_selfInfo->enode;
  const SerializedMessage bytes = message.serialized();
  std::vector<SessionPtr> sessions;
  {
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    sessions.reserve(m_sessions.size());
    for (auto& e : m_sessions) sessions.push_back(e.second);
  }
  for (auto& s : sessions) {
    if (!s->send(bytes)) continue;
    m_messagesOut.fetch_add(1, std::memory_order_relaxed);
    m_bytesOut.fetch_add(c_messageFramingBytes + bytes.second, std::memory_order_relaxed);
  }
}

template <typename T, typename Build>
void Host::broadcastAll(const std::vector<std::shared_ptr<T>>& records, Build build,
                        const Holders* holders) {
  if (records.empty()) return;
  const std::string& from = m_selfInfo->enode;
  std::vector<SerializedMessage> messages;
  messages.reserve(records.size());
  for (const auto& record : records) messages.push_back(build(from, record).serialized());
  std::vector<SessionPtr> sessions;
  {
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    sessions.reserve(m_sessions.size());
    for (auto& e : m_sessions) sessions.push_back(e.second);
  }
  // A session wakes its I/O work for the first message only; the rest join
  // the same write.
  std::vector<uint8_t> held;
  for (auto& s : sessions) {
    held.assign(messages.size(), 0);
    if (holders != nullptr) {
      for (const auto& holder : *holders) {
        if (holder.second == s.get() && holder.first < held.size()) held[holder.first] = 1;
      }
    }
    uint64_t sent = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (held[i] != 0) continue;
      if (!s->send(messages[i])) break;
      ++sent;
      bytes += c_messageFramingBytes + messages[i].second;
    }
    m_messagesOut.fetch_add(sent, std::memory_order_relaxed);
    m_bytesOut.fetch_add(bytes, std::memory_order_relaxed);
  }
}

void Host::broadcast(const std::vector<std::shared_ptr<core::Transaction>>& transactions) {
  broadcastAll(transactions, transactionMessage);
}

void Host::broadcast(const std::vector<std::shared_ptr<core::Vote>>& votes) {
  broadcastAll(votes, voteMessage);
}

void Host::broadcast(const std::vector<std::shared_ptr<core::Punish>>& punishes) {
  broadcastAll(punishes, punishMessage);
}

void Host::broadcast(const std::vector<std::shared_ptr<core::Transaction>>& transactions,
                     const Holders& holders) {
  broadcastAll(transactions, transactionMessage, &holders);
}

void Host::broadcast(const std::vector<std::shared_ptr<core::Vote>>& votes,
                     const Holders& holders) {
  broadcastAll(votes, voteMessage, &holders);
}

void Host::broadcast(const std::vector<std::shared_ptr<core::Punish>>& punishes,
                     const Holders& holders) {
  broadcastAll(punishes, punishMessage, &holders);
}

bool Host::tcpSend(const SessionPtr& session, Message& message) const {
  if (!session) return false;
  message.from = m_selfInfo->enode;
  return sendSerialized(session, message.serialized());
}

bool Host::sendSerialized(const SessionPtr& session, const SerializedMessage& bytes) const {
  if (!session || !session->send(bytes)) return false;
  m_messagesOut.fetch_add(1, std::memory_order_relaxed);
  m_bytesOut.fetch_add(c_messageFramingBytes + bytes.second, std::memory_order_relaxed);
  return true;
}

// Lookups and counters.

std::optional<SessionPtr> Host::peerSession(const utils::bytes<64>& id) const {
  if (id == utils::bytes<64>()) return std::nullopt;
  std::lock_guard<std::mutex> lock(m_sessionsMutex);
  auto it = m_sessions.find(id.toString(false));
  if (it == m_sessions.end()) return std::nullopt;
  return it->second;
}

bool Host::havePeerSession(const utils::bytes<64>& id) const { return peerSession(id).has_value(); }

bool Host::isHandshaking(const utils::bytes<64>& id) const {
  std::lock_guard<std::mutex> lock(m_handshakesMutex);
  for (const auto& e : m_handshakes) {
    if (e.id == id && !e.handshake.expired()) return true;
  }
  return false;
}

size_t Host::peerCount() const {
  std::lock_guard<std::mutex> lock(m_sessionsMutex);
  return m_sessions.size();
}

size_t Host::egressPeerCount() const { return outboundSessions().size(); }

size_t Host::ingressPeerCount() const {
  std::lock_guard<std::mutex> lock(m_sessionsMutex);
  size_t n = 0;
  for (const auto& e : m_sessions) n += e.second->outbound ? 0 : 1;
  return n;
}

size_t Host::pendingHandshakes() const {
  std::lock_guard<std::mutex> lock(m_handshakesMutex);
  return m_handshakes.size();
}

size_t Host::deliveryBytes() const {
  size_t n = 0;
  for (const Lane& lane : m_lanes) n += lane.bytes.load();
  return n;
}

HostTraffic Host::traffic() const {
  HostTraffic t;
  t.bytesIn = m_bytesIn.load(std::memory_order_relaxed);
  t.messagesIn = m_messagesIn.load(std::memory_order_relaxed);
  t.bytesOut = m_bytesOut.load(std::memory_order_relaxed);
  t.messagesOut = m_messagesOut.load(std::memory_order_relaxed);
  t.transactionFramesShed = m_transactionFramesShed.load(std::memory_order_relaxed);
  return t;
}

size_t Host::queuedBytes() const {
  std::lock_guard<std::mutex> lock(m_sessionsMutex);
  size_t n = 0;
  for (const auto& e : m_sessions) n += e.second->queuedBytes();
  return n;
}

std::vector<SessionPtr> Host::sessions() const {
  std::lock_guard<std::mutex> lock(m_sessionsMutex);
  std::vector<SessionPtr> out;
  out.reserve(m_sessions.size());
  for (const auto& e : m_sessions) out.push_back(e.second);
  return out;
}

std::vector<SessionPtr> Host::outboundSessions() const {
  std::lock_guard<std::mutex> lock(m_sessionsMutex);
  std::vector<SessionPtr> out;
  for (const auto& e : m_sessions) {
    if (e.second->outbound) out.push_back(e.second);
  }
  return out;
}

}  // namespace p2p
}  // namespace dev
