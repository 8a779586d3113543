// Reading whole HTTP messages off a hand-driven test connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/RawPeer.h"

namespace rpctest {

// Reads one HTTP message (a request or a response: its header, then as many
// body bytes as its Content-Length says) and returns its exact bytes; empty
// when the connection ends or nothing comes before the deadline.
inline std::string readMessage(testsupport::RawPeer& peer,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::string bytes;
  while (bytes.size() < 4 || bytes.compare(bytes.size() - 4, 4, "\r\n\r\n") != 0) {
    const std::optional<std::string> one = peer.read(1, timeout);
    if (!one) return "";
    bytes += *one;
  }
  const size_t at = bytes.find("Content-Length: ");
  if (at == std::string::npos) return bytes;
  const size_t length = std::stoul(bytes.substr(at + 16, bytes.find("\r\n", at) - at - 16));
  const std::optional<std::string> body = peer.read(length, timeout);
  return body ? bytes + *body : "";
}

}  // namespace rpctest
