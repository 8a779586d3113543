/*
 * Answers JSON-RPC request bodies from a table of registered methods. handle() parses the body and
 * refuses unusable ones whole, with one error. Otherwise it makes one Call per request and lets
 * check() sort all of them before any handler runs. It then walks the calls in member order: run()
 * or runBatch() invokes the handler, and succeed() or fail() stores the answer in the Call. Calls
 * hold pointers into the parsed request and the method table, so both must stay unchanged until
 * handle() returns. Handlers' exceptions end in fail().
 */
#include "rpc/JsonRpc.h"

#include <glog/logging.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

namespace dev {
namespace rpc {

// Reads the leading decimal number of the record's text, so "-32602" gives -32602; text without a
// number would give 0, the value that observers take for a result.
int errorCode(const ErrorRecord& record) {
  return static_cast<int>(std::strtol(record.code, nullptr, 10));
}

namespace {

// The standard codes as integers, read once from their records.
const int c_parseErrorCode = errorCode(c_parseError);
const int c_invalidRequestCode = errorCode(c_invalidRequest);
const int c_methodNotFoundCode = errorCode(c_methodNotFound);
const int c_internalErrorCode = errorCode(c_internalError);

// Strict JSON: no comments, no trailing commas or text after the value, no
// special floats, and a bounded nesting depth. A scalar root is read (and
// then answered as an Invalid Request, not a Parse error).
const Json::CharReaderBuilder& readerBuilder() {
  // Built on first use under the language's guarantee for local statics, then only read, so
  // concurrent handle() calls can share it.
  static const Json::CharReaderBuilder c_builder = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["strictRoot"] = false;
    // Strict mode refuses repeated keys; with this off, the later of two equal keys replaces the
    // earlier one.
    builder["rejectDupKeys"] = false;
    builder["stackLimit"] = c_maxRpcJsonDepth;
    return builder;
  }();
  return c_builder;
}

// Compact output; text outside ASCII written as \u escapes, so an answer is
// plain ASCII whatever bytes a request's strings held.
const Json::StreamWriterBuilder& writerBuilder() {
  static const Json::StreamWriterBuilder c_builder = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = false;
    return builder;
  }();
  return c_builder;
}

bool parse(const std::string& body, Json::Value& value) {
  // A reader keeps state while it parses, so each call makes its own. The factory returns an
  // owning raw pointer.
  const std::unique_ptr<Json::CharReader> reader(readerBuilder().newCharReader());
  try {
    return reader->parse(body.data(), body.data() + body.size(), &value, nullptr);
  } catch (const std::exception&) {
    // The reader throws past its stack limit.
    return false;
  }
}

Json::Value errorAnswer(Json::Value id, int code, const std::string& message,
                        Json::Value data = Json::Value()) {
  Json::Value error(Json::objectValue);
  error["code"] = code;
  error["message"] = message;
  // A null data leaves the member out, whereas a null id is still written as "id":null.
  if (!data.isNull()) error["data"] = std::move(data);
  Json::Value answer(Json::objectValue);
  answer["jsonrpc"] = "2.0";
  answer["error"] = std::move(error);
  answer["id"] = std::move(id);
  return answer;
}

Json::Value errorAnswer(Json::Value id, const ErrorRecord& record, int code) {
  return errorAnswer(std::move(id), code, record.message);
}

// An absent id reads as null and passes here, so this cannot tell a notification from a request;
// check() uses isMember() for that. Booleans, arrays and objects fail.
bool isValidId(const Json::Value& id) { return id.isString() || id.isNumeric() || id.isNull(); }

std::string write(const Json::Value& value) { return Json::writeString(writerBuilder(), value); }

}  // namespace

// One request (or batch member): what the protocol's checks found, then its
// answer once it ran.
struct Dispatcher::Call {
  // Valid and naming a registered method, and not run yet.
  bool pending = false;
  // Set by check() together with pending; it must not be followed in a call that was refused.
  Methods::const_iterator method;
  // Points into the request tree owned by handle(), as params does, so a Call must not outlive
  // that tree.
  const Json::Value* id = nullptr;
  const Json::Value* params = nullptr;  // a null value when the request has none
  bool notification = false;
  // What the observer is told: the method that ran (null: none) and the
  // answer's error code (0: a result).
  const std::string* observed = nullptr;
  int errorCode = 0;
  bool answered = false;  // false: nothing is sent back
  Json::Value answer;
};

void Dispatcher::add(const std::string& method, Handler handler) {
  m_methods[method] = Method{std::move(handler), nullptr};
}

void Dispatcher::addBatched(const std::string& method, BatchHandler handler) {
  m_methods[method] = Method{nullptr, std::move(handler)};
}

bool Dispatcher::has(const std::string& method) const { return m_methods.count(method) != 0; }

std::vector<std::string> Dispatcher::methods() const {
  std::vector<std::string> names;
  names.reserve(m_methods.size());
  for (const auto& entry : m_methods) names.push_back(entry.first);
  return names;
}

void Dispatcher::observe(const std::string* method, int errorCode) const {
  if (!m_observer) return;
  CallOutcome outcome;
  outcome.method = method;
  outcome.errorCode = errorCode;
  m_observer(outcome);
}

std::string Dispatcher::handle(const std::string& body, const CallContext& context) const {
  Json::Value request;
  if (!parse(body, request)) {
    observe(nullptr, c_parseErrorCode);
    return write(errorAnswer(Json::Value(), c_parseError, c_parseErrorCode));
  }
  const bool batch = request.isArray();
  if (batch && request.empty()) {
    observe(nullptr, c_invalidRequestCode);
    return write(errorAnswer(Json::Value(), c_invalidRequest, c_invalidRequestCode));
  }
  // Tested before the calls are allocated: 100 members pass, 101 get a single error object, not an
  // array.
  if (batch && request.size() > c_maxRpcBatchLength) {
    observe(nullptr, c_invalidRequestCode);
    return write(
        errorAnswer(Json::Value(), c_invalidRequestCode, c_invalidRequest.message,
                    "a batch holds at most " + std::to_string(c_maxRpcBatchLength) + " requests"));
  }
  // Sized once and never grown, because runBatch() keeps pointers to its elements.
  std::vector<Call> calls(batch ? request.size() : 1);
  if (batch) {
    const Json::Value& members = request;
    for (Json::ArrayIndex i = 0; i < members.size(); ++i) check(members[i], calls[i]);
  } else {
    check(request, calls[0]);
  }
  // In member order; a batched method's members all run at its first one.
  for (Call& call : calls) {
    // False for a refused call and for one that runBatch() already ran. With X batched and members
    // a, X1, b, X2, the handlers run as a, then X1 and X2 together, then b; at X2's turn only the
    // observer is called.
    if (call.pending) {
      if (call.method->second.batch) {
        runBatch(call.method, calls, context);
      } else {
        run(call, context);
      }
    }
    observe(call.observed, call.errorCode);
  }
  if (!batch) return calls[0].answered ? write(calls[0].answer) : std::string();
  Json::Value answers(Json::arrayValue);
  for (Call& call : calls)
    if (call.answered) answers.append(std::move(call.answer));
  // A batch with nothing to answer gives an empty string, not "[]".
  return answers.empty() ? std::string() : write(answers);
}

void Dispatcher::check(const Json::Value& request, Call& call) const {
  if (!request.isObject()) {
    call.errorCode = c_invalidRequestCode;
    call.answered = true;
    call.answer = errorAnswer(Json::Value(), c_invalidRequest, c_invalidRequestCode);
    return;
  }
  // Membership decides, not the value: "id": null is a request and is answered with a null id.
  const bool notification = !request.isMember("id");
  // Looking up a missing key in a const value yields a shared null value that lives as long as the
  // program, so the addresses kept below stay good even for absent members.
  const Json::Value& id = request["id"];
  const Json::Value& version = request["jsonrpc"];
  const Json::Value& method = request["method"];
  const bool hasParams = request.isMember("params");
  const Json::Value& params = request["params"];
  // isString() has to come before asString(), which throws for arrays and objects. A numeric 2.0
  // is refused, and so is an explicit "params": null, although leaving params out is fine.
  if (!isValidId(id) || !version.isString() || version.asString() != "2.0" || !method.isString() ||
      (hasParams && !params.isArray() && !params.isObject())) {
    call.errorCode = c_invalidRequestCode;
    call.answered = true;
    call.answer =
        errorAnswer(isValidId(id) ? id : Json::Value(), c_invalidRequest, c_invalidRequestCode);
    return;
  }
  const auto found = m_methods.find(method.asString());
  if (found == m_methods.end()) {
    // observed stays null, so the unknown name sent by the client does not reach the observer.
    call.errorCode = c_methodNotFoundCode;
    call.answered = !notification;
    call.answer = errorAnswer(id, c_methodNotFound, c_methodNotFoundCode);
    return;
  }
  call.pending = true;
  call.method = found;
  call.id = &id;
  call.params = &params;  // the null value when absent
  call.notification = notification;
}

void Dispatcher::run(Call& call, const CallContext& context) const {
  call.pending = false;
  try {
    // The handler returns before succeed() changes the call, so a throw from it leaves no
    // half-written result behind.
    succeed(call, call.method->second.single(*call.params, context));
  } catch (...) {
    fail(call, std::current_exception());
  }
}

void Dispatcher::runBatch(Methods::const_iterator method, std::vector<Call>& calls,
                          const CallContext& context) const {
  std::vector<Call*> members;
  std::vector<const Json::Value*> params;
  for (Call& call : calls) {
    // Equal iterators mean the same table entry, so names need no comparing. Refused calls fail
    // the pending test first, before their unset iterator is looked at.
    if (!call.pending || call.method != method) continue;
    call.pending = false;
    members.push_back(&call);
    params.push_back(call.params);
  }
  std::vector<BatchAnswer> answers;
  std::exception_ptr failed;
  try {
    answers = method->second.batch(params, context);
  } catch (...) {
    failed = std::current_exception();
  }
  // members[i], params[i] and answers[i] belong to the same request. With three members and two
  // answers, the third fails with the logic_error and is answered -32603; answers beyond the last
  // member are ignored.
  for (size_t i = 0; i < members.size(); ++i) {
    if (failed) {
      fail(*members[i], failed);
    } else if (i >= answers.size()) {
      fail(*members[i],
           std::make_exception_ptr(std::logic_error("no answer for a request of the batch")));
    } else if (answers[i].error) {
      fail(*members[i], answers[i].error);
    } else {
      succeed(*members[i], std::move(answers[i].result));
    }
  }
}

void Dispatcher::succeed(Call& call, Json::Value result) const {
  // The address of a map key, which stays put while other methods are added, so the observer gets
  // a name from the table and not a copy.
  call.observed = &call.method->first;
  call.errorCode = 0;
  call.answered = !call.notification;
  call.answer = Json::Value(Json::objectValue);
  call.answer["jsonrpc"] = "2.0";
  call.answer["result"] = std::move(result);
  call.answer["id"] = *call.id;
}

void Dispatcher::fail(Call& call, const std::exception_ptr& error) const {
  const std::string& name = call.method->first;
  call.observed = &name;
  call.answered = !call.notification;
  try {
    // Rethrowing recovers the exception's type. RpcException derives from std::exception, so its
    // handler must stand first or its code and data would be lost to Internal error.
    std::rethrow_exception(error);
  } catch (const RpcException& e) {
    call.errorCode = e.code();
    call.answer = errorAnswer(*call.id, e.code(), e.what(), e.data());
  } catch (const std::exception& e) {
    LOG(WARNING) << "RPC method " << name << " failed: " << e.what();
    call.errorCode = c_internalErrorCode;
    call.answer = errorAnswer(*call.id, c_internalError, c_internalErrorCode);
  } catch (...) {
    LOG(WARNING) << "RPC method " << name << " failed with an unknown exception";
    call.errorCode = c_internalErrorCode;
    call.answer = errorAnswer(*call.id, c_internalError, c_internalErrorCode);
  }
}

}  // namespace rpc
}  // namespace dev
