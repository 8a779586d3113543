// The node's JSON-RPC methods over a backend whose answers the test sets:
// exact request and response texts.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/Blockheader.h"
#include "node/NodeRpc.h"
#include "rpc/JsonRpc.h"
#include "rpc/Subscriptions.h"
#include "tests/support/LogCapture.h"

namespace {

using dev::node::Admission;
using dev::node::NodeStatus;
using dev::node::PeerInfo;
using dev::node::TransactionLocation;
using dev::utils::bytes;

// Each constant repeats one digit of its own, so a field written in the wrong place shows up in
// the compared text.
const std::string c_hash = "0x" + std::string(64, 'a');
const std::string c_key = "0x" + std::string(128, 'b');
const std::string c_signature = "0x" + std::string(128, 'c');
// Unlike the hash, key and signature, the data has no "0x" in the records' JSON form.
const std::string c_data = std::string(128, 'd');
// The zero values are how header fields that a test leaves unset read in the answers.
const std::string c_zero32 = "0x" + std::string(64, '0');
const std::string c_zero64 = "0x" + std::string(128, '0');
// A transaction in the records' JSON form, as the records write it.
const std::string c_transaction = R"({"data":")" + c_data + R"(","hash":")" + c_hash +
                                  R"(","publicKey":")" + c_key + R"(","signature":")" +
                                  c_signature + R"(","timestamp":"6553f100"})";

// The transaction of c_transaction with another hash (the fake backend
// checks no seal).
std::string transactionWithHash(char digit) {
  std::string text = c_transaction;
  const std::string hash = "0x" + std::string(64, digit);
  // The first match is the "hash" member, since the data before it is all 'd'. Old and new text
  // have the same length, 66 characters, and the rest of the record stays as it was.
  return text.replace(text.find(c_hash), c_hash.size(), hash);
}

class FakeBackend : public dev::node::NodeRpcBackend {
 public:
  bool running() const override { return isRunning; }
  NodeStatus status() const override { return nodeStatus; }
  std::vector<Admission> submitTransactions(
      const std::vector<std::shared_ptr<dev::core::Transaction>>& batch) override {
    std::vector<std::string> hashes;
    std::vector<Admission> out;
    for (const auto& t : batch) {
      submitted = t;
      const std::string hash = t->hash.toString(true);
      hashes.push_back(hash);
      const auto found = admissions.find(hash);
      out.push_back(found != admissions.end() ? found->second : admission);
    }
    submissions.push_back(hashes);
    if (dropVerdict) out.pop_back();
    return out;
  }
  std::optional<TransactionLocation> findTransaction(const bytes<32>& hash) const override {
    auto it = transactions.find(hash.toString(true));
    if (it == transactions.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<dev::core::Block> preferredBlockAt(uint64_t index) const override {
    auto it = blocksByIndex.find(index);
    return it == blocksByIndex.end() ? nullptr : it->second;
  }
  std::shared_ptr<dev::core::Block> finalBlock() const override { return final; }
  std::shared_ptr<dev::core::Block> blockByHash(const bytes<32>& hash) const override {
    auto it = blocksByHash.find(hash.toString(true));
    return it == blocksByHash.end() ? nullptr : it->second;
  }
  std::vector<PeerInfo> peers() const override { return peerList; }
  bool removePeer(const std::string& enode) override {
    changes.push_back("remove " + enode);
    return enode != ownEnode;
  }
  bool addPeer(const std::string& enode) override {
    changes.push_back("add " + enode);
    return enode != ownEnode;
  }

  bool isRunning = true;
  NodeStatus nodeStatus;
  // The verdict for a hash, else `admission`.
  Admission admission = Admission::Added;
  std::map<std::string, Admission> admissions;
  // Gives one verdict fewer than it got transactions.
  bool dropVerdict = false;
  // The last transaction submitted, and the hashes of each call.
  std::shared_ptr<dev::core::Transaction> submitted;
  std::vector<std::vector<std::string>> submissions;
  std::map<std::string, TransactionLocation> transactions;
  std::map<uint64_t, std::shared_ptr<dev::core::Block>> blocksByIndex;
  std::map<std::string, std::shared_ptr<dev::core::Block>> blocksByHash;
  std::shared_ptr<dev::core::Block> final;
  std::vector<PeerInfo> peerList;
  std::vector<std::string> changes;
  std::string ownEnode;
};

// Registers the methods over the fake once, before each test body. The methods work on this same
// backend object, so a test may change its fields between calls and see the effect at once. The
// backend is declared before the dispatcher and is therefore destroyed after it.
class NodeRpcMethods : public ::testing::Test {
 protected:
  NodeRpcMethods() { dev::node::registerNodeMethods(dispatcher, backend); }
  // The params are pasted in as raw JSON, so a test can send wrong shapes such as "{}" too. No
  // call context is given, and the admin methods then treat the client as one that is not on
  // loopback.
  std::string call(const std::string& method, const std::string& params) {
    return dispatcher.handle(R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" +
                             params + "}");
  }
  std::string callFromLoopback(const std::string& method, const std::string& params) {
    // The same request text as in call(), with the one difference that the context marks the
    // client as a loopback one.
    dev::rpc::CallContext context;
    context.fromLoopback = true;
    return dispatcher.handle(
        R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}",
        context);
  }
  // Members come in alphabetical order, as JsonCpp writes them, so "id" stands before "jsonrpc"
  // and "result". The expected texts depend on that order.
  static std::string result(const std::string& json) {
    return R"({"id":1,"jsonrpc":"2.0","result":)" + json + "}";
  }
  // The message goes in without escaping. A caller whose message contains quotes must pass them
  // already escaped, as the raw strings with \" do.
  static std::string error(int code, const std::string& message) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
           R"("},"id":1,"jsonrpc":"2.0"})";
  }

  FakeBackend backend;
  dev::rpc::Dispatcher dispatcher;
};

TEST_F(NodeRpcMethods, StatusReportsEveryField) {
  NodeStatus& s = backend.nodeStatus;
  s.index = 5;
  s.height = 7;
  s.clockHeight = 9;
  s.tipHash = c_hash;
  s.finalIndex = 3;
  s.finalHash = "0x" + std::string(64, 'c');
  s.syncStatus = dev::core::SyncStatus::Behind;
  s.peers = 3;
  s.pendingTransactions = 2;
  s.pendingVotes = 4;
  s.pendingPunishments = 1;
  s.isProposer = true;
  s.roundStart = 4;
  s.publicKey = c_key;
  s.sync.target = 10000;
  s.sync.done = 4210;
  s.sync.rate = 1949.6;
  s.validators = 4;
  s.isValidator = true;
  s.proposers = {c_key, c_key};
  EXPECT_EQ(call("status", "[]"),
            result(R"({"clockHeight":9,"finalHash":"0x)" + std::string(64, 'c') +
                   R"(","finalIndex":3,"height":7,"index":5,"isProposer":true,"isValidator":true,)"
                   R"("peers":3,"pending":{"punishments":1,"transactions":2,"votes":4},)"
                   R"("proposers":[")" +
                   c_key + R"(",")" + c_key + R"("],"publicKey":")" + c_key +
                   R"(","roundStart":4,"sync":{"done":4210,"rate":1950,"target":10000},)"
                   R"("syncStatus":"Behind","tipHash":")" +
                   c_hash + R"(","validators":4})"));
  // No params at all is the same as an empty list.
  EXPECT_EQ(dispatcher.handle(R"({"jsonrpc":"2.0","id":1,"method":"status"})"),
            call("status", "[]"));
  EXPECT_EQ(call("status", "[1]"), error(-32602, "status takes no params"));
  backend.isRunning = false;
  EXPECT_EQ(call("status", "[]"), error(-32004, "node is not running"));
}

// These names are part of the status answer that clients read, so renaming one changes the
// interface.
TEST_F(NodeRpcMethods, SyncStatusNames) {
  EXPECT_EQ(dev::node::syncStatusName(dev::core::SyncStatus::InStep), "InStep");
  EXPECT_EQ(dev::node::syncStatusName(dev::core::SyncStatus::Behind), "Behind");
  EXPECT_EQ(dev::node::syncStatusName(dev::core::SyncStatus::Syncing), "Syncing");
}

TEST_F(NodeRpcMethods, SendTransactionAnswersEachAdmission) {
  struct Case {
    Admission admission;
    std::string answer;
  };
  const Case cases[] = {
      {Admission::Added, result('"' + c_hash + '"')},
      {Admission::Known, result('"' + c_hash + '"')},
      {Admission::Included, error(-32003, "transaction is already in a block")},
      {Admission::Full, error(-32002, "transaction pool is full")},
      {Admission::BadSeal, error(-32000, "transaction hash or signature does not verify")},
      {Admission::NotRunning, error(-32004, "node is not running")},
      {Admission::NotDurable, error(-32006, "transaction could not be written to the journal")},
  };
  for (const Case& c : cases) {
    backend.admission = c.admission;
    backend.submitted.reset();
    EXPECT_EQ(call("sendTransaction", "[" + c_transaction + "]"), c.answer)
        << static_cast<int>(c.admission);
    ASSERT_NE(backend.submitted, nullptr);
    EXPECT_EQ(backend.submitted->toJsonString(), c_transaction + "\n");
  }
}

TEST_F(NodeRpcMethods, SendTransactionRefusesMalformedParams) {
  // Both helpers start from the valid record and spoil one member, so the expected message can
  // only be about that member. FastWriter ends its text with a newline, which is plain whitespace
  // inside the params.
  auto without = [](const std::string& member) {
    Json::Value v;
    Json::Reader().parse(c_transaction, v);
    v.removeMember(member);
    return Json::FastWriter().write(v);
  };
  auto with = [](const std::string& member, const std::string& text) {
    Json::Value v;
    Json::Reader().parse(c_transaction, v);
    v[member] = text;
    return Json::FastWriter().write(v);
  };
  // A wrong number or shape of params is -32602; one param that is not a usable transaction is
  // -32001. The spoiled publicKey keeps its full length of 130 characters and fails on its last
  // digit, "x". The last timestamp has 17 hex digits, one more than fit in 64 bits.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", error(-32602, "sendTransaction expects [transaction]")},
      {"{}", error(-32602, "sendTransaction expects [transaction]")},
      {"[" + c_transaction + "," + c_transaction + "]",
       error(-32602, "sendTransaction expects [transaction]")},
      {"[1]", error(-32001, "malformed transaction: not a JSON object")},
      {"[" + without("data") + "]", error(-32001, R"(malformed transaction: no \"data\")")},
      {"[" + without("signature") + "]",
       error(-32001, R"(malformed transaction: no \"signature\")")},
      {"[" + with("hash", "0xaa") + "]",
       error(-32001, R"(malformed transaction: \"hash\" is not 64 hex digits)")},
      {"[" + with("publicKey", c_key.substr(0, 129) + "x") + "]",
       error(-32001, R"(malformed transaction: \"publicKey\" is not 128 hex digits)")},
      {"[" + with("timestamp", "later") + "]",
       error(-32001, R"(malformed transaction: \"timestamp\" is not a hex number)")},
      {"[" + with("timestamp", "0x" + std::string(17, '1')) + "]",
       error(-32001, R"(malformed transaction: \"timestamp\" is not a hex number)")},
  };
  for (const auto& c : cases) {
    backend.submitted.reset();
    EXPECT_EQ(call("sendTransaction", c.first), c.second) << c.first;
    // A refused transaction must not get to the backend at all.
    EXPECT_EQ(backend.submitted, nullptr) << c.first;
  }
  // A number where a string belongs.
  Json::Value v;
  // Done apart from the table because with() can only put strings in.
  Json::Reader().parse(c_transaction, v);
  v["data"] = 5;
  EXPECT_EQ(call("sendTransaction", "[" + Json::FastWriter().write(v) + "]"),
            error(-32001, R"(malformed transaction: \"data\" is not a string)"));
}

TEST_F(NodeRpcMethods, GetTransactionWhereItIs) {
  Json::Value json;
  Json::Reader().parse(c_transaction, json);
  auto transaction = std::make_shared<dev::core::Transaction>(json);
  TransactionLocation included;
  included.transaction = transaction;
  included.blockHash = bytes<32>("0x" + std::string(64, 'e'));
  included.index = 3;
  included.confirmations = 1;
  backend.transactions[c_hash] = included;
  EXPECT_EQ(call("getTransaction", R"([")" + c_hash + R"("])"),
            result(R"({"blockHash":"0x)" + std::string(64, 'e') +
                   R"(","confirmations":1,"final":false,"index":3,"transaction":)" + c_transaction +
                   "}"));
  included.confirmations = 12;
  included.final = true;
  backend.transactions[c_hash] = included;
  EXPECT_EQ(call("getTransaction", R"([")" + c_hash + R"("])"),
            result(R"({"blockHash":"0x)" + std::string(64, 'e') +
                   R"(","confirmations":12,"final":true,"index":3,"transaction":)" + c_transaction +
                   "}"));

  TransactionLocation pending;
  pending.transaction = transaction;
  pending.pending = true;
  backend.transactions[c_hash] = pending;
  // Without "0x" and in upper case the hash names the same transaction.
  EXPECT_EQ(call("getTransaction", R"([")" + std::string(64, 'A') + R"("])"),
            result(R"({"pending":true,"transaction":)" + c_transaction + "}"));

  EXPECT_EQ(call("getTransaction", R"([")" + c_zero32 + R"("])"), result("null"));
  const std::string wrongHash =
      error(-32602, R"(getTransaction expects [hash]: \"0x\" and 64 hex digits)");
  EXPECT_EQ(call("getTransaction", R"(["0x12"])"), wrongHash);
  EXPECT_EQ(call("getTransaction", R"([12])"), wrongHash);
  EXPECT_EQ(call("getTransaction", R"(["0x)" + std::string(63, 'a') + R"(g"])"), wrongHash);
  EXPECT_EQ(call("getTransaction", "[]"), error(-32602, "getTransaction expects [hash]"));
}

TEST_F(NodeRpcMethods, BlocksByIndexAndByHash) {
  dev::core::Blockheader header(2, 2, bytes<64>());
  header.setTimestamp(1700000000);
  auto block = std::make_shared<dev::core::Block>(header);
  backend.blocksByIndex[2] = block;
  backend.blocksByHash[c_hash] = block;
  const std::string blockJson =
      R"({"header":{"extraData":"","hash":")" + c_zero32 + R"(","height":2,"index":2,)" +
      R"("parentHash":")" + c_zero32 + R"(","proposerPubKey":")" + c_zero64 + R"(","signature":")" +
      c_zero64 + R"(","timestamp":1700000000},"punishes":null,"transactions":null,"votes":null})";
  EXPECT_EQ(call("getBlockByIndex", "[2]"), result(blockJson));
  EXPECT_EQ(call("getBlockByIndex", "[3]"), result("null"));
  // "final" names the final block; null when there is none to give.
  EXPECT_EQ(call("getBlockByIndex", R"(["final"])"), result("null"));
  backend.final = block;
  EXPECT_EQ(call("getBlockByIndex", R"(["final"])"), result(blockJson));
  EXPECT_EQ(call("getBlockByIndex", R"(["final",false])"), result(blockJson));
  EXPECT_EQ(call("getBlockByHash", R"([")" + c_hash + R"("])"), result(blockJson));
  EXPECT_EQ(call("getBlockByHash", R"([")" + c_zero32 + R"("])"), result("null"));

  const std::string wrongIndex =
      error(-32602, "getBlockByIndex expects [index]: a non-negative integer");
  EXPECT_EQ(call("getBlockByIndex", "[-1]"), wrongIndex);
  EXPECT_EQ(call("getBlockByIndex", R"(["2"])"), wrongIndex);
  EXPECT_EQ(call("getBlockByIndex", "[2.5]"), wrongIndex);
  EXPECT_EQ(call("getBlockByIndex", R"(["Final"])"), wrongIndex);
  EXPECT_EQ(call("getBlockByIndex", R"(["final "])"), wrongIndex);
  EXPECT_EQ(call("getBlockByIndex", "[]"),
            error(-32602, "getBlockByIndex expects [index] or [index, fullTransactions]"));
  EXPECT_EQ(call("getBlockByHash", "[true]"),
            error(-32602, R"(getBlockByHash expects [hash]: \"0x\" and 64 hex digits)"));
  // A block without transactions reads the same in either form.
  EXPECT_EQ(call("getBlockByIndex", "[2,false]"), result(blockJson));
  EXPECT_EQ(call("getBlockByHash", R"([")" + c_hash + R"(",false])"), result(blockJson));
}

// A block of two transactions and a vote, asked for by index and by hash in
// each form: whole transactions (the default), or their hashes in block order.
TEST_F(NodeRpcMethods, BlocksWithWholeTransactionsOrTheirHashes) {
  // Height 4 and index 3 differ here, so the answer would show if the two were swapped or if the
  // lookup went by height.
  dev::core::Blockheader header(4, 3, bytes<64>());
  header.setTimestamp(1700000000);
  auto block = std::make_shared<dev::core::Block>(header);
  auto parsed = [](const std::string& text) {
    Json::Value json;
    Json::Reader().parse(text, json);
    return json;
  };
  // Written with its members in the writer's order, so this one text serves both as the input to
  // parse and as the output to expect.
  const std::string vote = R"({"hash":"0x)" + std::string(64, '7') +
                           R"(","number":"5","proof":"ab","publicKey":")" + c_key +
                           R"(","signature":")" + c_signature + R"(","timestamp":"6553f100"})";
  block->setVotes({std::make_shared<dev::core::Vote>(parsed(vote))});
  // Not in hash order; the second hash is read in upper case and written in
  // lower case, as sendTransaction answers it.
  std::string upper = transactionWithHash('e');
  // Only the 64 digits are replaced, and the "0x" stays in lower case. The run of 'e' occurs once
  // in the record, in its hash.
  upper.replace(upper.find(std::string(64, 'e')), 64, std::string(64, 'E'));
  // The order f, e, 1 is neither the sorted order nor one that sorting by hash would leave alone,
  // so the answers must follow the block.
  block->setTransactions(
      {std::make_shared<dev::core::Transaction>(parsed(transactionWithHash('f'))),
       std::make_shared<dev::core::Transaction>(parsed(upper)),
       std::make_shared<dev::core::Transaction>(parsed(transactionWithHash('1')))});
  backend.blocksByIndex[3] = block;
  backend.blocksByHash[c_hash] = block;

  // Head and tail are shared by both expected answers: the flag changes the "transactions" member
  // and nothing else. The vote is written whole in both forms.
  const std::string head = R"({"header":{"extraData":"","hash":")" + c_zero32 +
                           R"(","height":4,"index":3,"parentHash":")" + c_zero32 +
                           R"(","proposerPubKey":")" + c_zero64 + R"(","signature":")" + c_zero64 +
                           R"(","timestamp":1700000000},"punishes":null,"transactions":)";
  const std::string tail = R"(,"votes":[)" + vote + "]}";
  const std::string whole =
      result(head + "[" + transactionWithHash('f') + "," + transactionWithHash('e') + "," +
             transactionWithHash('1') + "]" + tail);
  const std::string hashes =
      result(head + R"([")" + "0x" + std::string(64, 'f') + R"(","0x)" + std::string(64, 'e') +
             R"(","0x)" + std::string(64, '1') + R"("])" + tail);
  // Left without its closing bracket so that each case can end the list there or add a flag first.
  const std::string byHash = R"([")" + c_hash + R"(")";
  struct Case {
    std::string method;
    std::string params;
    std::string answer;
  };
  const Case cases[] = {
      {"getBlockByIndex", "[3]", whole},
      {"getBlockByIndex", "[3,true]", whole},
      {"getBlockByIndex", "[3,false]", hashes},
      {"getBlockByIndex", "[4,false]", result("null")},
      {"getBlockByHash", byHash + "]", whole},
      {"getBlockByHash", byHash + ",true]", whole},
      {"getBlockByHash", byHash + ",false]", hashes},
      {"getBlockByHash", R"([")" + c_zero32 + R"(",false])", result("null")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    EXPECT_EQ(call(c.method, c.params), c.answer);
  }
}

// Two different messages are expected: one for a second param of the wrong type, and one for a
// wrong number of params or params that are not a list. 1, null and the string "false" are not
// taken as booleans.
TEST_F(NodeRpcMethods, BlockMethodsRefuseAFlagThatIsNotABoolean) {
  auto flag = [](const std::string& method, const std::string& key) {
    return method + " expects [" + key + ", fullTransactions]: fullTransactions is a boolean";
  };
  auto count = [](const std::string& method, const std::string& key) {
    return method + " expects [" + key + "] or [" + key + ", fullTransactions]";
  };
  // The hash with its JSON quotes, ready to be put into a params list.
  const std::string hash = R"(")" + c_hash + R"(")";
  struct Case {
    std::string method;
    std::string params;
    std::string message;
  };
  const Case cases[] = {
      {"getBlockByIndex", R"([2,"no"])", flag("getBlockByIndex", "index")},
      {"getBlockByIndex", "[2,1]", flag("getBlockByIndex", "index")},
      {"getBlockByIndex", "[2,null]", flag("getBlockByIndex", "index")},
      {"getBlockByIndex", R"([2,"false"])", flag("getBlockByIndex", "index")},
      {"getBlockByIndex", "[2,false,1]", count("getBlockByIndex", "index")},
      {"getBlockByIndex", "{}", count("getBlockByIndex", "index")},
      {"getBlockByHash", "[" + hash + R"(,"no"])", flag("getBlockByHash", "hash")},
      {"getBlockByHash", "[" + hash + ",1]", flag("getBlockByHash", "hash")},
      {"getBlockByHash", "[" + hash + ",null]", flag("getBlockByHash", "hash")},
      {"getBlockByHash", "[" + hash + ",false,1]", count("getBlockByHash", "hash")},
      {"getBlockByHash", "[]", count("getBlockByHash", "hash")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    EXPECT_EQ(call(c.method, c.params), error(-32602, c.message));
  }
  // The index is still checked when a flag follows it.
  EXPECT_EQ(call("getBlockByIndex", "[-1,false]"),
            error(-32602, "getBlockByIndex expects [index]: a non-negative integer"));
}

TEST_F(NodeRpcMethods, PeersListsEachSession) {
  // With no sessions the answer is an empty list, not the null that a block writes for its empty
  // lists.
  EXPECT_EQ(call("peers", "[]"), result("[]"));
  PeerInfo peer;
  // The id is written with "0x" while the key inside the enode URL has none, so the same 128
  // digits appear in two forms in the answer.
  peer.id = bytes<64>(c_key);
  peer.enode = "enode://" + std::string(128, 'b') + "@127.0.0.1:30303";
  peer.inbound = true;
  backend.peerList.push_back(peer);
  EXPECT_EQ(call("peers", "[]"),
            result(R"([{"enode":"enode://)" + std::string(128, 'b') +
                   R"(@127.0.0.1:30303","id":")" + c_key + R"(","inbound":true}])"));
  EXPECT_EQ(call("peers", R"(["x"])"), error(-32602, "peers takes no params"));
}

// A well-formed URL that the admin methods accept; the refused ones further down each depart from
// this form.
const std::string c_peerEnode = "enode://" + std::string(128, 'e') + "@127.0.0.1:30305";

TEST_F(NodeRpcMethods, AdminMethodsChangePeersForLoopbackClientsOnly) {
  const std::string params = R"([")" + c_peerEnode + R"("])";
  EXPECT_EQ(call("admin_removePeer", params),
            error(-32005, "admin_removePeer is served to loopback clients only"));
  EXPECT_EQ(call("admin_addPeer", params),
            error(-32005, "admin_addPeer is served to loopback clients only"));
  // Refused before the params are looked at.
  EXPECT_EQ(call("admin_addPeer", "[1]"),
            error(-32005, "admin_addPeer is served to loopback clients only"));
  // All three refusals came before the backend was asked to change anything.
  EXPECT_TRUE(backend.changes.empty());

  EXPECT_EQ(callFromLoopback("admin_removePeer", params), result("true"));
  EXPECT_EQ(callFromLoopback("admin_addPeer", params), result("true"));
  EXPECT_EQ(backend.changes,
            (std::vector<std::string>{"remove " + c_peerEnode, "add " + c_peerEnode}));

  // The fake now answers false for this URL, which the method reports as invalid params and not as
  // a false result.
  backend.ownEnode = c_peerEnode;
  EXPECT_EQ(callFromLoopback("admin_removePeer", params),
            error(-32602, "admin_removePeer: the enode URL names this node"));
  // ownEnode still matches the URL, so the answer shows that a stopped node is reported ahead of a
  // URL that names the node itself.
  backend.isRunning = false;
  EXPECT_EQ(callFromLoopback("admin_addPeer", params), error(-32004, "node is not running"));
}

TEST_F(NodeRpcMethods, AdminMethodsRefuseWhatIsNotAnEnodeUrl) {
  const std::string expected =
      R"(expects [enode]: \"enode://\", 128 hex digits, \"@\", address:port)";
  // Not exactly one param in a list: none, an object, or two. These get the short message, before
  // any look at the URL's form.
  for (const char* params : {"[]", "{}", R"(["x", "y"])"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(callFromLoopback("admin_removePeer", params),
              error(-32602, "admin_removePeer expects [enode]"));
  }
  // One param each, but not a usable URL. Among them are a number, a key one digit short (127), a
  // key of "g" digits, an address part above 255 and a port above 65535.
  const std::string bad[] = {
      "[1]",
      R"([""])",
      R"(["enode://)" + std::string(127, 'e') + R"(@127.0.0.1:30305"])",
      R"(["enode://)" + std::string(128, 'g') + R"(@127.0.0.1:30305"])",
      R"(["enode://)" + std::string(128, 'e') + R"(@127.0.0.1:1"])",
      R"(["enode://)" + std::string(128, 'e') + R"(@999.0.0.1:30305"])",
      R"(["enode://)" + std::string(128, 'e') + R"(@127.0.0.1:70000"])",
      R"(["enode://)" + std::string(128, '0') + R"(@127.0.0.1:30305"])",
  };
  for (const std::string& params : bad) {
    SCOPED_TRACE(params);
    EXPECT_EQ(callFromLoopback("admin_removePeer", params),
              error(-32602, "admin_removePeer " + expected));
    // Both methods must refuse the same URLs with the same words after their own name.
    EXPECT_EQ(callFromLoopback("admin_addPeer", params),
              error(-32602, "admin_addPeer " + expected));
  }
  // None of the refused URLs was passed on, from either method.
  EXPECT_TRUE(backend.changes.empty());
}

// Sends ten requests in one batch, mixing good and malformed transactions, another method and a
// notification. The well-formed transactions must go to the backend in a single call, while each
// answer still matches its own request.
TEST_F(NodeRpcMethods, SendTransactionsOfABatchReachTheBackendTogether) {
  const std::string hashOf1 = "0x" + std::string(64, '1');
  // Hashes of '1' and '6' have no entry here and get the general verdict, Added.
  backend.admissions["0x" + std::string(64, '2')] = Admission::BadSeal;
  backend.admissions["0x" + std::string(64, '3')] = Admission::Included;
  backend.admissions["0x" + std::string(64, '4')] = Admission::Full;
  backend.admissions["0x" + std::string(64, '5')] = Admission::TooLarge;
  backend.nodeStatus.publicKey = c_key;
  auto send = [](int id, const std::string& params) {
    return R"({"jsonrpc":"2.0","method":"sendTransaction","id":)" + std::to_string(id) +
           R"(,"params":)" + params + "}";
  };
  auto answer = [](int id, const std::string& rest) {
    return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0",)" + rest + "}";
  };
  auto failure = [](int id, int code, const std::string& message) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
           R"("},"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0"})";
  };
  // The request with the '6' hash has no id, which makes it a notification: it is carried out but
  // not answered. Request 10 repeats the transaction of request 1. Requests 3 and 9 are malformed
  // and must not shift the verdicts of the others.
  const std::string body = "[" + send(1, "[" + transactionWithHash('1') + "]") + "," +
                           send(2, "[" + transactionWithHash('2') + "]") + "," + send(3, "[1]") +
                           "," + R"({"jsonrpc":"2.0","method":"peers","id":4},)" +
                           send(5, "[" + transactionWithHash('3') + "]") + "," +
                           R"({"jsonrpc":"2.0","method":"sendTransaction","params":[)" +
                           transactionWithHash('6') + "]}," +
                           send(7, "[" + transactionWithHash('4') + "]") + "," +
                           send(8, "[" + transactionWithHash('5') + "]") + "," + send(9, "[]") +
                           "," + send(10, "[" + transactionWithHash('1') + "]") + "]";
  // Nine answers for ten requests, in request order. Verdicts are matched by position among the
  // well-formed transactions: request 5 is the third of them and gets the third verdict, Included.
  // A transaction that is too large shares the code -32001 with malformed ones and differs in its
  // message.
  EXPECT_EQ(dispatcher.handle(body),
            "[" + answer(1, R"("result":")" + hashOf1 + "\"") + "," +
                failure(2, -32000, "transaction hash or signature does not verify") + "," +
                failure(3, -32001, "malformed transaction: not a JSON object") + "," +
                answer(4, R"("result":[])") + "," +
                failure(5, -32003, "transaction is already in a block") + "," +
                failure(7, -32002, "transaction pool is full") + "," +
                failure(8, -32001, "transaction is larger than a pool takes") + "," +
                failure(9, -32602, "sendTransaction expects [transaction]") + "," +
                answer(10, R"("result":")" + hashOf1 + "\"") + "]");
  // One call with the well-formed ones, the notification's among them.
  EXPECT_EQ(backend.submissions,
            (std::vector<std::vector<std::string>>{
                {hashOf1, "0x" + std::string(64, '2'), "0x" + std::string(64, '3'),
                 "0x" + std::string(64, '6'), "0x" + std::string(64, '4'),
                 "0x" + std::string(64, '5'), hashOf1}}));

  // A stopped node: each well-formed one is refused as not running, the
  // others keep their own answers, and the backend gets nothing.
  backend.submissions.clear();
  // The fake would still accept transactions, so the empty submissions below show that running()
  // is checked before anything is submitted.
  backend.isRunning = false;
  EXPECT_EQ(
      dispatcher.handle("[" + send(1, "[" + transactionWithHash('1') + "]") + "," + send(2, "[1]") +
                        "," + send(3, "[" + transactionWithHash('2') + "]") + "]"),
      "[" + failure(1, -32004, "node is not running") + "," +
          failure(2, -32001, "malformed transaction: not a JSON object") + "," +
          failure(3, -32004, "node is not running") + "]");
  EXPECT_TRUE(backend.submissions.empty());
}

TEST_F(NodeRpcMethods, SendTransactionBatchWithoutAVerdictForEachIsAnInternalError) {
  // Created before the call, so that the warning written during it is captured.
  testsupport::LogCapture log;
  // One transaction is sent and its one verdict dropped, so the method gets 0 verdicts for 1
  // transaction. It has to fail there, because reading a verdict that is not present would go past
  // the end of the list.
  backend.dropVerdict = true;
  // The client sees only the general internal error; the details go to the log, where exactly one
  // warning is expected.
  EXPECT_EQ(call("sendTransaction", "[" + c_transaction + "]"), error(-32603, "Internal error"));
  EXPECT_EQ(log.messages(google::GLOG_WARNING),
            std::vector<std::string>{
                "RPC method sendTransaction failed: the node gave 0 verdicts for 1 transactions"});
}

}  // namespace

namespace {

// A WebSocket connection that keeps what it is sent.
class RecordingConnection : public dev::rpc::WsConnection {
 public:
  uint64_t id() const override { return 9; }
  void notify(std::string text) override { sent.push_back(std::move(text)); }
  bool open() const override { return true; }
  std::vector<std::string> sent;
};

class NodeSubscriptionMethods : public NodeRpcMethods {
 protected:
  NodeSubscriptionMethods() {
    dev::node::registerSubscriptionMethods(dispatcher, hub, backend);
    context.connection = connection;
  }
  std::string callOnSocket(const std::string& method, const std::string& params) {
    return dispatcher.handle(
        R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}",
        context);
  }

  dev::rpc::SubscriptionHub hub;
  std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>();
  dev::rpc::CallContext context;
};

TEST_F(NodeSubscriptionMethods, SubscribeAndUnsubscribeOverWebSocketOnly) {
  EXPECT_EQ(dev::node::c_rpcWebSocketPath, "/ws");
  EXPECT_EQ(call("subscribe", R"(["newBlocks"])"),
            error(-32007, "subscribe is served over WebSocket at /ws"));
  EXPECT_EQ(call("unsubscribe", R"(["0x0000000000000001"])"),
            error(-32007, "unsubscribe is served over WebSocket at /ws"));
  EXPECT_EQ(callOnSocket("subscribe", R"(["newBlocks"])"), result(R"("0x0000000000000001")"));
  EXPECT_EQ(callOnSocket("subscribe", R"(["transaction",")" + c_hash + R"("])"),
            result(R"("0x0000000000000002")"));
  EXPECT_TRUE(connection->sent.empty());  // the transaction is in no block
  EXPECT_EQ(callOnSocket("unsubscribe", R"(["0x0000000000000001"])"), result("true"));
  EXPECT_EQ(callOnSocket("unsubscribe", R"(["0x0000000000000001"])"), result("false"));
  EXPECT_EQ(callOnSocket("unsubscribe", R"([1])"),
            error(-32602, "unsubscribe expects [subscription id]: a string"));
  const std::string wrong =
      error(-32602, R"(subscribe expects [\"newBlocks\"] or [\"transaction\", hash])");
  for (const char* params : {R"([])", R"(["blocks"])", R"(["newBlocks",1])", R"(["transaction"])",
                             R"([7])", R"({"topic":"newBlocks"})"}) {
    EXPECT_EQ(callOnSocket("subscribe", params), wrong) << params;
  }
  EXPECT_EQ(callOnSocket("subscribe", R"(["transaction","0x12"])"),
            error(-32602, R"(subscribe expects [hash]: \"0x\" and 64 hex digits)"));
  backend.isRunning = false;
  EXPECT_EQ(callOnSocket("subscribe", R"(["newBlocks"])"), error(-32004, "node is not running"));
}

TEST_F(NodeSubscriptionMethods, ATransactionAlreadyInABlockIsToldAtOnce) {
  Json::Value json;
  Json::Reader().parse(c_transaction, json);
  TransactionLocation included;
  included.transaction = std::make_shared<dev::core::Transaction>(json);
  included.blockHash = bytes<32>("0x" + std::string(64, 'e'));
  included.index = 3;
  backend.transactions[c_hash] = included;
  // In upper case without "0x": the same key as the chain thread's.
  EXPECT_EQ(callOnSocket("subscribe", R"([")"
                                      "transaction"
                                      R"(",")" +
                                          std::string(64, 'A') + R"("])"),
            result(R"("0x0000000000000001")"));
  const std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","method":"subscription","params":{"subscription":"0x0000000000000001","result":{"blockHash":"0x)" +
      std::string(64, 'e') + R"(","hash":")" + c_hash + R"(","included":true,"index":3}}})"};
  EXPECT_EQ(connection->sent, expected);
  // The chain thread telling the same block adds nothing.
  EXPECT_EQ(hub.publish("transaction", c_hash, Json::Value(1), "0x" + std::string(64, 'e')), 0u);
}

TEST_F(NodeSubscriptionMethods, AConnectionHoldsSubscriptionsUpToTheBound) {
  for (size_t i = 0; i < dev::rpc::c_maxSubscriptionsPerConnection; ++i)
    ASSERT_NE(callOnSocket("subscribe", R"(["newBlocks"])").find("result"), std::string::npos);
  EXPECT_EQ(callOnSocket("subscribe", R"(["newBlocks"])"),
            error(-32008, "a connection holds at most 1024 subscriptions"));
}

}  // namespace
