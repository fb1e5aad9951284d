// IP literals: the one reader of IPv4 and IPv6 address text, with IPv6
// zones (RFC 4007), the canonical text form and the loopback test; address
// blocks (CIDR).
#ifndef VANTREL_BASE_IP_H_
#define VANTREL_BASE_IP_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::base {

// IP is an IPv4 or IPv6 address. An IPv4 address is kept IPv4-mapped
// (::ffff:a.b.c.d) in bytes, so that 1.2.3.4 and ::ffff:1.2.3.4 hold the
// same bytes; writtenAsV4 tells the two forms apart.
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool writtenAsV4 = false;  // a dotted quad, not IPv6 text
  std::string zone;          // an IPv6 zone without its "%", or empty

  // isV4 is true for an IPv4 address, written either way.
  bool isV4() const;

  // isLoopback is true for 127.0.0.0/8 (written either way) and ::1.
  bool isLoopback() const;

  // text is the canonical form (inet_ntop's: a dotted quad for an address
  // written as one, IPv6 text otherwise), then "%" and the zone if any.
  std::string text() const;
};

// ZonePolicy says whether an IPv6 literal may carry a zone.
enum class ZonePolicy { Refused, Allowed };

// parseIP reads an IPv4 dotted quad or an IPv6 address (which may end in an
// embedded dotted quad). With ZonePolicy::Allowed an IPv6 address may end
// in "%zone", the zone not empty. nullopt for anything else, text holding a
// NUL byte included.
std::optional<IP> parseIP(std::string_view text,
                          ZonePolicy zones = ZonePolicy::Refused);

// ipFromBytes reads an address in network byte order as a certificate's
// iPAddress entry holds it: 4 bytes for IPv4, 16 for IPv6. nullopt for any
// other length.
std::optional<IP> ipFromBytes(std::string_view raw);

// CIDR is an address block ("10.0.0.0/8", "2001:db8::/32"). An IPv4 block
// contains IPv4 addresses only, an IPv6 block IPv6 addresses only.
struct CIDR {
  IP net;
  int bits = 0;  // the prefix length, counted within the block's family

  // contains is true for an address of the block's family whose first bits
  // are the block's.
  bool contains(const IP& ip) const;
};

// parseCIDR reads "address/length", the length 1 to 3 decimal digits, at
// most 32 after a dotted quad and 128 after IPv6 text (no zone). A block
// written in IPv6 form around an IPv4-mapped address ("::ffff:10.0.0.0/104")
// is the IPv4 block of the mapped part. nullopt for anything else.
std::optional<CIDR> parseCIDR(std::string_view text);

}  // namespace vantrel::base

#endif  // VANTREL_BASE_IP_H_
