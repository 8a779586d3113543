// JSON-RPC 2.0 request handling, without any I/O: a table of methods and the
// rules of the protocol (single requests, notifications, batches, the
// standard error objects of RpcErrors.h). The HTTP server hands it each
// request body; the fuzz target hands it arbitrary bytes.
//
// Thread safety: add() and setObserver() before the first handle(); after
// that handle() may run on any number of threads at once (handlers and the
// observer must be thread-safe themselves).
#pragma once

#include <json/value.h>

#include <cstddef>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rpc/RpcErrors.h"

namespace dev {
namespace rpc {

// Requests in one batch; a longer batch is answered with one Invalid Request
// error and none of its requests runs.
constexpr size_t c_maxRpcBatchLength = 100;
// Nesting depth of a request body: the outermost value is at depth 1, each
// member or element one deeper than its container. A deeper body is a Parse
// error (the reader stops there instead of recursing further).
constexpr unsigned c_maxRpcJsonDepth = 64;

// The integer code of a standard error record, for handlers that throw
// RpcException with one of them (Invalid params, typically).
int errorCode(const ErrorRecord& record);

// What a handler knows about the caller.
struct CallContext {
  // The request came from a loopback address (127.0.0.0/8 or ::1).
  bool fromLoopback = false;
};

// Thrown by a handler to answer with an error object. Standard codes come
// from RpcErrors.h; the node's own codes are -32000 and below.
class RpcException : public std::runtime_error {
 public:
  RpcException(int code, const std::string& message, Json::Value data = Json::Value())
      : std::runtime_error(message), m_code(code), m_data(std::move(data)) {}
  int code() const { return m_code; }
  const Json::Value& data() const { return m_data; }

 private:
  int m_code;
  Json::Value m_data;
};

// What became of one request (a single request, a notification or one member
// of a batch), as the dispatcher reports it to its observer.
struct CallOutcome {
  // The registered method that ran; null when the request named no
  // registered method (an unknown name, or no request at all: a body that
  // does not parse, a batch that is empty or too long, a member that is not
  // a valid request). Points into the dispatcher's table: a bounded set of
  // names, whatever clients send.
  const std::string* method = nullptr;
  // 0 when the method returned a result; otherwise the error object's code.
  int errorCode = 0;
};

class Dispatcher {
 public:
  // params: the request's "params" (an array or an object), or a null value
  // when the request has none. Returns the result; throws RpcException for
  // an error object (any other exception answers -32603).
  using Handler = std::function<Json::Value(const Json::Value& params, const CallContext& context)>;
  // Called once per request, after it ran or was refused, on the thread that
  // called handle(); notifications are reported like the others.
  using Observer = std::function<void(const CallOutcome& outcome)>;

  // Registers a method; a later add() of the same name replaces it.
  void add(const std::string& method, Handler handler);
  bool has(const std::string& method) const;
  // The registered method names, sorted.
  std::vector<std::string> methods() const;
  // Replaces the observer (empty: none).
  void setObserver(Observer observer) { m_observer = std::move(observer); }

  // Answers one request body: a request object, a notification or a batch.
  // Returns the response body, or an empty string when nothing is to be
  // answered (a notification, or a batch of notifications only).
  //
  // A handler's RpcException becomes its error object (code, message and,
  // when not null, data). Any other exception is answered with Internal
  // error and nothing of its text; the text goes to the log with the method
  // name. A notification is run but never answered, not even for an error;
  // a request that is not valid is answered even without an id.
  std::string handle(const std::string& body, const CallContext& context = {}) const;

 private:
  // Fills `out` for one request (or batch member); false when nothing is answered.
  bool answer(const Json::Value& request, const CallContext& context, Json::Value& out) const;
  void observe(const std::string* method, int errorCode) const;

  std::map<std::string, Handler> m_methods;
  Observer m_observer;
};

}  // namespace rpc
}  // namespace dev
