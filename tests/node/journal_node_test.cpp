// A running node's transaction journal: what sendTransaction answers is in
// the file, a restart pools it again (or drops what the chain carries), a
// damaged file does not stop the start, and the setting turns it off.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>

#include "db/DatabasePaths.h"
#include "node/TxJournal.h"
#include "tests/node/NodeNet.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawPeer.h"

namespace nodetest {
namespace {

using testsupport::eventually;
using testsupport::LogCapture;
using namespace std::chrono_literals;

constexpr auto c_wait = 10s;
// No height passes during a test: the node proposes nothing.
constexpr int c_longInterval = 3600;

// A file that is missing or can't be opened reads as an empty string, so an absent journal shows
// up in the tests as wrong contents or a wrong size, not as an exception.
std::string readFile(const boost::filesystem::path& p) {
  std::ifstream in(p.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The path hangs on the node's data directory and the genesis header hash, so it can be worked out
// whether or not the node is running.
boost::filesystem::path journalOf(const Net& net, int i) {
  return dev::db::DatabasePaths(net.configs[i].dataDir, net.genesis->header->getHash())
             .chainPath() /
         "transactions.journal";
}

// The newline before the name and the space after it make the whole name match at the start of a
// line, so a longer name that begins the same way is not taken for it. Gives the line without its
// newline, or an empty string when the metric is absent.
std::string metricLine(const Node& node, const std::string& name) {
  const std::string text = node.metricsText();
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return "";
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(NodeJournal, AnsweredTransactionIsInTheFileAndPooledAgainAfterARestart) {
  // The store has to be on disk, since an in-memory one gets no journal, and the long interval
  // keeps the transaction pending across the restart.
  Net net(1, 1, c_longInterval, dev::db::DatabaseKind::LevelDB);
  Node& node = net.start(0);
  auto transaction = makeTransaction(net.keys[1].get(), 1);
  ASSERT_EQ(call(node, "sendTransaction", params1(transaction->toJson()))["result"].asString(),
            transaction->hash.toString(true));
  // The header, then length and checksum before the transaction's sealed
  // encoding.
  const std::string file = readFile(journalOf(net, 0));
  const std::string sealed = transaction->toProtoString(true);
  ASSERT_EQ(file.size(), 16u + 8u + sealed.size());
  EXPECT_EQ(file.substr(0, 8), "TWTXJRNL");
  // Only the lowest of the four length bytes is compared, which is enough while the sealed
  // encoding is shorter than 256 bytes. The cast keeps a byte above 127 from turning negative.
  EXPECT_EQ(static_cast<unsigned char>(file[16]), sealed.size());
  EXPECT_EQ(file.substr(24), sealed);
  EXPECT_EQ(metricLine(node, "tarnwick_journal_appended_total"),
            "tarnwick_journal_appended_total 1");
  EXPECT_EQ(metricLine(node, "tarnwick_journal_records"), "tarnwick_journal_records 1");

  node.stop();
  // Capturing starts after the stop, so the messages checked below come from the second start.
  LogCapture log;
  node.start();
  EXPECT_TRUE(log.contains(
      "Transaction journal: reloaded 1, dropped 0 (in the chain already or failing their checks)"));
  EXPECT_EQ(node.status().pendingTransactions, 1u);
  EXPECT_EQ(
      call(node, "getTransaction", params1(transaction->hash.toString(true)))["result"]["pending"],
      Json::Value(true));
  EXPECT_EQ(metricLine(node, "tarnwick_journal_reloaded_total"),
            "tarnwick_journal_reloaded_total 1");
  EXPECT_EQ(metricLine(node, "tarnwick_journal_dropped_total"), "tarnwick_journal_dropped_total 0");
  // Written again at the start with what was pooled.
  EXPECT_EQ(readFile(journalOf(net, 0)), file);
}

TEST(NodeJournal, WhatTheChainCarriesIsDroppedAtARestart) {
  // An interval of 1 in place of c_longInterval lets the chain take the transaction in.
  Net net(1, 1, 1, dev::db::DatabaseKind::LevelDB);
  Node& node = net.start(0);
  auto transaction = makeTransaction(net.keys[1].get(), 2);
  const std::string hash = transaction->hash.toString(true);
  ASSERT_EQ(call(node, "sendTransaction", params1(transaction->toJson()))["result"].asString(),
            hash);
  // Stopping before the transaction has a block hash would leave it pending, and the restart would
  // then reload it instead of dropping it.
  ASSERT_TRUE(eventually(
      [&] { return call(node, "getTransaction", params1(hash))["result"].isMember("blockHash"); },
      c_wait));
  node.stop();
  LogCapture log;
  node.start();
  EXPECT_TRUE(log.contains(
      "Transaction journal: reloaded 0, dropped 1 (in the chain already or failing their checks)"));
  EXPECT_EQ(node.status().pendingTransactions, 0u);
  // Sixteen bytes are the header alone: the start wrote the file again without the dropped record.
  EXPECT_EQ(readFile(journalOf(net, 0)).size(), 16u);
}

TEST(NodeJournal, DamagedJournalIsMovedAsideAndTheNodeStarts) {
  Net net(1, 1, c_longInterval, dev::db::DatabaseKind::LevelDB);
  Node& node = net.start(0);
  // The first start lays out the data directory; the node is stopped before its journal is
  // overwritten from outside.
  node.stop();
  {
    std::ofstream out(journalOf(net, 0).string(), std::ios::binary | std::ios::trunc);
    out << "not a journal at all, and longer than a header";
  }
  LogCapture log;
  node.start();
  EXPECT_TRUE(boost::filesystem::exists(journalOf(net, 0).string() + ".damaged"));
  ASSERT_EQ(log.messages(google::GLOG_ERROR).size(), 1u);
  // The text is 46 bytes long and fails at the header, hence byte 0 and no records.
  EXPECT_EQ(log.messages(google::GLOG_ERROR)[0],
            "Transaction journal: " + journalOf(net, 0).string() +
                " is damaged at byte 0 of 46; moved aside to " + journalOf(net, 0).string() +
                ".damaged, starting with the 0 records read before it");
  // After the move the node has a working journal again, so a new transaction is answered as
  // usual.
  auto transaction = makeTransaction(net.keys[1].get(), 3);
  EXPECT_EQ(call(node, "sendTransaction", params1(transaction->toJson()))["result"].asString(),
            transaction->hash.toString(true));
}

TEST(NodeJournal, OffOrWithAnInMemoryStoreThereIsNoJournal) {
  // Each round changes one condition: first the setting is off with an on-disk store, then the
  // setting is on with an in-memory store.
  for (const bool off : {true, false}) {
    SCOPED_TRACE(off ? "journal off" : "in-memory store");
    Net net(1, 1, c_longInterval,
            off ? dev::db::DatabaseKind::LevelDB : dev::db::DatabaseKind::MemoryDB);
    net.configs[0].journal = !off;
    Node& node = net.start(0);
    auto transaction = makeTransaction(net.keys[1].get(), 4);
    EXPECT_EQ(call(node, "sendTransaction", params1(transaction->toJson()))["result"].asString(),
              transaction->hash.toString(true));
    // Checked after an answered transaction, so the file is not absent merely for want of
    // something to write. The metric is still listed, at 0.
    EXPECT_FALSE(boost::filesystem::exists(journalOf(net, 0)));
    EXPECT_EQ(metricLine(node, "tarnwick_journal_appended_total"),
              "tarnwick_journal_appended_total 0");
  }
}

}  // namespace
}  // namespace nodetest
