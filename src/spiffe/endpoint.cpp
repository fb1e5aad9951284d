// Reading SPIFFE_ENDPOINT_SOCKET: a unix or tcp URI (RFC 3986), taken apart
// by the URL reader, with the restrictions of the SPIFFE Workload Endpoint
// standard checked on its parts.
#include "spiffe/endpoint.h"

#include <optional>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/ip.h"
#include "rpc/url.h"

namespace vantrel::spiffe {
namespace {

base::Result<rpc::Endpoint> refuse(const char* reason) {
  return std::unexpected(base::Error(reason));
}

// unixAddress and tcpAddress build the two addresses parseEndpoint returns.
rpc::Endpoint unixAddress(std::string path) {
  rpc::Endpoint address;
  address.kind = rpc::Endpoint::Kind::Unix;
  address.path = std::move(path);
  return address;
}

rpc::Endpoint tcpAddress(std::string host, std::string port) {
  return rpc::tcpEndpoint(std::move(host), std::move(port));
}

// isIPLiteral: an IPv6 address when bracketed, else an IPv4 dotted quad.
bool isIPLiteral(const std::string& host, bool bracketed) {
  std::optional<base::IP> ip = base::parseIP(host);
  return ip && ip->writtenAsV4 != bracketed;
}

base::Result<rpc::Endpoint> checkUnix(const rpc::URL& url) {
  // unix://AUTHORITY/PATH, where the authority must be empty.
  if (url.hasUserInfo || !url.hostPort.empty())
    return refuse("unix socket URI must not include a host");
  if (url.path.empty()) return refuse("unix socket URI must include a path");
  // The path is decoded as the URL reader decodes a target's path; the
  // text holds no raw NUL (parseEndpoint refused it), so a NUL here came
  // from "%00", which no socket path can hold.
  std::optional<std::string> path = rpc::percentDecodePath(url.path);
  if (!path || path->find('\0') != std::string::npos)
    return refuse("unix socket path has an invalid percent-encoding");
  return unixAddress(std::move(*path));
}

base::Result<rpc::Endpoint> checkTCP(rpc::URL& url) {
  if (!url.hasAuthority)
    return refuse("tcp socket URI must have the form tcp://IP:PORT");
  if (!url.path.empty())
    return refuse("tcp socket URI must not include a path");
  if (url.hasUserInfo)
    return refuse("tcp socket URI must not include user info");
  // "[" host "]" with nothing after it lacks its port, whatever the
  // brackets hold.
  if (url.bracketed && url.hostPort.size() == url.host.size() + 2)
    return refuse("tcp socket URI must include a port");
  if (!isIPLiteral(url.host, url.bracketed))
    return refuse("tcp socket URI host must be an IP address");
  if (url.port.empty()) return refuse("tcp socket URI must include a port");
  std::optional<uint16_t> value = base::parsePortNumber(url.port);
  if (!value || *value < 1)
    return refuse("tcp socket URI port must be a number from 1 to 65535");
  return tcpAddress(std::move(url.host), std::move(url.port));
}

}  // namespace

base::Result<rpc::Endpoint> parseEndpoint(std::string_view text) {
  // A socket path ends at its first NUL, so one would connect a socket
  // other than the one named.
  if (text.find('\0') != std::string_view::npos)
    return refuse("URI must not hold a NUL byte");
  // Parts fails only for a text that begins with ":", which names no
  // scheme either.
  std::optional<rpc::URL> url = rpc::parseURL(text, rpc::URLRules::Parts);
  if (!url || (url->scheme != "unix" && url->scheme != "tcp"))
    return refuse("scheme must be \"unix\" or \"tcp\"");
  if (url->hasQuery) return refuse("URI must not include query values");
  if (url->hasFragment) return refuse("URI must not include a fragment");
  return url->scheme == "unix" ? checkUnix(*url) : checkTCP(*url);
}

}  // namespace vantrel::spiffe
