// JSON-RPC over WebSocket on the HTTP server: the upgrade and its refusals,
// answers and notifications in order, the bound on a subscriber that does
// not read, frames that break the protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/HttpServer.h"
#include "rpc/Subscriptions.h"
#include "tests/rpc/RawHttp.h"
#include "tests/rpc/RawWs.h"
#include "tests/support/RawPeer.h"

namespace {

using dev::rpc::CallContext;
using dev::rpc::Dispatcher;
using dev::rpc::HttpServer;
using dev::rpc::HttpServerOptions;
using dev::rpc::SubscriptionHub;
using rpctest::clientFrame;
using rpctest::readServerFrame;
using rpctest::readText;
using std::chrono::milliseconds;
using testsupport::RawPeer;

// An upper limit for things that should happen soon, so a passing test seldom comes near it. It is
// long to leave room for a busy machine.
constexpr milliseconds c_wait{10000};

// The close frame's payload: the code (big endian) and the reason.
std::string closePayload(uint16_t code, const std::string& reason) {
  // Code 1000 is 0x03E8, so the payload starts with the bytes 0x03 and 0xE8.
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

// The next frame that is no ping.
std::optional<rpctest::ServerFrame> nextFrame(RawPeer& peer) {
  // Empty when the connection ends or a read times out. Each ping starts a new wait, so the whole
  // call can take longer than c_wait.
  for (;;) {
    auto frame = readServerFrame(peer, c_wait);
    if (!frame || frame->opcode != 0x9) return frame;
  }
}

// Runs a real HttpServer with three methods and a hub, and counts the closes the server reports. A
// test calls start() first, since connectWs() and host() need the server's port; the methods then
// run on the server's side while the test plays the client.
class WebSocketTest : public testing::Test {
 protected:
  WebSocketTest() {
    m_release = m_releasePromise.get_future().share();
    m_dispatcher.add("echo", [](const Json::Value& params, const CallContext&) { return params; });
    // ["topic"]: subscribes; ["topic", n]: and publishes n notifications
    // before answering.
    m_dispatcher.add("subscribe", [this](const Json::Value& params, const CallContext& context) {
      // Without a connection in the context there is nowhere to send notifications, so the call is
      // answered with an error.
      if (!context.connection) throw dev::rpc::RpcException(-32099, "no connection");
      const auto id = m_hub.subscribe(context.connection, params[0].asString(), "");
      // A missing second parameter counts as 0 and publishes nothing. Since this loop runs inside
      // the handler, its notifications are queued before the answer exists.
      for (int i = 0; i < params.get(1, 0).asInt(); ++i)
        m_hub.publish(params[0].asString(), "", Json::Value(i));
      return Json::Value(*id);
    });
    m_dispatcher.add("wait", [this](const Json::Value&, const CallContext&) {
      // A promise can be set once, so a second call of this method needs a new m_entered; a test
      // that calls it again must replace the promise first.
      m_entered.set_value();
      // Bounded, so that a test which fails before calling release() does not hold the handler
      // forever.
      m_release.wait_for(c_wait);
      return Json::Value("done");
    });
  }
  // The server is stopped here, while every member is still alive: its close callback uses
  // m_closedMutex and m_closed, which are declared after m_server and so would be destroyed before
  // it. Releasing first lets a handler still blocked in "wait" return at once.
  ~WebSocketTest() override {
    release();
    if (m_server) m_server->stop();
  }

  HttpServer& start(HttpServerOptions options = {}) {
    m_server = std::make_unique<HttpServer>(options, &m_dispatcher);
    // Called with the id of a WebSocket connection that has closed. The hub is emptied of it
    // before the close is counted, so once closedCount() has risen, that connection's
    // subscriptions are gone. The lock is needed because the test thread reads the list meanwhile.
    m_server->setWebSocket("/ws", [this](uint64_t id) {
      m_hub.drop(id);
      const std::lock_guard<std::mutex> lock(m_closedMutex);
      m_closed.push_back(id);
    });
    m_server->start();
    return *m_server;
  }

  RawPeer connectWs() {
    RawPeer peer = rpctest::connectWs(m_server->port(), "/ws");
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the caller gets the invalid peer.
    EXPECT_TRUE(peer.valid());
    return peer;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(m_server->port()); }

  size_t closedCount() {
    const std::lock_guard<std::mutex> lock(m_closedMutex);
    return m_closed.size();
  }

  void release() {
    // Setting a promise twice throws; the flag lets a test release by itself and the destructor
    // call this again.
    if (!m_released) m_releasePromise.set_value();
    m_released = true;
  }

  Dispatcher m_dispatcher;
  SubscriptionHub m_hub;
  std::unique_ptr<HttpServer> m_server;
  std::mutex m_closedMutex;
  std::vector<uint64_t> m_closed;
  // Set when the "wait" handler has begun, so a test knows that a request is being handled right
  // now.
  std::promise<void> m_entered;
  std::promise<void> m_releasePromise;
  // Shared, so that it can be waited on more than once; it belongs to the current m_releasePromise
  // and must be fetched anew when that is replaced.
  std::shared_future<void> m_release;
  bool m_released = false;
};

TEST_F(WebSocketTest, UpgradesOnItsPathAndAnswersEachMessage) {
  start();
  RawPeer peer = RawPeer::connect(m_server->port());
  ASSERT_TRUE(peer.send(rpctest::upgradeRequest("/ws", host())));
  const std::string answer = rpctest::readMessage(peer);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
  // The accept key of RFC 6455's own example key.
  EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
            std::string::npos);
  ASSERT_TRUE(
      peer.send(clientFrame(0x1, R"({"jsonrpc":"2.0","method":"echo","params":[7],"id":1})")));
  EXPECT_EQ(readText(peer), R"({"id":1,"jsonrpc":"2.0","result":[7]})");
  // A notification is run and not answered; a batch is one message.
  ASSERT_TRUE(peer.send(clientFrame(0x1, R"({"jsonrpc":"2.0","method":"echo","params":[8]})")));
  // The next text read must be the batch's answer, which also proves that the notification before
  // it got none. The unknown method fails on its own and leaves its neighbour's result in place.
  ASSERT_TRUE(peer.send(clientFrame(
      0x1,
      R"([{"jsonrpc":"2.0","method":"echo","params":[9],"id":2},{"jsonrpc":"2.0","method":"no","id":3}])")));
  EXPECT_EQ(
      readText(peer),
      R"([{"id":2,"jsonrpc":"2.0","result":[9]},{"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"}])");
  // Text that is no JSON is a parse error, and the connection stays.
  ASSERT_TRUE(peer.send(clientFrame(0x1, "{")));
  EXPECT_EQ(readText(peer),
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  // The client's close is answered with the same code.
  ASSERT_TRUE(peer.send(clientFrame(0x8, closePayload(1000, "bye"))));
  const auto closing = nextFrame(peer);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->opcode, 0x8);
  // Just the code is compared; the reason the server sends back is left open.
  EXPECT_EQ(closing->payload.substr(0, 2), closePayload(1000, ""));
  EXPECT_TRUE(peer.waitClosed(c_wait));
  // The server ends its side once the client has ended its own.
  peer.close();
  // The callback runs on the server's side some time after the socket closes, so the count is
  // polled.
  EXPECT_TRUE(testsupport::eventually([&] { return closedCount() == 1; }, c_wait));
}

TEST_F(WebSocketTest, RefusesUpgradesFromOtherSitesPagesAndRequestsThatAreNoUpgrade) {
  start();
  struct Case {
    std::string request;
    std::string statusLine;
  };
  const std::string own = "http://" + host();
  // A request without an Origin is let in, and so is one whose origin is http with this very host
  // and port, whatever the case of the scheme. Another scheme, host or port is refused. The row
  // with evil.example in both headers shows that Host and Origin agreeing with each other is not
  // enough.
  const Case cases[] = {
      {rpctest::upgradeRequest("/ws", host()), "HTTP/1.1 101 Switching Protocols"},
      {rpctest::upgradeRequest("/ws", host(), own), "HTTP/1.1 101 Switching Protocols"},
      {rpctest::upgradeRequest("/ws", host(),
                               "HTTP://127.0.0.1:" + std::to_string(m_server->port())),
       "HTTP/1.1 101 Switching Protocols"},
      {rpctest::upgradeRequest("/ws", host(), "http://evil.example"), "HTTP/1.1 403 Forbidden"},
      {rpctest::upgradeRequest("/ws", host(), "https://" + host()), "HTTP/1.1 403 Forbidden"},
      {rpctest::upgradeRequest("/ws", host(), "http://localhost:3000"), "HTTP/1.1 403 Forbidden"},
      {rpctest::upgradeRequest("/ws", host(), "null"), "HTTP/1.1 403 Forbidden"},
      {rpctest::upgradeRequest("/ws", "evil.example", "http://evil.example"),
       "HTTP/1.1 403 Forbidden"},
      {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 426 Upgrade Required"},
      {rpctest::upgradeRequest("/other", host()), "HTTP/1.1 404 Not Found"},
  };
  // A new connection per case, since one answered with 101 no longer speaks HTTP.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawPeer peer = RawPeer::connect(m_server->port());
    ASSERT_TRUE(peer.send(c.request));
    const std::string answer = rpctest::readMessage(peer);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine);
  }
  RawPeer peer = RawPeer::connect(m_server->port());
  ASSERT_TRUE(peer.send(rpctest::upgradeRequest("/ws", host(), "http://evil.example")));
  // The body is 18 characters and a newline, which gives the length of 19.
  EXPECT_EQ(rpctest::readMessage(peer),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: "
            "19\r\n\r\norigin not allowed\n");
}

TEST(WebSocketOrigin, IsThisServersOwnPage) {
  EXPECT_TRUE(dev::rpc::originAllowed("http://127.0.0.1:8545", "127.0.0.1:8545"));
  EXPECT_TRUE(dev::rpc::originAllowed("http://LOCALHOST:8545", "localhost:8545"));
  EXPECT_TRUE(dev::rpc::originAllowed("http://localhost", "localhost"));
  EXPECT_FALSE(dev::rpc::originAllowed("http://localhost:8546", "localhost:8545"));
  EXPECT_FALSE(dev::rpc::originAllowed("https://localhost:8545", "localhost:8545"));
  EXPECT_FALSE(dev::rpc::originAllowed("http://localhost:8545/", "localhost:8545"));
  EXPECT_FALSE(dev::rpc::originAllowed("null", "localhost:8545"));
  EXPECT_FALSE(dev::rpc::originAllowed("http://", ""));
}

TEST_F(WebSocketTest, NotificationsQueuedWhileAMessageIsHandledFollowItsAnswer) {
  start();
  RawPeer peer = connectWs();
  // The handler publishes 0 and 1 before it returns, yet the answer must come first: the client
  // learns from it which subscription the notifications belong to.
  ASSERT_TRUE(peer.send(
      clientFrame(0x1, R"({"jsonrpc":"2.0","method":"subscribe","params":["t",2],"id":1})")));
  EXPECT_EQ(readText(peer), R"({"id":1,"jsonrpc":"2.0","result":"0x0000000000000001"})");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        readText(peer),
        R"({"jsonrpc":"2.0","method":"subscription","params":{"subscription":"0x0000000000000001","result":)" +
            std::to_string(i) + "}}");
  }
  // Published from another thread, in order.
  std::thread publisher([this] {
    for (int i = 10; i < 15; ++i) m_hub.publish("t", "", Json::Value(i));
  });
  // All five are published before the first is read, so they must have been kept in order by the
  // server and the socket.
  publisher.join();
  for (int i = 10; i < 15; ++i) {
    EXPECT_EQ(
        readText(peer),
        R"({"jsonrpc":"2.0","method":"subscription","params":{"subscription":"0x0000000000000001","result":)" +
            std::to_string(i) + "}}");
  }
}

TEST_F(WebSocketTest, ClosesASubscriberPastItsQueueBoundAndKeepsOneAtIt) {
  // While the client's own request is being answered, notifications wait in
  // the queue, so it holds exactly what was published.
  const std::string one = SubscriptionHub::notification("0x0000000000000001", "1000");
  for (const bool past : {false, true}) {
    SCOPED_TRACE(past ? "one byte past" : "at the bound");
    HttpServerOptions options;
    // Three notifications fill the first round's bound to the byte. In the second round the bound
    // is one byte smaller, so the third no longer fits.
    options.wsQueueBytes = 3 * one.size() - (past ? 1 : 0);
    m_hub.drop(0);
    WebSocketTest::start(options);
    RawPeer peer = connectWs();
    ASSERT_TRUE(peer.send(
        clientFrame(0x1, R"({"jsonrpc":"2.0","method":"subscribe","params":["t"],"id":1})")));
    const std::string subscribed = readText(peer);
    // Taken from the answer because the hub outlives the server, so the second round gets a
    // different id. An id is 18 characters: 0x and 16 digits.
    const std::string id = subscribed.substr(subscribed.find("0x"), 18);
    ASSERT_EQ(id.substr(0, 2), "0x");
    ASSERT_TRUE(peer.send(clientFrame(0x1, R"({"jsonrpc":"2.0","method":"wait","id":2})")));
    // Publishing must wait until the handler is running; before that, notifications could be
    // written out at once and would not fill the queue.
    ASSERT_EQ(m_entered.get_future().wait_for(c_wait), std::future_status::ready);
    for (int i = 0; i < 3; ++i) m_hub.publish("t", "", Json::Value(1000));
    if (!past) {
      release();
      EXPECT_EQ(readText(peer), R"({"id":2,"jsonrpc":"2.0","result":"done"})");
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(readText(peer), SubscriptionHub::notification(id, "1000"));
    } else {
      // The close arrives while the handler is still blocked in "wait", as release() comes after
      // it: giving up on a slow subscriber does not depend on the running request.
      const auto closing = nextFrame(peer);
      ASSERT_TRUE(closing);
      EXPECT_EQ(closing->opcode, 0x8);
      EXPECT_EQ(closing->payload, closePayload(1008, "too slow: notification queue full"));
      // Answering the close lets the server end the connection without waiting for its close
      // timeout.
      ASSERT_TRUE(peer.send(clientFrame(0x8, closePayload(1008, ""))));
      EXPECT_TRUE(peer.waitClosed(c_wait));
      release();
    }
    m_server->stop();
    m_server.reset();
    // Promises serve once, so the next round gets new ones. This comes after stop() and reset(),
    // when the old server is gone.
    m_entered = std::promise<void>();
    m_releasePromise = std::promise<void>();
    m_release = m_releasePromise.get_future().share();
    m_released = false;
  }
  EXPECT_EQ(std::string(dev::rpc::c_wsQueueFullReason), "too slow: notification queue full");
  EXPECT_EQ(dev::rpc::c_wsQueueBytes, 512u * 1024u);
}

TEST_F(WebSocketTest, ASubscriberThatNeverReadsIsClosedAndSlowsNobody) {
  HttpServerOptions options;
  options.wsQueueBytes = 64 * 1024;
  // Short, because this client never answers the close and the test has to sit the time out.
  options.wsCloseTimeout = milliseconds(500);
  start(options);
  // Declared outside the block so that the connection stays open, unread, until the test ends.
  RawPeer stuck;
  {
    // A small receive window, so that the server's writes stall soon.
    RawPeer peer = RawPeer::connect(m_server->port());
    peer.setReceiveBuffer(4096);
    ASSERT_TRUE(peer.send(rpctest::upgradeRequest("/ws", host())));
    ASSERT_EQ(rpctest::readMessage(peer).substr(0, 12), "HTTP/1.1 101");
    ASSERT_TRUE(peer.send(
        clientFrame(0x1, R"({"jsonrpc":"2.0","method":"subscribe","params":["t"],"id":1})")));
    // The answer shows that the subscription exists. Without that wait the first publish could
    // return 0 and end the loop below before anything was sent.
    ASSERT_FALSE(readText(peer).empty());
    stuck = std::move(peer);
  }
  RawPeer reader = connectWs();
  ASSERT_TRUE(reader.send(
      clientFrame(0x1, R"({"jsonrpc":"2.0","method":"subscribe","params":["u"],"id":1})")));
  ASSERT_FALSE(readText(reader).empty());
  // Publishing never waits for the stuck client: 1 KiB notifications until
  // the server gives up on it.
  const Json::Value big(std::string(1024, 'x'));
  const auto begin = std::chrono::steady_clock::now();
  size_t published = 0;
  // The count is 1 while the stuck client is still subscribed; the other client listens to "u" and
  // is not counted. The second condition ends the loop if the server never gives up.
  while (m_hub.publish("t", "", big) == 1 && published < 100000) {
    ++published;
    // 64 notifications are a little over 64 KiB, about one full queue; the pause gives the server
    // a chance to write between bursts.
    if (published % 64 == 0) std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_LT(published, 100000u);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(5000));
  // The other subscriber is still told, at once.
  m_hub.publish("u", "", Json::Value(5));
  // The first 50 characters end right after "params":, so the id and the value are not compared.
  EXPECT_EQ(readText(reader, milliseconds(2000)).substr(0, 50),
            R"({"jsonrpc":"2.0","method":"subscription","params":)");
  // The stuck client cannot take the close frame either: once the closing
  // handshake's time is up, the server cuts the connection.
  EXPECT_TRUE(testsupport::eventually([&] { return m_server->connections() == 1; }, c_wait));
  EXPECT_TRUE(testsupport::eventually([&] { return closedCount() == 1; }, c_wait));
}

TEST_F(WebSocketTest, ClosesOnFramesThatBreakTheProtocol) {
  start();
  struct Case {
    const char* what;
    std::string frame;
    uint16_t code;
  };
  // Each row is one frame and the close code it must bring. 0xC1 is FIN (0x80), a reserved bit
  // (0x40) and opcode 1, put in place of the first byte of a good frame. The ping is one byte over
  // the 125 a control frame may carry. For the large text, 14 bytes are 2 of header, 8 of length
  // and 4 of mask, so the server must refuse it without seeing any payload.
  const Case cases[] = {
      {"unmasked", clientFrame(0x1, "{}", false), 1002},
      {"reserved opcode", clientFrame(0x3, "{}"), 1002},
      {"reserved bit", std::string(1, static_cast<char>(0xC1)) + clientFrame(0x1, "{}").substr(1),
       1002},
      {"continuation first", clientFrame(0x0, "{}"), 1002},
      {"ping too long", clientFrame(0x9, std::string(126, 'p')), 1002},
      {"text not UTF-8", clientFrame(0x1, "\xff\xfe"), 1007},
      {"binary", clientFrame(0x2, "{}"), 1003},
      // Refused on its header: the header (8-byte length) and the mask only.
      {"too large",
       clientFrame(0x1, std::string(dev::rpc::c_maxRpcBodyBytes + 1, ' ')).substr(0, 14), 1009},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer = connectWs();
    ASSERT_TRUE(peer.send(c.frame));
    const auto closing = nextFrame(peer);
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->opcode, 0x8);
    ASSERT_GE(closing->payload.size(), 2u);
    EXPECT_EQ(closing->payload.substr(0, 2), closePayload(c.code, ""));
    // As a client does: the close is answered.
    peer.send(clientFrame(0x8, closePayload(c.code, "")));
    EXPECT_TRUE(peer.waitClosed(c_wait));
  }
  // And the server goes on serving.
  RawPeer peer = connectWs();
  ASSERT_TRUE(
      peer.send(clientFrame(0x1, R"({"jsonrpc":"2.0","method":"echo","params":[1],"id":1})")));
  EXPECT_EQ(readText(peer), R"({"id":1,"jsonrpc":"2.0","result":[1]})");
}

TEST_F(WebSocketTest, PingsASilentConnectionAndClosesItAfterTheIdleTimeout) {
  // Pins the default, since the test itself runs with a much shorter time.
  ASSERT_EQ(dev::rpc::c_wsIdleTimeout, milliseconds(60000));
  HttpServerOptions options;
  options.wsIdleTimeout = milliseconds(600);
  HttpServer& server = start(options);
  RawPeer silent = connectWs();
  RawPeer answering = connectWs();
  // 1500 ms is two and a half idle periods, so the answering client lives through the loop because
  // its pongs count as activity.
  const auto begin = std::chrono::steady_clock::now();
  // The answering client pongs each ping, so something comes from it within
  // every idle period.
  bool pinged = false;
  while (std::chrono::steady_clock::now() - begin < milliseconds(1500)) {
    // The short timeout brings the loop back to its clock; an empty result here usually means just
    // that no frame came within 100 ms.
    const auto frame = readServerFrame(answering, milliseconds(100));
    if (frame && frame->opcode == 0x9) {
      pinged = true;
      ASSERT_TRUE(answering.send(clientFrame(0xA, frame->payload)));
    }
  }
  EXPECT_TRUE(pinged);
  // The silent one was pinged too, then closed once the whole idle time
  // passed without a byte from it.
  bool silentPinged = false;
  for (;;) {
    // The pings were sent during the loop above and are read only now. Reading sends nothing, so
    // the client stays silent in the server's eyes.
    const auto frame = readServerFrame(silent, c_wait);
    if (!frame) break;
    silentPinged = silentPinged || frame->opcode == 0x9;
  }
  EXPECT_TRUE(silentPinged);
  // An empty read could also be a timeout, so the server's own count confirms that one connection
  // went and the other stayed.
  EXPECT_TRUE(testsupport::eventually([&] { return server.connections() == 1; }, c_wait));
  ASSERT_TRUE(
      answering.send(clientFrame(0x1, R"({"jsonrpc":"2.0","method":"echo","params":[3],"id":1})")));
  EXPECT_EQ(readText(answering), R"({"id":1,"jsonrpc":"2.0","result":[3]})");
}

TEST_F(WebSocketTest, CutsAClosingHandshakeTheClientDoesNotAnswerInTime) {
  ASSERT_EQ(dev::rpc::c_wsCloseTimeout, milliseconds(5000));
  HttpServerOptions options;
  // Long enough that an answered close, even on a busy machine, ends well
  // before it; the unanswered one ends at it.
  options.wsCloseTimeout = milliseconds(1500);
  HttpServer& server = start(options);
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answered" : "not answered");
    RawPeer peer = connectWs();
    ASSERT_TRUE(peer.send(clientFrame(0x2, "{}")));  // closed with 1003 by the server
    // Taken after the send, so the server may already have started its timer. This is why the
    // lower limit below is 1450 ms and not the full 1500.
    const auto begin = std::chrono::steady_clock::now();
    const auto closing = nextFrame(peer);
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->payload, closePayload(1003, "binary messages are not served"));
    if (answers) {
      ASSERT_TRUE(peer.send(clientFrame(0x8, closePayload(1003, ""))));
    }
    EXPECT_TRUE(peer.waitClosed(c_wait));
    const auto took = std::chrono::steady_clock::now() - begin;
    if (answers) {
      EXPECT_LT(took, milliseconds(1500));
    } else {
      EXPECT_GE(took, milliseconds(1450));
      // Below the default of 5000 ms, which shows that the option was used.
      EXPECT_LT(took, milliseconds(5000));
    }
    peer.close();
    // Waits until the server has let go of this connection, so that the next round starts from
    // zero.
    EXPECT_TRUE(testsupport::eventually([&] { return server.connections() == 0; }, c_wait));
  }
}

TEST_F(WebSocketTest, StopClosesEveryWebSocketAndTellsEachClose) {
  HttpServer& server = start();
  RawPeer a = connectWs();
  RawPeer b = connectWs();
  ASSERT_TRUE(
      a.send(clientFrame(0x1, R"({"jsonrpc":"2.0","method":"subscribe","params":["t"],"id":1})")));
  // Waiting for the answer makes sure the subscription is in the hub before it is counted. The
  // second client never subscribes, yet its close must be reported too.
  ASSERT_FALSE(readText(a).empty());
  EXPECT_EQ(m_hub.size(), 1u);
  server.stop();
  EXPECT_TRUE(a.waitClosed(c_wait));
  EXPECT_TRUE(b.waitClosed(c_wait));
  // Read without polling: by the time stop() returns, the callback must have run for both
  // connections, and so the hub must be empty.
  EXPECT_EQ(closedCount(), 2u);
  EXPECT_EQ(m_hub.size(), 0u);
  // Publishing to what is left does nothing.
  EXPECT_EQ(m_hub.publish("t", "", Json::Value(1)), 0u);
}

}  // namespace
