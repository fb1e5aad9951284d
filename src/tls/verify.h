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

// CertFault is the kind of cause of a refused certificate, so that the
// handshake can send the alert that names it (RFC 5246 section 7.2.2).
enum class CertFault {
  Bad,               // bad_certificate: a constraint, a signature
  WrongName,         // bad_certificate as well: issued for another name
  Expired,           // certificate_expired: outside its validity period
  UnknownAuthority,  // unknown_ca: no path to a trusted certificate
  Unsupported,       // unsupported_certificate: key type or purpose
};

// verifyServerCertificate validates leaf as a TLS server certificate for
// name: an X.509 path (RFC 5280) to a certificate of roots, using
// intermediates (may be null) as untrusted issuers; any trusted certificate
// may end the path, the leaf included (partial chains); every certificate
// must allow server authentication; then the leaf must match name
// (matchServerName), checked from the verify callback at depth 0 unless
// options.matchName is false. The validity period includes the second of
// notAfter itself (RFC 5280 section 4.1.2.5). On failure it returns
// "x509: REASON" and, when fault is given, sets *fault. The reasons, in
// words:
//   "x509: certificate has expired (notAfter 2026-01-02T03:04:05Z)",
//   "x509: certificate is not yet valid (notBefore ...)",
//   "x509: certificate signed by unknown authority (issuer \"CN=...\")",
//   "x509: certificate is valid for a.example, b.example, not c.example"
//   (or "... is not valid for any names, but wanted to match c.example"),
// and OpenSSL's verify error text or this verifier's own for the rest
// (subjects of certificates other than the leaf added in quotes).
base::Result<void> verifyServerCertificate(X509_STORE* roots, X509* leaf,
                                           STACK_OF(X509) * intermediates,
                                           std::string_view name,
                                           const VerifyOptions& options,
                                           CertFault* fault = nullptr);

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_VERIFY_H_
