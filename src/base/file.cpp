// Reading a whole file.
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace vantrel::base {

std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // The C library capitalises the first letter; messages here are lower case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1]))))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> readFile(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0)
    return std::unexpected(
        errorf("open %s: %s", path.c_str(), errnoText(errno).c_str()));
  UniqueFd fd(raw);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return data;
    if (errno == EINTR) continue;
    return std::unexpected(
        errorf("read %s: %s", path.c_str(), errnoText(errno).c_str()));
  }
}

}  // namespace vantrel::base
