/*
 * Implements the node's JSON-RPC methods and the notices sent to WebSocket subscribers. A typical
 * handler checks its params, then that the node runs, then asks the backend and turns the reply
 * into JSON; a refusal leaves it as an RpcException with a code. The subscribe method enters a
 * subscription in the hub, and publishPreferredChange feeds it from a change of the preferred
 * chain. Both describe an inclusion with the same JSON and the same state string, so the hub can
 * recognise a repeat. Backend and hub are captured by reference and must outlive the dispatcher's
 * use.
 */
#include "node/NodeRpc.h"

#include <cctype>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <unordered_set>

#include "p2p/node.h"
#include "rpc/RpcErrors.h"

namespace dev {
namespace node {

namespace {

constexpr int c_invalidParams = -32602;

[[noreturn]] void invalidParams(const std::string& message) {
  throw rpc::RpcException(c_invalidParams, message);
}

// "0x" (optional) and exactly `digits` hex digits.
bool isHex(const std::string& text, size_t digits) {
  // The prefix is skipped only when two characters are there, so the subtraction below cannot
  // wrap. "0xab" has start 2 and 2 digits; "0x" alone passes when 0 digits are asked for.
  size_t start = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  if (text.size() - start != digits) return false;
  // The cast matters: isxdigit is undefined for a negative char, which a byte above 127 in the
  // request can be.
  for (size_t i = start; i < text.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

void expectNoParams(const std::string& method, const Json::Value& params) {
  if (params.isNull() || (params.isArray() && params.empty())) return;
  invalidParams(method + " takes no params");
}

// The single element of a one-element params array.
const Json::Value& onlyParam(const std::string& method, const Json::Value& params,
                             const std::string& expected) {
  if (!params.isArray() || params.size() != 1)
    invalidParams(method + " expects [" + expected + "]");
  return params[0];
}

utils::bytes<32> hashValue(const std::string& method, const Json::Value& value) {
  // The shape is checked before the conversion, so the constructor sees nothing but 64 digits,
  // with or without the prefix.
  if (!value.isString() || !isHex(value.asString(), 64))
    invalidParams(method + " expects [hash]: \"0x\" and 64 hex digits");
  return utils::bytes<32>(value.asString());
}

utils::bytes<32> hashParam(const std::string& method, const Json::Value& params) {
  return hashValue(method, onlyParam(method, params, "hash"));
}

// What a block method is asked: the block's key (its index or hash, the first
// param) and whether its transactions are wanted whole (the optional second
// param, a boolean; true when absent).
struct BlockQuery {
  const Json::Value* key = nullptr;
  bool fullTransactions = true;
};

// For example [7] asks for whole transactions and [7, false] for their hashes; [] and a third
// element are refused. The key's own type is left for the caller to check.
BlockQuery blockQuery(const std::string& method, const Json::Value& params,
                      const std::string& keyName) {
  const std::string form = "[" + keyName + "] or [" + keyName + ", fullTransactions]";
  if (!params.isArray() || params.empty() || params.size() > 2)
    invalidParams(method + " expects " + form);
  BlockQuery query;
  query.key = &params[0];
  if (params.size() == 2) {
    // Asked strictly, because JsonCpp's asBool would also convert a number such as 0.
    if (!params[1].isBool())
      invalidParams(method + " expects [" + keyName +
                    ", fullTransactions]: fullTransactions is a boolean");
    query.fullTransactions = params[1].asBool();
  }
  return query;
}

// Handlers call this after reading their params, so malformed params get the same error whether or
// not the node runs. It tells the state at that moment only.
void requireRunning(const NodeRpcBackend& backend) {
  if (!backend.running()) throw rpc::RpcException(c_rpcNotRunning, "node is not running");
}

[[noreturn]] void malformed(const std::string& why) {
  throw rpc::RpcException(c_rpcMalformed, "malformed transaction: " + why);
}

// A transaction from its JSON form, with every member present and of its
// exact width (the record's own reader takes short or odd hex silently).
std::shared_ptr<core::Transaction> transactionParam(const Json::Value& params) {
  const Json::Value& value = onlyParam("sendTransaction", params, "transaction");
  if (!value.isObject()) malformed("not a JSON object");
  struct Member {
    const char* name;
    size_t digits;  // 0: any hex length
  };
  // Widths count hex digits, two per byte: 128 stand for 64 bytes, 64 for 32. The timestamp has no
  // fixed width and takes the other branch of the loop.
  static const Member c_members[] = {
      {"timestamp", 0}, {"publicKey", 128}, {"hash", 64}, {"signature", 128}, {"data", 128}};
  for (const Member& member : c_members) {
    if (!value.isMember(member.name)) malformed(std::string("no \"") + member.name + "\"");
    const Json::Value& field = value[member.name];
    if (!field.isString()) malformed(std::string("\"") + member.name + "\" is not a string");
    const std::string text = field.asString();
    const size_t digits = text.size() - (text.rfind("0x", 0) == 0 ? 2 : 0);
    if (member.digits == 0) {
      // At most 16 digits, which is 64 bits, and an odd count is fine. Zero digits must be
      // excluded here because isHex accepts a bare "0x" for a width of 0.
      if (digits == 0 || digits > 16 || !isHex(text, digits))
        malformed(std::string("\"") + member.name + "\" is not a hex number");
    } else if (!isHex(text, member.digits)) {
      malformed(std::string("\"") + member.name + "\" is not " + std::to_string(member.digits) +
                " hex digits");
    }
  }
  try {
    return std::make_shared<core::Transaction>(value);
  } catch (const std::exception& e) {
    malformed(e.what());
  }
}

// sendTransaction's answer to a verdict: the hash of a transaction the node
// holds, or the error object of a refusal.
Json::Value admissionAnswer(Admission admission, const core::Transaction& transaction) {
  // No default branch, so a compiler that checks enum switches can point out a new verdict that
  // lacks an answer.
  switch (admission) {
    // A transaction the node holds already is answered like a new one, so a client may send it
    // again after a lost answer and get the same hash.
    case Admission::Added:
    case Admission::Known:
      return Json::Value(transaction.hash.toString(true));
    case Admission::Included:
      throw rpc::RpcException(c_rpcAlreadyIncluded, "transaction is already in a block");
    case Admission::Full:
      throw rpc::RpcException(c_rpcPoolFull, "transaction pool is full");
    case Admission::BadSeal:
    case Admission::BadEvidence:
      throw rpc::RpcException(c_rpcBadSeal, "transaction hash or signature does not verify");
    case Admission::TooLarge:
      throw rpc::RpcException(c_rpcMalformed, "transaction is larger than a pool takes");
    case Admission::NotValidator:  // only votes are judged by their key
      throw rpc::RpcException(c_rpcMalformed, "the item's key is not a validator's");
    // An accepted transaction is journaled before its hash is answered, so a failed write has to
    // end in an error and not in a hash.
    case Admission::NotDurable:
      throw rpc::RpcException(c_rpcNotDurable, "transaction could not be written to the journal");
    case Admission::NotRunning:
      break;
  }
  throw rpc::RpcException(c_rpcNotRunning, "node is not running");
}

// The handlers that change peers call this before reading params, so a client elsewhere gets this
// refusal whatever it sent.
void requireLoopback(const std::string& method, const rpc::CallContext& context) {
  if (!context.fromLoopback)
    throw rpc::RpcException(c_rpcForbidden, method + " is served to loopback clients only");
}

// An enode URL naming a peer: "enode://" + 128 hex digits + "@" + address
// ":" port.
std::string enodeParam(const std::string& method, const Json::Value& params) {
  const Json::Value& value = onlyParam(method, params, "enode");
  const std::string expected =
      method + " expects [enode]: \"enode://\", 128 hex digits, \"@\", address:port";
  if (!value.isString()) invalidParams(expected);
  const std::string text = value.asString();
  // Parsing decides whether the URL is usable: without an address or an id it is refused. The
  // caller gets the text as sent, not a form rebuilt from the parts.
  const p2p::NodeInfo info(text);
  if (info.ip.empty() || info.id == utils::bytes<64>()) invalidParams(expected);
  return text;
}

Json::Value statusJson(const NodeStatus& s) {
  Json::Value out(Json::objectValue);
  out["index"] = Json::UInt64(s.index);
  out["height"] = Json::UInt64(s.height);
  out["clockHeight"] = Json::UInt64(s.clockHeight);
  out["tipHash"] = s.tipHash;
  out["finalIndex"] = Json::UInt64(s.finalIndex);
  out["finalHash"] = s.finalHash;
  out["syncStatus"] = syncStatusName(s.syncStatus);
  out["peers"] = Json::UInt64(s.peers);
  Json::Value pending(Json::objectValue);
  pending["transactions"] = Json::UInt64(s.pendingTransactions);
  pending["votes"] = Json::UInt64(s.pendingVotes);
  pending["punishments"] = Json::UInt64(s.pendingPunishments);
  out["pending"] = pending;
  out["isProposer"] = s.isProposer;
  out["roundStart"] = Json::UInt64(s.roundStart);
  out["publicKey"] = s.publicKey;
  // The network's validators (the keys of the genesis block's votes): how
  // many, whether this node's key is one, and the current round's proposers
  // in their order.
  out["validators"] = Json::UInt64(s.validators);
  out["isValidator"] = s.isValidator;
  Json::Value proposers(Json::arrayValue);
  for (const std::string& key : s.proposers) proposers.append(key);
  out["proposers"] = proposers;
  // Block synchronisation: target 0 when not fetching; rate in whole blocks
  // per second.
  Json::Value sync(Json::objectValue);
  sync["target"] = Json::UInt64(s.sync.target);
  sync["done"] = Json::UInt64(s.sync.done);
  // Rounded to the nearest whole number, 12.6 to 13. The comparison is false for zero, a negative
  // rate and NaN, so llround gets none of them and the cast sees no negative number.
  sync["rate"] = Json::UInt64(s.sync.rate > 0 ? std::llround(s.sync.rate) : 0);
  out["sync"] = sync;
  return out;
}

// The block's JSON form; without fullTransactions, "transactions" lists each
// transaction's hash (as sendTransaction answers it) in block order instead,
// and no transaction's JSON form is built. Null for no block.
Json::Value blockJson(const std::shared_ptr<core::Block>& block, bool fullTransactions) {
  if (!block) return Json::Value(Json::nullValue);
  if (fullTransactions) return block->toJson();
  // The block's form with an empty transaction list (a copy of the header,
  // the vote and punishment lists shared), then the hashes put in its place.
  core::Block light(*block->header);
  light.setVotes(block->getVotes());
  light.setPunishes(block->getPunishes());
  Json::Value out = light.toJson();
  Json::Value& hashes = out[Json::StaticString("transactions")];
  // For a block without transactions the value from light.toJson() stays, so the list looks the
  // same as in the full answer.
  if (!block->getTransactions().empty()) {
    hashes = Json::Value(Json::arrayValue);
    hashes.resize(static_cast<Json::ArrayIndex>(block->getTransactions().size()));
    Json::ArrayIndex i = 0;
    for (const auto& transaction : block->getTransactions())
      hashes[i++] = transaction->hash.toString(true);
  }
  return out;
}

// Where a transaction subscription's notification says the transaction is.
Json::Value includedJson(const std::string& hash, const std::string& blockHash, uint64_t index) {
  Json::Value out(Json::objectValue);
  out["hash"] = hash;
  out["included"] = true;
  out["blockHash"] = blockHash;
  out["index"] = Json::UInt64(index);
  return out;
}

// The state a transaction subscription remembers when no block of the
// preferred chain carries the transaction.
const std::string c_notIncluded = "none";

}  // namespace

void registerSubscriptionMethods(rpc::Dispatcher& dispatcher, rpc::SubscriptionHub& hub,
                                 NodeRpcBackend& backend) {
  // Copied into both handlers, which outlive this function. A request without a connection has
  // nowhere to receive notices and is refused before its params are read.
  const auto connectionOf = [](const std::string& method, const rpc::CallContext& context) {
    if (!context.connection)
      throw rpc::RpcException(c_rpcNeedsWebSocket,
                              method + " is served over WebSocket at " + c_rpcWebSocketPath);
    return context.connection;
  };
  dispatcher.add("subscribe", [&hub, &backend, connectionOf](const Json::Value& params,
                                                             const rpc::CallContext& context) {
    const auto connection = connectionOf("subscribe", context);
    const std::string expected = "subscribe expects [\"newBlocks\"] or [\"transaction\", hash]";
    if (!params.isArray() || params.empty() || !params[0].isString()) invalidParams(expected);
    const std::string topic = params[0].asString();
    std::string key;
    if (topic == c_topicNewBlocks) {
      if (params.size() != 1) invalidParams(expected);
    } else if (topic == c_topicTransaction) {
      if (params.size() != 2) invalidParams(expected);
      // Written out again from the bytes, because notices are published under hash.toString(true):
      // a hash sent without prefix or in other letter case still has to match that key.
      key = hashValue("subscribe", params[1]).toString(true);
    } else {
      invalidParams(expected);
    }
    requireRunning(backend);
    // Subscribing comes before the lookup below. In the other order, a block joining the chain
    // between the two could be reported by neither. This way both may find it, which
    // publishIfFresh settles.
    const std::optional<std::string> id = hub.subscribe(connection, topic, key);
    if (!id)
      throw rpc::RpcException(c_rpcTooManySubscriptions,
                              "a connection holds at most " +
                                  std::to_string(rpc::c_maxSubscriptionsPerConnection) +
                                  " subscriptions");
    if (topic == c_topicTransaction) {
      // Already in a block: told at once (after this answer), unless the
      // chain thread told it first.
      const std::optional<TransactionLocation> found =
          backend.findTransaction(utils::bytes<32>(key));
      if (found && !found->pending) {
        const std::string blockHash = found->blockHash.toString(true);
        // The block hash is also passed as the state, the same value publishPreferredChange
        // passes, so the hub can tell that this inclusion was already reported.
        hub.publishIfFresh(*id, includedJson(key, blockHash, found->index), blockHash);
      }
    }
    return Json::Value(*id);
  });
  dispatcher.add("unsubscribe",
                 [&hub, connectionOf](const Json::Value& params, const rpc::CallContext& context) {
                   const auto connection = connectionOf("unsubscribe", context);
                   const Json::Value& id = onlyParam("unsubscribe", params, "subscription id");
                   if (!id.isString())
                     invalidParams("unsubscribe expects [subscription id]: a string");
                   return Json::Value(hub.unsubscribe(connection->id(), id.asString()));
                 });
}

// Tells subscribers about one change of the preferred chain: first a single notice listing all
// removed blocks, then one per added block, then the transactions. A client that applies the block
// notices in this order takes the old branch off before it puts the new one on.
void publishPreferredChange(rpc::SubscriptionHub& hub, const PreferredChange& change) {
  const bool blocks = hub.has(c_topicNewBlocks);
  const bool transactions = hub.has(c_topicTransaction);
  if (!blocks && !transactions) return;
  if (blocks && !change.removed.empty()) {
    Json::Value notice(Json::objectValue);
    notice["type"] = "removed";
    Json::Value list(Json::arrayValue);
    for (const auto& removed : change.removed) {
      Json::Value entry(Json::objectValue);
      entry["index"] = Json::UInt64(removed->getIndex());
      entry["hash"] = removed->header->getHash().toString(true);
      list.append(entry);
    }
    notice["blocks"] = list;
    hub.publish(c_topicNewBlocks, "", notice);
  }
  if (blocks) {
    for (const auto& added : change.added) {
      Json::Value notice(Json::objectValue);
      notice["type"] = "block";
      notice["index"] = Json::UInt64(added->getIndex());
      notice["hash"] = added->header->getHash().toString(true);
      notice["transactions"] = Json::UInt64(added->getTransactions().size());
      // Taken from the change and not from the block, so all blocks of one change carry the same
      // finalIndex.
      notice["finalIndex"] = Json::UInt64(change.finalIndex);
      notice["header"] = added->header->toJson();
      hub.publish(c_topicNewBlocks, "", notice);
    }
  }
  if (!transactions) return;
  // Where the change leaves each transaction it touched: in an added block,
  // or out of the preferred chain.
  std::unordered_set<std::string> carried;
  // Added blocks go first so that carried is complete when the removed ones are read. Say a fork
  // switch removes a block with t1 and t2 and adds one with t1: t1 is reported in the new block,
  // t2 as no longer included.
  for (const auto& added : change.added) {
    const std::string blockHash = added->header->getHash().toString(true);
    for (const auto& transaction : added->getTransactions()) {
      const std::string hash = transaction->hash.toString(true);
      carried.insert(hash);
      // The block's hash serves as the state, so moving to another block is a new state and
      // inclusion in the same block is not.
      hub.publish(c_topicTransaction, hash, includedJson(hash, blockHash, added->getIndex()),
                  blockHash);
    }
  }
  for (const auto& removed : change.removed) {
    for (const auto& transaction : removed->getTransactions()) {
      const std::string hash = transaction->hash.toString(true);
      if (carried.count(hash) != 0) continue;
      Json::Value out(Json::objectValue);
      out["hash"] = hash;
      out["included"] = false;
      // This state differs from a block hash, so a later inclusion, even in the same block again,
      // is a change of state.
      hub.publish(c_topicTransaction, hash, out, c_notIncluded);
    }
  }
}

// These names are part of the status answer, and NodeMetrics uses the same spellings as state
// labels from a table of its own; a change belongs in both.
std::string syncStatusName(core::SyncStatus status) {
  switch (status) {
    case core::SyncStatus::InStep:
      return "InStep";
    case core::SyncStatus::Behind:
      return "Behind";
    case core::SyncStatus::Syncing:
      return "Syncing";
  }
  return "InStep";
}

// Must run before NodeMetrics is built, which makes its request counters from the methods
// registered by then.
void registerNodeMethods(rpc::Dispatcher& dispatcher, NodeRpcBackend& backend) {
  dispatcher.add("status", [&backend](const Json::Value& params, const rpc::CallContext&) {
    expectNoParams("status", params);
    requireRunning(backend);
    return statusJson(backend.status());
  });

  // One call receives the params of several requests, and answers[i] belongs to params[i]. With
  // three requests of which the second is malformed, transactions holds the first and third and at
  // is {0, 2}, so the second verdict goes to answers[2].
  dispatcher.addBatched("sendTransaction", [&backend](const std::vector<const Json::Value*>& params,
                                                      const rpc::CallContext&) {
    std::vector<rpc::BatchAnswer> answers(params.size());
    // The requests whose params hold a transaction, and where they stand.
    std::vector<std::shared_ptr<core::Transaction>> transactions;
    std::vector<size_t> at;
    for (size_t i = 0; i < params.size(); ++i) {
      try {
        transactions.push_back(transactionParam(*params[i]));
        // Reached only when the line before did not throw, so at and transactions keep the same
        // length.
        at.push_back(i);
      } catch (...) {
        // Kept with its own request, so that one bad transaction does not fail the others of the
        // batch.
        answers[i].error = std::current_exception();
      }
    }
    if (transactions.empty()) return answers;
    // While the node is not running, each transaction gets that verdict instead of one exception
    // for the whole call, so malformed requests keep the errors already stored.
    const std::vector<Admission> admissions =
        backend.running() ? backend.submitTransactions(transactions)
                          : std::vector<Admission>(transactions.size(), Admission::NotRunning);
    // The loop below reads one verdict per transaction, and a shorter list would be read past its
    // end. Thrown outside the per-request try blocks, this ends the whole call.
    if (admissions.size() != transactions.size())
      throw std::logic_error("the node gave " + std::to_string(admissions.size()) +
                             " verdicts for " + std::to_string(transactions.size()) +
                             " transactions");
    for (size_t j = 0; j < transactions.size(); ++j) {
      try {
        answers[at[j]].result = admissionAnswer(admissions[j], *transactions[j]);
      } catch (...) {
        answers[at[j]].error = std::current_exception();
      }
    }
    return answers;
  });

  dispatcher.add("getTransaction", [&backend](const Json::Value& params, const rpc::CallContext&) {
    const utils::bytes<32> hash = hashParam("getTransaction", params);
    requireRunning(backend);
    const std::optional<TransactionLocation> found = backend.findTransaction(hash);
    if (!found) return Json::Value(Json::nullValue);
    Json::Value out(Json::objectValue);
    out["transaction"] = found->transaction->toJson();
    // A pending transaction has no block yet: "pending" takes the place of the block members, so a
    // client tells the cases apart by which members are present.
    if (found->pending) {
      out["pending"] = true;
    } else {
      out["blockHash"] = found->blockHash.toString(true);
      out["index"] = Json::UInt64(found->index);
      out["confirmations"] = Json::UInt64(found->confirmations);
      out["final"] = found->final;
    }
    return out;
  });

  dispatcher.add("getBlockByIndex", [&backend](const Json::Value& params, const rpc::CallContext&) {
    const BlockQuery query = blockQuery("getBlockByIndex", params, "index");
    const Json::Value& value = *query.key;
    // The only string accepted; "7" goes on to the integer check and is refused there.
    if (value.isString() && value.asString() == "final") {
      requireRunning(backend);
      return blockJson(backend.finalBlock(), query.fullTransactions);
    }
    // The integral test excludes 7.5, the unsigned tests exclude -1.
    if (!value.isIntegral() || !(value.isUInt64() || value.isUInt()))
      invalidParams("getBlockByIndex expects [index]: a non-negative integer");
    requireRunning(backend);
    return blockJson(backend.preferredBlockAt(value.asUInt64()), query.fullTransactions);
  });

  dispatcher.add("getBlockByHash", [&backend](const Json::Value& params, const rpc::CallContext&) {
    const BlockQuery query = blockQuery("getBlockByHash", params, "hash");
    const utils::bytes<32> hash = hashValue("getBlockByHash", *query.key);
    requireRunning(backend);
    return blockJson(backend.blockByHash(hash), query.fullTransactions);
  });

  dispatcher.add("peers", [&backend](const Json::Value& params, const rpc::CallContext&) {
    expectNoParams("peers", params);
    requireRunning(backend);
    Json::Value out(Json::arrayValue);
    for (const PeerInfo& peer : backend.peers()) {
      Json::Value entry(Json::objectValue);
      entry["id"] = peer.id.toString(true);
      entry["enode"] = peer.enode;
      entry["inbound"] = peer.inbound;
      out.append(entry);
    }
    return out;
  });

  using PeerChange = bool (NodeRpcBackend::*)(const std::string&);
  const std::pair<const char*, PeerChange> admin[] = {
      {"admin_removePeer", &NodeRpcBackend::removePeer},
      {"admin_addPeer", &NodeRpcBackend::addPeer},
  };
  for (const auto& entry : admin) {
    // The handler outlives the array, so it gets copies of the name and the member pointer.
    const std::string method = entry.first;
    const PeerChange change = entry.second;
    dispatcher.add(method, [&backend, method, change](const Json::Value& params,
                                                      const rpc::CallContext& context) {
      requireLoopback(method, context);
      const std::string enode = enodeParam(method, params);
      requireRunning(backend);
      // The backend refuses by returning false, which is answered here with one meaning: the URL
      // is the node's own.
      if (!(backend.*change)(enode)) invalidParams(method + ": the enode URL names this node");
      return Json::Value(true);
    });
  }
}

}  // namespace node
}  // namespace dev
