/*
 * Checks an HTTP client against two kinds of server: scripted ones that handle raw messages on a
 * thread of their own, and the node's real HttpServer. In the scripted tests the client runs on
 * the test's thread, and strings captured by reference carry what the server saw back to the test,
 * which joins the script before reading them. The number of connections a script accepts limits
 * how often the client can usefully connect. The fixture tests put an echo method and two large
 * pages behind the real server to watch reconnects and the size bound. URL parsing is checked from
 * a table, without a server.
 */
#include "rpc/HttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "rpc/HttpServer.h"
#include "tests/rpc/RawHttp.h"
#include "tests/support/RawPeer.h"

namespace {

using dev::rpc::HttpClient;
using dev::rpc::HttpReply;
using std::chrono::milliseconds;
using testsupport::RawListener;
using testsupport::RawPeer;

// Upper bound for accepting a connection or waiting for its close, so that a client that never
// connects makes a test fail rather than hang. A passing run does not wait this long.
constexpr milliseconds c_wait{10000};

// A hand-driven HTTP server: runs `script` on its own thread against a
// listener on 127.0.0.1. Every step of a script is bounded; join() waits for
// it, so that what it recorded can be checked.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(RawListener&)> script)
      : m_thread([this, script = std::move(script)] { script(m_listener); }) {}
  // Destroying a std::thread that is still joinable ends the program, so the thread is joined here
  // too, for tests that do not call join() themselves.
  ~ScriptedServer() { join(); }
  uint16_t port() const { return m_listener.port(); }
  void join() {
    // A test may join early and the destructor then joins again; the check turns the second call
    // into a no-op.
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  // Must stay above m_thread: members are built in declaration order, and the thread uses the
  // listener as soon as it starts.
  RawListener m_listener;
  std::thread m_thread;
};

// The text of the error `call` throws, or "" when it throws none.
std::string errorOf(const std::function<void()>& call) {
  // Only std::runtime_error and types derived from it become text. Anything else passes through
  // and fails the test as an unexpected exception.
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

void expectReply(const HttpReply& reply, int status, const std::string& contentType,
                 const std::string& body) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.contentType, contentType);
  EXPECT_EQ(reply.body, body);
}

const char c_okReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

TEST(HttpClient, SendsRequestsOnOneKeptConnection) {
  // Declared before the server so that they outlive its thread: locals are destroyed in reverse
  // order, and the server's destructor joins.
  std::string first, second;
  ScriptedServer server([&](RawListener& listener) {
    // The script accepts once and reads two requests from that peer, so the GET reaches `second`
    // only if the client reuses the connection.
    RawPeer peer = listener.accept(c_wait);
    first = rpctest::readMessage(peer);
    peer.send(c_okReply);
    second = rpctest::readMessage(peer);
    peer.send(
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nnope");
  });
  HttpClient client("127.0.0.1", server.port());
  expectReply(client.post("/", "[1]"), 200, "application/json", "{}");
  // An error status is an ordinary reply to the caller, not an exception.
  expectReply(client.get("/status?x=1"), 404, "text/plain", "nope");
  // Until the thread has ended, reading `first` and `second` here would race with its writes.
  server.join();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  EXPECT_EQ(first, "POST / HTTP/1.1\r\n" + host +
                       "Content-Type: application/json\r\nContent-Length: 3\r\n\r\n[1]");
  EXPECT_EQ(second, "GET /status?x=1 HTTP/1.1\r\n" + host + "\r\n");
}

TEST(HttpClient, SendsARequestOnceMoreWhenTheServerClosedTheKeptConnection) {
  std::string again;
  ScriptedServer server([&](RawListener& listener) {
    {
      RawPeer peer = listener.accept(c_wait);
      rpctest::readMessage(peer);
      peer.send(c_okReply);
    }  // closed without a word, as after an idle timeout
    // The client's second post finds its kept connection closed, so the same request has to arrive
    // here on a new one.
    RawPeer peer = listener.accept(c_wait);
    again = rpctest::readMessage(peer);
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain");
  });
  HttpClient client("127.0.0.1", server.port());
  expectReply(client.post("/", "[1]"), 200, "application/json", "{}");
  // The third argument replaces the default content type, application/json. This answer has no
  // Content-Type field, which the client reports as an empty string.
  expectReply(client.post("/", "[2]", "text/plain"), 200, "", "again");
  server.join();
  EXPECT_EQ(again, "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                       "\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n[2]");
}

TEST(HttpClient, TriesOnlyOnceMoreAndSaysWhy) {
  ScriptedServer server([&](RawListener& listener) {
    {
      RawPeer peer = listener.accept(c_wait);
      rpctest::readMessage(peer);
      peer.send(c_okReply);
    }
    RawPeer peer = listener.accept(c_wait);
    // The request is read but not answered, and the peer closes when the script ends. With no
    // third accept, a further attempt could not get this closing and its error text.
    rpctest::readMessage(peer);
  });
  HttpClient client("127.0.0.1", server.port());
  client.post("/", "[1]");
  EXPECT_EQ(
      errorOf([&] { client.post("/", "[2]"); }),
      "connection to 127.0.0.1:" + std::to_string(server.port()) + " closed before an answer");
}

TEST(HttpClient, OpensANewConnectionAfterAnAnswerThatClosesIt) {
  ScriptedServer server([&](RawListener& listener) {
    for (const char* body : {"one", "two"}) {
      RawPeer peer = listener.accept(c_wait);
      rpctest::readMessage(peer);
      // Content-Length 3 fits both bodies, "one" and "two". Each pass of the loop has its own
      // peer, so each answer needs a connection of its own.
      peer.send(std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\n") +
                body);
    }
  });
  HttpClient client("127.0.0.1", server.port());
  EXPECT_EQ(client.get("/").body, "one");
  EXPECT_EQ(client.get("/").body, "two");
}

TEST(HttpClient, SaysWhenTheServerCannotBeReached) {
  uint16_t port;
  {
    // Opening a listener and closing it again yields a port number on which nothing listens any
    // more, so that connecting is refused at once.
    RawListener closed;
    port = closed.port();
  }
  HttpClient client("127.0.0.1", port);
  EXPECT_EQ(errorOf([&] { client.get("/"); }),
            "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(HttpClient, GivesUpOnAServerThatDoesNotAnswerWithinTheTimeout) {
  ScriptedServer server([&](RawListener& listener) {
    RawPeer peer = listener.accept(c_wait);
    rpctest::readMessage(peer);
    // Holds the connection open until the client gives up. If the script returned here, the peer
    // would close and the client would see a closed connection instead of a timeout.
    peer.waitClosed(c_wait);
  });
  HttpClient client("127.0.0.1", server.port(), milliseconds(200));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { client.post("/", "{}"); }),
            "no answer from 127.0.0.1:" + std::to_string(server.port()) + " within 200 ms");
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, milliseconds(200));
  // The upper limit leaves room for a busy machine, yet stays below the 10 s the script waits, so
  // the client's own timeout must have ended the call.
  EXPECT_LT(took, milliseconds(5000));
}

TEST(HttpClient, ParsesHttpUrls) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    uint16_t port;
  };
  // A port from 1 to 65535 is required, the scheme may be in either case, a path is ignored, and
  // the brackets around an IPv6 address are dropped. 65536 is one more than a uint16_t holds. The
  // host and port of refused rows are not compared.
  const Case cases[] = {
      {"http://127.0.0.1:8545", true, "127.0.0.1", 8545},
      {"http://127.0.0.1:8545/", true, "127.0.0.1", 8545},
      {"http://node.local:1/rpc/x", true, "node.local", 1},
      {"HTTP://localhost:65535", true, "localhost", 65535},
      {"http://[::1]:30303", true, "::1", 30303},
      {"http://127.0.0.1", false, "", 0},
      {"http://127.0.0.1:", false, "", 0},
      {"http://127.0.0.1:0", false, "", 0},
      {"http://127.0.0.1:65536", false, "", 0},
      {"http://127.0.0.1:123456", false, "", 0},
      {"http://127.0.0.1:85x5", false, "", 0},
      {"http://127.0.0.1:8545?x", false, "", 0},
      {"http://:8545", false, "", 0},
      {"http://[]:8545", false, "", 0},
      {"http://[::1:8545", false, "", 0},
      {"http://user@host:8545", false, "", 0},
      {"https://127.0.0.1:8545", false, "", 0},
      {"127.0.0.1:8545", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Values no row expects, so that a refused URL can be seen to leave both outputs untouched.
    std::string host = "unchanged";
    uint16_t port = 7;
    EXPECT_EQ(dev::rpc::parseHttpUrl(c.url, host, port), c.ok);
    EXPECT_EQ(host, c.ok ? c.host : "unchanged");
    EXPECT_EQ(port, c.ok ? c.port : 7);
  }
}

// The client against the node's own server.
class HttpClientServerTest : public testing::Test {
 protected:
  void start(dev::rpc::HttpServerOptions options = {}) {
    m_dispatcher.add(
        "echo", [](const Json::Value& params, const dev::rpc::CallContext&) { return params; });
    // Built here rather than with the fixture, because each test chooses its own options. Pages
    // are added before start(), so they exist when the first request comes.
    m_server.emplace(options, &m_dispatcher);
    m_server->addGet("/big", [] {
      return dev::rpc::HttpServer::GetResponse{"text/plain",
                                               std::string(dev::rpc::c_maxHttpReplyBytes, 'b')};
    });
    m_server->addGet("/bigger", [] {
      return dev::rpc::HttpServer::GetResponse{"text/plain",
                                               std::string(dev::rpc::c_maxHttpReplyBytes + 1, 'b')};
    });
    m_server->start();
  }

  dev::rpc::Dispatcher m_dispatcher;
  // Declared after m_dispatcher, to which it holds a pointer, so the server is destroyed first.
  std::optional<dev::rpc::HttpServer> m_server;
};

TEST_F(HttpClientServerTest, CallsMethodsAndComesBackAfterTheServerClosedAnIdleConnection) {
  dev::rpc::HttpServerOptions options;
  options.idleTimeout = milliseconds(100);
  start(options);
  HttpClient client("127.0.0.1", m_server->port());
  expectReply(client.post("/", R"({"jsonrpc":"2.0","method":"echo","params":[1],"id":1})"), 200,
              "application/json", R"({"id":1,"jsonrpc":"2.0","result":[1]})");
  // Without an "id" this is a notification: the server answers 204, and the client reports an
  // empty type and body.
  expectReply(client.post("/", R"({"jsonrpc":"2.0","method":"echo"})"), 204, "", "");
  // Well past the server's idle timeout: the kept connection is gone.
  std::this_thread::sleep_for(milliseconds(400));
  expectReply(client.post("/", R"({"jsonrpc":"2.0","method":"echo","params":[2],"id":2})"), 200,
              "application/json", R"({"id":2,"jsonrpc":"2.0","result":[2]})");
}

TEST_F(HttpClientServerTest, ReadsAReplyAtTheBoundAndRefusesOneByteMore) {
  // The numbers below are written out, also inside the error text, so a changed bound stops the
  // test here first. 16777216 is 16 * 1024 * 1024.
  ASSERT_EQ(dev::rpc::c_maxHttpReplyBytes, 16777216u);
  dev::rpc::HttpServerOptions options;
  options.requestTimeout = std::chrono::seconds(60);  // large writes on a busy machine
  start(options);
  HttpClient client("127.0.0.1", m_server->port(), std::chrono::seconds(60));
  EXPECT_EQ(client.get("/big").body.size(), 16777216u);
  EXPECT_EQ(
      errorOf([&] { client.get("/bigger"); }),
      "answer from 127.0.0.1:" + std::to_string(m_server->port()) + " larger than 16777216 bytes");
  // The next request goes on a new connection.
  EXPECT_EQ(client.post("/", R"({"jsonrpc":"2.0","method":"echo","params":[3],"id":3})").body,
            R"({"id":3,"jsonrpc":"2.0","result":[3]})");
}

}  // namespace
