// Runs the built benchmark executable and checks what it prints and returns.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/classInstance.h"

namespace {

struct RunResult {
  int status;
  std::string out;
};

RunResult run(const std::string& args) {
  const std::string cmd = std::string(BENCHMARK_EXECUTABLE) + " " + args + " 2>/dev/null";
  RunResult r{-1, ""};
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  const int rc = ::pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty()) out.push_back(l);
  return out;
}

// The registry, in the order the benchmarks must run.
const std::vector<std::string> kRegistry = {
    "ztCodec_encode",      "secp256k1_sha256",   "cryptopp_sha256",  "gmssl_sm3",
    "secp256k1_signature", "cryptopp_signature", "gmssl_signature",  "secp256k1_verify",
    "cryptopp_verify",     "gmssl_verify",       "empty_block_json", "transaction_json",
    "vote_json",           "punish_json",        "storeBlock",       "empty_block_proto",
    "transaction_proto",   "vote_proto",         "punish_proto"};

TEST(BenchmarkDriver, UnknownFlagExitsWithStatusOneBeforeRunning) {
  const RunResult r = run("--benchmark_filtr=ztCodec_encode");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("ztCodec_encode"), std::string::npos) << r.out;
}

TEST(BenchmarkDriver, FilterRunsExactlyTheFramingBenchmark) {
  const RunResult r =
      run("--benchmark_filter=ztCodec_encode --benchmark_min_time=0.01 --benchmark_format=csv");
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> rows;
  for (const std::string& l : lines(r.out))
    if (l.rfind("\"", 0) == 0) rows.push_back(l.substr(0, l.find(',')));
  EXPECT_EQ(rows, std::vector<std::string>{"\"ztCodec_encode\""}) << r.out;
}

TEST(BenchmarkDriver, RegistersBenchmarksInRegistryOrder) {
  const RunResult r = run("--benchmark_list_tests=true");
  ASSERT_EQ(r.status, 0);
  const std::vector<std::string> listed = lines(r.out);
  // Groups that are not built yet are absent; the order of the rest is fixed.
  std::vector<std::string> expected;
  for (const std::string& name : kRegistry)
    for (const std::string& l : listed)
      if (l == name) expected.push_back(name);
  EXPECT_EQ(listed, expected);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), "ztCodec_encode");
}

TEST(CodecFixture, BuildsFreshDefaultCodec) {
  std::unique_ptr<dev::p2p::ZtTcpCodec> codec(classInstance::ztTcpCodecInstance());
  const uint8_t* h = codec->encode(nullptr, 13);
  EXPECT_EQ(std::vector<uint8_t>(h, h + 4), (std::vector<uint8_t>{0x76, 0x00, 0x00, 0x0D}));
  EXPECT_TRUE(codec->unpacking().empty());
  EXPECT_FALSE(codec->frameChannel.is_closed());
}

}  // namespace
