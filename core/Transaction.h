// A transaction: a signed 64-byte payload carried in a block body.
//
// Protocol-buffer form: TransactionProto. JSON form: the common members of
// BlockbodyMeta plus "data", 128 lower-case hex digits without prefix.
#pragma once

#include <json/json.h>

#include <string>

#include "core/BlockbodyMeta.h"
#include "proto/class.pb.h"
#include "utils/bytes.h"

namespace dev {
namespace core {

class Transaction : public BlockbodyMeta {
 public:
  // Timestamp now, every other field zero.
  Transaction() = default;
  // From the JSON form; "data" may also be a JSON number or boolean, read
  // through its text. Errors as for BlockbodyMeta(const Json::Value&).
  explicit Transaction(const Json::Value& v);
  // Parses protocol-buffer bytes. Bytes that do not parse, or that fromProto
  // refuses, leave the transaction as Transaction() makes it, with a WARNING line.
  explicit Transaction(const std::string& bytes);
  explicit Transaction(const TransactionProto& message);
  ~Transaction() override = default;

  Json::Value toJson() const override;
  std::string toJsonString() const override;
  std::string toProtoString(const bool& withSeal) const override;
  // The digest of the unsealed encoding, written without a message object
  // or a heap allocation: every item check computes it.
  dev::utils::bytes<32> calculateHash(dev::crypto::KeyFace* key) const override;

  // Most bytes toProtoString writes: a timestamp of ten varint bytes after
  // its tag, then four fields of a two-byte prefix and 64, 32, 64 and 64
  // bytes.
  static constexpr size_t c_maxProtoBytes = 11 + 66 + 34 + 66 + 66;
  // Writes the bytes of toProtoString(withSeal) (those the protocol-buffer
  // library writes: timestamp when not zero, public key, hash and signature
  // withSeal, data) to `out`, which has room for c_maxProtoBytes; returns
  // how many.
  size_t writeProto(unsigned char* out, bool withSeal) const;

  // Copies every field from the message. A public key, hash, signature or
  // data field that is neither absent nor of its exact width refuses the
  // message: false, a WARNING line, and the transaction unchanged.
  [[nodiscard]] bool fromProto(const TransactionProto& message);
  // A new message, owned by the caller; hash and signature only withSeal.
  TransactionProto* toProto(const bool& withSeal) const;
  // Writes the fields into an existing (empty) message.
  void fillProto(TransactionProto* message, bool withSeal) const;

  dev::utils::bytes<64> data;
};

}  // namespace core
}  // namespace dev
