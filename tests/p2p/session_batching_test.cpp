// The bounds of the session's batched paths: frames whose payload is at and
// just past the size copied into the staging buffer, bursts larger than one
// write, and bodies at and just past the size read in place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p/session.h"
#include "tests/p2p/IoFixture.h"

using dev::p2p::Frame;
using dev::p2p::FrameReader;
using dev::p2p::Session;
using dev::p2p::SessionBuffer;
using dev::p2p::SessionLimits;
using p2ptest::buffer;
using p2ptest::IoThread;
using p2ptest::Recorder;
using testsupport::eventually;
using testsupport::RawListener;
using testsupport::RawPeer;
using namespace std::chrono_literals;

namespace {

// The frame of a message, written out by hand: 0x76, the 24-bit big-endian
// length of message and delimiter, the message, "\r\n".
std::string wire(const std::string& message) {
  const size_t l = message.size() + 2;
  std::string out;
  out += '\x76';
  out += static_cast<char>(l >> 16);
  out += static_cast<char>(l >> 8);
  out += static_cast<char>(l);
  return out + message + "\r\n";
}

std::string payload(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

struct BatchingTest : p2ptest::SessionFixture {};

TEST_F(BatchingTest, PayloadsAroundTheCopyLimitKeepTheirOrderAndBytes) {
  start();
  // 2048 bytes are copied into the staging buffer, 2049 are written from
  // their own array; small and large frames alternate within one write.
  const size_t sizes[] = {0, 1, 2047, 2048, 2049, 3, 2050, 100000, 2048, 5, 2049};
  std::string expected;
  int seed = 0;
  for (size_t n : sizes) {
    const std::string m = payload(n, seed++);
    ASSERT_TRUE(session->send(buffer(m)));
    expected += wire(m);
  }
  EXPECT_EQ(expected, peer.read(expected.size(), 10s).value_or("<short>"));
  ASSERT_TRUE(eventually([&] { return session->queuedBytes() == 0; }));
}

TEST_F(BatchingTest, BurstLargerThanOneWriteArrivesWhole) {
  start();
  // 4000 frames of 200 bytes: more than one staging buffer (256 KB) and more
  // than 64 pieces, so several writes follow one another.
  std::string expected;
  for (int i = 0; i < 4000; ++i) {
    const std::string m = payload(200, i);
    ASSERT_TRUE(session->send(buffer(m)));
    expected += wire(m);
  }
  EXPECT_EQ(expected.size(), 4000u * 206u);
  EXPECT_EQ(expected, peer.read(expected.size(), 10s).value_or("<short>"));
  ASSERT_TRUE(eventually([&] { return session->queuedBytes() == 0; }));
}

TEST_F(BatchingTest, QueuedBytesCountFramesNotYetWritten) {
  SessionLimits limits;
  peer.setReceiveBuffer(4096);
  start(limits);
  // The peer does not read: most of 8 MB stays queued, counted with six
  // bytes of header and delimiter per frame.
  const SessionBuffer chunk = buffer(std::string(1u << 20, 'q'));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(session->send(chunk));
  EXPECT_LE(session->queuedBytes(), 8u * ((1u << 20) + 6));
  EXPECT_GT(session->queuedBytes(), 4u << 20);
}

TEST_F(BatchingTest, BodiesAtAndPastTheChunkSizeAreReadWhole) {
  SessionLimits limits;
  limits.chunkSize = 64;
  start(limits);
  // A body of 64 bytes (the chunk size) and one of 65: whatever is missing
  // once a chunk is in is read into the frame's own buffer; each is followed
  // at once by a small frame.
  const std::string a = payload(62, 1), b = payload(63, 2), c = payload(5000, 3);
  ASSERT_TRUE(peer.send(wire(a) + wire("x") + wire(b) + wire("y") + wire(c) + wire("z")));
  ASSERT_TRUE(eventually([&] { return owner->count(owner->frames) == 6; }));
  std::lock_guard<std::mutex> l(owner->m);
  EXPECT_EQ(
      (std::vector<std::string>{a + "\r\n", "x\r\n", b + "\r\n", "y\r\n", c + "\r\n", "z\r\n"}),
      owner->frames);
}

std::vector<std::string> collect(FrameReader& reader, const std::string& bytes, bool* ok) {
  std::vector<std::string> out;
  *ok =
      reader.consume(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), [&](Frame&& f) {
        out.emplace_back(reinterpret_cast<const char*>(f.first.get()), f.second);
        return true;
      });
  return out;
}

TEST(FrameReaderInPlace, RestOfABodyIsWrittenWhereItBelongs) {
  FrameReader reader;
  bool ok = false;
  // Header announcing 10 bytes and the first 3 of them.
  EXPECT_TRUE(collect(reader,
                      std::string("\x76\x00\x00\x0a"
                                  "abc",
                                  7),
                      &ok)
                  .empty());
  EXPECT_TRUE(ok);
  EXPECT_EQ(7u, reader.buffered());
  auto span = reader.bodySpan();
  ASSERT_NE(nullptr, span.first);
  ASSERT_EQ(7u, span.second);
  std::vector<std::string> got;
  const FrameReader::Deliver keep = [&](Frame&& f) {
    got.emplace_back(reinterpret_cast<const char*>(f.first.get()), f.second);
    return true;
  };
  std::memcpy(span.first, "defg", 4);
  EXPECT_TRUE(reader.commitBody(4, keep));
  EXPECT_TRUE(got.empty());
  span = reader.bodySpan();
  ASSERT_EQ(3u, span.second);
  std::memcpy(span.first, "h\r\n", 3);
  EXPECT_TRUE(reader.commitBody(3, keep));
  EXPECT_EQ(std::vector<std::string>{"abcdefgh\r\n"}, got);
  // Between frames there is nothing to read in place, and chunks go on.
  EXPECT_EQ(nullptr, reader.bodySpan().first);
  EXPECT_EQ(0u, reader.buffered());
  EXPECT_EQ(std::vector<std::string>{"k\r\n"},
            collect(reader, std::string("\x76\x00\x00\x03k\r\n", 7), &ok));
  EXPECT_TRUE(ok);
}

TEST(FrameReaderInPlace, LargestBodyIsAllowedAndOnePastIsRejected) {
  FrameReader reader;
  bool ok = false;
  // 0xA00000 is the codec's maximum; its body waits for its bytes.
  EXPECT_TRUE(collect(reader, std::string("\x76\xa0\x00\x00", 4), &ok).empty());
  EXPECT_TRUE(ok);
  EXPECT_EQ(size_t{0xA00000}, reader.bodySpan().second);
  reader.reset();
  EXPECT_EQ(nullptr, reader.bodySpan().first);
  EXPECT_TRUE(collect(reader, std::string("\x76\xa0\x00\x01", 4), &ok).empty());
  EXPECT_FALSE(ok);
}

}  // namespace
