/*
 * Checks the codec that cuts a TCP byte stream into frames, each made of the byte 0x76, a 24-bit
 * big-endian length and the payload. Bytes enter a ring buffer through addToBuffer and leave as
 * frames through unpacking; decode joins both steps and pushes each frame into frameChannel. That
 * push waits for a reader, so tests that send whole frames through decode pop them on another
 * thread or close the channel first. The rest call the two steps directly, which lets them look at
 * the ring between chunks. Size limits, recovery after bad headers, memory use and the pacing of
 * log lines are covered as well.
 */
#include "p2p/codec/ztTcpCodec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/HeapPeak.h"
#include "tests/support/LogCapture.h"
#include "utils/LogLimiter.h"

using dev::p2p::Frame;
using dev::p2p::ZtTcpCodec;
using testsupport::LogCapture;

namespace {

// Writes the length by hand and not through the codec, so that an error in its encoder cannot hide
// one in its decoder. Example: 10485761 is 0xA00001 and becomes A0 00 01 after the magic byte.
std::vector<uint8_t> header(uint8_t magic, uint32_t len) {
  return {magic, static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(len)};
}

// The payload follows the header directly: "ok" becomes 76 00 00 02 6F 6B.
std::vector<uint8_t> frame(const std::string& payload) {
  std::vector<uint8_t> out = header(0x76, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Takes the length from the frame, so zero bytes and line ends in the payload are kept.
std::string text(const Frame& f) {
  return std::string(reinterpret_cast<const char*>(f.first.get()), f.second);
}

// Pops frames from the codec's channel on its own thread until the channel
// closes; the codec must be destroyed (or the channel closed) to end it.
class Collector {
 public:
  explicit Collector(ZtTcpCodec& codec) : m_codec(codec) {
    // Started in the constructor body, when the mutex, the condition and the list already exist
    // for the thread to use.
    m_thread = std::thread([this] {
      Frame f;
      while (m_codec.frameChannel.pop(f) == boost::fibers::channel_op_status::success) {
        // The lock is taken only after a pop has returned, so frames() is not held up while the
        // thread waits for the next frame.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.push_back(text(f));
        m_changed.notify_all();
      }
    });
  }
  ~Collector() {
    // Closing the channel ends the pop loop; without it the join would wait for good. The codec is
    // still used here, so it has to be declared before its Collector.
    m_codec.frameChannel.close();
    m_thread.join();
  }
  // Returns what has arrived so far without waiting, which is how a test checks that nothing has
  // been delivered yet.
  std::vector<std::string> frames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
  }
  // The frames once n have arrived (a push returns when the pop took the
  // frame, slightly before it is recorded here), or after 10 s.
  std::vector<std::string> frames(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_frames.size() >= n; });
    return m_frames;
  }

 private:
  ZtTcpCodec& m_codec;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_frames;
  std::thread m_thread;
};

void feed(ZtTcpCodec& codec, const std::vector<uint8_t>& bytes) {
  codec.decode(bytes.data(), bytes.size());
}

// The payload pointer is not needed for the header, so null is passed. Only the low 24 bits of the
// length are written: 16777216 is 2 to the power of 24, so its header equals that of an empty
// frame.
TEST(ZtTcpCodec, EncodeWritesMagicAndBigEndianLength) {
  ZtTcpCodec codec;
  struct Case {
    size_t len;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {13, {0x76, 0x00, 0x00, 0x0D}},       {0, {0x76, 0x00, 0x00, 0x00}},
      {16777216, {0x76, 0x00, 0x00, 0x00}},  // bits above 23 are dropped
      {0x0A0000, {0x76, 0x0A, 0x00, 0x00}}, {16777215, {0x76, 0xFF, 0xFF, 0xFF}},
      {0x010203, {0x76, 0x01, 0x02, 0x03}},
  };
  for (const Case& c : cases) {
    const uint8_t* h = codec.encode(nullptr, c.len);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 4), c.bytes) << c.len;
    const uint8_t* h2 = codec.encodeSizeToHeader(c.len);
    // Both calls return the same buffer inside the codec, so a header has to be used or copied
    // before the next one is encoded.
    EXPECT_EQ(h, h2);
    EXPECT_EQ(std::vector<uint8_t>(h2, h2 + 4), c.bytes) << c.len;
  }
}

TEST(ZtTcpCodec, ResetZeroesHeaderBuffer) {
  ZtTcpCodec codec;
  const uint8_t* h = codec.encode(nullptr, 13);
  codec.reset();
  // The pointer from encode still shows the codec's own buffer, so the reset can be seen through
  // it.
  EXPECT_EQ(std::vector<uint8_t>(h, h + 4), std::vector<uint8_t>(4, 0));
}

TEST(ZtTcpCodec, DecodeHeaderToSize) {
  ZtTcpCodec codec;
  const uint8_t good[] = {0x76, 0x01, 0x02, 0x03};
  const uint8_t bad[] = {0x77, 0x00, 0x00, 0x05};
  EXPECT_EQ(codec.decodeHeaderToSize(nullptr), 0u);
  // 0x010203 is 1 * 65536 + 2 * 256 + 3 = 66051. A null pointer and a wrong first byte both give
  // 0.
  EXPECT_EQ(codec.decodeHeaderToSize(good), 66051u);
  EXPECT_EQ(codec.decodeHeaderToSize(bad), 0u);
}

TEST(ZtTcpCodec, FrameSplitOverChunksIsDeliveredOnceAfterItsLastByte) {
  ZtTcpCodec codec;
  const std::vector<uint8_t> bytes = frame("hello, frame");
  // Every split point, including inside the header.
  for (size_t cut1 = 1; cut1 < bytes.size(); cut1 += 3) {
    // The frame has 16 bytes and the cuts fall at 1, 4, 7, 10 and 13: inside the header, right
    // behind it and within the payload. The ring must be empty at the start of each round, or a
    // leftover would shift the next frame.
    auto parts = codec.unpacking();
    ASSERT_TRUE(parts.empty());
    ASSERT_TRUE(codec.addToBuffer(bytes.data(), cut1));
    EXPECT_TRUE(codec.unpacking().empty()) << cut1;
    ASSERT_TRUE(codec.addToBuffer(bytes.data() + cut1, bytes.size() - cut1));
    auto frames = codec.unpacking();
    ASSERT_EQ(frames.size(), 1u) << cut1;
    EXPECT_EQ(text(frames[0]), "hello, frame");
    EXPECT_TRUE(codec.unpacking().empty());
  }

  // The same through decode and the channel, one byte at a time.
  Collector collector(codec);
  for (uint8_t b : bytes) {
    // Runs before each byte goes in, the last one included, so a frame delivered too early would
    // show here.
    EXPECT_TRUE(collector.frames().empty());
    codec.decode(&b, 1);
  }
  EXPECT_EQ(collector.frames(1), std::vector<std::string>{"hello, frame"});
}

// The empty frame in the middle must neither be skipped nor end the unpacking, and the line end in
// the third must survive, since only the length marks where a payload stops.
TEST(ZtTcpCodec, TwoFramesInOneChunkArriveInOrder) {
  ZtTcpCodec codec;
  Collector collector(codec);
  std::vector<uint8_t> chunk = frame("first");
  const std::vector<uint8_t> second = frame("");
  const std::vector<uint8_t> third = frame("third\r\n");
  chunk.insert(chunk.end(), second.begin(), second.end());
  chunk.insert(chunk.end(), third.begin(), third.end());
  feed(codec, chunk);
  EXPECT_EQ(collector.frames(3), (std::vector<std::string>{"first", "", "third\r\n"}));
}

// The non-null pointer lets a receiver tell an empty payload from a Frame that was never filled.
TEST(ZtTcpCodec, EmptyPayloadIsNonNullFrame) {
  ZtTcpCodec codec;
  const std::vector<uint8_t> bytes = frame("");
  ASSERT_TRUE(codec.addToBuffer(bytes.data(), bytes.size()));
  auto frames = codec.unpacking();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].first, nullptr);
  EXPECT_EQ(frames[0].second, 0u);
}

// A wrong first byte throws away everything behind it; the codec does not search for the next
// 0x76. Had the trailing 0x76 stayed in the ring, it would have become the header of the next
// chunk with the length bytes 76 00 00, and the codec would have waited for 7,733,248 bytes.
// Frames cut before the fault are still returned.
TEST(ZtTcpCodec, WrongFirstByteResetsBufferButKeepsEarlierFrames) {
  ZtTcpCodec codec;
  LogCapture log;
  std::vector<uint8_t> chunk = frame("ok");
  chunk.push_back(0x41);
  chunk.push_back(0x76);
  ASSERT_TRUE(codec.addToBuffer(chunk.data(), chunk.size()));
  auto frames = codec.unpacking();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(text(frames[0]), "ok");
  EXPECT_EQ(log.messages(google::GLOG_INFO),
            std::vector<std::string>{"wrong header, reset buffer"});
  EXPECT_EQ(log.lines()[0].file, "ztTcpCodec.cpp");
  // The ring is empty again: the next chunk parses from its start.
  const std::vector<uint8_t> next = frame("next");
  ASSERT_TRUE(codec.addToBuffer(next.data(), next.size()));
  frames = codec.unpacking();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(text(frames[0]), "next");
}

// The length is one above the limit and is judged from the header alone, without waiting for the
// payload. The extra byte behind it has to go too, or the next frame would start with a wrong
// byte.
TEST(ZtTcpCodec, LengthAboveLimitIsRejected) {
  ZtTcpCodec codec;
  LogCapture log;
  std::vector<uint8_t> h = header(0x76, 10485761);
  h.push_back(1);
  ASSERT_TRUE(codec.addToBuffer(h.data(), h.size()));
  EXPECT_TRUE(codec.unpacking().empty());
  EXPECT_EQ(log.messages(google::GLOG_INFO),
            std::vector<std::string>{"data too large, size: 10485761, reset buffer"});
  // The ring was emptied: a fresh frame decodes.
  const std::vector<uint8_t> next = frame("x");
  ASSERT_TRUE(codec.addToBuffer(next.data(), next.size()));
  EXPECT_EQ(codec.unpacking().size(), 1u);
}

// The ring holds 10,485,764 bytes, just the largest payload plus its four-byte header. A full ring
// must not be taken for an empty one, and after the frame is cut all of it must be free again.
TEST(ZtTcpCodec, LargestFrameFillsTheRingAndIsDelivered) {
  ZtTcpCodec codec;
  LogCapture log;
  std::vector<uint8_t> bytes = header(0x76, 10485760);
  bytes.resize(4 + 10485760, 0xAB);
  // The differing last byte shows that the payload was copied to its very end.
  bytes.back() = 0xCD;
  // In two chunks, so the ring ends exactly full.
  ASSERT_TRUE(codec.addToBuffer(bytes.data(), 3));
  EXPECT_TRUE(codec.unpacking().empty());
  ASSERT_TRUE(codec.addToBuffer(bytes.data() + 3, bytes.size() - 3));
  auto frames = codec.unpacking();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].second, 10485760u);
  EXPECT_EQ(frames[0].first.get()[0], 0xAB);
  EXPECT_EQ(frames[0].first.get()[10485759], 0xCD);
  EXPECT_TRUE(log.lines().empty());
  // Nothing is left over.
  EXPECT_TRUE(codec.unpacking().empty());
  const std::vector<uint8_t> next = frame("after");
  ASSERT_TRUE(codec.addToBuffer(next.data(), next.size()));
  EXPECT_EQ(codec.unpacking().size(), 1u);
}

// The huge chunk would fit an empty ring, but five bytes are already held. It is refused as a
// whole: nothing of it is written and the partial frame stays, so "b" and "c" still complete
// "abc".
TEST(ZtTcpCodec, ChunkLargerThanFreeSpaceIsDiscarded) {
  ZtTcpCodec codec;
  const std::vector<uint8_t> partial = {0x76, 0x00, 0x00, 0x03, 'a'};
  ASSERT_TRUE(codec.addToBuffer(partial.data(), partial.size()));
  std::vector<uint8_t> huge(10485764, 0);
  EXPECT_FALSE(codec.addToBuffer(huge.data(), huge.size()));
  const std::vector<uint8_t> rest = {'b', 'c'};
  ASSERT_TRUE(codec.addToBuffer(rest.data(), rest.size()));
  auto frames = codec.unpacking();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(text(frames[0]), "abc");
}

// A pointer to a real byte with length 0 shows that the length decides what is read. Had 0x41 gone
// in, the next frame would have been lost to a header fault.
TEST(ZtTcpCodec, DecodeOfNothingDeliversNothing) {
  ZtTcpCodec codec;
  const uint8_t b = 0x41;
  codec.decode(&b, 0);
  const std::vector<uint8_t> f = frame("z");
  ASSERT_TRUE(codec.addToBuffer(f.data(), f.size()));
  EXPECT_EQ(codec.unpacking().size(), 1u);  // the 0x41 never entered the ring
}

// Six bytes are the header and "ab". Without the reset the codec would still want four more
// payload bytes and would take them from the header of the second copy.
TEST(ZtTcpCodec, ResetDropsPartialFrame) {
  ZtTcpCodec codec;
  const std::vector<uint8_t> bytes = frame("abcdef");
  ASSERT_TRUE(codec.addToBuffer(bytes.data(), 6));
  codec.reset();
  ASSERT_TRUE(codec.addToBuffer(bytes.data(), bytes.size()));
  auto frames = codec.unpacking();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(text(frames[0]), "abcdef");
}

// Decoding runs on another thread so that a blocked push shows up as a timeout. Both frames leave
// the ring although nobody receives them.
TEST(ZtTcpCodec, ClosedChannelDropsFramesWithoutBlocking) {
  ZtTcpCodec codec;
  codec.frameChannel.close();
  std::vector<uint8_t> chunk = frame("one");
  const std::vector<uint8_t> two = frame("two");
  chunk.insert(chunk.end(), two.begin(), two.end());
  auto done = std::async(std::launch::async, [&] { feed(codec, chunk); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(codec.unpacking().empty());
}

// A chunk of many empty frames: when the first frame reaches the consumer,
// the others are still bytes in the ring, not a list of frames built ahead.
TEST(ZtTcpCodec, FramesAreHandedOnAsTheyAreCut) {
  ZtTcpCodec codec;
  constexpr size_t n = 1000;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < n; ++i) {
    const std::vector<uint8_t> h = header(0x76, 0);
    bytes.insert(bytes.end(), h.begin(), h.end());
  }
  std::thread reader([&] { feed(codec, bytes); });
  Frame first;
  ASSERT_EQ(codec.frameChannel.pop(first), boost::fibers::channel_op_status::success);
  EXPECT_EQ(first.second, 0u);
  // At most one more frame is cut and waiting in a push.
  const std::vector<Frame> rest = codec.unpacking();
  // The closing must come before the join, because it releases the push the reading thread may be
  // waiting in.
  codec.frameChannel.close();
  reader.join();
  EXPECT_GE(rest.size(), n - 2);
  EXPECT_LE(rest.size(), n - 1);
}

// A ring filled with frames of one payload length, then unpacked: the list
// of frames must cost a small multiple of the bytes (the ring itself is
// allocated at construction).
TEST(ZtTcpCodec, RingOfTinyFramesUnpacksWithinEightTimesItsBytes) {
  struct Case {
    size_t payload;
    size_t frames;  // as many as fit in the 10,485,764-byte ring
  };
  // 10,485,764 / 4 gives 2,621,441 empty frames with no byte left; with one payload byte,
  // 10,485,764 / 5 gives 2,097,152 and four bytes stay free.
  for (const Case c : {Case{0, 2621441}, Case{1, 2097152}}) {
    SCOPED_TRACE(c.payload);
    ZtTcpCodec codec;
    std::vector<uint8_t> bytes;
    bytes.reserve((c.payload + 4) * c.frames);
    for (size_t i = 0; i < c.frames; ++i) {
      bytes.push_back(0x76);
      bytes.push_back(0x00);
      bytes.push_back(0x00);
      bytes.push_back(static_cast<uint8_t>(c.payload));
      // The low byte of the index serves as payload, so frames that are swapped or lost show up in
      // the samples below.
      if (c.payload == 1) bytes.push_back(static_cast<uint8_t>(i));
    }
    ASSERT_TRUE(codec.addToBuffer(bytes.data(), bytes.size()));
    std::vector<Frame> frames;
    size_t peak = 0;
    {
      // The measured scope holds only the unpacking, so the input vector and the ring do not
      // count. The frames are kept outside it because they are checked afterwards.
      testsupport::HeapPeak heap;
      frames = codec.unpacking();
      peak = heap.peakGrowth();
    }
    ASSERT_EQ(frames.size(), c.frames);
    for (size_t i : {size_t(0), size_t(1), c.frames / 2, c.frames - 1}) {
      EXPECT_NE(frames[i].first, nullptr);
      ASSERT_EQ(frames[i].second, c.payload);
      if (c.payload == 1) {
        EXPECT_EQ(frames[i].first.get()[0], static_cast<uint8_t>(i));
      }
    }
    EXPECT_TRUE(codec.unpacking().empty());  // every byte was taken
    if (testsupport::HeapPeak::available()) {
      std::printf("peak heap growth: %.2f times the %zu bytes\n",
                  static_cast<double>(peak) / static_cast<double>(bytes.size()), bytes.size());
      // Eight times the bytes allows about 32 bytes of heap for an empty frame and 40 for a
      // one-byte frame, list and payloads together.
      EXPECT_LT(peak, 8 * bytes.size());
    }
  }
}

// Frames come out in the order they went in, whether the ring then ends in the middle of a frame
// or at a wrong byte. The started frame stays in the ring between two calls and is finished by the
// next chunk.
TEST(ZtTcpCodec, FramesAfterAFaultOrBeforeAnUnfinishedFrameKeepTheirOrder) {
  ZtTcpCodec codec;
  std::vector<uint8_t> bytes = frame("ab");
  for (uint8_t b : frame("")) bytes.push_back(b);
  for (uint8_t b : frame("cde")) bytes.push_back(b);
  const std::vector<uint8_t> unfinished = {0x76, 0x00, 0x00, 0x03, 'x'};
  bytes.insert(bytes.end(), unfinished.begin(), unfinished.end());
  ASSERT_TRUE(codec.addToBuffer(bytes.data(), bytes.size()));
  std::vector<Frame> frames = codec.unpacking();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(text(frames[0]), "ab");
  EXPECT_EQ(text(frames[1]), "");
  EXPECT_NE(frames[1].first, nullptr);
  EXPECT_EQ(text(frames[2]), "cde");
  // The unfinished frame completes with its last two bytes.
  const std::vector<uint8_t> last = {'y', 'z', 0x41};
  // Only two of the three bytes are passed on, so 0x41 stays out and "xyz" is complete without a
  // fault.
  ASSERT_TRUE(codec.addToBuffer(last.data(), 2));
  frames = codec.unpacking();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(text(frames[0]), "xyz");
  // A wrong byte after a complete frame: the frame, then the line.
  LogCapture log;
  std::vector<uint8_t> then = frame("q");
  then.push_back(0x41);
  ASSERT_TRUE(codec.addToBuffer(then.data(), then.size()));
  frames = codec.unpacking();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(text(frames[0]), "q");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"wrong header, reset buffer"});
  EXPECT_TRUE(codec.unpacking().empty());
}

// A peer that keeps sending bad frame headers writes a few lines a minute,
// then one line that says how many were held back.
TEST(ZtTcpCodec, FaultLinesArePacedPerPeerAndKind) {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // The limiter is shared by the whole process, and this clock refers to a local variable. It has
  // to be put back before the test ends, or later log calls would read a variable that is gone.
  dev::utils::LogLimiter::global().setClock([&] { return now; });
  LogCapture log;
  ZtTcpCodec codec;
  const uint8_t wrong[] = {0x41};
  const std::vector<uint8_t> tooLarge = header(0x76, 10485761);
  {
    dev::utils::LogPeerScope peer("10.0.0.9");
    // Of eight wrong headers five are written and three held back; of six oversized lengths five
    // are written and one held back. Each kind has its own count. None of these inputs completes a
    // frame, so decode has nothing to push and needs no reader.
    for (int i = 0; i < 8; ++i) codec.decode(wrong, 1);
    for (int i = 0; i < 6; ++i) codec.decode(tooLarge.data(), tooLarge.size());
  }
  {
    dev::utils::LogPeerScope other("10.0.0.10");
    // The other peer has a count of its own, so its first line is written although the same kind
    // is being held back for the first peer.
    codec.decode(wrong, 1);
  }
  // Once the minute has passed, the next fault of each kind is written again, and the number held
  // back for that peer and kind comes just ahead of it.
  now += std::chrono::seconds(60);
  {
    dev::utils::LogPeerScope peer("10.0.0.9");
    codec.decode(wrong, 1);
    codec.decode(tooLarge.data(), tooLarge.size());
  }
  dev::utils::LogLimiter::global().setClock(dev::utils::LogLimiter::steadyNow);
  const std::string tooLargeLine = "data too large, size: 10485761, reset buffer";
  const std::vector<std::string> expected = {
      "wrong header, reset buffer",
      "wrong header, reset buffer",
      "wrong header, reset buffer",
      "wrong header, reset buffer",
      "wrong header, reset buffer",
      tooLargeLine,
      tooLargeLine,
      tooLargeLine,
      tooLargeLine,
      tooLargeLine,
      "wrong header, reset buffer",
      "wrong frame header from 10.0.0.9: 3 similar lines held back",
      "wrong header, reset buffer",
      "frame too large from 10.0.0.9: 1 similar lines held back",
      tooLargeLine,
  };
  EXPECT_EQ(log.messages(google::GLOG_INFO), expected);
  for (const auto& line : log.lines()) EXPECT_EQ(line.file, "ztTcpCodec.cpp");
}

}  // namespace
