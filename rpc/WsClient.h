// A small blocking WebSocket client for the node's RPC (`tarnwick load`
// follows its subscriptions with it): one connection to an address, text
// messages each way, every wait bounded.
//
// Not safe for concurrent use of one object; one client per thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace dev {
namespace rpc {

// Largest message read; a longer one closes the connection with an error.
constexpr size_t c_maxWsClientMessageBytes = 16 * 1024 * 1024;

class WsClient {
 public:
  // `timeout` bounds connecting with the upgrade, and each send.
  WsClient(std::string host, uint16_t port,
           std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and upgrades on `path`. Throws std::runtime_error with a
  // one-line text when that fails (the HTTP status when the server refused
  // the upgrade).
  void connect(const std::string& path);
  // Throws std::runtime_error when the message cannot be sent in time.
  void send(const std::string& text);
  // The next text message, waiting at most `wait`: none when nothing came in
  // time (a message still on its way is read by the next call). Throws
  // std::runtime_error once the connection has ended, with the server's
  // close reason when it gave one.
  std::optional<std::string> read(std::chrono::milliseconds wait);

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace rpc
}  // namespace dev
