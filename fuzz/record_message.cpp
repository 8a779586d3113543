// Punishment messages as peers send them: the fields found by hand are the
// ones the protocol-buffer library reads whenever it reads the whole message,
// and the punishment read (after its walk) is the library's reading of the
// same bytes or a refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2p/block_wire.h"
#include "p2p/message.h"

namespace {

std::string sealed(const dev::core::Punish& p) { return p.toProtoString(true); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const dev::p2p::RecordMessageFields fields = dev::p2p::readRecordMessage(data, size);
  const dev::p2p::NewPunishMsg message(data, static_cast<int>(size));
  NewPunishMessageProto proto;
  if (!proto.ParseFromArray(data, static_cast<int>(size))) return 0;
  // A message the library reads whole: the same header fields, and the
  // record's parts merge to the library's record.
  if (dev::p2p::validMessageType(proto.type()) != fields.type || proto.from() != fields.from ||
      proto.ttl() != fields.ttl) {
    std::abort();
  }
  PunishProto merged;
  if (!merged.ParseFromString(fields.recordBytes()) ||
      merged.SerializeAsString() != proto.punish().SerializeAsString()) {
    std::abort();
  }
  // The punishment read is the library's, unless the walk refused it (then
  // it is left as Punish() makes it). A refused punishment keeps the second
  // it was made in, so it is compared with an empty one of that second: the
  // clock may have moved on since.
  const dev::core::Punish library(proto.punish());
  dev::core::Punish empty;
  empty.timestamp = message.punish->timestamp;
  if (sealed(*message.punish) != sealed(library) && sealed(*message.punish) != sealed(empty)) {
    std::abort();
  }
  // The block read from the same bytes never crashes and is never null.
  if (!dev::p2p::readBlockMessage(data, size)) std::abort();
  return 0;
}
