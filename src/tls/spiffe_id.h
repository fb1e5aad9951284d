// SPIFFE IDs (spiffe://trust-domain/path) as the SPIFFE ID standard defines
// them, and the one an X.509 SVID carries in its URI SAN.
#ifndef VANTREL_TLS_SPIFFE_ID_H_
#define VANTREL_TLS_SPIFFE_ID_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tls/openssl.h"

namespace vantrel::tls {

// SPIFFEID is a valid SPIFFE ID taken apart.
struct SPIFFEID {
  // trustDomain is the trust domain name ("example.org").
  std::string trustDomain;
  // path is empty or begins with "/" ("/ns/prod/sa/web").
  std::string path;

  // text is the ID as written: "spiffe://" + trustDomain + path.
  std::string text() const { return "spiffe://" + trustDomain + path; }
  bool operator==(const SPIFFEID&) const = default;
};

// parseSPIFFEID reads a SPIFFE ID:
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
base::Result<SPIFFEID> parseSPIFFEID(std::string_view text);

// parseTrustDomain reads a trust domain name given alone ("example.org")
// or as the ID of the trust domain ("spiffe://example.org", no path), as
// the keys of a Workload API response's federated bundles may be written.
// Failures are parseSPIFFEID's, and "trust domain ID has a path" for an
// ID with one.
base::Result<std::string> parseTrustDomain(std::string_view text);

// certificateSPIFFEID returns the SPIFFE ID of an X.509 SVID: the one URI
// entry of its subject alternative names. Failures:
//   "certificate has no URI SAN"
//   "certificate has N URI SANs" (an SVID has exactly one)
//   "certificate URI SAN "URI" is not a SPIFFE ID: REASON" (the URI quoted
//    with its control characters escaped)
//   "certificate has a malformed subject alternative name extension"
base::Result<SPIFFEID> certificateSPIFFEID(X509* cert);

// kNoPathReason says why an ID without a path is no workload's ID: it is
// the ID of the trust domain itself (SPIFFE ID standard, section 2.2).
inline constexpr std::string_view kNoPathReason =
    "the ID has no path (it names the trust domain, not a workload)";

// leafSVIDFault applies the X.509-SVID standard's rules for a leaf SVID
// (sections 4.1, 4.3 and 5.2) to cert, whose SPIFFE ID is id, and returns
// the first one it breaks, worded to follow "the SVID ...":
//   "is a CA certificate" (basic constraints with CA:TRUE)
//   "may sign certificates (key usage keyCertSign)"
//   "may sign CRLs (key usage cRLSign)"
//   "has the ID "ID", which has no path (it names the trust domain, not a
//    workload)"
// or nullopt when it breaks none. The rest of an SVID's rules belong to the
// path validation (docs/internals/SPIFFE.md).
std::optional<std::string> leafSVIDFault(X509* cert, const SPIFFEID& id);

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_SPIFFE_ID_H_
