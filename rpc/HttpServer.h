// The node's HTTP server: JSON-RPC 2.0 on POST /, JSON-RPC over WebSocket on
// a path the embedding program names, and fixed GET routes (the status page,
// metrics) that it registers. Built on Boost.Beast; binds to 127.0.0.1 unless
// told otherwise.
//
// Bounds on clients: a request body above maxBodyBytes is answered with HTTP
// 413 and the connection closed. At most maxConnections connections are open
// at once, at most maxPerAddress of them from one address: a connection past
// either bound takes the place of the connection idle the longest (of its
// address, or of all), as rpc/ConnectionTable.h states; only when every
// connection in the way is busy answering is the new one closed at once. A
// connection that sends nothing for idleTimeout is closed; once a request's
// first byte came, its header must be whole within headerTimeout and the
// whole request within requestTimeout, or the connection is closed (a client
// sending its header a byte at a time is shed that way). A header above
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
// request; pipelined requests are answered in order.
//
// WebSocket (setWebSocket()): a GET upgrade on its path becomes a WebSocket
// connection (a request there that is no upgrade is answered with 426). Each
// text message is one JSON-RPC body for the dispatcher, answered with a text
// message (nothing for notifications); one message is handled at a time, in
// order, and notifications queued while it is handled follow its answer. The
// handlers see the connection in CallContext::connection and may queue
// notifications on it from any thread (rpc/WsConnection.h). Notifications
// waiting to be written are bounded per connection (wsQueueBytes): past it
// the server drops them and closes the connection with code 1008 and the
// reason c_wsQueueFullReason. A binary message is closed with 1003; a frame
// that breaks the protocol is closed by Beast with 1002 (1007 for text that
// is not UTF-8, 1009 for a message above maxBodyBytes). The server pings a
// connection that sends nothing for half of wsIdleTimeout and closes it when
// nothing came for the whole; a closing handshake that does not end within
// wsCloseTimeout is cut.
//
// Requests from web pages: a request whose Host header names anything but
// "localhost", a loopback address or the address the server is bound to
// (when that is not 0.0.0.0 or ::) is answered with 403, whatever its path,
// so that a page under a name that resolves here (DNS rebinding) reads and
// calls nothing. A request without Host (HTTP/1.0) is served: browsers
// always send one. POST / takes only the media type application/json
// (parameters such as charset allowed; 415 otherwise), which a page cannot
// send to another origin without that origin's consent. A WebSocket upgrade,
// which browsers send from any page without asking, is refused with 403
// when it carries an Origin other than this server's own pages
// ("http://" + the Host header); clients that are no browser send none.
//
// Threads: one I/O thread, owned by the server, that never blocks; method
// handlers and WebSocket messages run on a small pool of worker threads (so
// a slow handler does not stall other clients), and so do the WebSocket
// close callbacks. start() binds and starts them; stop() closes every
// connection and joins every thread, and is idempotent (the destructor runs
// it).
//
// Thread safety: addGet() and setWebSocket() before start(); start(),
// stop(), port() from any thread, but stop() not from a handler (it waits
// for the handlers). A server starts once.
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
// Connections open at once (HTTP and WebSocket together).
constexpr size_t c_maxRpcConnections = 512;
// Connections open at once from one address (an IPv6 /64). Loopback clients
// share one address too: a client there gets in by taking the place of the
// address's connection idle the longest.
constexpr size_t c_maxRpcConnectionsPerAddress = 128;
// A connection idle this long is closed.
constexpr std::chrono::milliseconds c_rpcIdleTimeout{30000};
// One request's header must be whole within this time once its first byte
// came.
constexpr std::chrono::milliseconds c_rpcHeaderTimeout{5000};
// One request must arrive whole within this time once its first byte came.
constexpr std::chrono::milliseconds c_rpcRequestTimeout{10000};
// Bytes of notifications waiting to be written to one WebSocket connection;
// one more closes it.
constexpr size_t c_wsQueueBytes = 512 * 1024;
// A WebSocket connection from which nothing came for this long is closed
// (pinged after half of it).
constexpr std::chrono::milliseconds c_wsIdleTimeout{60000};
// A WebSocket closing handshake (or opening one) must end within this time.
constexpr std::chrono::milliseconds c_wsCloseTimeout{5000};
// The close reason of a connection whose notifications piled up.
constexpr const char* c_wsQueueFullReason = "too slow: notification queue full";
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
// Whether a WebSocket upgrade with this Origin header comes from one of this
// server's own pages: "http://" + the Host header, in any case.
bool originAllowed(const std::string& origin, const std::string& hostHeader);

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port, see port()
  size_t maxBodyBytes = c_maxRpcBodyBytes;
  size_t maxConnections = c_maxRpcConnections;
  size_t maxPerAddress = c_maxRpcConnectionsPerAddress;
  std::chrono::milliseconds idleTimeout = c_rpcIdleTimeout;
  std::chrono::milliseconds headerTimeout = c_rpcHeaderTimeout;
  std::chrono::milliseconds requestTimeout = c_rpcRequestTimeout;
  size_t wsQueueBytes = c_wsQueueBytes;
  std::chrono::milliseconds wsIdleTimeout = c_wsIdleTimeout;
  std::chrono::milliseconds wsCloseTimeout = c_wsCloseTimeout;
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
  // Told, on a worker thread, that a WebSocket connection closed.
  using ClosedHandler = std::function<void(uint64_t connectionId)>;

  // dispatcher (not owned) must outlive the server.
  HttpServer(HttpServerOptions options, const Dispatcher* dispatcher);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves `path` (exact match, query string ignored) on GET.
  void addGet(const std::string& path, GetHandler handler);
  // Serves JSON-RPC over WebSocket on `path` (exact match). closed (may be
  // empty) learns of every connection that ends, also those stop() ends.
  void setWebSocket(const std::string& path, ClosedHandler closed);

  // Binds and starts serving; throws std::runtime_error with a clear text
  // when the address cannot be bound.
  void start();
  void stop();

  // The port bound (after start()).
  uint16_t port() const;
  // Connections open now (HTTP and WebSocket), as the server counts them.
  size_t connections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace rpc
}  // namespace dev
