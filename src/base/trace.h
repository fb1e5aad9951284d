// Tracing: with -trace, one line per event of the run on standard error,
// each beginning "trace: " and the monotonic time since tracing started
// ("trace: +1.203ms resolve ..."), so that the cause of a failed connection
// can be read while the verdict lines stay as they are.
//
// Off, tracing costs one load and branch per event site: callers test
// tracing() first and build no text at all unless it is on.
#ifndef VANTREL_BASE_TRACE_H_
#define VANTREL_BASE_TRACE_H_

#include <string>
#include <string_view>

#include "base/clock.h"

namespace vantrel::base {

namespace trace_internal {
// enabled is set once, during start-up, before any other thread exists.
extern bool enabled;
}  // namespace trace_internal

// tracing reports whether trace lines are written.
inline bool tracing() { return trace_internal::enabled; }

// startTracing turns tracing on; the times of trace lines count from now.
// Call it during start-up, before any other thread exists.
void startTracing();

// TraceSession turns tracing on for its lifetime and off again at its end.
// A run of the probe starts tracing once and never stops it; a test that
// traces a part of its work holds a session for that part, so that no
// later test runs traced.
class TraceSession {
 public:
  TraceSession() { startTracing(); }
  ~TraceSession() { trace_internal::enabled = false; }
  TraceSession(const TraceSession&) = delete;
  TraceSession& operator=(const TraceSession&) = delete;
};

// tracef writes "trace: +T " and the formatted text as one line through the
// logger, T being the time since startTracing() in milliseconds with three
// decimals. Text that a peer chose (names, status lines, header values) must
// go through peerText() first. Does nothing when tracing is off.
void tracef(const char* format, ...) __attribute__((format(printf, 1, 2)));

// peerText is text from outside (a server, a proxy, a certificate) made safe
// for a trace line exactly as a server's status description is for a
// verdict line: control characters and invalid UTF-8 escaped, so it can
// neither split the line nor forge another.
std::string peerText(std::string_view text);

// formatTraceTime is the "+T" of a trace line for elapsed nanoseconds:
// milliseconds with three decimals ("+1.203ms", "+20000.000ms").
std::string formatTraceTime(Duration elapsed);

// traceTimeAt is the "+T" of moment t on the same scale as the trace lines
// ("+20001.250ms"), or "none" for kNoDeadline: deadlines read against the
// times of the lines around them.
std::string traceTimeAt(TimePoint t);

}  // namespace vantrel::base

#endif  // VANTREL_BASE_TRACE_H_
