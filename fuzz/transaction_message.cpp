// Transaction messages as peers send them: the transaction read by hand is
// the library's reading of the same bytes, and the reading used for every
// message (by hand or by the library) is never null. A message read by hand
// written again gives the bytes read, less a frame's trailing "\r\n".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "p2p/block_wire.h"
#include "p2p/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::shared_ptr<dev::core::Transaction> read = dev::p2p::readTransactionMessage(data, size);
  if (!read) std::abort();
  const std::shared_ptr<dev::core::Transaction> fast =
      dev::p2p::readTransactionMessageFast(data, size);
  if (!fast) return 0;
  // The written layout allows nothing after the message but the frame's
  // "\r\n": the library reads the message whole, with or without those two
  // bytes (they may also end the transaction's data).
  NewTransactionMessageProto proto;
  if (!proto.ParseFromArray(data, static_cast<int>(size)) &&
      (size < 2 || !proto.ParseFromArray(data, static_cast<int>(size - 2)))) {
    std::abort();
  }
  const dev::core::Transaction library(proto.transaction());
  if (fast->toProtoString(true) != library.toProtoString(true)) std::abort();
  // Written again from what was read by hand: the library's bytes.
  const dev::p2p::RecordMessageFields fields = dev::p2p::readRecordMessage(data, size);
  const dev::p2p::SerializedMessage again =
      dev::p2p::writeTransactionMessage(fields.type, fields.from, fields.ttl, fast.get());
  proto.set_type(static_cast<MessageType>(fields.type));
  if (std::string(reinterpret_cast<const char*>(again.first.get()),
                  static_cast<size_t>(again.second)) != proto.SerializeAsString()) {
    std::abort();
  }
  return 0;
}
