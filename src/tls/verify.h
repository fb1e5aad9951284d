// Verification of a server's certificate chain and name.
#ifndef VANTREL_TLS_VERIFY_H_
#define VANTREL_TLS_VERIFY_H_

#include <ctime>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "tls/openssl.h"

namespace vantrel::tls {

// VerifyOptions tune verifyServerCertificate.
struct VerifyOptions {
  // atTime is the moment the chain must be valid at; unset means now.
  std::optional<time_t> atTime;
  // authLevel is the security level applied to keys and signatures of the
  // chain (OpenSSL's auth level); the handshake passes its own level.
  int authLevel = 2;
  // matchName, when false, leaves out the name match: the caller checks the
  // leaf's identity itself (a SPIFFE ID).
  bool matchName = true;
};

// verifyServerCertificate validates leaf as a TLS server certificate for
// name: an X.509 path (RFC 5280) to a certificate of roots, using
// intermediates (may be null) as untrusted issuers; any trusted certificate
// may end the path, the leaf included (partial chains); every certificate
// must allow server authentication; then the leaf must match name
// (matchServerName), checked from the verify callback at depth 0 unless
// options.matchName is false. On
// failure it returns "x509: REASON" with OpenSSL's verify error, or
// "x509: certificate is not valid for NAME".
base::Result<void> verifyServerCertificate(X509_STORE* roots, X509* leaf,
                                           STACK_OF(X509) * intermediates,
                                           std::string_view name,
                                           const VerifyOptions& options);

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_VERIFY_H_
