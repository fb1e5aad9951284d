// The hosts(5) and services(5) readers and the port look-up.
#include "rpc/system_files.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/file.h"
#include "base/ip.h"

namespace vantrel::rpc {

namespace {

// Finds IP addresses and TCP ports for names in hosts and services tables held as text.
// nextTableLine does the parsing for both: it cuts one line off the view it is given, so the
// readers loop until that view is empty. The fields are views into the table text, which must
// outlive them; the readers return their own strings and numbers. lookupPort tries a number first
// and reads /etc/services just for names.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// canonicalIP is the standard text form of an IP literal (inet_ntop's), the
// text unchanged when it carries a zone, nullopt when it is not one.
std::optional<std::string> canonicalIP(std::string_view text) {
  auto ip = base::parseIP(text, base::ZonePolicy::Allowed);
  if (!ip) return std::nullopt;
  if (!ip->zone.empty()) return std::string(text);
  return ip->text();
}

}  // namespace

std::vector<std::string_view> nextTableLine(std::string_view& text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text =
      nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (size_t hash = line.find('#'); hash != std::string_view::npos)
    line = line.substr(0, hash);
  std::vector<std::string_view> out;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // Blanks at the end of a line leave start at line.size(), and that empty word must not become
    // a field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string hostNameKey(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return base::lowerASCII(name);
}

std::vector<std::string> hostsFileAddresses(std::string_view hostsText,
                                            std::string_view name) {
  std::vector<std::string> out;
  std::string want = hostNameKey(name);
  // The name "." has an empty key too, and without this return it would match any "." field in the
  // table.
  if (want.empty()) return out;
  // Each line: address name [alias ...] [# comment]
  while (!hostsText.empty()) {
    std::vector<std::string_view> f = nextTableLine(hostsText);
    if (f.size() < 2) continue;
    auto addr = canonicalIP(f[0]);
    if (!addr) continue;
    bool named = std::any_of(f.begin() + 1, f.end(), [&](std::string_view n) {
      return hostNameKey(n) == want;
    });
    // Comparing canonical forms makes two spellings of one IPv6 address count as duplicates; the
    // first one keeps its place.
    if (named && std::find(out.begin(), out.end(), *addr) == out.end())
      out.push_back(std::move(*addr));
  }
  return out;
}

std::optional<uint16_t> servicesFilePort(std::string_view servicesText,
                                         std::string_view name) {
  // Each line: name port/protocol [alias ...] [# comment]
  while (!servicesText.empty()) {
    auto f = nextTableLine(servicesText);
    if (f.size() < 2) continue;
    size_t slash = f[1].find('/');
    if (slash == std::string_view::npos || slash == 0 ||
        f[1].substr(slash + 1) != "tcp")
      continue;
    std::optional<uint16_t> port = base::parsePortNumber(f[1].substr(0, slash));
    if (!port) continue;
    for (size_t i = 0; i < f.size(); ++i) {
      if (i != 1 && base::equalFoldASCII(f[i], name)) return *port;
    }
  }
  return std::nullopt;
}

base::Result<uint16_t> lookupPort(std::string_view service) {
  // A number: [+-]digits. Anything else is a service name.
  std::string_view digits = service;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = std::all_of(digits.begin(), digits.end(), base::isDigitASCII);
  std::string text(service);
  if (numeric) {
    // No digits at all (an empty text, a sign alone) is port 0.
    std::optional<uint16_t> port =
        digits.empty() ? 0 : base::parsePortNumber(digits);
    if (!port || (negative && *port != 0))
      return std::unexpected(
          base::errorf("address %s: invalid port", text.c_str()));
    return *port;
  }
  if (auto services = base::readFile("/etc/services")) {
    if (auto port = servicesFilePort(*services, service)) return *port;
  }
  return std::unexpected(
      base::errorf("lookup tcp/%s: unknown port", text.c_str()));
}

}  // namespace vantrel::rpc
