// Waiting on descriptors: readiness, the wait's own deadline against the
// context's, cancellation from another thread; writeAll over streams that
// take a few bytes at a time, break, or never drain.
#include "base/wait.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/socket_pair.h"

namespace vantrel::base {
namespace {

// Runs waitFd and writeAll against real non-blocking sockets and the real clock. The waitFd tests
// arrange what can end a wait, a ready byte, the caller's deadline or the context, and check that
// the result or error tells which it was. The writeAll tests then drive a stream through partial
// writes, a dead peer and a full buffer, with deadlines that also keep a faulty loop from hanging
// the run.
TEST(WaitFd, ReportsReadiness) {
  auto ctx = Context::background().value();
  SocketPair p;
  ASSERT_EQ(::write(p.b.get(), "x", 1), 1);
  auto r =
      waitFd(p.a.get(), POLLIN, *ctx, addSaturating(monotonicNow(), kSecond));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r & POLLIN);
}

TEST(WaitFd, OwnDeadlineIsATimeoutNotAContextReason) {
  auto ctx = Context::background().value();
  SocketPair p;
  auto r = waitFd(p.a.get(), POLLIN, *ctx, monotonicNow() + 20 * kMillisecond);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().cause(), Cause::Timeout);
}

TEST(WaitFd, ContextDeadlineEndsTheWaitWithItsReason) {
  auto root = Context::background().value();
  auto ctx = root->withTimeout(20 * kMillisecond);
  SocketPair p;
  // With no deadline of its own, only the context's 20 ms can end this wait, so the error must be
  // the context's and not Cause::Timeout.
  auto r = waitFd(p.a.get(), POLLIN, *ctx, kNoDeadline);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::deadlineExceeded());
}

TEST(WaitFd, CancellationFromAnotherThreadWakesTheWait) {
  auto root = Context::background().value();
  auto child = root->withTimeout(60 * kSecond);
  SocketPair p;
  std::thread canceller([&] {
    ::usleep(20000);
    // The wait is on the child, so cancelling the root also checks that cancellation reaches
    // derived contexts.
    root->cancel();
  });
  TimePoint start = monotonicNow();
  auto r = waitFd(p.a.get(), POLLIN, *child, kNoDeadline);
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a joinable
  // std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::canceled());
  // Half the child's 60 s timeout, so a wait that noticed the cancellation only when that timeout
  // ran out would fail here.
  EXPECT_LT(monotonicNow() - start, 30 * kSecond);
}

TEST(WaitFd, DoneContextFailsBeforeWaiting) {
  auto root = Context::background().value();
  root->cancel();
  SocketPair p;
  // The socket is already readable, so a wait that polled before looking at the context would
  // report POLLIN instead of the cancellation.
  ASSERT_EQ(::write(p.b.get(), "x", 1), 1);
  auto r = waitFd(p.a.get(), POLLIN, *root, kNoDeadline);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::canceled());
}

// TrickleStream takes at most 3 bytes a call and would block on every
// other call; its descriptor (one end of a socket pair) is always writable.
class TrickleStream : public ByteStream {
 public:
  IoResult read(uint8_t*, size_t) override { return IoResult::eof(); }
  IoResult write(const uint8_t* buf, size_t len) override {
    // Odd calls take bytes and even calls block: the 24-byte text below needs eight accepting
    // calls, with a wait between each two.
    if (++calls_ % 2 == 0) return IoResult::wouldBlock(POLLOUT);
    size_t n = std::min<size_t>(len, 3);
    got.append(reinterpret_cast<const char*>(buf), n);
    return IoResult::done(n);
  }
  int fd() const override { return pair_.a.get(); }
  std::string got;

 private:
  SocketPair pair_;
  int calls_ = 0;
};

TEST(WriteAll, WritesEverythingInOrderAcrossShortWritesAndWaits) {
  auto ctx = Context::background().value();
  TrickleStream stream;
  const std::string text = "CONNECT h:1 HTTP/1.1\r\n\r\n";
  auto r = writeAll(
      stream,
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
      *ctx, addSaturating(monotonicNow(), 30 * kSecond));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(stream.got, text);
}

TEST(WriteAll, ABrokenStreamIsStreamBrokenWithTheSystemsReasonInLowerCase) {
  auto ctx = Context::background().value();
  SocketPair p;
  FdStream stream(std::move(p.a));
  p.b.reset();  // the peer is gone: the write fails with EPIPE
  const uint8_t byte = 'x';
  auto r = writeAll(stream, std::span(&byte, 1), *ctx,
                    addSaturating(monotonicNow(), 30 * kSecond));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().cause(), Cause::StreamBroken);
  EXPECT_EQ(r.error().message(), "broken pipe");
}

TEST(WriteAll, AStreamThatNeverDrainsEndsWithTheWaitsTimeout) {
  auto ctx = Context::background().value();
  SocketPair p;  // nobody reads p.b
  FdStream stream(std::move(p.a));
  // 16 MiB is meant to exceed what the socket buffers hold, so writes stop making progress while
  // p.b, still open, rules out EPIPE.
  std::vector<uint8_t> data(16 * 1024 * 1024, 'x');
  auto r = writeAll(stream, data, *ctx, monotonicNow() + 50 * kMillisecond);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().cause(), Cause::Timeout);
}

}  // namespace
}  // namespace vantrel::base
