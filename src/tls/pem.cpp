// A lenient PEM decoder. OpenSSL's own reader loses the block after an
// unterminated one, does not see a BEGIN line with trailing blanks, fails on
// empty blocks and on headers without a blank line after them, so the
// program reads PEM itself.
#include "tls/pem.h"

#include <algorithm>
#include <cstdint>

#include "base/ascii.h"

namespace vantrel::tls {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kNewlineBegin = "\n-----BEGIN ";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// getLine splits off the first line of data, without its line end and its
// trailing blanks.
std::string_view getLine(std::string_view& data) {
  size_t nl = data.find('\n');
  std::string_view line = data.substr(0, nl);
  data =
      nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  return line;
}

// kBase64 maps a byte to its base64 value (0 to 63), kSpace, kPad or
// kBad.
constexpr uint8_t kSpace = 64;
constexpr uint8_t kPad = 65;
constexpr uint8_t kBad = 0xff;

struct Base64Table {
  uint8_t v[256];
  // The values shifted into place in a group of four, 0xff000000 for a
  // byte outside the alphabet: one OR of four lookups decodes a group.
  uint32_t at[4][256];
  constexpr Base64Table() : v(), at() {
    for (uint8_t& x : v) x = kBad;
    const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i) v[static_cast<uint8_t>(alphabet[i])] = i;
    for (char c : {' ', '\t', '\r', '\n', '\v', '\f'}) {
      v[static_cast<uint8_t>(c)] = kSpace;
    }
    v[static_cast<uint8_t>('=')] = kPad;
    for (int j = 0; j < 4; ++j) {
      for (int c = 0; c < 256; ++c) {
        at[j][c] = v[c] < 64 ? static_cast<uint32_t>(v[c]) << (18 - 6 * j)
                             : 0xff000000u;
      }
    }
  }
};
constexpr Base64Table kBase64;

// parseBlock reads one block from rest, which starts just after its BEGIN
// line, up to and including its END line, without decoding the body.
std::optional<PEMSpan> parseBlock(std::string_view type,
                                  std::string_view rest) {
  PEMSpan span;
  span.type = type;
  span.resume = rest;
  std::string_view body = rest;
  // Headers: leading lines holding a colon.
  while (!body.empty()) {
    std::string_view next = body;
    std::string_view line = getLine(next);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    span.headers.emplace_back(base::trimSpaceASCII(line.substr(0, colon)),
                              base::trimSpaceASCII(line.substr(colon + 1)));
    body = next;
  }
  // The END line: at the very start (an empty block) or at a line start.
  // Found by its first '-', so that a long body is searched in one pass
  // and it is known whether the body itself holds a '-'.
  size_t endAt;
  size_t trailerAt;
  span.dashFree = true;
  if (body.starts_with(kEnd)) {
    endAt = 0;
    trailerAt = kEnd.size();
  } else {
    size_t pos = body.find('-');
    while (pos != std::string_view::npos &&
           !(pos > 0 && body[pos - 1] == '\n' &&
             body.substr(pos).starts_with(kEnd))) {
      span.dashFree = false;
      pos = body.find('-', pos + 1);
    }
    if (pos == std::string_view::npos) return std::nullopt;
    endAt = pos - 1;
    trailerAt = pos + kEnd.size();
  }
  std::string_view after = body.substr(trailerAt);
  std::string_view endLine = getLine(after);
  if (endLine.size() != type.size() + kDashes.size() ||
      !endLine.starts_with(type) || !endLine.ends_with(kDashes)) {
    return std::nullopt;
  }
  span.body = body.substr(0, endAt);
  span.next = after;
  return span;
}

}  // namespace

bool decodeBase64(std::string_view text, std::string& out) {
  return Base64Reader(text).readTo(SIZE_MAX, out);
}

bool Base64Reader::readTo(size_t size, std::string& out) {
  size_t start = out.size();
  if (start >= size) return true;
  // Room for what the text can still give, or for size bytes and the rest
  // of a group, whichever is less; only the second is a limit.
  size_t room = static_cast<size_t>(end_ - p_) / 4 * 3 + 3;
  bool capped = size - start < room - 3;
  if (capped) room = size - start + 3;
  out.resize(start + room);
  char* const first = out.data();
  char* const limit = first + start + room - (capped ? 3 : 0);
  char* o = first + start;
  // Locals, not members: a store through o may alias any member.
  const unsigned char* p = p_;
  const unsigned char* const end = end_;
  uint32_t group = group_;
  int n = n_;
  bool ok = true;
  while (p < end && o < limit) {
    // Whole groups of four alphabet characters, the bulk of any body, as
    // many as the text and the limit allow.
    if (n == 0) {
      size_t groups = std::min(static_cast<size_t>(end - p) / 4,
                               (static_cast<size_t>(limit - o) + 2) / 3);
      for (; groups > 0; --groups) {
        uint32_t g = kBase64.at[0][p[0]] | kBase64.at[1][p[1]] |
                     kBase64.at[2][p[2]] | kBase64.at[3][p[3]];
        if (g >> 24) break;
        o[0] = static_cast<char>(g >> 16);
        o[1] = static_cast<char>(g >> 8 & 0xff);
        o[2] = static_cast<char>(g & 0xff);
        o += 3;
        p += 4;
      }
    }
    if (p == end || o >= limit) break;
    uint8_t v = kBase64.v[*p++];
    if (v < 64) {
      group = group << 6 | v;
      if (++n == 4) {
        o[0] = static_cast<char>(group >> 16);
        o[1] = static_cast<char>(group >> 8 & 0xff);
        o[2] = static_cast<char>(group & 0xff);
        o += 3;
        n = 0;
        group = 0;
      }
      continue;
    }
    if (v == kSpace) continue;
    if (v != kPad || n < 2) {
      ok = false;
      break;
    }
    // Padding ends the last group: "xx==" or "xxx=", white space allowed,
    // nothing after it.
    int pads = 1;
    for (; p < end && ok; ++p) {
      uint8_t w = kBase64.v[*p];
      if (w == kPad) {
        ++pads;
      } else if (w != kSpace) {
        ok = false;
      }
    }
    if (!ok || n + pads != 4) {
      ok = false;
      break;
    }
    group <<= 6 * pads;
    o[0] = static_cast<char>(group >> 16);
    if (n == 3) o[1] = static_cast<char>(group >> 8 & 0xff);
    o += n - 1;
    n = 0;
  }
  out.resize(static_cast<size_t>(o - first));
  if (!ok) {
    // Stays failed: later calls see ended text with a group left open.
    p_ = end_;
    n_ = 1;
    return false;
  }
  group_ = group;
  n_ = n;
  p_ = p;
  return p_ != end_ || n_ == 0;
}

std::optional<PEMSpan> nextPEMSpan(std::string_view data) {
  while (true) {
    // A BEGIN line starts the data or follows a line end.
    size_t at;
    if (data.starts_with(kBegin)) {
      at = 0;
    } else {
      size_t pos = data.find(kNewlineBegin);
      if (pos == std::string_view::npos) return std::nullopt;
      at = pos + 1;
    }
    std::string_view rest = data.substr(at + kBegin.size());
    std::string_view typeLine = getLine(rest);
    // Whatever happens to this block, scanning goes on after its BEGIN line.
    data = rest;
    if (!typeLine.ends_with(kDashes)) continue;
    std::optional<PEMSpan> span =
        parseBlock(typeLine.substr(0, typeLine.size() - kDashes.size()), rest);
    if (span) return span;
  }
}

std::optional<PEMBlock> nextPEMBlock(std::string_view& data) {
  while (true) {
    std::optional<PEMSpan> span = nextPEMSpan(data);
    if (!span) {
      data = {};
      return std::nullopt;
    }
    PEMBlock block;
    if (!decodeBase64(span->body, block.bytes)) {
      data = span->resume;
      continue;
    }
    block.type = span->type;
    for (const auto& [key, value] : span->headers) {
      block.headers.emplace_back(key, value);
    }
    data = span->next;
    return block;
  }
}

}  // namespace vantrel::tls
