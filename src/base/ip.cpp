// IP literals, read and written by the C library's inet_pton and inet_ntop
// (numeric only: nothing here looks a name up).
#include "base/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vantrel::base {
namespace {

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
    std::memcpy(ip.bytes.data(), raw.data(), 16);
    return ip;
  }
  return std::nullopt;
}

}  // namespace vantrel::base
