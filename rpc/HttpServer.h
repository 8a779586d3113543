// The node's HTTP server: JSON-RPC 2.0 on POST /, and fixed GET routes (the
// status page, metrics) that the embedding program registers. Built on
// Boost.Beast; binds to 127.0.0.1 unless told otherwise.
//
// Bounds on clients: a request body above maxBodyBytes is answered with HTTP
// 413 and the connection closed; at most maxConnections connections are open
// at once (further ones are closed as soon as they are accepted); a
// connection that sends nothing for idleTimeout, or takes longer than
// requestTimeout to send one whole request, is closed. A header above
// c_maxRpcHeaderBytes is answered with 431 and a request HTTP cannot read
// with 400, both closing the connection; an answer must be taken by the
// client within requestTimeout too. After a 413, 431 or 400 the server reads
// and drops what the client still sends, within the same time, so that the
// client sees the answer before the connection closes.
//
// Routes: POST / goes to the dispatcher (200 with application/json, or 204
// without a body when there is nothing to answer); GET on an added path runs
// its handler (500 when it throws). Another method on one of those paths is
// answered with 405, any other path with 404. Keep-alive follows the
// request.
//
// Requests from web pages: a request whose Host header names anything but
// "localhost", a loopback address or the address the server is bound to
// (when that is not 0.0.0.0 or ::) is answered with 403, whatever its path,
// so that a page under a name that resolves here (DNS rebinding) reads and
// calls nothing. A request without Host (HTTP/1.0) is served: browsers
// always send one. POST / takes only the media type application/json
// (parameters such as charset allowed; 415 otherwise), which a page cannot
// send to another origin without that origin's consent.
//
// Threads: one I/O thread, owned by the server, that never blocks; method
// handlers run on a small pool of worker threads (so a slow handler does not
// stall other clients). start() binds and starts them; stop() closes every
// connection and joins every thread, and is idempotent (the destructor runs
// it).
//
// Thread safety: addGet() before start(); start(), stop(), port() from any
// thread, but stop() not from a handler (it waits for the handlers). A
// server starts once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rpc/JsonRpc.h"

namespace dev {
namespace rpc {

// Largest request body accepted (HTTP 413 past it).
constexpr size_t c_maxRpcBodyBytes = 1024 * 1024;
// Connections open at once.
constexpr size_t c_maxRpcConnections = 64;
// A connection idle this long is closed.
constexpr std::chrono::milliseconds c_rpcIdleTimeout{30000};
// One request must arrive whole within this time once its first byte came.
constexpr std::chrono::milliseconds c_rpcRequestTimeout{10000};
// Largest request line and header fields together, from the first byte of
// the request line to the blank line that ends them (HTTP 431 past it).
constexpr size_t c_maxRpcHeaderBytes = 8192;

// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8 in text form: what
// CallContext.fromLoopback is set from for each connection's peer.
bool isLoopbackAddress(const std::string& address);
// The host part of a Host header ("name", "name:port", "[v6]:port"); empty
// when the text is not of that form or holds a byte that is not visible
// ASCII.
std::string hostName(const std::string& hostHeader);
// Whether a Host header may reach a server bound to serverAddress.
bool hostAllowed(const std::string& hostHeader, const std::string& serverAddress);
// Whether a Content-Type names application/json (any case, any parameters).
bool isJsonContentType(const std::string& contentType);

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port, see port()
  size_t maxBodyBytes = c_maxRpcBodyBytes;
  size_t maxConnections = c_maxRpcConnections;
  std::chrono::milliseconds idleTimeout = c_rpcIdleTimeout;
  std::chrono::milliseconds requestTimeout = c_rpcRequestTimeout;
  unsigned workerThreads = 2;  // at least one runs
};

class HttpServer {
 public:
  // What a GET route returns: the body, with its content type.
  struct GetResponse {
    std::string contentType;
    std::string body;
  };
  using GetHandler = std::function<GetResponse()>;

  // dispatcher (not owned) must outlive the server.
  HttpServer(HttpServerOptions options, const Dispatcher* dispatcher);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves `path` (exact match, query string ignored) on GET.
  void addGet(const std::string& path, GetHandler handler);

  // Binds and starts serving; throws std::runtime_error with a clear text
  // when the address cannot be bound.
  void start();
  void stop();

  // The port bound (after start()).
  uint16_t port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace rpc
}  // namespace dev
