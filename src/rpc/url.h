// The one URL reader of the rpc layer: a target's unix URL and a proxy
// value are both read here, each with the rules its users expect.
#ifndef VANTREL_RPC_URL_H_
#define VANTREL_RPC_URL_H_

#include <optional>
#include <string>
#include <string_view>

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
  std::string path;  // percent-decoded (Strict only; empty under ProxyValue)
  bool hasUserInfo = false;  // the authority carried "userinfo@"
};

// parseURL reads [scheme ":"] ["//" [userinfo "@"] host [":" port]] path
// ["?" query] ["#" fragment] under rules; the query and the fragment are
// dropped. nullopt where the rules refuse the text.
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

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_URL_H_
