// Reading and checking custom request metadata.
#include "rpc/metadata.h"

#include <array>
#include <optional>

#include "base/ascii.h"
#include "base/error.h"

namespace vantrel::rpc {
namespace {

// trimOWS drops the optional white space of HTTP (spaces and tabs) around
// s; other control characters stay, to be refused.
std::string_view trimOWS(std::string_view s) {
  // Testing for empty first matters because front() on an empty view is undefined. A text of
  // blanks alone is used up here, and the second loop then does nothing.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Upper case fails this test, so both callers lower-case first: parseMetadataHeader the whole
// name, hideMetadataHeader one character at a time.
bool isNameChar(char c) {
  return base::isDigitASCII(c) || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '_' || c == '.';
}

// kReserved are the names the call sends itself, and the connection-specific
// ones HTTP/2 forbids (RFC 9113 section 8.2.2); content-length would have to
// match the body the call frames.
constexpr std::array<std::string_view, 10> kReserved = {
    "content-type",     "te",
    "user-agent",       "host",
    "connection",       "keep-alive",
    "proxy-connection", "transfer-encoding",
    "upgrade",          "content-length"};

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A character's position in the alphabet is its six-bit value: 'A' is 0, 'a' 26, '/' 63. An "="
// gives -1, so padding left in the text makes decodeBase64 fail.
int base64Value(char c) {
  size_t i = kBase64Alphabet.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

// decodeBase64 reads RFC 4648 base64, with or without its "=" padding;
// nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view s) {
  // Padding is dropped only when it completes a group of four: "QQ==" becomes "QQ", while "QQ="
  // keeps its "=" and is refused in the loop.
  if (s.size() % 4 == 0 && s.ends_with("==")) {
    s.remove_suffix(2);
  } else if (s.size() % 4 == 0 && s.ends_with("=")) {
    s.remove_suffix(1);
  }
  // A single left-over character carries six bits, too few for a byte. An empty text passes and
  // decodes to no bytes.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : s) {
    int v = base64Value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Two characters hold 12 bits, one byte and four spare bits: "QQ" is 16 and 16, so bits is 1040,
  // and 1040 >> 4 is 65, 'A'. The spare bits are dropped unchecked, so "QR" decodes to 'A' too and
  // is sent as "QQ".
  if (count == 2) out.push_back(static_cast<char>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

// encodeBase64 writes RFC 4648 base64 without padding, as gRPC asks
// binary metadata to be sent.
std::string encodeBase64(std::string_view data) {
  std::string out;
  size_t i = 0;
  // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended, which would spill
  // ones into the bits of its neighbours.
  auto byte = [&](size_t k) { return static_cast<uint8_t>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v =
        (uint32_t{byte(i)} << 16) | (uint32_t{byte(i + 1)} << 8) | byte(i + 2);
    // The highest six bits go first: "ABC" is 0x414243, which splits into 16, 20, 9 and 3, "QUJD".
    for (int shift = 18; shift >= 0; shift -= 6)
      out.push_back(kBase64Alphabet[(v >> shift) & 63]);
  }
  if (data.size() - i == 1) {
    uint32_t v = uint32_t{byte(i)} << 16;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
  } else if (data.size() - i == 2) {
    uint32_t v = (uint32_t{byte(i)} << 16) | (uint32_t{byte(i + 1)} << 8);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
  }
  return out;
}

// hiddenLength is the stand-in for n bytes that are not shown.
std::string hiddenLength(size_t n) {
  return base::strprintf("(value not shown, %zu %s)", n,
                         n == 1 ? "byte" : "bytes");
}

}  // namespace

std::string hideMetadataHeader(std::string_view text) {
  // [OWS] [":"] NAME [OWS] ":" (SP | HTAB) VALUE
  std::string_view rest = text;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
    rest.remove_prefix(1);
  // Skipping a leading colon lets the search in ":path: /x" find the colon that ends the name, at
  // 5 instead of 0.
  size_t start = rest.starts_with(':') ? 1 : 0;
  size_t colon = rest.find(':', start);
  // The order of these tests guards the index: colon + 1 is read only once a colon is found and is
  // not the last character.
  if (colon == std::string_view::npos || colon + 1 == rest.size() ||
      (rest[colon + 1] != ' ' && rest[colon + 1] != '\t'))
    return hiddenLength(text.size());
  std::string_view name = trimOWS(rest.substr(0, colon));
  // Only a lone ":" is left as the name in a text such as ":: x", so there is nothing to show but
  // the length.
  if (name.size() <= start) return hiddenLength(text.size());
  for (char c : name.substr(start)) {
    if (!isNameChar(base::lowerASCII(c))) return hiddenLength(text.size());
  }
  return std::string(name) + ": " +
         hiddenLength(trimOWS(rest.substr(colon + 1)).size());
}

base::Result<MetadataEntry> parseMetadataHeader(std::string_view text) {
  // name ":" value
  std::string_view trimmed = trimOWS(text);
  // This comes before the split, which would cut ":path: x" at its first colon and report an empty
  // name instead.
  if (trimmed.starts_with(':'))
    return std::unexpected(base::Error("pseudo-header names are reserved"));
  // The first colon splits, so the value may hold more of them: "x-a: b:c" gives "b:c".
  size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(base::Error("want \"name: value\""));
  // Lower-casing here is what lets the exact comparisons below catch "Content-Type", "GRPC-x" or
  // "X-Bin" as well.
  std::string name = base::lowerASCII(trimOWS(text.substr(0, colon)));
  std::string_view value = trimOWS(text.substr(colon + 1));
  if (name.empty())
    return std::unexpected(base::Error("the header name is empty"));
  for (char c : name) {
    if (!isNameChar(c))
      return std::unexpected(
          base::Error("a header name may hold only 0-9 a-z - _ ."));
  }
  if (name.starts_with("grpc-"))
    return std::unexpected(
        base::Error("header names beginning with \"grpc-\" are reserved"));
  for (std::string_view reserved : kReserved) {
    if (name == reserved)
      return std::unexpected(
          base::Error("the header name \"" + name + "\" is reserved"));
  }
  if (name.ends_with("-bin")) {
    std::optional<std::string> bytes = decodeBase64(value);
    if (!bytes)
      return std::unexpected(
          base::Error("the value of a -bin header must be base64"));
    return MetadataEntry(std::move(name), encodeBase64(*bytes));
  }
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second. A tab inside the value is refused, but an empty value passes.
    if (c < 0x20 || c > 0x7e)
      return std::unexpected(
          base::Error("a header value may hold only printable ASCII"));
  }
  return MetadataEntry(std::move(name), std::string(value));
}

}  // namespace vantrel::rpc
