// Target texts taken apart, and the connect form of one address.
#include "rpc/target.h"

#include <optional>

#include "base/ascii.h"

namespace vantrel::rpc {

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

// The subset of RFC 3986 URL parsing needed to find a unix URL's host and
// path, with the leniency of Go's net/url (which defines what such
// addresses mean for gRPC clients): percent-decoding, host character and
// port checks, userinfo and query removed, fragment cut off.
struct URL {
  std::string scheme;  // lower case
  std::string host;    // percent-decoded, port kept
  std::string path;    // percent-decoded
};

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// isOneOf reports whether c is one of the characters of set.
bool isOneOf(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// isUnreservedOrSubDelim: RFC 3986's unreserved characters and
// sub-delims, which every URL component here may hold unescaped.
bool isUnreservedOrSubDelim(unsigned char c) {
  return isAlnum(c) || isOneOf(c, "-._~!$&'()*+,;=");
}

// hostCharAllowed: the ASCII characters a URL host may hold unescaped
// (unreserved, sub-delims, and ":[]<>\"" as Go accepts them).
bool hostCharAllowed(unsigned char c) {
  return c >= 0x80 || isUnreservedOrSubDelim(c) || isOneOf(c, ":[]<>\"");
}

enum class Component { Path, Host, Zone, Userinfo, Fragment };

// unescape percent-decodes s; nullopt on a malformed escape, or on a
// character or escape that the URL component does not allow.
std::optional<std::string> unescape(std::string_view s, Component component) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      int hi = i + 2 < s.size() ? base::hexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? base::hexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      bool pct25 = s.substr(i, 3) == "%25";
      auto v = static_cast<unsigned char>(hi << 4 | lo);
      // In a host, escapes may only stand for non-ASCII bytes (RFC 3986
      // section 3.2.2), apart from the zone's "%25".
      if (component == Component::Host && v < 0x80 && !pct25)
        return std::nullopt;
      if (component == Component::Zone && !pct25 && v != ' ' &&
          !hostCharAllowed(v))
        return std::nullopt;
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if ((component == Component::Host || component == Component::Zone) &&
        !hostCharAllowed(c))
      return std::nullopt;
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Component::Host);
      auto b = unescape(host.substr(zone, close - zone), Component::Zone);
      auto c = unescape(host.substr(close), Component::Host);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Component::Host);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!isUnreservedOrSubDelim(c) && !isOneOf(c, ":%@")) return false;
  }
  return true;
}

// parseURL: [scheme ":"] ["//" [userinfo "@"] host] path ["?" query]
// ["#" fragment]. nullopt where Go's url.Parse reports an error.
std::optional<URL> parseURL(std::string_view raw) {
  std::string_view rest = raw;
  std::string_view fragment;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  for (unsigned char c : rest)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  URL url;
  // Scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      url.scheme = base::lowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // Query: a lone trailing "?" or everything after the first "?".
  if (size_t q = rest.find('?'); q != std::string_view::npos)
    rest = rest.substr(0, q);
  if (!fragment.empty() && !unescape(fragment, Component::Fragment))
    return std::nullopt;
  if (rest.empty() || rest[0] != '/') {
    // A rootless path after a scheme is opaque: no host, no path.
    if (!url.scheme.empty()) return url;
  }
  bool authority = rest.starts_with("//") &&
                   (!url.scheme.empty() || !rest.starts_with("///"));
  if (authority) {
    std::string_view auth = rest.substr(2);
    rest = {};
    if (size_t slash = auth.find('/'); slash != std::string_view::npos) {
      rest = auth.substr(slash);
      auth = auth.substr(0, slash);
    }
    std::string_view hostPart = auth;
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = auth.substr(0, at);
      hostPart = auth.substr(at + 1);
      if (!validUserinfo(userinfo) || !unescape(userinfo, Component::Userinfo))
        return std::nullopt;
    }
    auto host = parseHost(hostPart);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
  }
  auto path = unescape(rest, Component::Path);
  if (!path) return std::nullopt;
  url.path = std::move(*path);
  return url;
}

base::Error addrError(std::string_view addr, const char* why) {
  if (addr.empty()) return base::Error(why);
  return base::errorf("address %.*s: %s", static_cast<int>(addr.size()),
                      addr.data(), why);
}

}  // namespace

NetAddress classifyAddress(const std::string& address) {
  size_t colon = address.find(':');
  size_t colonSlash = address.find(":/");
  // unix:PATH, which is not a URL (a relative path, or none).
  if (colon != std::string::npos && colonSlash == std::string::npos &&
      address.compare(0, colon, "unix") == 0) {
    return {NetAddress::Kind::Unix, "", address.substr(colon + 1)};
  }
  if (colonSlash != std::string::npos) {
    if (auto url = parseURL(address); url && url->scheme == "unix") {
      return {NetAddress::Kind::Unix, "",
              url->path.empty() ? url->host : url->path};
    }
  }
  return {NetAddress::Kind::TCP, address, ""};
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
    if (end + 1 != last) {
      return std::unexpected(addrError(
          hostPort, hostPort[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostPort.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostPort.substr(0, last);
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
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace vantrel::rpc
