// Reading SPIFFE_ENDPOINT_SOCKET: a unix or tcp URI (RFC 3986) with the
// restrictions of the SPIFFE Workload Endpoint standard.
#include "spiffe/endpoint.h"

#include <optional>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/ip.h"
#include "rpc/url.h"

namespace vantrel::spiffe {
namespace {

base::Result<rpc::NetAddress> refuse(const char* reason) {
  return std::unexpected(base::Error(reason));
}

// isIPLiteral: an IPv6 address when bracketed, else an IPv4 dotted quad.
bool isIPLiteral(const std::string& host, bool bracketed) {
  std::optional<base::IP> ip = base::parseIP(host);
  return ip && ip->writtenAsV4 != bracketed;
}

base::Result<rpc::NetAddress> parseUnix(std::string_view rest) {
  // unix://AUTHORITY/PATH, where the authority must be empty.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (slash != 0) {
      if (slash == std::string_view::npos && rest.empty())
        return refuse("unix socket URI must include a path");
      return refuse("unix socket URI must not include a host");
    }
  }
  if (rest.empty()) return refuse("unix socket URI must include a path");
  // The path is decoded as the URL reader decodes a target's path; the
  // text holds no raw NUL (parseEndpoint refused it), so a NUL here came
  // from "%00", which no socket path can hold.
  std::optional<std::string> path = rpc::percentDecodePath(rest);
  if (!path || path->find('\0') != std::string::npos)
    return refuse("unix socket path has an invalid percent-encoding");
  rpc::NetAddress address;
  address.kind = rpc::NetAddress::Kind::Unix;
  address.path = std::move(*path);
  return address;
}

base::Result<rpc::NetAddress> parseTCP(std::string_view rest) {
  if (!rest.starts_with("//"))
    return refuse("tcp socket URI must have the form tcp://IP:PORT");
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos)
    return refuse("tcp socket URI must not include a path");
  if (authority.find('@') != std::string_view::npos)
    return refuse("tcp socket URI must not include user info");
  std::string host;
  std::string_view port;
  bool bracketed = authority.starts_with('[');
  if (bracketed) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return refuse("tcp socket URI host must be an IP address");
    host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.empty()) return refuse("tcp socket URI must include a port");
    if (after[0] != ':')
      return refuse("tcp socket URI host must be an IP address");
    port = after.substr(1);
  } else {
    size_t colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon == std::string_view::npos) {
      if (!isIPLiteral(host, false))
        return refuse("tcp socket URI host must be an IP address");
      return refuse("tcp socket URI must include a port");
    }
    port = authority.substr(colon + 1);
  }
  if (!isIPLiteral(host, bracketed))
    return refuse("tcp socket URI host must be an IP address");
  if (port.empty()) return refuse("tcp socket URI must include a port");
  std::optional<uint16_t> value = base::parsePortNumber(port);
  if (!value || *value < 1)
    return refuse("tcp socket URI port must be a number from 1 to 65535");
  rpc::NetAddress address;
  address.kind = rpc::NetAddress::Kind::TCP;
  address.hostPort = std::string(authority);
  return address;
}

}  // namespace

base::Result<rpc::NetAddress> parseEndpoint(std::string_view text) {
  // A socket path ends at its first NUL, so one would connect a socket
  // other than the one named.
  if (text.find('\0') != std::string_view::npos)
    return refuse("URI must not hold a NUL byte");
  // scheme ":" rest, the scheme being ALPHA *( ALPHA / DIGIT / "+" / "-" /
  // "." ) as RFC 3986 section 3.1 has it.
  size_t colon = text.find(':');
  std::string_view scheme = colon == std::string_view::npos
                                ? std::string_view()
                                : text.substr(0, colon);
  bool isUnix = base::equalFoldASCII(scheme, "unix");
  if (!isUnix && !base::equalFoldASCII(scheme, "tcp"))
    return refuse("scheme must be \"unix\" or \"tcp\"");
  std::string_view rest = text.substr(colon + 1);
  // The query and fragment: "?" and "#" end the path (RFC 3986 3.3).
  if (size_t q = rest.find('?');
      q != std::string_view::npos && rest.find('#') > q)
    return refuse("URI must not include query values");
  if (rest.find('#') != std::string_view::npos)
    return refuse("URI must not include a fragment");
  return isUnix ? parseUnix(rest) : parseTCP(rest);
}

}  // namespace vantrel::spiffe
