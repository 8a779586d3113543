// Peer sessions over TLS: what a certificate proves, and what hosts with and
// without TLS do with peers that prove something else, over real sockets.
#include "p2p/peer_tls.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "crypto/SKey.h"
#include "p2p/handshake.h"
#include "p2p/host.h"
#include "tests/p2p/HostHarness.h"
#include "tests/p2p/IoFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawPeer.h"

namespace {

using namespace dev::p2p;
using dev::crypto::SKey;
using dev::utils::bytes;
using p2ptest::HostHarness;
using testsupport::eventually;
using testsupport::LogCapture;
using namespace std::chrono_literals;

// Upper bound for the waits on sessions, log lines, frames and closes below. It only keeps a
// failing test from hanging; the one test about timing measures the elapsed time itself.
constexpr auto c_wait = std::chrono::seconds(10);

// A failed randomInit is reported but does not stop the test, because gtest's ASSERT macros cannot
// be used in a function that returns a value.
std::unique_ptr<SKey> freshKey() {
  auto key = std::make_unique<SKey>();
  EXPECT_TRUE(key->randomInit());
  return key;
}

// Builds the ID text for the expected messages. They are compared literally, so it has to match
// the form in which the handshake and certificate code print IDs.
std::string hexOf(const bytes<64>& id) { return id.toString(false); }

// A certificate made by hand: key, signer, binding bytes, validity.
struct Made {
  PkeyPtr key;
  X509Ptr cert;
};

// The default binding, the single byte 0x01, is a marker meaning "build a real binding here"; a
// different string goes into the certificate unchanged, and then bindingSigner and namedId are not
// used. Passing selfSigner makes a certificate signed by a key other than the one it carries.
Made certificateFor(SKey* bindingSigner, const bytes<64>& namedId, std::time_t notBefore,
                    std::time_t notAfter, EVP_PKEY* selfSigner = nullptr,
                    std::string binding = std::string("\x01", 1)) {
  Made m;
  m.key = makeCertificateKey();
  if (binding == std::string("\x01", 1)) {
    // The ID named, signed by bindingSigner (which may not own it).
    const bytes<64> signature = bindingSigner->sign(bindingDigest(m.key.get()));
    // Layout of a binding: 64 bytes of ID, then 64 bytes of signature, 128 in all. The signature
    // covers a digest of this certificate's own key, so a binding cannot be reused with another
    // certificate key.
    binding.assign(reinterpret_cast<const char*>(namedId.data()), 64);
    binding.append(reinterpret_cast<const char*>(signature.data()), 64);
  }
  m.cert = makeCertificate(m.key.get(), selfSigner ? selfSigner : m.key.get(), binding, notBefore,
                           notAfter);
  return m;
}

// owner is the node that certificates speak for, while other is only the key object handed to the
// checking functions. Keeping them apart shows that a proven ID comes from the certificate and not
// from the checker's key.
class PeerCertificate : public ::testing::Test {
 protected:
  std::unique_ptr<SKey> owner = freshKey();
  std::unique_ptr<SKey> other = freshKey();
  // Taken once per test, so that validity windows and check times are offsets from the same
  // instant.
  const std::time_t now = std::time(nullptr);
};

TEST_F(PeerCertificate, AnIdentityCertificateProvesItsNodeId) {
  std::string error;
  auto identity = TlsIdentity::create(owner.get(), &error);
  ASSERT_TRUE(identity) << error;
  // This first check goes through the encoded bytes, while the time checks below use the
  // certificate object, so both entry points are exercised.
  const std::string der = certificateDer(identity->certificate());
  const CertificateResult r = checkPeerCertificateDer(reinterpret_cast<const uint8_t*>(der.data()),
                                                      der.size(), other.get(), now);
  EXPECT_EQ(r.check, CertificateCheck::Proven);
  EXPECT_EQ(r.id, owner->getPublicKey());
  // Valid from an hour back to thirty days ahead.
  EXPECT_EQ(CertificateCheck::Proven,
            checkPeerCertificate(identity->certificate(), other.get(), now - 3600 + 5).check);
  // create() is not given `now` and may run slightly later, so the limits are probed with five
  // seconds to spare: now - 3595 is inside the window, now - 3605 is before it, and now + 2592005
  // is past the thirty days.
  EXPECT_EQ(CertificateCheck::NotYetValid,
            checkPeerCertificate(identity->certificate(), other.get(), now - 3600 - 5).check);
  EXPECT_EQ(
      CertificateCheck::Expired,
      checkPeerCertificate(identity->certificate(), other.get(), now + 30 * 24 * 3600 + 5).check);
}

// Each case spoils one property and leaves the others valid, so the text returned can be traced to
// that property. A new case should do the same, or its result will depend on the order in which
// the checks run.
TEST_F(PeerCertificate, CertificatesThatProveNothingAreNamedByWhatIsWrong) {
  const bytes<64> id = owner->getPublicKey();
  PkeyPtr stranger = makeCertificateKey();
  struct Case {
    const char* name;
    Made made;
    const char* text;
  };
  std::vector<Case> cases;
  cases.push_back({"binding signed by another key",
                   certificateFor(other.get(), id, now - 60, now + 3600),
                   nullptr});  // text names the ID, checked below
  // The window ran from two hours ago to one minute ago. The binding itself is correctly signed by
  // owner, which leaves the date as the only reason to refuse.
  cases.push_back({"expired", certificateFor(owner.get(), id, now - 7200, now - 60),
                   "the certificate has expired"});
  cases.push_back({"not yet valid", certificateFor(owner.get(), id, now + 600, now + 7200),
                   "the certificate is not yet valid"});
  cases.push_back({"signed by a key not its own",
                   certificateFor(owner.get(), id, now - 60, now + 3600, stranger.get()),
                   "the certificate's own signature does not verify"});
  cases.push_back({"no binding", certificateFor(owner.get(), id, now - 60, now + 3600, nullptr, ""),
                   "the certificate carries no node binding"});
  // The third byte is the length: 0x7f is 127, matching the 127 filler characters and one less
  // than the 128 bytes of ID and signature.
  cases.push_back({"binding one byte short",
                   certificateFor(owner.get(), id, now - 60, now + 3600, nullptr,
                                  std::string("\x04\x81\x7f", 3) + std::string(127, 'x')),
                   "the node binding is malformed"});
  // Here the length is right, 0x80 for 128 filler bytes, but the first byte is 0x0c instead of
  // 0x04, so the type is what gets rejected and not the size.
  cases.push_back({"binding not an octet string",
                   certificateFor(owner.get(), id, now - 60, now + 3600, nullptr,
                                  std::string("\x0c\x81\x80", 3) + std::string(128, 'x')),
                   "the node binding is malformed"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this stop, a certificate that could not be made would be checked as null and
    // reported as "no certificate", hiding the real cause.
    ASSERT_TRUE(c.made.cert);
    const CertificateResult r = checkPeerCertificate(c.made.cert.get(), other.get(), now);
    EXPECT_FALSE(r.proven());
    const std::string expected =
        c.text ? std::string(c.text) : "the node binding is not signed by node " + hexOf(id);
    EXPECT_EQ(certificateCheckText(r), expected);
  }
  // Well-formed DER, a sequence holding the integer 1, but not a certificate.
  const std::string junk = "\x30\x03\x02\x01\x01";
  EXPECT_EQ("the certificate is unreadable",
            certificateCheckText(checkPeerCertificateDer(
                reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), other.get(), now)));
  EXPECT_EQ("the peer presented no certificate",
            certificateCheckText(checkPeerCertificate(nullptr, other.get(), now)));
}

// 0x16 is the record type that opens a TLS handshake, and 'e' is the first letter of the enode URL
// sent as auth text. The match is case-sensitive: 'E' counts as neither.
TEST(FirstByte, TellsTlsFromThePlainAuthText) {
  EXPECT_EQ(FirstByte::Tls, classifyFirstByte(0x16));
  EXPECT_EQ(FirstByte::Plain, classifyFirstByte('e'));
  EXPECT_EQ(FirstByte::Other, classifyFirstByte(0x00));
  EXPECT_EQ(FirstByte::Other, classifyFirstByte('E'));
}

// A host with TLS bound to its own fresh node key.
struct TlsHost {
  // With tls false, options.tls stays unset and the host runs plain. Failures here are only
  // recorded, since a constructor cannot use ASSERT macros.
  explicit TlsHost(bool tls = true) : key(freshKey()) {
    HostOptions options = p2ptest::fastOptions();
    if (tls) {
      std::string error;
      identity = TlsIdentity::create(key.get(), &error);
      EXPECT_TRUE(identity) << error;
      options.tls = identity;
    }
    harness = std::make_unique<HostHarness>(key->getPublicKey(), options);
    EXPECT_TRUE(harness->host->start_network());
  }
  Host& host() { return *harness->host; }
  bytes<64> id() const { return key->getPublicKey(); }
  std::string enode() { return host().enode(); }

  // The order matters: members are destroyed in reverse, so the harness and its host go first,
  // while the identity and the key they were built from still exist.
  std::unique_ptr<SKey> key;
  std::shared_ptr<TlsIdentity> identity;
  std::unique_ptr<HostHarness> harness;
};

// The ID and the port need not belong together, which lets a test claim a node that does not
// listen there. The one port fills both port arguments.
std::string enodeAt(const bytes<64>& id, uint16_t port) {
  return NodeInfo::calculateEnodeID(id, "127.0.0.1", port, port);
}

// Only a dials, so b gains its session by accepting. The two ends finish the handshake
// independently, hence a wait on each before the sessions are dereferenced.
TEST(TlsHosts, TwoHostsProveEachOtherAndCarryFrames) {
  TlsHost a;
  TlsHost b;
  ASSERT_TRUE(a.host().addNode(b.enode()));
  ASSERT_TRUE(eventually([&] { return a.host().havePeerSession(b.id()); }, c_wait));
  ASSERT_TRUE(eventually([&] { return b.host().havePeerSession(a.id()); }, c_wait));
  EXPECT_TRUE((*a.host().peerSession(b.id()))->outbound);
  EXPECT_FALSE((*b.host().peerSession(a.id()))->outbound);
  // Frames run inside TLS both ways.
  auto tx = std::make_shared<dev::core::Transaction>();
  a.host().broadcast(std::vector<std::shared_ptr<dev::core::Transaction>>{tx});
  std::pair<SessionPtr, std::shared_ptr<dev::core::Transaction>> got;
  ASSERT_EQ(boost::fibers::channel_op_status::success,
            b.harness->transactions.pop_wait_for(got, c_wait));
  // A transaction arrives paired with the session that delivered it, which ties the frame to the
  // identity proven by a's certificate.
  EXPECT_EQ(got.first->remoteId(), a.id());
}

// Here b's certificate is valid; the dial fails only because the ID it proves differs from the one
// in the dialled URL. The capture is declared before the hosts, so it outlives them.
TEST(TlsHosts, ADialThatReachesAnotherNodeFails) {
  LogCapture log;
  TlsHost a;
  TlsHost b;
  auto claimed = freshKey();
  // The URL names a node that is not the one listening there.
  ASSERT_TRUE(a.host().addNode(enodeAt(claimed->getPublicKey(), b.host().listenPort())));
  const std::string line = "Handshake failed, reason: Protocol Error, error: dialled node " +
                           hexOf(claimed->getPublicKey()) + " but its certificate proves node " +
                           hexOf(b.id());
  EXPECT_TRUE(eventually([&] { return log.contains(line); }, c_wait));
  EXPECT_EQ(0u, a.host().peerCount());
  EXPECT_FALSE(b.host().havePeerSession(claimed->getPublicKey()));
}

// Dials `target` with its own identity and auth text, by hand.
struct HandDialler {
  // Declared first and so destroyed last, after the handshake and the recorder that are used on
  // its thread.
  p2ptest::IoThread io;
  std::shared_ptr<p2ptest::Recorder> owner = std::make_shared<p2ptest::Recorder>();
  std::shared_ptr<Handshake> handshake;

  // `expected` is the ID the dialler demands of the listener, and `auth` is what it says about
  // itself; they are separate so that a test can lie in one only. The auth text is set before the
  // handshake starts, and a null identity leaves the socket plain.
  void dial(uint16_t port, TlsIdentity* identity, const bytes<64>& expected,
            const std::string& auth) {
    owner->auth = auth;
    io.run([&] {
      boost::asio::ip::tcp::socket s(io.io);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
      auto socket = std::make_shared<TCPSocket>(std::move(s));
      if (identity) socket->enableTls(*identity);
      handshake = std::make_shared<Handshake>(owner, socket, expected);
      handshake->start();
      return 0;
    });
  }
};

TEST(TlsHosts, AnEnodeUrlNamingAnotherIdThanTheProvenOneFails) {
  LogCapture log;
  TlsHost b;
  auto outsider = freshKey();
  auto victim = freshKey();
  std::string error;
  auto identity = TlsIdentity::create(outsider.get(), &error);
  ASSERT_TRUE(identity) << error;
  HandDialler d;
  // The dialler rightly expects b, so its own side has no reason to refuse. The lie is in the auth
  // text, which names the victim while the certificate proves the outsider.
  d.dial(b.host().listenPort(), identity.get(), b.id(), enodeAt(victim->getPublicKey(), 40000));
  const std::string line =
      "Handshake failed, reason: Protocol Error, error: the enode URL names node " +
      hexOf(victim->getPublicKey()) + " but the certificate proves node " +
      hexOf(outsider->getPublicKey());
  EXPECT_TRUE(eventually([&] { return log.contains(line); }, c_wait));
  EXPECT_EQ(0u, b.host().peerCount());
  // The state is read through io.run, on the thread that runs the handshake, and not directly from
  // the test thread.
  EXPECT_TRUE(eventually(
      [&] { return d.io.run([&] { return d.handshake->state(); }) == Handshake::Failed; }, c_wait));
}

TEST(TlsHosts, CertificatesThatProveNothingAreRefusedWithTheirReason) {
  TlsHost b;
  auto outsider = freshKey();
  const std::time_t now = std::time(nullptr);
  const bytes<64> victimId = freshKey()->getPublicKey();
  struct Case {
    const char* name;
    Made made;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"an ID signed by another key",
                   certificateFor(outsider.get(), victimId, now - 60, now + 3600),
                   "the node binding is not signed by node " + hexOf(victimId)});
  cases.push_back({"expired",
                   certificateFor(outsider.get(), outsider->getPublicKey(), now - 7200, now - 60),
                   "the certificate has expired"});
  cases.push_back({"malformed binding",
                   certificateFor(outsider.get(), outsider->getPublicKey(), now - 60, now + 3600,
                                  nullptr, std::string(40, 'm')),
                   "the node binding is malformed"});
  // Not const, because the certificate and key are moved out of the case. The same listener serves
  // all cases, so a refusal must leave it able to judge the next connection.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so that a line logged for an earlier one cannot satisfy the wait.
    LogCapture log;
    std::string error;
    // An identity is expected even from a bad certificate: the refusal has to come from the remote
    // host, not from building the identity.
    auto identity = TlsIdentity::withCertificate(outsider.get(), std::move(c.made.cert),
                                                 std::move(c.made.key), &error);
    ASSERT_TRUE(identity) << error;
    HandDialler d;
    d.dial(b.host().listenPort(), identity.get(), b.id(), enodeAt(outsider->getPublicKey(), 40000));
    const std::string line =
        "Handshake failed, reason: Protocol Error, error: peer certificate refused: " + c.text;
    EXPECT_TRUE(eventually([&] { return log.contains(line); }, c_wait));
    EXPECT_EQ(0u, b.host().peerCount());
  }
}

// The mirror of the test above: the listener holds the expired certificate and the dialler must
// refuse. The harness is built directly because TlsHost would create a valid identity of its own.
TEST(TlsHosts, ADiallerRefusesAListenerWhoseCertificateProvesNothing) {
  LogCapture log;
  auto listenerKey = freshKey();
  const std::time_t now = std::time(nullptr);
  Made expired =
      certificateFor(listenerKey.get(), listenerKey->getPublicKey(), now - 7200, now - 60);
  std::string error;
  auto bad = TlsIdentity::withCertificate(listenerKey.get(), std::move(expired.cert),
                                          std::move(expired.key), &error);
  ASSERT_TRUE(bad) << error;
  HostOptions options = p2ptest::fastOptions();
  options.tls = bad;
  HostHarness b(listenerKey->getPublicKey(), options);
  ASSERT_TRUE(b.host->start_network());
  TlsHost a;
  ASSERT_TRUE(a.host().addNode(b.host->enode()));
  EXPECT_TRUE(eventually(
      [&] {
        return log.contains(
            "Handshake failed, reason: Protocol Error, error: peer certificate refused: the "
            "certificate has expired");
      },
      c_wait));
  EXPECT_EQ(0u, a.host().peerCount());
}

// Exactly one side has TLS in each case. The expected line is worded from the listener's point of
// view: "this node" is the listener, "the peer" the dialler.
TEST(TlsHosts, PlainAndTlsRefuseEachOtherBothWays) {
  struct Case {
    const char* name;
    bool diallerTls;
    const char* line;
  };
  const Case cases[] = {
      {"plain dialler, TLS listener", false,
       "Handshake failed, reason: Protocol Error, error: the peer speaks plain, this node requires "
       "TLS (peer-security = tls)"},
      {"TLS dialler, plain listener", true,
       "Handshake failed, reason: Protocol Error, error: the peer speaks TLS, this node runs "
       "peer-security = plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TlsHost listener(!c.diallerTls);
    TlsHost dialler(c.diallerTls);
    ASSERT_TRUE(dialler.host().addNode(listener.enode()));
    EXPECT_TRUE(eventually([&] { return log.contains(c.line); }, c_wait));
    EXPECT_EQ(0u, listener.host().peerCount());
    EXPECT_EQ(0u, dialler.host().peerCount());
  }
}

// The identity is valid in itself but belongs to a different key than the ID given to the host.
// The mismatch must surface at construction, before any network is started.
TEST(TlsHosts, AHostRefusesAnIdentityOfAnotherNode) {
  auto key = freshKey();
  auto other = freshKey();
  std::string error;
  HostOptions options = p2ptest::fastOptions();
  options.tls = TlsIdentity::create(other.get(), &error);
  ASSERT_TRUE(options.tls) << error;
  EXPECT_THROW(HostHarness(key->getPublicKey(), options), std::invalid_argument);
}

TEST(TlsHosts, ASilentConnectionIsClosedAfterOneStep) {
  LogCapture log;
  TlsHost b;
  testsupport::RawPeer silent = testsupport::RawPeer::connect(b.host().listenPort());
  ASSERT_TRUE(silent.valid());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.waitClosed(c_wait));
  const auto took = std::chrono::steady_clock::now() - start;
  // This is the real limit: one handshake step plus half a second of slack for scheduling.
  EXPECT_LT(took, p2ptest::fastOptions().handshakeStepTime + 500ms);
  // "Success" is the text of an error code holding no error, as the timer and not the socket ended
  // the handshake. The log is searched once without waiting, so the line must be written by the
  // time the peer sees the close.
  EXPECT_TRUE(log.contains("Handshake failed, reason: Timeout, error: Success"));
}

}  // namespace
