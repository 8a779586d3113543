// Frame codec interface: encodes frame headers for outgoing payloads and cuts
// incoming byte chunks into frames, handed on through frameChannel.
#pragma once

#include <boost/fiber/unbuffered_channel.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace dev {
namespace p2p {

// A decoded payload (a heap array the pointer owns) and its length.
using Frame = std::pair<std::shared_ptr<uint8_t>, size_t>;

class Codec {
 public:
  Codec() = default;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  // Destruction closes frameChannel, waking every fiber waiting on it.
  virtual ~Codec() = default;

  // Header bytes for a payload of len bytes; data is not read.
  virtual uint8_t* encode(const uint8_t* data, size_t len) const = 0;
  // Feeds one received chunk; complete frames are pushed to frameChannel.
  virtual void decode(const uint8_t* data, size_t len) = 0;
  // Drops every buffered byte.
  virtual void reset() = 0;

  boost::fibers::unbuffered_channel<Frame> frameChannel;
};

}  // namespace p2p
}  // namespace dev
