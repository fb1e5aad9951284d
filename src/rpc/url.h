// The one URL reader: a target's unix URL, a proxy value and the SPIFFE
// Workload API address are all read here, each with the rules its users
// expect.
#ifndef VANTREL_RPC_URL_H_
#define VANTREL_RPC_URL_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::rpc {

// URLRules chooses how strictly parseURL reads its text.
enum class URLRules {
  // Strict: RFC 3986 with the leniency of Go's net/url (which defines what
  // a unix URL target means for gRPC clients): percent-escapes are decoded
  // and checked, the host's characters and port are checked, a userinfo
  // must be well formed, a fragment's escapes must be valid. A text
  // without a scheme is a path (or, after "//", an authority).
  Strict,
  // ProxyValue: the reading of an HTTPS_PROXY / HTTP_PROXY value that HTTP
  // clients share: any blank or control character fails, nothing is
  // percent-decoded, a userinfo is only noted, the host's characters are
  // not checked (only its brackets and port), and only a text with a
  // scheme and "//" has a host.
  ProxyValue,
  // Parts: the text is only taken apart, for a caller that checks each part
  // itself and names what is wrong with it. Nothing fails but a ":" with no
  // scheme before it: no character is refused, nothing is decoded (the path
  // is kept as written), only a text with a scheme and "//" has an
  // authority, and any other rest after the scheme is the path. A host in
  // brackets is taken out of them when the first "]" closes it and nothing
  // but ":" and the port follows; any other host ends at the last ":".
  Parts,
};

// URL is what parseURL found.
struct URL {
  std::string scheme;  // lower case; empty when the text names none
  // hostPort is the authority without its userinfo: the host and port as
  // written (brackets kept), percent-decoded under Strict. host is the same
  // without the port and without brackets; port is the digits after the
  // host's ":", empty when there are none.
  std::string hostPort;
  std::string host;
  std::string port;
  // path: percent-decoded under Strict, as written under Parts, empty
  // under ProxyValue.
  std::string path;
  bool hasAuthority = false;  // "//" began an authority, empty or not
  bool hasUserInfo = false;   // the authority carried "userinfo@"
  bool bracketed = false;     // host was written in brackets
  bool hasQuery = false;      // a "?" came before any "#"
  bool hasFragment = false;   // the text held a "#"
};

// parseURL reads [scheme ":"] ["//" [userinfo "@"] host [":" port]] path
// ["?" query] ["#" fragment] under rules; the query and the fragment are
// only noted. nullopt where the rules refuse the text.
std::optional<URL> parseURL(std::string_view raw, URLRules rules);

// isUnreservedOrSubDelim: RFC 3986's unreserved characters and
// sub-delims, which every URL component may hold unescaped.
bool isUnreservedOrSubDelim(unsigned char c);

// percentDecodePath undoes the %XX escapes of a URL path as parseURL does
// under Strict; nullopt for a malformed escape. A "%00" decodes to a NUL
// byte, left for the caller to refuse where it cannot stand.
std::optional<std::string> percentDecodePath(std::string_view path);

// validOptionalPort accepts "" or ":" followed by ASCII digits only (none
// at all included), the port part of a URL's host.
bool validOptionalPort(std::string_view colonPort);

// splitURLHost takes a URL's host part apart as Go's net/url does for
// URL.Hostname and URL.Port: the port is what follows the last ":" when
// that is all ASCII digits (none at all included), else there is none and
// hostPort is all host; a host in square brackets loses them.
std::pair<std::string_view, std::string_view> splitURLHost(
    std::string_view hostPort);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_URL_H_
