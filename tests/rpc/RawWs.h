// A hand-driven WebSocket client for server tests: the opening handshake and
// frames written and read byte by byte over a RawPeer, so that a test can
// send what a real client never would and see exactly what comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/rpc/RawHttp.h"
#include "tests/support/RawPeer.h"

namespace rpctest {

// The upgrade request; `origin` empty sends none.
inline std::string upgradeRequest(const std::string& path, const std::string& host,
                                  const std::string& origin = "") {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  return request + "\r\n";
}

// One frame as a client sends it: FIN set, masked with a fixed key.
inline std::string clientFrame(uint8_t opcode, const std::string& payload, bool masked = true) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const uint8_t maskBit = masked ? 0x80 : 0x00;
  if (payload.size() < 126) {
    frame += static_cast<char>(maskBit | payload.size());
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(maskBit | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (!masked) return frame + payload;
  frame.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return frame;
}

// One frame from the server (unmasked), as its opcode and payload.
struct ServerFrame {
  uint8_t opcode = 0;
  std::string payload;
};

inline std::optional<ServerFrame> readServerFrame(
    testsupport::RawPeer& peer, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const std::optional<std::string> head = peer.read(2, timeout);
  if (!head) return std::nullopt;
  ServerFrame frame;
  frame.opcode = static_cast<uint8_t>((*head)[0]) & 0x0f;
  uint64_t length = static_cast<uint8_t>((*head)[1]) & 0x7f;
  if (length >= 126) {
    const size_t bytes = length == 126 ? 2 : 8;
    const std::optional<std::string> extended = peer.read(bytes, timeout);
    if (!extended) return std::nullopt;
    length = 0;
    for (const char c : *extended) length = (length << 8) | static_cast<uint8_t>(c);
  }
  if (length == 0) return frame;
  const std::optional<std::string> payload = peer.read(static_cast<size_t>(length), timeout);
  if (!payload) return std::nullopt;
  frame.payload = *payload;
  return frame;
}

// The next text message, skipping pings; empty when none comes.
inline std::string readText(testsupport::RawPeer& peer,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  for (;;) {
    const std::optional<ServerFrame> frame = readServerFrame(peer, timeout);
    if (!frame) return "";
    if (frame->opcode == 0x1) return frame->payload;
    if (frame->opcode != 0x9) return "";
  }
}

// Connects and upgrades on `path`; an invalid peer when the server does not
// answer 101.
inline testsupport::RawPeer connectWs(uint16_t port, const std::string& path) {
  testsupport::RawPeer peer = testsupport::RawPeer::connect(port);
  if (!peer.valid()) return peer;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  if (!peer.send(upgradeRequest(path, host))) return testsupport::RawPeer();
  const std::string answer = readMessage(peer);
  if (answer.rfind("HTTP/1.1 101 ", 0) != 0) return testsupport::RawPeer();
  return peer;
}

}  // namespace rpctest
