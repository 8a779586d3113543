// Request bodies as a client sends them over HTTP, to the JSON-RPC
// dispatcher with a few methods registered. The answer is empty or one JSON
// value: a response object ("jsonrpc":"2.0", an id, exactly one of result and
// error, an error with an integer code and a text message), or for a batch an
// array of such objects no longer than the batch. The dispatcher's observer
// hears of every request once: one outcome for a body that is not a batch
// of 1 to 100, one per member otherwise, each naming a registered method (or
// none, with an error code) and the code that method answers with. The
// batched method "pairs" is handed exactly the requests the observer then
// reports under its name.
#include <glog/logging.h>
#include <json/reader.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rpc/JsonRpc.h"

namespace {

// What the observer heard during one input: method name ("" for none) and
// error code.
std::vector<std::pair<std::string, int>>& outcomes() {
  static std::vector<std::pair<std::string, int>> c_outcomes;
  return c_outcomes;
}

// Requests handed to the batched method during one input.
size_t& handedToPairs() {
  static size_t c_handed = 0;
  return c_handed;
}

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
    // Batched: each request's params back as its result, an object as an
    // error of its own.
    d.addBatched("pairs", [](const std::vector<const Json::Value*>& params, const CallContext&) {
      handedToPairs() += params.size();
      std::vector<dev::rpc::BatchAnswer> answers(params.size());
      for (size_t i = 0; i < params.size(); ++i) {
        if (params[i]->isObject()) {
          answers[i].error =
              std::make_exception_ptr(dev::rpc::RpcException(-32010, "no objects here"));
        } else {
          answers[i].result = *params[i];
        }
      }
      return answers;
    });
    d.setObserver([](const dev::rpc::CallOutcome& outcome) {
      outcomes().emplace_back(outcome.method != nullptr ? *outcome.method : std::string(),
                              outcome.errorCode);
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

// Each outcome names a registered method with the code it answers with, or
// no method with an error code; a body is one outcome or a batch's worth.
void checkOutcomes(const std::string& body) {
  const auto& heard = outcomes();
  if (heard.empty()) std::abort();
  if (heard.size() > 1) {
    Json::Value request;
    if (!read(body, request) || !request.isArray() || request.size() != heard.size() ||
        heard.size() > dev::rpc::c_maxRpcBatchLength) {
      std::abort();
    }
  }
  size_t pairs = 0;
  for (const auto& outcome : heard) {
    const std::string& method = outcome.first;
    const int code = outcome.second;
    const bool consistent = (method.empty() && code != 0) || (method == "echo" && code == 0) ||
                            (method == "invalid" && code == -32602) ||
                            (method == "fails" && code == -32603) ||
                            (method == "pairs" && (code == 0 || code == -32010));
    if (!consistent) std::abort();
    if (method == "pairs") ++pairs;
  }
  if (pairs != handedToPairs()) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  outcomes().clear();
  handedToPairs() = 0;
  const std::string answer = dispatcher().handle(body);
  checkOutcomes(body);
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
