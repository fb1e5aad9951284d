// Target texts taken apart, and the endpoint of one address.
#include "rpc/target.h"

#include "rpc/url.h"

namespace vantrel::rpc {

// Splits targets and addresses into parts and joins host and port again. parseTarget separates
// scheme, authority and endpoint, classifyAddress picks TCP or a Unix socket for one address, and
// splitHostPort and joinHostPort convert between the combined and the separate form. The functions
// keep no state and can be called in any order. Only splitHostPort reports errors; parseTarget and
// classifyAddress fall back on taking the whole text as endpoint or TCP address.
ParsedTarget parseTarget(const std::string& text) {
  // scheme "://" authority "/" endpoint; anything else is all endpoint.
  size_t sep = text.find("://");
  if (sep == std::string::npos) return {"", "", text};
  size_t slash = text.find('/', sep + 3);
  if (slash == std::string::npos) return {"", "", text};
  return {text.substr(0, sep), text.substr(sep + 3, slash - sep - 3),
          text.substr(slash + 1)};
}

namespace {

base::Error addrError(std::string_view addr, const char* why) {
  if (addr.empty()) return base::Error(why);
  // The view need not end in a NUL, so its length is passed as the precision.
  return base::errorf("address %.*s: %s", static_cast<int>(addr.size()),
                      addr.data(), why);
}

Endpoint unixEndpoint(const std::string& text, std::string path) {
  Endpoint e;
  e.kind = Endpoint::Kind::Unix;
  e.text = text;
  e.path = std::move(path);
  return e;
}

// splitEndpoint is the TCP endpoint of text, split by splitHostPort.
Endpoint splitEndpoint(std::string text) {
  Endpoint e;
  auto split = splitHostPort(text);
  e.text = std::move(text);
  if (!split) {
    e.error = split.error().message();
    return e;
  }
  e.host = std::move(split->first);
  e.port = std::move(split->second);
  e.ip = base::parseIP(e.host, base::ZonePolicy::Allowed);
  return e;
}

}  // namespace

Endpoint::Endpoint() = default;
Endpoint::Endpoint(const Endpoint&) = default;
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(const Endpoint&) = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;
Endpoint::~Endpoint() = default;

Endpoint readEndpoint(const std::string& address) {
  size_t colon = address.find(':');
  size_t colonSlash = address.find(":/");
  // unix:PATH, which is not a URL (a relative path, or none).
  if (colon != std::string::npos && colonSlash == std::string::npos &&
      address.compare(0, colon, "unix") == 0) {
    return unixEndpoint(address, address.substr(colon + 1));
  }
  if (colonSlash != std::string::npos) {
    if (auto url = parseURL(address, URLRules::Strict);
        url && url->scheme == "unix") {
      return unixEndpoint(address, url->path.empty() ? std::move(url->hostPort)
                                                     : std::move(url->path));
    }
  }
  return splitEndpoint(address);
}

Endpoint tcpEndpoint(std::string host, std::string port) {
  // splitHostPort gives back host and port of their join unless one of
  // them holds a bracket or the port a colon; then the join is what the
  // endpoint reads.
  if (host.find_first_of("[]") != std::string::npos ||
      port.find_first_of("[]:") != std::string::npos)
    return splitEndpoint(joinHostPort(host, port));
  auto ip = base::parseIP(host, base::ZonePolicy::Allowed);
  return ipEndpoint(std::move(host), std::move(ip), std::move(port));
}

Endpoint ipEndpoint(std::string host, std::optional<base::IP> ip,
                    std::string port) {
  Endpoint e;
  e.text = joinHostPort(host, port);
  e.host = std::move(host);
  e.port = std::move(port);
  e.ip = std::move(ip);
  return e;
}

base::Result<std::pair<std::string, std::string>> splitHostPort(
    std::string_view hostPort) {
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  // The port starts after the last colon.
  size_t last = hostPort.rfind(':');
  if (last == std::string_view::npos)
    return std::unexpected(addrError(hostPort, kMissingPort));
  std::string_view host;
  size_t j = 0, k = 0;  // no '[' resp. ']' may come before these positions
  if (hostPort[0] == '[') {
    // The first ']' must stand just before the last ':'.
    size_t end = hostPort.find(']');
    if (end == std::string_view::npos)
      return std::unexpected(addrError(hostPort, "missing ']' in address"));
    if (end + 1 == hostPort.size())
      return std::unexpected(addrError(hostPort, kMissingPort));
    // Text between "]" and the last colon decides the error: "[::1]:80:90" has too many colons,
    // "[::1]x:80" lacks a port.
    if (end + 1 != last) {
      return std::unexpected(addrError(
          hostPort, hostPort[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostPort.substr(1, end - 1);
    j = 1;
    // The searches below start past the brackets already matched: for "[::1]:443", end is 4, so
    // "[" is sought from 1 and "]" from 5.
    k = end + 1;
  } else {
    host = hostPort.substr(0, last);
    // An IPv6 literal without brackets ends here, since the colon before its port would be
    // ambiguous.
    if (host.find(':') != std::string_view::npos)
      return std::unexpected(addrError(hostPort, kTooManyColons));
  }
  if (hostPort.find('[', j) != std::string_view::npos)
    return std::unexpected(addrError(hostPort, "unexpected '[' in address"));
  if (hostPort.find(']', k) != std::string_view::npos)
    return std::unexpected(addrError(hostPort, "unexpected ']' in address"));
  return std::pair<std::string, std::string>(host, hostPort.substr(last + 1));
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Without brackets, splitHostPort would refuse the result for too many colons. The host must
  // come without its own, or they are doubled.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace vantrel::rpc
