// Waiting on descriptors: readiness, the wait's own deadline against the
// context's, cancellation from another thread.
#include "base/wait.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/socket_pair.h"

namespace vantrel::base {
namespace {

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
    root->cancel();
  });
  TimePoint start = monotonicNow();
  auto r = waitFd(p.a.get(), POLLIN, *child, kNoDeadline);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::canceled());
  EXPECT_LT(monotonicNow() - start, 30 * kSecond);
}

TEST(WaitFd, DoneContextFailsBeforeWaiting) {
  auto root = Context::background().value();
  root->cancel();
  SocketPair p;
  ASSERT_EQ(::write(p.b.get(), "x", 1), 1);
  auto r = waitFd(p.a.get(), POLLIN, *root, kNoDeadline);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::canceled());
}

}  // namespace
}  // namespace vantrel::base
