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
    if (listening) {
      EXPECT_EQ(::listen(fd.get(), 8), 0);
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }

  // firstBytes accepts one connection and reads up to n bytes from it,
  // waiting at most 10 s in all.
  std::string firstBytes(size_t n) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "<no connection>";
    base::UniqueFd conn(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string got;
    char buf[256];
    while (got.size() < n) {
      pollfd q{conn.get(), POLLIN, 0};
      if (::poll(&q, 1, 10000) != 1) break;
      ssize_t r = ::read(conn.get(), buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
};

std::shared_ptr<base::Context> root() {
  return base::Context::background().value();
}

TEST(Dial, RefusesAMissingOrConflictingTransportAtOnce) {
  auto creds = tls::Credentials::create(tls::Settings{});
  struct Case {
    const char* why;
    std::vector<DialOption> options;
  } cases[] = {
      {"none", {withBlock()}},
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

TEST(Dial, AuthorityAndUserAgent) {
  tls::Settings withName;
  withName.serverName = "x.test";
  auto named = tls::Credentials::create(withName);
  auto unnamed = tls::Credentials::create(tls::Settings{});
  struct Case {
    std::string target;
    std::vector<DialOption> options;
    std::string authority, userAgent, scheme;
  } cases[] = {
      {"127.0.0.1:1",
       {withInsecure(), withUserAgent("vantrel")},
       "127.0.0.1:1",
       "vantrel vantrel-rpc/" VANTREL_VERSION,
       "http"},
      {"passthrough:///10.0.0.1:5",
       {withInsecure()},
       "10.0.0.1:5",
       "vantrel-rpc/" VANTREL_VERSION,
       "http"},
      {"localhost:1",
       {withTransportCredentials(named)},
       "x.test",
       "vantrel-rpc/" VANTREL_VERSION,
       "https"},
      {"localhost:1",
       {withTransportCredentials(unnamed)},
       "localhost:1",
       "vantrel-rpc/" VANTREL_VERSION,
       "https"},
      // an empty host stays as written
      {":50051",
       {withInsecure()},
       ":50051",
       "vantrel-rpc/" VANTREL_VERSION,
       "http"},
      // Unix domain sockets, in every form, are localhost; a server name
      // of the credentials still wins
      {"unix:/tmp/s.sock",
       {withInsecure()},
       "localhost",
       "vantrel-rpc/" VANTREL_VERSION,
       "http"},
      {"unix:///tmp/s.sock",
       {withTransportCredentials(unnamed)},
       "localhost",
       "vantrel-rpc/" VANTREL_VERSION,
       "https"},
      {"passthrough:///unix:rel.sock",
       {withInsecure()},
       "localhost",
       "vantrel-rpc/" VANTREL_VERSION,
       "http"},
      {"unix:///tmp/s.sock",
       {withTransportCredentials(named)},
       "x.test",
       "vantrel-rpc/" VANTREL_VERSION,
       "https"},
      // a unix URL that does not parse is a TCP address and keeps its text
      {"unix:///tmp/%zz",
       {withInsecure()},
       "unix:///tmp/%zz",
       "vantrel-rpc/" VANTREL_VERSION,
       "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Without withBlock() nothing is connected yet.
    auto conn = dial(root(), c.target, c.options);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->state(), State::Idle);
    EXPECT_EQ((*conn)->transport(), nullptr);
    EXPECT_EQ((*conn)->authority(), c.authority);
    EXPECT_EQ((*conn)->userAgent(), c.userAgent);
    EXPECT_EQ((*conn)->scheme(), c.scheme);
  }
}

TEST(Dial, EndsWithTheReasonOfItsContext) {
  LoopbackPort closed(false);
  struct Case {
    const char* why;
    base::Duration timeout;
    bool cancelBefore;
    bool cancelDuring;
    base::Error want;
  } cases[] = {
      {"time limit", 200 * base::kMillisecond, false, false,
       base::Error::deadlineExceeded()},
      {"cancelled before", 30 * base::kSecond, true, false,
       base::Error::canceled()},
      {"cancelled while waiting", 30 * base::kSecond, false, true,
       base::Error::canceled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto ctx = root();
    if (c.cancelBefore) ctx->cancel();
    std::vector<State> states;
    std::thread canceller;
    if (c.cancelDuring) canceller = std::thread([ctx] { ctx->cancel(); });
    auto conn =
        dial(ctx, closed.addr,
             {withInsecure(), withBlock(), withTimeout(c.timeout),
              withStateObserver([&](State s) { states.push_back(s); })});
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), c.want) << conn.error().message();
    // The half-made connection was shut down before the dial returned.
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), State::Shutdown);
  }
}

TEST(Dial, AttemptsArePacedAndStatesAlternate) {
  LoopbackPort closed(false);
  std::vector<State> states;
  auto conn = dial(root(), closed.addr,
                   {withInsecure(), withBlock(), withTimeout(2 * base::kSecond),
                    withStateObserver([&](State s) { states.push_back(s); })});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), base::Error::deadlineExceeded());
  // Attempt 0 at once, attempt 1 one second later, attempt 2 no earlier
  // than 2.28 s: a refused port sees one or two attempts in two seconds.
  int attempts = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    State s = states[i];
    if (i + 1 == states.size()) {
      EXPECT_EQ(s, State::Shutdown);
    } else if (i % 2 == 0) {
      EXPECT_EQ(s, State::Connecting) << i;
      ++attempts;
    } else {
      EXPECT_EQ(s, State::TransientFailure) << i;
    }
  }
  EXPECT_GE(attempts, 1);
  EXPECT_LE(attempts, 2);
}

TEST(Dial, ReadyOnceThePrefaceIsWritten) {
  LoopbackPort listener(true);
  std::vector<State> states;
  // The listener never answers: READY does not wait for the server.
  auto conn =
      dial(root(), listener.addr,
           {withInsecure(), withBlock(), withTimeout(30 * base::kSecond),
            withStateObserver([&](State s) { states.push_back(s); })});
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->state(), State::Ready);
  EXPECT_NE((*conn)->transport(), nullptr);
  EXPECT_EQ(states, (std::vector<State>{State::Connecting, State::Ready}));
  EXPECT_EQ(listener.firstBytes(33),
            std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
                        "\x00\x00\x00\x04\x00\x00\x00\x00\x00",
                        33));
  (*conn)->markBroken();
  EXPECT_EQ((*conn)->state(), State::TransientFailure);
  EXPECT_EQ((*conn)->transport(), nullptr);
  // The next user reconnects it.
  auto ctx = root()->withTimeout(30 * base::kSecond);
  ASSERT_TRUE((*conn)->connect(*ctx));
  EXPECT_EQ((*conn)->state(), State::Ready);
  (*conn)->close();
  EXPECT_EQ((*conn)->state(), State::Shutdown);
  EXPECT_FALSE((*conn)->connect(*ctx));
  EXPECT_EQ(states.back(), State::Shutdown);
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
        dial(root(), target,
             {withInsecure(), withBlock(), withTimeout(30 * base::kSecond)});
    ASSERT_TRUE(conn) << conn.error().message();
    // A socket path is no host name: the authority is localhost.
    EXPECT_EQ((*conn)->authority(), "localhost");
  }
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace vantrel::rpc
