// Server names: the name sent as SNI and the match against a certificate.
#ifndef VANTREL_TLS_NAME_MATCH_H_
#define VANTREL_TLS_NAME_MATCH_H_

#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace vantrel::tls {

// expectedNameFromAuthority is authority with everything from its last ":"
// on removed, or the whole authority when it holds no ":" ("backend:443" ->
// "backend", "[::1]:443" -> "[::1]").
std::string expectedNameFromAuthority(std::string_view authority);

// serverNameIndication is the SNI to send for the expected name (RFC 6066):
// the name without trailing dots, or empty (send none) when the name,
// without square brackets and without a "%zone" suffix, is an IP address
// literal.
std::string serverNameIndication(std::string_view name);

// matchesHostname reports whether the DNS name pattern (a certificate
// entry) matches host: case-insensitively, one trailing dot on either side
// not counting, and a leftmost label of exactly "*" matching any one label.
// Patterns or hosts that are not valid host names only match exactly.
bool matchesHostname(std::string_view pattern, std::string_view host);

// isValidHostname reports whether name (one trailing dot allowed) is made of
// non-empty labels of letters, digits, "-" (not first) and "_"; with
// wildcard set, the leftmost label may also be exactly "*".
bool isValidHostname(std::string_view name, bool wildcard);

// matchServerName reports whether cert is valid for name (RFC 6125): an IP
// address literal, square brackets removed, only against the IP address
// entries of the subject alternative names; any other name against the
// DNS entries, or, when the certificate has no subject alternative name
// extension at all, against the subject common name if that is a valid
// host name.
bool matchServerName(X509* cert, std::string_view name);

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_NAME_MATCH_H_
