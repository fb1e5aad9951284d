// Error values passed up one level to the code that decides what to do.
#ifndef VANTREL_BASE_ERROR_H_
#define VANTREL_BASE_ERROR_H_

#include <cstdarg>
#include <expected>
#include <string>
#include <utility>

namespace vantrel::base {

// Cause tags the few failures that callers branch on. Callers compare the
// tag (or whole errors), never the text.
enum class Cause {
  None,
  Canceled,          // a context was cancelled
  DeadlineExceeded,  // a context's deadline passed
  Timeout,           // a wait ran into a deadline of its own (not a context)
  StreamBroken,      // a write found the stream broken (writeAll)
};

// Error is a message text with a cause tag.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, Cause cause = Cause::None)
      : message_(std::move(message)), cause_(cause) {}

  // canceled is the reason of a cancelled context: "context canceled".
  static Error canceled() { return Error("context canceled", Cause::Canceled); }
  // deadlineExceeded is the reason of a context whose deadline passed:
  // "context deadline exceeded".
  static Error deadlineExceeded() {
    return Error("context deadline exceeded", Cause::DeadlineExceeded);
  }

  const std::string& message() const { return message_; }
  Cause cause() const { return cause_; }

  bool operator==(const Error& other) const {
    return cause_ == other.cause_ && message_ == other.message_;
  }

 private:
  std::string message_;
  Cause cause_ = Cause::None;
};

// Result is the outcome of a call that can fail.
template <class T>
using Result = std::expected<T, Error>;

// errorf formats an Error message printf-style.
Error errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// vstrprintf formats a string printf-style from a va_list; the caller
// still ends the list with va_end.
std::string vstrprintf(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));

// strprintf formats a string printf-style.
std::string strprintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// errnoText is the system's description of errnum in lower case, the form
// in which every message here embeds it ("permission denied", "connection
// reset by peer").
std::string errnoText(int errnum);

}  // namespace vantrel::base

#endif  // VANTREL_BASE_ERROR_H_
