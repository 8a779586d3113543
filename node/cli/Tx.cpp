/*
 * Carries a payload from the command line to a node as one sealed transaction. The text becomes 64
 * data bytes, the key file's key seals them with the current time, and the transaction's JSON form
 * is the single parameter of a sendTransaction request. That request is either printed or posted,
 * in which case the answer is unwrapped down to its result. Bad arguments raise UsageError and
 * failures of the exchange std::runtime_error, which the command line turns into different exit
 * statuses.
 */
#include "node/cli/Tx.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstring>
#include <iostream>
#include <sstream>

#include "crypto/SKey.h"
#include "node/cli/Command.h"
#include "node/cli/NodeConf.h"
#include "rpc/HttpClient.h"
#include "utils/utils.h"

namespace po = boost::program_options;

namespace dev {
namespace cli {

dev::utils::bytes<64> transactionData(const std::string& text) {
  constexpr size_t c_hexDigits = 2 * dev::utils::bytes<64>::size();
  // The hex form is tried before the 64-byte limit, since its text can be 130 characters long. A
  // bare "0x" has no digits and is taken as two bytes of text, while "0xzz" is refused rather than
  // read as text.
  if (text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0)) {
    const std::string digits = text.substr(2);
    if (digits.size() > c_hexDigits ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      throw UsageError("data '" + text + "' is not 0x and at most 128 hex digits");
    }
    return dev::utils::bytes<64>(dev::utils::toLowerCase(digits));
  }
  if (text.size() > dev::utils::bytes<64>::size()) {
    throw UsageError("data holds " + std::to_string(text.size()) + " bytes, at most 64 fit");
  }
  dev::utils::bytes<64> data;
  std::memcpy(data.data(), text.data(), text.size());
  return data;
}

std::shared_ptr<dev::core::Transaction> sealTransaction(dev::crypto::KeyFace* key,
                                                        const dev::utils::bytes<64>& data,
                                                        uint64_t timestamp) {
  auto tx = std::make_shared<dev::core::Transaction>();
  // Timestamp and data are set before the seal, which receives nothing but the key and so has to
  // find them in the transaction.
  tx->timestamp = timestamp;
  tx->data = data;
  tx->seal(key);
  return tx;
}

std::string rpcRequest(const std::string& method, const Json::Value& params, int64_t id) {
  Json::Value request(Json::objectValue);
  request["jsonrpc"] = "2.0";
  request["id"] = Json::Int64(id);
  request["method"] = method;
  // Only a null params is dropped; an empty array is still sent.
  if (!params.isNull()) request["params"] = params;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, request);
}

Json::Value rpcResult(const std::string& body) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value response;
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &response, &errors) ||
      !response.isObject()) {
    throw std::runtime_error("the answer is no JSON-RPC response");
  }
  // An error is looked for before the result, so a response with both throws. Code -32601 with
  // message "no method" becomes "-32601: no method".
  if (response.isMember("error")) {
    const Json::Value& error = response["error"];
    throw std::runtime_error(error.get("code", 0).asString() + ": " +
                             error.get("message", "").asString());
  }
  // Presence is what counts: a result that is null is returned, not refused.
  if (!response.isMember("result")) throw std::runtime_error("the answer has no result");
  return response["result"];
}

Json::Value rpcCall(const std::string& url, const std::string& method, const Json::Value& params) {
  std::string host;
  uint16_t port = 0;
  if (!dev::rpc::parseHttpUrl(url, host, port)) {
    throw UsageError("rpc '" + url + "' is not http://HOST:PORT");
  }
  dev::rpc::HttpClient client(host, port);
  // The connection carries a single request, so the constant id 1 is enough.
  const dev::rpc::HttpReply reply = client.post("/", rpcRequest(method, params, 1));
  if (reply.status != 200) {
    throw std::runtime_error(url + " answered HTTP " + std::to_string(reply.status));
  }
  return rpcResult(reply.body);
}

int txCommand(int argc, const char* const* argv) {
  po::options_description options("tx options");
  // clang-format off
  options.add_options()
      ("rpc", po::value<std::string>(), "the node's JSON-RPC URL, http://HOST:PORT")
      ("key", po::value<std::string>()->required(), "key file that seals the transaction")
      ("data", po::value<std::string>()->required(),
       "payload: up to 64 bytes of text, or 0x and up to 128 hex digits")
      ("print", "print the JSON-RPC request instead of sending it");
  // clang-format on
  po::variables_map values;
  if (!parseFlags(argc, argv, "tarnwick tx --rpc URL --key FILE --data TEXT", options, values)) {
    return c_exitOk;
  }
  const bool printOnly = values.count("print") > 0;
  // The flag is not declared required because --print works without a node, so its absence is
  // checked here, before the key file is read.
  if (!printOnly && !values.count("rpc")) throw UsageError("the option '--rpc' is required");
  const dev::utils::bytes<64> data = transactionData(values["data"].as<std::string>());
  dev::crypto::SKey key;
  readKeyFile(values["key"].as<std::string>(), key);
  const auto tx = sealTransaction(&key, data, dev::utils::nowSecondTimestamp());
  Json::Value params(Json::arrayValue);
  params.append(tx->toJson());
  if (printOnly) {
    std::cout << rpcRequest("sendTransaction", params, 1) << "\n";
    return c_exitOk;
  }
  const Json::Value hash = rpcCall(values["rpc"].as<std::string>(), "sendTransaction", params);
  std::cout << hash.asString() << "\n";
  return c_exitOk;
}

}  // namespace cli
}  // namespace dev
