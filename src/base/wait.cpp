// Waiting on descriptors, bounded by a context and a deadline.
#include "base/wait.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace vantrel::base {

Result<void> waitFds(std::span<pollfd> fds, const Context& ctx,
                     TimePoint deadline) {
  std::vector<pollfd> all(fds.begin(), fds.end());
  all.push_back(pollfd{ctx.wakeFd(), POLLIN, 0});
  for (;;) {
    if (auto err = ctx.err()) return std::unexpected(*err);
    TimePoint now = monotonicNow();
    TimePoint until = std::min(deadline, ctx.deadline());
    if (deadline != kNoDeadline && now >= deadline)
      return std::unexpected(Error("i/o timeout", Cause::Timeout));
    timespec ts{};
    timespec* timeout = nullptr;
    if (until != kNoDeadline) {
      Duration left = until > now ? until - now : Duration();
      ts.tv_sec = left / kSecond;
      ts.tv_nsec = (left % kSecond).count();
      timeout = &ts;
    }
    for (auto& p : all) p.revents = 0;
    int n = ::ppoll(all.data(), all.size(), timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errorf("poll: %s", errnoText(errno).c_str()));
    }
    if (n == 0) continue;  // A deadline; the checks above say which.
    bool ready = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      if (all[i].revents != 0) ready = true;
    }
    // The context is checked again at the top when only its descriptor woke.
    if (ready) {
      if (auto err = ctx.err()) return std::unexpected(*err);
      return {};
    }
  }
}

Result<short> waitFd(int fd, short events, const Context& ctx,
                     TimePoint deadline) {
  pollfd p{fd, events, 0};
  auto r = waitFds(std::span<pollfd>(&p, 1), ctx, deadline);
  if (!r) return std::unexpected(r.error());
  return p.revents;
}

Result<void> writeAll(ByteStream& stream, std::span<const uint8_t> data,
                      const Context& ctx, TimePoint deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    IoResult r = stream.write(data.data() + sent, data.size() - sent);
    switch (r.kind) {
      case IoResult::Kind::Done:
        sent += r.n;
        break;
      case IoResult::Kind::WouldBlock:
        // The stream names the events, since a write may have to wait for input. sent is
        // unchanged, so the next pass offers the same bytes again.
        if (auto w = waitFd(stream.fd(), r.waitEvents, ctx, deadline); !w)
          return std::unexpected(w.error());
        break;
      case IoResult::Kind::Eof:
      case IoResult::Kind::Failed:
        return std::unexpected(Error(r.error.empty() ? "write: EOF" : r.error,
                                     Cause::StreamBroken));
    }
  }
  return {};
}

}  // namespace vantrel::base
