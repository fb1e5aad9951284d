// The check of a caller's :authority: a host with an optional port.
#include "rpc/authority.h"

#include <string>

#include "base/ascii.h"
#include "base/ip.h"
#include "rpc/url.h"

namespace vantrel::rpc {
namespace {

base::Result<void> fail(const char* why) {
  return std::unexpected(base::Error(why));
}

// checkPort accepts 1 to 5 digits up to 65535.
bool checkPort(std::string_view port) {
  // The length limit refuses zero-padded ports such as "000443", whose value alone would be in
  // range.
  return port.size() <= 5 && base::parsePortNumber(port).has_value();
}

}  // namespace

base::Result<void> checkAuthority(std::string_view text) {
  // authority = host [ ":" port ]; host = "[" IPv6 "]" / reg-name / IPv4
  if (text.empty()) return fail("empty authority");
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be reported as
    // control bytes without this cast.
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f)
      return fail("an authority may not hold spaces or control bytes");
  }
  // Tested before the split at the colon, or "user:pw@host" would be reported as a bad port.
  if (text.find('@') != std::string_view::npos)
    return fail("an authority may not hold user information (\"@\")");
  std::string_view host = text;
  std::string_view port;
  bool hasPort = false;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 literal");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    // After the bracket only a colon may follow: "[::1]:443" leaves ":443", while "[::1]443"
    // fails.
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("want a host with an optional port");
      hasPort = true;
      port = rest.substr(1);
    }
    auto ip = base::parseIP(host);
    if (!ip || host.find(':') == std::string_view::npos)
      return fail("invalid IPv6 literal");
  } else {
    // Splitting at the first colon makes an unbracketed "::1" fail with an empty host.
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      hasPort = true;
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
    if (host.empty()) return fail("want a host with an optional port");
    for (size_t i = 0; i < host.size(); ++i) {
      char c = host[i];
      if (c == '%') {
        // Both digits must lie inside host: in "a%4", i + 2 is 3, the size, so it fails.
        if (i + 2 >= host.size() || base::hexDigitValue(host[i + 1]) < 0 ||
            base::hexDigitValue(host[i + 2]) < 0)
          return fail("want a host with an optional port");
        i += 2;
        continue;
      }
      if (!isUnreservedOrSubDelim(static_cast<unsigned char>(c)))
        return fail("want a host with an optional port");
    }
  }
  // hasPort tells "host" from "host:", whose empty port still goes to checkPort.
  if (hasPort && !checkPort(port)) return fail("invalid port");
  return {};
}

}  // namespace vantrel::rpc
