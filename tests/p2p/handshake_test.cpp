/*
 * Checks a Handshake from both ends of a socket connection: the test plays the remote end with raw
 * bytes, and a Recorder stands in for the owner, deciding admission and counting outcomes. The
 * fixture connects the two sockets, then builds and starts the handshake through io.run. Each test
 * scripts what the peer sends, or leaves it silent, and uses eventually to wait for a completion
 * reported asynchronously. Handshake state is read through io.run too, and tests of log output
 * open their LogCapture before the handshake starts.
 */
#include "p2p/handshake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "tests/p2p/IoFixture.h"
#include "tests/support/LogCapture.h"
#include "utils/LogLimiter.h"

using dev::p2p::Handshake;
using dev::p2p::reasonText;
using p2ptest::IoThread;
using p2ptest::Recorder;
using testsupport::eventually;
using testsupport::LogCapture;
using testsupport::RawListener;
using testsupport::RawPeer;
using namespace std::chrono_literals;

namespace {

// The explicit length keeps the trailing NUL; built from the literal alone, the string would stop
// at four bytes.
const std::string c_ack("ZTOK\0", 5);

// Members are destroyed in reverse order, so io outlives the owner and the sockets.
struct HandshakeTest : ::testing::Test {
  IoThread io;
  RawListener listener;
  RawPeer peer;
  std::shared_ptr<Recorder> owner = std::make_shared<Recorder>();

  std::shared_ptr<Handshake> startAccepting(std::chrono::milliseconds step = 2s) {
    auto socket = io.connectTo(listener, peer);
    return io.run([&] {
      auto h = std::make_shared<Handshake>(owner, socket, step);
      h->start();
      return h;
    });
  }
  // Passing a node ID selects the connecting side, which sends its auth first; the constructor
  // without one accepts.
  std::shared_ptr<Handshake> startConnecting(std::chrono::milliseconds step = 2s) {
    auto socket = io.connectTo(listener, peer);
    return io.run([&] {
      auto h = std::make_shared<Handshake>(owner, socket, dev::utils::bytes<64>("02"), step);
      h->start();
      return h;
    });
  }
  int stateOf(const std::shared_ptr<Handshake>& h) {
    return io.run([&] { return h->state(); });
  }
};

TEST(HandshakeReason, TextsOfEveryCode) {
  // Codes 9 and -1 lie just outside the known range on either side and share the fallback text,
  // which differs from that of code 1.
  const std::pair<int, const char*> table[] = {
      {0, "No Failure"},     {1, "Unknown Failure"},          {2, "Timeout"},
      {3, "TCP Error"},      {4, "Frame Decryption Failure"}, {5, "Duplicate Connect"},
      {6, "Internal Error"}, {7, "Protocol Error"},           {8, "Disconnect Requested"},
      {9, "Unknown Reason"}, {-1, "Unknown Reason"},
  };
  for (const auto& [code, text] : table) EXPECT_STREQ(text, reasonText(code)) << code;
}

TEST_F(HandshakeTest, AcceptingSideReadsAuthAndSendsAck) {
  auto h = startAccepting();
  ASSERT_TRUE(peer.send("enode://peer-auth"));
  EXPECT_EQ(c_ack, peer.read(5, 5s).value_or(""));
  // The peer can read the ack before the owner has been told, so the owner's records are checked
  // only after this wait.
  ASSERT_TRUE(eventually([&] { return owner->count(owner->completed) == 1; }));
  EXPECT_EQ(1u, owner->count(owner->succeeded));
  EXPECT_EQ(std::vector<std::string>{"enode://peer-auth"}, owner->admitted);
  EXPECT_EQ(Handshake::Succeeded, stateOf(h));
}

TEST_F(HandshakeTest, ConnectingSideSendsAuthAndAcceptsAnyFifthByte) {
  for (const std::string& ack : {c_ack, std::string("ZTOKx")}) {
    // A new Recorder per pass starts the counts at zero again; it must be in place before
    // startConnecting hands it to the handshake.
    owner = std::make_shared<Recorder>();
    owner->auth = "enode://0123@127.0.0.1:4000";
    auto h = startConnecting();
    EXPECT_EQ(owner->auth, peer.read(owner->auth.size(), 5s).value_or(""));
    ASSERT_TRUE(peer.send(ack));
    ASSERT_TRUE(eventually([&] { return owner->count(owner->completed) == 1; }));
    EXPECT_EQ(1u, owner->count(owner->succeeded)) << ack;
  }
}

TEST_F(HandshakeTest, WrongAckFailsWithoutLogLine) {
  LogCapture log;
  auto h = startConnecting();
  ASSERT_TRUE(peer.read(owner->auth.size(), 5s));
  // Here the first four bytes differ and the fifth is the usual NUL, the reverse of the "ZTOKx"
  // case.
  ASSERT_TRUE(peer.send(std::string("ACK!\0", 5)));
  EXPECT_TRUE(peer.waitClosed(5s));
  ASSERT_TRUE(eventually([&] { return owner->count(owner->completed) == 1; }));
  EXPECT_EQ(0u, owner->count(owner->succeeded));
  EXPECT_EQ(Handshake::Failed, stateOf(h));
  for (const auto& m : log.messages()) EXPECT_EQ(std::string::npos, m.find("Handshake failed"));
}

TEST_F(HandshakeTest, ShortAckThenCloseIsATcpError) {
  LogCapture log;
  auto h = startConnecting();
  ASSERT_TRUE(peer.read(owner->auth.size(), 5s));
  // Four correct bytes leave the five-byte ack one short, so it is the close that ends the wait,
  // as end of file.
  ASSERT_TRUE(peer.send("ZTOK"));
  peer.close();
  ASSERT_TRUE(eventually([&] { return owner->count(owner->completed) == 1; }));
  EXPECT_EQ(0u, owner->count(owner->succeeded));
  EXPECT_EQ(dev::p2p::TCPError, io.run([&] { return h->failureReason(); }));
  EXPECT_TRUE(log.contains("Handshake failed, reason: TCP Error, error: End of file"));
}

TEST_F(HandshakeTest, SilentPeerTimesOutAfterOneStep) {
  LogCapture log;
  // Taken before the handshake exists, so the measured time cannot come out shorter than the 100
  // ms step.
  const auto started = std::chrono::steady_clock::now();
  auto h = startAccepting(100ms);
  EXPECT_TRUE(peer.waitClosed(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  ASSERT_TRUE(eventually([&] { return owner->count(owner->completed) == 1; }));
  // Comparing the whole list also catches a second failure line. The error part reads Success
  // because a timeout carries no socket error.
  EXPECT_EQ(std::vector<std::string>{"Handshake failed, reason: Timeout, error: Success"},
            log.messages(google::GLOG_INFO));
}

TEST_F(HandshakeTest, TimerOfAFinishedStepStaysSilent) {
  // The ack comes late in its step; the step's timer, cancelled on success,
  // must not fail the finished handshake when its original expiry passes.
  auto h = startConnecting(150ms);
  ASSERT_TRUE(peer.read(owner->auth.size(), 5s));
  // Uses up about 100 of the step's 150 ms. With the 200 ms sleep further down, the test ends near
  // 300 ms, well past the original expiry.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(peer.send(c_ack));
  ASSERT_TRUE(eventually([&] { return owner->count(owner->completed) == 1; }));
  EXPECT_EQ(1u, owner->count(owner->succeeded));
  // The timer of the finished step stays silent.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(1u, owner->count(owner->completed));
  EXPECT_EQ(Handshake::Succeeded, stateOf(h));
}

TEST_F(HandshakeTest, RefusedDuplicateClosesWithoutAckOrLogLine) {
  LogCapture log;
  // The refusal is set up before the start, since admission is decided as soon as the auth
  // arrives.
  owner->admitAll = false;
  owner->refuseReason = dev::p2p::DuplicateConnect;
  auto h = startAccepting();
  ASSERT_TRUE(peer.send("enode://dup"));
  EXPECT_TRUE(peer.waitClosed(5s));
  ASSERT_TRUE(eventually([&] { return owner->count(owner->completed) == 1; }));
  EXPECT_EQ(0u, owner->count(owner->succeeded));
  EXPECT_EQ(dev::p2p::DuplicateConnect, io.run([&] { return h->failureReason(); }));
  // A duplicate is refused quietly, while a refusal for ProtocolError is logged.
  for (const auto& m : log.messages()) EXPECT_EQ(std::string::npos, m.find("Handshake failed"));
}

TEST_F(HandshakeTest, RefusalWithAReasonIsLogged) {
  LogCapture log;
  owner->admitAll = false;
  owner->refuseReason = dev::p2p::ProtocolError;
  auto h = startAccepting();
  ASSERT_TRUE(peer.send("enode://self"));
  EXPECT_TRUE(peer.waitClosed(5s));
  ASSERT_TRUE(eventually([&] { return owner->count(owner->completed) == 1; }));
  EXPECT_TRUE(log.contains("Handshake failed, reason: Protocol Error, error: Success"));
}

// A peer that keeps opening connections and failing the handshake writes a
// few lines a minute, counted for its address whatever port it comes from,
// then one line that says how many were held back.
TEST_F(HandshakeTest, FailuresArePacedPerRemoteAddress) {
  const std::chrono::steady_clock::time_point start{std::chrono::hours(1)};
  std::atomic<int> minutes{0};
  // The limiter is global and this clock refers to local variables, so steadyNow must be put back
  // before the test returns. The ASSERTs inside failOne leave only that lambda, so a failed one
  // still reaches the reset.
  dev::utils::LogLimiter::global().setClock(
      [&] { return start + std::chrono::minutes(minutes.load()); });
  {
    LogCapture log;
    owner->admitAll = false;
    owner->refuseReason = dev::p2p::ProtocolError;
    std::vector<std::shared_ptr<Handshake>> handshakes;
    auto failOne = [&] {
      RawPeer from;
      // The capture connects the socket before io.run receives the lambda, so connectTo is not
      // called from inside it.
      handshakes.push_back(io.run([&, socket = io.connectTo(listener, from)] {
        auto h = std::make_shared<Handshake>(owner, socket, 2s);
        h->start();
        return h;
      }));
      ASSERT_TRUE(from.send("enode://self"));
      EXPECT_TRUE(from.waitClosed(5s));
      // The shared owner's count keeps growing, so the third call, for example, waits for three
      // completions.
      const size_t done = handshakes.size();
      ASSERT_TRUE(eventually([&] { return owner->count(owner->completed) == done; }));
    };
    for (int i = 0; i < 7; ++i) failOne();
    minutes = 1;
    failOne();
    const std::string line = "Handshake failed, reason: Protocol Error, error: Success";
    // Of seven failures in minute 0, five are written and two held back. The eighth, a minute
    // later, first brings out the count of two and then its own line.
    const std::vector<std::string> expected = {
        line, line, line, line, line, "failed handshake from 127.0.0.1: 2 similar lines held back",
        line};
    EXPECT_EQ(log.messages(), expected);
  }
  dev::utils::LogLimiter::global().setClock(dev::utils::LogLimiter::steadyNow);
}

TEST_F(HandshakeTest, CancelClosesQuietlyAndTellsNobody) {
  auto h = startAccepting();
  io.run([&] {
    h->cancel();
    return 0;
  });
  EXPECT_TRUE(peer.waitClosed(5s));
  // Leaves time for a stray completion to show up before the count is checked for zero.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(0u, owner->count(owner->completed));
  // Cancelling still ends in Failed, so the state alone does not show whether the owner was told.
  EXPECT_EQ(Handshake::Failed, stateOf(h));
}

}  // namespace
