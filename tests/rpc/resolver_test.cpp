// Resolver choice for a target: the target forms with the authority and the
// address each yields and how that is connected, dns rejections with their
// exact texts, the reading of dns endpoints (default port, empty host),
// passthrough.
#include "rpc/resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "rpc/dns.h"
#include "rpc/target.h"

namespace vantrel::rpc {
namespace {

using Kind = Endpoint::Kind;

// firstResolve is what target's resolver, built with config, yields at its
// first resolve(), copied out of the resolver; empty, with the failure
// recorded, when the resolver does not build or resolve. authority, when
// given, receives the connection's authority.
std::vector<Endpoint> firstResolve(const std::string& target,
                                   const ResolverConfig& config,
                                   std::string* authority = nullptr) {
  auto built = buildResolver(target, config);
  if (!built) {
    ADD_FAILURE() << built.error().message();
    return {};
  }
  if (authority) *authority = built->authority;
  auto ctx = base::Context::background();
  if (!ctx) {
    ADD_FAILURE() << ctx.error().message();
    return {};
  }
  auto got = built->resolver->resolve(
      **ctx, base::monotonicNow() + 10 * base::kSecond);
  if (!got) {
    ADD_FAILURE() << got.error().message();
    return {};
  }
  return {got->begin(), got->end()};
}

TEST(BuildResolver, TargetFormsYieldAddressKindAndAuthority) {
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
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    std::string authority;
    auto addresses = firstResolve(row.target, {}, &authority);
    EXPECT_EQ(authority, row.authority);
    ASSERT_EQ(addresses.size(), 1u);
    const Endpoint& address = addresses.front();
    EXPECT_EQ(address.kind, row.kind);
    EXPECT_EQ(row.kind == Kind::TCP ? address.text : address.path,
              row.connectTo);
  }
}

TEST(BuildResolver, RejectsDNSTargetsAtOnce) {
  struct {
    std::string target;
    std::string reason;  // after "failed to build resolver: "
  } rows[] = {
      // an authority names a DNS server of its own
      {"dns://8.8.8.8/example.test:1",
       "Default DNS resolver does not support custom DNS server"},
      {"dns://x/", "Default DNS resolver does not support custom DNS server"},
      {"dns://a/127.0.0.1",
       "Default DNS resolver does not support custom DNS server"},
      // empty endpoint
      {"dns:///", "dns resolver: missing address"},
      // a colon with no port after it
      {"dns:///host:", "dns resolver: missing port after port-separator colon"},
      {"dns:///:", "dns resolver: missing port after port-separator colon"},
      {"dns:///[::1]:",
       "dns resolver: missing port after port-separator colon"},
      // neither host, IP literal nor host:port
      {"dns:///a:b:c",
       "invalid target address a:b:c, error info: address a:b:c:443: too "
       "many colons in address"},
      {"dns:///[::1",
       "invalid target address [::1, error info: address [::1:443: missing "
       "']' in address"},
      {"dns:///h]",
       "invalid target address h], error info: address h]:443: unexpected "
       "']' in address"},
      {"dns:///[h]x",
       "invalid target address [h]x, error info: address [h]x:443: missing "
       "port in address"},
      {"dns:///a[b",
       "invalid target address a[b, error info: address a[b:443: unexpected "
       "'[' in address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto built = buildResolver(row.target, {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              "failed to build resolver: " + row.reason);
  }
}

// Host names are looked up in a hosts file of the test's own, so no name
// server is involved.
class DNSEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/vantrel-hosts-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "10.0.0.1 svc.test\nfd00::1 svc.test\n";
    ASSERT_EQ(write(fd, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    close(fd);
    path_ = path;
    config_.hostsPath = path_;
    config_.servers = "127.0.0.1:1";  // never reached by these rows
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
  ResolverConfig config_;
};

TEST_F(DNSEndpointTest, DefaultsPortAndLocalHost) {
  struct {
    std::string target;
    std::string authority;
    std::vector<std::string> addresses;
  } rows[] = {
      {"dns:///svc.test", "svc.test", {"10.0.0.1:443", "[fd00::1]:443"}},
      {"dns:///svc.test:8080",
       "svc.test:8080",
       {"10.0.0.1:8080", "[fd00::1]:8080"}},
      {"dns:///SVC.Test.", "SVC.Test.", {"10.0.0.1:443", "[fd00::1]:443"}},
      {"dns:///svc.test:http",
       "svc.test:http",
       {"10.0.0.1:http", "[fd00::1]:http"}},
      // an empty host is localhost, which this hosts file does not name
      {"dns:///:8080", ":8080", {"127.0.0.1:8080", "[::1]:8080"}},
      {"dns:///localhost", "localhost", {"127.0.0.1:443", "[::1]:443"}},
      {"dns:///a.localhost:1", "a.localhost:1", {"127.0.0.1:1", "[::1]:1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    std::string authority;
    auto got = firstResolve(row.target, config_, &authority);
    EXPECT_EQ(authority, row.authority);
    std::vector<std::string> texts;
    for (const auto& e : got) texts.push_back(e.text);
    EXPECT_EQ(texts, row.addresses);
  }
}

// What each target's address connects: the IPs and the text each names in
// a failure, or why the connect fails before any socket is made.
TEST(BuildResolver, AddressesResolveToWhatTheyConnect) {
  struct {
    std::string target;
    std::vector<std::string> dialled;  // each IP's text, when error is empty
    std::string error;
  } rows[] = {
      {"127.0.0.1:80", {"127.0.0.1:80"}, ""},
      // the failure names the IP as written, without brackets it had not
      {"[1.2.3.4]:80", {"1.2.3.4:80"}, ""},
      {"[::FFFF:127.0.0.1]:80", {"[::FFFF:127.0.0.1]:80"}, ""},
      {"dns:///::1", {"[::1]:443"}, ""},
      // passthrough texts that are no host:port fail at the connect
      {"foo", {}, "dial tcp foo: address foo: missing port in address"},
      {"[::1", {}, "dial tcp [::1: address [::1: missing ']' in address"},
      {"a:b:c",
       {},
       "dial tcp a:b:c: address a:b:c: too many colons in address"},
      // a zone holding a bracket makes a DNS address no host:port either
      {"dns:///fe80::1%a]b",
       {},
       "dial tcp [fe80::1%a]b]:443: address [fe80::1%a]b]:443: missing port "
       "in address"},
  };
  auto ctx = base::Context::background();
  ASSERT_TRUE(ctx);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto addresses = firstResolve(row.target, {});
    ASSERT_EQ(addresses.size(), 1u);
    auto got = resolveTCP(addresses.front(), {}, **ctx, base::kNoDeadline);
    if (!row.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.error);
      EXPECT_EQ(got.error().fault(), base::Fault::BadAddress);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> dialled;
    for (const auto& ip : got->ips()) {
      EXPECT_TRUE(ip.ip) << ip.text;
      dialled.push_back(ip.text);
    }
    EXPECT_EQ(dialled, row.dialled);
  }
}

TEST(BuildResolver, ResolveFailsWithTheContextsReason) {
  auto root = base::Context::background();
  ASSERT_TRUE(root);
  (*root)->cancel();
  for (const char* target : {"dns:///127.0.0.1:1", "passthrough:///h:1"}) {
    SCOPED_TRACE(target);
    auto built = buildResolver(target, {});
    ASSERT_TRUE(built);
    auto got = built->resolver->resolve(**root, base::kNoDeadline);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), base::Error::canceled());
  }
}

}  // namespace
}  // namespace vantrel::rpc
