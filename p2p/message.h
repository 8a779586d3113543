// Network messages: the four discovery datagrams (ping, pong, find-node,
// neighbours) and the record and synchronisation messages of TCP sessions.
//
// Each class wraps one protocol-buffer message of proto/message.proto. A
// message serialises to exactly its protocol-buffer bytes; the transports add
// their own framing. Every message starts with field 1 `type` and field 2
// `from` (the sender's enode URL), so Message(data, length) reads the type and
// sender of any received message before the right class is chosen.
//
// Parsing never fails: unparsable or truncated input leaves the fields that
// could be read (bytes at the end that do not form a whole field, such as the
// "\r\n" that follows a message inside a TCP frame, are ignored), a missing
// record becomes an all-zero record, so record pointers are never null after
// parsing. Receivers find such records by their failing seals.
//
// The type rule: a type from 1 to 13 stays as it is; any other value reads
// and serialises as 0 (UnknownPacket), which receivers ignore.
//
// Messages are plain values with public fields; an instance is not shared
// across threads while it is changed. serialized() may be called from any
// thread on a message nobody changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Block.h"
#include "core/Blockheader.h"
#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "proto/message.pb.h"

namespace dev {
namespace p2p {

// Serialised bytes: a newly allocated array (released with delete[]) and its
// length.
using SerializedMessage = std::pair<std::shared_ptr<unsigned char>, int>;

// The valid type values are 1 (PingPacket) to 13 (GetBlockPacket).
constexpr int32_t c_minMessageType = PingPacket;
constexpr int32_t c_maxMessageType = GetBlockPacket;

// type when it lies in 1..13, otherwise 0.
constexpr int32_t validMessageType(int64_t type) {
  return type >= c_minMessageType && type <= c_maxMessageType ? static_cast<int32_t>(type) : 0;
}

class MessageInterface {
 public:
  virtual ~MessageInterface() = default;
  [[nodiscard]] virtual SerializedMessage serialized() const = 0;
};

// The common header alone (MessageProto). Ping, pong and find-node messages
// carry nothing else and are read with this class.
class Message : public MessageInterface {
 public:
  Message(int32_t type, const std::string& from);
  Message(const unsigned char* data, int length);
  ~Message() override = default;
  [[nodiscard]] SerializedMessage serialized() const override;

  int32_t type;
  std::string from;

 protected:
  Message() : type(0) {}
};

// The common header plus a time-to-live (TCPMessageProto).
class TCPMessage : public Message {
 public:
  TCPMessage(int32_t type, const std::string& from, uint32_t ttl);
  TCPMessage(const unsigned char* data, int length);
  ~TCPMessage() override = default;
  [[nodiscard]] SerializedMessage serialized() const override;

  uint32_t ttl;

 protected:
  TCPMessage() : ttl(0) {}
};

class PingMsg : public Message {
 public:
  PingMsg(int32_t type, const std::string& from) : Message(type, from) {}
  ~PingMsg() override = default;
  [[nodiscard]] SerializedMessage serialized() const override;
};

class PongMsg : public Message {
 public:
  PongMsg(int32_t type, const std::string& from) : Message(type, from) {}
  ~PongMsg() override = default;
  [[nodiscard]] SerializedMessage serialized() const override;
};

class FindnodeMsg : public Message {
 public:
  FindnodeMsg(int32_t type, const std::string& from) : Message(type, from) {}
  ~FindnodeMsg() override = default;
  [[nodiscard]] SerializedMessage serialized() const override;
};

// A list of enode URLs, in the order given.
class NeighborsMsg : public Message {
 public:
  NeighborsMsg(int32_t type, const std::string& from, const std::vector<std::string>& neighbors);
  NeighborsMsg(const unsigned char* data, int length);
  ~NeighborsMsg() override = default;
  [[nodiscard]] SerializedMessage serialized() const override;

  std::vector<std::string> neighbors;
};

class NewTransactionMsg : public TCPMessage {
 public:
  NewTransactionMsg(int32_t type, const std::string& from, uint32_t ttl,
                    std::shared_ptr<dev::core::Transaction> transaction);
  NewTransactionMsg(const unsigned char* data, int length);
  ~NewTransactionMsg() override = default;
  [[nodiscard]] SerializedMessage serialized() const override;

  std::shared_ptr<dev::core::Transaction> transaction;
};

class NewVoteMsg : public TCPMessage {
 public:
  NewVoteMsg(int32_t type, const std::string& from, uint32_t ttl,
             std::shared_ptr<dev::core::Vote> vote);
  NewVoteMsg(const unsigned char* data, int length);
  ~NewVoteMsg() override = default;
  [[nodiscard]] SerializedMessage serialized() const override;

  std::shared_ptr<dev::core::Vote> vote;
};

class NewBlockMsg : public TCPMessage {
 public:
  NewBlockMsg(int32_t type, const std::string& from, uint32_t ttl,
              std::shared_ptr<dev::core::Block> block);
  NewBlockMsg(const unsigned char* data, int length);
  ~NewBlockMsg() override = default;
  [[nodiscard]] SerializedMessage serialized() const override;

  std::shared_ptr<dev::core::Block> block;
};

class NewPunishMsg : public TCPMessage {
 public:
  NewPunishMsg(int32_t type, const std::string& from, uint32_t ttl,
               std::shared_ptr<dev::core::Punish> punish);
  NewPunishMsg(const unsigned char* data, int length);
  ~NewPunishMsg() override = default;
  [[nodiscard]] SerializedMessage serialized() const override;

  std::shared_ptr<dev::core::Punish> punish;
};

class RequestSyncMsg : public TCPMessage {
 public:
  RequestSyncMsg(int32_t type, const std::string& from, uint32_t ttl,
                 std::shared_ptr<dev::core::Blockheader> header, bool preRequest);
  RequestSyncMsg(const unsigned char* data, int length);
  ~RequestSyncMsg() override = default;
  [[nodiscard]] SerializedMessage serialized() const override;

  std::shared_ptr<dev::core::Blockheader> header;
  bool preRequest;
};

// No ttl on the wire: field 3 is the ledger index. A received message's ttl
// holds the low 32 bits of field 3, as for any TCPMessage.
class ResponseSyncMsg : public TCPMessage {
 public:
  ResponseSyncMsg(int32_t type, const std::string& from, uint32_t ttl, uint64_t ledgerIndex);
  ResponseSyncMsg(const unsigned char* data, int length);
  ~ResponseSyncMsg() override = default;
  [[nodiscard]] SerializedMessage serialized() const override;

  uint64_t ledgerIndex;
};

// Travels in the NewBlockMessageProto layout (ttl field 3, block field 4);
// only its type (11) tells it from a new block.
class SyncBlockMsg : public NewBlockMsg {
 public:
  SyncBlockMsg(int32_t type, const std::string& from, uint32_t ttl,
               std::shared_ptr<dev::core::Block> block)
      : NewBlockMsg(type, from, ttl, std::move(block)) {}
  SyncBlockMsg(const unsigned char* data, int length) : NewBlockMsg(data, length) {}
  ~SyncBlockMsg() override = default;
  [[nodiscard]] SerializedMessage serialized() const override;
};

// No ttl on the wire: field 3 is the header.
class BlockInvMsg : public TCPMessage {
 public:
  BlockInvMsg(int32_t type, const std::string& from, uint32_t ttl,
              std::shared_ptr<dev::core::Blockheader> header);
  BlockInvMsg(const unsigned char* data, int length);
  ~BlockInvMsg() override = default;
  [[nodiscard]] SerializedMessage serialized() const override;

  std::shared_ptr<dev::core::Blockheader> header;
};

// No ttl on the wire: field 3 is the header.
class GetBlockMsg : public TCPMessage {
 public:
  GetBlockMsg(int32_t type, const std::string& from, uint32_t ttl,
              std::shared_ptr<dev::core::Blockheader> header);
  GetBlockMsg(const unsigned char* data, int length);
  ~GetBlockMsg() override = default;
  [[nodiscard]] SerializedMessage serialized() const override;

  std::shared_ptr<dev::core::Blockheader> header;
};

}  // namespace p2p
}  // namespace dev
