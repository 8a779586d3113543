/*
 * Pins the text of the standard JSON-RPC error records, codes as well as messages, because clients
 * see both.
 */
#include "rpc/RpcErrors.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RpcErrors, StandardCodesAndMessages) {
  struct Case {
    dev::rpc::ErrorRecord record;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {dev::rpc::c_parseError, "-32700", "Parse error"},
      {dev::rpc::c_invalidRequest, "-32600", "Invalid Request"},
      {dev::rpc::c_methodNotFound, "-32601", "Method not found"},
      {dev::rpc::c_invalidParams, "-32602", "Invalid params"},
      {dev::rpc::c_internalError, "-32603", "Internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Compared as std::string, so the characters are checked; two plain char pointers would
    // compare by address.
    EXPECT_EQ(std::string(c.record.code), c.code);
    EXPECT_EQ(std::string(c.record.message), c.message);
  }
}

}  // namespace
