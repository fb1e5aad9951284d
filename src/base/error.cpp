// Formatting helpers for error values.
#include "base/error.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vantrel::base {

// Printf-style text is built here in two passes, one to measure and one to write, and errorf and
// strprintf wrap their arguments for it. A formatting failure yields an empty string.
std::string vstrprintf(const char* format, va_list args) {
  va_list copy;
  // Measuring uses up a va_list, so it gets a copy and args stays fresh for the second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  // The extra byte holds the terminating NUL, which the resize drops.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

Error errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vstrprintf(format, args);
  va_end(args);
  return Error(std::move(text));
}

std::string strprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vstrprintf(format, args);
  va_end(args);
  return text;
}

std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // The C library capitalises the first letter; messages here are lower case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1]))))
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace vantrel::base
