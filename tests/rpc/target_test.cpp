// Target forms: how a target text is taken apart, which address it yields,
// how that address is connected, and the authority.
#include "rpc/target.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "rpc/resolver.h"

namespace vantrel::rpc {
namespace {

using Kind = NetAddress::Kind;

TEST(Target, FormsYieldAddressKindAndAuthority) {
  struct {
    std::string target;
    std::string authority;
    Kind kind;
    std::string connectTo;  // hostPort for TCP, path for Unix
  } rows[] = {
      // host:port and IPv6 literals over TCP; authority is the whole text
      {"localhost:50051", "localhost:50051", Kind::TCP, "localhost:50051"},
      {"127.0.0.1:8080", "127.0.0.1:8080", Kind::TCP, "127.0.0.1:8080"},
      {"[::1]:8080", "[::1]:8080", Kind::TCP, "[::1]:8080"},
      {"example.test", "example.test", Kind::TCP, "example.test"},
      {" host:1 ", " host:1 ", Kind::TCP, " host:1 "},
      // unix:PATH; a socket's authority is localhost
      {"unix:/tmp/s.sock", "localhost", Kind::Unix, "/tmp/s.sock"},
      {"unix:relative.sock", "localhost", Kind::Unix, "relative.sock"},
      {"unix:", "localhost", Kind::Unix, ""},
      // unix URL forms
      {"unix:///tmp/s.sock", "localhost", Kind::Unix, "/tmp/s.sock"},
      {"unix://relative", "localhost", Kind::Unix, "relative"},
      {"unix://host/tmp/s", "localhost", Kind::Unix, "/tmp/s"},
      {"unix:///tmp/a%20b", "localhost", Kind::Unix, "/tmp/a b"},
      {"UNIX:///tmp/s", "localhost", Kind::Unix, "/tmp/s"},
      {"unix:///tmp/s?x=1#frag", "localhost", Kind::Unix, "/tmp/s"},
      // unix URLs that do not parse are TCP addresses
      {"unix:///tmp/%zz", "unix:///tmp/%zz", Kind::TCP, "unix:///tmp/%zz"},
      {"unix://a b", "unix://a b", Kind::TCP, "unix://a b"},
      {"unix://h:x/p", "unix://h:x/p", Kind::TCP, "unix://h:x/p"},
      // "unix" must be the exact prefix of the non-URL form
      {"unixx:/tmp/s", "unixx:/tmp/s", Kind::TCP, "unixx:/tmp/s"},
      {"Unix:s", "Unix:s", Kind::TCP, "Unix:s"},
      // passthrough:///ADDRESS
      {"passthrough:///localhost:50051", "localhost:50051", Kind::TCP,
       "localhost:50051"},
      {"passthrough:///unix:///tmp/s", "localhost", Kind::Unix, "/tmp/s"},
      {"passthrough://auth/host:1", "host:1", Kind::TCP, "host:1"},
      {"passthrough:///", "", Kind::TCP, ""},
      // unregistered schemes: the whole text is one TCP address
      {"https://example.test/path", "https://example.test/path", Kind::TCP,
       "https://example.test/path"},
      {"PASSTHROUGH:///h:1", "PASSTHROUGH:///h:1", Kind::TCP,
       "PASSTHROUGH:///h:1"},
      // "://" without a "/" after it: no scheme at all
      {"dns://host:1", "dns://host:1", Kind::TCP, "dns://host:1"},
      // dns IP endpoints need no look-up: port 443 unless given
      {"dns:///127.0.0.1", "127.0.0.1", Kind::TCP, "127.0.0.1:443"},
      {"dns:///127.0.0.1:9", "127.0.0.1:9", Kind::TCP, "127.0.0.1:9"},
      {"dns:///::1", "::1", Kind::TCP, "[::1]:443"},
      {"dns:///[::1]", "[::1]", Kind::TCP, "[::1]:443"},
      {"dns:///[::1]:9", "[::1]:9", Kind::TCP, "[::1]:9"},
      {"dns:///::ffff:1.2.3.4", "::ffff:1.2.3.4", Kind::TCP,
       "[::ffff:1.2.3.4]:443"},
  };
  auto ctx = base::Context::background();
  ASSERT_TRUE(ctx);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto built = buildResolver(row.target);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->authority, row.authority);
    auto addresses = built->resolver->resolve(**ctx, base::kNoDeadline);
    ASSERT_TRUE(addresses) << addresses.error().message();
    ASSERT_EQ(addresses->size(), 1u);
    NetAddress address = classifyAddress(addresses->front());
    EXPECT_EQ(address.kind, row.kind);
    EXPECT_EQ(row.kind == Kind::TCP ? address.hostPort : address.path,
              row.connectTo);
  }
}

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

TEST(Target, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(joinHostPort("h", "1"), "h:1");
  EXPECT_EQ(joinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(joinHostPort("fe80::1%lo", "8"), "[fe80::1%lo]:8");
}

}  // namespace
}  // namespace vantrel::rpc
