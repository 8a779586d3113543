// Message bytes for peers the tests play over raw TCP (tests/support/RawPeer.h):
// a message's serialised bytes, received bodies as parser input, and the next
// received frame of one type.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Blockheader.h"
#include "p2p/message.h"
#include "tests/support/RawPeer.h"

namespace nodetest {

inline std::string bytesOf(const dev::p2p::MessageInterface& message) {
  const dev::p2p::SerializedMessage s = message.serialized();
  return std::string(reinterpret_cast<const char*>(s.first.get()), s.second);
}

inline const unsigned char* wire(const std::string& body) {
  return reinterpret_cast<const unsigned char*>(body.data());
}

// The next frame the peer receives before `deadline`, if any.
inline std::optional<std::string> readFrameBefore(testsupport::RawPeer& peer,
                                                  std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return peer.readFrame(left);
}

// The next frame of `type` the peer receives within `timeout`; frames of
// other types are skipped.
inline std::optional<std::string> nextOfType(testsupport::RawPeer& peer, int type,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<std::string> body = readFrameBefore(peer, deadline);
    if (!body) return std::nullopt;
    if (dev::p2p::Message(wire(*body), static_cast<int>(body->size())).type == type) return body;
  }
}

// Sends a status request (our genesis header) and returns the bodies of the
// frames that arrive before its answer, in order; nothing when the answer does
// not come within `timeout`. The node answers requests in the order they came
// and queues a session's frames in order, so what it queued for the peer
// before the request comes first.
inline std::optional<std::vector<std::string>> framesBeforeStatusAnswer(
    testsupport::RawPeer& peer, const std::shared_ptr<dev::core::Blockheader>& genesisHeader,
    std::chrono::milliseconds timeout) {
  const dev::p2p::RequestSyncMsg status(::RequestSyncPacket, "", 0, genesisHeader, true);
  const dev::p2p::SerializedMessage s = status.serialized();
  if (!peer.sendFrame(std::string(reinterpret_cast<const char*>(s.first.get()), s.second)))
    return std::nullopt;
  std::vector<std::string> frames;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<std::string> body = readFrameBefore(peer, deadline);
    if (!body) return std::nullopt;
    if (dev::p2p::Message(wire(*body), static_cast<int>(body->size())).type == ::ResponseSyncPacket)
      return frames;
    frames.push_back(std::move(*body));
  }
}

}  // namespace nodetest
