/*
 * Sends one HTTP request at a time and blocks until its reply is whole or an error ends it. The
 * public calls lead to request(), which connects if no stream is open, lets exchange() write and
 * read, and turns a remaining error into an exception. Beneath the blocking calls are asynchronous
 * operations on a private I/O context, since the stream's deadline acts on those. The stream and
 * its read buffer outlive a request and are reset together, so bytes of one connection never reach
 * the parser of another.
 */
#include "rpc/HttpClient.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace dev {
namespace rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool parseHttpUrl(const std::string& url, std::string& host, uint16_t& port) {
  const std::string scheme = "http://";
  if (url.size() < scheme.size() || !beast::iequals(url.substr(0, scheme.size()), scheme)) {
    return false;
  }
  const size_t hostBegin = scheme.size();
  size_t hostEnd;
  std::string name;
  if (hostBegin < url.size() && url[hostBegin] == '[') {
    hostEnd = url.find(']', hostBegin);
    if (hostEnd == std::string::npos) return false;
    name = url.substr(hostBegin + 1, hostEnd - hostBegin - 1);
    // Past the bracket, so that both branches leave hostEnd where the colon must stand.
    ++hostEnd;
  } else {
    // Stopping at any delimiter, not just the colon, makes the check below refuse a URL without a
    // port or with "user@" before the host.
    hostEnd = url.find_first_of(":/?#@[]", hostBegin);
    if (hostEnd == std::string::npos) return false;
    name = url.substr(hostBegin, hostEnd - hostBegin);
  }
  if (name.empty() || hostEnd >= url.size() || url[hostEnd] != ':') return false;
  // Without a slash find() returns npos, and min() turns that into the end of the text.
  const size_t portEnd = std::min(url.find('/', hostEnd), url.size());
  const std::string digits = url.substr(hostEnd + 1, portEnd - hostEnd - 1);
  // Five digits keep the value at 99999 or less, so the sum below cannot overflow before the range
  // check.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned long value = 0;
  for (const char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  host = name;
  port = static_cast<uint16_t>(value);
  return true;
}

class HttpClient::Impl {
 public:
  Impl(std::string host, uint16_t port, std::chrono::milliseconds timeout)
      : m_host(std::move(host)),
        m_port(port),
        m_timeout(timeout),
        m_where(m_host + ":" + std::to_string(m_port)) {}

  HttpReply request(http::verb verb, const std::string& target, const std::string* body,
                    const std::string& contentType) {
    http::request<http::string_body> request(verb, target, 11);
    request.set(http::field::host, m_where);
    if (body) {
      request.set(http::field::content_type, contentType);
      request.body() = *body;
    }
    // Derives Content-Length from the body, so it must follow the assignment of the body.
    request.prepare_payload();

    // Taken before connect(), which fills m_stream; only a connection left from an earlier request
    // earns a second try.
    const bool reused = m_stream.has_value();
    if (!reused) connect();
    HttpReply reply;
    bool answered = false;
    error_code ec = exchange(request, reply, answered);
    // A timeout is not among the codes of closedByPeer(), so a slow server is not sent the request
    // twice.
    if (ec && reused && !answered && closedByPeer(ec)) {
      // The server closed the kept connection (its idle timeout, typically)
      // before it read this request: send it once more on a new one.
      disconnect();
      connect();
      ec = exchange(request, reply, answered);
    }
    if (ec) {
      // The rest of a half-read reply could still arrive on this connection and be taken for the
      // answer to the next request.
      disconnect();
      throw std::runtime_error(describe(ec, answered));
    }
    return reply;
  }

 private:
  // Runs the operations started on the I/O context until they finish; the
  // stream's deadline ends them at the latest.
  void run() {
    // Once run() has run out of work the context counts as stopped, and a further run() would
    // return at once without this.
    m_io.restart();
    m_io.run();
  }

  void connect() {
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
    // A literal address skips the resolver; an error here only means that the host is a name.
    const asio::ip::address address = asio::ip::make_address(m_host, ec);
    if (!ec) {
      endpoints.emplace_back(address, m_port);
    } else {
      tcp::resolver resolver(m_io);
      const auto results = resolver.resolve(m_host, std::to_string(m_port), ec);
      if (ec) throw std::runtime_error("cannot resolve " + m_host + ": " + ec.message());
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    m_stream.emplace(m_io);
    m_buffer.clear();
    // One deadline for the whole list of endpoints, not one for each.
    m_stream->expires_after(m_timeout);
    // A non-zero start value, so that success is reported only if the handler stored it.
    ec = asio::error::would_block;
    m_stream->async_connect(endpoints,
                            [&ec](const error_code& result, const tcp::endpoint&) { ec = result; });
    run();
    if (ec) {
      disconnect();
      throw std::runtime_error("cannot connect to " + m_where + ": " +
                               (ec == beast::error::timeout ? noAnswerWithin() : ec.message()));
    }
  }

  void disconnect() {
    if (!m_stream) return;
    error_code ignored;
    m_stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream->close();
    m_stream.reset();
    m_buffer.clear();
  }

  // Sends the request and reads its reply; `answered` tells whether any
  // byte of a reply came. Leaves the connection open only when both sides
  // keep it.
  error_code exchange(const http::request<http::string_body>& request, HttpReply& reply,
                      bool& answered) {
    // New for each exchange, so a retry starts with no state of the failed try.
    http::response_parser<http::string_body> parser;
    parser.body_limit(c_maxHttpReplyBytes);
    // Set once and not renewed in the handlers below, so writing, header and body share it.
    m_stream->expires_after(m_timeout);
    error_code ec = asio::error::would_block;
    // The nested handlers hold references to locals, which is valid because run() returns only
    // when the chain has ended. A failed step starts no further one, which ends the chain.
    http::async_write(*m_stream, request, [&](const error_code& written, size_t) {
      if (written) {
        ec = written;
        return;
      }
      // The header on its own first: Beast's parser checks a Content-Length
      // against the body limit only when it stops after the header; reading
      // on eagerly past it, the check is lost.
      http::async_read_header(*m_stream, m_buffer, parser, [&](const error_code& header, size_t) {
        if (header) {
          ec = header;
          return;
        }
        const boost::optional<std::uint64_t> length = parser.content_length();
        // Refuses a declared length of 16777217 before its body is read; a body without a declared
        // length is held to the parser's limit while it arrives.
        if (length && *length > c_maxHttpReplyBytes) {
          ec = http::error::body_limit;
          return;
        }
        http::async_read(*m_stream, m_buffer, parser,
                         [&ec](const error_code& read, size_t) { ec = read; });
      });
    });
    run();
    // Set before the error return, because request() needs it precisely when the exchange failed.
    answered = parser.got_some();
    if (ec) return ec;
    const auto& message = parser.get();
    reply.status = static_cast<int>(message.result_int());
    reply.contentType = std::string(message[http::field::content_type]);
    reply.body = message.body();
    // Leaves m_stream empty, so the next request opens a new connection instead of writing to one
    // that is ending.
    if (!message.keep_alive()) disconnect();
    return ec;
  }

  // Both the retry and the error text rely on this list. partial_message means that part of a
  // reply came, so `answered` bars it from the retry.
  static bool closedByPeer(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == http::error::partial_message;
  }

  std::string noAnswerWithin() const {
    return "no answer within " + std::to_string(m_timeout.count()) + " ms";
  }

  // The order matters: body_limit, end_of_stream and partial_message share the category tested
  // further down and would otherwise be reported as a bad answer.
  std::string describe(const error_code& ec, bool answered) const {
    if (ec == beast::error::timeout)
      return "no answer from " + m_where + " within " + std::to_string(m_timeout.count()) + " ms";
    if (ec == http::error::body_limit) {
      return "answer from " + m_where + " larger than " + std::to_string(c_maxHttpReplyBytes) +
             " bytes";
    }
    if (closedByPeer(ec)) {
      return "connection to " + m_where + " closed " +
             (answered ? "in the middle of an answer" : "before an answer");
    }
    // Any code of Beast's HTTP category matches; body_limit serves only to obtain that category.
    if (ec.category() == http::make_error_code(http::error::body_limit).category()) {
      return "bad answer from " + m_where + ": " + ec.message();
    }
    return "request to " + m_where + " failed: " + ec.message();
  }

  const std::string m_host;
  const uint16_t m_port;
  const std::chrono::milliseconds m_timeout;
  // Built from m_host and m_port, so it must stay declared after them.
  const std::string m_where;
  asio::io_context m_io{1};
  // Empty means not connected. Declared after m_io, so that it is destroyed before the context it
  // uses.
  std::optional<beast::tcp_stream> m_stream;
  // Reading a header may also pull in the start of the body, which stays here for the next read.
  beast::flat_buffer m_buffer;
};

HttpClient::HttpClient(std::string host, uint16_t port, std::chrono::milliseconds timeout)
    : m_impl(std::make_unique<Impl>(std::move(host), port, timeout)) {}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
HttpClient::~HttpClient() = default;

HttpReply HttpClient::post(const std::string& target, const std::string& body,
                           const std::string& contentType) {
  // Passing a pointer marks the request as having a body, so even an empty one is sent with its
  // content type.
  return m_impl->request(http::verb::post, target, &body, contentType);
}

HttpReply HttpClient::get(const std::string& target) {
  return m_impl->request(http::verb::get, target, nullptr, "");
}

}  // namespace rpc
}  // namespace dev
