// Target texts taken apart, and host:port splitting and joining.
#include "rpc/target.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::rpc {
namespace {

TEST(Target, ParseTargetSplitsAtSchemeAndFirstSlash) {
  struct {
    std::string text, scheme, authority, endpoint;
  } rows[] = {
      {"dns:///h:1", "dns", "", "h:1"},
      {"dns://8.8.8.8/h/x", "dns", "8.8.8.8", "h/x"},
      {"a://b/", "a", "b", ""},
      {"://x/y", "", "x", "y"},
      {"h:1", "", "", "h:1"},
      {"dns://h", "", "", "dns://h"},
      {"", "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    ParsedTarget t = parseTarget(row.text);
    EXPECT_EQ(t.scheme, row.scheme);
    EXPECT_EQ(t.authority, row.authority);
    EXPECT_EQ(t.endpoint, row.endpoint);
  }
}

// Brackets are dropped from the host, and a port may be empty ("h:") but its colon may not be
// missing. Without brackets a second colon is an error, since "::1" could not be told from a host
// and a port.
TEST(Target, SplitHostPort) {
  struct {
    std::string in;
    std::string host, port;  // when error is empty
    std::string error;
  } rows[] = {
      {"h:1", "h", "1", ""},
      {":80", "", "80", ""},
      {"h:", "h", "", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80", ""},
      {"[]:1", "", "1", ""},
      {"h", "", "", "address h: missing port in address"},
      {"", "", "", "missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"[::1]:80:90", "", "",
       "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[a]:8]", "", "", "address [a]:8]: unexpected ']' in address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = splitHostPort(row.in);
    // The error text decides, not the host or port, because both may be empty in a row that
    // succeeds.
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->first, row.host);
      EXPECT_EQ(got->second, row.port);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.error);
    }
  }
}

// Without the brackets "::1" and "443" would join to "::1:443", which splitHostPort refuses for
// its many colons.
TEST(Target, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(joinHostPort("h", "1"), "h:1");
  EXPECT_EQ(joinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(joinHostPort("fe80::1%lo", "8"), "[fe80::1%lo]:8");
}

}  // namespace
}  // namespace vantrel::rpc
