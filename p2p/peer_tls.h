// TLS 1.3 identities of peer sessions: a certificate whose key speaks for a
// node ID, and the check of a peer's certificate that yields the proven ID.
//
// Each node makes, at start, an ephemeral P-256 key and a self-signed X.509
// certificate for it. The certificate carries one extension of its own
// (c_nodeBindingOid, not critical) whose value is the DER encoding of an
// OCTET STRING of 128 bytes, the node binding:
//
//   bytes 0..63    the node ID (the node key's public key, as in enode URLs)
//   bytes 64..127  the node key's signature (r then s, low s) over
//                  SHA-256(c_bindingContext || SubjectPublicKeyInfo DER of
//                  the certificate's key)
//
// so that only the holder of the node key can make a certificate that names
// its ID. A peer's certificate is accepted when it parses, is valid at the
// moment of checking (notBefore <= now < notAfter), verifies under its own
// key, carries exactly one well-formed binding, and the binding's signature
// verifies under the ID it names. TLS itself proves that the peer holds the
// certificate's key (CertificateVerify). docs/peer-protocol.md gives the
// whole exchange byte by byte.
//
// Thread safety: TlsIdentity's context is used on the host's I/O thread
// (renew() too); create() and the free functions may run on any thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "crypto/KeyFace.h"
#include "utils/bytes.h"

namespace dev {
namespace p2p {

// The extension's object identifier (a UUID arc, no registration needed).
constexpr char c_nodeBindingOid[] = "2.25.185914580046591301602610567378418956909";
// What the binding's digest starts with, before the key's DER bytes.
constexpr char c_bindingContext[] = "tarnwick node binding v1";
constexpr size_t c_nodeBindingLength = 128;
// A certificate's validity starts this long before it is made (clock skew
// between nodes) and ends c_certificateLifetime after it is made; a host
// makes a new one once its certificate is c_certificateRenewAge old.
constexpr std::chrono::seconds c_certificateBackdate{3600};
constexpr std::chrono::seconds c_certificateLifetime{30 * 24 * 3600};
constexpr std::chrono::seconds c_certificateRenewAge{24 * 3600};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The outcome of checking a peer's certificate.
enum class CertificateCheck {
  Proven,
  NoCertificate,
  Unreadable,
  NotYetValid,
  Expired,
  BadSelfSignature,
  NoBinding,
  MalformedBinding,
  BadBindingSignature,
};

struct CertificateResult {
  CertificateCheck check = CertificateCheck::NoCertificate;
  // The ID the binding names (also when its signature fails); zero when
  // there is no readable binding.
  utils::bytes<64> id;
  bool proven() const { return check == CertificateCheck::Proven; }
};

// The text of a failed check, as handshake failures log it, e.g. "the node
// binding is not signed by node <id>".
std::string certificateCheckText(const CertificateResult& result);

// A fresh P-256 key; null when the library fails.
PkeyPtr makeCertificateKey();
// The 128-byte binding of certKey's public key to nodeKey's ID.
std::string makeNodeBinding(crypto::KeyFace* nodeKey, EVP_PKEY* certKey);
// The SHA-256 digest the binding signs for this certificate key.
utils::bytes<32> bindingDigest(EVP_PKEY* certKey);
// A certificate of certKey, self-signed with signer (normally certKey
// itself), valid from notBefore to notAfter, with `binding` as the value
// of the binding extension (any bytes; empty: no extension). Null when the
// library fails.
X509Ptr makeCertificate(EVP_PKEY* certKey, EVP_PKEY* signer, const std::string& binding,
                        std::time_t notBefore, std::time_t notAfter);

// Checks a peer's certificate at `now`; verifier checks secp256k1 signatures
// under any public key (verifyExternal) and may be shared with other threads.
CertificateResult checkPeerCertificate(X509* certificate, crypto::KeyFace* verifier,
                                       std::time_t now);
// The same for DER bytes (Unreadable unless they are exactly one
// certificate).
CertificateResult checkPeerCertificateDer(const uint8_t* der, size_t length,
                                          crypto::KeyFace* verifier, std::time_t now);

// DER bytes of a certificate.
std::string certificateDer(X509* certificate);

// A node's TLS side: an ssl::context restricted to TLS 1.3, with a
// certificate bound to the node key, used for both roles (the dialler is
// the client, the listener the server; each asks the other for its
// certificate). No session tickets are issued and none is resumed.
class TlsIdentity {
 public:
  // Makes the key and certificate for the node key (which must hold its
  // private key and outlive the identity). Null, with the reason in *error,
  // when the library fails or the key cannot sign.
  static std::shared_ptr<TlsIdentity> create(crypto::KeyFace* nodeKey, std::string* error);
  // For tests: an identity presenting the given certificate and key, which
  // need not be bound to the node key at all.
  static std::shared_ptr<TlsIdentity> withCertificate(crypto::KeyFace* nodeKey, X509Ptr certificate,
                                                      PkeyPtr key, std::string* error);
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  boost::asio::ssl::context& context() { return m_context; }
  const utils::bytes<64>& nodeId() const { return m_nodeId; }
  crypto::KeyFace* key() const { return m_key; }
  X509* certificate() const { return m_certificate.get(); }
  std::time_t madeAt() const { return m_madeAt; }
  // Makes a new key and certificate when the current one is
  // c_certificateRenewAge old at `now`; sessions set up later present it.
  // False when that was due and failed (the old one stays).
  bool renewIfDue(std::time_t now);

 private:
  TlsIdentity(crypto::KeyFace* nodeKey);
  bool install(X509Ptr certificate, PkeyPtr key, std::string* error);

  crypto::KeyFace* m_key;
  utils::bytes<64> m_nodeId;
  boost::asio::ssl::context m_context;
  X509Ptr m_certificate;
  PkeyPtr m_certificateKey;
  std::time_t m_madeAt = 0;
};

// What a connection's first byte says about the peer that sent it: a TLS
// handshake record starts with 0x16; the plain handshake's auth text starts
// with 'e' ("enode://").
enum class FirstByte { Tls, Plain, Other };
FirstByte classifyFirstByte(uint8_t byte);

// Text of the last error in OpenSSL's queue (the queue is cleared).
std::string sslErrorText();

}  // namespace p2p
}  // namespace dev
