#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem.hpp>

#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "utils/utils.h"

namespace fs = boost::filesystem;
using namespace dev::utils;
using testsupport::LogCapture;
using testsupport::TempDir;

namespace {

TEST(Files, WriteThenReadRoundTripsEveryByte) {
  TempDir dir;
  const std::string content("a\0b\r\n\xff\x00z", 8);  // embedded zeros, no final line end
  ASSERT_TRUE(writeFile(dir / "f.bin", content));
  EXPECT_EQ(readFile(dir / "f.bin"), content);
  EXPECT_EQ(fs::file_size(dir / "f.bin"), 8u);
}

TEST(Files, WriteTruncatesExistingFile) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "f", "a long first content"));
  ASSERT_TRUE(writeFile(dir / "f", "short"));
  EXPECT_EQ(readFile(dir / "f"), "short");
}

TEST(Files, WriteIntoMissingDirectoryLogsQuotedPath) {
  TempDir dir;
  LogCapture log;
  const fs::path p = dir / "missing" / "f";
  EXPECT_FALSE(writeFile(p, "x"));
  EXPECT_EQ(log.messages(google::GLOG_ERROR),
            std::vector<std::string>{"Unable to open file: \"" + p.string() + "\""});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].file, "utils.cpp");
}

TEST(Files, WriteErrorEscapesQuotesInPath) {
  TempDir dir;
  LogCapture log;
  const fs::path p = dir / "no\"pe" / "f";
  EXPECT_FALSE(writeFile(p, "x"));
  std::string escaped = p.string();
  escaped.replace(escaped.find('"'), 1, "&\"");
  EXPECT_EQ(log.messages(google::GLOG_ERROR),
            std::vector<std::string>{"Unable to open file: \"" + escaped + "\""});
}

TEST(Files, ReadOfMissingFileIsEmptyAndSilent) {
  TempDir dir;
  LogCapture log;
  EXPECT_EQ(readFile(dir / "nothing"), "");
  EXPECT_TRUE(log.lines().empty());
}

TEST(Files, PrivateFileIsOwnerOnly) {
  TempDir dir;
  const fs::path p = dir / "secret";
  ASSERT_TRUE(writeFile(p, "old"));
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read);
  ASSERT_TRUE(writePrivateFile(p, std::string("k\0y", 3)));
  EXPECT_EQ(readFile(p), std::string("k\0y", 3));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(writePrivateFile(dir / "fresh", "z"));
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LogCapture log;
  EXPECT_FALSE(writePrivateFile(dir / "missing" / "f", "x"));
  EXPECT_EQ(log.messages(google::GLOG_ERROR).size(), 1u);
}

TEST(Dirs, MakeDirExistingReturnsTrue) {
  TempDir dir;
  EXPECT_TRUE(makeDir(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Dirs, MakeDirCreatesWholeChain) {
  TempDir dir;
  const fs::path p = dir / "a" / "b" / "c";
  EXPECT_TRUE(makeDir(p));
  EXPECT_TRUE(fs::is_directory(p));
}

TEST(Dirs, MakeDirWithFileInTheWayLogsAndFails) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "file", "x"));
  const fs::path p = dir / "file" / "sub";
  LogCapture log;
  EXPECT_FALSE(makeDir(p));
  const auto errors = log.messages(google::GLOG_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  const std::string prefix = "Create directory " + p.string() + " failed, error: ";
  EXPECT_EQ(errors[0].substr(0, prefix.size()), prefix);
  EXPECT_GT(errors[0].size(), prefix.size());
  EXPECT_EQ(log.lines()[0].file, "utils.cpp");
}

TEST(Dirs, GetSubDirsListsOnlyDirectories) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "a", ""));
  ASSERT_TRUE(writeFile(dir / "b", ""));
  ASSERT_TRUE(makeDir(dir / "x"));
  ASSERT_TRUE(makeDir(dir / "y" / "deeper"));
  std::vector<std::string> subs = getSubDirs(dir.path().string());
  std::sort(subs.begin(), subs.end());
  EXPECT_EQ(subs, (std::vector<std::string>{"x", "y"}));
}

TEST(Dirs, GetSubDirsOfMissingDirectoryLogs) {
  TempDir dir;
  const std::string missing = (dir / "missing").string();
  LogCapture log;
  EXPECT_TRUE(getSubDirs(missing).empty());
  EXPECT_EQ(log.messages(google::GLOG_ERROR),
            std::vector<std::string>{"Error opening directory: " + missing});
}

}  // namespace
