// The proxy environment and the CONNECT tunnel.
//
// The decision follows the long-standing convention of HTTP clients (as in
// Go's x/net/http/httpproxy, whose matching rules users of NO_PROXY expect);
// the tunnel is RFC 9110 section 9.3.6.
#include "rpc/proxy.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/ascii.h"
#include "base/ip.h"
#include "base/quote.h"
#include "base/trace.h"
#include "base/wait.h"
#include "rpc/target.h"
#include "rpc/url.h"
#include "rpc/version.h"

namespace vantrel::rpc {
namespace {

// --- small text helpers

bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool hasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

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

// targetHostPort splits address as a URL's host part: the port is what
// follows the last ":" when that is all digits; brackets are removed.
// A missing port is the https default.
std::pair<std::string, std::string> targetHostPort(std::string_view address) {
  std::string_view host = address;
  std::string_view port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos &&
      validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {std::string(host),
          std::string(port.empty() ? kDefaultHTTPSPort : port)};
}

base::Error tunnelError(const char* what, std::string_view detail) {
  return base::errorf("proxy CONNECT: %s%s%.*s", what,
                      detail.empty() ? "" : ": ",
                      static_cast<int>(detail.size()), detail.data());
}

}  // namespace

EnvLookup processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

base::Result<std::optional<ProxyRoute>> proxyFor(std::string_view address,
                                                 const EnvLookup& env) {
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

  auto [host, port] = targetHostPort(address);
  auto canonical = splitHostPort(joinHostPort(host, port));
  if (!canonical) {
    traceDirect("not a host and port");
    return std::nullopt;
  }
  Exclusions ex;
  if (auto value = firstSet(env, {"NO_PROXY", "no_proxy"}))
    ex = parseNoProxy(*value);
  if (const char* why = directReason(canonical->first, canonical->second, ex)) {
    traceDirect(why);
    return std::nullopt;
  }

  ProxyRoute route;
  route.hostPort = joinHostPort(
      proxy->host, proxy->port.empty() ? defaultPort(proxy->scheme)
                                       : std::string_view(proxy->port));
  route.hadUserInfo = proxy->hasUserInfo;
  if (base::tracing())
    base::tracef("proxy for %s: %s from %s%s", base::quote(address).c_str(),
                 base::quote(route.hostPort).c_str(), variable,
                 route.hadUserInfo ? " (its user info is not sent)" : "");
  return route;
}

std::string connectRequest(std::string_view address) {
  std::string req;
  req.reserve(64 + 2 * address.size());
  req.append("CONNECT ").append(address).append(" HTTP/1.1\r\n");
  req.append("Host: ").append(address).append("\r\n");
  req.append("User-Agent: ").append(kLibraryToken).append("\r\n");
  req.append("\r\n");
  return req;
}

base::Result<std::optional<size_t>> parseConnectReply(
    std::string_view received) {
  // Lines end in LF, optionally preceded by CR; the header ends with the
  // first empty line.
  size_t pos = 0;
  std::string_view statusLine;
  bool first = true;
  for (;;) {
    size_t lf = received.find('\n', pos);
    if (lf == std::string_view::npos || lf >= kMaxProxyReplyHeader) {
      if (received.size() >= kMaxProxyReplyHeader)
        return std::unexpected(tunnelError("reply header too large", ""));
      return std::nullopt;
    }
    std::string_view line = received.substr(pos, lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = lf + 1;
    if (first) {
      statusLine = line;
      first = false;
      continue;
    }
    if (line.empty()) break;
    // A header line is "name: value"; a line starting with a blank
    // continues the previous one (obsolete folding).
    if (line.front() != ' ' && line.front() != '\t' &&
        (line.find(':') == std::string_view::npos || line.front() == ':'))
      return std::unexpected(tunnelError("malformed reply header line", line));
  }

  // status-line = HTTP-version SP status-code [SP reason-phrase]
  size_t sp = statusLine.find(' ');
  std::string_view version = statusLine.substr(0, sp);
  bool versionOk = false;
  if (version.starts_with("HTTP/")) {
    std::string_view digits = version.substr(5);
    size_t dot = digits.find('.');
    versionOk = dot != std::string_view::npos && dot > 0 &&
                dot + 1 < digits.size() && isDigits(digits.substr(0, dot)) &&
                isDigits(digits.substr(dot + 1));
  }
  if (!versionOk || sp == std::string_view::npos)
    return std::unexpected(tunnelError("malformed reply", statusLine));
  std::string_view status = statusLine.substr(sp + 1);
  std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 || !isDigits(code))
    return std::unexpected(tunnelError("malformed reply status", statusLine));
  if (code != "200")
    return std::unexpected(tunnelError("proxy refused the tunnel", status)
                               .withFault(code == "407"
                                              ? base::Fault::ProxyAuthRequired
                                              : base::Fault::ProxyRefused));
  return pos;
}

base::Result<void> establishTunnel(base::FdStream& stream,
                                   std::string_view address,
                                   const base::Context& ctx,
                                   base::TimePoint deadline) {
  // The address goes into the request line and a header: never let it
  // carry line breaks or blanks into the request.
  if (address.empty() || hasControlOrSpace(address))
    return std::unexpected(tunnelError("invalid address", address));
  std::string request = connectRequest(address);
  auto sent =
      base::writeAll(stream,
                     std::span(reinterpret_cast<const uint8_t*>(request.data()),
                               request.size()),
                     ctx, deadline);
  if (!sent) {
    if (sent.error().cause() != base::Cause::StreamBroken)
      return std::unexpected(sent.error());
    return std::unexpected(tunnelError("write", sent.error().message()));
  }

  std::string reply;
  uint8_t buf[4096];
  for (;;) {
    auto r = stream.read(buf, sizeof buf);
    switch (r.kind) {
      case base::IoResult::Kind::Done: {
        reply.append(reinterpret_cast<const char*>(buf), r.n);
        auto parsed = parseConnectReply(reply);
        if (!parsed) return std::unexpected(parsed.error());
        if (*parsed) {
          if (base::tracing()) {
            std::string_view status(reply);
            status = status.substr(0, status.find('\n'));
            if (status.ends_with('\r')) status.remove_suffix(1);
            base::tracef("proxy CONNECT %s: %s", base::quote(address).c_str(),
                         base::peerText(status).c_str());
          }
          if (**parsed < reply.size()) stream.unread(reply.substr(**parsed));
          return {};
        }
        break;
      }
      case base::IoResult::Kind::WouldBlock:
        if (auto w = base::waitFd(stream.fd(), r.waitEvents, ctx, deadline); !w)
          return std::unexpected(w.error());
        break;
      case base::IoResult::Kind::Eof:
        return std::unexpected(
            tunnelError("proxy closed the connection before its reply", ""));
      case base::IoResult::Kind::Failed:
        return std::unexpected(tunnelError("read", r.error));
    }
  }
}

}  // namespace vantrel::rpc
