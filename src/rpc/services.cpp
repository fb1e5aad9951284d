// The services(5) reader.
#include "rpc/services.h"

#include <vector>

#include "base/ascii.h"

namespace vantrel::rpc {

namespace {

// Newline is not listed because nextTableLine has already cut the line there; counting the
// carriage return keeps CRLF text from leaving one on the last field.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::vector<std::string_view> nextTableLine(std::string_view& text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  // Without a newline the rest becomes empty, which ends servicesFilePort's loop.
  text =
      nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (size_t hash = line.find('#'); hash != std::string_view::npos)
    line = line.substr(0, hash);
  // The fields are views into the caller's text and must not outlive it.
  std::vector<std::string_view> out;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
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
    uint32_t port = 0;
    bool valid = true;
    for (char c : f[1].substr(0, slash)) {
      // Testing port before the multiplication keeps it at most 655359, so it cannot wrap; 65536
      // passes this loop and is rejected after it.
      if (c < '0' || c > '9' || port > 65535) {
        valid = false;
        break;
      }
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!valid || port > 65535) continue;
    for (size_t i = 0; i < f.size(); ++i) {
      // Field 1 is the port/protocol pair, so a name such as "80/tcp" cannot match it.
      if (i != 1 && base::equalFoldASCII(f[i], name))
        return static_cast<uint16_t>(port);
    }
  }
  return std::nullopt;
}

}  // namespace vantrel::rpc
