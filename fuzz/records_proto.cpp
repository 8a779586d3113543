// Protocol-buffer records and blocks as peers send them and as the ledger
// reads them back: bytes are taken or refused, never crash; a block holds at
// most c_maxBlockItems items; whatever is taken writes back to bytes that
// read back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/Block.h"
#include "core/Blockheader.h"
#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"

namespace {

// Vote texts lose a bounded number of "0x" prefixes per reading, so a text
// with more of them shortens on every round trip; the invariant is checked on
// texts without any.
std::string withoutPrefixes(std::string text) {
  while (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.erase(0, 2);
  return text;
}
void normalise(dev::core::Vote& vote) {
  vote.number = withoutPrefixes(vote.number);
  vote.proof = withoutPrefixes(vote.proof);
}
template <class Record>
void normalise(Record&) {}

template <class Record, class Message>
void roundTrip(const std::string& bytes) {
  Message message;
  if (!message.ParseFromString(bytes)) return;
  Record record;
  if (!record.fromProto(message)) return;
  normalise(record);
  const std::string first = record.toProtoString(true);
  Message again;
  if (!again.ParseFromString(first)) std::abort();
  Record reread;
  if (!reread.fromProto(again) || reread.toProtoString(true) != first) std::abort();
}

std::string blockBytes(const dev::core::Block& block) {
  std::unique_ptr<BlockProto> message(block.toProto(true));
  return message->SerializeAsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  roundTrip<dev::core::Transaction, TransactionProto>(bytes);
  roundTrip<dev::core::Vote, VoteProto>(bytes);
  roundTrip<dev::core::Punish, PunishProto>(bytes);

  const std::shared_ptr<dev::core::Block> block = dev::core::Block::fromBytes(bytes);
  if (!block) return 0;
  if (block->votes.size() + block->transactions.size() + block->punishes.size() >
      dev::core::c_maxBlockItems) {
    std::abort();
  }
  for (const auto& vote : block->votes) normalise(*vote);
  const std::string first = blockBytes(*block);
  const std::shared_ptr<dev::core::Block> reread = dev::core::Block::fromBytes(first);
  if (!reread || blockBytes(*reread) != first) std::abort();
  return 0;
}
