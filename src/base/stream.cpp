// A non-blocking socket stream.
#include "base/stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace vantrel::base {

// Turns the outcome of one recv or send on the socket into an IoResult, retrying interrupted calls
// at once and leaving short counts and waiting to the caller.
IoResult FdStream::read(uint8_t* buf, size_t len) {
  // A zero-length recv may return 0, which would be taken for end of stream below.
  if (len == 0) return IoResult::done(0);
  if (!pending_.empty()) {
    size_t n = std::min(len, pending_.size());
    std::memcpy(buf, pending_.data(), n);
    // Bytes that did not fit in buf stay queued for the next read.
    pending_.erase(0, n);
    return IoResult::done(n);
  }
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, len, 0);
    if (n > 0) return IoResult::done(static_cast<size_t>(n));
    if (n == 0) return IoResult::eof();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return IoResult::wouldBlock(POLLIN);
    return IoResult::failed(errnoText(errno));
  }
}

IoResult FdStream::write(const uint8_t* buf, size_t len) {
  if (len == 0) return IoResult::done(0);
  for (;;) {
    ssize_t n = ::send(fd_.get(), buf, len, MSG_NOSIGNAL);
    if (n >= 0) return IoResult::done(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return IoResult::wouldBlock(POLLOUT);
    return IoResult::failed(errnoText(errno));
  }
}

}  // namespace vantrel::base
