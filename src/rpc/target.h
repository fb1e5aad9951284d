// Target texts taken apart: scheme, authority, endpoint; how one address is
// connected (TCP or a Unix domain socket); host:port splitting and joining.
#ifndef VANTREL_RPC_TARGET_H_
#define VANTREL_RPC_TARGET_H_

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vantrel::rpc {

// kDefaultHTTPSPort is the port of an https address (and of a dns target)
// that names none.
inline constexpr std::string_view kDefaultHTTPSPort = "443";

// ParsedTarget is a target taken apart: scheme "://" authority "/" endpoint.
struct ParsedTarget {
  std::string scheme;
  std::string authority;
  std::string endpoint;
};

// parseTarget splits text as scheme "://" authority "/" endpoint when text
// contains "://" and the text after it contains "/". Otherwise scheme and
// authority are empty and endpoint is the whole text. The scheme is taken as
// written (no case folding).
ParsedTarget parseTarget(const std::string& text);

// NetAddress says how one resolved address is connected.
struct NetAddress {
  enum class Kind { TCP, Unix };
  Kind kind = Kind::TCP;
  std::string hostPort;  // with TCP: the address as given
  std::string path;      // with Unix: the socket path
};

// classifyAddress decides how address is connected:
//   - "unix:PATH" (address contains ":" but not ":/", and the text before the
//     first ":" is "unix"): a Unix domain socket at PATH;
//   - an address containing ":/" that parses as a URL (RFC 3986, with Go's
//     net/url leniency) whose scheme is "unix": a Unix domain socket at the
//     URL's (percent-decoded) path, or at its host when the path is empty
//     (unix:///tmp/s -> /tmp/s, unix://relative -> relative);
//   - everything else: TCP, with hostPort the whole address.
NetAddress classifyAddress(const std::string& address);

// splitHostPort splits "host:port", "[host]:port" or "[host%zone]:port" into
// host (brackets removed) and port, with Go's net.SplitHostPort rules. It
// fails with "address ADDR: missing port in address", "... too many colons in
// address", "... missing ']' in address", "... unexpected '[' in address" or
// "... unexpected ']' in address" (just the reason when ADDR is empty).
base::Result<std::pair<std::string, std::string>> splitHostPort(
    std::string_view hostPort);

// joinHostPort makes "host:port", putting host in square brackets when it
// contains ':' (an IPv6 literal).
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_TARGET_H_
