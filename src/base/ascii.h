// ASCII text helpers: the byte-wise, locale-free forms that protocol text
// (host names, header values, table files) is compared and cut in.
#ifndef VANTREL_BASE_ASCII_H_
#define VANTREL_BASE_ASCII_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::base {

// lowerASCII maps 'A'..'Z' to 'a'..'z' and leaves every other byte alone.
constexpr char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// lowerASCII returns s with its ASCII letters lower-cased.
inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// equalFoldASCII reports whether a and b are equal when ASCII letters are
// compared without regard to case.
constexpr bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

// isSpaceASCII is true for the six ASCII white-space characters: space,
// tab, line feed, carriage return, vertical tab and form feed.
constexpr bool isSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// trimSpaceASCII returns s without its leading and trailing ASCII white
// space.
constexpr std::string_view trimSpaceASCII(std::string_view s) {
  while (!s.empty() && isSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceASCII(s.back())) s.remove_suffix(1);
  return s;
}

// isDigitASCII is true for '0'..'9'.
constexpr bool isDigitASCII(char c) { return c >= '0' && c <= '9'; }

// parsePortNumber reads s, one or more decimal digits (leading zeros
// allowed), as a port number from 0 to 65535; nullopt for an empty text,
// any other byte, or a larger number.
constexpr std::optional<uint16_t> parsePortNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t port = 0;
  for (char c : s) {
    if (!isDigitASCII(c)) return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

// hexDigitValue is the value of a hexadecimal digit (either case), or -1
// when c is not one.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vantrel::base

#endif  // VANTREL_BASE_ASCII_H_
