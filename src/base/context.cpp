// Cancellation and deadlines.
#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vantrel::base {

// Contexts form a chain of parent pointers up to one root, which alone owns the eventfd; children
// borrow its number, and their hold on the parent keeps it open. Cancelling records a time, and
// err() weighs the earliest one in the chain against the deadline.
Context::Context(std::shared_ptr<Context> parent, TimePoint deadline,
                 int wakeFd)
    : parent_(std::move(parent)), deadline_(deadline), wakeFd_(wakeFd) {}

Context::~Context() {
  if (ownsFd_) ::close(wakeFd_);
}

Result<std::shared_ptr<Context>> Context::background() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return std::unexpected(errorf("eventfd: %s", errnoText(errno).c_str()));
  std::shared_ptr<Context> ctx(new Context(nullptr, kNoDeadline, fd));
  ctx->ownsFd_ = true;
  return ctx;
}

std::shared_ptr<Context> Context::withDeadline(TimePoint deadline) {
  return std::shared_ptr<Context>(
      new Context(shared_from_this(), std::min(deadline, deadline_), wakeFd_));
}

std::shared_ptr<Context> Context::withTimeout(Duration timeout) {
  return withDeadline(addSaturating(monotonicNow(), timeout));
}

void Context::cancel() {
  TimePoint expected = kNoDeadline;
  // Only the first call gets past this, and the time is stored before the write, so a waiter woken
  // by the descriptor finds err() set.
  if (!canceledAt_.compare_exchange_strong(expected, monotonicNow())) return;
  if (ownsFd_) {
    uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

TimePoint Context::cancelTime() const {
  TimePoint t = canceledAt_.load();
  if (parent_) t = std::min(t, parent_->cancelTime());
  return t;
}

std::optional<Error> Context::err() const {
  TimePoint canceled = cancelTime();
  // With deadline 100 and a cancel at 50, err() still says canceled when asked at 120; a cancel at
  // 100 loses to the deadline.
  if (canceled != kNoDeadline && canceled < deadline_) return Error::canceled();
  if (deadline_ != kNoDeadline && monotonicNow() >= deadline_)
    return Error::deadlineExceeded();
  if (canceled != kNoDeadline) return Error::canceled();
  return std::nullopt;
}

}  // namespace vantrel::base
