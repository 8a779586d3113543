#include "p2p/session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "tests/p2p/IoFixture.h"
#include "tests/support/LogCapture.h"
#include "utils/LogLimiter.h"

using dev::p2p::Session;
using dev::p2p::SessionBuffer;
using dev::p2p::SessionLimits;
using p2ptest::buffer;
using p2ptest::IoThread;
using p2ptest::Recorder;
using testsupport::eventually;
using testsupport::LogCapture;
using testsupport::RawListener;
using testsupport::RawPeer;
using namespace std::chrono_literals;

namespace {

struct SessionTest : p2ptest::SessionFixture {
  bool disconnected() { return owner->count(owner->disconnected) == 1; }
};

TEST_F(SessionTest, HundredByteMessageIsHundredAndSixBytesOnTheWire) {
  start();
  const std::string payload(100, 'p');
  ASSERT_TRUE(session->send(buffer(payload)));
  const std::string expected = std::string("\x76\x00\x00\x66", 4) + payload + "\r\n";
  EXPECT_EQ(expected, peer.read(106, 5s).value_or(""));
}

TEST_F(SessionTest, SendsGoOutInCallOrderAsWholeFrames) {
  start();
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string body = "message " + std::to_string(i) + std::string(i * 37, 'z');
    ASSERT_TRUE(session->send(buffer(body)));
    expected += body;
  }
  std::string got;
  for (int i = 0; i < 200; ++i) got += peer.readFrame(5s).value_or("<missing>");
  EXPECT_EQ(expected, got);
}

TEST_F(SessionTest, ReceivesFramesSplitAnywhereAndPayloadsWithDelimiter) {
  start();
  // Two frames, the second's payload holds "\r\n"; sent byte by byte for the
  // first, then in one segment with a third.
  const std::string a = std::string("\x76\x00\x00\x05", 4) + "abc\r\n";
  const std::string b = std::string("\x76\x00\x00\x08", 4) + "x\r\ny\rz" + "\r\n";
  const std::string c = std::string("\x76\x00\x00\x02", 4) + "\r\n";
  for (char ch : a) {
    ASSERT_TRUE(peer.send(std::string(1, ch)));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(peer.send(b + c));
  ASSERT_TRUE(eventually([&] { return owner->count(owner->frames) == 3; }));
  EXPECT_EQ((std::vector<std::string>{"abc\r\n", "x\r\ny\rz\r\n", "\r\n"}), owner->frames);
  EXPECT_FALSE(disconnected());
}

TEST_F(SessionTest, MalformedStreamsEndTheSession) {
  struct Case {
    std::string bytes;
    std::string logLine;
  };
  const Case cases[] = {
      {std::string("\x76\x00\x00\x03ok\n", 7) + "GET / HTTP/1.0\r\n", "wrong header, reset buffer"},
      {std::string("\x76\xa0\x00\x01", 4), "data too large, size: 10485761, reset buffer"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    owner = std::make_shared<Recorder>();
    start();
    ASSERT_TRUE(peer.send(c.bytes));
    EXPECT_TRUE(peer.waitClosed(5s));
    ASSERT_TRUE(eventually([&] { return disconnected(); }));
    EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
    EXPECT_FALSE(session->isOpen());
  }
}

// What the frame reader logs while it reads a session's bytes counts for the
// session's peer: a peer that keeps reconnecting with malformed streams
// writes a few lines a minute, then one line that says how many were held
// back.
TEST_F(SessionTest, FrameReaderLinesArePacedPerPeer) {
  const std::chrono::steady_clock::time_point origin{std::chrono::hours(1)};
  std::atomic<int> minutes{0};
  dev::utils::LogLimiter::global().setClock(
      [&] { return origin + std::chrono::minutes(minutes.load()); });
  {
    LogCapture log;
    auto malformedSession = [&] {
      owner = std::make_shared<Recorder>();
      start();
      ASSERT_TRUE(peer.send("GET / HTTP/1.0\r\n"));
      EXPECT_TRUE(peer.waitClosed(5s));
      ASSERT_TRUE(eventually([&] { return disconnected(); }));
    };
    for (int i = 0; i < 7; ++i) malformedSession();
    minutes = 1;
    malformedSession();
    // The fixture's peer ID: 63 zero bytes, then 0xab.
    const std::string note =
        "wrong frame header from " + std::string(126, '0') + "ab: 2 similar lines held back";
    const std::string line = "wrong header, reset buffer";
    const std::vector<std::string> expected = {line, line, line, line, line, note, line};
    EXPECT_EQ(log.messages(google::GLOG_INFO), expected);
  }
  dev::utils::LogLimiter::global().setClock(dev::utils::LogLimiter::steadyNow);
}

TEST_F(SessionTest, LargestFrameFollowedByAnotherFits) {
  start();
  const size_t max = dev::p2p::ZtTcpCodec::maxFrameLength;  // body incl. "\r\n"
  const std::string big(max - 2, 'B');
  ASSERT_TRUE(peer.sendFrame(big) && peer.sendFrame("after"));
  ASSERT_TRUE(eventually([&] { return owner->count(owner->frames) == 2; }));
  std::lock_guard<std::mutex> l(owner->m);
  EXPECT_EQ(big + "\r\n", owner->frames[0]);
  EXPECT_EQ("after\r\n", owner->frames[1]);
}

TEST_F(SessionTest, EndlessFrameIsCutAtTheCodecLimit) {
  LogCapture log;
  start();
  // A maximal header, then 12 MB without another frame header.
  std::string junk = std::string("\x76\xa0\x00\x00", 4) + std::string(12u << 20, 'j');
  peer.send(junk);
  EXPECT_TRUE(peer.waitClosed(10s));
  ASSERT_TRUE(eventually([&] { return disconnected(); }));
  EXPECT_EQ(1u, owner->count(owner->frames));
  EXPECT_TRUE(log.contains("wrong header, reset buffer"));
}

TEST_F(SessionTest, TooLargeMessageIsRefusedAtSend) {
  start();
  SessionBuffer tooLarge{
      std::shared_ptr<unsigned char>(new unsigned char[1], std::default_delete<unsigned char[]>()),
      static_cast<int>(dev::p2p::c_maxMessageLength + 1)};
  EXPECT_FALSE(session->send(tooLarge));
  EXPECT_FALSE(session->send({nullptr, -1}));
  EXPECT_TRUE(session->send(buffer("fine")));
  EXPECT_EQ("fine", peer.readFrame(5s).value_or(""));
}

TEST_F(SessionTest, ReadingPausesWhileInboxIsFull) {
  SessionLimits limits;
  limits.inboxFrames = 3;
  owner->consume = false;
  start(limits);
  std::string all;
  for (int i = 0; i < 50; ++i)
    all += std::string("\x76\x00\x00\x03", 4) + std::to_string(i % 10) + "\r\n";
  ASSERT_TRUE(peer.send(all));
  ASSERT_TRUE(eventually([&] { return owner->count(owner->frames) >= 3; }));
  std::this_thread::sleep_for(30ms);
  // One chunk may hold many frames, but no further chunk is read.
  const size_t firstBatch = owner->count(owner->frames);
  EXPECT_GE(session->inboxFrames(), 3u);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(firstBatch, owner->count(owner->frames));
  owner->consume = true;
  owner->release();
  ASSERT_TRUE(eventually([&] { return owner->count(owner->frames) == 50; }));
  EXPECT_EQ(0u, session->inboxFrames());
}

TEST_F(SessionTest, PeerThatNeverReadsIsCutAtTheQueueCap) {
  SessionLimits limits;
  limits.writeQueueBytes = 4u << 20;
  peer.setReceiveBuffer(4096);
  start(limits);
  const SessionBuffer chunk = buffer(std::string(256 * 1024, 'q'));
  for (int i = 0; i < 400 && session->isOpen(); ++i) {
    (void)session->send(chunk);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(eventually([&] { return disconnected(); }));
  EXPECT_EQ(0u, session->queuedBytes());
  EXPECT_FALSE(session->send(chunk));
}

// The queue bound counts every byte sent and not yet written; the send that
// would pass it is refused then and there and ends the session. The sends
// run on the I/O thread, so that nothing is written between them.
TEST_F(SessionTest, SendPastTheQueueBoundIsRefusedAtSend) {
  struct Case {
    size_t bound;
    std::vector<bool> accepted;
    std::string logLine;
  };
  // A 100-byte message takes 106 bytes on the wire.
  const Case cases[] = {
      {318,
       {true, true, true, false, false},
       "Write queue of 318 bytes is full, closing session with " + std::string(126, '0') + "ab"},
      {317,
       {true, true, false, false, false},
       "Write queue of 212 bytes is full, closing session with " + std::string(126, '0') + "ab"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    owner = std::make_shared<Recorder>();
    SessionLimits limits;
    limits.writeQueueBytes = c.bound;
    start(limits);
    const SessionBuffer message = buffer(std::string(100, 'm'));
    const std::vector<bool> accepted = io.run([&] {
      std::vector<bool> r;
      for (size_t i = 0; i < c.accepted.size(); ++i) r.push_back(session->send(message));
      return r;
    });
    EXPECT_EQ(c.accepted, accepted) << c.bound;
    ASSERT_TRUE(eventually([&] { return disconnected(); }));
    EXPECT_FALSE(session->isOpen());
    EXPECT_EQ(0u, session->queuedBytes());
    EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
  }
}

// A session that stopped reading (its owner does not consume) still ends
// when its peer closes or resets the connection, although it has not read
// what the peer sent before.
TEST_F(SessionTest, PausedSessionEndsWhenThePeerGoes) {
  for (const bool reset : {false, true}) {
    owner = std::make_shared<Recorder>();
    owner->consume = false;
    SessionLimits limits;
    limits.inboxFrames = 1;
    limits.pausedPeerCheck = 10ms;
    start(limits);
    ASSERT_TRUE(peer.sendFrame("first"));
    ASSERT_TRUE(eventually([&] { return owner->count(owner->frames) == 1; }));
    ASSERT_TRUE(peer.sendFrame("unread"));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(1u, owner->count(owner->frames));
    EXPECT_FALSE(disconnected());
    if (reset) {
      const linger hard{1, 0};
      ASSERT_EQ(0, ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard));
    }
    peer.close();
    EXPECT_TRUE(eventually([&] { return disconnected(); }, 5s)) << reset;
    EXPECT_FALSE(session->isOpen());
    owner->release();
  }
}

// A session still reading learns of its peer's close only after the bytes
// that came before it, and may stop reading before it gets there. Asked
// whether its peer has gone (as the host asks when the peer's ID connects
// again), it ends at once when the peer has closed or reset the connection,
// dropping the unread frame; with the peer still there it reads on. The
// question is asked on the I/O thread right after the peer's move, so no
// read completion runs in between.
TEST_F(SessionTest, ReadingSessionEndsWhenAskedAfterItsPeerWent) {
  enum class Peer { Stays, Closes, Resets };
  struct Case {
    Peer peer;
    bool ended;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {Peer::Stays, false, {"last\r\n"}}, {Peer::Closes, true, {}}, {Peer::Resets, true, {}}};
  for (const Case& c : cases) {
    const int index = static_cast<int>(c.peer);
    owner = std::make_shared<Recorder>();
    start();
    const bool ended = io.run([&] {
      EXPECT_TRUE(peer.sendFrame("last"));
      if (c.peer == Peer::Resets) {
        const linger hard{1, 0};
        EXPECT_EQ(0, ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard));
      }
      if (c.peer != Peer::Stays) peer.close();
      // The frame (and the close) have reached this side's socket.
      pollfd p{sessionFd, POLLIN, 0};
      EXPECT_EQ(1, ::poll(&p, 1, 5000)) << index;
      if (c.peer != Peer::Stays) {
        EXPECT_TRUE(eventually([&] {
          pollfd h{sessionFd, POLLRDHUP, 0};
          return ::poll(&h, 1, 0) == 1;
        })) << index;
      }
      return session->endIfPeerGone();
    });
    EXPECT_EQ(c.ended, ended) << index;
    if (c.ended) {
      EXPECT_EQ(1u, owner->count(owner->disconnected)) << index;
      EXPECT_FALSE(session->isOpen()) << index;
    } else {
      ASSERT_TRUE(eventually([&] { return owner->count(owner->frames) == 1; })) << index;
      EXPECT_TRUE(session->isOpen()) << index;
    }
    // The completion of the read the end cancelled has run by now.
    io.run([] { return 0; });
    std::lock_guard<std::mutex> l(owner->m);
    EXPECT_EQ(c.frames, owner->frames) << index;
  }
}

// The owner may decline a frame: the session keeps it, reads nothing more,
// and offers it again (then the frames behind it) once woken.
TEST_F(SessionTest, DeclinedFrameIsOfferedAgainOnWake) {
  owner->decline = true;
  start();
  std::string three;
  for (const char* body : {"one", "two", "three"}) {
    three +=
        std::string("\x76\x00\x00", 3) + static_cast<char>(std::strlen(body) + 2) + body + "\r\n";
  }
  ASSERT_TRUE(peer.send(three));
  auto declined = [&] {
    std::lock_guard<std::mutex> l(owner->m);
    return owner->declined;
  };
  ASSERT_TRUE(eventually([&] { return declined() == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(0u, owner->count(owner->frames));
  {
    std::lock_guard<std::mutex> l(owner->m);
    EXPECT_EQ(1u, owner->declined);
    owner->decline = false;
  }
  session->wake();
  ASSERT_TRUE(eventually([&] { return owner->count(owner->frames) == 3; }));
  EXPECT_EQ((std::vector<std::string>{"one\r\n", "two\r\n", "three\r\n"}), owner->frames);
  EXPECT_FALSE(disconnected());
}

// Two sessions of one peer share its inbox: frames the first left
// outstanding keep the second from reading until they are consumed.
TEST_F(SessionTest, SessionsOfOnePeerShareItsInbox) {
  owner->consume = false;
  SessionLimits limits;
  limits.inboxFrames = 2;
  start(limits);
  ASSERT_TRUE(peer.sendFrame("a1") && peer.sendFrame("a2"));
  ASSERT_TRUE(eventually([&] { return owner->count(owner->frames) == 2; }));
  session->close();
  ASSERT_TRUE(eventually([&] { return disconnected(); }));

  RawPeer second;
  auto socket = io.connectTo(listener, second);
  auto inbox = session->inbox();
  auto successor = io.run([&] {
    auto s = std::make_shared<Session>(
        owner, socket, dev::p2p::NodeInfo(dev::utils::bytes<64>("ab"), "127.0.0.1", 1, 2), true, 7,
        limits, inbox);
    s->start();
    return s;
  });
  ASSERT_TRUE(second.sendFrame("b1"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(2u, owner->count(owner->frames));
  EXPECT_EQ(2u, successor->inboxFrames());
  {
    std::lock_guard<std::mutex> l(owner->m);
    owner->consume = true;
  }
  owner->release();
  ASSERT_TRUE(eventually([&] { return owner->count(owner->frames) == 3; }));
  EXPECT_EQ("b1\r\n", owner->frames[2]);
  EXPECT_EQ(0u, successor->inboxFrames());
}

TEST_F(SessionTest, IdleSessionIsClosed) {
  LogCapture log;
  SessionLimits limits;
  limits.idleTimeout = 80ms;
  start(limits);
  EXPECT_TRUE(peer.waitClosed(5s));
  ASSERT_TRUE(eventually([&] { return disconnected(); }));
  EXPECT_TRUE(log.contains("Closing idle session with " + std::string(126, '0') + "ab"));
}

TEST_F(SessionTest, CloseEndsOnceAndDropsQueuedWrites) {
  start();
  session->close();
  session->close();
  EXPECT_TRUE(peer.waitClosed(5s));
  ASSERT_TRUE(eventually([&] { return disconnected(); }));
  EXPECT_FALSE(session->send(buffer("late")));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(1u, owner->count(owner->disconnected));
}

TEST_F(SessionTest, PeerCloseEndsTheSession) {
  start();
  peer.close();
  ASSERT_TRUE(eventually([&] { return disconnected(); }));
  EXPECT_FALSE(session->isOpen());
}

TEST_F(SessionTest, AckFollowedAtOnceByFrameReachesTheSession) {
  // Connecting side: the ack and the first frame arrive in one segment.
  auto socket = io.connectTo(listener, peer);
  owner->onSuccess = [&](const std::shared_ptr<dev::p2p::Handshake>& h) {
    auto s = std::make_shared<Session>(owner, h->socket(),
                                       dev::p2p::NodeInfo(h->remoteId, "127.0.0.1", 1, 1), true, 0);
    s->start();
    session = s;
  };
  io.run([&] {
    auto h = std::make_shared<dev::p2p::Handshake>(owner, socket, dev::utils::bytes<64>("02"));
    h->start();
    return 0;
  });
  ASSERT_TRUE(peer.read(owner->auth.size(), 5s));
  ASSERT_TRUE(
      peer.send(std::string("ZTOK\0", 5) + std::string("\x76\x00\x00\x07", 4) + "hello\r\n"));
  ASSERT_TRUE(eventually([&] { return owner->count(owner->frames) == 1; }));
  EXPECT_EQ("hello\r\n", owner->frames[0]);
}

}  // namespace
