// The services(5) reader: names and aliases in any letter case, TCP lines
// only, the first line of a name winning, bad ports passed over.
#include "rpc/services.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vantrel::rpc
