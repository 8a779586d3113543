/*
 * Runs a real HttpServer on loopback and speaks raw HTTP to it, mostly comparing whole answers
 * byte for byte, so that header order and lengths count too. The fixture fills a Dispatcher with
 * small methods, start() builds and starts the server, and connect() opens a client to the port it
 * got. Two of the methods block until release(), which lets a test keep connections busy while it
 * watches what happens to others. A few tests call the address and host helpers directly, with no
 * server.
 */
#include "rpc/HttpServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/rpc/RawHttp.h"
#include "tests/support/RawPeer.h"

namespace {

using dev::rpc::CallContext;
using dev::rpc::Dispatcher;
using dev::rpc::HttpServer;
using dev::rpc::HttpServerOptions;
using std::chrono::milliseconds;
using testsupport::RawPeer;

// Bounds waits that normally end much sooner, so a failure costs ten seconds and does not hang the
// run.
constexpr milliseconds c_wait{10000};

std::string readResponse(RawPeer& peer, milliseconds timeout = c_wait) {
  // Takes one message per call, so pipelined answers are read by calling this once for each.
  return rpctest::readMessage(peer, timeout);
}

// extraHeaders is pasted in before Content-Length, so each header in it must bring its own line
// ending.
std::string post(const std::string& body, const std::string& extraHeaders = "") {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Holds no Connection header, so a match also shows that the server did not announce a close.
std::string jsonResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A request and the exact answer it gets.
struct Exchange {
  std::string request;
  std::string response;
};

// Sends each request in turn on one connection and reads its answer.
void expectExchanges(RawPeer peer, const std::vector<Exchange>& exchanges) {
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.request);
    // A failed assertion leaves only this helper: the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(peer.send(e.request));
    EXPECT_EQ(readResponse(peer), e.response);
  }
}

// Exactly 53 bytes. Several tests write "Content-Length: 53" by hand, so changing this text means
// changing them too.
const std::string c_echoOne = R"({"jsonrpc":"2.0","method":"echo","params":[1],"id":1})";
// The members come back sorted by name, not in the order of the request; 37 bytes in all.
const std::string c_echoOneAnswer = R"({"id":1,"jsonrpc":"2.0","result":[1]})";

// Owns the server, its dispatcher and the promises that let a test step in while a handler runs.
// Call start() before connect(), which reads the port from m_server.
class HttpServerTest : public testing::Test {
 protected:
  HttpServerTest() {
    // Must come before the blocking methods are added: their lambdas copy m_release when they are
    // created, and a copy of an empty future has nothing to wait on.
    m_release = m_releasePromise.get_future().share();
    m_dispatcher.add("echo", [](const Json::Value& params, const CallContext&) { return params; });
    m_dispatcher.add("size", [](const Json::Value& params, const CallContext&) {
      return Json::Value(static_cast<Json::UInt>(params[0].asString().size()));
    });
    m_dispatcher.add("loopback", [](const Json::Value&, const CallContext& context) {
      return Json::Value(context.fromLoopback);
    });
    // Has its own promise, apart from that of "wait", so that a test can hold two requests at once
    // and know when each has reached its handler.
    m_dispatcher.add("hold", [this, release = m_release](const Json::Value&, const CallContext&) {
      m_holdEntered.set_value();
      release.wait_for(c_wait);
      return Json::Value("held");
    });
    m_dispatcher.add("wait", [this, release = m_release](const Json::Value&, const CallContext&) {
      // A promise can be set only once, so a test may call this method once; a second call would
      // throw here.
      m_entered.set_value();
      // Bounded, so that a failing test cannot hang here.
      release.wait_for(c_wait);
      return Json::Value("slow");
    });
  }
  ~HttpServerTest() override {
    // Release first, because stop() waits for running handlers. Stopping here, before the members
    // go, also matters: the promises are destroyed ahead of m_server, and a handler still running
    // could touch them.
    release();
    if (m_server) m_server->stop();
  }

  // Both pages are registered before the server starts. "/broken" throws on purpose, to show what
  // a client sees of a failing page.
  HttpServer& start(HttpServerOptions options = {}) {
    m_server = std::make_unique<HttpServer>(options, &m_dispatcher);
    m_server->addGet("/status", [] { return HttpServer::GetResponse{"text/html", "<p>up</p>"}; });
    m_server->addGet("/broken",
                     []() -> HttpServer::GetResponse { throw std::runtime_error("no page"); });
    m_server->start();
    return *m_server;
  }

  RawPeer connect() {
    RawPeer peer = RawPeer::connect(m_server->port());
    EXPECT_TRUE(peer.valid());
    return peer;
  }

  void release() {
    // Tests call this and the destructor calls it again; setting the promise twice would throw, so
    // the flag makes later calls do nothing.
    if (!m_released) m_releasePromise.set_value();
    m_released = true;
  }

  Dispatcher m_dispatcher;
  // Declared after m_dispatcher and so destroyed before it, since the server holds a pointer to
  // the dispatcher.
  std::unique_ptr<HttpServer> m_server;
  std::promise<void> m_entered;
  std::promise<void> m_holdEntered;
  std::promise<void> m_releasePromise;
  // Shared, so that one release() wakes both blocking methods.
  std::shared_future<void> m_release;
  bool m_released = false;
};

TEST_F(HttpServerTest, AnswersJsonRpcOnPostAndKeepsTheConnection) {
  start();
  RawPeer peer = connect();
  ASSERT_TRUE(peer.send(post(c_echoOne)));
  // Written out in full, so the length 37 is checked against a fixed number and not one computed
  // by jsonResponse.
  EXPECT_EQ(readResponse(peer),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 37\r\n\r\n"
            R"({"id":1,"jsonrpc":"2.0","result":[1]})");
  ASSERT_TRUE(peer.send(post(R"({"jsonrpc":"2.0","method":"echo","params":[2],"id":2})")));
  EXPECT_EQ(readResponse(peer),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 37\r\n\r\n"
            R"({"id":2,"jsonrpc":"2.0","result":[2]})");
  // A notification has nothing to answer.
  ASSERT_TRUE(peer.send(post(R"({"jsonrpc":"2.0","method":"echo"})")));
  EXPECT_EQ(readResponse(peer), "HTTP/1.1 204 No Content\r\n\r\n");
  // Two requests sent at once are answered in order.
  ASSERT_TRUE(peer.send(post(c_echoOne) + post(c_echoOne)));
  EXPECT_EQ(readResponse(peer), jsonResponse(c_echoOneAnswer));
  EXPECT_EQ(readResponse(peer), jsonResponse(c_echoOneAnswer));
}

TEST_F(HttpServerTest, ClosesWhenTheClientAsksOrSpeaksHttp10) {
  start();
  {
    RawPeer peer = connect();
    ASSERT_TRUE(peer.send(post(c_echoOne, "Connection: close\r\n")));
    // An HTTP/1.1 connection is kept by default, so the answer has to announce the close.
    EXPECT_EQ(readResponse(peer),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
              "Content-Length: 37\r\n\r\n" +
                  c_echoOneAnswer);
    EXPECT_TRUE(peer.waitClosed(c_wait));
  }
  {
    RawPeer peer = connect();
    ASSERT_TRUE(peer.send(
        "POST / HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 53\r\n\r\n" +
        c_echoOne));
    // HTTP/1.0 closes by default, so here the close comes without a Connection header.
    EXPECT_EQ(readResponse(peer),
              "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 37\r\n\r\n" +
                  c_echoOneAnswer);
    EXPECT_TRUE(peer.waitClosed(c_wait));
  }
}

TEST_F(HttpServerTest, AsksForTheBodyWhenTheClientExpectsToContinue) {
  start();
  RawPeer peer = connect();
  ASSERT_TRUE(
      peer.send("POST / HTTP/1.1\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                "Content-Length: 53\r\n\r\n"));
  // The body goes out only after this interim answer. A server that waited silently for the body
  // would leave both sides waiting.
  EXPECT_EQ(readResponse(peer), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(peer.send(c_echoOne));
  EXPECT_EQ(readResponse(peer), jsonResponse(c_echoOneAnswer));
}

TEST_F(HttpServerTest, RoutesGetsAndRefusesOtherMethodsAndPaths) {
  start();
  // The query is ignored when matching a path, but a trailing slash is not. A known path with the
  // wrong method gets 405 and an Allow header, an unknown path 404. The refused POSTs have no
  // Content-Type and still get 404 or 405, so the route is judged before the type. Their two body
  // bytes must be consumed as well, or "{}" would run into the next request on this connection.
  // The exception text "no page" stays out of the 500 answer.
  const std::vector<Exchange> cases = {
      {get("/status"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<p>up</p>"},
      {get("/status?fresh=1"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<p>up</p>"},
      {get("/broken"),
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n"
       "\r\ninternal error\n"},
      {get("/nothing"),
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nnot "
       "found\n"},
      {get("/status/"),
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nnot "
       "found\n"},
      {get("/"),
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nAllow: POST\r\n"
       "Content-Length: 19\r\n\r\nmethod not allowed\n"},
      {"PUT / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nAllow: POST\r\n"
       "Content-Length: 19\r\n\r\nmethod not allowed\n"},
      {"POST /status HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nAllow: GET\r\n"
       "Content-Length: 19\r\n\r\nmethod not allowed\n"},
      {"POST /other HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nnot "
       "found\n"},
  };
  // One connection for all: none of these answers closes it.
  expectExchanges(connect(), cases);
}

TEST_F(HttpServerTest, SetsTheCallerContextFromThePeerAddress) {
  start();
  RawPeer peer = connect();
  ASSERT_TRUE(peer.send(post(R"({"jsonrpc":"2.0","method":"loopback","id":1})")));
  // The method returns context.fromLoopback, so true here shows that the server set it from the
  // connection before the call.
  EXPECT_EQ(readResponse(peer), jsonResponse(R"({"id":1,"jsonrpc":"2.0","result":true})"));
}

TEST_F(HttpServerTest, RefusesForeignHostsAndPostsThatAreNotJson) {
  start();
  const std::string forbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n\r\n"
      "host not allowed\n";
  const std::string unsupported =
      "HTTP/1.1 415 Unsupported Media Type\r\nContent-Type: text/plain\r\nContent-Length: 38\r\n"
      "\r\ncontent type must be application/json\n";
  const std::string served = jsonResponse(c_echoOneAnswer);
  // The headers passed in must end with a line break; 53 is the length of c_echoOne.
  auto request = [](const std::string& headers) {
    return "POST / HTTP/1.1\r\n" + headers + "Content-Length: 53\r\n\r\n" + c_echoOne;
  };
  const std::string json = "Content-Type: application/json\r\n";
  // A request without a Host header is served, but one with an empty Host is refused. An IPv6 host
  // needs its brackets, closed, so "::1" and "[::1" both fail. The name must match as a whole:
  // "127.0.0.1.evil.example" does not pass for 127.0.0.1. The media type is compared without
  // regard to case and without its parameters, yet also as a whole, so "application/jsonx" gets
  // 415. The host check covers GET too, while the type check does not.
  const std::vector<Exchange> cases = {
      {request("Host: 127.0.0.1:8545\r\n" + json), served},
      {request("Host: localhost:8545\r\n" + json), served},
      {request("Host: LocalHost\r\n" + json), served},
      {request("Host: 127.9.9.9\r\n" + json), served},
      {request("Host: [::1]:8545\r\n" + json), served},
      {request(json), served},
      {request("Host: 127.0.0.1\r\nContent-Type: application/json; charset=utf-8\r\n"), served},
      {request("Host: 127.0.0.1\r\nContent-Type: Application/JSON\r\n"), served},
      {request("Host: evil.example:8545\r\n" + json), forbidden},
      {request("Host: 127.0.0.1.evil.example\r\n" + json), forbidden},
      {request("Host: 10.0.0.1\r\n" + json), forbidden},
      {request("Host: [::1\r\n" + json), forbidden},
      {request("Host: ::1\r\n" + json), forbidden},
      {request("Host: \r\n" + json), forbidden},
      {request("Host: 127.0.0.1\r\n"), unsupported},
      {request("Host: 127.0.0.1\r\nContent-Type: text/plain\r\n"), unsupported},
      {request("Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"),
       unsupported},
      {request("Host: 127.0.0.1\r\nContent-Type: application/jsonx\r\n"), unsupported},
      {"GET /status HTTP/1.1\r\nHost: evil.example\r\n\r\n", forbidden},
      {"GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<p>up</p>"},
  };
  // None of these answers closes the connection.
  expectExchanges(connect(), cases);
}

TEST(HostHeader, NamesLoopbackOrTheServedAddress) {
  using dev::rpc::hostAllowed;
  // The second argument is the address the server is bound to. It is accepted as a host besides
  // the loopback names, with or without a port.
  EXPECT_TRUE(hostAllowed("192.168.1.5:8545", "192.168.1.5"));
  EXPECT_TRUE(hostAllowed("192.168.1.5", "192.168.1.5"));
  EXPECT_FALSE(hostAllowed("192.168.1.6:8545", "192.168.1.5"));
  EXPECT_TRUE(hostAllowed("[fe80::1]:8545", "fe80::1"));
  // Bound to every address: only loopback names.
  EXPECT_FALSE(hostAllowed("0.0.0.0:8545", "0.0.0.0"));
  EXPECT_FALSE(hostAllowed("192.168.1.5", "0.0.0.0"));
  EXPECT_TRUE(hostAllowed("127.0.0.1:8545", "0.0.0.0"));
  EXPECT_FALSE(hostAllowed("[::]:8545", "::"));
  // hostName strips the brackets and the port, and gives an empty string for text that is not a
  // well-formed host: something other than a port after the bracket, or two colons outside
  // brackets.
  EXPECT_EQ(dev::rpc::hostName("[::1]:80"), "::1");
  EXPECT_EQ(dev::rpc::hostName("[::1]x"), "");
  EXPECT_EQ(dev::rpc::hostName("a:1:2"), "");
  EXPECT_EQ(dev::rpc::hostName("node:80"), "node");
  // The address parser stops at a NUL; the name must not.
  EXPECT_EQ(dev::rpc::hostName(std::string("192.168.1.5\0evil", 16)), "");
  EXPECT_FALSE(hostAllowed(std::string("192.168.1.5\0", 12), "192.168.1.5"));
  // Here 9 bytes of address, the NUL and 5 more make 15; cut at the NUL, the name would count as
  // loopback.
  EXPECT_FALSE(hostAllowed(std::string("127.0.0.1\0.evil", 15), "0.0.0.0"));
  EXPECT_EQ(dev::rpc::hostName("a b"), "");
}

TEST(LoopbackAddress, CoversBothFamilies) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.200.3.4", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"2001:db8::1", false},
      {"::", false},
      {"localhost", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(dev::rpc::isLoopbackAddress(c.address), c.loopback);
  }
}

// A request for method "size" whose body is exactly `bytes` long.
std::string sizeRequestOf(size_t bytes) {
  const std::string prefix = R"({"jsonrpc":"2.0","method":"size","id":1,"params":[")";
  const std::string suffix = R"("]})";
  // The frame around the x's takes 51 + 3 = 54 bytes. `bytes` must be at least that, or the
  // unsigned subtraction wraps around.
  return prefix + std::string(bytes - prefix.size() - suffix.size(), 'x') + suffix;
}

TEST_F(HttpServerTest, TakesABodyAtTheBoundAndRefusesOneByteMoreWith413) {
  // Ties the constant to the literals below: if the bound moves, this fails first and points to
  // the numbers to change.
  ASSERT_EQ(dev::rpc::c_maxRpcBodyBytes, 1048576u);
  start();
  {
    RawPeer peer = connect();
    ASSERT_TRUE(peer.send(post(sizeRequestOf(1048576))));
    // 1048576 bytes less the 54 of the frame leave 1048522 x's, so the result proves that the
    // whole body reached the method.
    EXPECT_EQ(readResponse(peer), jsonResponse(R"({"id":1,"jsonrpc":"2.0","result":1048522})"));
  }
  {
    RawPeer peer = connect();
    ASSERT_TRUE(peer.send(post(sizeRequestOf(1048577))));
    EXPECT_EQ(readResponse(peer),
              "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nConnection: close\r\n"
              "Content-Length: 23\r\n\r\nrequest body too large\n");
    EXPECT_TRUE(peer.waitClosed(c_wait));
  }
  {
    // A chunked body is counted the same way.
    RawPeer peer = connect();
    // The chunk size is hexadecimal: 100001 is 1048577, one byte past the bound. No Content-Type
    // is sent, yet the answer is 413 and not 415, so the size is judged first.
    ASSERT_TRUE(peer.send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
                          sizeRequestOf(1048577) + "\r\n0\r\n\r\n"));
    EXPECT_EQ(readResponse(peer),
              "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nConnection: close\r\n"
              "Content-Length: 23\r\n\r\nrequest body too large\n");
    EXPECT_TRUE(peer.waitClosed(c_wait));
  }
}

// A request whose request line and header fields take exactly `bytes`.
std::string requestWithHeaderOf(size_t bytes) {
  const std::string start =
      "POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 53\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  // The count includes the blank line that ends the header, but not the body. The fixed parts take
  // 76 + 4 = 80 bytes, so 8192 leaves 8112 for the padding.
  return start + std::string(bytes - start.size() - end.size(), 'p') + end + c_echoOne;
}

TEST_F(HttpServerTest, TakesAHeaderAtTheBoundAndRefusesOneByteMoreWith431) {
  ASSERT_EQ(dev::rpc::c_maxRpcHeaderBytes, 8192u);
  start();
  {
    RawPeer peer = connect();
    ASSERT_TRUE(peer.send(requestWithHeaderOf(8192)));
    EXPECT_EQ(readResponse(peer), jsonResponse(c_echoOneAnswer));
  }
  {
    RawPeer peer = connect();
    ASSERT_TRUE(peer.send(requestWithHeaderOf(8193)));
    EXPECT_EQ(readResponse(peer),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
              "Connection: close\r\nContent-Length: 25\r\n\r\nrequest header too large\n");
    EXPECT_TRUE(peer.waitClosed(c_wait));
  }
}

TEST_F(HttpServerTest, AnswersARequestItCannotReadWith400AndCloses) {
  start();
  // No request line, a length that is not a number, and two lengths that disagree. In none of them
  // can the server tell where the next request would begin.
  const std::string requests[] = {
      "NOT HTTP AT ALL\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    // A fresh connection for each case, since the server closes it after a 400.
    RawPeer peer = connect();
    ASSERT_TRUE(peer.send(request));
    EXPECT_EQ(readResponse(peer),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n"
              "Content-Length: 12\r\n\r\nbad request\n");
    EXPECT_TRUE(peer.waitClosed(c_wait));
  }
}

// True when a request on `peer` is answered.
bool served(RawPeer& peer) {
  // Returns only once the answer has been read, so the order of calls to this helper is the order
  // in which connections were last answered. The replacement tests rely on that.
  return peer.send(post(c_echoOne)) && readResponse(peer) == jsonResponse(c_echoOneAnswer);
}

// A connection to 127.0.0.1:port from the loopback address `from`.
RawPeer connectFrom(const std::string& from, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one and bind fixes only the source address.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  // Bind has to come before connect, or the system chooses the source address itself. A failed
  // socket() ends up here too, as bind rejects the descriptor -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return RawPeer();
  }
  return RawPeer(fd);
}

TEST_F(HttpServerTest, ReplacesTheConnectionIdleTheLongestAtTheCap) {
  ASSERT_EQ(dev::rpc::c_maxRpcConnections, 512u);
  HttpServerOptions options;
  // Two connections are enough to show the rule; the default of 512 is only checked as a number.
  options.maxConnections = 2;
  HttpServer& server = start(options);
  RawPeer first = connect();
  RawPeer second = connect();
  // The second is answered before the first, against the order of connecting, so the test tells
  // idle time apart from age.
  ASSERT_TRUE(served(second));
  ASSERT_TRUE(served(first));
  ASSERT_TRUE(testsupport::eventually([&] { return server.connections() == 2; }, c_wait));
  // At the cap: the one answered longest ago makes room.
  RawPeer third = connect();
  EXPECT_TRUE(second.waitClosed(c_wait));
  EXPECT_TRUE(served(third));
  EXPECT_TRUE(served(first));
  // A connection busy with a request is never the one that goes.
  ASSERT_TRUE(first.send(post(R"({"jsonrpc":"2.0","method":"wait","id":1})")));
  // Sending alone does not prove that the server has read the request. Once the handler has
  // reported in, the connection is surely busy.
  ASSERT_EQ(m_entered.get_future().wait_for(c_wait), std::future_status::ready);
  RawPeer fourth = connect();
  EXPECT_TRUE(third.waitClosed(c_wait));
  EXPECT_TRUE(served(fourth));
  // With the other one busy too, a new connection is closed at once.
  ASSERT_TRUE(fourth.send(post(R"({"jsonrpc":"2.0","method":"hold","id":2})")));
  ASSERT_EQ(m_holdEntered.get_future().wait_for(c_wait), std::future_status::ready);
  RawPeer fifth = connect();
  // The result is ignored, because the server may have closed the connection before the bytes go
  // out.
  fifth.send(post(c_echoOne));
  EXPECT_TRUE(fifth.waitClosed(c_wait));
  release();
  // Both answers arrive, so making room for others did not disturb the busy connections.
  EXPECT_EQ(readResponse(first), jsonResponse(R"({"id":1,"jsonrpc":"2.0","result":"slow"})"));
  EXPECT_EQ(readResponse(fourth), jsonResponse(R"({"id":2,"jsonrpc":"2.0","result":"held"})"));
}

TEST_F(HttpServerTest, KeepsEachAddressToItsShare) {
  ASSERT_EQ(dev::rpc::c_maxRpcConnectionsPerAddress, 128u);
  HttpServerOptions options;
  options.maxConnections = 10;
  options.maxPerAddress = 2;
  HttpServer& server = start(options);
  RawPeer other = connectFrom("127.0.0.2", server.port());
  ASSERT_TRUE(other.valid());
  ASSERT_TRUE(served(other));
  RawPeer a1 = connect();
  RawPeer a2 = connect();
  // a1 is answered before a2, which makes it the one to go when a3 arrives.
  ASSERT_TRUE(served(a1));
  ASSERT_TRUE(served(a2));
  // At its share, 127.0.0.1 makes room from its own connections, although
  // 127.0.0.2's was answered before them and the cap is far.
  RawPeer a3 = connect();
  EXPECT_TRUE(a1.waitClosed(c_wait));
  EXPECT_TRUE(served(a3));
  EXPECT_TRUE(served(a2));
  EXPECT_TRUE(served(other));
  EXPECT_TRUE(testsupport::eventually([&] { return server.connections() == 3; }, c_wait));
}

TEST_F(HttpServerTest, ShedsAClientWhoseHeaderTakesLongerThanTheHeaderTimeout) {
  ASSERT_EQ(dev::rpc::c_rpcHeaderTimeout, milliseconds(5000));
  HttpServerOptions options;
  options.headerTimeout = milliseconds(400);
  start(options);
  const std::string request = post(c_echoOne);
  // The 4 takes in the blank line, so the header ends just before the first body byte.
  const size_t headerEnd = request.find("\r\n\r\n") + 4;
  // The header within the time (then a body later, which only the request
  // timeout bounds): answered.
  {
    RawPeer peer = connect();
    ASSERT_TRUE(peer.send(request.substr(0, 10)));
    std::this_thread::sleep_for(milliseconds(150));
    ASSERT_TRUE(peer.send(request.substr(10, headerEnd - 10)));
    // The body follows about 650 ms after the start, past the 400 ms limit. It is answered only if
    // the header timer stopped when the header was complete.
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_TRUE(peer.send(request.substr(headerEnd)));
    EXPECT_EQ(readResponse(peer), jsonResponse(c_echoOneAnswer));
  }
  // A byte every 50 ms: the header is not whole after 400 ms.
  RawPeer peer = connect();
  const auto begin = std::chrono::steady_clock::now();
  bool closed = false;
  // The header is 88 bytes, so sending it all at this pace would take 4.4 s. Closing in under 3 s
  // must therefore be the timeout at work.
  for (size_t i = 0; i < headerEnd && !closed; ++i) {
    peer.send(request.substr(i, 1));
    closed = peer.waitClosed(milliseconds(50));
  }
  EXPECT_TRUE(closed);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, milliseconds(400));
  EXPECT_LT(took, milliseconds(3000));
}

TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrderOnAKeptConnection) {
  start();
  RawPeer peer = connect();
  const std::string second = R"({"jsonrpc":"2.0","method":"echo","params":[2],"id":2})";
  // All three go out in one send, so bytes read beyond the end of one request must be kept for the
  // next.
  ASSERT_TRUE(peer.send(post(c_echoOne) + get("/status") + post(second)));
  EXPECT_EQ(readResponse(peer), jsonResponse(c_echoOneAnswer));
  EXPECT_EQ(readResponse(peer),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<p>up</p>");
  EXPECT_EQ(readResponse(peer), jsonResponse(R"({"id":2,"jsonrpc":"2.0","result":[2]})"));
  EXPECT_TRUE(served(peer));
}

// Raises the soft limit of open descriptors to `wanted` (or the hard limit).
void raiseOpenFiles(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= wanted) return;
  // A process may raise its soft limit up to the hard one without privileges. The new limit holds
  // for the whole process and is not put back.
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

TEST_F(HttpServerTest, IdleAndSlowClientsNeverKeepAWellBehavedOneWaiting) {
  constexpr size_t c_idle = 1000;
  constexpr size_t c_slow = 100;
  // Clients and server share this process, so a connection can take two descriptors: 1100
  // connections need up to 2200, and 4400 leaves room.
  raiseOpenFiles(4 * (c_idle + c_slow));
  HttpServer& server = start();
  std::vector<RawPeer> idle;
  // All of these come from one address and far exceed its share, so the server drops older ones as
  // more arrive. The test needs only each connect to succeed.
  for (size_t i = 0; i < c_idle; ++i) {
    idle.push_back(RawPeer::connect(server.port()));
    ASSERT_TRUE(idle.back().valid()) << i;
  }
  const std::string request = post(c_echoOne);
  std::vector<RawPeer> slow;
  for (size_t i = 0; i < c_slow; ++i) {
    slow.push_back(RawPeer::connect(server.port()));
    ASSERT_TRUE(slow.back().valid()) << i;
  }
  // Well-behaved clients, each on a new connection, while the slow ones send
  // their headers a byte a second.
  const auto deadline = milliseconds(1000);
  for (int second = 0; second < 3; ++second) {
    // The second is also the index of the byte to send. Results are ignored, since the server may
    // have dropped some of these clients by now.
    for (RawPeer& s : slow) s.send(request.substr(static_cast<size_t>(second), 1));
    // Four rounds of 250 ms fill the second between two bytes of the slow clients.
    for (int round = 0; round < 4; ++round) {
      const auto begin = std::chrono::steady_clock::now();
      RawPeer client = connect();
      ASSERT_TRUE(client.send(round % 2 ? get("/status") : post(c_echoOne)));
      const std::string answer = readResponse(client, deadline);
      const auto took = std::chrono::steady_clock::now() - begin;
      EXPECT_LT(took, deadline) << "second " << second << " round " << round;
      // The first 15 characters are the status line, the same for the page and the JSON-RPC
      // answer.
      EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
      // Sleeps for the rest of the 250 ms: after 30 ms of work, 220 more. The min keeps the
      // difference from going negative when a round took longer.
      std::this_thread::sleep_for(milliseconds(250) - std::min<std::chrono::steady_clock::duration>(
                                                          took, milliseconds(250)));
    }
  }
  // Every client here has the same address, so the share and not the larger total cap limits the
  // count.
  EXPECT_LE(server.connections(), dev::rpc::c_maxRpcConnectionsPerAddress);
}

TEST_F(HttpServerTest, ClosesAConnectionIdleForTheIdleTimeout) {
  HttpServerOptions options;
  options.idleTimeout = milliseconds(300);
  start(options);
  // Never sends a request, so its idle time runs from the moment it connects.
  RawPeer fresh = connect();
  RawPeer used = connect();
  const auto begin = std::chrono::steady_clock::now();
  // Used again within the idle time, the connection stays.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(served(used));
  }
  EXPECT_TRUE(fresh.waitClosed(c_wait));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(300));
  // After its last answer the idle time runs again.
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(used.waitClosed(c_wait));
  // Checked against 250 and not 300 because the server starts its clock when it answers, slightly
  // before the client takes this time.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, milliseconds(250));
}

TEST_F(HttpServerTest, ClosesAClientThatDribblesARequestPastTheRequestTimeout) {
  HttpServerOptions options;
  options.requestTimeout = milliseconds(300);
  start(options);
  const std::string request = post(c_echoOne);
  // Sent whole within the time, it is answered.
  {
    RawPeer peer = connect();
    // The request is 141 bytes, so it goes out in 8 pieces and about 80 ms, well inside the 300.
    for (size_t i = 0; i < request.size(); i += 20) {
      ASSERT_TRUE(peer.send(request.substr(i, 20)));
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(readResponse(peer), jsonResponse(c_echoOneAnswer));
  }
  // One byte at a time, every 20 ms, it takes longer than that.
  RawPeer peer = connect();
  const auto begin = std::chrono::steady_clock::now();
  bool closed = false;
  // At 20 ms a byte, the 141 bytes would need about 2.8 s. The loop stops as soon as the server
  // closes.
  for (size_t i = 0; i < request.size() && !closed; ++i) {
    peer.send(request.substr(i, 1));
    closed = peer.waitClosed(milliseconds(20));
  }
  EXPECT_TRUE(closed || peer.waitClosed(c_wait));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(5000));
}

TEST_F(HttpServerTest, ASlowHandlerDoesNotStallOtherClients) {
  start();
  RawPeer slow = connect();
  ASSERT_TRUE(slow.send(post(R"({"jsonrpc":"2.0","method":"wait","id":1})")));
  ASSERT_EQ(m_entered.get_future().wait_for(c_wait), std::future_status::ready);
  RawPeer fast = connect();
  // Served while "wait" is still blocked: release() comes only afterwards, so the answer cannot
  // have depended on the slow handler finishing.
  EXPECT_TRUE(served(fast));
  release();
  EXPECT_EQ(readResponse(slow), jsonResponse(R"({"id":1,"jsonrpc":"2.0","result":"slow"})"));
}

TEST_F(HttpServerTest, StopClosesEveryConnectionAndWaitsForRunningHandlers) {
  HttpServer& server = start();
  RawPeer idle = connect();
  RawPeer busy = connect();
  ASSERT_TRUE(busy.send(post(R"({"jsonrpc":"2.0","method":"wait","id":1})")));
  ASSERT_EQ(m_entered.get_future().wait_for(c_wait), std::future_status::ready);
  // stop() blocks this thread until the handler returns, so the release has to come from another
  // one.
  std::thread releaser([this] {
    std::this_thread::sleep_for(milliseconds(100));
    release();
  });
  server.stop();
  // Joined before the test ends, because the destructor calls release() too and m_released has no
  // lock.
  releaser.join();
  EXPECT_TRUE(idle.waitClosed(c_wait));
  EXPECT_TRUE(busy.waitClosed(c_wait));
  // The listening socket is gone as well, while port() still returns the old number.
  EXPECT_FALSE(RawPeer::connect(server.port()).valid());
  server.stop();
}

TEST_F(HttpServerTest, StartFailsWithAClearTextWhenTheAddressIsTaken) {
  const HttpServer& first = start();
  HttpServerOptions options;
  options.port = first.port();
  HttpServer second(options, &m_dispatcher);
  try {
    second.start();
    FAIL() << "started on a port in use";
  } catch (const std::runtime_error& e) {
    // The message names the address and port and ends with the system's own text for the error.
    EXPECT_EQ(std::string(e.what()), "cannot listen for RPC on 127.0.0.1:" +
                                         std::to_string(first.port()) + ": Address already in use");
  }
  // The port is still the one in use, but the error is about the address, which is checked before
  // the server tries to listen.
  options.address = "local host";
  HttpServer third(options, &m_dispatcher);
  try {
    third.start();
    FAIL() << "started on a bad address";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid RPC address \"local host\"");
  }
}

TEST(HttpServer, StopsWithoutStartingAndTwice) {
  Dispatcher dispatcher;
  HttpServer never({}, &dispatcher);
  // Without a start() there is nothing to shut down, and stop() must simply return.
  never.stop();
  HttpServer server({}, &dispatcher);
  server.start();
  // With default options the server still reports a real port once started; connect() in the
  // fixture depends on this.
  EXPECT_NE(server.port(), 0);
  server.stop();
  server.stop();
}

}  // namespace
