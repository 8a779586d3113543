// The serial link over a real pseudo-terminal: port settings, discovery, the
// request frames as the card receives them, and the link's behaviour under
// every fault the emulated card can make.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/GKey.h"
#include "crypto/qe_crypto_card/qe_crypto_card.h"
#include "crypto/qe_crypto_card/qe_key.h"
#include "tests/crypto/OpenSsl.h"
#include "tests/crypto_card/Emulated.h"
#include "tests/crypto_card/Hex.h"
#include "tests/support/LogCapture.h"

namespace {

using dev::crypto::CardBytes;
using dev::crypto::qe_crypto_card;
using dev::crypto::qe_crypto_card_connector;
using dev::crypto::qe_LinkTimeouts;
using dev::utils::bytes;
using std::chrono::milliseconds;
using testsupport::Emulated;
using testsupport::hexOf;
using testsupport::msSince;
using Clock = std::chrono::steady_clock;

// Known to the tests and loaded into the emulated card, so a signature made by the card can be
// checked outside it, with OpenSSL or a software key.
const char* const c_scalar = "1f2e3d4c5b6a798897a6b5c4d3e2f100112233445566778899aabbccddeeff01";

// A handle no card issued; the card answers with an error, which is enough
// to see the request it received.
const CardBytes c_handle = {1, 2, 3, 4, 5, 6, 7, 8};
// Command codes, for the emulated card's faults and the requests it saw.
constexpr uint8_t c_login = 1;
// The link's own resynchronisation uses this code too, so in a list of received requests it marks
// the places where the link put one in.
constexpr uint8_t c_random = 5;
constexpr uint8_t c_sign = 9;
constexpr uint8_t c_verify = 10;

// The command code is byte 3 of a frame, after 55 aa and 01, so every frame passed in must hold at
// least four bytes.
std::vector<int> codesOf(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<int> codes;
  for (const auto& frame : frames) codes.push_back(frame[3]);
  return codes;
}
// The bytes of c_handle as they appear in a frame; the two must be changed together.
const std::string c_handleHex = "0102030405060708";

// Sets the opposite of what the link needs, lets the link open the port, then reads the settings
// back. A setting the link forgot would still hold its old value and fail.
TEST(CardLink, PortSettingsReadBackThroughTheTerminal) {
  Emulated card;
  // Settings belong to the terminal and not to a descriptor, so what the link sets through the
  // device path can be read through this one.
  const int fd = card.emulator.slaveFd();
  // Start from a cooked, slow, parity line so every setting must be made.
  termios before;
  ASSERT_EQ(tcgetattr(fd, &before), 0);
  before.c_lflag |= ICANON | ECHO | ISIG;
  before.c_iflag |= ICRNL | IXON;
  before.c_oflag |= OPOST;
  before.c_cflag |= PARENB | CSTOPB;
  // Both differ from the zeros expected at the end, so a link that left them alone would be
  // caught.
  before.c_cc[VMIN] = 64;
  before.c_cc[VTIME] = 5;
  cfsetispeed(&before, B9600);
  cfsetospeed(&before, B9600);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);

  qe_crypto_card_connector link;
  link.openDevice(card.emulator.devicePath());
  ASSERT_TRUE(link.isOpen());
  termios tty;
  ASSERT_EQ(tcgetattr(fd, &tty), 0);
  EXPECT_EQ(cfgetispeed(&tty), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&tty), static_cast<speed_t>(B115200));
  // CSIZE masks a field of several bits, so the whole field is compared with CS8; a test for
  // nonzero would also accept other character sizes.
  EXPECT_EQ(tty.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tty.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(tty.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(tty.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tty.c_iflag & (ICRNL | IXON | ISTRIP | INLCR), 0u);
  EXPECT_EQ(tty.c_oflag & OPOST, 0u);
  // With VMIN and VTIME both zero a read returns at once with whatever has arrived, even nothing.
  EXPECT_EQ(tty.c_cc[VMIN], 0);
  EXPECT_EQ(tty.c_cc[VTIME], 0);
}

// Compares whole frames with hand-written ones: 55 aa, 01, the command code, 01, payload length,
// payload, checksum, aa 55, with numbers low byte first. The checksum is the inverted 16-bit sum
// of code, length and payload. For the destroy request that is 8 + 12 + 36 + 255 = 311 = 0x0137,
// inverted 0xfec8, sent as c8 fe.
TEST(CardLink, RequestFramesAsTheCardReceivesThem) {
  Emulated card;
  qe_crypto_card_connector link;
  link.openDevice(card.emulator.devicePath());
  const uint8_t data[] = {0xde, 0xad, 0xbe, 0xef};
  bytes<64> signature;
  // One nonzero byte at the end of each half makes the byte order visible: in the raw form each
  // 32-byte number starts with this byte, so the halves go out reversed.
  signature[31] = 1;
  signature[63] = 2;
  dev::crypto::HASH_TypeDef context{};
  // Four different bytes show that the context is sent in order; the rest stays zero and makes up
  // the 160 zero digits, or 80 bytes, expected below.
  context[0] = 0x11;
  context[1] = 0x22;
  context[2] = 0x33;
  context[3] = 0x44;
  const uint8_t abc[] = {'a', 'b', 'c'};

  struct Case {
    const char* name;
    std::function<CardBytes()> request;
    std::string expected;
  };
  const Case cases[] = {
      {"login", [&] { return dev::crypto::cc_login_api(&link, "admin", "123456"); },
       "55aa0101010b00 61646d696e 313233343536 b5fc aa55"},
      {"sign: slot, then algorithm, then length",
       [&] { return dev::crypto::cc_sm2_internal_sign_api(&link, c_handle, 2, data, 4); },
       "55aa0109011800" + c_handleHex + "02000000 01000000 04000000 deadbeef 7bfc aa55"},
      {"verify",
       [&] {
         return dev::crypto::cc_sm2_internal_verify_api(
             &link, c_handle, 2, data, 4, qe_crypto_card::sm2SignatureBytesToRaw(signature));
       },
       "55aa010a01ac00" + c_handleHex + "02000000 01000000 04000000 deadbeef 08000000 01" +
           std::string(62 + 80, '0') + "08000000 02" + std::string(62 + 72, '0') + "d3fb aa55"},
      {"hash update", [&] { return dev::crypto::hash_update(&link, c_handle, context, abc, 3); },
       "55aa0111016300" + c_handleHex + "11223344" + std::string(160, '0') +
           "03000000 616263 94fd aa55"},
      {"destroy every key", [&] { return dev::crypto::cc_destroy_key_api(&link, c_handle, 255); },
       "55aa0108010c00" + c_handleHex + "ff000000 c8fe aa55"},
  };
  // waitForRequests counts from the start of the emulator, so the number waited for grows with
  // each case. It is only a lower bound, as resynchronisations are counted too.
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call returns the answer frame whole, error answers included. Not being empty shows that
    // the card has answered, not that it accepted the handle.
    EXPECT_FALSE(c.request().empty());
    ASSERT_TRUE(card.emulator.waitForRequests(++count, milliseconds(2000)));
    // The last frame is taken, not the one at a fixed index, because the link may have sent a
    // resynchronisation before it. Both sides pass through hexOf so a mismatch prints as readable
    // text.
    EXPECT_EQ(hexOf(card.emulator.requests().back()), hexOf(testsupport::unhex(c.expected)));
  }
}

TEST(CardLink, PayloadTooLongForOneFrameIsRefused) {
  Emulated card;
  qe_crypto_card_connector link;
  link.openDevice(card.emulator.devicePath());
  // One byte more than the two-byte length field can hold: 65535 is the largest value, and 65536
  // would be cut to 0.
  const std::vector<uint8_t> big(65536, 0);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(dev::crypto::call(&link, big.data(), big.size(), "hash_update").empty());
  EXPECT_EQ(testsupport::capturedErrors(), "Request too long for one frame: 65536 bytes\n");
  // Eleven bytes of frame around an eight-byte handle. The login also shows that the refusal left
  // the link usable.
  EXPECT_EQ(dev::crypto::cc_login_api(&link, "admin", "123456").size(), 11u + 8);
  // The link's first resynchronisation, then the login: nothing of the
  // refused request.
  EXPECT_EQ(codesOf(card.emulator.requests()), (std::vector<int>{c_random, c_login}));
}

// An answer carries only a command code, so an answer to an earlier request with the same code
// would look right. The sequence here has requests that repeat a code, requests that change it and
// one that ends in an error, and the emulator's list shows where the link resynchronised.
TEST(CardLink, ResyncGoesBeforeARequestOnlyWhenTheLastAnswerCouldBeTakenForItsOwn) {
  Emulated emulated;
  ASSERT_TRUE(emulated.emulator.preloadKey(0, bytes<32>(c_scalar).data()));
  qe_crypto_card card(emulated.emulator.devicePath());
  const CardBytes handle = card.cc_login("admin", "123456");
  ASSERT_EQ(handle.size(), 8u);
  bytes<32> h;
  h[0] = 7;
  const CardBytes signature = card.cc_sm2_internal_sign(handle, 0, h.data(), 32);
  ASSERT_EQ(signature.size(), 148u);
  EXPECT_EQ(card.cc_sm2_internal_sign(handle, 0, h.data(), 32).size(), 148u);
  const CardBytes good = card.cc_sm2_internal_verify(handle, 0, h.data(), 32, signature);
  // A valid signature gives one zero byte, whereas a failed request gives no bytes at all.
  EXPECT_EQ(hexOf(good), "00");
  const uint8_t abc[] = {'a', 'b', 'c'};
  // Each hash is sent as three requests, codes 16, 17 and 18, so even the second hash starts with
  // a code other than the last one answered.
  EXPECT_EQ(card.cc_sm3_hash(handle, abc, 3).size(), 32u);
  EXPECT_EQ(card.cc_sm3_hash(handle, abc, 3).size(), 32u);
  testing::internal::CaptureStderr();
  // Slot 3 is empty: the card answers with an error, code 0.
  EXPECT_TRUE(card.cc_sm2_internal_sign(handle, 3, h.data(), 32).empty());
  // The error answer is 11 bytes of frame and a four-byte status, hence 15.
  EXPECT_EQ(testsupport::capturedErrors(), "Invaild frame: command 0, 15 bytes\n");
  EXPECT_EQ(hexOf(card.cc_sm2_internal_verify(handle, 0, h.data(), 32, signature)), "00");

  const auto requests = emulated.emulator.requests();
  // Once opened; before a sign that follows a sign; and before the request
  // after an error answer. Hash commands follow each other with codes that
  // differ.
  EXPECT_EQ(codesOf(requests),
            (std::vector<int>{c_random, c_login, c_sign, c_random, c_sign, c_verify, 16, 17, 18, 16,
                              17, 18, c_sign, c_random, c_verify}));
  // Each asks for a count other than the one before.
  EXPECT_EQ(hexOf(requests[0]), hexOf(testsupport::unhex("55aa 01 05 01 0400 01000000 f5ff aa55")));
  // Requests 3 and 13 are the other two c_random entries in the list above. As the count is also
  // the number of random bytes sent back, their answers are 13 and 14 bytes long and cannot be
  // mistaken for each other.
  EXPECT_EQ(hexOf(requests[3]), hexOf(testsupport::unhex("55aa 01 05 01 0400 02000000 f4ff aa55")));
  EXPECT_EQ(hexOf(requests[13]),
            hexOf(testsupport::unhex("55aa 01 05 01 0400 03000000 f3ff aa55")));
}

// Nine counts come from ten requests: one resynchronisation before the login, none before the
// first sign, and one before each of the eight signs that follow a sign. The ninth count shows the
// return to 1.
TEST(CardLink, ResyncCountsRunFromOneToEightAndAgain) {
  Emulated emulated;
  ASSERT_TRUE(emulated.emulator.preloadKey(0, bytes<32>(c_scalar).data()));
  qe_crypto_card card(emulated.emulator.devicePath());
  const CardBytes handle = card.cc_login("admin", "123456");
  bytes<32> h;
  // The first sign follows the login; each later one a sign.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(card.cc_sm2_internal_sign(handle, 0, h.data(), 32).size(), 148u);
  }
  std::vector<int> counts;
  for (const auto& request : emulated.emulator.requests()) {
    // The payload starts at byte 7 with the count, low byte first; the two lower bytes are enough
    // for counts up to 8.
    if (request[3] == c_random) counts.push_back(request[7] | (request[8] << 8));
  }
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 1}));
}

TEST(CardLink, EmulatedRandomSourceGivesAtMost256Bytes) {
  Emulated emulated;
  qe_crypto_card_connector link;
  link.openDevice(emulated.emulator.devicePath());
  // 256 as a four-byte number, low byte first: the largest count the emulated card accepts. The
  // next request asks for 257.
  const uint8_t most[] = {0x00, 0x01, 0x00, 0x00};
  const CardBytes answer = dev::crypto::call(&link, most, 4, "generate_rand");
  ASSERT_EQ(answer.size(), 11u + 256);
  // The first seven bytes end with the length, 00 01, which is 256 with the low byte first.
  EXPECT_EQ(hexOf(answer.data(), 7), "55aa0105010001");
  const uint8_t tooMany[] = {0x01, 0x01, 0x00, 0x00};
  // An error answer: code 0 and the status "malformed".
  EXPECT_EQ(hexOf(dev::crypto::call(&link, tooMany, 4, "generate_rand")),
            hexOf(testsupport::unhex("55aa 01 00 01 0400 04000000 f7ff aa55")));
}

TEST(CardLink, DiscoveryListsTheEntriesWithThePrefix) {
  testsupport::TempDir dir;
  // "tty" is shorter than the prefixes searched for, so it also covers a name that ends before the
  // prefix does.
  for (const char* name : {"ttyUSB0", "ttyS0", "ttyUSB1", "tty"}) {
    std::ofstream(dir / name) << "";
  }
  auto found = qe_crypto_card_connector::findDevicesWithPrefix(dir.path().string(), "ttyUSB");
  // A directory lists its entries in no fixed order, so they are sorted before the comparison.
  std::sort(found.begin(), found.end());
  const std::string base = dir.path().string() + "/";
  EXPECT_EQ(found, (std::vector<std::string>{base + "ttyUSB0", base + "ttyUSB1"}));
  // A directory given with its final slash must not yield paths with two slashes.
  EXPECT_EQ(qe_crypto_card_connector::findDevicesWithPrefix(dir.path().string() + "/", "ttyS"),
            std::vector<std::string>{base + "ttyS0"});
  // An empty prefix matches each of the four files, and the count shows that the entries "." and
  // ".." are not returned.
  EXPECT_EQ(qe_crypto_card_connector::findDevicesWithPrefix(dir.path().string(), "").size(), 4u);

  testing::internal::CaptureStderr();
  // A directory that cannot be read gives a message and an empty list; the caller is not stopped.
  EXPECT_TRUE(qe_crypto_card_connector::findDevicesWithPrefix(base + "missing", "tty").empty());
  EXPECT_EQ(testsupport::capturedErrors(),
            "Failed to open " + base + "missing: No such file or directory\n");
}

TEST(CardLink, PortSetupOnSomethingThatIsNoTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  testing::internal::CaptureStderr();
  // A pipe is a valid descriptor without terminal settings, so the setup fails at its first step,
  // reading them, and reports this by its return value.
  EXPECT_EQ(qe_crypto_card_connector::uart_for_mac_init(fds[0], 115200), -1);
  EXPECT_EQ(testsupport::capturedErrors(), "tcgetattr: Inappropriate ioctl for device\n");
  close(fds[0]);
  close(fds[1]);
}

TEST(CardLink, MissingDeviceEndsTheProcess) {
  // The death test runs in a fresh process: the directory must be the same
  // there.
  EXPECT_DEATH(qe_crypto_card_connector("/dev", "no-such-card-adapter"),
               "No matching devices found under /dev with prefix no-such-card-adapter");
}

TEST(CardLink, DeviceThatCannotBeOpenedLeavesTheLinkDown) {
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  testing::internal::CaptureStderr();
  qe_crypto_card_connector link;
  link.openDevice((dir / "ttyUSB9").string());
  EXPECT_FALSE(link.isOpen());
  const auto start = Clock::now();
  EXPECT_TRUE(dev::crypto::cc_login_api(&link, "admin", "123456").empty());
  // A request on a link that is down must return at once and not wait for an answer deadline.
  EXPECT_LT(msSince(start), 50);
  EXPECT_EQ(testsupport::capturedErrors(),
            "QE Crypto Card Serial Port Setup Failed: No such file or directory\n"
            "Crypto card link is down\n");
  // The attempt is written to the log while the failure goes to stderr, so each is checked where
  // it appears.
  EXPECT_TRUE(log.contains("Try to open: " + (dir / "ttyUSB9").string()));
}

// Two readers on one port would each take some of the bytes and neither would see whole answers,
// so the second connector must be turned away.
TEST(CardLink, TwoConnectorsNeverShareOnePort) {
  Emulated card;
  qe_crypto_card_connector first;
  first.openDevice(card.emulator.devicePath());
  testing::internal::CaptureStderr();
  qe_crypto_card_connector second;
  second.openDevice(card.emulator.devicePath());
  EXPECT_EQ(testsupport::capturedErrors(),
            "QE Crypto Card Serial Port Setup Failed: " + card.emulator.devicePath() +
                " is in use by another connector\n");
  EXPECT_TRUE(first.isOpen());
  EXPECT_FALSE(second.isOpen());
  // The refused attempt must leave the first connector's port and settings as they were, so a full
  // exchange is made on it.
  EXPECT_EQ(dev::crypto::cc_login_api(&first, "admin", "123456").size(), 11u + 8);
}

// A logged-in card on an emulator whose slot 0 holds a known key, with short
// deadlines.
class CardFaults : public ::testing::Test {
 protected:
  // The first value is the deadline for an answer and the last the quiet time after a failure. The
  // time limits in the tests below are derived from them.
  void SetUp() override { open({milliseconds(300), milliseconds(300), milliseconds(200)}); }

  // Tests that need other deadlines call this again after SetUp. It returns void because the
  // ASSERT macros require that.
  void open(qe_LinkTimeouts timeouts) {
    ASSERT_TRUE(emulated.emulator.preloadKey(0, bytes<32>(c_scalar).data()));
    const auto xy = emulated.emulator.slotPublicKey(0);
    std::copy(xy.begin(), xy.end(), slotKey.begin());
    // Any earlier card must be reset before this line. make_unique builds the new card before the
    // assignment destroys the old one, and the new connector would find the port still in use.
    card = std::make_unique<qe_crypto_card>(emulated.emulator.devicePath(), timeouts);
    handle = card->cc_login(testsupport::c_user, testsupport::c_pin);
    ASSERT_EQ(handle.size(), 8u);
  }

  // Signs h with slot 0; true when the answer is a signature of h by the
  // slot key, checked with OpenSSL.
  bool signsCorrectly(const bytes<32>& h) {
    const CardBytes answer = card->cc_sm2_internal_sign(handle, 0, h.data(), h.size());
    // A failed request gives an empty answer, so the size is checked before the bytes are
    // converted into a signature.
    if (answer.size() != 148) return false;
    testsupport::PKey pub(testsupport::publicKeyFromXY(testsupport::Curve::SM2, slotKey));
    return testsupport::verifyHash(testsupport::Curve::SM2, pub.key, h,
                                   qe_crypto_card::sm2SignatureRawToBytes(answer));
  }

  // Each fill value gives a different digest, so a signature left over from another request fails
  // the check.
  static bytes<32> digest(uint8_t fill) {
    bytes<32> h;
    for (auto& b : h) b = fill;
    return h;
  }

  // Declared before card: members are destroyed in reverse order, so the link closes while its
  // pseudo-terminal still exists.
  Emulated emulated;
  bytes<64> slotKey;
  std::unique_ptr<qe_crypto_card> card;
  CardBytes handle;
};

TEST_F(CardFaults, DamagedAnswerFailsAtOnceAndTheNextRequestWorks) {
  // Byte 20 lies in the payload, so the start, code, length and end of the frame stay intact. The
  // link receives a complete frame and can reject it without waiting for more.
  emulated.emulator.setFault({cardemu::Fault::FlipByte, 0, 20, 0});
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  EXPECT_TRUE(card->cc_sm2_internal_sign(handle, 0, digest(1).data(), 32).empty());
  // Below the 300 ms deadline, so a failure by timeout would not pass.
  EXPECT_LT(msSince(start), 250);
  // Reported by code and size, never by content.
  EXPECT_EQ(testsupport::capturedErrors(), "Invaild frame: command 9, 159 bytes\n");
  EXPECT_TRUE(signsCorrectly(digest(2)));
}

TEST_F(CardFaults, AnswersCutOrStretchedFailWithinTheDeadlineAndTheLinkRecovers) {
  struct Case {
    const char* name;
    cardemu::FaultSpec fault;
  };
  // The faults name c_sign because, from the second case on, a resynchronisation goes before the
  // sign and its answer must arrive undamaged.
  const Case cases[] = {
      {"dropped byte", {cardemu::Fault::DropByte, 0, 30, 0, c_sign}},
      {"byte inserted inside", {cardemu::Fault::InsertByte, 0, 30, 0x77, c_sign}},
      {"wrong length", {cardemu::Fault::WrongLength, 0, 0, 0, c_sign}},
      {"silence", {cardemu::Fault::Silence, 0, 0, 0, c_sign}},
  };
  uint8_t fill = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulated.emulator.setFault(c.fault);
    const auto start = Clock::now();
    EXPECT_TRUE(card->cc_sm2_internal_sign(handle, 0, digest(fill).data(), 32).empty());
    const long elapsed = msSince(start);
    // Unlike a flipped byte, these faults are not reported early: the link waits the full 300 ms
    // for a proper answer.
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 1000);
    // Signs a different digest from the failed request: in the first case digest 1 fails and
    // digest 2 must succeed. An answer to the failed request could not pass here.
    EXPECT_TRUE(signsCorrectly(digest(++fill)));
  }
}

TEST_F(CardFaults, NoiseAroundAnswersIsSkipped) {
  struct Case {
    const char* name;
    std::vector<uint8_t> noise;
    cardemu::FaultSpec fault;
  };
  // The first row holds 55 and aa without forming a start. The second has a real start but claims
  // 65535 bytes, for which the link must not wait. The third makes the answer begin 55 55 aa, so
  // the second 55 must still count as a start. The last pauses after 7 bytes, just behind the
  // length field.
  const Case cases[] = {
      {"stray bytes on the line", {0x00, 0x55, 0x13, 0xaa, 0xaa, 0x55}, {}},
      {"a start with an impossible length", {0x55, 0xaa, 0x01, 0x09, 0x01, 0xff, 0xff}, {}},
      {"a stray byte before the answer", {}, {cardemu::Fault::InsertByte, 0, 0, 0x55, c_sign}},
      {"an answer split with a pause", {}, {cardemu::Fault::Split, 50, 7, 0, c_sign}},
  };
  uint8_t fill = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.noise.empty()) emulated.emulator.injectRaw(c.noise);
    emulated.emulator.setFault(c.fault);
    EXPECT_TRUE(signsCorrectly(digest(fill++)));
  }
  // Skipped noise is not counted as a dropped answer; a count here would mean that some of it had
  // been read as a frame.
  EXPECT_EQ(card->link().droppedAnswers(), 0u);
}

TEST_F(CardFaults, SplitAnswerReportsWhatHasArrived) {
  // The pause comes after byte 7, when the length is already known. The link can therefore name
  // the full size, 148 + 11 = 159, before the rest arrives.
  emulated.emulator.setFault({cardemu::Fault::Split, 50, 7, 0});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(signsCorrectly(digest(1)));
  std::string out = testing::internal::GetCapturedStdout();
  // The receive thread prints its start line whenever the system first runs
  // it: before the capture, while it begins (only the line's end falls into
  // it), or, on a busy machine, after the request has already ended.
  const std::string start = "Start Receive Data\n";
  const size_t at = out.find(start);
  if (at != std::string::npos) {
    out.erase(at, start.size());
  } else if (out.compare(0, 1, "\n") == 0) {
    out.erase(0, 1);
  }
  EXPECT_EQ(out, "Received 7/159 bytes data\n");
}

TEST_F(CardFaults, LateAnswerIsNeverTakenForTheNextRequest) {
  // Arrives 150 ms after the request gave up, within the quiet period.
  emulated.emulator.setFault({cardemu::Fault::Delay, 450, 0, 0});
  // Gives up at 300 ms while the answer comes at 450 ms. The 200 ms of quiet last until about 500
  // ms, so the next request is not sent before the late answer is in.
  EXPECT_TRUE(card->cc_sm2_internal_sign(handle, 0, digest(1).data(), 32).empty());
  EXPECT_TRUE(signsCorrectly(digest(2)));
  // Exactly one: the late answer was read and thrown away, not left on the line.
  EXPECT_EQ(card->link().droppedAnswers(), 1u);
}

TEST_F(CardFaults, AnswerAlreadyOnTheLineIsNeverTakenForTheNextRequest) {
  EXPECT_TRUE(signsCorrectly(digest(1)));
  // A well-formed answer to a sign request that no request asked for.
  const auto forged = testsupport::unhex("55aa 01 09 01 0400 deadbeef bafc aa55");
  // Captured from here on: an idle link may drop the answer itself.
  testing::internal::CaptureStderr();
  emulated.emulator.injectRaw(forged);
  // Wait until it can be read from the line, or the idle link has dropped it.
  bool arrived = false;
  const auto start = Clock::now();
  while (!arrived && msSince(start) < 2000) {
    int pending = 0;
    // Either the bytes still wait unread on the terminal, or the idle link has already read and
    // dropped them. Both mean that the frame arrived before the next request.
    arrived = (ioctl(emulated.emulator.slaveFd(), FIONREAD, &pending) == 0 &&
               static_cast<size_t>(pending) >= forged.size()) ||
              card->link().droppedAnswers() > 0;
    if (!arrived) std::this_thread::sleep_for(milliseconds(1));
  }
  const bool good = signsCorrectly(digest(2));
  // Ends the capture before the ASSERT, which leaves the test when it fails and would otherwise
  // keep stderr captured.
  const std::string errors = testsupport::capturedErrors();
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(good);
  EXPECT_EQ(errors, "Dropped an answer no request waits for: command 9, 15 bytes\n");
  EXPECT_EQ(card->link().droppedAnswers(), 1u);
}

TEST_F(CardFaults, HangUpOfAnIdleLineIsNoticedWithoutARequest) {
  EXPECT_TRUE(signsCorrectly(digest(1)));
  testing::internal::CaptureStderr();
  emulated.emulator.hangUp();
  const auto start = Clock::now();
  // The loop waits up to 2 s so that a slow link ends in a failed check and not in an endless
  // test; the actual limit is the 500 ms checked after it.
  while (card->link().isOpen() && msSince(start) < 2000) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_LT(msSince(start), 500);
  EXPECT_FALSE(card->link().isOpen());
  EXPECT_TRUE(card->cc_sm2_internal_sign(handle, 0, digest(2).data(), 32).empty());
  // The loss is reported once, when it is noticed; the request made afterwards adds only the
  // second line.
  EXPECT_EQ(testsupport::capturedErrors(),
            "Crypto card link lost: the serial port hung up\nCrypto card link is down\n");
}

TEST_F(CardFaults, DuplicateAnswerIsDropped) {
  emulated.emulator.setFault({cardemu::Fault::Duplicate, 0, 0, 0});
  EXPECT_TRUE(signsCorrectly(digest(1)));
  ASSERT_TRUE(emulated.emulator.waitForAnswers(3, milliseconds(2000)));  // login, two copies
  // The emulator having written the second copy does not mean that the link has read it, so the
  // link gets up to 200 times 5 ms, one second, to drop it.
  for (int i = 0; i < 200 && card->link().droppedAnswers() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(card->link().droppedAnswers(), 1u);
  EXPECT_TRUE(signsCorrectly(digest(2)));
}

TEST_F(CardFaults, AnswerToAnotherCommandIsRejected) {
  // The answer keeps its content and its 159 bytes but carries the code 18 of a hash command, so
  // only the code shows that it does not belong to the sign.
  emulated.emulator.setFault({cardemu::Fault::WrongCode, 0, 0, 18});
  testing::internal::CaptureStderr();
  EXPECT_TRUE(card->cc_sm2_internal_sign(handle, 0, digest(1).data(), 32).empty());
  const std::string err = testsupport::capturedErrors();
  // Searches for the line within the output, so further messages about the failed request do not
  // matter.
  EXPECT_NE(err.find("Dropped an answer no request waits for: command 18, 159 bytes\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(signsCorrectly(digest(2)));
}

TEST_F(CardFaults, RequestIsNotWrittenWhenTheResyncBeforeItGetsNoAnswer) {
  struct Case {
    const char* name;
    cardemu::FaultSpec fault;
    std::string errors;
  };
  // Resynchronisations ask for 2, 4 and 6 bytes here: the answers are 13, 15
  // and 17 bytes long.
  const std::string outOfStep =
      "Crypto card link out of step: no answer to resynchronisation within 300 ms\n";
  // The counts 3 and 5 between those named above go to the good signs that open the second and
  // third cases. Byte 8 is in the payload, so the damaged answer can still be reported with its
  // code and size.
  const Case cases[] = {
      {"no answer", {cardemu::Fault::Silence, 0, 0, 0, c_random}, outOfStep},
      {"a damaged answer",
       {cardemu::Fault::FlipByte, 0, 8, 0, c_random},
       "Dropped an answer no request waits for: command 5, 15 bytes\n" + outOfStep},
      {"an answer with the code of the request that waits",
       {cardemu::Fault::WrongCode, 0, 0, c_sign, c_random},
       "Dropped an answer no request waits for: command 9, 17 bytes\n" + outOfStep},
  };
  uint8_t fill = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // After a sign, the next sign goes after a resynchronisation.
    EXPECT_TRUE(signsCorrectly(digest(fill++)));
    emulated.emulator.setFault(c.fault);
    const size_t before = emulated.emulator.requests().size();
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    EXPECT_TRUE(card->cc_sm2_internal_sign(handle, 0, digest(fill++).data(), 32).empty());
    const long elapsed = msSince(start);
    EXPECT_EQ(testsupport::capturedErrors(), c.errors);
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 1000);
    const auto requests = emulated.emulator.requests();
    // One new frame, and it is the resynchronisation: the sign itself never reached the card.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back()[3], c_random);
  }
  EXPECT_TRUE(signsCorrectly(digest(fill)));
}

TEST_F(CardFaults, HangUpFailsTheRequestAndEveryLaterOneAtOnce) {
  card.reset();
  handle.clear();
  // With a deadline of 5 s, a failure within 1 s can only come from noticing the hang-up.
  open({milliseconds(5000), milliseconds(1000), milliseconds(200)});
  emulated.emulator.setFault({cardemu::Fault::HangUp, 0, 0, 0});
  auto start = Clock::now();
  EXPECT_TRUE(card->cc_sm2_internal_sign(handle, 0, digest(1).data(), 32).empty());
  EXPECT_LT(msSince(start), 1000);
  EXPECT_FALSE(card->link().isOpen());
  testing::internal::CaptureStderr();
  start = Clock::now();
  EXPECT_TRUE(card->cc_sm3_hash(handle, digest(1).data(), 32).empty());
  EXPECT_LT(msSince(start), 50);
  EXPECT_EQ(testsupport::capturedErrors(), "Crypto card link is down\n");
  start = Clock::now();
  card.reset();
  // Destroying a card whose link is already lost must not wait for any deadline.
  EXPECT_LT(msSince(start), 100);
}

TEST_F(CardFaults, DestructionReleasesAWaitingRequest) {
  card.reset();
  handle.clear();
  open({milliseconds(5000), milliseconds(1000), milliseconds(200)});
  emulated.emulator.setFault({cardemu::Fault::Silence, 0, 0, 0});
  // Starts with a byte in it, so finding it empty at the end proves that the request returned and
  // gave nothing.
  CardBytes result = {1};
  const size_t before = emulated.emulator.requests().size();
  // The thread uses a plain pointer because reset changes the unique_ptr while the request is
  // still running.
  qe_crypto_card* shared = card.get();
  std::thread requester(
      [&] { result = shared->cc_sm2_internal_sign(handle, 0, digest(1).data(), 32); });
  // The sign request has reached the card, so the requester holds the card.
  ASSERT_TRUE(emulated.emulator.waitForRequests(before + 1, milliseconds(2000)));
  const auto start = Clock::now();
  card.reset();
  // Far below the 5 s deadline, so the waiting request was released by the destruction and did not
  // time out.
  EXPECT_LT(msSince(start), 500);
  // The result is written by the other thread and may be read only after this join.
  requester.join();
  EXPECT_TRUE(result.empty());
}

TEST_F(CardFaults, ConcurrentRequestsAreSerialisedAndAllCorrect) {
  card.reset();
  handle.clear();
  open({milliseconds(5000), milliseconds(1000), milliseconds(200)});
  constexpr int c_rounds = 15;
  std::atomic<int> good{0};
  // The two signers start at 0 and 100 with 15 rounds each, so they never share a digest, and an
  // answer delivered to the wrong thread fails its check.
  const auto signer = [&](uint8_t base) {
    for (int i = 0; i < c_rounds; ++i) {
      if (signsCorrectly(digest(static_cast<uint8_t>(base + i)))) ++good;
    }
  };
  const auto hasher = [&] {
    // SM3("abc").
    const std::string expected = "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0";
    const uint8_t abc[] = {'a', 'b', 'c'};
    for (int i = 0; i < c_rounds; ++i) {
      if (hexOf(card->cc_sm3_hash(handle, abc, 3)) == expected) ++good;
    }
  };
  std::thread a(signer, 0), b(signer, 100), c(hasher);
  a.join();
  b.join();
  c.join();
  // Two signers and a hasher with 15 rounds each: all 45 results must be right. The counter is
  // atomic because the three threads share it.
  EXPECT_EQ(good.load(), 3 * c_rounds);
  EXPECT_EQ(emulated.emulator.overlaps(), 0u);
  EXPECT_EQ(card->link().droppedAnswers(), 0u);
}

// The card-backed key after an answer that comes too late or twice: the next
// sign and verify give their own result, never the answer to the request
// before them, at the card's line speed and unpaced.
TEST(StaleAnswers, NextSignAndVerifyNeverTakeTheAnswerOfTheRequestBefore) {
  struct Case {
    const char* name;
    cardemu::FaultSpec fault;
    bool paced;
    // Whether the request that meets the fault gets its own answer.
    bool firstAnswered;
  };
  // Deadline 600 ms and quiet time 150 ms: an answer 900 ms after its
  // request comes when both have passed.
  const Case cases[] = {
      {"late past deadline and quiet", {cardemu::Fault::Delay, 900, 0, 0}, false, false},
      {"late past deadline and quiet, 115200 baud",
       {cardemu::Fault::Delay, 900, 0, 0},
       true,
       false},
      {"written twice", {cardemu::Fault::Duplicate, 0, 0, 0}, false, true},
      {"written twice, 115200 baud", {cardemu::Fault::Duplicate, 0, 0, 0}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own emulator and card, so no late answer or resynchronisation count
    // carries over to the next.
    Emulated emulated(cardemu::Options{"admin", "123456", "", "ttyUSB", 4, c.paced});
    ASSERT_TRUE(emulated.emulator.preloadKey(0, bytes<32>(c_scalar).data()));
    testsupport::PKey slot(
        testsupport::privateKeyFromScalar(testsupport::Curve::SM2, bytes<32>(c_scalar)));
    const auto signs = [&](const bytes<64>& signature, const bytes<32>& h) {
      return testsupport::verifyHash(testsupport::Curve::SM2, slot.key, h, signature);
    };
    qe_crypto_card card(emulated.emulator.devicePath(),
                        qe_LinkTimeouts{milliseconds(600), milliseconds(1000), milliseconds(150)});
    // Declared after the card it points to, so it is destroyed first.
    dev::crypto::LKey key(&card, "admin", "123456", 0);
    ASSERT_TRUE(key.loggedIn());
    testing::internal::CaptureStderr();

    bytes<32> h1;
    bytes<32> h2;
    h1[0] = 1;
    h2[0] = 2;
    cardemu::FaultSpec fault = c.fault;
    // Aimed at the sign answer; otherwise the fault could fall on the answer to a
    // resynchronisation.
    fault.command = c_sign;
    emulated.emulator.setFault(fault);
    const bytes<64> first = key.sign(h1);
    EXPECT_EQ(signs(first, h1), c.firstAnswered);
    const bytes<64> second = key.sign(h2);
    // Checked against both digests: a valid signature of h1 here would be the answer to the
    // request before.
    EXPECT_FALSE(signs(second, h1));
    EXPECT_TRUE(signs(second, h2));

    dev::crypto::GKey software;
    software.setPrivateKey(bytes<32>(c_scalar));
    // Made in software, because in the late cases the card's first signature never arrived.
    const bytes<64> good = software.sign(h1);
    bytes<64> flipped = good;
    // Byte 40 lies in the second half, so a single bit there makes the signature invalid while its
    // size stays the same.
    flipped[40] ^= 0x01;
    fault.command = c_verify;
    emulated.emulator.setFault(fault);
    EXPECT_EQ(key.verify(good, h1), c.firstAnswered);
    // The bad signature comes right after the good one on purpose: if the late or repeated answer
    // "valid" were taken for this request, it would be accepted. The next line checks the opposite
    // mix-up, a "not valid" carried over to a good signature.
    EXPECT_FALSE(key.verify(flipped, h1));
    EXPECT_TRUE(key.verify(good, h1));
    // Ends the capture so that the next case can start its own; the messages differ between the
    // cases and are not compared.
    testsupport::capturedErrors();
  }
}

}  // namespace
