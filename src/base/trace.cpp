// Trace lines on standard error.
#include "base/trace.h"

#include <cstdarg>

#include "base/error.h"
#include "base/log.h"
#include "base/quote.h"

namespace vantrel::base {

namespace trace_internal {
bool enabled = false;
}  // namespace trace_internal

namespace {
TimePoint traceStart;
}  // namespace

void startTracing() {
  traceStart = monotonicNow();
  trace_internal::enabled = true;
}

std::string formatTraceTime(Duration elapsed) {
  if (elapsed < Duration()) elapsed = Duration();
  long long micros = static_cast<long long>(elapsed / kMicrosecond);
  return strprintf("+%lld.%03lldms", micros / 1000, micros % 1000);
}

std::string traceTimeAt(TimePoint t) {
  if (t == kNoDeadline) return "none";
  return formatTraceTime(t - traceStart);
}

void tracef(const char* format, ...) {
  if (!tracing()) return;
  std::string line = "trace: " + formatTraceTime(monotonicNow() - traceStart);
  line.push_back(' ');
  va_list args;
  va_start(args, format);
  std::string text = vstrprintf(format, args);
  va_end(args);
  // Escaping is idempotent on text already made safe with peerText(), and
  // keeps every event on its one line whatever a caller put in.
  line += escapeControls(text);
  logLine(line);
}

std::string peerText(std::string_view text) { return escapeControls(text); }

}  // namespace vantrel::base
