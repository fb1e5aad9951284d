// The system tables: the hosts(5) reader (names in any letter case, with or
// without a trailing dot, bad addresses passed over), the services(5)
// reader (names and aliases in any letter case, TCP lines only, the first
// line of a name winning, bad ports passed over) and the port look-up.
#include "rpc/system_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::rpc {
namespace {

TEST(ServicesFile, Port) {
  const std::string text =
      "# services\n"
      "http\t\t80/tcp\t\twww\t# WorldWideWeb\n"
      "domain\t\t53/udp\n"
      "domain\t\t53/tcp\n"
      "dup\t\t1/tcp\n"
      "dup\t\t2/tcp\n"
      "big\t\t70000/tcp\n"
      "bad\t\tx/tcp\n";
  struct {
    std::string name;
    int port;  // -1: not found
  } rows[] = {
      {"http", 80}, {"www", 80}, {"HTTP", 80}, {"domain", 53}, {"dup", 1},
      {"big", -1},  {"bad", -1}, {"tcp", -1},  {"80", -1},     {"", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = servicesFilePort(text, row.name);
    if (row.port < 0) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, row.port);
    }
  }
}

TEST(HostsFile, Addresses) {
  const std::string text =
      "# comment line\n"
      "127.0.0.1\tlocalhost\n"
      "10.0.0.1  web.test  www.test # web\n"
      "not-an-ip web.test\n"
      "10.0.0.1 web.test\n"
      "0:0:0:0:0:0:0:1 web.test\n"
      "fe80::1%eth0 link.test\n"
      "10.0.0.2 WEB.TEST.\r\n"
      "10.0.0.3\n"
      "#10.0.0.4 web.test\n";
  struct {
    std::string name;
    std::vector<std::string> addresses;
  } rows[] = {
      {"web.test", {"10.0.0.1", "::1", "10.0.0.2"}},
      {"www.test", {"10.0.0.1"}},
      {"Web.Test.", {"10.0.0.1", "::1", "10.0.0.2"}},
      {"link.test", {"fe80::1%eth0"}},
      {"localhost", {"127.0.0.1"}},
      {"web", {}},
      {"comment", {}},
      {"", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hostsFileAddresses(text, row.name), row.addresses);
  }
}

// An address field holding a NUL byte is not an address: read as a C
// string it would stand for the address before the NUL.
TEST(HostsFile, AddressWithANulByteIsPassedOver) {
  using namespace std::string_literals;
  const std::string text = "10.0.0.9\0junk nul.test\n10.0.0.8 nul.test\n"s;
  EXPECT_EQ(hostsFileAddresses(text, "nul.test"),
            std::vector<std::string>{"10.0.0.8"});
}

TEST(LookupPort, NumbersAndServiceNames) {
  struct {
    std::string service;
    int port;  // -1: error
    std::string error;
  } rows[] = {
      {"443", 443, ""},
      {"0", 0, ""},
      {"", 0, ""},
      {"65535", 65535, ""},
      {"+80", 80, ""},
      {"65536", -1, "address 65536: invalid port"},
      {"99999999999999999999", -1,
       "address 99999999999999999999: invalid port"},
      {"-1", -1, "address -1: invalid port"},
      {"no-such-service.test", -1,
       "lookup tcp/no-such-service.test: unknown port"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.service);
    auto got = lookupPort(row.service);
    if (row.port >= 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, row.port);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.error);
    }
  }
}

}  // namespace
}  // namespace vantrel::rpc
