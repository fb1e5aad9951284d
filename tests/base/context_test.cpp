/*
 * Checks how cancellation and deadlines travel through a tree of contexts: down from a root to its
 * descendants, and not up from a child. A context reports its state in two ways, the reason from
 * err() and a wakeFd() that polls readable, and the tests look at both. The timing cases let real
 * milliseconds pass by waiting on an unrelated context.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <span>
#include <thread>

#include "base/wait.h"

namespace vantrel::base {
namespace {

// The zero timeout makes poll report the present state and return, so a descriptor that is not
// readable gives false instead of blocking the test.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// passTime lets d go by, waiting on a context of its own.
void passTime(Duration d) {
  // With no descriptors and a context nobody else holds, the deadline is what ends this wait;
  // cancelling the context under test cannot cut it short.
  auto other = Context::background().value();
  auto r = waitFds(std::span<pollfd>(), *other, monotonicNow() + d);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().cause(), Cause::Timeout);
}

TEST(Context, ReasonsAreDistinctValues) {
  EXPECT_EQ(Error::canceled(), Error::canceled());
  EXPECT_NE(Error::canceled(), Error::deadlineExceeded());
  // Equality takes the tag into account, not only the text.
  EXPECT_NE(Error("context canceled"), Error::canceled());
  EXPECT_EQ(Error::canceled().message(), "context canceled");
  EXPECT_EQ(Error::deadlineExceeded().message(), "context deadline exceeded");
}

TEST(Context, RootCancelIsSeenByChildrenAndWakesWaiters) {
  auto root = Context::background().value();
  auto child = root->withTimeout(kHour);
  // Asking for no deadline does not lift the parent's: the hour set on child still bounds the
  // grandchild.
  auto grandchild = child->withDeadline(kNoDeadline);
  EXPECT_FALSE(root->err());
  EXPECT_FALSE(grandchild->err());
  EXPECT_FALSE(readable(root->wakeFd()));
  root->cancel();
  root->cancel();  // idempotent
  EXPECT_EQ(root->err(), Error::canceled());
  EXPECT_EQ(child->err(), Error::canceled());
  EXPECT_EQ(grandchild->err(), Error::canceled());
  EXPECT_TRUE(readable(grandchild->wakeFd()));
  EXPECT_TRUE(readable(root->wakeFd()));  // stays readable
}

TEST(Context, ChildReleaseWakesNobody) {
  auto root = Context::background().value();
  auto child = root->withTimeout(kHour);
  child->cancel();
  EXPECT_EQ(child->err(), Error::canceled());
  EXPECT_FALSE(root->err());
  EXPECT_FALSE(readable(root->wakeFd()));
}

TEST(Context, DeadlineIsTheNearestOfTheChain) {
  auto root = Context::background().value();
  EXPECT_EQ(root->deadline(), kNoDeadline);
  TimePoint t = monotonicNow() + kHour;
  auto child = root->withDeadline(t);
  // A child can bring the end nearer but not push it back, so t + 1 s gives t, while t - 1 s is
  // kept.
  EXPECT_EQ(child->withDeadline(t + kSecond)->deadline(), t);
  EXPECT_EQ(child->withDeadline(t - kSecond)->deadline(), t - kSecond);
  EXPECT_EQ(root->withTimeout(Duration::max())->deadline(), kNoDeadline);
}

TEST(Context, FirstReasonSticks) {
  struct Case {
    const char* why;
    bool cancelFirst;  // cancel before the deadline passes, or after
    bool cancelRoot;   // cancel the root rather than the child itself
    Error want;
  } cases[] = {
      {"deadline then root cancel", false, true, Error::deadlineExceeded()},
      {"deadline then release", false, false, Error::deadlineExceeded()},
      {"root cancel then deadline", true, true, Error::canceled()},
      {"release then deadline", true, false, Error::canceled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto root = Context::background().value();
    auto child = root->withTimeout(20 * kMillisecond);
    // root and child are locals of each round, so the lambda may capture them by reference.
    auto cancel = [&] { (c.cancelRoot ? root : child)->cancel(); };
    if (c.cancelFirst) cancel();
    // 30 ms outlasts the child's 20 ms limit, so the deadline has passed for certain. In the cases
    // that cancel afterwards nothing has called err() in between, so the context must still tell
    // that the deadline came first.
    passTime(30 * kMillisecond);
    if (!c.cancelFirst) cancel();
    EXPECT_EQ(child->err(), c.want);
    // A second reading, a little later, shows that the reason does not change once it is given.
    passTime(kMillisecond);
    EXPECT_EQ(child->err(), c.want);
  }
}

TEST(Context, CancelFromAnotherThreadEndsAWaitAtOnce) {
  auto root = Context::background().value();
  auto child = root->withTimeout(kHour);
  std::thread canceller([root] { root->cancel(); });
  // The cancel may land before or during the wait, and both must end it. The 30 s limit bounds a
  // failure: a missed wake-up would end as a timeout, which the last check tells apart from a
  // cancel.
  auto r = waitFds(std::span<pollfd>(), *child, monotonicNow() + 30 * kSecond);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::canceled());
}

}  // namespace
}  // namespace vantrel::base
