// IP literals: the forms read, the canonical text, IPv4-mapped addresses,
// zones and the loopback test; address blocks and what they contain.
#include "base/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::base {
namespace {

TEST(ParseIP, Forms) {
  struct {
    std::string in;
    ZonePolicy zones;
    bool ok;
    std::string text;  // canonical form when ok
    bool v4;
    bool loopback;
  } cases[] = {
      // IPv4
      {"127.0.0.1", ZonePolicy::Refused, true, "127.0.0.1", true, true},
      {"127.255.0.9", ZonePolicy::Refused, true, "127.255.0.9", true, true},
      {"10.1.2.3", ZonePolicy::Refused, true, "10.1.2.3", true, false},
      {"1.2.3", ZonePolicy::Refused, false, "", false, false},
      {"01.2.3.4", ZonePolicy::Refused, false, "", false, false},
      {"1.2.3.256", ZonePolicy::Refused, false, "", false, false},
      {" 1.2.3.4", ZonePolicy::Refused, false, "", false, false},
      // IPv6, written any way, comes out in its shortest form
      {"::1", ZonePolicy::Refused, true, "::1", false, true},
      {"0:0:0:0:0:0:0:1", ZonePolicy::Refused, true, "::1", false, true},
      {"FE80::A", ZonePolicy::Refused, true, "fe80::a", false, false},
      {"::", ZonePolicy::Refused, true, "::", false, false},
      {"[::1]", ZonePolicy::Refused, false, "", false, false},
      {"1::2::3", ZonePolicy::Refused, false, "", false, false},
      // IPv4-mapped: an IPv4 address in IPv6 text
      {"::ffff:127.0.0.1", ZonePolicy::Refused, true, "::ffff:127.0.0.1", true,
       true},
      {"::FFFF:10.0.0.1", ZonePolicy::Refused, true, "::ffff:10.0.0.1", true,
       false},
      // zones, where allowed, on IPv6 only and never empty
      {"fe80::1%eth0", ZonePolicy::Allowed, true, "fe80::1%eth0", false, false},
      {"fe80::1%2", ZonePolicy::Allowed, true, "fe80::1%2", false, false},
      {"fe80::1%eth0", ZonePolicy::Refused, false, "", false, false},
      {"fe80::1%", ZonePolicy::Allowed, false, "", false, false},
      {"1.2.3.4%eth0", ZonePolicy::Allowed, false, "", false, false},
      // not addresses at all
      {"", ZonePolicy::Allowed, false, "", false, false},
      {"localhost", ZonePolicy::Allowed, false, "", false, false},
      // a NUL byte would cut the C string short: 1.2.3.4 must not come out
      {std::string("1.2.3.4\0.5", 10), ZonePolicy::Allowed, false, "", false,
       false},
      {std::string("::1\0", 4), ZonePolicy::Allowed, false, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = parseIP(c.in, c.zones);
    ASSERT_EQ(ip.has_value(), c.ok);
    if (!ip) continue;
    EXPECT_EQ(ip->text(), c.text);
    EXPECT_EQ(ip->isV4(), c.v4);
    EXPECT_EQ(ip->isLoopback(), c.loopback);
  }
}

TEST(ParseIP, IPv4AndItsMappedFormHoldTheSameBytes) {
  auto plain = parseIP("192.0.2.7");
  auto mapped = parseIP("::ffff:192.0.2.7");
  ASSERT_TRUE(plain && mapped);
  EXPECT_EQ(plain->bytes, mapped->bytes);
  EXPECT_TRUE(plain->writtenAsV4);
  EXPECT_FALSE(mapped->writtenAsV4);
}

TEST(ParseIP, ZoneIsKeptApart) {
  auto ip = parseIP("fe80::1%lo", ZonePolicy::Allowed);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->zone, "lo");
  EXPECT_EQ(ip->bytes, parseIP("fe80::1")->bytes);
}

TEST(IPFromBytes, Lengths) {
  auto v4 = ipFromBytes(std::string("\x7f\x00\x00\x01", 4));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->text(), "127.0.0.1");
  EXPECT_EQ(v4->bytes, parseIP("::ffff:127.0.0.1")->bytes);
  auto v6 = ipFromBytes(std::string(15, '\0') + '\x01');
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->text(), "::1");
  for (size_t n : {0, 3, 5, 15, 17})
    EXPECT_FALSE(ipFromBytes(std::string(n, '\x01'))) << n;
}

TEST(CIDR, BlocksAndWhatTheyContain) {
  struct {
    std::string block, address;
    bool contains;
  } rows[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // the same IPv4 address
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.100", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},  // an IPv4 block holds no IPv6 address
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "10.0.0.1", false},  // an IPv6 block holds no IPv4 address
      // IPv6 form around an IPv4-mapped address: an IPv4 block.
      {"::ffff:10.0.0.0/104", "10.200.0.1", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.block + " " + row.address);
    auto block = parseCIDR(row.block);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->contains(*parseIP(row.address)), row.contains);
  }
  for (const char* bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "::/129",
                          "10.0.0.0/0008", "10.0.0.0/-1", "10.0.0.0/+8", "x/8",
                          "/8", "fe80::%lo/64", "10.0.0.0/8 "})
    EXPECT_FALSE(parseCIDR(bad)) << bad;
}

}  // namespace
}  // namespace vantrel::base
