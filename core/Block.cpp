#include "core/Block.h"

namespace dev {
namespace core {

namespace {

// The JSON array of the items' JSON forms, or null for an empty list.
template <class Item>
Json::Value itemsJson(const std::vector<std::shared_ptr<Item>>& items) {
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

Block::Block(const std::string& bytes) {
  BlockProto message;
  message.ParseFromString(bytes);
  fromProto(message);
}

Block::Block(const BlockProto& message) { fromProto(message); }

void Block::fromProto(const BlockProto& message) {
  header = std::make_shared<Blockheader>(message.header());
  transactions.reserve(transactions.size() + message.transactions_size());
  for (const auto& t : message.transactions())
    transactions.push_back(std::make_shared<Transaction>(t));
  votes.reserve(votes.size() + message.votes_size());
  for (const auto& v : message.votes()) votes.push_back(std::make_shared<Vote>(v));
  punishes.reserve(punishes.size() + message.punishes_size());
  for (const auto& p : message.punishes()) punishes.push_back(std::make_shared<Punish>(p));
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
  header->setHash(calculateHash(key));
  header->setSignature(calculateSignature(key));
}

bool Block::verifyHash(dev::crypto::KeyFace* key) const {
  return calculateHash(key) == header->getHash();
}

bool Block::verifySignature(dev::crypto::KeyFace* key) const {
  return key->verifyExternal(header->getSignature(), header->getHash(),
                             header->getProposerPubKey());
}

bool Block::verifySeal(dev::crypto::KeyFace* key) const {
  return verifyHash(key) && verifySignature(key) && verifyVotesSeal(key) &&
         verifyPunishesSeal(key) && verifyTransactionsSeal(key);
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
  out.append(hashText, 0, 8);
  out += "\xe2\x80\xa6\x1b[0m";
  return out;
}

}  // namespace core
}  // namespace dev
