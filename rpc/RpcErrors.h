// The standard JSON-RPC 2.0 error records of the node's RPC interface: the
// error code as text and the message that goes with it. Constant data with
// internal linkage, so every unit that includes this header holds its own
// copy; nothing changes them and any thread may read them.
#pragma once

namespace dev {
namespace rpc {

struct ErrorRecord {
  const char* code;
  const char* message;
};

// Invalid JSON was received.
constexpr ErrorRecord c_parseError{"-32700", "Parse error"};
// The JSON sent is not a valid request object.
constexpr ErrorRecord c_invalidRequest{"-32600", "Invalid Request"};
// The method does not exist or is not available.
constexpr ErrorRecord c_methodNotFound{"-32601", "Method not found"};
// Invalid method parameters.
constexpr ErrorRecord c_invalidParams{"-32602", "Invalid params"};
// Internal JSON-RPC error.
constexpr ErrorRecord c_internalError{"-32603", "Internal error"};

}  // namespace rpc
}  // namespace dev
