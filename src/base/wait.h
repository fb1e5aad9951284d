// Waiting on descriptors, bounded by a context and a deadline.
#ifndef VANTREL_BASE_WAIT_H_
#define VANTREL_BASE_WAIT_H_

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace vantrel::base {

// waitFds waits in ppoll() until one of fds is ready, ctx is done, or
// deadline (a monotonicNow() reading, or kNoDeadline) passes, whichever comes
// first; the nearer of deadline and ctx.deadline() bounds the wait, and the
// context's wake-up descriptor is polled with fds. On readiness the revents
// of fds are filled in and the result is true. It fails with ctx.err() when
// the context is done (this is checked first, also before waiting), and
// with an Error of Cause::Timeout, "i/o timeout", when deadline passes.
// Interrupted waits are resumed.
Result<void> waitFds(std::span<pollfd> fds, const Context& ctx,
                     TimePoint deadline);

// waitFd waits for one descriptor; on success it returns its revents.
Result<short> waitFd(int fd, short events, const Context& ctx,
                     TimePoint deadline);

// writeAll writes all of data to stream, waiting in poll() (waitFd, bounded
// by ctx and deadline) whenever the stream would block. It fails with the
// wait's error unchanged, or, when the stream breaks, with an Error of
// Cause::StreamBroken whose text is the stream's reason ("write: EOF" for a
// stream that gives none, or reports its end on a write).
Result<void> writeAll(ByteStream& stream, std::span<const uint8_t> data,
                      const Context& ctx, TimePoint deadline);

}  // namespace vantrel::base

#endif  // VANTREL_BASE_WAIT_H_
