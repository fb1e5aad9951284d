// The URL reader shared by target, proxy and SPIFFE endpoint values.
#include "rpc/url.h"

#include <algorithm>

#include "base/ascii.h"

namespace vantrel::rpc {
namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         base::isDigitASCII(c);
}

// isOneOf reports whether c is one of the characters of set.
bool isOneOf(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool isUnreservedOrSubDelim(unsigned char c) {
  return isAlnum(c) || isOneOf(c, "-._~!$&'()*+,;=");
}

namespace {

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

// strictHost checks and percent-decodes a URL's host[:port] under Strict,
// brackets and port kept.
std::optional<std::string> strictHost(std::string_view host) {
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

// splitStrictHost takes a checked and decoded hostPort apart into
// URL::host and URL::port; only ":digits" can follow an IPv6 host's "]".
void splitStrictHost(URL& url) {
  std::string_view hp = url.hostPort;
  size_t colon = hp.rfind(':');
  if (hp.starts_with('[')) {
    url.bracketed = true;
    size_t end = hp.rfind(']');
    url.host = hp.substr(1, end - 1);
    colon = end + 1 < hp.size() ? end + 1 : std::string_view::npos;
  } else {
    url.host = hp.substr(0, colon);
  }
  if (colon != std::string_view::npos) url.port = hp.substr(colon + 1);
}

}  // namespace

std::optional<std::string> percentDecodePath(std::string_view path) {
  return unescape(path, Component::Path);
}

bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  return colonPort.front() == ':' &&
         std::all_of(colonPort.begin() + 1, colonPort.end(),
                     [](char c) { return base::isDigitASCII(c); });
}

std::pair<std::string_view, std::string_view> splitURLHost(
    std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos &&
      validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, port};
}

namespace {

// readScheme takes "SCHEME:" (ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ))
// off the front of rest into url.scheme, lower-cased, when rest begins
// with one. It fails for a ":" with no scheme before it.
bool readScheme(std::string_view& rest, URL& url) {
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (base::isDigitASCII(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing protocol scheme
      url.scheme = base::lowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    return true;
  }
  return true;
}

// readAuthority reads auth (what lies between "//" and the path) into url:
// the user info, then the host and port by the strict rule, by a proxy
// value's lenient one, or (Parts) taken apart without refusing anything.
bool readAuthority(std::string_view auth, URLRules rules, URL& url) {
  const bool strict = rules == URLRules::Strict;
  const bool checked = rules != URLRules::Parts;
  url.hasAuthority = true;
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = auth.substr(0, at);
    auth = auth.substr(at + 1);
    url.hasUserInfo = true;
    if (strict &&
        (!validUserinfo(userinfo) || !unescape(userinfo, Component::Userinfo)))
      return false;
  }
  if (strict) {
    auto host = strictHost(auth);
    if (!host) return false;
    url.hostPort = std::move(*host);
    splitStrictHost(url);
    return true;
  }
  url.hostPort = auth;
  if (auth.starts_with('[')) {
    // Only ":" and the port may follow the "]": the checked rules refuse
    // anything else, Parts reads such a host as a name.
    size_t close = auth.find(']');
    bool closed = close != std::string_view::npos;
    std::string_view after = closed ? auth.substr(close + 1) : "";
    if (closed && (after.empty() || after.starts_with(':')) &&
        (!checked || validOptionalPort(after))) {
      url.bracketed = true;
      url.host = auth.substr(1, close - 1);
      if (!after.empty()) url.port = after.substr(1);
      return true;
    }
    if (checked) return false;
  }
  size_t colon = auth.rfind(':');
  std::string_view host = auth.substr(0, colon);
  if (checked && ((colon != std::string_view::npos &&
                   !validOptionalPort(auth.substr(colon))) ||
                  host.find_first_of("[]") != std::string_view::npos))
    return false;
  url.host = host;
  if (colon != std::string_view::npos) url.port = auth.substr(colon + 1);
  return true;
}

}  // namespace

std::optional<URL> parseURL(std::string_view raw, URLRules rules) {
  const bool strict = rules == URLRules::Strict;
  URL url;
  std::string_view rest = raw;
  std::string_view fragment;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.hasFragment = true;
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // Strict refuses control characters before the fragment; a proxy value
  // may hold no blank or control character anywhere.
  std::string_view checked = strict ? rest : raw;
  if (rules != URLRules::Parts &&
      std::any_of(checked.begin(), checked.end(), [&](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f || (!strict && c == ' ');
      }))
    return std::nullopt;
  if (!readScheme(rest, url)) return std::nullopt;
  // Query: a lone trailing "?" or everything after the first "?".
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (strict && !fragment.empty() && !unescape(fragment, Component::Fragment))
    return std::nullopt;

  bool authority;
  if (strict) {
    // A rootless path after a scheme is opaque: no host, no path.
    if (!rest.starts_with('/') && !url.scheme.empty()) return url;
    authority = rest.starts_with("//") &&
                (!url.scheme.empty() || !rest.starts_with("///"));
  } else {
    authority = !url.scheme.empty() && rest.starts_with("//");
  }
  if (authority) {
    std::string_view auth = rest.substr(2);
    rest = {};
    if (size_t slash = auth.find('/'); slash != std::string_view::npos) {
      rest = auth.substr(slash);
      auth = auth.substr(0, slash);
    }
    if (!readAuthority(auth, rules, url)) return std::nullopt;
  }
  if (rules == URLRules::ProxyValue) return url;
  if (rules == URLRules::Parts) {
    url.path = rest;
    return url;
  }
  auto path = percentDecodePath(rest);
  if (!path) return std::nullopt;
  url.path = std::move(*path);
  return url;
}

}  // namespace vantrel::rpc
