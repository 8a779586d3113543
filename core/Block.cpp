/*
 * Reads, writes, seals and checks blocks. Bytes pass a raw walk, then the parser, then fromProto,
 * which builds everything aside and changes the block only once nothing was refused. In the other
 * direction toProto builds the message, and both the digest and the header check start from its
 * unsealed form, so a change there changes block hashes. Items must be sealed before the block is,
 * since their hashes and signatures are part of what it digests. The header is used without a null
 * check, so it must stay set.
 */
#include "core/Block.h"

#include <glog/logging.h>

#include "core/RecordHelpers.h"

namespace dev {
namespace core {

namespace {

bool refuse(const std::string& reason) { return records::refuse("block", reason); }

// Walks a BlockProto encoding before the parser builds anything from it.
bool scanBlock(const std::string& bytes) {
  const uint8_t* const p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* const end = p + bytes.size();
  records::BlockWalk walk;
  std::string reason = records::walkBlockFields(p, end, walk);
  // The items are walked only when the block's own fields have passed; both walks share one state
  // object, whose nested part decides the second verdict.
  if (reason.empty()) {
    records::walkBlockItems(p, end, walk);
    reason = records::walkRefusal(walk.nested);
  }
  return reason.empty() || refuse(reason);
}

// Builds the items of one list from the messages; false when one is refused.
template <class Item, class Messages>
bool readItems(const char* record, const Messages& messages,
               std::vector<std::shared_ptr<Item>>& out) {
  // On refusal `out` keeps the items read so far, so the caller passes a scratch list and drops
  // it.
  out.reserve(messages.size());
  for (const auto& m : messages) {
    // Checked on the message first, so one refused here costs no item.
    if (!records::commonWidthsOk(record, m, true)) return false;
    auto item = std::make_shared<Item>();
    if (!item->fromProto(m)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

// The JSON array of the items' JSON forms, or null for an empty list.
template <class Item>
Json::Value itemsJson(const std::vector<std::shared_ptr<Item>>& items) {
  // A default Json::Value is null and becomes an array at the first append.
  Json::Value list;
  for (const auto& item : items) list.append(item->toJson());
  return list;
}

template <class Item>
bool itemsSealed(const std::vector<std::shared_ptr<Item>>& items, dev::crypto::KeyFace* key) {
  for (const auto& item : items) {
    if (!item->verifySeal(key)) return false;
  }
  return true;
}

}  // namespace

Block::Block(const Blockheader& h) : header(std::make_shared<Blockheader>(h)) {}

// The header is created first because parse leaves it alone on refusal. The result is dropped
// here, so a caller that must notice a refusal uses fromBytes.
Block::Block(const std::string& bytes)
    : header(std::make_shared<Blockheader>(BlockheaderProto::default_instance())) {
  (void)parse(bytes);
}

Block::Block(const BlockProto& message)
    : header(std::make_shared<Blockheader>(BlockheaderProto::default_instance())) {
  (void)fromProto(message);
}

std::shared_ptr<Block> Block::fromBytes(const std::string& bytes) {
  auto block = std::make_shared<Block>(Blockheader(BlockheaderProto::default_instance()));
  if (!block->parse(bytes)) return nullptr;
  return block;
}

bool Block::parse(const std::string& bytes) {
  if (!scanBlock(bytes)) return false;
  BlockProto message;
  if (!message.ParseFromString(bytes)) return refuse("bytes do not parse");
  return fromProto(message);
}

bool Block::fromProto(const BlockProto& message) {
  // Widened before adding, as each count is an int and the sum of three could overflow one. The
  // limit is checked here because a message can also arrive without passing scanBlock: 62045 items
  // go on, 62046 are refused.
  const size_t items = static_cast<size_t>(message.votes_size()) +
                       static_cast<size_t>(message.transactions_size()) +
                       static_cast<size_t>(message.punishes_size());
  if (items > c_maxBlockItems) {
    return refuse("more than " + std::to_string(c_maxBlockItems) + " items");
  }
  auto newHeader = std::make_shared<Blockheader>(BlockheaderProto::default_instance());
  if (!newHeader->fromProto(message.header())) return refuse("header refused");
  std::vector<std::shared_ptr<Transaction>> newTransactions;
  std::vector<std::shared_ptr<Vote>> newVotes;
  std::vector<std::shared_ptr<Punish>> newPunishes;
  if (!readItems("transaction", message.transactions(), newTransactions) ||
      !readItems("vote", message.votes(), newVotes) ||
      !readItems("punishment", message.punishes(), newPunishes)) {
    return refuse("item refused");
  }
  // Nothing can be refused from here on. The header is replaced but the lists grow: reading a
  // message of 3 votes into a block that holds 2 leaves 5.
  header = std::move(newHeader);
  transactions.insert(transactions.end(), newTransactions.begin(), newTransactions.end());
  votes.insert(votes.end(), newVotes.begin(), newVotes.end());
  punishes.insert(punishes.end(), newPunishes.begin(), newPunishes.end());
  return true;
}

Json::Value Block::toJson() const {
  Json::Value v(Json::objectValue);
  v[Json::StaticString("header")] = header->toJson();
  v[Json::StaticString("votes")] = itemsJson(votes);
  v[Json::StaticString("transactions")] = itemsJson(transactions);
  v[Json::StaticString("punishes")] = itemsJson(punishes);
  return v;
}

BlockProto* Block::toProto(const bool& withSeal) const {
  auto* message = new BlockProto;
  header->fillProto(message->mutable_header(), withSeal);
  message->mutable_votes()->Reserve(static_cast<int>(votes.size()));
  // Items go in sealed whatever withSeal says, so the block hash covers their signatures and their
  // order within each list.
  for (const auto& v : votes) v->fillProto(message->add_votes(), true);
  message->mutable_transactions()->Reserve(static_cast<int>(transactions.size()));
  for (const auto& t : transactions) t->fillProto(message->add_transactions(), true);
  message->mutable_punishes()->Reserve(static_cast<int>(punishes.size()));
  for (const auto& p : punishes) p->fillProto(message->add_punishes(), true);
  return message;
}

dev::utils::bytes<32> Block::calculateHash(dev::crypto::KeyFace* key) const {
  std::unique_ptr<BlockProto> message(toProto(false));
  return key->hash(message->SerializeAsString());
}

dev::utils::bytes<64> Block::calculateSignature(dev::crypto::KeyFace* key) const {
  return key->sign(header->getHash());
}

void Block::seal(dev::crypto::KeyFace* key) const {
  // The signature is made from the hash stored in the header, so the hash has to be set first. The
  // proposer's key and the lists must be final by now: changing them later makes verifyHash fail.
  header->setHash(calculateHash(key));
  header->setSignature(calculateSignature(key));
}

bool Block::verifyHash(dev::crypto::KeyFace* key) const {
  return calculateHash(key) == header->getHash();
}

bool Block::verifySignature(dev::crypto::KeyFace* key) const {
  // Covers only the stored hash, which says nothing about the contents unless verifyHash holds
  // too. The public key comes from the header, not from the key object.
  return key->verifyExternal(header->getSignature(), header->getHash(),
                             header->getProposerPubKey());
}

bool Block::verifySeal(dev::crypto::KeyFace* key) const {
  return verifyHash(key) && verifySignature(key) && verifyVotesSeal(key) &&
         verifyPunishesSeal(key) && verifyTransactionsSeal(key);
}

bool Block::verifySeal(dev::crypto::KeyFace* key, std::unique_ptr<BlockProto>& sealed) const {
  std::unique_ptr<BlockProto> message;
  // `message` stays local until the items pass too, so a failure there leaves the caller's
  // `sealed` as it was.
  if (!verifyHeaderSeal(key, message) || !verifyItemsSeal(key)) return false;
  sealed = std::move(message);
  return true;
}

bool Block::verifyHeaderSeal(dev::crypto::KeyFace* key, std::unique_ptr<BlockProto>& sealed) const {
  std::unique_ptr<BlockProto> message(toProto(false));
  // Must run before the hash and signature are added below, because the digest covers the message
  // without them.
  if (key->hash(message->SerializeAsString()) != header->getHash()) return false;
  if (!verifySignature(key)) return false;
  // The sealed form adds only the header's hash and signature.
  BlockheaderProto* const sealedHeader = message->mutable_header();
  sealedHeader->set_hash(header->getHash().data(), header->getHash().size());
  sealedHeader->set_signature(header->getSignature().data(), header->getSignature().size());
  sealed = std::move(message);
  return true;
}

bool Block::verifyItemsSeal(dev::crypto::KeyFace* key) const {
  return verifyVotesSeal(key) && verifyPunishesSeal(key) && verifyTransactionsSeal(key);
}

bool Block::verifyVotesSeal(dev::crypto::KeyFace* key) const { return itemsSealed(votes, key); }

bool Block::verifyTransactionsSeal(dev::crypto::KeyFace* key) const {
  return itemsSealed(transactions, key);
}

bool Block::verifyPunishesSeal(dev::crypto::KeyFace* key) const {
  return itemsSealed(punishes, key);
}

std::string Block::info() const {
  const std::string hashText = header->getHash().toString(false);
  std::string out;
  out.reserve(160);
  out += " height: ";
  out += std::to_string(header->getHeight());
  out += ", index: ";
  out += std::to_string(header->getIndex());
  out += ", votes count: ";
  out += std::to_string(votes.size());
  out += ", transaction count: ";
  out += std::to_string(transactions.size());
  out += ", punish count: ";
  out += std::to_string(punishes.size());
  out += ", hash: \x1b[36m#";
  // Takes at most eight characters; the bytes appended next are a UTF-8 ellipsis and the colour
  // reset.
  out.append(hashText, 0, 8);
  out += "\xe2\x80\xa6\x1b[0m";
  return out;
}

}  // namespace core
}  // namespace dev
