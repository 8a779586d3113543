// A client's open WebSocket connection as method handlers and publishers see
// it: somewhere to queue notifications. The HTTP server makes one per
// connection and hands it to handlers in CallContext::connection.
//
// Thread safety: every member from any thread. notify() never blocks: it
// hands the text to the server's I/O thread, which queues it (within the
// connection's bound) behind what the connection already has to write.
// Notifying a connection that has closed does nothing.
#pragma once

#include <cstdint>
#include <string>

namespace dev {
namespace rpc {

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Unique among the server's connections for its lifetime.
  virtual uint64_t id() const = 0;
  // Queues one text message (a JSON-RPC notification).
  virtual void notify(std::string text) = 0;
  // False once the connection has closed (or is closing).
  virtual bool open() const = 0;
};

}  // namespace rpc
}  // namespace dev
