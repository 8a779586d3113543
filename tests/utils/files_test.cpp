/*
 * Checks the file and directory helpers in dev::utils against a real temporary directory, by what
 * ends up on disk as well as by return values. A TempDir comes first in each test, and LogCapture
 * is set up just before the call whose log output matters, so that the exact error text or
 * complete silence can be compared. Write failures are forced with FileSizeLimit, held only around
 * the write itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <functional>

#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "utils/utils.h"

namespace fs = boost::filesystem;
using namespace dev::utils;
using testsupport::FileSizeLimit;
using testsupport::LogCapture;
using testsupport::TempDir;

namespace {

TEST(Files, WriteThenReadRoundTripsEveryByte) {
  TempDir dir;
  // The explicit length keeps all 8 bytes; built from the pointer alone, the string would end at
  // the first zero and hold just "a".
  const std::string content("a\0b\r\n\xff\x00z", 8);  // embedded zeros, no final line end
  ASSERT_TRUE(writeFile(dir / "f.bin", content));
  EXPECT_EQ(readFile(dir / "f.bin"), content);
  EXPECT_EQ(fs::file_size(dir / "f.bin"), 8u);
}

TEST(Files, WriteTruncatesExistingFile) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "f", "a long first content"));
  // The second text must be shorter than the first: without truncation the file would read "shortg
  // first content".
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
  // This counts lines of every severity, so an extra warning fails too, and it guards the index
  // below.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].file, "utils.cpp");
}

TEST(Files, WriteErrorEscapesQuotesInPath) {
  TempDir dir;
  LogCapture log;
  const fs::path p = dir / "no\"pe" / "f";
  EXPECT_FALSE(writeFile(p, "x"));
  std::string escaped = p.string();
  // A path streamed by Boost is quoted with an ampersand as escape character, so no"pe appears in
  // the log as no&"pe.
  escaped.replace(escaped.find('"'), 1, "&\"");
  EXPECT_EQ(log.messages(google::GLOG_ERROR),
            std::vector<std::string>{"Unable to open file: \"" + escaped + "\""});
}

TEST(Files, ReadOfMissingFileIsEmptyAndSilent) {
  TempDir dir;
  LogCapture log;
  // The result is the same as for an empty file; readFile alone doesn't tell the two apart.
  EXPECT_EQ(readFile(dir / "nothing"), "");
  EXPECT_TRUE(log.lines().empty());
}

TEST(Files, ReadOfDirectoryIsEmptyAndSilent) {
  TempDir dir;
  LogCapture log;
  std::string out = "untouched";
  EXPECT_EQ(readFile(dir.path()), "");
  EXPECT_FALSE(tryReadFile(dir.path(), out));
  // errno must be read before another call can change it.
  EXPECT_EQ(errno, EISDIR);
  // On failure the caller's string keeps its old value rather than being cleared.
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(log.lines().empty());
}

TEST(Files, TryReadFileReadsEveryByte) {
  TempDir dir;
  const std::string content(70000, '\x5a');  // longer than one read
  ASSERT_TRUE(writeFile(dir / "f", content));
  std::string out;
  ASSERT_TRUE(tryReadFile(dir / "f", out));
  EXPECT_EQ(out, content);
}

// Every writer, with writes failing after 16 bytes: the result is false and
// an ERROR line names the file and the failed step.
TEST(Files, FailedWriteIsReportedByEveryWriter) {
  TempDir dir;
  const std::string content(64, 'a');
  struct Case {
    const char* name;
    // Wrapping each writer as a bool lets one loop cover replaceFile too, which returns a
    // FileWrite.
    std::function<bool(const fs::path&)> write;
  };
  const Case cases[] = {
      {"writeFile", [&](const fs::path& p) { return writeFile(p, content); }},
      {"writePrivateFile", [&](const fs::path& p) { return writePrivateFile(p, content); }},
      {"replaceFile",
       [&](const fs::path& p) { return replaceFile(p, content, 0644) == FileWrite::c_written; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / c.name;
    LogCapture log;
    bool written;
    {
      // The inner scope lifts the limit before the checks run; 64 bytes of content are well past
      // the 16 allowed.
      FileSizeLimit limit(16);
      written = c.write(p);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(log.messages(google::GLOG_ERROR),
              std::vector<std::string>{"Write of file \"" + p.string() +
                                       "\" failed (write): File too large"});
  }
}

TEST(Files, FailedReplaceKeepsTheOldContentAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path p = dir / "key";
  ASSERT_TRUE(writePrivateFile(p, "old key"));
  LogCapture log;
  bool written;
  {
    FileSizeLimit limit(16);
    written = writePrivateFile(p, std::string(64, 'b'));
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(readFile(p), "old key");
  // The directory is listed because a leftover temporary would not show in the content of the
  // target.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"key"});
}

TEST(Files, ReplaceFileAppliesModeAndReplacesContent) {
  TempDir dir;
  const fs::path p = dir / "pub";
  ASSERT_TRUE(writeFile(p, "a much longer old content"));
  ASSERT_EQ(replaceFile(p, "new", 0640), FileWrite::c_written);
  EXPECT_EQ(readFile(p), "new");
  // Only bits outside 0640 are refused, since the umask may take some away: 0600 passes, while
  // 0644 leaves 0004 and fails.
  EXPECT_EQ(testsupport::modeOf(p) & ~0640u, 0u);

  LogCapture log;
  // Cleared so that the ENOENT below can only come from this call. replaceFile leaves reporting a
  // failed open to its caller, whereas writePrivateFile logs it.
  errno = 0;
  EXPECT_EQ(replaceFile(dir / "missing" / "f", "x", 0600), FileWrite::c_notOpened);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(log.lines().empty());
}

TEST(Files, PrivateFileIsOwnerOnly) {
  TempDir dir;
  const fs::path p = dir / "secret";
  ASSERT_TRUE(writeFile(p, "old"));
  // Opens the old file to group and others, so the write has to narrow the mode and not merely
  // keep it.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read);
  ASSERT_TRUE(writePrivateFile(p, std::string("k\0y", 3)));
  EXPECT_EQ(readFile(p), std::string("k\0y", 3));
  EXPECT_EQ(testsupport::modeOf(p), 0600u);

  ASSERT_TRUE(writePrivateFile(dir / "fresh", "z"));
  EXPECT_EQ(testsupport::modeOf(dir / "fresh"), 0600u);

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
  // Only the start is compared, as the system's error text follows it; the size check then proves
  // that some text is there.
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
  // The nested directory shows that the listing stops at the first level and gives bare names.
  ASSERT_TRUE(makeDir(dir / "y" / "deeper"));
  std::vector<std::string> subs = getSubDirs(dir.path().string());
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(subs.begin(), subs.end());
  // The outer parentheses stop the macro from splitting its arguments at the comma inside the
  // braces.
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
