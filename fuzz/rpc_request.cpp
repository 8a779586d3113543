// Request bodies as a client sends them over HTTP, to the JSON-RPC
// dispatcher with a few methods registered. The answer is empty or one JSON
// value: a response object ("jsonrpc":"2.0", an id, exactly one of result and
// error, an error with an integer code and a text message), or for a batch an
// array of such objects no longer than the batch.
#include <glog/logging.h>
#include <json/reader.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "rpc/JsonRpc.h"

namespace {

const dev::rpc::Dispatcher& dispatcher() {
  static const dev::rpc::Dispatcher c_dispatcher = [] {
    using dev::rpc::CallContext;
    dev::rpc::Dispatcher d;
    d.add("echo", [](const Json::Value& params, const CallContext&) { return params; });
    d.add("invalid", [](const Json::Value&, const CallContext&) -> Json::Value {
      throw dev::rpc::RpcException(-32602, "Invalid params", "why");
    });
    d.add("fails", [](const Json::Value&, const CallContext&) -> Json::Value {
      throw std::runtime_error("inside");
    });
    return d;
  }();
  return c_dispatcher;
}

// A lenient reading of the answer (and of the input, to know a batch's
// length); the answer must be plain JSON.
bool read(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;
  builder["rejectDupKeys"] = false;
  builder["stackLimit"] = 1000;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
  } catch (const std::exception&) {
    return false;
  }
}

void checkResponse(const Json::Value& response) {
  if (!response.isObject() || response["jsonrpc"] != "2.0" || !response.isMember("id")) {
    std::abort();
  }
  const bool result = response.isMember("result");
  const bool error = response.isMember("error");
  if (result == error) std::abort();
  if (error) {
    const Json::Value& e = response["error"];
    if (!e.isObject() || !e["code"].isInt() || !e["message"].isString()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;  // failing handlers log a warning
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string answer = dispatcher().handle(body);
  if (answer.empty()) return 0;
  Json::Value response;
  if (!read(answer, response)) std::abort();
  if (response.isArray()) {
    Json::Value request;
    if (!read(body, request) || !request.isArray() || response.empty() ||
        response.size() > request.size() || request.size() > dev::rpc::c_maxRpcBatchLength) {
      std::abort();
    }
    for (const Json::Value& one : response) checkResponse(one);
  } else {
    checkResponse(response);
  }
  return 0;
}
