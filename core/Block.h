// A block: a header plus three lists of body items (votes, transactions,
// punishments), each item held by std::shared_ptr.
//
// The block hash is the key's digest of the block's unsealed protocol-buffer
// encoding: the header without hash and signature, plus every item in its
// sealed form. Items must therefore be sealed before the block. Blocks are
// handled as std::shared_ptr<Block>; the header setters are const members
// because they change the shared header, not the block object.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Blockheader.h"
#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "crypto/KeyFace.h"
#include "proto/class.pb.h"
#include "utils/bytes.h"

namespace dev {
namespace core {

// The largest block a peer can hand over: one frame of the frame codec
// (10 MiB of payload).
constexpr size_t c_maxBlockBytes = 10485760;
// The smallest encoding of a sealed item: public key (2 + 64 bytes), hash
// (2 + 32) and signature (2 + 64); an item in a block adds a tag and a
// two-byte length.
constexpr size_t c_minSealedItemBytes = 166;
// The most items (votes, transactions and punishments together) a block may
// hold: as many of the smallest sealed items as fit in c_maxBlockBytes,
// 10485760 / 169 = 62045. Reading a block then costs memory a small multiple
// of its size.
constexpr size_t c_maxBlockItems = c_maxBlockBytes / (c_minSealedItemBytes + 3);

class Block {
 public:
  // A new shared copy of the header; no items.
  explicit Block(const Blockheader& header);
  // Parses protocol-buffer bytes as fromBytes does; refused bytes leave an
  // all-default header and no items (the WARNING line says why).
  explicit Block(const std::string& bytes);
  // As fromProto; a refused message leaves an all-default header, no items.
  explicit Block(const BlockProto& message);

  // The block of the bytes, or null (with a WARNING line "Refused block: "
  // and the reason) when they are refused: bytes that do not parse, a field
  // a block does not have, an item shorter than c_minSealedItemBytes, more
  // than c_maxBlockItems items, a punishment evidence entry too short to
  // hold a hash and a signature, more unknown fields than the parser should
  // keep (core/RecordHelpers.h), or a message fromProto refuses. The bytes
  // are checked before anything is built.
  static std::shared_ptr<Block> fromBytes(const std::string& bytes);

  // header = a new header from the message's (all-default when absent); then
  // the message's transactions, votes and punishments are appended, in
  // message order, to the lists. Refused, with false, a WARNING line and the
  // block unchanged, when the header or an item is refused by its own
  // fromProto, an item lacks its public key, hash or signature (items are
  // stored sealed), or there are more than c_maxBlockItems items.
  [[nodiscard]] bool fromProto(const BlockProto& message);

  unsigned long long getHeight() const { return header->getHeight(); }
  unsigned long long getIndex() const { return header->getIndex(); }
  const dev::utils::bytes<64>& getProposerPubKey() const { return header->getProposerPubKey(); }
  const dev::utils::bytes<64>& getSignature() const { return header->getSignature(); }
  void setHeight(unsigned long long h) const { header->setHeight(h); }
  void setIndex(unsigned long long i) const { header->setIndex(i); }
  void setProposerPubKey(const dev::utils::bytes<64>& key) const { header->setProposerPubKey(key); }
  void setSignature(const dev::utils::bytes<64>& s) const { header->setSignature(s); }

  const std::vector<std::shared_ptr<Vote>>& getVotes() const { return votes; }
  const std::vector<std::shared_ptr<Transaction>>& getTransactions() const { return transactions; }
  const std::vector<std::shared_ptr<Punish>>& getPunishes() const { return punishes; }
  // Replace a list; the items are shared, not copied.
  void setVotes(const std::vector<std::shared_ptr<Vote>>& v) { votes = v; }
  void setTransactions(const std::vector<std::shared_ptr<Transaction>>& t) { transactions = t; }
  void setPunishes(const std::vector<std::shared_ptr<Punish>>& p) { punishes = p; }

  // {"header", "votes", "transactions", "punishes"}; an empty list is null.
  Json::Value toJson() const;
  // A new message, owned by the caller: the header (sealed only withSeal)
  // and every item in its sealed form.
  BlockProto* toProto(const bool& withSeal) const;

  // The key's digest of the serialised toProto(false).
  dev::utils::bytes<32> calculateHash(dev::crypto::KeyFace* key) const;
  // The key's signature of the header's hash; nothing is stored.
  dev::utils::bytes<64> calculateSignature(dev::crypto::KeyFace* key) const;
  // Sets the header's hash, then its signature over that hash. The
  // proposer's public key is not set here.
  void seal(dev::crypto::KeyFace* key) const;
  [[nodiscard]] bool verifyHash(dev::crypto::KeyFace* key) const;
  // Checks the header's signature against its proposer's public key.
  [[nodiscard]] bool verifySignature(dev::crypto::KeyFace* key) const;
  // Hash, signature, then the seal of every vote, punishment and
  // transaction, stopping at the first failure. Evidence is not examined.
  [[nodiscard]] bool verifySeal(dev::crypto::KeyFace* key) const;
  // The same checks; when they pass, `sealed` receives the message they
  // covered in its sealed form (what toProto(true) builds), so that a caller
  // storing the block writes the bytes it verified without building them
  // again. Left unchanged when a check fails.
  [[nodiscard]] bool verifySeal(dev::crypto::KeyFace* key,
                                std::unique_ptr<BlockProto>& sealed) const;
  // The first two checks of verifySeal alone (one digest and one signature
  // however many items the block holds), handing out `sealed` as above.
  [[nodiscard]] bool verifyHeaderSeal(dev::crypto::KeyFace* key,
                                      std::unique_ptr<BlockProto>& sealed) const;
  // The rest of verifySeal: every vote, punishment and transaction.
  [[nodiscard]] bool verifyItemsSeal(dev::crypto::KeyFace* key) const;
  // The seal of each item of one list, in order; an empty list passes.
  [[nodiscard]] bool verifyVotesSeal(dev::crypto::KeyFace* key) const;
  [[nodiscard]] bool verifyTransactionsSeal(dev::crypto::KeyFace* key) const;
  [[nodiscard]] bool verifyPunishesSeal(dev::crypto::KeyFace* key) const;

  // One-line summary for log lines: height, index, item counts and the first
  // eight hex digits of the hash in cyan. Starts with a blank, no line end.
  std::string info() const;

 private:
  // fromBytes into this block; false when refused (logged), block unchanged.
  bool parse(const std::string& bytes);

 public:
  std::shared_ptr<Blockheader> header;
  std::vector<std::shared_ptr<Vote>> votes;
  std::vector<std::shared_ptr<Transaction>> transactions;
  std::vector<std::shared_ptr<Punish>> punishes;
};

}  // namespace core
}  // namespace dev
