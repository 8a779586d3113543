/*
 * Feeds literal JSON-RPC 2.0 bodies to a dispatcher and compares the returned text byte for byte,
 * so member order and spacing count as much as values. Three fixtures build on one another: the
 * first registers plain handlers, the second adds an observer that turns outcomes into strings,
 * the third adds handlers that take several requests in one call. Handlers and observer write into
 * fixture members, which the tests read after handle() returns to see what ran, how often and in
 * what order. GoogleTest builds a fresh fixture per test, so counters and records start empty.
 */
#include "rpc/JsonRpc.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"

namespace {

using dev::rpc::CallContext;
using dev::rpc::Dispatcher;
using dev::rpc::RpcException;

// A dispatcher with a handful of methods that cover every way a handler ends.
class DispatcherTest : public testing::Test {
 protected:
  // The handlers below either return a value, throw an RpcException, throw a standard exception or
  // throw something else. Those that capture this write into the fixture, so the dispatcher must
  // not run them once the fixture is gone.
  DispatcherTest() {
    // Takes both shapes of params: [42,23] by position and {"subtrahend":23,"minuend":42} by name
    // both give 19, whatever order the names come in.
    m_dispatcher.add("subtract", [](const Json::Value& params, const CallContext&) {
      if (params.isArray()) return Json::Value(params[0].asInt() - params[1].asInt());
      return Json::Value(params["minuend"].asInt() - params["subtrahend"].asInt());
    });
    // Adds up the elements as ints, so [1,2,4] gives 7.
    m_dispatcher.add("sum", [](const Json::Value& params, const CallContext&) {
      int total = 0;
      for (const Json::Value& v : params) total += v.asInt();
      return Json::Value(total);
    });
    // Ignores its params and returns a mixed array, which lets the id cases vary the id against a
    // constant result.
    m_dispatcher.add("get_data", [](const Json::Value&, const CallContext&) {
      Json::Value result(Json::arrayValue);
      result.append("hello");
      result.append(5);
      return result;
    });
    // Hands the params back untouched, which makes visible what the dispatcher passes on: null
    // when the request has no params.
    m_dispatcher.add("echo", [](const Json::Value& params, const CallContext&) { return params; });
    // The counter is the trace a notification leaves, since its answer is empty whether or not the
    // handler ran.
    m_dispatcher.add("count", [this](const Json::Value&, const CallContext&) {
      ++m_counted;
      return Json::Value(true);
    });
    // Returns a context field as the result, so a test can read from the answer which context
    // reached the handler.
    m_dispatcher.add("loopback", [](const Json::Value&, const CallContext& context) {
      return Json::Value(context.fromLoopback);
    });
    // The third argument comes back as the "data" member of the error object. The return type is
    // spelled out because a lambda that just throws would deduce void.
    m_dispatcher.add("needsNumber", [](const Json::Value&, const CallContext&) -> Json::Value {
      throw RpcException(dev::rpc::errorCode(dev::rpc::c_invalidParams), "Invalid params",
                         "x must be a number");
    });
    // Without a third argument the error object has no "data" member, and the code outside the
    // standard set reaches the client unchanged.
    m_dispatcher.add("notReady", [](const Json::Value&, const CallContext&) -> Json::Value {
      throw RpcException(-32001, "chain not ready");
    });
    // The text holds a path on purpose: it is expected in the log, while the client gets a plain
    // "Internal error".
    m_dispatcher.add("fails", [](const Json::Value&, const CallContext&) -> Json::Value {
      throw std::runtime_error("cannot open /secret/path");
    });
    // An int does not derive from std::exception, so a handler for that type would not catch it; a
    // catch-all is needed to turn it into an answer.
    m_dispatcher.add("throwsInt",
                     [](const Json::Value&, const CallContext&) -> Json::Value { throw 7; });
  }

  Dispatcher m_dispatcher;
  // How many times "count" has run in the current test.
  std::atomic<int> m_counted{0};
};

// One row of the table: the request body and the exact text expected back, where an empty answer
// means nothing is to be sent.
struct Case {
  const char* name;
  const char* body;
  const char* answer;
};

// Objects in the expected texts list their members alphabetically, because JsonCpp keeps object
// keys sorted: "error", "id", "jsonrpc", "result". A row written in another order would fail even
// with the right values.
TEST_F(DispatcherTest, AnswersRequestsNotificationsAndBatches) {
  // What makes a notification is the absence of "id"; an id of null still gets an answer. A
  // malformed request is answered even without an id, using null. In the mixed batch six members
  // give five answers, as the sum of [7] is a notification, whereas a syntax error anywhere in a
  // batch yields one parse error for the whole body.
  const Case cases[] = {
      {"positional params", R"({"jsonrpc":"2.0","method":"subtract","params":[42,23],"id":1})",
       R"({"id":1,"jsonrpc":"2.0","result":19})"},
      {"named params",
       R"({"jsonrpc":"2.0","method":"subtract","params":{"subtrahend":23,"minuend":42},"id":"a"})",
       R"({"id":"a","jsonrpc":"2.0","result":19})"},
      {"no params", R"({"jsonrpc":"2.0","method":"echo","id":2})",
       R"({"id":2,"jsonrpc":"2.0","result":null})"},
      {"null id is answered", R"({"jsonrpc":"2.0","method":"get_data","id":null})",
       R"({"id":null,"jsonrpc":"2.0","result":["hello",5]})"},
      {"fractional id", R"({"jsonrpc":"2.0","method":"get_data","id":1.5})",
       R"({"id":1.5,"jsonrpc":"2.0","result":["hello",5]})"},
      {"extra members ignored", R"({"jsonrpc":"2.0","method":"echo","params":[],"id":3,"x":1})",
       R"({"id":3,"jsonrpc":"2.0","result":[]})"},
      {"non-ASCII written as escapes",
       "{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":[\"\xc3\xa9\"],\"id\":4}",
       R"({"id":4,"jsonrpc":"2.0","result":["\u00e9"]})"},
      {"notification", R"({"jsonrpc":"2.0","method":"sum","params":[1,2]})", ""},
      {"notification of an unknown method", R"({"jsonrpc":"2.0","method":"nothing"})", ""},
      {"notification that fails", R"({"jsonrpc":"2.0","method":"notReady"})", ""},
      {"unknown method", R"({"jsonrpc":"2.0","method":"foobar","id":"1"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"1","jsonrpc":"2.0"})"},
      {"invalid params with data", R"({"jsonrpc":"2.0","method":"needsNumber","id":5})",
       R"({"error":{"code":-32602,"data":"x must be a number","message":"Invalid params"},"id":5,"jsonrpc":"2.0"})"},
      {"node error", R"({"jsonrpc":"2.0","method":"notReady","id":6})",
       R"({"error":{"code":-32001,"message":"chain not ready"},"id":6,"jsonrpc":"2.0"})"},
      {"other exception", R"({"jsonrpc":"2.0","method":"fails","id":7})",
       R"({"error":{"code":-32603,"message":"Internal error"},"id":7,"jsonrpc":"2.0"})"},
      {"non-standard exception", R"({"jsonrpc":"2.0","method":"throwsInt","id":8})",
       R"({"error":{"code":-32603,"message":"Internal error"},"id":8,"jsonrpc":"2.0"})"},
      {"parse error", R"({"jsonrpc":"2.0","method":"foobar,"params":"bar","baz])",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"empty body", "",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"text after the value", R"({"jsonrpc":"2.0","method":"echo","id":1} x)",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"comment", R"({"jsonrpc":"2.0","method":"echo","id":1} // hi)",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"trailing comma", R"({"jsonrpc":"2.0","method":"echo","id":1,})",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"single quotes", R"({'jsonrpc':'2.0','method':'echo','id':1})",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"parse error in a batch",
       R"([{"jsonrpc":"2.0","method":"sum","params":[1,2,4],"id":"1"},{"jsonrpc":"2.0","method"])",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"method not a string", R"({"jsonrpc":"2.0","method":1,"params":"bar"})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"invalid request keeps a readable id", R"({"jsonrpc":"1.0","method":"echo","id":9})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":9,"jsonrpc":"2.0"})"},
      {"version missing", R"({"method":"echo","id":"x"})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":"x","jsonrpc":"2.0"})"},
      {"version a number", R"({"jsonrpc":2.0,"method":"echo","id":10})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":10,"jsonrpc":"2.0"})"},
      {"params a scalar", R"({"jsonrpc":"2.0","method":"echo","params":3,"id":11})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":11,"jsonrpc":"2.0"})"},
      {"params null", R"({"jsonrpc":"2.0","method":"echo","params":null,"id":12})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":12,"jsonrpc":"2.0"})"},
      {"id an object", R"({"jsonrpc":"2.0","method":"echo","id":{"a":1}})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"id a boolean", R"({"jsonrpc":"2.0","method":"echo","id":true})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"scalar body", "1",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"string body", R"("x")",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"empty batch", "[]",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"batch of one invalid member", "[1]",
       R"([{"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"}])"},
      {"batch of invalid members", "[1,2,3]",
       R"([{"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"},)"
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"},)"
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"}])"},
      {"nested batch", R"([[{"jsonrpc":"2.0","method":"echo","id":1}]])",
       R"([{"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"}])"},
      {"mixed batch",
       R"([{"jsonrpc":"2.0","method":"sum","params":[1,2,4],"id":"1"},)"
       R"({"jsonrpc":"2.0","method":"sum","params":[7]},)"
       R"({"jsonrpc":"2.0","method":"subtract","params":[42,23],"id":"2"},)"
       R"({"foo":"boo"},)"
       R"({"jsonrpc":"2.0","method":"foo.get","params":{"name":"myself"},"id":"5"},)"
       R"({"jsonrpc":"2.0","method":"get_data","id":"9"}])",
       R"([{"id":"1","jsonrpc":"2.0","result":7},)"
       R"({"id":"2","jsonrpc":"2.0","result":19},)"
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"},)"
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"5","jsonrpc":"2.0"},)"
       R"({"id":"9","jsonrpc":"2.0","result":["hello",5]}])"},
      {"batch of notifications only",
       R"([{"jsonrpc":"2.0","method":"sum","params":[1,2,4]},{"jsonrpc":"2.0","method":"nothing"}])",
       ""},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m_dispatcher.handle(c.body), c.answer);
  }
}

// One single notification and a batch of two leave the counter at 1 + 2 = 3, which proves that the
// empty answers do not come from skipped calls.
TEST_F(DispatcherTest, RunsNotificationsWithoutAnswering) {
  EXPECT_EQ(m_dispatcher.handle(R"({"jsonrpc":"2.0","method":"count"})"), "");
  EXPECT_EQ(m_dispatcher.handle(
                R"([{"jsonrpc":"2.0","method":"count"},{"jsonrpc":"2.0","method":"count"}])"),
            "");
  EXPECT_EQ(m_counted.load(), 3);
}

// The same body is sent twice and just the context differs, so the change from true to false can
// come from nothing else.
TEST_F(DispatcherTest, PassesTheCallerContextToHandlers) {
  const std::string body = R"({"jsonrpc":"2.0","method":"loopback","id":1})";
  CallContext loopback;
  loopback.fromLoopback = true;
  EXPECT_EQ(m_dispatcher.handle(body, loopback), R"({"id":1,"jsonrpc":"2.0","result":true})");
  // Without a context argument the handler sees fromLoopback as false, so a caller must state
  // loopback explicitly.
  EXPECT_EQ(m_dispatcher.handle(body), R"({"id":1,"jsonrpc":"2.0","result":false})");
}

TEST_F(DispatcherTest, LogsWhatAFailingHandlerThrewButDoesNotAnswerIt) {
  // Set up ahead of both calls, so that it is in place when they log.
  testsupport::LogCapture log;
  const std::string answer = m_dispatcher.handle(R"({"jsonrpc":"2.0","method":"fails","id":1})");
  // Looks for a word from the thrown text, so the check holds however the rest of the answer is
  // worded.
  EXPECT_EQ(answer.find("secret"), std::string::npos);
  // Sent without an id, so the failure has no answer to appear in and the log line is its record.
  m_dispatcher.handle(R"({"jsonrpc":"2.0","method":"throwsInt"})");
  // A standard exception is logged with its what() text; a thrown int has none, so its line just
  // names the method.
  EXPECT_EQ(log.messages(google::GLOG_WARNING),
            (std::vector<std::string>{"RPC method fails failed: cannot open /secret/path",
                                      "RPC method throwsInt failed with an unknown exception"}));
}

// Names match as a whole: "ech" is a prefix of "echo" and is still unknown.
TEST_F(DispatcherTest, AddReplacesAndHasReportsMethods) {
  EXPECT_TRUE(m_dispatcher.has("echo"));
  EXPECT_FALSE(m_dispatcher.has("ech"));
  // The earlier handler would echo [1]; getting 0 shows that the second registration took its
  // place.
  m_dispatcher.add("echo", [](const Json::Value&, const CallContext&) { return Json::Value(0); });
  EXPECT_EQ(m_dispatcher.handle(R"({"jsonrpc":"2.0","method":"echo","params":[1],"id":1})"),
            R"({"id":1,"jsonrpc":"2.0","result":0})");
}

// The records hold their code as text, and errorCode() turns it into the number that RpcException
// and the observer work with.
TEST(ErrorCode, ReadsTheStandardRecords) {
  EXPECT_EQ(dev::rpc::errorCode(dev::rpc::c_parseError), -32700);
  EXPECT_EQ(dev::rpc::errorCode(dev::rpc::c_invalidRequest), -32600);
  EXPECT_EQ(dev::rpc::errorCode(dev::rpc::c_methodNotFound), -32601);
  EXPECT_EQ(dev::rpc::errorCode(dev::rpc::c_invalidParams), -32602);
  EXPECT_EQ(dev::rpc::errorCode(dev::rpc::c_internalError), -32603);
}

// A batch of `length` copies of one request.
std::string batchOf(size_t length, const std::string& member) {
  std::string body = "[";
  // The comma goes before each member but the first, so two copies of X give [X,X] and a length of
  // 0 gives [].
  for (size_t i = 0; i < length; ++i) body += (i ? "," : "") + member;
  return body + "]";
}

// The batch must be refused as a whole before any member runs, otherwise a client would get an
// error for work already done.
TEST_F(DispatcherTest, AnswersABatchAtItsBoundAndRefusesOneLonger) {
  // The literals 100 and 101 and the number in the error text below rest on this bound, so the
  // test stops here if it changes.
  ASSERT_EQ(dev::rpc::c_maxRpcBatchLength, 100u);
  const std::string request = R"({"jsonrpc":"2.0","method":"count","id":1})";
  const std::string answer = R"({"id":1,"jsonrpc":"2.0","result":true})";
  // Identical requests give identical answers, so the same helper builds both the body and the
  // expected array.
  EXPECT_EQ(m_dispatcher.handle(batchOf(100, request)), batchOf(100, answer));
  // One run per member, so the last one at the bound is not dropped.
  EXPECT_EQ(m_counted.load(), 100);
  // The refusal is a single error object with a null id, not an array of 101 errors.
  EXPECT_EQ(m_dispatcher.handle(batchOf(101, request)),
            R"({"error":{"code":-32600,"data":"a batch holds at most 100 requests",)"
            R"("message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})");
  // Still 100 after the refusal: not even the first 100 members of the longer batch ran.
  EXPECT_EQ(m_counted.load(), 100);
  // Notifications count towards the bound too.
  EXPECT_EQ(m_dispatcher.handle(batchOf(101, R"({"jsonrpc":"2.0","method":"count"})")),
            R"({"error":{"code":-32600,"data":"a batch holds at most 100 requests",)"
            R"("message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})");
  // A batch of notifications normally gets no answer, yet here the refusal is sent, and again
  // nothing ran.
  EXPECT_EQ(m_counted.load(), 100);
}

// `levels` arrays nested inside one another around `innermost`.
std::string nested(size_t levels, const std::string& innermost) {
  // Two levels around 1 give [[1]]; an empty innermost text leaves an empty array in the middle.
  return std::string(levels, '[') + innermost + std::string(levels, ']');
}

// Pins the depth bound from both sides. In the batch check after the loop, 63 arrays put the
// request object at depth 64 and its members at 65, one too deep, although the same request alone
// is shallow.
TEST_F(DispatcherTest, ReadsABodyNestedToTheBoundAndRefusesOneDeeper) {
  // The level counts in the table are worked out from 64 and would test the wrong edge under
  // another bound.
  ASSERT_EQ(dev::rpc::c_maxRpcJsonDepth, 64u);
  const std::string parseError =
      R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  // The request object is at depth 1 and its params at depth 2, so params of
  // 63 nested arrays reach depth 64, and a number inside 62 of them too.
  struct DepthCase {
    size_t levels;
    // Empty, or a number that takes up one more level inside the innermost array.
    const char* innermost;
    bool accepted;
  };
  // Both refused rows reach depth 65: 64 arrays starting at depth 2 end there, and so does a
  // number inside 63 arrays.
  const DepthCase cases[] = {
      {63, "", true},
      {64, "", false},
      {62, "1", true},
      {63, "1", false},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " levels around '" + c.innermost + "'");
    // Kept apart from the body because "echo" returns it: an accepted row expects this very text
    // back as the result, which also shows that writing the answer copes with the same depth.
    const std::string params = nested(c.levels, c.innermost);
    const std::string body = R"({"jsonrpc":"2.0","method":"echo","id":1,"params":)" + params + "}";
    EXPECT_EQ(m_dispatcher.handle(body),
              c.accepted ? R"({"id":1,"jsonrpc":"2.0","result":)" + params + "}" : parseError);
  }
  // A batch is a level of its own.
  EXPECT_EQ(m_dispatcher.handle(nested(63, R"({"jsonrpc":"2.0","method":"echo","id":1})")),
            parseError);
  // Far past the bound the reader stops early instead of recursing.
  EXPECT_EQ(m_dispatcher.handle(std::string(100000, '[')), parseError);
}

// Every outcome the observer saw, as "method code" ("-" for no registered
// method).
class ObservedDispatcherTest : public DispatcherTest {
 protected:
  // The base constructor has already registered the plain methods, so the observer sees their
  // calls from the first request on.
  ObservedDispatcherTest() {
    // Copies the name out of the outcome at once, so the record does not depend on how long the
    // pointer stays valid. A success has code 0, giving "sum 0"; an unknown method gives "-
    // -32601".
    m_dispatcher.setObserver([this](const dev::rpc::CallOutcome& outcome) {
      m_seen.push_back((outcome.method != nullptr ? *outcome.method : std::string("-")) + " " +
                       std::to_string(outcome.errorCode));
    });
  }
  // In the order the outcomes were reported, one entry per outcome.
  std::vector<std::string> m_seen;
};

// The observer learns more than the client does: a failing notification is reported with its code
// although its answer is empty.
TEST_F(ObservedDispatcherTest, ReportsEveryRequestWithItsMethodAndErrorCode) {
  struct ObserveCase {
    const char* name;
    // A std::string rather than a literal, because one row is built by batchOf().
    std::string body;
    std::vector<std::string> seen;
  };
  // A batch is reported member by member: the four-member row gives four outcomes though one
  // member is a notification. A body refused as a whole, such as 101 requests or an empty batch,
  // gives a single outcome without a method.
  const ObserveCase cases[] = {
      {"result", R"({"jsonrpc":"2.0","method":"sum","params":[1,2],"id":1})", {"sum 0"}},
      {"notification", R"({"jsonrpc":"2.0","method":"sum","params":[1,2]})", {"sum 0"}},
      {"handler's error", R"({"jsonrpc":"2.0","method":"notReady","id":1})", {"notReady -32001"}},
      {"failing notification", R"({"jsonrpc":"2.0","method":"notReady"})", {"notReady -32001"}},
      {"invalid params",
       R"({"jsonrpc":"2.0","method":"needsNumber","id":1})",
       {"needsNumber -32602"}},
      {"exception", R"({"jsonrpc":"2.0","method":"fails","id":1})", {"fails -32603"}},
      {"non-standard exception",
       R"({"jsonrpc":"2.0","method":"throwsInt","id":1})",
       {"throwsInt -32603"}},
      {"unknown method", R"({"jsonrpc":"2.0","method":"foobar","id":1})", {"- -32601"}},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"foobar"})", {"- -32601"}},
      {"parse error", R"({"jsonrpc":"2.0",)", {"- -32700"}},
      {"not an object", "1", {"- -32600"}},
      {"wrong version", R"({"jsonrpc":"1.0","method":"sum","id":1})", {"- -32600"}},
      {"empty batch", "[]", {"- -32600"}},
      {"batch",
       R"([{"jsonrpc":"2.0","method":"sum","params":[1],"id":1},7,)"
       R"({"jsonrpc":"2.0","method":"nothing","id":2},{"jsonrpc":"2.0","method":"count"}])",
       {"sum 0", "- -32600", "- -32601", "count 0"}},
      {"batch past the bound",
       batchOf(101, R"({"jsonrpc":"2.0","method":"count","id":1})"),
       {"- -32600"}},
  };
  for (const ObserveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the outcomes of the row before must go first.
    m_seen.clear();
    (void)m_dispatcher.handle(c.body);
    EXPECT_EQ(m_seen, c.seen);
  }
}

// If client-chosen names reached the observer, anything keyed by method name could grow without
// limit.
TEST_F(ObservedDispatcherTest, NamesOnlyRegisteredMethodsWhateverClientsSend) {
  // Any number of distinct unknown names leaves the observer with no name
  // it did not register itself.
  for (int i = 0; i < 50; ++i) {
    (void)m_dispatcher.handle(R"({"jsonrpc":"2.0","id":1,"method":"m)" + std::to_string(i) + "\"}");
  }
  // Fifty different names collapse into fifty equal entries, so no part of a name came through.
  EXPECT_EQ(m_seen, std::vector<std::string>(50, "- -32601"));
  // The list is sorted by name rather than by order of registration, and the fifty unknown calls
  // added nothing to it.
  EXPECT_EQ(m_dispatcher.methods(),
            (std::vector<std::string>{"count", "echo", "fails", "get_data", "loopback",
                                      "needsNumber", "notReady", "subtract", "sum", "throwsInt"}));
}

// A dispatcher with batched methods beside the plain ones. "double" answers
// each request by its first param: a number doubled, "refuse" an error object
// of its own, "break" an exception that is not one; it records the params of
// every call it gets and how many "count" requests had run before it.
class BatchedDispatcherTest : public ObservedDispatcherTest {
 protected:
  // The base constructors run first, so plain methods, observer and batched methods share one
  // dispatcher, and a mixed batch can exercise them together.
  BatchedDispatcherTest() {
    // A batched handler gets one params pointer per request and returns its answers by position:
    // answers[i] belongs to params[i].
    m_dispatcher.addBatched("double", [this](const std::vector<const Json::Value*>& params,
                                             const CallContext& context) {
      std::vector<std::string> call;
      // FastWriter ends its output with a newline, which is why the expected records read "[1]\n".
      for (const Json::Value* p : params) call.push_back(Json::FastWriter().write(*p));
      m_batches.push_back(call);
      // Taken during the call, so it shows where in the batch the method ran relative to the
      // "count" requests.
      m_countedBefore.push_back(m_counted.load());
      m_loopback.push_back(context.fromLoopback);
      // Sized up front, since a request without an entry at its position is answered with an
      // internal error.
      std::vector<dev::rpc::BatchAnswer> answers(params.size());
      for (size_t i = 0; i < params.size(); ++i) {
        const Json::Value& each = *params[i];
        // Named, empty or absent params leave this null, which matches neither check below and so
        // ends in the last branch.
        const Json::Value first = each.isArray() && !each.empty() ? each[0] : Json::Value();
        if (first.isInt()) {
          answers[i].result = first.asInt() * 2;
        } else if (first == "refuse") {
          // The exception is stored, not thrown, so this request fails while its neighbours keep
          // their results. Code and message reach the client as they are.
          answers[i].error = std::make_exception_ptr(RpcException(-32010, "refused"));
        } else {
          // Not an RpcException, so the client sees "Internal error" and the text goes to the log.
          answers[i].error = std::make_exception_ptr(std::runtime_error("broken"));
        }
      }
      return answers;
    });
    // Throws out of the call itself, so there are no answers at all and each request handed over
    // fails.
    m_dispatcher.addBatched("wholeFails",
                            [](const std::vector<const Json::Value*>&,
                               const CallContext&) -> std::vector<dev::rpc::BatchAnswer> {
                              throw std::runtime_error("store closed");
                            });
    // Returns one answer however many requests it gets, so it falls short from two requests on.
    m_dispatcher.addBatched("answersOne",
                            [](const std::vector<const Json::Value*>&, const CallContext&) {
                              return std::vector<dev::rpc::BatchAnswer>(1);
                            });
  }

  // One outer entry per handler call, holding the params of each request in that call as text.
  std::vector<std::vector<std::string>> m_batches;
  // The value of m_counted at the start of each "double" call.
  std::vector<int> m_countedBefore;
  // The fromLoopback flag each "double" call was given.
  std::vector<bool> m_loopback;
};

// Of the eleven members six reach the handler. The wrong version and the scalar params are turned
// away beforehand, and the others are not requests for "double". Ten answers come back in member
// order, the notification with [5] being the one left out.
TEST_F(BatchedDispatcherTest, HandsEveryValidMemberOfTheMethodOverInOneCall) {
  CallContext loopback;
  loopback.fromLoopback = true;
  const std::string answer =
      m_dispatcher.handle(R"([{"jsonrpc":"2.0","method":"double","params":[1],"id":1},)"
                          R"({"jsonrpc":"2.0","method":"sum","params":[1,2],"id":2},)"
                          R"({"jsonrpc":"2.0","method":"double","params":["refuse"],"id":3},)"
                          R"(7,)"
                          R"({"jsonrpc":"2.0","method":"double","params":[5]},)"
                          R"({"jsonrpc":"1.0","method":"double","params":[6],"id":4},)"
                          R"({"jsonrpc":"2.0","method":"double","params":3,"id":5},)"
                          R"({"jsonrpc":"2.0","method":"nothing","id":6},)"
                          R"({"jsonrpc":"2.0","method":"double","id":"7"},)"
                          R"({"jsonrpc":"2.0","method":"double","params":{"a":2},"id":8},)"
                          R"({"jsonrpc":"2.0","method":"double","params":[21],"id":9}])",
                          loopback);
  EXPECT_EQ(answer,
            R"([{"id":1,"jsonrpc":"2.0","result":2},)"
            R"({"id":2,"jsonrpc":"2.0","result":3},)"
            R"({"error":{"code":-32010,"message":"refused"},"id":3,"jsonrpc":"2.0"},)"
            R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"},)"
            R"({"error":{"code":-32600,"message":"Invalid Request"},"id":4,"jsonrpc":"2.0"},)"
            R"({"error":{"code":-32600,"message":"Invalid Request"},"id":5,"jsonrpc":"2.0"},)"
            R"({"error":{"code":-32601,"message":"Method not found"},"id":6,"jsonrpc":"2.0"},)"
            R"({"error":{"code":-32603,"message":"Internal error"},"id":"7","jsonrpc":"2.0"},)"
            R"({"error":{"code":-32603,"message":"Internal error"},"id":8,"jsonrpc":"2.0"},)"
            R"({"id":9,"jsonrpc":"2.0","result":42}])");
  // One call: the valid requests of the method, the notification among
  // them, a request without params as a null value.
  EXPECT_EQ(m_batches,
            (std::vector<std::vector<std::string>>{
                {"[1]\n", "[\"refuse\"]\n", "[5]\n", "null\n", "{\"a\":2}\n", "[21]\n"}}));
  // A single entry: the context is passed once for the whole call, not per request.
  EXPECT_EQ(m_loopback, std::vector<bool>{true});
  // Reported in member order, each once.
  EXPECT_EQ(m_seen, (std::vector<std::string>{"double 0", "sum 0", "double -32010", "- -32600",
                                              "double 0", "- -32600", "- -32600", "- -32601",
                                              "double -32603", "double -32603", "double 0"}));
}

// Sends each request alone, then all of them together, and expects the same answers, so grouping
// must not change what a client sees.
TEST_F(BatchedDispatcherTest, AnswersEachMemberAsItWouldBeAnsweredAlone) {
  const std::string members[] = {
      R"({"jsonrpc":"2.0","method":"double","params":[4],"id":1})",
      R"({"jsonrpc":"2.0","method":"double","params":["refuse"],"id":"b"})",
      R"({"jsonrpc":"2.0","method":"double","params":["break"],"id":null})",
      R"({"jsonrpc":"2.0","method":"double","params":[8]})",
  };
  // Matches members by index; the empty text stands for the notification.
  const std::string alone[] = {
      R"({"id":1,"jsonrpc":"2.0","result":8})",
      R"({"error":{"code":-32010,"message":"refused"},"id":"b","jsonrpc":"2.0"})",
      R"({"error":{"code":-32603,"message":"Internal error"},"id":null,"jsonrpc":"2.0"})",
      "",
  };
  // The batch and its expected answer grow side by side out of the single cases.
  std::string body = "[";
  std::string together = "[";
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(members[i]);
    // A single request is a call of one.
    m_batches.clear();
    EXPECT_EQ(m_dispatcher.handle(members[i]), alone[i]);
    // Even a request outside a batch goes through the batched handler, as one call.
    EXPECT_EQ(m_batches.size(), 1u);
    body += (i ? "," : "") + members[i];
    // The comma depends on i, which works as long as the first member has an answer; a
    // notification in front would leave a leading comma.
    if (!alone[i].empty()) together += (i ? "," : "") + alone[i];
  }
  // Drops the record of the last single call, so the size below counts the batch alone.
  m_batches.clear();
  EXPECT_EQ(m_dispatcher.handle(body + "]"), together + "]");
  EXPECT_EQ(m_batches.size(), 1u);
}

// The handler runs once, at its first member, and answers later members ahead of time; the answers
// are still put back in member order.
TEST_F(BatchedDispatcherTest, RunsTheMethodWhereItsFirstMemberStands) {
  const std::string count = R"({"jsonrpc":"2.0","method":"count","id":0})";
  const std::string twice = R"({"jsonrpc":"2.0","method":"double","params":[1],"id":1})";
  EXPECT_EQ(m_dispatcher.handle("[" + count + "," + count + "," + twice + "," + count + "," +
                                twice + "," + count + "]"),
            R"([{"id":0,"jsonrpc":"2.0","result":true},{"id":0,"jsonrpc":"2.0","result":true},)"
            R"({"id":1,"jsonrpc":"2.0","result":2},{"id":0,"jsonrpc":"2.0","result":true},)"
            R"({"id":1,"jsonrpc":"2.0","result":2},{"id":0,"jsonrpc":"2.0","result":true}])");
  // Two "count" requests stand before the first "double". A call at the end of the batch would
  // record 4, one at the start 0, and a call per member would add a second entry.
  EXPECT_EQ(m_countedBefore, std::vector<int>{2});
  EXPECT_EQ(m_counted.load(), 4);
}

// A refused notification stays silent too, and the plain notification beside the batched ones
// still runs.
TEST_F(BatchedDispatcherTest, NotificationsOnlyRunAndGetNoAnswer) {
  EXPECT_EQ(m_dispatcher.handle(R"([{"jsonrpc":"2.0","method":"double","params":[1]},)"
                                R"({"jsonrpc":"2.0","method":"double","params":["refuse"]},)"
                                R"({"jsonrpc":"2.0","method":"count"}])"),
            "");
  EXPECT_EQ(m_dispatcher.handle(R"({"jsonrpc":"2.0","method":"double","params":[2]})"), "");
  // Two calls: the batch hands over its two notifications together, the single one follows alone.
  EXPECT_EQ(m_batches,
            (std::vector<std::vector<std::string>>{{"[1]\n", "[\"refuse\"]\n"}, {"[2]\n"}}));
  EXPECT_EQ(m_counted.load(), 1);
}

// Covers three failures: a call that throws, a call with too few answers, and a stored exception
// for one request.
TEST_F(BatchedDispatcherTest, AHandlerThatFailsOrFallsShortAnswersInternalError) {
  testsupport::LogCapture log;
  // Spliced into the expected texts as it stands, because "error" sorts before "id" and so opens
  // the object.
  const std::string internal = R"("error":{"code":-32603,"message":"Internal error"})";
  EXPECT_EQ(m_dispatcher.handle(R"([{"jsonrpc":"2.0","method":"wholeFails","params":[1],"id":1},)"
                                R"({"jsonrpc":"2.0","method":"wholeFails","id":2}])"),
            "[{" + internal + R"(,"id":1,"jsonrpc":"2.0"},{)" + internal +
                R"(,"id":2,"jsonrpc":"2.0"}])");
  // The first request gets the default answer, a null result, and keeps it; the second has no
  // entry and is the one that fails.
  EXPECT_EQ(
      m_dispatcher.handle(R"([{"jsonrpc":"2.0","method":"answersOne","id":1},)"
                          R"({"jsonrpc":"2.0","method":"answersOne","id":2}])"),
      R"([{"id":1,"jsonrpc":"2.0","result":null},{)" + internal + R"(,"id":2,"jsonrpc":"2.0"}])");
  EXPECT_EQ(m_dispatcher.handle(R"({"jsonrpc":"2.0","method":"double","params":["x"],"id":3})"),
            "{" + internal + R"(,"id":3,"jsonrpc":"2.0"})");
  // One line per failed request, not per call: "wholeFails" threw once for two requests and is
  // logged twice.
  EXPECT_EQ(log.messages(google::GLOG_WARNING),
            (std::vector<std::string>{
                "RPC method wholeFails failed: store closed",
                "RPC method wholeFails failed: store closed",
                "RPC method answersOne failed: no answer for a request of the batch",
                "RPC method double failed: broken"}));
}

// The bound on the batch is also the most requests one handler call gets from it.
TEST_F(BatchedDispatcherTest, HandsOverABatchAtItsBoundAndNoneOfOneLonger) {
  const std::string request = R"({"jsonrpc":"2.0","method":"double","params":[1],"id":1})";
  EXPECT_EQ(m_dispatcher.handle(batchOf(dev::rpc::c_maxRpcBatchLength, request)),
            batchOf(dev::rpc::c_maxRpcBatchLength, R"({"id":1,"jsonrpc":"2.0","result":2})"));
  // Stops the test before m_batches[0] is read from an empty record.
  ASSERT_EQ(m_batches.size(), 1u);
  EXPECT_EQ(m_batches[0].size(), 100u);
  EXPECT_EQ(m_dispatcher.handle(batchOf(dev::rpc::c_maxRpcBatchLength + 1, request)),
            R"({"error":{"code":-32600,"data":"a batch holds at most 100 requests",)"
            R"("message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})");
  // Still one call, so the longer batch was refused before the handler saw any of it.
  EXPECT_EQ(m_batches.size(), 1u);
}

// Both kinds of method share one set of names, and the latest registration decides how a name is
// run.
TEST_F(BatchedDispatcherTest, AddAndAddBatchedReplaceEachOther) {
  const std::string body = R"({"jsonrpc":"2.0","method":"double","params":[3],"id":1})";
  // The batched handler would answer 6 for [3]; 0 shows the plain one has taken over.
  m_dispatcher.add("double", [](const Json::Value&, const CallContext&) { return Json::Value(0); });
  EXPECT_EQ(m_dispatcher.handle(body), R"({"id":1,"jsonrpc":"2.0","result":0})");
  m_dispatcher.addBatched("double",
                          [](const std::vector<const Json::Value*>& params, const CallContext&) {
                            // Answers left at their defaults are valid and come out as null
                            // results.
                            return std::vector<dev::rpc::BatchAnswer>(params.size());
                          });
  EXPECT_EQ(m_dispatcher.handle(body), R"({"id":1,"jsonrpc":"2.0","result":null})");
  EXPECT_TRUE(m_dispatcher.has("double"));
  // Ten plain methods plus three batched ones: replacing "double" twice neither added a name nor
  // lost one.
  EXPECT_EQ(m_dispatcher.methods().size(), 13u);
}

}  // namespace
