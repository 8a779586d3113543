// A small blocking HTTP/1.1 client for the node's RPC: the command line's
// `tx` and `load`, and the tests. One connection, kept alive between
// requests and opened again once when the server closed it.
//
// Not safe for concurrent use of one object; use one client per thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dev {
namespace rpc {

// Largest reply body read; a longer one is an error.
constexpr size_t c_maxHttpReplyBytes = 16 * 1024 * 1024;

struct HttpReply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// host and port of a URL "http://HOST:PORT[/...]"; false for anything else.
bool parseHttpUrl(const std::string& url, std::string& host, uint16_t& port);

class HttpClient {
 public:
  HttpClient(std::string host, uint16_t port,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Throw std::runtime_error with a one-line text when the server cannot be
  // reached or does not answer within the timeout (which bounds connecting,
  // and sending one request and reading its reply together). A request on a
  // kept connection that the server closed before answering is sent once
  // more on a new one. Any HTTP status is a reply, not an error. A host name
  // is resolved without the timeout; an address needs no resolving.
  HttpReply post(const std::string& target, const std::string& body,
                 const std::string& contentType = "application/json");
  HttpReply get(const std::string& target);

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace rpc
}  // namespace dev
