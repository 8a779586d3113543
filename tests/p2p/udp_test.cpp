// The UDP transport on loopback with ports the system picks.
#include "p2p/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "tests/support/LogCapture.h"

namespace {

using namespace dev::p2p;
using Clock = std::chrono::steady_clock;

// Copies the bytes into a buffer the package owns, so the string may be a temporary. The array
// deleter is needed because the memory comes from new[], while a shared_ptr to a single type would
// call plain delete.
udp_package packageOf(const std::string& bytes, const std::string& ip, uint16_t port) {
  std::shared_ptr<unsigned char> data(new unsigned char[bytes.size()],
                                      std::default_delete<unsigned char[]>());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  return udp_package{{data, static_cast<int>(bytes.size())}, ip, port};
}

// Pops one datagram within five seconds.
bool receive(UDP& udp, udp_package* out) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    // Waits in slices of 50 ms, so a datagram that does not come ends in false at the deadline and
    // not in an endless wait.
    if (udp.receiveChannel.pop_wait_for(*out, std::chrono::milliseconds(50)) ==
        boost::fibers::channel_op_status::success) {
      return true;
    }
  }
  return false;
}

std::string text(const udp_package& p) {
  return std::string(reinterpret_cast<const char*>(p.payload.first.get()), p.payload.second);
}

// Two transports that talk to each other. Port 0 lets the system choose, so test runs do not
// collide; the chosen number is read through port() once listening has started.
class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a.start_listening();
    b.start_listening();
    a.start_receiving();
    b.start_receiving();
  }
  UDP a{"127.0.0.1", 0};
  UDP b{"127.0.0.1", 0};
};

// The source port seen by b is the one a listens on, so a reply sent to it reaches a.
TEST_F(UdpTest, DatagramTravelsWithItsSource) {
  ASSERT_NE(a.port(), 0);
  ASSERT_NE(a.port(), b.port());
  ASSERT_TRUE(a.send(packageOf("hello", "127.0.0.1", b.port())));
  udp_package got;
  ASSERT_TRUE(receive(b, &got));
  EXPECT_EQ(text(got), "hello");
  EXPECT_EQ(got.ip, "127.0.0.1");
  EXPECT_EQ(got.port, a.port());
}

// The limit is inclusive: 10240 bytes pass, 10241 are dropped with an error line. send returns
// true for both, so its result means that the package was taken, not that it went out. The first
// datagram to arrive holds the y bytes, which shows the x one was left out.
TEST_F(UdpTest, DatagramSizeLimit) {
  testsupport::LogCapture log;
  ASSERT_TRUE(a.send(packageOf(std::string(c_maxDatagramSize + 1, 'x'), "127.0.0.1", b.port())));
  ASSERT_TRUE(a.send(packageOf(std::string(c_maxDatagramSize, 'y'), "127.0.0.1", b.port())));
  udp_package got;
  ASSERT_TRUE(receive(b, &got));
  EXPECT_EQ(got.payload.second, 10240);
  EXPECT_EQ(text(got), std::string(10240, 'y'));
  EXPECT_EQ(log.messages(google::GLOG_ERROR),
            std::vector<std::string>{"Package Too Large, size: 10241"});
}

TEST_F(UdpTest, EmptyAndOversizedDatagramsAreSkipped) {
  // A plain socket is used because UDP's own send side drops oversized packages, and the receiving
  // side is what is tested here.
  const int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(raw, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(b.port());
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const std::string big(c_maxDatagramSize + 1, 'z');
  // A datagram of length zero is valid in UDP, and sendto reports 0 bytes for it as success.
  ASSERT_EQ(::sendto(raw, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  ASSERT_EQ(::sendto(raw, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(big.size()));
  ASSERT_EQ(::sendto(raw, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
  ::close(raw);
  udp_package got;
  ASSERT_TRUE(receive(b, &got));
  EXPECT_EQ(text(got), "ping");
}

// A bad address must cost only its own package. Sending keeps the order, so once "after" has
// arrived the failed package has been dealt with, and both its standard output line and its log
// line can be checked. The Chinese text in the log says that sending failed and gives the cause.
TEST_F(UdpTest, UnsendableAddressIsLoggedAndSendingGoesOn) {
  testsupport::LogCapture log;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(a.send(packageOf("x", "not-an-address", 1234)));
  ASSERT_TRUE(a.send(packageOf("after", "127.0.0.1", b.port())));
  udp_package got;
  ASSERT_TRUE(receive(b, &got));
  EXPECT_EQ(text(got), "after");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unreadable address: 0\n");
  EXPECT_EQ(log.messages(google::GLOG_ERROR),
            std::vector<std::string>{"udp fd: " + std::to_string(a.fd) +
                                     ",发送失败，错误原因：Invalid argument, addr: "
                                     "not-an-address:1234"});
}

// After stop the descriptor is -1 and send answers false, so a late package is refused and not
// queued.
TEST(Udp, StopIsPromptEvenWithNobodyReadingAndReportsTheListeningPort) {
  testsupport::LogCapture log;
  UDP udp("127.0.0.1", 0);
  udp.start_listening();
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Listening on UDP port " + std::to_string(udp.port())});
  udp.start_receiving();
  // A datagram nobody pops keeps the receiving thread waiting on the channel.
  UDP sender("127.0.0.1", 0);
  sender.start_listening();
  sender.start_receiving();
  ASSERT_TRUE(sender.send(packageOf("stuck", "127.0.0.1", udp.port())));
  const auto started = Clock::now();
  udp.stop();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(udp.fd, -1);
  EXPECT_FALSE(udp.send(packageOf("late", "127.0.0.1", 1)));
}

// The address comes from a range reserved for documentation, which a host normally does not own,
// so bind fails. The process must end with this message on standard error; the dots are escaped
// because the text is matched as a regular expression.
TEST(UdpDeathTest, BindFailureEndsTheProcess) {
  EXPECT_DEATH(
      {
        UDP udp("192.0.2.1", 40000);
        udp.start_listening();
      },
      "Bind UDP port error: Cannot assign requested address\\. Address: 192\\.0\\.2\\.1:40000");
}

}  // namespace
