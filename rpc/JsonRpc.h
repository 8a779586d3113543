// JSON-RPC 2.0 request handling, without any I/O: a table of methods and the
// rules of the protocol (single requests, notifications, batches, the
// standard error objects of RpcErrors.h). The HTTP server hands it each
// request body; the fuzz target hands it arbitrary bytes.
//
// A method may be registered as batched: the valid requests of that method
// within one batch body are handed to its handler together (so that it can do
// their work as one, e.g. check many signatures in parallel), and each gets
// the answer it would get sent alone.
//
// Thread safety: add(), addBatched() and setObserver() before the first
// handle(); after that handle() may run on any number of threads at once
// (handlers and the observer must be thread-safe themselves).
#pragma once

#include <json/value.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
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

class WsConnection;

// What a handler knows about the caller.
struct CallContext {
  // The request came from a loopback address (127.0.0.0/8 or ::1).
  bool fromLoopback = false;
  // The WebSocket connection the request came on; null over plain HTTP.
  std::shared_ptr<WsConnection> connection;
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

// What a batched handler makes of one request: its result, or (when set) the
// exception that answers it, exactly as a handler would have thrown it.
struct BatchAnswer {
  Json::Value result;
  std::exception_ptr error;
};

class Dispatcher {
 public:
  // params: the request's "params" (an array or an object), or a null value
  // when the request has none. Returns the result; throws RpcException for
  // an error object (any other exception answers -32603).
  using Handler = std::function<Json::Value(const Json::Value& params, const CallContext& context)>;
  // params: the "params" of each request of the method in one body (a null
  // value for a request without), in the body's order; never empty, never
  // null pointers, at most c_maxRpcBatchLength of them. Returns one answer
  // per request, in the same order. A request it leaves without an answer (a
  // shorter vector), or every request when the handler itself throws, is
  // answered as for a handler that threw that (or a logic_error) exception.
  using BatchHandler = std::function<std::vector<BatchAnswer>(
      const std::vector<const Json::Value*>& params, const CallContext& context)>;
  // Called once per request, after it ran or was refused, on the thread that
  // called handle(); notifications are reported like the others. The
  // requests of a batched method are reported, in order, once their call
  // has returned.
  using Observer = std::function<void(const CallOutcome& outcome)>;

  // Registers a method; a later add() or addBatched() of the same name
  // replaces it.
  void add(const std::string& method, Handler handler);
  // Registers a batched method. A single request calls the handler with one
  // params. In a batch body, every valid request of the method (notifications
  // too) is handed over in one call, made where the first of them stands
  // among the members: members before it have run, members after it run
  // after all of them. Answers keep the members' order.
  void addBatched(const std::string& method, BatchHandler handler);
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
  // A registered method: exactly one of the two handlers is set.
  struct Method {
    Handler single;
    BatchHandler batch;
  };
  using Methods = std::map<std::string, Method>;
  // One request (or batch member) and what became of it.
  struct Call;

  // Checks a request against the protocol; a valid request naming a
  // registered method is left to run, any other is answered (or not) here.
  void check(const Json::Value& request, Call& call) const;
  // Runs a valid call of a method that is not batched.
  void run(Call& call, const CallContext& context) const;
  // Runs every valid call of the batched method `method` among `calls`.
  void runBatch(Methods::const_iterator method, std::vector<Call>& calls,
                const CallContext& context) const;
  // Sets a call's answer from an exception its handler threw.
  void fail(Call& call, const std::exception_ptr& error) const;
  void succeed(Call& call, Json::Value result) const;
  void observe(const std::string* method, int errorCode) const;

  Methods m_methods;
  Observer m_observer;
};

}  // namespace rpc
}  // namespace dev
