/*
 * Turns Boost.Beast's asynchronous WebSocket operations into blocking calls: each starts an
 * operation whose handler sets a flag, then runs the io_context on the calling thread until the
 * flag is set or a deadline passes. connect() must succeed before send() and read(), which check
 * m_open. A read that runs out of time stays pending across calls and may complete while a send is
 * waiting, so its result lives in members.
 */
#include "rpc/WsClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

namespace dev {
namespace rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class WsClient::Impl {
 public:
  Impl(std::string host, uint16_t port, std::chrono::milliseconds timeout)
      : m_host(std::move(host)), m_port(port), m_timeout(timeout) {}

  // Runs the context until `done` or the deadline; false when the deadline
  // came first.
  bool runUntil(const bool& done, Clock::time_point deadline) {
    // Handlers run inside run_one_for() and change done through the reference. One of another
    // operation may run instead, so the flag is tested again each time, and before the clock: an
    // operation already complete counts even past the deadline.
    while (!done) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return false;
      // A context that ran out of work stays stopped, and run_one_for() would then return at once.
      m_io.restart();
      m_io.run_one_for(deadline - now);
    }
    return true;
  }

  // Waits for an operation that must end within the timeout; on timeout the
  // connection is closed, which ends the operation.
  void finish(const bool& done, const char* what) {
    if (runUntil(done, Clock::now() + m_timeout)) return;
    beast::get_lowest_layer(m_ws).close();
    // The aborted operation completes at once.
    runUntil(done, Clock::now() + std::chrono::seconds(1));
    m_open = false;
    throw std::runtime_error(std::string("WebSocket ") + what + " timed out");
  }

  void connect(const std::string& path) {
    boost::system::error_code ec;
    tcp::resolver resolver(m_io);
    const auto endpoints = resolver.resolve(m_host, std::to_string(m_port), ec);
    if (ec) throw std::runtime_error("cannot resolve " + m_host + ": " + ec.message());
    bool done = false;
    // This one deadline spans both the TCP connect and the upgrade, while finish() times each
    // separately.
    beast::get_lowest_layer(m_ws).expires_after(m_timeout);
    beast::get_lowest_layer(m_ws).async_connect(
        endpoints, [&](const boost::system::error_code& e, const tcp::endpoint&) {
          ec = e;
          done = true;
        });
    finish(done, "connect");
    if (ec) throw std::runtime_error("cannot connect to " + where() + ": " + ec.message());
    done = false;
    websocket::response_type response;
    m_ws.async_handshake(response, m_host + ":" + std::to_string(m_port), path,
                         [&](const boost::system::error_code& e) {
                           ec = e;
                           done = true;
                         });
    finish(done, "upgrade");
    if (ec) {
      if (response.result_int() != 0 && response.result_int() != 101)
        throw std::runtime_error("WebSocket upgrade at " + where() + path + " refused: HTTP " +
                                 std::to_string(response.result_int()));
      throw std::runtime_error("WebSocket upgrade at " + where() + path + ": " + ec.message());
    }
    // Otherwise the deadline set for connecting would also end later reads and writes.
    beast::get_lowest_layer(m_ws).expires_never();
    m_ws.read_message_max(c_maxWsClientMessageBytes);
    m_ws.text(true);
    m_open = true;
  }

  void send(const std::string& text) {
    if (!m_open) throw std::runtime_error("WebSocket not open");
    boost::system::error_code ec;
    bool done = false;
    // The buffer refers to text without copying it, so text must last until the handler has run.
    m_ws.async_write(asio::buffer(text), [&](const boost::system::error_code& e, size_t) {
      ec = e;
      done = true;
    });
    finish(done, "send");
    if (ec) throw std::runtime_error("WebSocket send: " + ec.message());
  }

  std::optional<std::string> read(std::chrono::milliseconds wait) {
    if (!m_open) throw std::runtime_error(m_ended.empty() ? "WebSocket not open" : m_ended);
    // The stream allows one read at a time: after a wait that ran out, the next call waits for the
    // pending read instead of starting a second.
    if (!m_reading) {
      m_reading = true;
      m_readDone = false;
      m_ws.async_read(m_in, [this](const boost::system::error_code& e, size_t) {
        m_readError = e;
        m_readDone = true;
      });
    }
    if (!runUntil(m_readDone, Clock::now() + wait)) return std::nullopt;
    m_reading = false;
    if (m_readError) {
      m_open = false;
      const websocket::close_reason reason = m_ws.reason();
      // Kept so that later reads throw the same text; code 1000 with reason "bye" gives "WebSocket
      // closed: 1000 bye".
      m_ended = "WebSocket closed: " +
                (m_readError == websocket::error::closed
                     ? std::to_string(reason.code) + " " + std::string(reason.reason.c_str())
                     : m_readError.message());
      throw std::runtime_error(m_ended);
    }
    std::string text = beast::buffers_to_string(m_in.data());
    // async_read appends to the buffer, so without this the next message would follow this one.
    m_in.consume(m_in.size());
    return text;
  }

  std::string where() const { return m_host + ":" + std::to_string(m_port); }

  // Closes the socket without a WebSocket closing handshake. The handler of a pending read is not
  // called after this, as nothing runs m_io any more.
  ~Impl() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(m_ws).socket().close(ignored);
  }

 private:
  const std::string m_host;
  const uint16_t m_port;
  const std::chrono::milliseconds m_timeout;
  // Declared before m_ws, which uses it and so must be destroyed first.
  asio::io_context m_io{1};
  websocket::stream<beast::tcp_stream> m_ws{m_io};
  beast::flat_buffer m_in;
  bool m_open = false;
  bool m_reading = false;
  bool m_readDone = false;
  boost::system::error_code m_readError;
  std::string m_ended;
};

WsClient::WsClient(std::string host, uint16_t port, std::chrono::milliseconds timeout)
    : m_impl(std::make_unique<Impl>(std::move(host), port, timeout)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
WsClient::~WsClient() = default;
void WsClient::connect(const std::string& path) { m_impl->connect(path); }
void WsClient::send(const std::string& text) { m_impl->send(text); }
std::optional<std::string> WsClient::read(std::chrono::milliseconds wait) {
  return m_impl->read(wait);
}

}  // namespace rpc
}  // namespace dev
