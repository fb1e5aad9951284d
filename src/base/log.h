// The bare line logger: every line the program writes goes to standard
// error, with no date, time or program name in front.
#ifndef VANTREL_BASE_LOG_H_
#define VANTREL_BASE_LOG_H_

#include <string_view>

namespace vantrel::base {

// logLine writes text as one line to standard error, adding a newline when
// text does not end in one. Lines are written whole (one write(2) call under
// a lock), so lines from two threads never interleave.
void logLine(std::string_view text);

// logf formats printf-style and writes the result with logLine.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// writeStderr writes text to standard error unchanged, in one piece, under
// the logger's lock.
void writeStderr(std::string_view text);

// exitProcess ends the process at once with status. Lines already written
// are on standard error (nothing is buffered); no static destructors run,
// so threads still running cannot see destroyed objects.
[[noreturn]] void exitProcess(int status);

}  // namespace vantrel::base

#endif  // VANTREL_BASE_LOG_H_
