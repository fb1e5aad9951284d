// The URL reader under both rules: the same texts read strictly (a unix URL
// target) and as a proxy value, where the two readings part.
#include "rpc/url.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::rpc {
namespace {

TEST(URL, TheTwoRules) {
  constexpr URLRules S = URLRules::Strict;
  constexpr URLRules P = URLRules::ProxyValue;
  struct {
    std::string raw;
    URLRules rules;
    bool ok;
    std::string scheme, hostPort, host, port, path;
    bool userInfo;
  } rows[] = {
      {"unix:///tmp/s", S, true, "unix", "", "", "", "/tmp/s", false},
      {"unix://relative", S, true, "unix", "relative", "relative", "", "",
       false},
      {"HTTP://X", P, true, "http", "X", "X", "", "", false},
      {"http://user:pw@proxy.test:3128/x?q#f", P, true, "http",
       "proxy.test:3128", "proxy.test", "3128", "", true},
      {"http://user:pw@proxy.test:3128/x?q#f", S, true, "http",
       "proxy.test:3128", "proxy.test", "3128", "/x", true},
      {"http://[::1]:8080", P, true, "http", "[::1]:8080", "::1", "8080", "",
       false},
      {"http://[::1]:8080", S, true, "http", "[::1]:8080", "::1", "8080", "",
       false},
      {"unix://[fe80::1%25eth0]:1/p", S, true, "unix", "[fe80::1%eth0]:1",
       "fe80::1%eth0", "1", "/p", false},
      // A percent-escape of an ASCII byte is no host under the strict rules;
      // a proxy value's host is taken as written.
      {"unix://h%41/x", S, false, "", "", "", "", "", false},
      {"http://h%41", P, true, "http", "h%41", "h%41", "", "", false},
      // A blank: a path may hold one, a proxy value may not.
      {"unix://h/b c", S, true, "unix", "h", "h", "", "/b c", false},
      {"http://h/b c", P, false, "", "", "", "", "", false},
      // A malformed fragment escape fails only the strict reading.
      {"unix:///a#%zz", S, false, "", "", "", "", "", false},
      {"http://h#%zz", P, true, "http", "h", "h", "", "", false},
      // Without a scheme, "//" starts an authority only under the strict
      // rules.
      {"//host/p", S, true, "", "host", "host", "", "/p", false},
      {"//host/p", P, true, "", "", "", "", "", false},
      // "host:port" reads as a scheme and an opaque rest: no host.
      {"proxy.test:3128", P, true, "proxy.test", "", "", "", "", false},
      {"proxy.test:3128", S, true, "proxy.test", "", "", "", "", false},
      {"://x", S, false, "", "", "", "", "", false},
      {"://x", P, false, "", "", "", "", "", false},
      {"http://proxy.test:80x", S, false, "", "", "", "", "", false},
      {"http://proxy.test:80x", P, false, "", "", "", "", "", false},
      {"http://[::1", S, false, "", "", "", "", "", false},
      {"http://[::1", P, false, "", "", "", "", "", false},
      {"http://a]b", P, false, "", "", "", "", "", false},
      {"http://us er@h", S, false, "", "", "", "", "", false},
      {"http://\x01h", S, false, "", "", "", "", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw + (row.rules == S ? " (strict)" : " (proxy value)"));
    auto url = parseURL(row.raw, row.rules);
    ASSERT_EQ(url.has_value(), row.ok);
    if (!url) continue;
    EXPECT_EQ(url->scheme, row.scheme);
    EXPECT_EQ(url->hostPort, row.hostPort);
    EXPECT_EQ(url->host, row.host);
    EXPECT_EQ(url->port, row.port);
    EXPECT_EQ(url->path, row.path);
    EXPECT_EQ(url->hasUserInfo, row.userInfo);
  }
}

TEST(URL, ValidOptionalPort) {
  for (const char* ok : {"", ":", ":80", ":0123"})
    EXPECT_TRUE(validOptionalPort(ok)) << ok;
  for (const char* bad : {"80", ":8a", "::80", ": 80", ":-1"})
    EXPECT_FALSE(validOptionalPort(bad)) << bad;
}

}  // namespace
}  // namespace vantrel::rpc
