// Cancellation and deadlines that a poll() loop can wait on.
#ifndef VANTREL_BASE_CONTEXT_H_
#define VANTREL_BASE_CONTEXT_H_

#include <atomic>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace vantrel::base {

// Context carries a cancellation signal and an optional deadline. A root is
// made by background(); children made by withDeadline() are done when their
// own deadline passes, when they are released, or when an ancestor is done.
//
// cancel() may be called from any thread. Waiting code polls wakeFd()
// (readable once the root is cancelled) with a timeout no later than
// deadline(), and then asks err() again: a context is never waited on
// through anything but these two.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // background makes a cancellable root context without a deadline. It
  // returns an error only when the wake-up descriptor cannot be made.
  static Result<std::shared_ptr<Context>> background();

  // withDeadline derives a child that is also done at deadline (a
  // monotonicNow() reading).
  std::shared_ptr<Context> withDeadline(TimePoint deadline);
  // withTimeout derives a child whose deadline is timeout from now.
  std::shared_ptr<Context> withTimeout(Duration timeout);

  // cancel marks the context cancelled; one-way and idempotent. On a root it
  // also wakes every waiter; a child's cancel (its release) wakes nobody.
  void cancel();

  // err is empty while the context is not done, otherwise its reason:
  // Error::canceled() or Error::deadlineExceeded(), whichever came first.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }

  // deadline is the nearest deadline of this context and its ancestors, or
  // kNoDeadline.
  TimePoint deadline() const { return deadline_; }

  // wakeFd is a descriptor that becomes readable when the root is
  // cancelled. It stays readable from then on.
  int wakeFd() const { return wakeFd_; }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

 private:
  Context(std::shared_ptr<Context> parent, TimePoint deadline, int wakeFd);

  // cancelTime is when this context or an ancestor was cancelled, or
  // kNoDeadline when none was.
  TimePoint cancelTime() const;

  std::shared_ptr<Context> parent_;
  TimePoint deadline_;
  int wakeFd_;
  bool ownsFd_ = false;
  std::atomic<TimePoint> canceledAt_{kNoDeadline};
};

}  // namespace vantrel::base

#endif  // VANTREL_BASE_CONTEXT_H_
