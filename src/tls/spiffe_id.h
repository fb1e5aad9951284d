// SPIFFE IDs (spiffe://trust-domain/path) as the SPIFFE ID standard defines
// them, and the one an X.509 SVID carries in its URI SAN.
#ifndef VANTREL_TLS_SPIFFE_ID_H_
#define VANTREL_TLS_SPIFFE_ID_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "tls/openssl.h"

namespace vantrel::tls {

// SpiffeID is a valid SPIFFE ID taken apart.
struct SpiffeID {
  // trustDomain is the trust domain name ("example.org").
  std::string trustDomain;
  // path is empty or begins with "/" ("/ns/prod/sa/web").
  std::string path;

  // text is the ID as written: "spiffe://" + trustDomain + path.
  std::string text() const { return "spiffe://" + trustDomain + path; }
  bool operator==(const SpiffeID&) const = default;
};

// parseSpiffeID reads a SPIFFE ID:
//   "spiffe://" trust-domain *("/" segment)
// where the trust domain is one or more of [a-z0-9.-_] and each segment is
// one or more of [a-zA-Z0-9.-_] other than "." and "..". The scheme is
// lower case; no user info, port, query, fragment or percent-encoding is
// allowed (none of their characters are in the sets above). Failures, as
// the standard words them:
//   "cannot be empty"
//   "scheme is missing or invalid"
//   "trust domain is missing"
//   "trust domain characters are limited to lowercase letters, numbers,
//    dots, dashes, and underscores"
//   "path cannot contain empty segments"
//   "path cannot contain dot segments"
//   "path cannot have a trailing slash"
//   "path segment characters are limited to letters, numbers, dots,
//    dashes, and underscores"
base::Result<SpiffeID> parseSpiffeID(std::string_view text);

// parseTrustDomain reads a trust domain name given alone ("example.org")
// or as the ID of the trust domain ("spiffe://example.org", no path), as
// the keys of a Workload API response's federated bundles may be written.
// Failures are parseSpiffeID's, and "trust domain ID has a path" for an
// ID with one.
base::Result<std::string> parseTrustDomain(std::string_view text);

// certificateSpiffeID returns the SPIFFE ID of an X.509 SVID: the one URI
// entry of its subject alternative names. Failures:
//   "certificate has no URI SAN"
//   "certificate has N URI SANs" (an SVID has exactly one)
//   "certificate URI SAN "URI" is not a SPIFFE ID: REASON" (the URI quoted
//    with its control characters escaped)
//   "certificate has a malformed subject alternative name extension"
base::Result<SpiffeID> certificateSpiffeID(X509* cert);

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_SPIFFE_ID_H_
