#include "p2p/host.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/class.pb.h"
#include "proto/message.pb.h"
#include "tests/p2p/HostHarness.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawPeer.h"
#include "utils/LogLimiter.h"

using namespace dev::p2p;
using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Punish;
using dev::core::Transaction;
using dev::core::Vote;
using p2ptest::fastOptions;
using p2ptest::HostHarness;
using p2ptest::testId;
using testsupport::eventually;
using testsupport::LogCapture;
using testsupport::RawListener;
using testsupport::RawPeer;
using namespace std::chrono_literals;

namespace {

constexpr auto c_wait = 10s;

template <typename R>
std::string wire(const R& record) {
  std::unique_ptr<google::protobuf::Message> proto(record.toProto(true));
  return proto->SerializeAsString();
}

template <size_t N>
dev::utils::bytes<N> filled(uint8_t v) {
  dev::utils::bytes<N> b;
  for (auto& x : b) x = v;
  return b;
}

std::shared_ptr<Transaction> transaction(uint8_t tag) {
  auto t = std::make_shared<Transaction>();
  t->timestamp = 9;
  t->publicKey = filled<64>(tag);
  t->hash = filled<32>(tag);
  t->signature = filled<64>(0x03);
  t->data = filled<64>(0x04);
  return t;
}

std::shared_ptr<Vote> vote() {
  auto v = std::make_shared<Vote>();
  v->timestamp = 1;
  v->publicKey = filled<64>(0x11);
  v->hash = filled<32>(0x22);
  v->number = "ab";
  return v;
}

std::shared_ptr<Blockheader> header(uint8_t tag) {
  auto h = std::make_shared<Blockheader>(1, 2, filled<64>(tag));
  // A fixed time, so that two headers of one tag are the same bytes.
  h->setTimestamp(1700000000000ull);
  h->setHash(filled<32>(tag));
  return h;
}

std::shared_ptr<Punish> punish() {
  auto p = std::make_shared<Punish>(filled<32>(0x0a), filled<64>(0x0b), filled<32>(0x0c),
                                    filled<64>(0x0d));
  // A fixed time (a new punishment carries the current one), so that two
  // punishments made a millisecond apart are the same bytes.
  p->timestamp = 1700000000000ull;
  return p;
}

std::shared_ptr<Block> block(uint8_t tag) {
  auto b = std::make_shared<Block>(*header(tag));
  b->setTransactions({transaction(tag)});
  return b;
}

template <typename C, typename V>
bool pop(C& channel, V& out, std::chrono::milliseconds timeout = c_wait) {
  return channel.pop_wait_for(out, timeout) == boost::fibers::channel_op_status::success;
}

template <typename T>
bool pop(BatchQueue<T>& queue, RecordBatch<T>& out, std::chrono::milliseconds timeout = c_wait) {
  return queue.popWaitFor(out, timeout);
}

// A length of 1 to 16383 as a protocol-buffer varint.
std::string varint(size_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  return std::string{static_cast<char>(0x80 | (n & 0x7f)), static_cast<char>(n >> 7)};
}

std::string enodeFor(const dev::utils::bytes<64>& id, uint16_t port) {
  return NodeInfo(id, "127.0.0.1", port, port).enode;
}

// A message's serialised bytes: the body of its frame.
std::string bodyOf(const TCPMessage& m) {
  const auto s = m.serialized();
  return std::string(reinterpret_cast<const char*>(s.first.get()), s.second);
}

std::string transactionFrameBody(uint8_t tag) {
  return bodyOf(NewTransactionMsg(NewTransactionPacket, "x", 0, transaction(tag)));
}

// A vote message whose public key is `tag` in every byte; every tag gives a
// frame of the same length.
std::string voteFrameBody(uint8_t tag) {
  std::shared_ptr<Vote> v = vote();
  v->publicKey = filled<64>(tag);
  return bodyOf(NewVoteMsg(NewVotePacket, "x", 1, v));
}

// A whole frame on the wire: 0x76, the 24-bit length of body and "\r\n".
std::string frameOf(const std::string& body) {
  const size_t len = body.size() + 2;
  return std::string{static_cast<char>(0x76), static_cast<char>(len >> 16),
                     static_cast<char>(len >> 8), static_cast<char>(len)} +
         body + "\r\n";
}

// Writes copies of a frame without blocking until `count` are out or the
// other side has taken no byte for 200 ms; returns the frames written whole.
size_t sendWhileTaken(RawPeer& peer, const std::string& frame, size_t count) {
  size_t sent = 0;
  size_t offset = 0;
  while (sent < count) {
    const ssize_t n = ::send(peer.fd(), frame.data() + offset, frame.size() - offset,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      if (offset == frame.size()) {
        ++sent;
        offset = 0;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{peer.fd(), POLLOUT, 0};
      if (::poll(&p, 1, 200) > 0) continue;
    }
    break;
  }
  return sent;
}

// Two hosts, b dialling a.
struct HostPair : ::testing::Test {
  HostHarness a{testId(1)};
  HostHarness b{testId(2)};
  void connect() {
    ASSERT_TRUE(a.host->start_network());
    ASSERT_TRUE(b.host->start_network());
    ASSERT_TRUE(b.host->addNode(a.host->enode()));
    ASSERT_TRUE(eventually([&] { return a.host->peerCount() == 1 && b.host->peerCount() == 1; }));
  }
};

TEST_F(HostPair, EveryOutgoingChannelReachesTheMatchingInboundChannel) {
  connect();
  EXPECT_EQ(1u, b.host->egressPeerCount());
  EXPECT_EQ(1u, a.host->ingressPeerCount());

  const auto tx = transaction(0x31);
  a.host->outTransactions.push(tx);
  std::pair<SessionPtr, std::shared_ptr<Transaction>> gotTx;
  ASSERT_TRUE(pop(b.transactions, gotTx));
  EXPECT_EQ(wire(*tx), wire(*gotTx.second));
  EXPECT_EQ(testId(1), gotTx.first->remoteInfo.id);

  const auto v = vote();
  a.host->outVotes.push(v);
  std::pair<SessionPtr, std::shared_ptr<Vote>> gotVote;
  ASSERT_TRUE(pop(b.votes, gotVote));
  EXPECT_EQ(wire(*v), wire(*gotVote.second));

  const auto blk = block(0x41);
  a.host->outBlocks.push(blk);
  std::pair<SessionPtr, std::shared_ptr<Block>> gotBlock;
  ASSERT_TRUE(pop(b.blocks, gotBlock));
  EXPECT_EQ(wire(*blk), wire(*gotBlock.second));

  const auto p = punish();
  a.host->outPunishes.push(p);
  std::pair<SessionPtr, std::shared_ptr<Punish>> gotPunish;
  ASSERT_TRUE(pop(b.punishes, gotPunish));
  EXPECT_EQ(wire(*p), wire(*gotPunish.second));

  const auto inv = header(0x51);
  a.host->outBlockInvs.push(inv);
  std::pair<SessionPtr, std::shared_ptr<Blockheader>> gotInv;
  ASSERT_TRUE(pop(b.blockInvs, gotInv));
  EXPECT_EQ(wire(*inv), wire(*gotInv.second));

  const auto req = header(0x61);
  a.host->outSyncRequests.push(std::make_pair(req, true));
  std::pair<SessionPtr, RequestSyncMsg> gotReq{nullptr, RequestSyncMsg(nullptr, 0)};
  ASSERT_TRUE(pop(b.host->requestSyncChannel(), gotReq));
  EXPECT_EQ(wire(*req), wire(*gotReq.second.header));
  EXPECT_TRUE(gotReq.second.preRequest);
  EXPECT_EQ(a.host->enode(), gotReq.second.from);
}

// True when the predicate holds at every look for the whole span.
template <typename Pred>
bool throughout(Pred pred, std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!pred()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST_F(HostPair, RemovedPeerStaysAwayUntilAddedAgain) {
  connect();
  // a removes its dialler: the session closes and b's redials (every policy
  // round, 200 ms cooldown) are refused for several cooldowns.
  ASSERT_TRUE(a.host->removePeer(b.host->enode()));
  EXPECT_TRUE(a.host->isRemoved(testId(2)));
  ASSERT_TRUE(eventually([&] { return a.host->peerCount() == 0 && b.host->peerCount() == 0; }));
  EXPECT_TRUE(throughout([&] { return a.host->peerCount() == 0; }, 1000ms));
  // a dials b itself once it adds it back.
  ASSERT_TRUE(a.host->addPeer(b.host->enode()));
  EXPECT_FALSE(a.host->isRemoved(testId(2)));
  ASSERT_TRUE(eventually([&] { return a.host->peerCount() == 1 && b.host->peerCount() == 1; }));

  // b removes the node it dials: it neither redials nor accepts a.
  ASSERT_TRUE(b.host->removePeer(a.host->enode()));
  ASSERT_TRUE(eventually([&] { return a.host->peerCount() == 0 && b.host->peerCount() == 0; }));
  EXPECT_TRUE(throughout([&] { return b.host->peerCount() == 0; }, 1000ms));
  ASSERT_TRUE(b.host->addPeer(a.host->enode()));
  ASSERT_TRUE(eventually([&] { return a.host->peerCount() == 1 && b.host->peerCount() == 1; }));
}

TEST_F(HostPair, RemoveAndAddRefuseUrlsThatNameNoPeer) {
  connect();
  const std::string bad[] = {"", "enode://xyz", "enode://" + std::string(128, '0') + "@127.0.0.1:1",
                             a.host->enode()};
  for (const std::string& url : bad) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(a.host->removePeer(url));
    EXPECT_FALSE(a.host->addPeer(url));
  }
  EXPECT_EQ(1u, a.host->peerCount());
}

TEST_F(HostPair, RemoveAndAddFromOtherThreadsWhileThePolicyRuns) {
  connect();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(a.host->removePeer(b.host->enode()));
        EXPECT_TRUE(a.host->addPeer(b.host->enode()));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(a.host->isRemoved(testId(2)));
  EXPECT_TRUE(eventually([&] { return a.host->peerCount() == 1 && b.host->peerCount() == 1; }));
}

TEST_F(HostPair, TcpSendOfEverySyncType) {
  connect();
  auto toA = b.host->peerSession(testId(1));
  ASSERT_TRUE(toA.has_value());

  ResponseSyncMsg response(ResponseSyncPacket, "", 0, 4242);
  ASSERT_TRUE(b.host->tcpSend(*toA, response));
  std::pair<SessionPtr, ResponseSyncMsg> gotResponse{nullptr, ResponseSyncMsg(nullptr, 0)};
  ASSERT_TRUE(pop(a.host->responseSyncChannel(), gotResponse));
  EXPECT_EQ(4242u, gotResponse.second.ledgerIndex);
  EXPECT_EQ(b.host->enode(), gotResponse.second.from);

  const auto blk = block(0x71);
  SyncBlockMsg sync(SyncBlockPacket, "", 0, blk);
  ASSERT_TRUE(b.host->tcpSend(*toA, sync));
  std::pair<SessionPtr, std::shared_ptr<Block>> gotSync;
  ASSERT_TRUE(pop(a.host->syncBlockChannel(), gotSync));
  EXPECT_EQ(wire(*blk), wire(*gotSync.second));

  RequestSyncMsg request(RequestSyncPacket, "", 0, header(0x72), false);
  ASSERT_TRUE(b.host->tcpSend(*toA, request));
  std::pair<SessionPtr, RequestSyncMsg> gotRequest{nullptr, RequestSyncMsg(nullptr, 0)};
  ASSERT_TRUE(pop(a.host->requestSyncChannel(), gotRequest));
  EXPECT_EQ(wire(*header(0x72)), wire(*gotRequest.second.header));
  EXPECT_FALSE(gotRequest.second.preRequest);

  GetBlockMsg get(GetBlockPacket, "", 0, header(0x73));
  ASSERT_TRUE(b.host->tcpSend(*toA, get));
  std::pair<SessionPtr, std::shared_ptr<Blockheader>> gotGet;
  ASSERT_TRUE(pop(a.getBlocks, gotGet));
  EXPECT_EQ(wire(*header(0x73)), wire(*gotGet.second));
  // The consumer may answer over the session it was handed.
  ResponseSyncMsg answer(ResponseSyncPacket, "", 0, 7);
  ASSERT_TRUE(a.host->tcpSend(gotGet.first, answer));
  ASSERT_TRUE(pop(b.host->responseSyncChannel(), gotResponse));
  EXPECT_EQ(7u, gotResponse.second.ledgerIndex);
}

// A started host and raw peers speaking to it by hand.
struct HostWire : ::testing::Test {
  std::unique_ptr<HostHarness> harness;
  virtual HostOptions options() { return fastOptions(); }
  void SetUp() override {
    harness = std::make_unique<HostHarness>(testId(9), options());
    ASSERT_TRUE(harness->host->start_network());
  }
  RawPeer join(int n) {
    RawPeer peer = RawPeer::connect(harness->host->listenPort());
    EXPECT_TRUE(peer.handshake(enodeFor(testId(n), 40000 + n), c_wait));
    EXPECT_TRUE(eventually([&] { return harness->host->havePeerSession(testId(n)); }));
    return peer;
  }
  // A second peer still handshakes and exchanges records both ways.
  void expectHealthy(int n) {
    RawPeer peer = join(n);
    ASSERT_TRUE(peer.sendFrame(transactionFrameBody(0x5e)));
    std::pair<SessionPtr, std::shared_ptr<Transaction>> got;
    ASSERT_TRUE(pop(harness->transactions, got));
    EXPECT_EQ(wire(*transaction(0x5e)), wire(*got.second));
    harness->host->outTransactions.push(transaction(0x5f));
    // Broadcasts of an earlier step may still arrive first; skip to type 5.
    auto frame = peer.readFrame(c_wait);
    while (frame && frame->compare(0, 2, "\x08\x05") != 0) frame = peer.readFrame(c_wait);
    ASSERT_TRUE(frame);
    EXPECT_EQ(wire(*transaction(0x5f)),
              wire(*NewTransactionMsg(reinterpret_cast<const unsigned char*>(frame->data()),
                                      static_cast<int>(frame->size()))
                        .transaction));
  }
};

// The lines a record's decoder writes count for the peer that sent the
// record: a second peer's bad block is still logged after the first peer
// has spent its budget.
TEST_F(HostWire, RecordLinesCountForThePeerThatSentThem) {
  std::chrono::steady_clock::time_point now{std::chrono::hours(7)};
  dev::utils::LogLimiter::global().setClock([&] { return now; });
  {
    LogCapture log;
    // Type 7, then field 4 (the block) holding one byte that does not
    // parse: a tag whose varint is cut short.
    const std::string bad("\x08\x07\x22\x01\xff", 5);
    // Built once: the block's transaction carries the time it was made.
    const std::shared_ptr<Block> sound = block(3);
    const auto good = NewBlockMsg(NewBlockPacket, "x", 0, sound).serialized();
    const std::string goodBody(reinterpret_cast<const char*>(good.first.get()), good.second);
    auto sendBadThenGood = [&](RawPeer& peer, int badCount) {
      for (int i = 0; i < badCount; ++i) ASSERT_TRUE(peer.sendFrame(bad));
      ASSERT_TRUE(peer.sendFrame(goodBody));
      // Records of one lane are decoded in order: once the sound one is
      // out, every bad one before it has been decoded.
      std::pair<SessionPtr, std::shared_ptr<Block>> got;
      for (;;) {
        ASSERT_TRUE(pop(harness->blocks, got));
        if (got.second && wire(*got.second) == wire(*sound)) break;
      }
    };
    RawPeer first = join(1);
    sendBadThenGood(first, 8);
    RawPeer second = join(2);
    sendBadThenGood(second, 1);
    const std::vector<std::string> expected(6, "Refused block: bytes do not parse");
    EXPECT_EQ(log.messages(google::GLOG_WARNING), expected);
  }
  dev::utils::LogLimiter::global().setClock(dev::utils::LogLimiter::steadyNow);
}

TEST_F(HostWire, VoteLeavesWithTtlOneAndBlockWithTtlZero) {
  RawPeer peer = join(1);
  harness->host->outVotes.push(vote());
  auto frame = peer.readFrame(c_wait);
  ASSERT_TRUE(frame);
  // type 6, from = our enode URL, ttl 1.
  const std::string from = harness->host->enode();
  const std::string head =
      std::string("\x08\x06\x12", 3) + varint(from.size()) + from + std::string("\x18\x01\x22", 3);
  EXPECT_EQ(head, frame->substr(0, head.size()));

  harness->host->outBlocks.push(block(1));
  frame = peer.readFrame(c_wait);
  ASSERT_TRUE(frame);
  // type 7, from, no ttl field (0 is not written), then the block.
  const std::string blockHead =
      std::string("\x08\x07\x12", 3) + varint(from.size()) + from + "\x22";
  EXPECT_EQ(blockHead, frame->substr(0, blockHead.size()));
}

TEST_F(HostWire, TrafficCountsFramesTakenAndMessagesSent) {
  RawPeer peer = join(1);
  HostTraffic t = harness->host->traffic();
  EXPECT_EQ(0u, t.messagesIn);
  EXPECT_EQ(0u, t.bytesIn);
  EXPECT_EQ(0u, t.messagesOut);
  EXPECT_EQ(0u, t.bytesOut);

  // A frame of a type the host ignores counts too: type 2, whose frame is
  // 76 00 00 04 08 02 0d 0a on the wire.
  ASSERT_TRUE(peer.send(std::string("\x76\x00\x00\x04\x08\x02\r\n", 8)));
  ASSERT_TRUE(eventually([&] { return harness->host->traffic().messagesIn == 1; }));
  EXPECT_EQ(8u, harness->host->traffic().bytesIn);
  const std::string body = transactionFrameBody(0x31);
  ASSERT_TRUE(peer.sendFrame(body));
  std::pair<SessionPtr, std::shared_ptr<Transaction>> got;
  ASSERT_TRUE(pop(harness->transactions, got));
  t = harness->host->traffic();
  EXPECT_EQ(2u, t.messagesIn);
  EXPECT_EQ(8u + 4 + body.size() + 2, t.bytesIn);

  // Out: a broadcast to the one session, then a message to that session.
  harness->host->outVotes.push(vote());
  const auto voteFrame = peer.readFrame(c_wait);
  ASSERT_TRUE(voteFrame);
  ASSERT_TRUE(eventually([&] { return harness->host->traffic().messagesOut == 1; }));
  EXPECT_EQ(4 + voteFrame->size() + 2, harness->host->traffic().bytesOut);
  const SessionPtr session = got.first;
  ResponseSyncMsg answer(ResponseSyncPacket, "", 0, 7);
  ASSERT_TRUE(harness->host->tcpSend(session, answer));
  const auto answerFrame = peer.readFrame(c_wait);
  ASSERT_TRUE(answerFrame);
  t = harness->host->traffic();
  EXPECT_EQ(2u, t.messagesOut);
  EXPECT_EQ(4 + voteFrame->size() + 2 + 4 + answerFrame->size() + 2, t.bytesOut);

  // What a session no longer takes is not counted.
  peer.close();
  ASSERT_TRUE(eventually([&] { return !harness->host->havePeerSession(testId(1)); }));
  EXPECT_FALSE(harness->host->tcpSend(session, answer));
  EXPECT_EQ(2u, harness->host->traffic().messagesOut);
  EXPECT_EQ(2u, harness->host->traffic().messagesIn);
}

// A burst handed to broadcast() counts each message a session took, with
// its frame's bytes, and nothing for a record the session was not sent.
TEST_F(HostWire, TrafficCountsTheMessagesOfABroadcastBurst) {
  RawPeer peer = join(1);
  const std::optional<SessionPtr> session = harness->host->peerSession(testId(1));
  ASSERT_TRUE(session.has_value());
  harness->host->broadcast(
      std::vector<std::shared_ptr<Transaction>>{transaction(1), transaction(2), transaction(3)},
      Host::Holders{{1, session->get()}});
  const auto first = peer.readFrame(c_wait);
  const auto third = peer.readFrame(c_wait);
  ASSERT_TRUE(first);
  ASSERT_TRUE(third);
  const HostTraffic t = harness->host->traffic();
  EXPECT_EQ(2u, t.messagesOut);
  EXPECT_EQ(4 + first->size() + 2 + 4 + third->size() + 2, t.bytesOut);
}

TEST_F(HostWire, PayloadWithDelimiterArrivesOnce) {
  RawPeer peer = join(1);
  auto tx = transaction(0x0d);
  for (size_t i = 0; i < 64; ++i) tx->data[i] = i % 2 ? 0x0a : 0x0d;  // "\r\n" inside
  NewTransactionMsg m(NewTransactionPacket, "x", 0, tx);
  auto s = m.serialized();
  const std::string body(reinterpret_cast<const char*>(s.first.get()), s.second);
  ASSERT_NE(std::string::npos, body.find("\r\n"));
  ASSERT_TRUE(peer.sendFrame(body));
  std::pair<SessionPtr, std::shared_ptr<Transaction>> got;
  ASSERT_TRUE(pop(harness->transactions, got));
  EXPECT_EQ(wire(*tx), wire(*got.second));
  EXPECT_FALSE(pop(harness->transactions, got, 100ms));
}

TEST_F(HostWire, SyncFramesWithoutConsumerStallNobodyElse) {
  RawPeer stuck = join(1);
  RequestSyncMsg req(RequestSyncPacket, "x", 0, header(1), true);
  auto s = req.serialized();
  const std::string body(reinterpret_cast<const char*>(s.first.get()), s.second);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(stuck.sendFrame(body));
  expectHealthy(2);
}

TEST_F(HostWire, GarbageAfterHandshakeRemovesTheSession) {
  LogCapture log;
  RawPeer peer = join(1);
  ASSERT_TRUE(peer.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(peer.waitClosed(c_wait));
  ASSERT_TRUE(eventually([&] { return harness->host->peerCount() == 0; }));
  const std::string udp = std::to_string(harness->host->selfInfo().udpPort);
  EXPECT_TRUE(log.contains(udp + "close conn with port: 40001, id: " + testId(1).toString(false) +
                           " due to Host::onSessionDisconnect"));
  expectHealthy(2);
}

TEST_F(HostWire, TwentyMegabytesWithoutFrameBoundaryDisconnects) {
  RawPeer peer = join(1);
  std::string junk = std::string("\x76\xa0\x00\x00", 4) + std::string(20u << 20, 'j');
  (void)peer.send(junk);
  EXPECT_TRUE(peer.waitClosed(c_wait));
  ASSERT_TRUE(eventually([&] { return harness->host->peerCount() == 0; }));
  expectHealthy(2);
}

TEST_F(HostWire, DuplicateIdIsRefusedAndTheOriginalStillWorks) {
  RawPeer first = join(1);
  RawPeer second = RawPeer::connect(harness->host->listenPort());
  ASSERT_TRUE(second.send(enodeFor(testId(1), 40001)));
  EXPECT_TRUE(second.waitClosed(c_wait));
  RawPeer self = RawPeer::connect(harness->host->listenPort());
  ASSERT_TRUE(self.send(harness->host->enode()));
  EXPECT_TRUE(self.waitClosed(c_wait));
  EXPECT_EQ(1u, harness->host->peerCount());
  harness->host->outTransactions.push(transaction(1));
  EXPECT_TRUE(first.readFrame(c_wait));
}

TEST_F(HostWire, ManyIdleConnectionsAreDroppedAndAcceptingSurvives) {
  std::vector<RawPeer> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(RawPeer::connect(harness->host->listenPort()));
    ASSERT_TRUE(idle.back().valid()) << i;
  }
  ASSERT_TRUE(eventually([&] { return harness->host->pendingHandshakes() > 0; }));
  EXPECT_LE(harness->host->pendingHandshakes(), fastOptions().maxPendingHandshakes);
  for (auto& p : idle) EXPECT_TRUE(p.waitClosed(c_wait));
  ASSERT_TRUE(eventually([&] { return harness->host->pendingHandshakes() == 0; }));
  expectHealthy(2);
}

// The delivery thread parses ahead in windows of records and bytes; records
// of one session still come out in the order they were sent, across windows
// of small records and of blocks larger than a window's byte budget.
TEST_F(HostWire, RecordsArriveInSendOrderAcrossParseWindows) {
  RawPeer peer = join(1);
  constexpr int c_transactions = 300;
  std::string burst;
  for (int i = 0; i < c_transactions; ++i) {
    const std::string body = transactionFrameBody(static_cast<uint8_t>(i));
    const size_t len = body.size() + 2;
    burst += std::string{static_cast<char>(0x76), static_cast<char>(len >> 16),
                         static_cast<char>(len >> 8), static_cast<char>(len)} +
             body + "\r\n";
  }
  ASSERT_TRUE(peer.send(burst));
  for (int i = 0; i < c_transactions; ++i) {
    std::pair<SessionPtr, std::shared_ptr<Transaction>> got;
    ASSERT_TRUE(pop(harness->transactions, got)) << i;
    ASSERT_EQ(got.second->publicKey, filled<64>(static_cast<uint8_t>(i))) << i;
  }
  // Three blocks of about 300 KB each, tagged by their header.
  std::vector<std::shared_ptr<Block>> blocks;
  for (uint8_t tag = 1; tag <= 3; ++tag) {
    auto b = std::make_shared<Block>(*header(tag));
    std::vector<std::shared_ptr<Transaction>> txs(1300, transaction(tag));
    b->setTransactions(txs);
    blocks.push_back(b);
    NewBlockMsg m(NewBlockPacket, "x", 0, b);
    auto s = m.serialized();
    ASSERT_TRUE(
        peer.sendFrame(std::string(reinterpret_cast<const char*>(s.first.get()), s.second)));
  }
  for (const auto& b : blocks) {
    std::pair<SessionPtr, std::shared_ptr<Block>> got;
    ASSERT_TRUE(pop(harness->blocks, got));
    EXPECT_EQ(wire(*b), wire(*got.second));
  }
}

struct HostWireSmallQueue : HostWire {
  HostOptions options() override {
    HostOptions o = fastOptions();
    o.session.writeQueueBytes = 2u << 20;
    return o;
  }
};

TEST_F(HostWireSmallQueue, PeerThatNeverReadsIsCutAtTheQueueCap) {
  RawPeer lazy;
  lazy = RawPeer::connect(harness->host->listenPort());
  lazy.setReceiveBuffer(4096);
  ASSERT_TRUE(lazy.handshake(enodeFor(testId(1), 40001), c_wait));
  ASSERT_TRUE(eventually([&] { return harness->host->peerCount() == 1; }));
  auto big = std::make_shared<Block>(*header(1));
  std::vector<std::shared_ptr<Transaction>> txs;
  for (int i = 0; i < 2000; ++i) txs.push_back(transaction(static_cast<uint8_t>(i)));
  big->setTransactions(txs);  // about 460 KB
  for (int i = 0; i < 100 && harness->host->peerCount() == 1; ++i)
    harness->host->outBlocks.push(big);
  ASSERT_TRUE(eventually([&] { return harness->host->peerCount() == 0; }));
  EXPECT_EQ(0u, harness->host->queuedBytes());
  expectHealthy(2);
}

TEST_F(HostWire, AckFollowedAtOnceByFrameWorksAndPeerIsDialledAgainAfterCooldown) {
  RawListener listener;
  const std::string enode = enodeFor(testId(3), listener.port());
  const auto dialledAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness->host->addNode(enode));
  RawPeer peer = listener.accept(c_wait);
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(harness->host->enode(), peer.read(harness->host->enode().size(), c_wait).value_or(""));
  ASSERT_TRUE(peer.send(std::string("ZTOK\0", 5) + [&] {
    std::string body = transactionFrameBody(0x33);
    const size_t len = body.size() + 2;
    return std::string{static_cast<char>(0x76), static_cast<char>(len >> 16),
                       static_cast<char>(len >> 8), static_cast<char>(len)} +
           body + "\r\n";
  }()));
  std::pair<SessionPtr, std::shared_ptr<Transaction>> got;
  ASSERT_TRUE(pop(harness->transactions, got));
  EXPECT_EQ(wire(*transaction(0x33)), wire(*got.second));
  EXPECT_EQ(1u, harness->host->egressPeerCount());

  LogCapture log;
  peer.close();
  ASSERT_TRUE(eventually([&] { return harness->host->peerCount() == 0; }));
  EXPECT_TRUE(log.contains(std::to_string(harness->host->selfInfo().udpPort) +
                           "close conn with port: " + std::to_string(listener.port()) + ", id: " +
                           testId(3).toString(false) + " due to Host::onSessionDisconnect"));
  RawPeer again = listener.accept(c_wait);
  ASSERT_TRUE(again.valid());
  // Not before the cooldown that started with the first attempt.
  EXPECT_GE(std::chrono::steady_clock::now() - dialledAt, fastOptions().connectCooldown);
  EXPECT_EQ(harness->host->enode(), again.read(harness->host->enode().size(), c_wait).value_or(""));
}

// True once the peer's kernel has handed every byte it was given to the
// other side, so that a close now reaches it at once.
bool allSent(const RawPeer& peer) {
  return eventually([&] {
    int unsent = -1;
    return ::ioctl(peer.fd(), TIOCOUTQ, &unsent) == 0 && unsent == 0;
  });
}

RawPeer joinHost(Host& host, int n) {
  RawPeer peer = RawPeer::connect(host.listenPort());
  EXPECT_TRUE(peer.handshake(enodeFor(testId(n), 40000 + n), c_wait)) << n;
  EXPECT_TRUE(eventually([&] { return host.havePeerSession(testId(n)); })) << n;
  return peer;
}

// A delivery lane takes frames from all sessions up to laneBytes (a lane
// holding nothing takes any frame); the frame that does not fit waits in its
// session, which reads no further, and is delivered in order once the
// consumer makes room. (Votes; transactions are shed instead, below.)
TEST(HostDelivery, LaneHoldsFramesUpToItsByteBound) {
  std::string burst;
  for (uint8_t tag = 0; tag < 8; ++tag) burst += frameOf(voteFrameBody(tag));
  const size_t frame = voteFrameBody(0).size() + 2;
  struct Case {
    size_t bound;
    size_t held;
  };
  const Case cases[] = {{5 * frame, 5 * frame},
                        {5 * frame - 1, 4 * frame},
                        {5 * frame + 1, 5 * frame},
                        {frame / 2, frame}};
  for (const Case& c : cases) {
    HostOptions options = fastOptions();
    options.laneBytes = c.bound;
    HostHarness h(testId(9), options);
    ASSERT_TRUE(h.host->start_network());
    RawPeer peer = joinHost(*h.host, 1);
    ASSERT_TRUE(peer.send(burst));
    ASSERT_TRUE(eventually([&] { return h.host->deliveryBytes() == c.held; })) << c.bound;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.held, h.host->deliveryBytes()) << c.bound;
    for (uint8_t tag = 0; tag < 8; ++tag) {
      std::pair<SessionPtr, std::shared_ptr<Vote>> got;
      ASSERT_TRUE(pop(h.votes, got)) << c.bound << " " << int(tag);
      EXPECT_EQ(filled<64>(tag), got.second->publicKey) << c.bound;
    }
    EXPECT_TRUE(eventually([&] { return h.host->deliveryBytes() == 0; }));
  }
}

// A transaction frame that finds its lane full does not wait in its session:
// it is dropped and counted, and the session reads on, so that a block
// behind it in the stream still arrives while nobody takes transactions. The
// frames within the bound are delivered in order.
TEST(HostDelivery, TransactionFramesPastTheLaneBoundAreShedAndTheStreamGoesOn) {
  const size_t frame = transactionFrameBody(0).size() + 2;
  struct Case {
    const char* name;
    size_t laneBytes;
    size_t held;  // transaction frames delivered of the seven sent
  };
  const Case cases[] = {
      {"three frames", 3 * frame, 3},
      {"one byte short of three", 3 * frame - 1, 2},
      {"half a frame", frame / 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostOptions options = fastOptions();
    options.laneBytes = c.laneBytes;
    HostHarness h(testId(9), options);
    ASSERT_TRUE(h.host->start_network());
    RawPeer peer = joinHost(*h.host, 1);
    std::string stream;
    for (uint8_t tag = 0; tag < 7; ++tag) stream += frameOf(transactionFrameBody(tag));
    const std::shared_ptr<Block> sentBlock = block(3);
    stream += frameOf(bodyOf(NewBlockMsg(NewBlockPacket, "x", 0, sentBlock)));
    ASSERT_TRUE(peer.send(stream));
    std::pair<SessionPtr, std::shared_ptr<Block>> gotBlock;
    ASSERT_TRUE(pop(h.blocks, gotBlock));
    EXPECT_EQ(wire(*sentBlock), wire(*gotBlock.second));
    const HostTraffic traffic = h.host->traffic();
    EXPECT_EQ(7 - c.held, traffic.transactionFramesShed);
    EXPECT_EQ(8u, traffic.messagesIn);
    EXPECT_TRUE(eventually([&] { return h.host->deliveryBytes() == c.held * frame; }))
        << h.host->deliveryBytes();
    for (uint8_t tag = 0; tag < c.held; ++tag) {
      std::pair<SessionPtr, std::shared_ptr<Transaction>> got;
      ASSERT_TRUE(pop(h.transactions, got)) << int(tag);
      EXPECT_EQ(filled<64>(tag), got.second->publicKey);
    }
    std::pair<SessionPtr, std::shared_ptr<Transaction>> extra;
    EXPECT_FALSE(pop(h.transactions, extra, 50ms));
    EXPECT_TRUE(eventually([&] { return h.host->deliveryBytes() == 0; }));
  }
}

// One peer ID fills a channel nobody reads with 512 KiB frames, goes away
// with more bytes unread, and comes back, again and again. Its ended session
// is noticed although it stops reading before the close (by the periodic
// check, or at the latest when the ID comes back, also when the session is
// still reading the bytes before the close then), its queued frames are
// dropped, and the channel never holds more than its bound.
TEST(HostDelivery, StalledChannelStaysBoundedWhileAPeerReconnects) {
  // Type 6 (a vote: transactions would be shed, not held) with a
  // 524288-byte `from`: a 524294-byte message.
  const std::string body =
      std::string("\x08\x06\x12\x80\x80\x20", 6) + std::string(512 * 1024, 'x');
  const std::string frame = frameOf(body);
  const size_t length = body.size() + 2;
  for (const bool periodicCheck : {true, false}) {
    HostOptions options = fastOptions();
    options.laneBytes = 4u << 20;  // seven of these frames
    options.session.pausedPeerCheck = periodicCheck ? 20ms : std::chrono::hours(1);
    HostHarness h(testId(9), options);
    ASSERT_TRUE(h.host->start_network());
    for (int round = 0; round < 6; ++round) {
      // Names the loop and round in every failure below, the helpers' too.
      SCOPED_TRACE(::testing::Message() << "periodicCheck " << periodicCheck << " round " << round);
      RawPeer peer = joinHost(*h.host, 1);
      ASSERT_TRUE(peer.valid());
      ASSERT_TRUE(h.host->havePeerSession(testId(1))) << periodicCheck << " " << round;
      // Seven frames fill the lane, the eighth waits in the session, which
      // then leaves the last one unread.
      ASSERT_EQ(8u, sendWhileTaken(peer, frame, 8));
      ASSERT_EQ(1u, sendWhileTaken(peer, frameOf(transactionFrameBody(1)), 1));
      ASSERT_TRUE(eventually([&] { return h.host->deliveryBytes() == 7 * length; }))
          << periodicCheck << " " << round << " " << h.host->deliveryBytes();
      ASSERT_TRUE(allSent(peer));
      peer.close();
      if (periodicCheck) {
        // Left at most: the one frame the delivery thread is handing to the
        // consumer (none if it had not taken one yet).
        ASSERT_TRUE(eventually([&] { return h.host->peerCount() == 0; })) << round;
        EXPECT_TRUE(eventually([&] {
          const size_t held = h.host->deliveryBytes();
          return held == 0 || held == length;
        })) << round
            << " " << h.host->deliveryBytes();
      }
    }
    // Without the periodic check, the last session is noticed only when
    // its ID comes back.
    EXPECT_EQ(periodicCheck ? 0u : 1u, h.host->peerCount());
  }
}

// tcpSend reports a frame the session's write queue has no room for.
TEST(HostDelivery, TcpSendRefusesAFrameOverTheQueueBound) {
  for (const bool fits : {true, false}) {
    HostHarness probe(testId(8));
    ResponseSyncMsg response(ResponseSyncPacket, "", 0, 4242);
    response.from = probe.host->enode();
    const size_t onWire = static_cast<size_t>(response.serialized().second) + 6;
    HostOptions options = fastOptions();
    options.session.writeQueueBytes = fits ? onWire : onWire - 1;
    HostHarness h(testId(9), options);
    ASSERT_TRUE(h.host->start_network());
    RawPeer peer = joinHost(*h.host, 1);
    auto session = h.host->peerSession(testId(1));
    ASSERT_TRUE(session.has_value());
    // The enode URLs of both hosts have the same length.
    ASSERT_EQ(probe.host->enode().size(), h.host->enode().size());
    EXPECT_EQ(fits, h.host->tcpSend(*session, response));
    if (fits) {
      auto got = peer.readFrame(c_wait);
      ASSERT_TRUE(got);
      EXPECT_EQ(4242u, ResponseSyncMsg(reinterpret_cast<const unsigned char*>(got->data()),
                                       static_cast<int>(got->size()))
                           .ledgerIndex);
      EXPECT_EQ(1u, h.host->peerCount());
    } else {
      EXPECT_TRUE(peer.waitClosed(c_wait));
      EXPECT_TRUE(eventually([&] { return h.host->peerCount() == 0; }));
    }
  }
}

TEST(HostMesh, EightHostsFormAFullMeshAndRelayEachTransactionOnce) {
  std::vector<std::unique_ptr<HostHarness>> hosts;
  for (int i = 0; i < 8; ++i) {
    hosts.push_back(std::make_unique<HostHarness>(testId(10 + i)));
    ASSERT_TRUE(hosts.back()->host->start_network());
  }
  for (auto& x : hosts) {
    for (auto& y : hosts) {
      if (x != y) x->host->addNode(y->host->enode());
    }
  }
  ASSERT_TRUE(eventually([&] {
    for (auto& x : hosts) {
      if (x->host->peerCount() != 7 || x->host->pendingHandshakes() != 0) return false;
    }
    return true;
  }));
  for (auto& x : hosts) {
    EXPECT_EQ(7u, x->host->peerCount());
    EXPECT_EQ(0u, x->host->pendingHandshakes());
  }
  for (int i = 0; i < 8; ++i) hosts[i]->host->outTransactions.push(transaction(uint8_t(i)));
  for (int i = 0; i < 8; ++i) {
    std::map<std::string, int> seen;
    std::pair<SessionPtr, std::shared_ptr<Transaction>> got;
    for (int k = 0; k < 7; ++k) {
      ASSERT_TRUE(pop(hosts[i]->transactions, got)) << i;
      ++seen[wire(*got.second)];
    }
    EXPECT_FALSE(pop(hosts[i]->transactions, got, 50ms));
    EXPECT_EQ(7u, seen.size());
    EXPECT_EQ(0u, seen.count(wire(*transaction(uint8_t(i)))));
  }
}

TEST(HostLifecycle, StartTrafficStopTwentyTimes) {
  for (int round = 0; round < 20; ++round) {
    auto a = std::make_unique<HostHarness>(testId(1));
    auto b = std::make_unique<HostHarness>(testId(2));
    ASSERT_TRUE(a->host->start_network());
    ASSERT_TRUE(b->host->start_network());
    b->host->addNode(a->host->enode());
    ASSERT_TRUE(eventually([&] { return a->host->peerCount() == 1; }));
    for (int i = 0; i < 20; ++i) a->host->outTransactions.push(transaction(uint8_t(i)));
    // Nobody pops b's transactions: b is destroyed with deliveries pending.
    if (round % 2 == 0) b->host->stop_network();
    b.reset();
    a->host->stop_network();
    a->host->stop_network();
    EXPECT_FALSE(a->host->start_network());
  }
}

TEST(HostLifecycle, UnstartedHostListensAndStopsCleanly) {
  HostHarness h(testId(1));
  RawPeer peer = RawPeer::connect(h.host->listenPort());
  EXPECT_TRUE(peer.valid());
  h.host->stop_network();
  Host* plain = new Host(testId(2), {}, 0, 0, &h.key, &h.blocks, &h.blockInvs, &h.getBlocks,
                         &h.transactions, &h.votes, &h.punishes, &h.stopFlag, fastOptions());
  EXPECT_FALSE(plain->start_network());  // not owned by a shared pointer
  delete plain;
}

// Pops bursts until `count` records came (or a pop times out); the sizes of
// the bursts and their records in order.
template <typename T>
std::vector<size_t> popBatches(BatchQueue<T>& channel, size_t count,
                               std::vector<std::shared_ptr<T>>& records) {
  std::vector<size_t> sizes;
  while (records.size() < count) {
    RecordBatch<T> batch;
    if (!pop(channel, batch)) break;
    sizes.push_back(batch.size());
    for (auto& r : batch) {
      EXPECT_TRUE(r.first != nullptr);
      records.push_back(r.second);
    }
  }
  return sizes;
}

// A transaction message whose `from` pads it to `length` bytes with its
// delimiter, as a lane counts a frame.
std::string transactionBodyOfLength(uint8_t tag, size_t length) {
  // The length of `from` takes a few bytes of its own: try the few paddings
  // just below the estimate.
  const size_t base = transactionFrameBody(tag).size() + 2;
  for (size_t less = 0; less < 8; ++less) {
    const size_t pad = length + 1 - base - less;
    NewTransactionMsg m(NewTransactionPacket, std::string(pad, 'p'), 0, transaction(tag));
    const auto s = m.serialized();
    if (static_cast<size_t>(s.second) + 2 == length)
      return std::string(reinterpret_cast<const char*>(s.first.get()), s.second);
  }
  return std::string();
}

// The hand-over: a push returns once its burst is taken, or false when it is
// taken back or the queue closes; a closed queue still gives up the burst it
// holds.
TEST(HostBatches, QueueHandsOverOneBurstAtATime) {
  BatchQueue<Transaction> queue;
  std::promise<bool> pushed;
  std::thread pusher([&] {
    RecordBatch<Transaction> batch{{nullptr, transaction(1)}, {nullptr, transaction(2)}};
    pushed.set_value(queue.push(std::move(batch)));
  });
  auto result = pushed.get_future();
  EXPECT_EQ(std::future_status::timeout, result.wait_for(20ms));
  RecordBatch<Transaction> got;
  ASSERT_TRUE(queue.pop(got));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(filled<64>(2), got[1].second->publicKey);
  EXPECT_TRUE(result.get());
  pusher.join();

  std::promise<bool> takenBack;
  std::thread second([&] { takenBack.set_value(queue.push({{nullptr, transaction(3)}})); });
  auto back = takenBack.get_future();
  while (back.wait_for(1ms) == std::future_status::timeout) queue.takeBack();
  EXPECT_FALSE(back.get());
  second.join();
  EXPECT_FALSE(queue.popWaitFor(got, 10ms));

  std::thread third([&] { (void)queue.push({{nullptr, transaction(4)}}); });
  ASSERT_TRUE(eventually([&] { return queue.popWaitFor(got, 1ms); }));
  third.join();
  EXPECT_EQ(filled<64>(4), got[0].second->publicKey);
  queue.close();
  EXPECT_FALSE(queue.push({{nullptr, transaction(5)}}));
  EXPECT_FALSE(queue.pop(got));
}

// Burst bounds: one frame first, so that the delivery thread waits with a
// burst of one in hand while the rest queue behind it; the rest then come in
// bursts of at most c_batchRecords records and c_batchBytes bytes.
TEST(HostBatches, BurstsAreBoundedByRecordsAndBytes) {
  const size_t small = transactionFrameBody(0).size() + 2;
  struct Case {
    size_t frames;
    size_t length;  // of each frame after the first; 0: a small one
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {c_batchRecords, 0, {1, c_batchRecords}},
      {c_batchRecords + 1, 0, {1, c_batchRecords, 1}},
      {5, c_batchBytes / 4, {1, 4, 1}},
      {5, c_batchBytes / 4 + 1, {1, 3, 2}},
  };
  for (const Case& c : cases) {
    HostOptions options = fastOptions();
    options.session.inboxFrames = 2 * c_batchRecords;
    HostHarness h(testId(9), options);
    ASSERT_TRUE(h.takeBatches());
    ASSERT_TRUE(h.host->start_network());
    RawPeer peer = joinHost(*h.host, 1);
    ASSERT_TRUE(peer.sendFrame(transactionFrameBody(0)));
    // The delivery thread holds the burst of one, waiting for the consumer:
    // the frames sent next queue behind it (a frame that is only queued
    // would join them in one burst).
    ASSERT_TRUE(eventually([&] { return h.transactionBatches.holding(); }));
    ASSERT_EQ(small, h.host->deliveryBytes());
    std::string burst;
    for (size_t i = 1; i <= c.frames; ++i) {
      const auto tag = static_cast<uint8_t>(i);
      burst +=
          frameOf(c.length ? transactionBodyOfLength(tag, c.length) : transactionFrameBody(tag));
    }
    ASSERT_TRUE(peer.send(burst));
    const size_t length = c.length ? c.length : small;
    ASSERT_TRUE(eventually([&] { return h.host->deliveryBytes() == small + c.frames * length; }))
        << c.frames << " " << h.host->deliveryBytes();
    std::vector<std::shared_ptr<Transaction>> records;
    EXPECT_EQ(c.sizes, popBatches(h.transactionBatches, c.frames + 1, records)) << c.frames;
    ASSERT_EQ(c.frames + 1, records.size());
    for (size_t i = 0; i < records.size(); ++i)
      EXPECT_EQ(filled<64>(static_cast<uint8_t>(i)), records[i]->publicKey) << i;
    EXPECT_TRUE(eventually([&] { return h.host->deliveryBytes() == 0; }));
    // Nothing went to the record channel.
    std::pair<SessionPtr, std::shared_ptr<Transaction>> single;
    EXPECT_FALSE(pop(h.transactions, single, 20ms));
  }
}

// Every kind with a batch queue arrives there, with the session it came
// from; the others stay on their record channels.
TEST(HostBatches, EachKindGoesToItsBatchQueueAndBlocksStayRecords) {
  HostHarness h(testId(9));
  ASSERT_TRUE(h.takeBatches());
  ASSERT_TRUE(h.host->start_network());
  EXPECT_FALSE(h.takeBatches());  // only before start
  RawPeer peer = joinHost(*h.host, 1);
  ASSERT_TRUE(peer.sendFrame(bodyOf(NewVoteMsg(NewVotePacket, "x", 1, vote()))));
  ASSERT_TRUE(peer.sendFrame(bodyOf(NewPunishMsg(NewPunishPacket, "x", 0, punish()))));
  // Built once: the block's transaction carries the time it was made.
  const std::shared_ptr<Block> sentBlock = block(3);
  ASSERT_TRUE(peer.sendFrame(bodyOf(NewBlockMsg(NewBlockPacket, "x", 0, sentBlock))));
  ASSERT_TRUE(peer.sendFrame(transactionFrameBody(7)));
  RecordBatch<Vote> votes;
  ASSERT_TRUE(pop(h.voteBatches, votes));
  ASSERT_EQ(1u, votes.size());
  EXPECT_EQ(wire(*vote()), wire(*votes[0].second));
  EXPECT_EQ(testId(1), votes[0].first->remoteId());
  RecordBatch<Punish> punishes;
  ASSERT_TRUE(pop(h.punishBatches, punishes));
  ASSERT_EQ(1u, punishes.size());
  EXPECT_EQ(wire(*punish()), wire(*punishes[0].second));
  std::pair<SessionPtr, std::shared_ptr<Block>> got;
  ASSERT_TRUE(pop(h.blocks, got));
  EXPECT_EQ(wire(*sentBlock), wire(*got.second));
  RecordBatch<Transaction> transactions;
  ASSERT_TRUE(pop(h.transactionBatches, transactions));
  ASSERT_EQ(1u, transactions.size());
  EXPECT_EQ(wire(*transaction(7)), wire(*transactions[0].second));
}

// A consumer that never takes its burst: the frames stay held, and stopping
// the host still returns at once and lets go of all of them.
TEST(HostBatches, StopWhileABurstWaitsForItsConsumer) {
  HostHarness h(testId(9));
  ASSERT_TRUE(h.takeBatches());
  ASSERT_TRUE(h.host->start_network());
  RawPeer peer = joinHost(*h.host, 1);
  std::string burst;
  for (uint8_t tag = 0; tag < 40; ++tag) burst += frameOf(transactionFrameBody(tag));
  ASSERT_TRUE(peer.send(burst));
  const size_t frame = transactionFrameBody(0).size() + 2;
  ASSERT_TRUE(eventually([&] { return h.host->deliveryBytes() == 40 * frame; }))
      << h.host->deliveryBytes();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(40 * frame, h.host->deliveryBytes());
  const auto started = std::chrono::steady_clock::now();
  h.host->stop_network();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(0u, h.host->deliveryBytes());
}

// broadcast() sends each record of a burst, in order, to every session, as
// the relay channels would.
TEST_F(HostPair, BroadcastOfABurstReachesEverySessionInOrder) {
  connect();
  std::vector<std::shared_ptr<Transaction>> burst;
  for (uint8_t tag = 0; tag < 50; ++tag) burst.push_back(transaction(tag));
  b.host->broadcast(burst);
  for (uint8_t tag = 0; tag < 50; ++tag) {
    std::pair<SessionPtr, std::shared_ptr<Transaction>> got;
    ASSERT_TRUE(pop(a.transactions, got)) << int(tag);
    EXPECT_EQ(wire(*transaction(tag)), wire(*got.second)) << int(tag);
  }
  b.host->broadcast(std::vector<std::shared_ptr<Vote>>{vote()});
  std::pair<SessionPtr, std::shared_ptr<Vote>> gotVote;
  ASSERT_TRUE(pop(a.votes, gotVote));
  EXPECT_EQ(wire(*vote()), wire(*gotVote.second));
  b.host->broadcast(std::vector<std::shared_ptr<Punish>>{punish()});
  std::pair<SessionPtr, std::shared_ptr<Punish>> gotPunish;
  ASSERT_TRUE(pop(a.punishes, gotPunish));
  EXPECT_EQ(wire(*punish()), wire(*gotPunish.second));
  b.host->broadcast(std::vector<std::shared_ptr<Transaction>>{});
}

// A relayed burst names the sessions that sent each record: such a session
// is not sent the record back; every other record reaches it, in order.
// Entries naming no record of the burst, or no session, change nothing.
TEST_F(HostPair, BroadcastLeavesOutTheSessionsThatHaveARecord) {
  connect();
  const std::optional<SessionPtr> toA = b.host->peerSession(testId(1));
  ASSERT_TRUE(toA.has_value());
  const Session* fromA = toA->get();
  b.host->broadcast(
      std::vector<std::shared_ptr<Transaction>>{transaction(1), transaction(2), transaction(3)},
      Host::Holders{{2, fromA}, {0, fromA}, {2, fromA}, {3, fromA}, {1, nullptr}});
  // A last record from nobody: had the others been sent, they would come
  // before it.
  b.host->broadcast(std::vector<std::shared_ptr<Transaction>>{transaction(4)}, Host::Holders{});
  for (const uint8_t tag : {2, 4}) {
    std::pair<SessionPtr, std::shared_ptr<Transaction>> got;
    ASSERT_TRUE(pop(a.transactions, got)) << int(tag);
    EXPECT_EQ(wire(*transaction(tag)), wire(*got.second)) << int(tag);
  }
}

}  // namespace
