// Reading a whole file.
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  // Read straight into the string, sized from the file's length when it has
  // one (regular files), growing it only for what comes past that.
  struct stat st;
  size_t expected = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    expected = static_cast<size_t>(st.st_size);
  std::string data;
  size_t used = 0;
  data.resize(expected + 1);  // one byte more, to see the end in one read
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2 + 4096);
    ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n > 0) {
      used += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      data.resize(used);
      return data;
    }
    if (errno == EINTR) continue;
    return std::unexpected(
        errorf("read %s: %s", path.c_str(), errnoText(errno).c_str()));
  }
}

}  // namespace vantrel::base
