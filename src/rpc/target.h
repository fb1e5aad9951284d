// Target texts taken apart: scheme, authority, endpoint; the endpoint one
// address is read into (TCP or a Unix domain socket); host:port splitting
// and joining.
#ifndef VANTREL_RPC_TARGET_H_
#define VANTREL_RPC_TARGET_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/ip.h"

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

// Endpoint is one address a connection goes to, read once from its text
// where that is read (the passthrough resolver, the DNS resolver, the proxy
// value, the SPIFFE endpoint) and handed down as it is: the look-up and the
// connect take it apart no further, nor does the proxy decision, except for
// a text that did not split (error set), which it reads as a URL's host.
struct Endpoint {
  enum class Kind { TCP, Unix };
  Kind kind = Kind::TCP;
  // text is the address as written: the TCP host:port, or the unix form as
  // given (empty for the SPIFFE endpoint's, whose path alone is used); for
  // an endpoint made from parts (a looked-up IP, the DNS resolver's, the
  // proxy's) the host and port joined. Messages, trace lines and the
  // CONNECT request name it.
  std::string text;
  // path is a Unix endpoint's socket path.
  std::string path;
  // host (brackets removed) and port (digits or a service name, as
  // written) are a TCP endpoint's text split; ip is host read as an IP
  // literal (an IPv6 one maybe with "%zone"), when it is one.
  std::string host;
  std::string port;
  std::optional<base::IP> ip;
  // error is why a TCP text does not split into host and port
  // (splitHostPort's failure), empty when it does; a connect to it fails
  // with it.
  std::string error;

  // Out of line: the members are copied and moved in one place, not
  // inlined at every stage that hands an endpoint on.
  Endpoint();
  Endpoint(const Endpoint&);
  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(const Endpoint&);
  Endpoint& operator=(Endpoint&&) noexcept;
  ~Endpoint();
};

// readEndpoint reads address, a passthrough target's endpoint:
//   - "unix:PATH" (address contains ":" but not ":/", and the text before the
//     first ":" is "unix"): a Unix domain socket at PATH;
//   - an address containing ":/" that parses as a URL (RFC 3986, with Go's
//     net/url leniency) whose scheme is "unix": a Unix domain socket at the
//     URL's (percent-decoded) path, or at its host when the path is empty
//     (unix:///tmp/s -> /tmp/s, unix://relative -> relative);
//   - everything else: TCP, the whole address split by splitHostPort.
Endpoint readEndpoint(const std::string& address);

// tcpEndpoint is the TCP endpoint of host (without brackets) and port, its
// text the two joined (joinHostPort). A host or port holding a bracket, or
// a port holding a colon, is read as that text would be.
Endpoint tcpEndpoint(std::string host, std::string port);

// ipEndpoint is the TCP endpoint of host and port, taken as they are, with
// host already read as ip: an address a look-up gave, or (nullopt) a host
// name, which resolveTCP then looks up.
Endpoint ipEndpoint(std::string host, std::optional<base::IP> ip,
                    std::string port);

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
