// The URL reader under its rules: the same texts read strictly (a unix URL
// target) and as a proxy value, where the two readings part; and texts only
// taken apart (a SPIFFE endpoint), where nothing but the parts is noted.
#include "rpc/url.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::rpc {
namespace {

// expectParts compares the parts every table row states.
template <typename Row>
void expectParts(const URL& url, const Row& row) {
  EXPECT_EQ(url.scheme, row.scheme);
  EXPECT_EQ(url.hostPort, row.hostPort);
  EXPECT_EQ(url.host, row.host);
  EXPECT_EQ(url.port, row.port);
  EXPECT_EQ(url.path, row.path);
  EXPECT_EQ(url.hasUserInfo, row.userInfo);
}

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
    expectParts(*url, row);
  }
}

TEST(URL, PartsTakesTheTextApartWithoutChecking) {
  struct {
    std::string raw;
    bool ok;
    std::string scheme, hostPort, host, port, path;
    bool authority, userInfo, bracketed, query, fragment;
  } rows[] = {
      // A rootless path after the scheme is a path, not an opaque rest.
      {"unix:run/a.sock", true, "unix", "", "", "", "run/a.sock", false, false,
       false, false, false},
      {"unix://", true, "unix", "", "", "", "", true, false, false, false,
       false},
      {"UNIX:////a", true, "unix", "", "", "", "//a", true, false, false, false,
       false},
      // Nothing is decoded or refused: escapes, blanks, control bytes.
      {"unix:/a%zz%00 \x01\x7f", true, "unix", "", "", "", "/a%zz%00 \x01\x7f",
       false, false, false, false, false},
      {"tcp://u@h%41:8a/%zz", true, "tcp", "h%41:8a", "h%41", "8a", "/%zz",
       true, true, false, false, false},
      {"tcp://[zz]", true, "tcp", "[zz]", "zz", "", "", true, false, true,
       false, false},
      {"tcp://[::1]:8]", true, "tcp", "[::1]:8]", "::1", "8]", "", true, false,
       true, false, false},
      // Brackets not closed before ":" or the end: a name, cut at its last
      // ":".
      {"tcp://[::1]x", true, "tcp", "[::1]x", "[:", "1]x", "", true, false,
       false, false, false},
      {"tcp://[::1", true, "tcp", "[::1", "[:", "1", "", true, false, false,
       false, false},
      // The query and the fragment are noted: whichever comes first.
      {"tcp://h?#", true, "tcp", "h", "h", "", "", true, false, false, true,
       true},
      {"unix:/a#b?c", true, "unix", "", "", "", "/a", false, false, false,
       false, true},
      // No scheme: no authority.
      {"//h/p", true, "", "", "", "", "//h/p", false, false, false, false,
       false},
      {"://x", false, "", "", "", "", "", false, false, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    auto url = parseURL(row.raw, URLRules::Parts);
    ASSERT_EQ(url.has_value(), row.ok);
    if (!url) continue;
    expectParts(*url, row);
    EXPECT_EQ(url->hasAuthority, row.authority);
    EXPECT_EQ(url->bracketed, row.bracketed);
    EXPECT_EQ(url->hasQuery, row.query);
    EXPECT_EQ(url->hasFragment, row.fragment);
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
