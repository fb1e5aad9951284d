// Reading a whole file.
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace vantrel::base {

Result<std::string> readFile(const std::string& path) {
  std::string data;
  if (auto r = readFileInto(path, data); !r) return std::unexpected(r.error());
  return data;
}

Result<void> readFileInto(const std::string& path, std::string& data) {
  data.clear();
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0)
    return std::unexpected(
        errorf("open %s: %s", path.c_str(), errnoText(errno).c_str()));
  UniqueFd fd(raw);
  // Read straight into the string, sized from the file's length when it has
  // one (regular files) and grown only for what comes past that; the bytes
  // are never zeroed first (a trust store bundle is hundreds of kilobytes).
  struct stat st;
  size_t capacity = 4096;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    capacity = static_cast<size_t>(st.st_size) + 1;  // +1: see the end
  capacity = std::max(capacity, data.capacity());
  size_t used = 0;
  bool atEnd = false;
  int readErrno = 0;
  while (!atEnd && readErrno == 0) {
    data.resize_and_overwrite(capacity, [&](char* buf, size_t size) {
      while (used < size) {
        ssize_t n = ::read(fd.get(), buf + used, size - used);
        if (n > 0) {
          used += static_cast<size_t>(n);
        } else if (n == 0) {
          atEnd = true;
          break;
        } else if (errno != EINTR) {
          readErrno = errno;
          break;
        }
      }
      return used;
    });
    capacity *= 2;
  }
  if (readErrno != 0) {
    data.clear();
    return std::unexpected(
        errorf("read %s: %s", path.c_str(), errnoText(readErrno).c_str()));
  }
  return {};
}

}  // namespace vantrel::base
