// The proxy environment: which proxy, if any, an address goes through.
//
// The decision follows the long-standing convention of HTTP clients (as in
// Go's x/net/http/httpproxy, whose matching rules users of NO_PROXY expect).
#include "rpc/proxy.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "base/ascii.h"
#include "base/ip.h"
#include "base/quote.h"
#include "base/trace.h"
#include "rpc/target.h"
#include "rpc/url.h"

namespace vantrel::rpc {
namespace {

// firstSet returns the first of names whose value is set and not empty.
std::optional<std::string> firstSet(const EnvLookup& env,
                                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

// firstSetName is the name of the variable firstSet() takes its value from.
const char* firstSetName(const EnvLookup& env,
                         std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = env(name);
    if (value && !value->empty()) return name;
  }
  return "";
}

// --- NO_PROXY

struct IPRule {
  base::IP ip;
  std::string port;  // empty: any port
};

struct DomainRule {
  std::string suffix;  // always starts with "."
  std::string port;    // empty: any port
  bool matchHost;      // the bare name (suffix without its dot) matches too
};

struct Exclusions {
  bool all = false;
  std::vector<base::CIDR> cidrs;
  std::vector<IPRule> ips;
  std::vector<DomainRule> domains;
};

Exclusions parseNoProxy(std::string_view list) {
  Exclusions ex;
  for (bool more = true; more;) {
    size_t comma = list.find(',');
    std::string entry =
        base::lowerASCII(base::trimSpaceASCII(list.substr(0, comma)));
    more = comma != std::string_view::npos;
    if (more) list.remove_prefix(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      ex.all = true;
      break;
    }
    if (auto cidr = base::parseCIDR(entry)) {
      ex.cidrs.push_back(*cidr);
      continue;
    }
    std::string host = entry;
    std::string port;
    if (auto split = splitHostPort(entry)) {
      host = split->first;
      port = split->second;
      if (host.empty()) continue;  // ":80" names no host: ignored
    }
    if (auto ip = base::parseIP(host)) {
      ex.ips.push_back({*ip, port});
      continue;
    }
    // "*.example.com" and ".example.com" cover subdomains only;
    // "example.com" covers the name itself and its subdomains.
    if (host.starts_with("*.")) host.erase(0, 1);
    bool matchHost = false;
    if (host.front() != '.') {
      matchHost = true;
      host = "." + host;
    }
    ex.domains.push_back({host, port, matchHost});
  }
  return ex;
}

// directReason tells why host:port (already split) must not go through a
// proxy, or nullptr when it may.
const char* directReason(std::string_view rawHost, std::string_view port,
                         const Exclusions& ex) {
  if (base::lowerASCII(rawHost) == "localhost") return "localhost";
  auto ip = base::parseIP(rawHost);
  if (ip && ip->isLoopback()) return "loopback address";
  if (ex.all) return "NO_PROXY is *";
  std::string host = base::lowerASCII(base::trimSpaceASCII(rawHost));
  if (ip) {
    for (const auto& c : ex.cidrs)
      if (c.contains(*ip)) return "excluded by NO_PROXY";
    for (const auto& r : ex.ips)
      if (r.ip.bytes == ip->bytes && (r.port.empty() || r.port == port))
        return "excluded by NO_PROXY";
  }
  for (const auto& d : ex.domains) {
    bool nameMatches =
        host.ends_with(d.suffix) ||
        (d.matchHost && host == std::string_view(d.suffix).substr(1));
    if (nameMatches && (d.port.empty() || d.port == port))
      return "excluded by NO_PROXY";
  }
  return nullptr;
}

// --- proxy values (URLs)

// parseProxy reads a proxy value; one without a known scheme is retried as
// http://value. Returns nullopt for a value that does not parse either way,
// which then counts as not set.
std::optional<URL> parseProxy(std::string_view value) {
  auto url = parseURL(value, URLRules::ProxyValue);
  if (!url || (url->scheme != "http" && url->scheme != "https" &&
               url->scheme != "socks5")) {
    if (auto retried =
            parseURL("http://" + std::string(value), URLRules::ProxyValue))
      return retried;
  }
  return url;
}

std::string_view defaultPort(const std::string& scheme) {
  if (scheme == "https") return kDefaultHTTPSPort;
  if (scheme == "socks5") return "1080";
  return "80";
}

// httpsHostPort is the host and port that NO_PROXY is matched against:
// those of https://TEXT for address's text (the port 443 when it names
// none), as host:port again (joined and split by Go's rule), nullopt when
// they are no host:port. Where the text split, the split gives them: its
// host when the port is digits (or none); with a service name for port,
// the URL's host is the whole text, no host:port when the host was
// bracketed. A host holding brackets is no host:port, except "[NAME]"
// (NAME without brackets or colons), which joins to "[NAME]:PORT" and so
// stands for NAME.
std::optional<std::pair<std::string_view, std::string_view>> httpsHostPort(
    const Endpoint& address) {
  std::string_view host;
  std::string_view port;
  if (!address.error.empty()) {
    std::tie(host, port) = splitURLHost(address.text);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']' &&
        host.find(':') == std::string_view::npos)
      host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else if (std::all_of(address.port.begin(), address.port.end(),
                         base::isDigitASCII)) {
    host = address.host;
    port = address.port;
  } else if (address.text.starts_with('[')) {
    return std::nullopt;
  } else {
    host = address.text;
  }
  if (port.empty()) port = kDefaultHTTPSPort;
  return std::pair(host, port);
}

}  // namespace

EnvLookup processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

base::Result<std::optional<ProxyRoute>> proxyFor(const Endpoint& endpoint,
                                                 const EnvLookup& env) {
  const std::string& address = endpoint.text;
  // Which variable named the proxy, for the trace; its value is never
  // traced, as it may carry a password.
  const char* variable = nullptr;
  auto traceDirect = [&](const char* why) {
    if (base::tracing())
      base::tracef("proxy for %s: none (%s)", base::quote(address).c_str(),
                   why);
  };
  std::optional<URL> proxy;
  if (auto value = firstSet(env, {"HTTPS_PROXY", "https_proxy"})) {
    proxy = parseProxy(*value);
    variable = firstSetName(env, {"HTTPS_PROXY", "https_proxy"});
    if (!proxy && base::tracing())
      base::tracef("proxy: the value of %s does not parse; ignored", variable);
  }
  if (!proxy) {
    if (auto value = firstSet(env, {"HTTP_PROXY", "http_proxy"})) {
      proxy = parseProxy(*value);
      variable = firstSetName(env, {"HTTP_PROXY", "http_proxy"});
      if (!proxy && base::tracing())
        base::tracef("proxy: the value of %s does not parse; ignored",
                     variable);
      // A CGI program's HTTP_PROXY may come from the request's "Proxy"
      // header (the "httpoxy" flaw), so it is never trusted there.
      if (proxy && firstSet(env, {"REQUEST_METHOD"})) {
        if (base::tracing())
          base::tracef(
              "proxy for %s: refusing %s with a CGI request "
              "(REQUEST_METHOD is set)",
              base::quote(address).c_str(), variable);
        return std::unexpected(
            base::Error("refusing to use HTTP_PROXY with a CGI request"));
      }
    }
  }
  if (!proxy) {
    traceDirect("no proxy variable set");
    return std::nullopt;
  }

  auto hostPort = httpsHostPort(endpoint);
  if (!hostPort) {
    traceDirect("not a host and port");
    return std::nullopt;
  }
  Exclusions ex;
  if (auto value = firstSet(env, {"NO_PROXY", "no_proxy"}))
    ex = parseNoProxy(*value);
  if (const char* why = directReason(hostPort->first, hostPort->second, ex)) {
    traceDirect(why);
    return std::nullopt;
  }

  ProxyRoute route{
      .proxy = tcpEndpoint(
          proxy->host,
          std::string(proxy->port.empty() ? defaultPort(proxy->scheme)
                                          : std::string_view(proxy->port))),
      .hadUserInfo = proxy->hasUserInfo};
  if (base::tracing())
    base::tracef("proxy for %s: %s from %s%s", base::quote(address).c_str(),
                 base::quote(route.proxy.text).c_str(), variable,
                 route.hadUserInfo ? " (its user info is not sent)" : "");
  return route;
}

}  // namespace vantrel::rpc
