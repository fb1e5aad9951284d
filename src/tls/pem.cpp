// A lenient PEM decoder. OpenSSL's own reader loses the block after an
// unterminated one, does not see a BEGIN line with trailing blanks, fails on
// empty blocks and on headers without a blank line after them, so the
// program reads PEM itself.
#include "tls/pem.h"

#include <cstdint>

namespace vantrel::tls {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool isSpace(char c) { return isBlank(c) || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// getLine splits off the first line of data, without its line end and its
// trailing blanks.
std::string_view getLine(std::string_view& data) {
  size_t nl = data.find('\n');
  std::string_view line = data.substr(0, nl);
  data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  return line;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// decodeBase64 decodes padded standard base64 (RFC 4648 section 4),
// skipping whitespace.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (!isSpace(c)) clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = clean[i + j];
      int v;
      if (c == '=' && last && j >= 2) {
        v = 0;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;  // data after padding
        v = base64Value(c);
        if (v < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

// parseBlock reads one block from rest, which starts just after its BEGIN
// line. On success rest is moved past the END line.
std::optional<PemBlock> parseBlock(std::string type, std::string_view& rest) {
  PemBlock block;
  block.type = std::move(type);
  std::string_view body = rest;
  // Headers: leading lines holding a colon.
  while (!body.empty()) {
    std::string_view next = body;
    std::string_view line = getLine(next);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                               std::string(trimSpace(line.substr(colon + 1))));
    body = next;
  }
  // The END line: at the very start (an empty block) or at a line start.
  size_t endAt;
  size_t trailerAt;
  if (body.starts_with(kEnd)) {
    endAt = 0;
    trailerAt = kEnd.size();
  } else {
    size_t pos = body.find(std::string("\n").append(kEnd));
    if (pos == std::string_view::npos) return std::nullopt;
    endAt = pos;
    trailerAt = pos + 1 + kEnd.size();
  }
  std::string_view after = body.substr(trailerAt);
  std::string_view endLine = getLine(after);
  if (endLine != block.type + std::string(kDashes)) return std::nullopt;
  std::optional<std::string> bytes = decodeBase64(body.substr(0, endAt));
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  rest = after;
  return block;
}

}  // namespace

std::optional<PemBlock> nextPemBlock(std::string_view& data) {
  while (true) {
    // A BEGIN line starts the data or follows a line end.
    size_t at;
    if (data.starts_with(kBegin)) {
      at = 0;
    } else {
      size_t pos = data.find(std::string("\n").append(kBegin));
      if (pos == std::string_view::npos) {
        data = {};
        return std::nullopt;
      }
      at = pos + 1;
    }
    std::string_view rest = data.substr(at + kBegin.size());
    std::string_view typeLine = getLine(rest);
    // Whatever happens to this block, scanning goes on after its BEGIN line.
    data = rest;
    if (!typeLine.ends_with(kDashes)) continue;
    std::string type(typeLine.substr(0, typeLine.size() - kDashes.size()));
    std::optional<PemBlock> block = parseBlock(std::move(type), rest);
    if (!block) continue;
    data = rest;
    return block;
  }
}

}  // namespace vantrel::tls
