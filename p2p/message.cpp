#include "p2p/message.h"

#include <memory>

#include "p2p/block_wire.h"
#include "p2p/buffer_pool.h"

namespace dev {
namespace p2p {

namespace {

// Serialises a filled message into a new array of exactly its size.
SerializedMessage toBytes(const google::protobuf::MessageLite& message) {
  const size_t size = message.ByteSizeLong();
  std::shared_ptr<unsigned char> buffer = pooledBuffer(size);
  message.SerializeWithCachedSizesToArray(buffer.get());
  return {buffer, static_cast<int>(size)};
}

// Parses as much of the bytes as forms whole fields. The library keeps the
// fields read before a failure, which is what lets a TCP frame body (message
// plus "\r\n") parse like the message alone; the result is deliberately not
// examined.
template <class Proto>
void parseInto(Proto* proto, const unsigned char* data, int length) {
  if (data == nullptr || length <= 0) return;
  (void)proto->ParseFromArray(data, length);
}

template <class Proto>
void writeHeader(Proto* proto, const Message& m) {
  proto->set_type(static_cast<MessageType>(validMessageType(m.type)));
  proto->set_from(m.from);
}

// The type, sender and ttl of a record message read by readRecordMessage.
void readHeaderFields(TCPMessage* m, const RecordMessageFields& fields) {
  m->type = fields.type;
  m->from = fields.from;
  m->ttl = fields.ttl;
}

}  // namespace

// ---- Message ---------------------------------------------------------------

Message::Message(int32_t type, const std::string& from) : type(type), from(from) {}

Message::Message(const unsigned char* data, int length) {
  MessageProto proto;
  parseInto(&proto, data, length);
  type = validMessageType(proto.type());
  from = proto.from();
}

SerializedMessage Message::serialized() const {
  MessageProto proto;
  writeHeader(&proto, *this);
  return toBytes(proto);
}

// ---- TCPMessage --------------------------------------------------------------

TCPMessage::TCPMessage(int32_t type, const std::string& from, uint32_t ttl)
    : Message(type, from), ttl(ttl) {}

TCPMessage::TCPMessage(const unsigned char* data, int length) {
  TCPMessageProto proto;
  parseInto(&proto, data, length);
  type = validMessageType(proto.type());
  from = proto.from();
  ttl = proto.ttl();
}

SerializedMessage TCPMessage::serialized() const {
  TCPMessageProto proto;
  writeHeader(&proto, *this);
  proto.set_ttl(ttl);
  return toBytes(proto);
}

// ---- Ping, pong, find-node ---------------------------------------------------

SerializedMessage PingMsg::serialized() const {
  PingMessageProto proto;
  writeHeader(&proto, *this);
  return toBytes(proto);
}

SerializedMessage PongMsg::serialized() const {
  PongMessageProto proto;
  writeHeader(&proto, *this);
  return toBytes(proto);
}

SerializedMessage FindnodeMsg::serialized() const {
  FindnodeMessageProto proto;
  writeHeader(&proto, *this);
  return toBytes(proto);
}

// ---- Neighbours ----------------------------------------------------------------

NeighborsMsg::NeighborsMsg(int32_t type, const std::string& from,
                           const std::vector<std::string>& neighbors)
    : Message(type, from), neighbors(neighbors) {}

NeighborsMsg::NeighborsMsg(const unsigned char* data, int length) {
  NeighborsMessageProto proto;
  parseInto(&proto, data, length);
  type = validMessageType(proto.type());
  from = proto.from();
  neighbors.assign(proto.neighbors().begin(), proto.neighbors().end());
}

SerializedMessage NeighborsMsg::serialized() const {
  NeighborsMessageProto proto;
  writeHeader(&proto, *this);
  for (const auto& n : neighbors) proto.add_neighbors(n);
  return toBytes(proto);
}

// ---- Record messages -------------------------------------------------------------
//
// Each parsing constructor reads its own layout once. Fields 1 to 3 have the
// same numbers and kinds in every layout that carries a ttl, so this reads
// the same values as reading the common header, then the ttl, then the
// class's fields.

NewTransactionMsg::NewTransactionMsg(int32_t type, const std::string& from, uint32_t ttl,
                                     std::shared_ptr<dev::core::Transaction> transaction)
    : TCPMessage(type, from, ttl), transaction(std::move(transaction)) {}

NewTransactionMsg::NewTransactionMsg(const unsigned char* data, int length) {
  NewTransactionMessageProto proto;
  parseInto(&proto, data, length);
  type = validMessageType(proto.type());
  from = proto.from();
  ttl = proto.ttl();
  transaction = std::make_shared<dev::core::Transaction>(proto.transaction());
}

// Written without the message tree; the bytes are the library's.
SerializedMessage NewTransactionMsg::serialized() const {
  return writeTransactionMessage(type, from, ttl, transaction.get());
}

NewVoteMsg::NewVoteMsg(int32_t type, const std::string& from, uint32_t ttl,
                       std::shared_ptr<dev::core::Vote> vote)
    : TCPMessage(type, from, ttl), vote(std::move(vote)) {}

NewVoteMsg::NewVoteMsg(const unsigned char* data, int length) {
  NewVoteMessageProto proto;
  parseInto(&proto, data, length);
  type = validMessageType(proto.type());
  from = proto.from();
  ttl = proto.ttl();
  vote = std::make_shared<dev::core::Vote>(proto.vote());
}

SerializedMessage NewVoteMsg::serialized() const {
  NewVoteMessageProto proto;
  writeHeader(&proto, *this);
  proto.set_ttl(ttl);
  if (vote) proto.set_allocated_vote(vote->toProto(true));
  return toBytes(proto);
}

NewBlockMsg::NewBlockMsg(int32_t type, const std::string& from, uint32_t ttl,
                         std::shared_ptr<dev::core::Block> block)
    : TCPMessage(type, from, ttl), block(std::move(block)) {}

// The block is read by the wire decoder, which walks it before anything is
// built from it; the rest of the message is read without the parser.
NewBlockMsg::NewBlockMsg(const unsigned char* data, int length) {
  const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  readHeaderFields(this, readRecordMessage(data, size));
  block = readBlockMessage(data, size);
}

// Written without the message tree; the bytes are the library's.
SerializedMessage NewBlockMsg::serialized() const {
  return writeBlockMessage(type, from, ttl, block.get());
}

SerializedMessage SyncBlockMsg::serialized() const { return NewBlockMsg::serialized(); }

NewPunishMsg::NewPunishMsg(int32_t type, const std::string& from, uint32_t ttl,
                           std::shared_ptr<dev::core::Punish> punish)
    : TCPMessage(type, from, ttl), punish(std::move(punish)) {}

// The punishment's bytes are walked before the parser builds anything from
// them (Punish's own decoding of its bytes): its evidence list is otherwise
// a record per entry, however short.
NewPunishMsg::NewPunishMsg(const unsigned char* data, int length) {
  const RecordMessageFields fields =
      readRecordMessage(data, length > 0 ? static_cast<size_t>(length) : 0);
  readHeaderFields(this, fields);
  punish = std::make_shared<dev::core::Punish>(fields.recordBytes());
}

SerializedMessage NewPunishMsg::serialized() const {
  NewPunishMessageProto proto;
  writeHeader(&proto, *this);
  proto.set_ttl(ttl);
  if (punish) proto.set_allocated_punish(punish->toProto(true));
  return toBytes(proto);
}

RequestSyncMsg::RequestSyncMsg(int32_t type, const std::string& from, uint32_t ttl,
                               std::shared_ptr<dev::core::Blockheader> header, bool preRequest)
    : TCPMessage(type, from, ttl), header(std::move(header)), preRequest(preRequest) {}

RequestSyncMsg::RequestSyncMsg(const unsigned char* data, int length) {
  RequestSyncMessageProto proto;
  parseInto(&proto, data, length);
  type = validMessageType(proto.type());
  from = proto.from();
  ttl = proto.ttl();
  header = std::make_shared<dev::core::Blockheader>(proto.header());
  preRequest = proto.prerequest();
}

SerializedMessage RequestSyncMsg::serialized() const {
  RequestSyncMessageProto proto;
  writeHeader(&proto, *this);
  proto.set_ttl(ttl);
  if (header) proto.set_allocated_header(header->toProto(true));
  proto.set_prerequest(preRequest);
  return toBytes(proto);
}

ResponseSyncMsg::ResponseSyncMsg(int32_t type, const std::string& from, uint32_t ttl,
                                 uint64_t ledgerIndex)
    : TCPMessage(type, from, ttl), ledgerIndex(ledgerIndex) {}

ResponseSyncMsg::ResponseSyncMsg(const unsigned char* data, int length) {
  ResponseSyncMessageProto proto;
  parseInto(&proto, data, length);
  type = validMessageType(proto.type());
  from = proto.from();
  ledgerIndex = proto.ledgerindex();
  // Field 3 read as the uint32 ttl keeps its low 32 bits.
  ttl = static_cast<uint32_t>(ledgerIndex);
}

SerializedMessage ResponseSyncMsg::serialized() const {
  ResponseSyncMessageProto proto;
  writeHeader(&proto, *this);
  proto.set_ledgerindex(ledgerIndex);
  return toBytes(proto);
}

BlockInvMsg::BlockInvMsg(int32_t type, const std::string& from, uint32_t ttl,
                         std::shared_ptr<dev::core::Blockheader> header)
    : TCPMessage(type, from, ttl), header(std::move(header)) {}

BlockInvMsg::BlockInvMsg(const unsigned char* data, int length) {
  BlockInvProto proto;
  parseInto(&proto, data, length);
  type = validMessageType(proto.type());
  from = proto.from();
  ttl = 0;  // field 3 is a sub-message, not a varint
  header = std::make_shared<dev::core::Blockheader>(proto.header());
}

SerializedMessage BlockInvMsg::serialized() const {
  BlockInvProto proto;
  writeHeader(&proto, *this);
  if (header) proto.set_allocated_header(header->toProto(true));
  return toBytes(proto);
}

GetBlockMsg::GetBlockMsg(int32_t type, const std::string& from, uint32_t ttl,
                         std::shared_ptr<dev::core::Blockheader> header)
    : TCPMessage(type, from, ttl), header(std::move(header)) {}

GetBlockMsg::GetBlockMsg(const unsigned char* data, int length) {
  GetBlockProto proto;
  parseInto(&proto, data, length);
  type = validMessageType(proto.type());
  from = proto.from();
  ttl = 0;  // field 3 is a sub-message, not a varint
  header = std::make_shared<dev::core::Blockheader>(proto.header());
}

SerializedMessage GetBlockMsg::serialized() const {
  GetBlockProto proto;
  writeHeader(&proto, *this);
  if (header) proto.set_allocated_header(header->toProto(true));
  return toBytes(proto);
}

}  // namespace p2p
}  // namespace dev
