// What a listener reads before TLS is up (the connection's first byte,
// looked at without being taken), then a peer certificate as the TLS
// handshake hands it over: the byte is classified, the rest checked as DER.
// Checking is deterministic; a certificate that proves an ID names a
// non-zero one; and a readable certificate checks the same after being
// encoded again.
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/SKey.h"
#include "p2p/peer_tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dev::p2p;
  static dev::crypto::SKey verifier;
  // A fixed moment, so that runs agree.
  constexpr std::time_t c_now = 1800000000;
  if (size == 0) return 0;
  const FirstByte kind = classifyFirstByte(data[0]);
  if ((kind == FirstByte::Tls) != (data[0] == 0x16)) std::abort();
  if ((kind == FirstByte::Plain) != (data[0] == 'e')) std::abort();
  const uint8_t* der = data + 1;
  const size_t length = size - 1;
  const CertificateResult first = checkPeerCertificateDer(der, length, &verifier, c_now);
  const CertificateResult second = checkPeerCertificateDer(der, length, &verifier, c_now);
  if (first.check != second.check || first.id != second.id) std::abort();
  if (first.proven() && first.id == dev::utils::bytes<64>()) std::abort();
  if (certificateCheckText(first).empty()) std::abort();
  if (first.check == CertificateCheck::Unreadable) return 0;
  const unsigned char* p = der;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(length));
  if (cert == nullptr) std::abort();
  const std::string again = certificateDer(cert);
  X509_free(cert);
  const CertificateResult reread = checkPeerCertificateDer(
      reinterpret_cast<const uint8_t*>(again.data()), again.size(), &verifier, c_now);
  if (reread.check != first.check || reread.id != first.id) std::abort();
  return 0;
}
