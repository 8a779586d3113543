#include "rpc/JsonRpc.h"

#include <glog/logging.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

namespace dev {
namespace rpc {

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
  static const Json::CharReaderBuilder c_builder = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["strictRoot"] = false;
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

bool isValidId(const Json::Value& id) { return id.isString() || id.isNumeric() || id.isNull(); }

std::string write(const Json::Value& value) { return Json::writeString(writerBuilder(), value); }

}  // namespace

void Dispatcher::add(const std::string& method, Handler handler) {
  m_methods[method] = std::move(handler);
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
  if (!request.isArray()) {
    Json::Value single;
    return answer(request, context, single) ? write(single) : std::string();
  }
  if (request.empty()) {
    observe(nullptr, c_invalidRequestCode);
    return write(errorAnswer(Json::Value(), c_invalidRequest, c_invalidRequestCode));
  }
  if (request.size() > c_maxRpcBatchLength) {
    observe(nullptr, c_invalidRequestCode);
    return write(
        errorAnswer(Json::Value(), c_invalidRequestCode, c_invalidRequest.message,
                    "a batch holds at most " + std::to_string(c_maxRpcBatchLength) + " requests"));
  }
  Json::Value answers(Json::arrayValue);
  for (const Json::Value& member : request) {
    Json::Value one;
    if (answer(member, context, one)) answers.append(std::move(one));
  }
  return answers.empty() ? std::string() : write(answers);
}

bool Dispatcher::answer(const Json::Value& request, const CallContext& context,
                        Json::Value& out) const {
  if (!request.isObject()) {
    observe(nullptr, c_invalidRequestCode);
    out = errorAnswer(Json::Value(), c_invalidRequest, c_invalidRequestCode);
    return true;
  }
  const bool notification = !request.isMember("id");
  const Json::Value& id = request["id"];
  const Json::Value& version = request["jsonrpc"];
  const Json::Value& method = request["method"];
  const bool hasParams = request.isMember("params");
  const Json::Value& params = request["params"];
  if (!isValidId(id) || !version.isString() || version.asString() != "2.0" || !method.isString() ||
      (hasParams && !params.isArray() && !params.isObject())) {
    observe(nullptr, c_invalidRequestCode);
    out = errorAnswer(isValidId(id) ? id : Json::Value(), c_invalidRequest, c_invalidRequestCode);
    return true;
  }
  const std::string name = method.asString();
  const auto found = m_methods.find(name);
  if (found == m_methods.end()) {
    observe(nullptr, c_methodNotFoundCode);
    out = errorAnswer(id, c_methodNotFound, c_methodNotFoundCode);
    return !notification;
  }
  int code = 0;
  try {
    Json::Value result = found->second(hasParams ? params : Json::Value(), context);
    out = Json::Value(Json::objectValue);
    out["jsonrpc"] = "2.0";
    out["result"] = std::move(result);
    out["id"] = id;
  } catch (const RpcException& e) {
    code = e.code();
    out = errorAnswer(id, e.code(), e.what(), e.data());
  } catch (const std::exception& e) {
    LOG(WARNING) << "RPC method " << name << " failed: " << e.what();
    code = c_internalErrorCode;
    out = errorAnswer(id, c_internalError, c_internalErrorCode);
  } catch (...) {
    LOG(WARNING) << "RPC method " << name << " failed with an unknown exception";
    code = c_internalErrorCode;
    out = errorAnswer(id, c_internalError, c_internalErrorCode);
  }
  observe(&found->first, code);
  return !notification;
}

}  // namespace rpc
}  // namespace dev
