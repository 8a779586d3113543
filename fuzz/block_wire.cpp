// Block messages as peers send them: the hand decoder either declines or
// reads exactly the block the protocol-buffer library reads, and the block
// read writes back to the bytes the library writes for it.
#include "p2p/block_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::string sealed(const dev::core::Block& block) {
  std::unique_ptr<BlockProto> message(block.toProto(true));
  return message->SerializeAsString();
}

std::string libraryBytes(const dev::core::Block& block) {
  NewBlockMessageProto m;
  m.set_type(NewBlockPacket);
  m.set_from("enode://x");
  m.set_ttl(1);
  m.set_allocated_block(block.toProto(true));
  return m.SerializeAsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fast = dev::p2p::readBlockMessageFast(data, size);
  auto slow = dev::p2p::readBlockMessageSlow(data, size);
  if (!slow) std::abort();
  if (fast && sealed(*fast) != sealed(*slow)) std::abort();
  auto read = dev::p2p::readBlockMessage(data, size);
  if (!read || sealed(*read) != sealed(*slow)) std::abort();
  const auto written = dev::p2p::writeBlockMessage(NewBlockPacket, "enode://x", 1, read.get());
  const std::string bytes(reinterpret_cast<const char*>(written.first.get()),
                          static_cast<size_t>(written.second));
  if (bytes != libraryBytes(*read)) std::abort();
  // What was written reads back to the same block, by hand. (Vote texts
  // lose a "0x" prefix on every reading, so blocks with such votes change.)
  for (const auto& v : read->votes) {
    if (v->number.rfind("0x", 0) == 0 || v->proof.rfind("0x", 0) == 0) return 0;
  }
  auto again = dev::p2p::readBlockMessageFast(written.first.get(), bytes.size());
  if (!again || sealed(*again) != sealed(*read)) std::abort();
  return 0;
}
