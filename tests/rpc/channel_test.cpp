#include "rpc/channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "rpc/resolver.h"
#include "vantrel/version_config.h"

namespace vantrel::rpc {
namespace {

using State = ConnectivityState;

// A loopback TCP socket bound to a port of its own; listening or not.
struct LoopbackPort {
  base::UniqueFd fd;
  std::string addr;
  explicit LoopbackPort(bool listening) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The kernel completes handshakes into this backlog without an accept, which lets a dial
    // succeed before firstBytes() is called, or without it.
    if (listening) {
      EXPECT_EQ(::listen(fd.get(), 8), 0);
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }

  // pending tells whether a connection waits to be accepted, waiting at
  // most ms for one.
  bool pending(int ms) {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

  // accept takes one connection, waiting at most 10 s for it; the result is
  // invalid when none came.
  base::UniqueFd accept() {
    if (!pending(10000)) return base::UniqueFd();
    return base::UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

// readUpTo reads up to n bytes from fd, waiting at most 10 s for each read.
std::string readUpTo(int fd, size_t n) {
  std::string got;
  char buf[256];
  while (got.size() < n) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, 10000) != 1) break;
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// readsToEOF tells whether the peer of fd closed it: reading (and dropping
// at most 64 KiB) ends in EOF, waiting at most 10 s for each read.
bool readsToEOF(int fd) {
  char buf[1024];
  for (int i = 0; i < 64; ++i) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, 10000) != 1) return false;
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r == 0) return true;
    if (r < 0) return false;
  }
  return false;
}

std::shared_ptr<base::Context> root() {
  return base::Context::background().value();
}

TEST(Dial, RefusesAMissingOrConflictingTransportAtOnce) {
  auto creds = tls::Credentials::create(tls::Settings{});
  struct Case {
    const char* why;
    std::vector<DialOption> options;
  } cases[] = {
      {"none", {}},
      {"both", {withInsecure(), withTransportCredentials(creds)}},
      {"null credentials", {withTransportCredentials(nullptr)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    c.options.push_back(withTimeout(30 * base::kSecond));
    auto conn = dial(root(), "127.0.0.1:1", c.options);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().cause(), base::Cause::None);
  }
}

TEST(ConnectionIdentity, AuthorityUserAgentAndScheme) {
  tls::Settings withName;
  withName.serverName = "x.test";
  auto named = tls::Credentials::create(withName);
  auto unnamed = tls::Credentials::create(tls::Settings{});
  struct Case {
    std::string target;
    std::vector<DialOption> options;
    // serverName is also the authority unless the configuration sets one.
    std::string serverName, authority, userAgent, scheme;
  } cases[] = {
      {"127.0.0.1:1",
       {withInsecure(), withUserAgent("vantrel")},
       "127.0.0.1:1",
       "127.0.0.1:1",
       "vantrel vantrel-rpc/" VANTREL_VERSION,
       "http"},
      {"passthrough:///10.0.0.1:5",
       {withInsecure()},
       "10.0.0.1:5",
       "10.0.0.1:5",
       "vantrel-rpc/" VANTREL_VERSION,
       "http"},
      {"localhost:1",
       {withTransportCredentials(named)},
       "x.test",
       "x.test",
       "vantrel-rpc/" VANTREL_VERSION,
       "https"},
      {"localhost:1",
       {withTransportCredentials(unnamed)},
       "localhost:1",
       "localhost:1",
       "vantrel-rpc/" VANTREL_VERSION,
       "https"},
      // an empty host stays as written
      {":50051",
       {withInsecure()},
       ":50051",
       ":50051",
       "vantrel-rpc/" VANTREL_VERSION,
       "http"},
      // Unix domain sockets, in every form, are localhost; a server name
      // of the credentials still wins
      {"unix:/tmp/s.sock",
       {withInsecure()},
       "localhost",
       "localhost",
       "vantrel-rpc/" VANTREL_VERSION,
       "http"},
      {"unix:///tmp/s.sock",
       {withTransportCredentials(unnamed)},
       "localhost",
       "localhost",
       "vantrel-rpc/" VANTREL_VERSION,
       "https"},
      {"passthrough:///unix:rel.sock",
       {withInsecure()},
       "localhost",
       "localhost",
       "vantrel-rpc/" VANTREL_VERSION,
       "http"},
      {"unix:///tmp/s.sock",
       {withTransportCredentials(named)},
       "x.test",
       "x.test",
       "vantrel-rpc/" VANTREL_VERSION,
       "https"},
      // a unix URL that does not parse is a TCP address and keeps its text
      {"unix:///tmp/%zz",
       {withInsecure()},
       "unix:///tmp/%zz",
       "unix:///tmp/%zz",
       "vantrel-rpc/" VANTREL_VERSION,
       "http"},
      // a configured authority names every call; the TLS handshake still
      // verifies the credentials' server name or the target's
      {"127.0.0.1:1",
       {withInsecure(), withAuthority("a.test")},
       "127.0.0.1:1",
       "a.test",
       "vantrel-rpc/" VANTREL_VERSION,
       "http"},
      {"localhost:1",
       {withTransportCredentials(named), withAuthority("a.test")},
       "x.test",
       "a.test",
       "vantrel-rpc/" VANTREL_VERSION,
       "https"},
      {"unix:///tmp/s.sock",
       {withTransportCredentials(unnamed), withAuthority("a.test")},
       "localhost",
       "a.test",
       "vantrel-rpc/" VANTREL_VERSION,
       "https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    DialConfig config;
    for (const DialOption& o : c.options) o.apply(config);
    auto resolved = buildResolver(c.target, config.resolver);
    ASSERT_TRUE(resolved) << resolved.error().message();
    ConnectionIdentity id = connectionIdentity(*resolved, config);
    EXPECT_EQ(id.serverName, c.serverName);
    EXPECT_EQ(id.authority, c.authority);
    EXPECT_EQ(id.userAgent, c.userAgent);
    EXPECT_EQ(id.scheme, c.scheme);
  }
}

TEST(Dial, EndsWithTheReasonOfItsContextAndClosesTheConnection) {
  // The listener's kernel completes the TCP handshake but nobody answers
  // the TLS one, so the dial cannot become READY.
  auto creds = tls::Credentials::create(tls::Settings{});
  struct Case {
    const char* why;
    base::Duration timeout;
    bool cancelBefore;
    bool cancelDuring;
    base::Error want;
  } cases[] = {
      {"time limit", 2 * base::kSecond, false, false,
       base::Error::deadlineExceeded()},
      {"cancelled before", 30 * base::kSecond, true, false,
       base::Error::canceled()},
      {"cancelled while waiting", 30 * base::kSecond, false, true,
       base::Error::canceled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    LoopbackPort listener(true);
    auto ctx = root();
    if (c.cancelBefore) ctx->cancel();
    std::thread canceller;
    // Cancelled once the connection is there, while the dial waits for the
    // server's handshake.
    if (c.cancelDuring)
      canceller = std::thread([&listener, ctx] {
        listener.pending(10000);
        ctx->cancel();
      });
    auto conn = dial(ctx, listener.addr,
                     {withTransportCredentials(creds), withTimeout(c.timeout)});
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), c.want) << conn.error().message();
    if (c.cancelBefore) {
      EXPECT_FALSE(listener.pending(100)) << "a cancelled dial connected";
      continue;
    }
    // The half-made connection was closed before the dial returned.
    base::UniqueFd accepted = listener.accept();
    ASSERT_TRUE(accepted.valid()) << "the dial made no connection";
    EXPECT_TRUE(readsToEOF(accepted.get()));
  }
}

TEST(Dial, AttemptsArePaced) {
  LoopbackPort closed(false);
  std::vector<AttemptFailure> failures;
  auto conn = dial(root(), closed.addr,
                   {withInsecure(), withTimeout(2 * base::kSecond),
                    withAttemptObserver([&](const AttemptFailure& f) {
                      failures.push_back(f);
                    })});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), base::Error::deadlineExceeded());
  // The first attempt at once, the second one second later, the third no
  // earlier than 2.28 s: a refused port sees one or two attempts in two
  // seconds, each failing at its one address.
  EXPECT_GE(failures.size(), 1u);
  EXPECT_LE(failures.size(), 2u);
  for (size_t i = 0; i < failures.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failures[i].attempt, static_cast<int>(i + 1));
    EXPECT_EQ(failures[i].address, closed.addr);
  }
}

TEST(Dial, ReadyOnceThePrefaceIsWritten) {
  LoopbackPort listener(true);
  // The listener never answers: READY does not wait for the server.
  auto conn = dial(root(), listener.addr,
                   {withInsecure(), withUserAgent("probe"),
                    withAuthority("a.test"), withTimeout(30 * base::kSecond)});
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->state(), State::Ready);
  EXPECT_NE((*conn)->transport(), nullptr);
  // The connection carries its identity to every call.
  EXPECT_EQ((*conn)->authority(), "a.test");
  EXPECT_EQ((*conn)->userAgent(), "probe vantrel-rpc/" VANTREL_VERSION);
  EXPECT_EQ((*conn)->scheme(), std::string("http"));
  base::UniqueFd accepted = listener.accept();
  ASSERT_TRUE(accepted.valid());
  EXPECT_EQ(readUpTo(accepted.get(), 33),
            std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
                        "\x00\x00\x00\x04\x00\x00\x00\x00\x00",
                        33));
  // A broken connection drops its transport, which closes the socket.
  (*conn)->markBroken();
  EXPECT_EQ((*conn)->state(), State::TransientFailure);
  EXPECT_EQ((*conn)->transport(), nullptr);
  EXPECT_TRUE(readsToEOF(accepted.get()));
  (*conn)->close();
  EXPECT_EQ((*conn)->state(), State::Shutdown);
}

TEST(Dial, UnixSocket) {
  std::string path = ::testing::TempDir() + "channel_test.sock";
  ::unlink(path.c_str());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd.get(), 8), 0);
  for (const std::string& target : {"unix:" + path, "unix://" + path}) {
    SCOPED_TRACE(target);
    auto conn =
        dial(root(), target, {withInsecure(), withTimeout(30 * base::kSecond)});
    ASSERT_TRUE(conn) << conn.error().message();
    // A socket path is no host name: the authority is localhost.
    EXPECT_EQ((*conn)->authority(), "localhost");
  }
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace vantrel::rpc
