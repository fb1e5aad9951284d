/*
 * Drives a Transport over two kinds of stream: a real Unix socket pair, whose peer end the test
 * reads itself, and a ScriptedStream built from prepared server bytes. The socket tests pin down
 * what flush puts on the wire and that a flush stopped by its deadline can be taken up again. The
 * scripted tests open a stream and tell from the error, broken() and the trace how the transport
 * ended it. The last test needs no transport: it compares the sentences describeNonHTTP2 makes of
 * a server's first bytes.
 */
#include "rpc/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/fd.h"
#include "base/stream.h"
#include "base/trace.h"
#include "rpc/h2_frames.h"

namespace vantrel::rpc {
namespace {

using namespace h2test;  // NOLINT: the frame helpers

// Both ends are non-blocking, which drain relies on: on a blocking socket its last recv would hang
// as long as the other end stays open.
struct SocketPair {
  base::UniqueFd client, server;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    client.reset(fds[0]);
    server.reset(fds[1]);
  }
};

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed and a negative result usually means nothing is queued right now;
    // both end the read, so an empty string can stand for either.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(Transport, FlushWritesPrefaceAndEmptySettingsOnly) {
  SocketPair p;
  auto t = Transport::create(
      std::make_unique<base::FdStream>(std::move(p.client)), base::kNoDeadline);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(drain(p.server.get()), "") << "create must not write";
  auto ctx = base::Context::background().value();
  // The expected 33 bytes are the 24 of the magic plus a 9-byte frame header. The length is
  // spelled out because the header starts with NUL bytes, where a plain C string would end.
  ASSERT_TRUE((*t)->flush(*ctx, base::kNoDeadline).has_value());
  // The 24-byte client magic and a SETTINGS frame without parameters; no
  // WINDOW_UPDATE.
  EXPECT_EQ(drain(p.server.get()),
            std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
                        "\x00\x00\x00\x04\x00\x00\x00\x00\x00",
                        33));
}

TEST(Transport, FlushWaitsForAFullSocketWithinItsDeadline) {
  SocketPair p;
  // Taken before the move gives the descriptor to the stream, so that the test can still write to
  // the same socket behind the transport's back.
  int clientFd = p.client.get();
  auto t = Transport::create(
      std::make_unique<base::FdStream>(std::move(p.client)), base::kNoDeadline);
  ASSERT_TRUE(t.has_value());
  // Fill the socket so that the preface cannot go out.
  std::string filler(4096, 'x');
  // Counts the bytes the socket really took, since a send may be partial; the preface must begin
  // at exactly this offset.
  size_t filled = 0;
  for (int i = 0; i < 100000; ++i) {
    ssize_t n = ::send(clientFd, filler.data(), filler.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  auto ctx = base::Context::background().value();
  // The background context sets no time limit here, so the timeout has to come from flush's own 50
  // ms deadline.
  auto r = (*t)->flush(*ctx, base::monotonicNow() + 50 * base::kMillisecond);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().cause(), base::Cause::Timeout);
  // Once the peer reads, the rest of the preface follows.
  std::string got = drain(p.server.get());
  // The drain above made room. The transport must have kept the unsent preface after the timeout,
  // or this second flush would leave a gap.
  ASSERT_TRUE(
      (*t)->flush(*ctx, base::monotonicNow() + 10 * base::kSecond).has_value());
  got += drain(p.server.get());
  // Must stop the test here, because substr throws when its start lies past the end of the string.
  ASSERT_GE(got.size(), filled);
  EXPECT_EQ(got.substr(filled).substr(0, 24),
            "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
}

// An observer that only waits; the transport decides how the wait ends.
struct IdleObserver : StreamObserver {
  void onHeadersBegin() override {}
  bool onHeader(std::string_view, std::string_view) override { return true; }
  bool onHeadersEnd(bool) override { return true; }
  void onHeaderListTooLarge() override {}
  bool onData(std::span<const uint8_t>) override { return true; }
  bool onDataEndStream() override { return true; }
  void onClose(uint32_t) override {}
};

TEST(Transport, ServerPrefaceDeadline) {
  struct {
    const char* name;
    std::string script;
    std::string want;
    bool broken;
    std::string traced;  // the event -trace shows
  } rows[] = {
      {"no SETTINGS from the server", "", "transport is closing", true,
       "http2: the server's preface (its SETTINGS frame) did not arrive by "
       "the attempt's deadline; dropping the connection\n"},
      {"SETTINGS arrived", settings(), "context deadline exceeded", false,
       "http2: server preface received (SETTINGS with 0 parameters)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto written = std::make_shared<std::string>();
    auto t = Transport::create(
        std::make_unique<ScriptedStream>(row.script, 1 << 20, false, written),
        base::monotonicNow() + 50 * base::kMillisecond);
    ASSERT_TRUE(t.has_value());
    auto root = base::Context::background().value();
    // The context outlasts the 50 ms preface deadline in both rows. With no SETTINGS, that
    // deadline ends run long before 60 s; with SETTINGS it must no longer count, so run lasts
    // until the context expires at 200 ms.
    auto ctx = root->withTimeout(row.broken ? 60 * base::kSecond
                                            : 200 * base::kMillisecond);
    IdleObserver observer;
    Header h[] = {{":method", "POST"},
                  {":scheme", "http"},
                  {":path", "/"},
                  {":authority", "a"}};
    ASSERT_TRUE((*t)->openStream(h, "", &observer).has_value());
    base::Result<void> r;
    std::string trace;
    {
      base::TraceSession tracing;
      ::testing::internal::CaptureStderr();
      // The predicate stays false, so run can end only with an error. The captured text is fetched
      // before the block ends the trace session.
      r = (*t)->run(*ctx, [] { return false; });
      trace = ::testing::internal::GetCapturedStderr();
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), row.want);
    // An expired context fails the call but leaves the connection usable; a missing server preface
    // breaks it.
    EXPECT_EQ((*t)->broken(), row.broken);
    // The text before "ms " is a time that varies, so just the end is compared; the event must
    // also be the last thing traced.
    EXPECT_TRUE(trace.ends_with("ms " + row.traced)) << trace;
  }
}

TEST(Transport, ClosedTransportRefusesStreams) {
  auto written = std::make_shared<std::string>();
  auto t =
      Transport::create(std::make_unique<ScriptedStream>("", 1, false, written),
                        base::kNoDeadline);
  ASSERT_TRUE(t.has_value());
  (*t)->close();
  IdleObserver observer;
  Header h[] = {{":method", "POST"}};
  auto id = (*t)->openStream(h, "", &observer);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "transport is closing");
}

TEST(DescribeNonHTTP2, NamesWhatCameInsteadOfAPreface) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "the server sent nothing before closing the connection"},
      // a TLS record: alert, handshake
      {std::string("\x15\x03\x01\x00\x02\x02\x46", 7),
       "the server answered with TLS: try -tls"},
      {"\x16\x03\x03", "the server answered with TLS: try -tls"},
      // one byte is not yet a record
      {"\x16", "the server sent bytes that are not HTTP/2: \"\\x16\""},
      // an HTTP/1.x status line ends at CR or LF, or with the bytes
      {"HTTP/1.0 400 Bad request\r\n\r\n",
       "the server speaks HTTP/1.x, not HTTP/2 (status line \"HTTP/1.0 400 "
       "Bad request\")"},
      {"HTTP/1.1 200 OK\nServer: x\n",
       "the server speaks HTTP/1.x, not HTTP/2 (status line \"HTTP/1.1 200 "
       "OK\")"},
      {"HTTP/1.1 4\x1b[2J",
       "the server speaks HTTP/1.x, not HTTP/2 (status line \"HTTP/1.1 "
       "4\\x1b[2J\")"},
      // other bytes: escaped, at most 32 of them
      {"SSH-2.0-OpenSSH_9.2\r\n",
       "the server sent bytes that are not HTTP/2: "
       "\"SSH-2.0-OpenSSH_9.2\\r\\n\""},
      {std::string(40, 'x'), "the server sent bytes that are not HTTP/2: \"" +
                                 std::string(32, 'x') + "\""},
      {"HTTP/2.0 200",
       "the server sent bytes that are not HTTP/2: "
       "\"HTTP/2.0 200\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(describeNonHTTP2(c.in), c.want);
  }
}

}  // namespace
}  // namespace vantrel::rpc
