/*
 * Binds a TLS certificate to a node ID, so a peer can be recognised by its node key without a
 * certificate authority. The node key signs a digest of a new certificate key, and the ID and
 * signature travel in an extension of a self-signed certificate. TlsIdentity::create builds that
 * certificate, withCertificate configures the context that presents it, and renewIfDue replaces it
 * with age. Checking recomputes the digest from the presented certificate and verifies it against
 * the ID in the extension. Both sides share bindingDigest and the extension layout, so nodes that
 * differ in either reject each other.
 */
#include "p2p/peer_tls.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace dev {
namespace p2p {

namespace {

// The extension value: DER OCTET STRING, 128 content bytes (long form length).
constexpr uint8_t c_bindingPrefix[3] = {0x04, 0x81, 0x80};
// 3 prefix bytes + 128 binding bytes = 131; 0x80 in the prefix is that 128.
constexpr size_t c_bindingValueLength = sizeof c_bindingPrefix + c_nodeBindingLength;

struct ObjFree {
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};

// The binding extension's OID, parsed once.
const ASN1_OBJECT* bindingOid() {
  // The 1 makes OpenSSL accept only the dotted numeric form, not a registered name. The static
  // owns the object, so callers must not free the returned pointer.
  static const std::unique_ptr<ASN1_OBJECT, ObjFree> oid(OBJ_txt2obj(c_nodeBindingOid, 1));
  return oid.get();
}

// DER of the public key with its algorithm identifier, or an empty string on failure. With a null
// output pointer OpenSSL allocates the buffer, which is released here after the copy.
std::string spkiDer(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int n = i2d_PUBKEY(key, &out);
  if (n <= 0) return std::string();
  std::string der(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

}  // namespace

// Reports the oldest error of the calling thread's queue and drops the rest, so stale entries are
// not blamed on a later TLS call.
std::string sslErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

std::string certificateCheckText(const CertificateResult& r) {
  switch (r.check) {
    case CertificateCheck::Proven:
      return "proven";
    case CertificateCheck::NoCertificate:
      return "the peer presented no certificate";
    case CertificateCheck::Unreadable:
      return "the certificate is unreadable";
    case CertificateCheck::NotYetValid:
      return "the certificate is not yet valid";
    case CertificateCheck::Expired:
      return "the certificate has expired";
    case CertificateCheck::BadSelfSignature:
      return "the certificate's own signature does not verify";
    case CertificateCheck::NoBinding:
      return "the certificate carries no node binding";
    case CertificateCheck::MalformedBinding:
      return "the node binding is malformed";
    // The ID was copied out of the binding before the signature check failed, so it is only what
    // the peer claimed.
    case CertificateCheck::BadBindingSignature:
      return "the node binding is not signed by node " + r.id.toString(false);
  }
  return "unknown";
}

// 0x16 is the record type of a TLS handshake, which opens a TLS connection.
FirstByte classifyFirstByte(uint8_t byte) {
  if (byte == 0x16) return FirstByte::Tls;
  if (byte == 'e') return FirstByte::Plain;
  return FirstByte::Other;
}

PkeyPtr makeCertificateKey() { return PkeyPtr(EVP_EC_gen("P-256")); }

// SHA-256 over the context string followed by the certificate's public key. The prefix keeps a
// binding signature from doubling as a signature over other data. A failed hash yields the
// all-zero digest, which checkPeerCertificate refuses.
utils::bytes<32> bindingDigest(EVP_PKEY* certKey) {
  utils::bytes<32> digest;
  std::string data(c_bindingContext);
  data += spkiDer(certKey);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr) != 1 ||
      n != 32) {
    return utils::bytes<32>();
  }
  return digest;
}

// Layout: bytes 0 to 63 hold the node ID, bytes 64 to 127 the signature. create and
// checkPeerCertificate read it by these offsets.
std::string makeNodeBinding(crypto::KeyFace* nodeKey, EVP_PKEY* certKey) {
  const utils::bytes<64> id = nodeKey->getPublicKey();
  const utils::bytes<64> signature = nodeKey->sign(bindingDigest(certKey));
  std::string out(reinterpret_cast<const char*>(id.data()), 64);
  out.append(reinterpret_cast<const char*>(signature.data()), 64);
  return out;
}

// Returns null on any failure. A signer other than certKey gives a certificate that
// checkPeerCertificate reports as BadSelfSignature.
X509Ptr makeCertificate(EVP_PKEY* certKey, EVP_PKEY* signer, const std::string& binding,
                        std::time_t notBefore, std::time_t notAfter) {
  X509Ptr x(X509_new());
  if (!x) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // a positive INTEGER
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  if (!serialSet || X509_set_version(x.get(), 2) != 1) return nullptr;
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), notBefore) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), notAfter)) {
    return nullptr;
  }
  // The name belongs to the certificate and is not freed here. Using it as issuer too makes the
  // certificate self-issued.
  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("tarnwick node"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), certKey) != 1) {
    return nullptr;
  }
  // An empty binding leaves the extension out, which the check reports as NoBinding.
  if (!binding.empty()) {
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    // The extension value is the DER of an OCTET STRING holding the binding.
    std::string der;
    if (binding.size() == c_nodeBindingLength) {
      der.assign(reinterpret_cast<const char*>(c_bindingPrefix), sizeof c_bindingPrefix);
      der += binding;
    } else {
      der = binding;  // tests: bytes that are not a well-formed binding
    }
    const bool ok =
        value && ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(der.data()),
                                       static_cast<int>(der.size())) == 1;
    X509_EXTENSION* ext =
        ok ? X509_EXTENSION_create_by_OBJ(nullptr, bindingOid(), 0, value) : nullptr;
    // The extension holds its own copy of the value, and X509_add_ext adds a copy of the
    // extension, so both are freed on success and failure alike.
    ASN1_OCTET_STRING_free(value);
    const bool added = ext && X509_add_ext(x.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!added) return nullptr;
  }
  // Signing comes last because the signature covers all the fields set above. Success returns the
  // signature's length, not 1.
  if (X509_sign(x.get(), signer, EVP_sha256()) <= 0) return nullptr;
  return x;
}

std::string certificateDer(X509* certificate) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(certificate, &out);
  if (n <= 0) return std::string();
  std::string der(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Each step sets the result for its own failure before returning; Proven is set only at the end.
CertificateResult checkPeerCertificate(X509* cert, crypto::KeyFace* verifier, std::time_t now) {
  CertificateResult r;
  if (cert == nullptr) return r;
  r.check = CertificateCheck::Unreadable;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return r;
  // X509_cmp_time gives -1 for a time earlier than or equal to now, 1 for a later one and 0 for an
  // unreadable one. So a certificate whose start equals now is already valid, and one whose end
  // equals now has expired.
  const int afterStart = X509_cmp_time(X509_get0_notBefore(cert), &now);
  const int beforeEnd = X509_cmp_time(X509_get0_notAfter(cert), &now);
  if (afterStart == 0 || beforeEnd == 0) return r;
  if (afterStart > 0) {
    r.check = CertificateCheck::NotYetValid;
    return r;
  }
  if (beforeEnd < 0) {
    r.check = CertificateCheck::Expired;
    return r;
  }
  // Shows only that the certificate is signed by its own key; the link to a node comes from the
  // binding below.
  if (X509_verify(cert, key) != 1) {
    ERR_clear_error();
    r.check = CertificateCheck::BadSelfSignature;
    return r;
  }
  const int at = X509_get_ext_by_OBJ(cert, bindingOid(), -1);
  if (at < 0) {
    r.check = CertificateCheck::NoBinding;
    return r;
  }
  r.check = CertificateCheck::MalformedBinding;
  if (X509_get_ext_by_OBJ(cert, bindingOid(), at) >= 0) return r;  // more than one
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, at));
  // The exact length must hold before the fixed-size compare and copies below, which read 3 + 64 +
  // 64 bytes.
  if (value == nullptr || ASN1_STRING_length(value) != static_cast<int>(c_bindingValueLength))
    return r;
  const unsigned char* bytes = ASN1_STRING_get0_data(value);
  if (std::memcmp(bytes, c_bindingPrefix, sizeof c_bindingPrefix) != 0) return r;
  bytes += sizeof c_bindingPrefix;
  std::memcpy(r.id.data(), bytes, 64);
  utils::bytes<64> signature;
  std::memcpy(signature.data(), bytes + 64, 64);
  if (r.id == utils::bytes<64>()) return r;
  // The digest comes from the key in this certificate, so a binding copied from another node's
  // certificate fails under a different key.
  const utils::bytes<32> digest = bindingDigest(key);
  if (digest == utils::bytes<32>() || verifier == nullptr ||
      !verifier->verifyExternal(signature, digest, r.id)) {
    r.check = CertificateCheck::BadBindingSignature;
    return r;
  }
  r.check = CertificateCheck::Proven;
  return r;
}

CertificateResult checkPeerCertificateDer(const uint8_t* der, size_t length,
                                          crypto::KeyFace* verifier, std::time_t now) {
  CertificateResult r;
  r.check = CertificateCheck::Unreadable;
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
  ERR_clear_error();
  // d2i_X509 moves p past what it parsed. With 500 bytes given and a 499-byte certificate, p stops
  // one short of the end and the input is refused.
  if (!cert || p != der + length) return r;
  return checkPeerCertificate(cert.get(), verifier, now);
}

// The node key is borrowed and used again at renewal, so it must outlive the identity.
TlsIdentity::TlsIdentity(crypto::KeyFace* nodeKey)
    : m_key(nodeKey),
      m_nodeId(nodeKey->getPublicKey()),
      m_context(boost::asio::ssl::context::tls) {}

std::shared_ptr<TlsIdentity> TlsIdentity::create(crypto::KeyFace* nodeKey, std::string* error) {
  const std::time_t now = std::time(nullptr);
  PkeyPtr key = makeCertificateKey();
  if (!key) {
    *error = "cannot make a certificate key: " + sslErrorText();
    return nullptr;
  }
  const std::string binding = makeNodeBinding(nodeKey, key.get());
  utils::bytes<64> signature;
  std::memcpy(signature.data(), binding.data() + 64, 64);
  // Verifies its own binding first, so an unusable node key fails here rather than at every peer.
  if (signature == utils::bytes<64>() ||
      !nodeKey->verifyExternal(signature, bindingDigest(key.get()), nodeKey->getPublicKey())) {
    *error = "the node key cannot sign the certificate binding";
    return nullptr;
  }
  // The start lies in the past so that peers whose clocks run somewhat behind do not see
  // NotYetValid.
  X509Ptr cert = makeCertificate(key.get(), key.get(), binding, now - c_certificateBackdate.count(),
                                 now + c_certificateLifetime.count());
  if (!cert) {
    *error = "cannot make a certificate: " + sslErrorText();
    return nullptr;
  }
  return withCertificate(nodeKey, std::move(cert), std::move(key), error);
}

std::shared_ptr<TlsIdentity> TlsIdentity::withCertificate(crypto::KeyFace* nodeKey,
                                                          X509Ptr certificate, PkeyPtr key,
                                                          std::string* error) {
  std::shared_ptr<TlsIdentity> identity(new TlsIdentity(nodeKey));
  SSL_CTX* ctx = identity->m_context.native_handle();
  // Equal minimum and maximum allow TLS 1.3 alone. Zero tickets matters besides the option below,
  // which in TLS 1.3 only switches to stateful tickets. Without resumption every handshake carries
  // the certificate again.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(
          ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1 || SSL_CTX_set_num_tickets(ctx, 0) != 1) {
    *error = "cannot configure TLS: " + sslErrorText();
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (!identity->install(std::move(certificate), std::move(key), error)) return nullptr;
  return identity;
}

bool TlsIdentity::install(X509Ptr certificate, PkeyPtr key, std::string* error) {
  SSL_CTX* ctx = m_context.native_handle();
  // The certificate must go in before the key: at renewal the new key does not match the old
  // certificate, and OpenSSL would refuse it.
  if (SSL_CTX_use_certificate(ctx, certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    if (error) *error = "cannot use the certificate: " + sslErrorText();
    return false;
  }
  m_certificate = std::move(certificate);
  m_certificateKey = std::move(key);
  m_madeAt = std::time(nullptr);
  return true;
}

// True means nothing was due or the renewal succeeded. On failure m_madeAt stays old, so the next
// call tries again. Connections already set up keep the certificate they started with.
bool TlsIdentity::renewIfDue(std::time_t now) {
  if (now - m_madeAt < c_certificateRenewAge.count()) return true;
  PkeyPtr key = makeCertificateKey();
  if (!key) return false;
  X509Ptr cert =
      makeCertificate(key.get(), key.get(), makeNodeBinding(m_key, key.get()),
                      now - c_certificateBackdate.count(), now + c_certificateLifetime.count());
  if (!cert) return false;
  if (!install(std::move(cert), std::move(key), nullptr)) return false;
  // Replaces the wall-clock time set by install, so the next age is measured on the caller's
  // clock.
  m_madeAt = now;
  return true;
}

}  // namespace p2p
}  // namespace dev
