// IP literals, read and written by the C library's inet_pton and inet_ntop
// (numeric only: nothing here looks a name up).
#include "base/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/ascii.h"

namespace vantrel::base {
namespace {

// Reads address text or raw bytes into one 16-byte form, then prints it or tests it. Four-byte
// addresses go through setV4, which puts them behind this prefix, so isV4 compares 12 bytes and
// the address itself sits in bytes 12 to 15. parseCIDR builds on parseIP and counts the length
// within the address's family, as contains expects.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0,    0,
                                       0, 0, 0, 0, 0xff, 0xff};

void setV4(IP& ip, const void* four) {
  std::memcpy(ip.bytes.data(), kMappedPrefix, sizeof kMappedPrefix);
  std::memcpy(ip.bytes.data() + 12, four, 4);
}

}  // namespace

bool IP::isV4() const {
  return std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

bool IP::isLoopback() const {
  if (isV4()) return bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback;
}

std::string IP::text() const {
  // INET6_ADDRSTRLEN fits the longest text of either family, so inet_ntop cannot run out of room.
  char out[INET6_ADDRSTRLEN];
  if (writtenAsV4) {
    ::inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  }
  std::string s(out);
  if (!zone.empty()) s.append("%").append(zone);
  return s;
}

std::optional<IP> parseIP(std::string_view text, ZonePolicy zones) {
  // inet_pton reads a C string: a NUL inside would cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  IP ip;
  in_addr v4;
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    setV4(ip, &v4);
    ip.writtenAsV4 = true;
    return ip;
  }
  if (size_t pct = s.find('%');
      pct != std::string::npos && zones == ZonePolicy::Allowed) {
    if (pct + 1 == s.size()) return std::nullopt;
    ip.zone = s.substr(pct + 1);
    s.resize(pct);
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1)
    return std::nullopt;
  return ip;
}

std::optional<IP> ipFromBytes(std::string_view raw) {
  IP ip;
  if (raw.size() == 4) {
    setV4(ip, raw.data());
    ip.writtenAsV4 = true;
    return ip;
  }
  if (raw.size() == 16) {
    // Sixteen mapped bytes count as IPv4 in isV4, yet writtenAsV4 stays false, so text prints the
    // IPv6 form.
    std::memcpy(ip.bytes.data(), raw.data(), 16);
    return ip;
  }
  return std::nullopt;
}

bool CIDR::contains(const IP& ip) const {
  if (ip.isV4() != net.isV4()) return false;
  size_t offset = net.isV4() ? 12 : 0;
  int left = bits;
  for (size_t i = offset; i < 16 && left > 0; ++i, left -= 8) {
    auto mask = static_cast<uint8_t>(left >= 8 ? 0xff : 0xff << (8 - left));
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<CIDR> parseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  std::string_view len = text.substr(slash + 1);
  // Three digits keep bits at 999 or less, so the sum below cannot overflow.
  if (len.empty() || len.size() > 3 ||
      !std::all_of(len.begin(), len.end(), isDigitASCII))
    return std::nullopt;
  auto ip = parseIP(addr);
  if (!ip) return std::nullopt;
  int bits = 0;
  for (char c : len) bits = bits * 10 + (c - '0');
  bool writtenAsV6 = addr.find(':') != std::string_view::npos;
  if (bits > (writtenAsV6 ? 128 : 32)) return std::nullopt;
  // A block written in IPv6 form around an IPv4-mapped address covers
  // IPv4 addresses, its prefix counted from the mapped part.
  if (writtenAsV6 && ip->isV4()) bits = std::max(bits - 96, 0);
  return CIDR{*ip, bits};
}

}  // namespace vantrel::base
