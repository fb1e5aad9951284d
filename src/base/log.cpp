// The bare line logger on standard error.
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/error.h"

namespace vantrel::base {
namespace {

// A plain mutex with a trivial destructor: the watcher thread may still hold
// it while the main thread ends the process.
std::mutex& logMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// writeAllToStderr writes text whole, resuming after interrupts.
void writeAllToStderr(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard error.
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void writeStderr(std::string_view text) {
  std::lock_guard<std::mutex> lock(logMutex());
  writeAllToStderr(text);
}

void logLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    writeStderr(text);
    return;
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  writeStderr(line);
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vstrprintf(format, args);
  va_end(args);
  logLine(text);
}

void exitProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace vantrel::base
