#include "rpc/HttpServer.h"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rpc/ConnectionTable.h"
#include "rpc/WsConnection.h"
#include "utils/utils.h"

namespace dev {
namespace rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// How long the acceptor waits after a failed accept (out of descriptors,
// typically) before it tries again, so that it does not spin.
constexpr std::chrono::milliseconds c_acceptRetryDelay{100};
// Bytes asked for by one read of a connection.
constexpr size_t c_readChunk = 64 * 1024;

bool isLoopback(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response textResponse(http::status status, unsigned version, const std::string& text) {
  Response response(status, version);
  response.set(http::field::content_type, "text/plain");
  response.body() = text + "\n";
  return response;
}

}  // namespace

bool isLoopbackAddress(const std::string& address) {
  boost::system::error_code ec;
  const asio::ip::address parsed = asio::ip::make_address(address, ec);
  return !ec && isLoopback(parsed);
}

std::string hostName(const std::string& hostHeader) {
  // Only visible ASCII: the address parser reads up to a NUL, so a name with
  // one could pass as the address before it.
  for (const char c : hostHeader)
    if (c < 0x21 || c > 0x7e) return "";
  if (!hostHeader.empty() && hostHeader[0] == '[') {
    const size_t close = hostHeader.find(']');
    if (close == std::string::npos) return "";
    const std::string rest = hostHeader.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return "";
    return hostHeader.substr(1, close - 1);
  }
  const size_t colon = hostHeader.find(':');
  // A second colon without brackets is not a host and port.
  if (colon != std::string::npos && hostHeader.find(':', colon + 1) != std::string::npos) return "";
  return hostHeader.substr(0, colon);
}

bool hostAllowed(const std::string& hostHeader, const std::string& serverAddress) {
  const std::string name = hostName(hostHeader);
  if (name.empty()) return false;
  if (beast::iequals(name, "localhost") || isLoopbackAddress(name)) return true;
  boost::system::error_code ec;
  const asio::ip::address own = asio::ip::make_address(serverAddress, ec);
  if (ec || own.is_unspecified()) return false;
  const asio::ip::address named = asio::ip::make_address(name, ec);
  return !ec && named == own;
}

bool isJsonContentType(const std::string& contentType) {
  std::string media = contentType.substr(0, contentType.find(';'));
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!media.empty() && blank(media.back())) media.pop_back();
  size_t start = 0;
  while (start < media.size() && blank(media[start])) ++start;
  return beast::iequals(media.substr(start), "application/json");
}

bool originAllowed(const std::string& origin, const std::string& hostHeader) {
  return !hostHeader.empty() && beast::iequals(origin, "http://" + hostHeader);
}

// Where WebSocket handles queue notifications: the I/O context while the
// server runs, nothing once it stopped. Shared by the handles, which may
// outlive the server.
struct Mailbox {
  std::mutex mutex;
  asio::io_context* io = nullptr;
};

class HttpServer::Impl {
 public:
  class Connection;
  class Session;
  class WsSession;
  class WsHandle;
  using Id = ConnectionTable::Id;

  Impl(HttpServerOptions options, const Dispatcher* dispatcher)
      : m_options(std::move(options)),
        m_dispatcher(dispatcher),
        m_table(m_options.maxConnections, m_options.maxPerAddress) {}
  ~Impl() { stop(); }

  void start();
  void stop();

  // I/O thread only.
  void accept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);
  void release(Id id, bool webSocket);
  void closeAll();

  const HttpServerOptions m_options;
  const Dispatcher* const m_dispatcher;
  std::map<std::string, GetHandler> m_gets;
  std::string m_wsPath;
  ClosedHandler m_wsClosed;
  std::atomic<uint16_t> m_port{0};
  std::atomic<size_t> m_openCount{0};

  std::mutex m_lifecycle;  // start() and stop()
  bool m_started = false;
  bool m_stopped = false;
  std::atomic<bool> m_stopping{false};

  asio::io_context m_io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
  tcp::acceptor m_acceptor{m_io};
  asio::steady_timer m_acceptRetry{m_io};
  std::unique_ptr<asio::thread_pool> m_workers;
  std::thread m_ioThread;
  std::shared_ptr<Mailbox> m_mailbox = std::make_shared<Mailbox>();
  // Touched on the I/O thread only (and by stop() once it has ended).
  ConnectionTable m_table;
  std::unordered_map<Id, Connection*> m_open;
  std::vector<Id> m_closedAtStop;
};

// What the server holds of an open connection: a way to close it when a
// newer one takes its place. I/O thread only.
class HttpServer::Impl::Connection {
 public:
  virtual ~Connection() = default;
  virtual void evict() = 0;
};

// One client connection. Every member is used on the I/O thread only, except
// that a worker runs the request it was handed and posts the answer back.
// Pending operations and the worker's job hold the session alive; close()
// releases its slot at once.
class HttpServer::Impl::Session : public Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket, Id id, bool fromLoopback)
      : m_server(server), m_stream(std::move(socket)), m_id(id) {
    m_context.fromLoopback = fromLoopback;
  }

  void start() { waitForRequest(); }

  void close() {
    if (m_closed) return;
    m_closed = true;
    m_stream.close();
    m_server.release(m_id, false);
  }

  void evict() override { close(); }

 private:
  // Between requests: the idle timeout runs until the first byte of the next
  // one, then the header and request timeouts from that byte on.
  void waitForRequest() {
    m_server.m_table.setIdle(m_id);
    m_parser.emplace();
    m_parser->body_limit(m_server.m_options.maxBodyBytes);
    m_parser->header_limit(static_cast<std::uint32_t>(c_maxRpcHeaderBytes));
    if (m_buffer.size() > 0) {
      m_requestStart = std::chrono::steady_clock::now();
      readRequest();
      return;
    }
    m_stream.expires_after(m_server.m_options.idleTimeout);
    m_stream.async_read_some(
        m_buffer.prepare(c_readChunk),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          if (ec) return self->close();
          self->m_buffer.commit(n);
          self->m_requestStart = std::chrono::steady_clock::now();
          self->readRequest();
        });
  }

  // The header first, to check its whole size (Beast's own limit counts
  // the request line and the fields apart), then the body.
  void readRequest() {
    const HttpServerOptions& options = m_server.m_options;
    m_stream.expires_at(m_requestStart + std::min(options.headerTimeout, options.requestTimeout));
    http::async_read_header(
        m_stream, m_buffer, *m_parser,
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          if (ec) return self->onRequest(ec);
          if (n > c_maxRpcHeaderBytes) return self->onRequest(http::error::header_limit);
          self->m_stream.expires_at(self->m_requestStart + self->m_server.m_options.requestTimeout);
          self->readBody();
        });
  }

  void readBody() {
    const bool expectsContinue =
        beast::iequals(m_parser->get()[http::field::expect], "100-continue");
    if (expectsContinue && !m_parser->is_done()) {
      // The client waits for this before it sends the body.
      m_continue.emplace(http::status::continue_, m_parser->get().version());
      return http::async_write(
          m_stream, *m_continue,
          [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
            self->m_continue.reset();
            if (ec) return self->close();
            self->readRest();
          });
    }
    readRest();
  }

  void readRest() {
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                       self->onRequest(ec);
                     });
  }

  void onRequest(const boost::system::error_code& ec) {
    if (m_closed) return;
    const unsigned version = m_parser->get().version() == 10 ? 10 : 11;
    if (ec == http::error::body_limit) {
      return refuse(
          textResponse(http::status::payload_too_large, version, "request body too large"));
    }
    if (ec == http::error::header_limit) {
      return refuse(textResponse(http::status::request_header_fields_too_large, version,
                                 "request header too large"));
    }
    if (ec && ec.category() == http::make_error_code(http::error::body_limit).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return refuse(textResponse(http::status::bad_request, version, "bad request"));
    }
    if (ec) return close();
    route(m_parser->release());
  }

  void route(Request request) {
    m_stream.expires_never();
    m_server.m_table.setBusy(m_id);
    // A page in a local browser may send requests here, also under a name of
    // its own that resolves to this address: such requests carry a Host
    // that names neither this machine's loopback nor the address served.
    const auto host = request.find(http::field::host);
    if (host != request.end() &&
        !hostAllowed(std::string(host->value()), m_server.m_options.address)) {
      Response response =
          textResponse(http::status::forbidden, request.version(), "host not allowed");
      response.keep_alive(request.keep_alive());
      return write(std::move(response), false);
    }
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));
    const auto get = m_server.m_gets.find(path);
    if (!m_server.m_wsPath.empty() && path == m_server.m_wsPath)
      return webSocket(std::move(request));
    const bool rpcPath = path == "/";
    const bool getPath = get != m_server.m_gets.end();
    if (rpcPath && request.method() == http::verb::post) {
      // A browser sends a cross-site form or a "simple" request without
      // asking first only with a form or text content type; JSON needs its
      // consent, which this server never gives.
      if (!isJsonContentType(std::string(request[http::field::content_type]))) {
        Response response = textResponse(http::status::unsupported_media_type, request.version(),
                                         "content type must be application/json");
        response.keep_alive(request.keep_alive());
        return write(std::move(response), false);
      }
      return runOnWorker(
          std::move(request), [](Impl& server, const Request& request, const CallContext& context) {
            const std::string answer = server.m_dispatcher->handle(request.body(), context);
            if (answer.empty()) return Response(http::status::no_content, request.version());
            Response response(http::status::ok, request.version());
            response.set(http::field::content_type, "application/json");
            response.body() = answer;
            return response;
          });
    }
    if (getPath && request.method() == http::verb::get) {
      const GetHandler* handler = &get->second;
      return runOnWorker(std::move(request),
                         [handler](Impl&, const Request& request, const CallContext&) {
                           HttpServer::GetResponse got = (*handler)();
                           Response response(http::status::ok, request.version());
                           response.set(http::field::content_type, got.contentType);
                           response.body() = std::move(got.body);
                           return response;
                         });
    }
    Response response = (rpcPath || getPath)
                            ? textResponse(http::status::method_not_allowed, request.version(),
                                           "method not allowed")
                            : textResponse(http::status::not_found, request.version(), "not found");
    if (rpcPath || getPath) {
      response.set(http::field::allow, rpcPath && getPath ? "GET, POST" : rpcPath ? "POST" : "GET");
    }
    response.keep_alive(request.keep_alive());
    write(std::move(response), false);
  }

  // A request on the WebSocket path: an upgrade from a client that is no
  // page of another site becomes a WebSocket session on this connection.
  void webSocket(Request request) {
    if (request.method() != http::verb::get || !websocket::is_upgrade(request)) {
      Response response = textResponse(http::status::upgrade_required, request.version(),
                                       "WebSocket upgrade expected");
      response.set(http::field::upgrade, "websocket");
      response.keep_alive(request.keep_alive());
      return write(std::move(response), false);
    }
    const auto origin = request.find(http::field::origin);
    if (origin != request.end() &&
        !originAllowed(std::string(origin->value()), std::string(request[http::field::host]))) {
      Response response =
          textResponse(http::status::forbidden, request.version(), "origin not allowed");
      response.keep_alive(request.keep_alive());
      return write(std::move(response), false);
    }
    upgrade(std::move(request));
  }

  // Hands the connection (its slot and its socket) to a WebSocket session.
  void upgrade(Request request);

  // Runs `make` on a worker and writes its response on the I/O thread; a
  // handler that throws is answered with 500.
  template <typename Make>
  void runOnWorker(Request request, Make make) {
    asio::post(*m_server.m_workers, [self = shared_from_this(), request = std::move(request),
                                     make = std::move(make)]() mutable {
      static thread_local const bool named = (dev::utils::setThreadName("tw-rpc-work"), true);
      (void)named;
      Response response;
      try {
        response = make(self->m_server, request, self->m_context);
      } catch (const std::exception& e) {
        LOG(WARNING) << "RPC server: handler for " << request.target() << " failed: " << e.what();
        response =
            textResponse(http::status::internal_server_error, request.version(), "internal error");
      }
      response.keep_alive(request.keep_alive());
      // The session moves into the posted call, so that its last owner is
      // never this worker.
      Impl& server = self->m_server;
      asio::post(server.m_io, [self = std::move(self), response = std::move(response)]() mutable {
        self->write(std::move(response), false);
      });
    });
  }

  // Answers a request that could not be read and closes the connection.
  void refuse(Response response) {
    response.keep_alive(false);
    write(std::move(response), true);
  }

  void write(Response response, bool drainAfter) {
    if (m_closed) return;
    // A 204 carries neither a body nor a Content-Length.
    if (response.result() != http::status::no_content) response.prepare_payload();
    m_response = std::move(response);
    m_stream.expires_after(m_server.m_options.requestTimeout);
    http::async_write(
        m_stream, *m_response,
        [self = shared_from_this(), drainAfter](const boost::system::error_code& ec, size_t) {
          if (ec) return self->close();
          const bool keepAlive = self->m_response->keep_alive();
          self->m_response.reset();
          if (drainAfter) return self->drain();
          if (!keepAlive) {
            boost::system::error_code ignored;
            self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return self->close();
          }
          self->waitForRequest();
        });
  }

  // After a refused request the client may still be sending it: read and
  // drop until it closes or the write's deadline passes, so that closing
  // does not reset the connection before the client read the answer.
  void drain() {
    boost::system::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    m_buffer.clear();
    m_stream.async_read_some(
        m_buffer.prepare(c_readChunk),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
          if (ec) return self->close();
          self->drain();
        });
  }

  Impl& m_server;
  beast::tcp_stream m_stream;
  const Id m_id;
  std::chrono::steady_clock::time_point m_requestStart;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  std::optional<Response> m_response;
  std::optional<http::response<http::empty_body>> m_continue;
  CallContext m_context;
  bool m_closed = false;
};

// The handle a WebSocket session gives handlers and publishers.
class HttpServer::Impl::WsHandle : public WsConnection {
 public:
  WsHandle(Id id, std::shared_ptr<Mailbox> mailbox) : m_id(id), m_mailbox(std::move(mailbox)) {}

  // Before the handle is handed out.
  void bind(std::weak_ptr<WsSession> session) { m_session = std::move(session); }
  void markClosed() { m_open = false; }

  uint64_t id() const override { return m_id; }
  bool open() const override { return m_open.load(); }
  void notify(std::string text) override;

 private:
  const Id m_id;
  const std::shared_ptr<Mailbox> m_mailbox;
  std::weak_ptr<WsSession> m_session;
  std::atomic<bool> m_open{true};
};

// One WebSocket connection. Every member is used on the I/O thread only,
// except that a worker runs the message it was handed and posts the answer
// back. Pending operations, the worker's job and nothing else hold the
// session alive; close() releases its slot at once.
class HttpServer::Impl::WsSession : public Connection,
                                    public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Impl& server, beast::tcp_stream stream, Id id, bool fromLoopback)
      : m_server(server),
        m_ws(std::move(stream)),
        m_id(id),
        m_handle(std::make_shared<WsHandle>(id, server.m_mailbox)),
        m_closeTimer(server.m_io) {
    m_context.fromLoopback = fromLoopback;
    m_context.connection = m_handle;
  }

  void start(Request request) {
    m_handle->bind(weak_from_this());
    m_upgrade = std::move(request);
    beast::get_lowest_layer(m_ws).expires_never();
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = m_server.m_options.wsCloseTimeout;
    timeout.idle_timeout = m_server.m_options.wsIdleTimeout;
    timeout.keep_alive_pings = true;
    m_ws.set_option(timeout);
    m_ws.read_message_max(m_server.m_options.maxBodyBytes);
    m_ws.async_accept(*m_upgrade, [self = shared_from_this()](const boost::system::error_code& ec) {
      self->m_upgrade.reset();
      if (ec) return self->close();
      self->read();
    });
  }

  // A notification from a publisher: queued behind what is to be written,
  // or behind the answer being made.
  void queueNotification(std::string text) {
    if (m_closed || m_closing) return;
    m_queuedBytes += text.size();
    if (m_queuedBytes > m_server.m_options.wsQueueBytes) {
      LOG(WARNING) << "RPC server: closing a WebSocket connection whose notifications reached "
                   << m_server.m_options.wsQueueBytes << " bytes";
      return closeWith(websocket::close_code::policy_error, c_wsQueueFullReason);
    }
    Outgoing out{std::make_shared<const std::string>(std::move(text)), true};
    if (m_handling) {
      m_held.push_back(std::move(out));
    } else {
      enqueue(std::move(out));
    }
  }

  void close() {
    if (m_closed) return;
    m_closed = true;
    m_handle->markClosed();
    m_closeTimer.cancel();
    beast::get_lowest_layer(m_ws).close();
    m_server.release(m_id, true);
  }

  void evict() override { close(); }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> text;
    bool notification = false;
  };

  void read() {
    m_ws.async_read(m_in, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
      self->onMessage(ec);
    });
  }

  void onMessage(const boost::system::error_code& ec) {
    if (ec) return close();
    if (m_closed || m_closing) return;
    m_server.m_table.setIdle(m_id);
    if (!m_ws.got_text()) {
      m_in.consume(m_in.size());
      return closeWith(websocket::close_code::unknown_data, "binary messages are not served");
    }
    std::string body = beast::buffers_to_string(m_in.data());
    m_in.consume(m_in.size());
    m_handling = true;
    asio::post(*m_server.m_workers, [self = shared_from_this(), body = std::move(body)]() mutable {
      std::string answer;
      try {
        answer = self->m_server.m_dispatcher->handle(body, self->m_context);
      } catch (const std::exception& e) {
        LOG(WARNING) << "RPC server: a WebSocket message failed: " << e.what();
      }
      Impl& server = self->m_server;
      asio::post(server.m_io, [self = std::move(self), answer = std::move(answer)]() mutable {
        self->onAnswer(std::move(answer));
      });
    });
  }

  void onAnswer(std::string answer) {
    m_handling = false;
    if (m_closed || m_closing) return;
    if (!answer.empty()) enqueue(Outgoing{std::make_shared<const std::string>(std::move(answer))});
    for (Outgoing& held : m_held) enqueue(std::move(held));
    m_held.clear();
    read();
  }

  void enqueue(Outgoing out) {
    m_outbox.push_back(std::move(out));
    if (!m_writing) writeNext();
  }

  void writeNext() {
    m_writing = true;
    m_ws.text(true);
    m_ws.async_write(asio::buffer(*m_outbox.front().text),
                     [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                       self->onWritten(ec);
                     });
  }

  void onWritten(const boost::system::error_code& ec) {
    m_writing = false;
    if (ec) return close();
    if (m_outbox.front().notification) m_queuedBytes -= m_outbox.front().text->size();
    m_outbox.pop_front();
    if (m_closed || m_closing) return;
    m_server.m_table.setIdle(m_id);
    if (!m_outbox.empty()) writeNext();
  }

  // Starts the closing handshake: what is still queued is dropped (a message
  // being written is finished first, as the protocol requires), and the
  // connection is cut when the client does not answer in time.
  void closeWith(websocket::close_code code, const std::string& reason) {
    if (m_closed || m_closing) return;
    m_closing = true;
    m_handle->markClosed();
    while (m_outbox.size() > (m_writing ? 1u : 0u)) m_outbox.pop_back();
    m_held.clear();
    m_closeTimer.expires_after(m_server.m_options.wsCloseTimeout);
    m_closeTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->close();
    });
    m_ws.async_close(
        websocket::close_reason(code, reason),
        [self = shared_from_this()](const boost::system::error_code&) { self->close(); });
  }

  Impl& m_server;
  websocket::stream<beast::tcp_stream> m_ws;
  const Id m_id;
  const std::shared_ptr<WsHandle> m_handle;
  asio::steady_timer m_closeTimer;
  CallContext m_context;
  std::optional<Request> m_upgrade;
  beast::flat_buffer m_in;
  std::deque<Outgoing> m_outbox;  // the front is being written while m_writing
  std::vector<Outgoing> m_held;   // notifications that wait for the answer being made
  size_t m_queuedBytes = 0;       // of the notifications in both
  bool m_handling = false;
  bool m_writing = false;
  bool m_closing = false;
  bool m_closed = false;
};

void HttpServer::Impl::WsHandle::notify(std::string text) {
  if (!m_open.load()) return;
  const std::lock_guard<std::mutex> lock(m_mailbox->mutex);
  if (m_mailbox->io == nullptr) return;
  asio::post(*m_mailbox->io, [session = m_session, text = std::move(text)]() mutable {
    if (const std::shared_ptr<WsSession> live = session.lock())
      live->queueNotification(std::move(text));
  });
}

void HttpServer::Impl::Session::upgrade(Request request) {
  m_closed = true;  // the slot and the socket now belong to the new session
  auto session =
      std::make_shared<WsSession>(m_server, std::move(m_stream), m_id, m_context.fromLoopback);
  m_server.m_open[m_id] = session.get();
  session->start(std::move(request));
}

void HttpServer::Impl::start() {
  const std::lock_guard<std::mutex> lock(m_lifecycle);
  if (m_started || m_stopped) throw std::logic_error("RPC server started twice");
  const std::string where = m_options.address + ":" + std::to_string(m_options.port);
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(m_options.address, ec);
  if (ec) throw std::runtime_error("invalid RPC address \"" + m_options.address + "\"");
  const tcp::endpoint endpoint(address, m_options.port);
  if (!ec) m_acceptor.open(endpoint.protocol(), ec);
  if (!ec) m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) m_acceptor.bind(endpoint, ec);
  if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    throw std::runtime_error("cannot listen for RPC on " + where + ": " + ec.message());
  }
  m_port = m_acceptor.local_endpoint().port();
  const unsigned workers = std::max(1u, m_options.workerThreads);
  m_workers = std::make_unique<asio::thread_pool>(workers);
  // Each worker is named when it starts, not at its first request: every
  // one of these tasks holds its worker until all have begun, so each runs
  // on a worker of its own.
  {
    struct Start {
      std::mutex mutex;
      std::condition_variable cv;
      unsigned begun = 0;
    };
    auto start = std::make_shared<Start>();
    for (unsigned i = 0; i < workers; ++i) {
      asio::post(*m_workers, [start, workers] {
        dev::utils::setThreadName("tw-rpc-work");
        std::unique_lock<std::mutex> lock(start->mutex);
        ++start->begun;
        start->cv.notify_all();
        start->cv.wait(lock, [&] { return start->begun >= workers; });
      });
    }
    // Until every worker has begun: a pool stopped before that would never
    // run the rest, and the ones begun would wait for them.
    std::unique_lock<std::mutex> lock(start->mutex);
    start->cv.wait(lock, [&] { return start->begun >= workers; });
  }
  m_work.emplace(m_io.get_executor());
  {
    const std::lock_guard<std::mutex> mailbox(m_mailbox->mutex);
    m_mailbox->io = &m_io;
  }
  accept();
  m_started = true;
  m_ioThread = std::thread([this] {
    dev::utils::setThreadName("tw-rpc-io");
    for (;;) {
      try {
        m_io.run();
        return;
      } catch (const std::exception& e) {
        LOG(ERROR) << "RPC server: " << e.what();
      }
    }
  });
  LOG(INFO) << "RPC server listening on " << m_options.address << ":" << m_port.load();
}

void HttpServer::Impl::stop() {
  const std::lock_guard<std::mutex> lock(m_lifecycle);
  if (!m_started || m_stopped) return;
  m_stopped = true;
  m_stopping = true;
  // Handlers that run finish (their answers are posted to the I/O thread,
  // which still runs); queued ones are dropped with the pool.
  m_workers->stop();
  m_workers->join();
  asio::post(m_io, [this] {
    closeAll();
    m_io.stop();
  });
  m_ioThread.join();
  {
    const std::lock_guard<std::mutex> mailbox(m_mailbox->mutex);
    m_mailbox->io = nullptr;
  }
  // The WebSocket connections that ended since the workers stopped.
  if (m_wsClosed) {
    for (const Id id : m_closedAtStop) m_wsClosed(id);
  }
  m_closedAtStop.clear();
  // What the pool and the I/O context still hold goes now, with no thread
  // left to run it.
  m_workers.reset();
  m_work.reset();
}

void HttpServer::Impl::accept() {
  m_acceptor.async_accept(m_io, [this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) return;
  if (ec) {
    LOG(WARNING) << "RPC server cannot accept a connection: " << ec.message();
    m_acceptRetry.expires_after(c_acceptRetryDelay);
    m_acceptRetry.async_wait([this](const boost::system::error_code& waited) {
      if (!waited) accept();
    });
    return;
  }
  boost::system::error_code peerError;
  const tcp::endpoint peer = socket.remote_endpoint(peerError);
  const ConnectionTable::Admission admission =
      peerError ? ConnectionTable::Admission{}
                : m_table.admit(addressShareKey(peer.address().to_string()));
  if (!admission.admitted) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return accept();
  }
  if (admission.evicted) {
    const auto evicted = m_open.find(*admission.evicted);
    if (evicted != m_open.end()) evicted->second->evict();
  }
  auto session =
      std::make_shared<Session>(*this, std::move(socket), admission.id, isLoopback(peer.address()));
  m_open[admission.id] = session.get();
  m_openCount = m_open.size();
  session->start();
  accept();
}

void HttpServer::Impl::release(Id id, bool webSocket) {
  m_table.remove(id);
  m_open.erase(id);
  m_openCount = m_open.size();
  if (!webSocket || !m_wsClosed) return;
  if (m_stopping.load()) {
    m_closedAtStop.push_back(id);
  } else {
    asio::post(*m_workers, [closed = &m_wsClosed, id] { (*closed)(id); });
  }
}

void HttpServer::Impl::closeAll() {
  boost::system::error_code ignored;
  m_acceptor.close(ignored);
  m_acceptRetry.cancel();
  // evict() takes each connection out of the map.
  while (!m_open.empty()) m_open.begin()->second->evict();
}

HttpServer::HttpServer(HttpServerOptions options, const Dispatcher* dispatcher)
    : m_impl(std::make_unique<Impl>(std::move(options), dispatcher)) {}

HttpServer::~HttpServer() = default;

void HttpServer::addGet(const std::string& path, GetHandler handler) {
  m_impl->m_gets[path] = std::move(handler);
}

void HttpServer::start() { m_impl->start(); }

void HttpServer::stop() { m_impl->stop(); }

void HttpServer::setWebSocket(const std::string& path, ClosedHandler closed) {
  m_impl->m_wsPath = path;
  m_impl->m_wsClosed = std::move(closed);
}

uint16_t HttpServer::port() const { return m_impl->m_port.load(); }

size_t HttpServer::connections() const { return m_impl->m_openCount.load(); }

}  // namespace rpc
}  // namespace dev
