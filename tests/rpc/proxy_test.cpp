#include "rpc/proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "base/fd.h"
#include "rpc/tunnel.h"
#include "vantrel/version_config.h"

namespace vantrel::rpc {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookupIn(const Env& env) {
  return [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

constexpr const char* kDirect = "";
constexpr const char* kRefused = "!";

TEST(ProxyFor, Decisions) {
  struct Case {
    const char* why;
    Env env;
    const char* address;
    const char* want;  // the proxy's host:port, kDirect or kRefused
  } cases[] = {
      {"no variables", {}, "backend.test:443", kDirect},
      // Where the proxy is named.
      {"HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://proxy.test:3128"}},
       "backend.test:443",
       "proxy.test:3128"},
      {"https_proxy",
       {{"https_proxy", "http://proxy.test:3128"}},
       "backend.test:443",
       "proxy.test:3128"},
      {"upper case first",
       {{"HTTPS_PROXY", "http://a.test:1"}, {"https_proxy", "http://b.test:2"}},
       "backend.test:443",
       "a.test:1"},
      {"empty counts as unset",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://b.test:2"}},
       "backend.test:443",
       "b.test:2"},
      {"HTTP_PROXY fallback",
       {{"HTTP_PROXY", "http://h.test:8080"}},
       "backend.test:443",
       "h.test:8080"},
      {"http_proxy fallback",
       {{"http_proxy", "h.test:8080"}},
       "backend.test:443",
       "h.test:8080"},
      {"https wins over http",
       {{"HTTPS_PROXY", "s.test:1"}, {"HTTP_PROXY", "h.test:2"}},
       "backend.test:443",
       "s.test:1"},
      {"unparsable https value falls back",
       {{"HTTPS_PROXY", "http://s.test :1"}, {"HTTP_PROXY", "h.test:2"}},
       "backend.test:443",
       "h.test:2"},
      // Proxy values.
      {"no scheme",
       {{"HTTPS_PROXY", "proxy.test:3128"}},
       "backend.test:443",
       "proxy.test:3128"},
      {"IP without scheme",
       {{"HTTPS_PROXY", "10.0.0.1:3128"}},
       "backend.test:443",
       "10.0.0.1:3128"},
      {"default http port",
       {{"HTTPS_PROXY", "proxy.test"}},
       "backend.test:443",
       "proxy.test:80"},
      {"default https port",
       {{"HTTPS_PROXY", "https://proxy.test/"}},
       "backend.test:443",
       "proxy.test:443"},
      {"user info dropped",
       {{"HTTPS_PROXY", "http://user:secret@proxy.test:8080/path"}},
       "backend.test:443",
       "proxy.test:8080"},
      {"IPv6 proxy",
       {{"HTTPS_PROXY", "http://[::1]:3128"}},
       "backend.test:443",
       "[::1]:3128"},
      {"upper-case scheme",
       {{"HTTPS_PROXY", "HTTP://proxy.test:1"}},
       "backend.test:443",
       "proxy.test:1"},
      // The CGI refusal concerns the http fallback only.
      {"CGI refuses HTTP_PROXY",
       {{"HTTP_PROXY", "h.test:1"}, {"REQUEST_METHOD", "GET"}},
       "backend.test:443",
       kRefused},
      {"CGI refuses http_proxy",
       {{"http_proxy", "h.test:1"}, {"REQUEST_METHOD", "POST"}},
       "backend.test:443",
       kRefused},
      {"CGI keeps HTTPS_PROXY",
       {{"HTTPS_PROXY", "s.test:1"}, {"REQUEST_METHOD", "GET"}},
       "backend.test:443",
       "s.test:1"},
      {"CGI without any proxy",
       {{"REQUEST_METHOD", "GET"}},
       "backend.test:443",
       kDirect},
      {"empty REQUEST_METHOD is no CGI",
       {{"HTTP_PROXY", "h.test:1"}, {"REQUEST_METHOD", ""}},
       "backend.test:443",
       "h.test:1"},
      {"refusal comes before the exclusions",
       {{"HTTP_PROXY", "h.test:1"}, {"REQUEST_METHOD", "GET"}},
       "127.0.0.1:50051",
       kRefused},
      // Never proxied.
      {"localhost", {{"HTTPS_PROXY", "p.test:1"}}, "localhost:50051", kDirect},
      {"LOCALHOST", {{"HTTPS_PROXY", "p.test:1"}}, "LOCALHOST:50051", kDirect},
      {"127.0.0.1", {{"HTTPS_PROXY", "p.test:1"}}, "127.0.0.1:50051", kDirect},
      {"127/8", {{"HTTPS_PROXY", "p.test:1"}}, "127.8.9.10:1", kDirect},
      {"::1", {{"HTTPS_PROXY", "p.test:1"}}, "[::1]:50051", kDirect},
      {"mapped loopback",
       {{"HTTPS_PROXY", "p.test:1"}},
       "[::ffff:127.0.0.1]:1",
       kDirect},
      {"other IPs are proxied",
       {{"HTTPS_PROXY", "p.test:1"}},
       "10.1.2.3:80",
       "p.test:1"},
      // NO_PROXY.
      {"everything",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "*"}},
       "backend.test:443",
       kDirect},
      {"name",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "backend.test"}},
       "backend.test:443",
       kDirect},
      {"subdomain of name",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "backend.test"}},
       "api.backend.test:443",
       kDirect},
      {"suffix is not a subdomain",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "backend.test"}},
       "xbackend.test:443",
       "p.test:1"},
      {"leading dot: not the name itself",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", ".backend.test"}},
       "backend.test:443",
       "p.test:1"},
      {"leading dot: subdomains",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", ".backend.test"}},
       "a.backend.test:443",
       kDirect},
      {"star dot: subdomains",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "*.backend.test"}},
       "a.b.backend.test:443",
       kDirect},
      {"case and blanks",
       {{"HTTPS_PROXY", "p.test:1"},
        {"NO_PROXY", " other.test , BACKEND.test "}},
       "Backend.Test:443",
       kDirect},
      {"name with matching port",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "backend.test:443"}},
       "backend.test:443",
       kDirect},
      {"name with other port",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "backend.test:443"}},
       "backend.test:8443",
       "p.test:1"},
      {"address without port is 443",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "backend.test:443"}},
       "backend.test",
       kDirect},
      {"IPv4",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "10.1.2.3"}},
       "10.1.2.3:80",
       kDirect},
      {"other IPv4",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "10.1.2.3"}},
       "10.1.2.4:80",
       "p.test:1"},
      {"IPv4 CIDR",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "10.200.0.1:80",
       kDirect},
      {"outside CIDR",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "11.0.0.1:80",
       "p.test:1"},
      {"IPv6 CIDR",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "2001:db8::/32"}},
       "[2001:db8::5]:443",
       kDirect},
      {"IPv6 with port",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "[2001:db8::1]:443"}},
       "[2001:db8::1]:443",
       kDirect},
      {"IPv6 with other port",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "[2001:db8::1]:443"}},
       "[2001:db8::1]:80",
       "p.test:1"},
      // The address is read as an https URL's host: a port that is not
      // digits is part of the host, and a text that is no host:port is
      // still decided.
      {"service-name port is part of the host",
       {{"HTTPS_PROXY", "p.test:1"}},
       "localhost:https",
       "p.test:1"},
      {"service-name port after brackets: not a host and port",
       {{"HTTPS_PROXY", "p.test:1"}},
       "[2001:db8::1]:https",
       kDirect},
      {"bracketed loopback without a port",
       {{"HTTPS_PROXY", "p.test:1"}},
       "[::1]",
       kDirect},
      {"too many colons",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "a"}},
       "a:b:80",
       "p.test:1"},
      {"doubly bracketed name stands for the name",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", "other.test"}},
       "[[backend.test]]",
       "p.test:1"},
      {"bracket inside the host: not a host and port",
       {{"HTTPS_PROXY", "p.test:1"}},
       "[[a]b]",
       kDirect},
      {"no_proxy",
       {{"HTTPS_PROXY", "p.test:1"}, {"no_proxy", "backend.test"}},
       "backend.test:443",
       kDirect},
      {"empty NO_PROXY counts as unset",
       {{"HTTPS_PROXY", "p.test:1"},
        {"NO_PROXY", ""},
        {"no_proxy", "backend.test"}},
       "backend.test:443",
       kDirect},
      {"malformed entries ignored",
       {{"HTTPS_PROXY", "p.test:1"}, {"NO_PROXY", ",:80,,"}},
       "backend.test:443",
       "p.test:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.why << ": " << c.address);
    auto got = proxyFor(readEndpoint(c.address), lookupIn(c.env));
    if (std::string(c.want) == kRefused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "refusing to use HTTP_PROXY with a CGI request");
    } else if (std::string(c.want) == kDirect) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_FALSE(got->has_value()) << (*got)->proxy.text;
    } else {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->proxy.text, c.want);
    }
  }
}

TEST(ProxyFor, ReportsUserInfoItNeverSends) {
  Env env = {{"HTTPS_PROXY", "http://user:secret@proxy.test:8080"}};
  auto got = proxyFor(readEndpoint("backend.test:443"), lookupIn(env));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE((*got)->hadUserInfo);
}

TEST(ConnectRequest, Bytes) {
  EXPECT_EQ(connectRequest("backend.test:443"),
            "CONNECT backend.test:443 HTTP/1.1\r\n"
            "Host: backend.test:443\r\n"
            "User-Agent: vantrel-rpc/" VANTREL_VERSION
            "\r\n"
            "\r\n");
  EXPECT_EQ(connectRequest("[2001:db8::1]:443"),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\n"
            "Host: [2001:db8::1]:443\r\n"
            "User-Agent: vantrel-rpc/" VANTREL_VERSION
            "\r\n"
            "\r\n");
}

TEST(ParseConnectReply, Replies) {
  constexpr size_t kIncomplete = SIZE_MAX;
  constexpr size_t kFails = SIZE_MAX - 1;
  std::string longHeader =
      "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n";
  std::string fitting =
      "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(60000, 'a') + "\r\n\r\n";
  struct Case {
    const char* why;
    std::string in;
    size_t want;  // header length, kIncomplete or kFails
  } cases[] = {
      {"200", "HTTP/1.1 200 OK\r\n\r\n", 19},
      {"200 with tunnel bytes after", "HTTP/1.1 200 OK\r\n\r\nPRI * HTTP/2.0",
       19},
      {"headers", "HTTP/1.0 200 Connection established\r\nVia: x\r\n\r\n", 47},
      {"no reason", "HTTP/1.1 200\r\n\r\n", 16},
      {"bare LF", "HTTP/1.1 200 OK\n\n", 17},
      {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", 29},
      {"fitting header", fitting, fitting.size()},
      {"nothing yet", "", kIncomplete},
      {"status line only", "HTTP/1.1 200 OK\r\n", kIncomplete},
      {"partial line", "HTTP/1.1 2", kIncomplete},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", kFails},
      {"502", "HTTP/1.1 502 Bad Gateway\r\n\r\n", kFails},
      {"201", "HTTP/1.1 201 Created\r\n\r\n", kFails},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", kFails},
      {"short code", "HTTP/1.1 20 OK\r\n\r\n", kFails},
      {"long code", "HTTP/1.1 2000 OK\r\n\r\n", kFails},
      {"bad version", "HTTP/x 200 OK\r\n\r\n", kFails},
      {"empty status line", "\r\n\r\n", kFails},
      {"header without colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", kFails},
      {"oversized header", longHeader, kFails},
      {"endless line", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a'),
       kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = parseConnectReply(c.in);
    if (c.want == kFails) {
      EXPECT_FALSE(got);
    } else if (c.want == kIncomplete) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, c.want);
    }
  }
}

TEST(ParseConnectReply, ByteByByte) {
  const std::string reply = "HTTP/1.1 200 OK\r\nVia: 1.1 p\r\n\r\n";
  for (size_t n = 0; n < reply.size(); ++n) {
    SCOPED_TRACE(n);
    auto got = parseConnectReply(std::string_view(reply).substr(0, n));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
  }
  auto got = parseConnectReply(reply + "rest");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, reply.size());
}

// A connected pair: the tunnel's side and the proxy's side.
struct Pair {
  std::unique_ptr<base::FdStream> client;
  base::UniqueFd proxy;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    client = std::make_unique<base::FdStream>(base::UniqueFd(fds[0]));
    proxy.reset(fds[1]);
  }
  std::string received() {
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(proxy.get(), buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

TEST(EstablishTunnel, KeepsBytesAfterTheReply) {
  auto ctx = base::Context::background().value();
  Pair p;
  std::string answer =
      "HTTP/1.1 200 Connection established\r\n\r\nserver bytes";
  ASSERT_EQ(::write(p.proxy.get(), answer.data(), answer.size()),
            static_cast<ssize_t>(answer.size()));
  auto r = establishTunnel(*p.client, "backend.test:443", *ctx,
                           base::monotonicNow() + 10 * base::kSecond);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(p.received(), connectRequest("backend.test:443"));
  uint8_t buf[64];
  auto got = p.client->read(buf, sizeof buf);
  ASSERT_EQ(got.kind, base::IoResult::Kind::Done);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got.n), "server bytes");
}

TEST(EstablishTunnel, Failures) {
  struct Case {
    const char* why;
    std::string address;
    std::string answer;
    bool closeProxy;
    bool cancel;
    base::Cause cause;
  } cases[] = {
      {"407", "backend.test:443",
       "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, false,
       base::Cause::None},
      {"closed before reply", "backend.test:443", "HTTP/1.1 200", true, false,
       base::Cause::None},
      {"silence", "backend.test:443", "", false, false, base::Cause::Timeout},
      {"canceled", "backend.test:443", "", false, true, base::Cause::Canceled},
      {"line break in address", "a\r\nX-Injected: 1\r\n:443", "", false, false,
       base::Cause::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto ctx = base::Context::background().value();
    if (c.cancel) ctx->cancel();
    Pair p;
    if (!c.answer.empty()) {
      ASSERT_GT(::write(p.proxy.get(), c.answer.data(), c.answer.size()), 0);
    }
    if (c.closeProxy) ::shutdown(p.proxy.get(), SHUT_WR);
    auto r = establishTunnel(*p.client, c.address, *ctx,
                             base::monotonicNow() + 50 * base::kMillisecond);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause(), c.cause) << r.error().message();
    if (c.address.find('\n') != std::string::npos) {
      EXPECT_EQ(p.received(), "");
    }
  }
}

}  // namespace
}  // namespace vantrel::rpc
