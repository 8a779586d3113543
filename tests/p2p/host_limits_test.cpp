// A host's room for connections: pending handshakes per remote address, the
// dial budget, reserved places, and the renewal of its TLS certificate.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "crypto/SKey.h"
#include "p2p/host.h"
#include "p2p/peer_tls.h"
#include "tests/p2p/HostHarness.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawPeer.h"

namespace {

using namespace dev::p2p;
using p2ptest::fastOptions;
using p2ptest::HostHarness;
using p2ptest::testId;
using testsupport::eventually;
using testsupport::LogCapture;
using testsupport::RawPeer;

// Upper limit for waits that are expected to succeed; a passing run ends each of them as soon as
// its condition holds.
constexpr auto c_wait = std::chrono::seconds(10);

std::string enodeOf(int n) {
  return NodeInfo::calculateEnodeID(testId(n), "127.0.0.1", static_cast<uint16_t>(40000 + n),
                                    static_cast<uint16_t>(40000 + n));
}

// Fills the pending places with peers that connect and say nothing, checks that one more is turned
// away, then completes one handshake to show that its place is given back.
TEST(HostLimits, PendingHandshakesFromOneAddressStopAtTheirBound) {
  HostOptions o = fastOptions();
  o.handshakeStepTime = std::chrono::seconds(5);  // the silent ones stay pending
  // The count of 8 and the log text below are written out as literals, so a changed default has to
  // fail here first.
  ASSERT_EQ(o.maxPendingPerAddress, 8u);
  HostHarness h(testId(9), o);
  ASSERT_TRUE(h.host->start_network());
  LogCapture log;
  std::vector<RawPeer> silent;
  for (size_t i = 0; i < o.maxPendingPerAddress; ++i) {
    silent.push_back(RawPeer::connect(h.host->listenPort()));
    ASSERT_TRUE(silent.back().valid());
  }
  // A connect can succeed while the connection still sits in the listen backlog, so the test waits
  // until the host itself counts all eight.
  ASSERT_TRUE(eventually([&] { return h.host->pendingHandshakes() == 8; }, c_wait));
  // The ninth from the same address is closed at once, with a line.
  RawPeer ninth = RawPeer::connect(h.host->listenPort());
  // Two seconds is well below the five-second step time, so a ninth peer that was merely timed out
  // would fail this check.
  EXPECT_TRUE(ninth.waitClosed(std::chrono::seconds(2)));
  EXPECT_TRUE(eventually(
      [&] {
        return log.contains(
            "Refusing a connection from 127.0.0.1: 8 handshakes from that address are pending");
      },
      c_wait));
  // The refused connection took no place and pushed out none of the eight.
  EXPECT_EQ(8u, h.host->pendingHandshakes());
  // One of the eight handshaking: there is room again.
  ASSERT_TRUE(silent[0].handshake(enodeOf(1), c_wait));
  EXPECT_TRUE(eventually([&] { return h.host->havePeerSession(testId(1)); }, c_wait));
  // Seven are still silent, so this one is the eighth pending handshake and fits the bound.
  RawPeer again = RawPeer::connect(h.host->listenPort());
  EXPECT_TRUE(again.handshake(enodeOf(2), c_wait));
}

TEST(HostLimits, ReservedPeersFindRoomThatOthersAreRefused) {
  HostOptions o = fastOptions();
  o.outboundTarget = 1;
  o.inboundFactor = 1;  // more than one unreserved session refuses the next
  o.reserved = {testId(7)};
  HostHarness h(testId(9), o);
  ASSERT_TRUE(h.host->start_network());
  LogCapture log;
  RawPeer first = RawPeer::connect(h.host->listenPort());
  ASSERT_TRUE(first.handshake(enodeOf(1), c_wait));
  RawPeer second = RawPeer::connect(h.host->listenPort());
  ASSERT_TRUE(second.handshake(enodeOf(2), c_wait));  // 1 is not above 1
  // The next check depends on the number of sessions, so both must be registered before the third
  // peer arrives: 2 is above 1, and it is refused.
  ASSERT_TRUE(eventually([&] { return h.host->peerCount() == 2; }, c_wait));
  RawPeer third = RawPeer::connect(h.host->listenPort());
  EXPECT_FALSE(third.handshake(enodeOf(3), c_wait));
  EXPECT_TRUE(eventually(
      [&] {
        return log.contains(
            "Handshake failed, reason: Disconnect Requested, error: no room for node " +
            testId(3).toString(false) + " (2 sessions)");
      },
      c_wait));
  // The reserved peer still gets in (the accept-time bound leaves it room).
  RawPeer reserved = RawPeer::connect(h.host->listenPort());
  ASSERT_TRUE(reserved.handshake(enodeOf(7), c_wait));
  EXPECT_TRUE(eventually([&] { return h.host->havePeerSession(testId(7)); }, c_wait));
  // Two ordinary sessions and the reserved one; the third peer left nothing behind.
  EXPECT_EQ(3u, h.host->peerCount());
}

TEST(HostLimits, ReservedPeersAreDialledBeyondTheOutboundTarget) {
  HostOptions o = fastOptions();
  o.outboundTarget = 1;
  o.reserved = {testId(7)};
  HostHarness a(testId(9), o);
  HostHarness plainPeer(testId(1));
  HostHarness reservedPeer(testId(7));
  ASSERT_TRUE(a.host->start_network());
  ASSERT_TRUE(plainPeer.host->start_network());
  ASSERT_TRUE(reservedPeer.host->start_network());
  ASSERT_TRUE(a.host->addNode(plainPeer.host->enode()));
  // The ordinary peer has to fill the target of 1 first. If both nodes were added together, the
  // reserved one could take that place and the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return a.host->egressPeerCount() == 1; }, c_wait));
  ASSERT_TRUE(a.host->addNode(reservedPeer.host->enode()));
  EXPECT_TRUE(eventually([&] { return a.host->havePeerSession(testId(7)); }, c_wait));
  EXPECT_EQ(2u, a.host->egressPeerCount());
}

// Inbound and dialled handshakes have separate bounds but share one counter, so the expected
// totals are 2 inbound, then 2 + 1 = 3.
TEST(HostLimits, DialsHaveABudgetThatInboundConnectionsCannotUse) {
  HostOptions o = fastOptions();
  o.handshakeStepTime = std::chrono::seconds(5);
  o.maxPendingHandshakes = 2;
  o.maxPendingDials = 1;
  HostHarness h(testId(9), o);
  ASSERT_TRUE(h.host->start_network());
  // Inbound handshakes at their bound.
  std::vector<RawPeer> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(RawPeer::connect(h.host->listenPort()));
  ASSERT_TRUE(eventually([&] { return h.host->pendingHandshakes() == 2; }, c_wait));
  // A dial still goes out: its handshake waits for a listener that says
  // nothing.
  testsupport::RawListener first;
  testsupport::RawListener second;
  ASSERT_TRUE(h.host->addNode(
      NodeInfo::calculateEnodeID(testId(1), "127.0.0.1", first.port(), first.port())));
  RawPeer dialled = first.accept(c_wait);
  ASSERT_TRUE(dialled.valid());
  // Three exceeds maxPendingHandshakes, which shows that the dial was not held to the inbound
  // bound.
  ASSERT_TRUE(eventually([&] { return h.host->pendingHandshakes() == 3; }, c_wait));
  // A second dial past the budget is closed without a handshake.
  ASSERT_TRUE(h.host->addNode(
      NodeInfo::calculateEnodeID(testId(2), "127.0.0.1", second.port(), second.port())));
  // The TCP connection itself is made, so the listener can accept it; the budget shows only in the
  // close that follows.
  RawPeer past = second.accept(c_wait);
  ASSERT_TRUE(past.valid());
  EXPECT_TRUE(past.waitClosed(c_wait));
  // Still two inbound and one dial: the refused dial was not added to the count.
  EXPECT_EQ(3u, h.host->pendingHandshakes());
}

// Passes made-up times to renewIfDue, counted from madeAt, so both sides of the age limit are
// tested without waiting.
TEST(HostLimits, ACertificateIsRenewedOnceItIsADayOld) {
  dev::crypto::SKey key;
  ASSERT_TRUE(key.randomInit());
  std::string error;
  auto identity = TlsIdentity::create(&key, &error);
  ASSERT_TRUE(identity) << error;
  const std::string before = certificateDer(identity->certificate());
  const std::time_t made = identity->madeAt();
  // One second short of the limit nothing is replaced, yet the call returns true: the result does
  // not tell whether a renewal took place, so the certificate bytes are compared.
  EXPECT_TRUE(identity->renewIfDue(made + c_certificateRenewAge.count() - 1));
  EXPECT_EQ(before, certificateDer(identity->certificate()));
  // The limit is inclusive: at exactly the renewal age a new certificate is made.
  EXPECT_TRUE(identity->renewIfDue(made + c_certificateRenewAge.count()));
  ASSERT_NE(before, certificateDer(identity->certificate()));
  // The new certificate is checked at the same pretended time at which it was renewed.
  const CertificateResult r =
      checkPeerCertificate(identity->certificate(), &key, made + c_certificateRenewAge.count());
  EXPECT_TRUE(r.proven());
  // Renewal replaces the certificate but keeps the identity: the ID it proves is still the public
  // key of the same key.
  EXPECT_EQ(r.id, key.getPublicKey());
}

}  // namespace
