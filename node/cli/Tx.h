// `tarnwick tx`: seals one transaction with a key file and sends it to a
// node over JSON-RPC (sendTransaction), printing the hash the node answers.
//
// Plain functions; nothing here is shared between threads.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "core/Transaction.h"
#include "crypto/KeyFace.h"
#include "utils/bytes.h"

namespace dev {
namespace cli {

// The 64 data bytes of a transaction from the command line's text. "0x"
// followed by 1 to 128 hex digits is read as a number (left-padded with
// zeros, as the records read hex); any other text of at most 64 bytes is
// taken byte for byte, followed by zero bytes. UsageError otherwise.
dev::utils::bytes<64> transactionData(const std::string& text);

// A transaction with the data and timestamp, sealed with key.
std::shared_ptr<dev::core::Transaction> sealTransaction(dev::crypto::KeyFace* key,
                                                        const dev::utils::bytes<64>& data,
                                                        uint64_t timestamp);

// The JSON-RPC request {"id","jsonrpc","method","params"} as one line;
// a null params is left out.
std::string rpcRequest(const std::string& method, const Json::Value& params, int64_t id);

// The "result" of a JSON-RPC response body. std::runtime_error with the
// text "CODE: message" for an error object, and for a body that is no
// JSON-RPC response.
Json::Value rpcResult(const std::string& body);

// One JSON-RPC call over a fresh connection to "http://HOST:PORT";
// std::runtime_error for transport errors, an HTTP status other than 200
// and error objects.
Json::Value rpcCall(const std::string& url, const std::string& method, const Json::Value& params);

// `tarnwick tx ...`; argv[0] is "tx".
int txCommand(int argc, const char* const* argv);

}  // namespace cli
}  // namespace dev
