// Non-blocking connects bounded by a context and a deadline.
#include "rpc/socket.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/trace.h"
#include "base/wait.h"

namespace vantrel::rpc {
namespace {

// kMinShare is the least time one of several IPs gets before the next is
// tried (unless less than that is left in all).
constexpr base::Duration kMinShare = 2 * base::kSecond;

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

// ipSockAddr is the socket address of ip and port; an IPv6 zone is an
// interface name or index.
std::optional<SockAddr> ipSockAddr(const base::IP& ip, uint16_t port) {
  SockAddr sa;
  if (ip.writtenAsV4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sa.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, ip.bytes.data() + 12, 4);
    sa.len = sizeof(sockaddr_in);
    sa.family = AF_INET;
    return sa;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa.storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  std::memcpy(&v6->sin6_addr, ip.bytes.data(), 16);
  if (!ip.zone.empty()) {
    const std::string& zone = ip.zone;
    uint32_t index = 0;
    auto [end, ec] =
        std::from_chars(zone.data(), zone.data() + zone.size(), index);
    if (ec != std::errc() || end != zone.data() + zone.size())
      index = ::if_nametoindex(zone.c_str());
    if (index == 0) return std::nullopt;
    v6->sin6_scope_id = index;
  }
  sa.len = sizeof(sockaddr_in6);
  sa.family = AF_INET6;
  return sa;
}

base::Error dialError(const std::string& label, const char* op, int errnum) {
  base::Error e = base::errorf("%s: %s: %s", label.c_str(), op,
                               base::errnoText(errnum).c_str());
  if (errnum == ECONNREFUSED)
    return e.withFault(base::Fault::ConnectionRefused);
  if (errnum == ENOENT) return e.withFault(base::Fault::NoSuchFile);
  return e;
}

// connectOne makes one non-blocking connect and waits for its outcome.
// label ("dial tcp 127.0.0.1:80") prefixes failures; the context's own
// reason is returned unchanged.
base::Result<base::UniqueFd> connectOne(const SockAddr& sa,
                                        const std::string& label,
                                        const base::Context& ctx,
                                        base::TimePoint deadline) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  base::UniqueFd fd(
      ::socket(sa.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(dialError(label, "socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa.storage),
                sa.len) == 0)
    return fd;
  // EINTR leaves the connect running in the background, like EINPROGRESS.
  // EAGAIN (a Unix socket whose listen backlog is full) is a failure.
  if (errno != EINPROGRESS && errno != EINTR)
    return std::unexpected(dialError(label, "connect", errno));
  auto ready = base::waitFd(fd.get(), POLLOUT, ctx, deadline);
  if (!ready) {
    if (ready.error().cause() == base::Cause::Timeout)
      return std::unexpected(base::errorf("%s: i/o timeout", label.c_str()));
    return std::unexpected(ready.error());
  }
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
    return std::unexpected(dialError(label, "getsockopt", errno));
  if (soError != 0)
    return std::unexpected(dialError(label, "connect", soError));
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<base::FdStream>> connectTCP(
    const TCPAddresses& addresses, const base::Context& ctx,
    base::TimePoint deadline) {
  std::span<const Endpoint> ips = addresses.ips();
  if (ips.empty())
    return std::unexpected(base::Error("dial tcp: no addresses"));
  base::Error last;
  for (size_t i = 0; i < ips.size(); ++i) {
    std::string label = "dial tcp " + ips[i].text;
    std::optional<SockAddr> sa;
    if (ips[i].ip) sa = ipSockAddr(*ips[i].ip, addresses.port);
    if (!sa) {
      last = base::errorf("%s: not an IP address", label.c_str());
      continue;
    }
    // Share what is left between the IPs still to try, so one silent IP
    // does not use up the time of the others.
    base::TimePoint now = base::monotonicNow();
    base::TimePoint until = std::min(deadline, ctx.deadline());
    base::TimePoint share = until;
    if (until != base::kNoDeadline) {
      base::Duration left = until - now;
      if (left <= base::Duration()) {
        if (auto err = ctx.err()) return std::unexpected(*err);
        return std::unexpected(base::errorf("%s: i/o timeout", label.c_str()));
      }
      base::Duration each = left / static_cast<int64_t>(ips.size() - i);
      if (each < kMinShare) each = std::min(left, kMinShare);
      share = now + each;
    }
    auto fd = connectOne(*sa, label, ctx, share);
    if (fd) {
      int one = 1;
      ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<base::FdStream>(std::move(*fd));
    }
    if (auto err = ctx.err()) return std::unexpected(*err);
    last = fd.error();
    // The attempt reports the last address's failure; the others only here.
    if (base::tracing() && i + 1 < ips.size())
      base::tracef("%s", last.message().c_str());
  }
  return std::unexpected(last);
}

base::Result<std::unique_ptr<base::FdStream>> connectUnix(
    const std::string& path, const base::Context& ctx,
    base::TimePoint deadline) {
  std::string label = "dial unix " + path;
  SockAddr sa;
  auto* un = reinterpret_cast<sockaddr_un*>(&sa.storage);
  un->sun_family = AF_UNIX;
  bool abstract = !path.empty() && path[0] == '@';
  // A file path needs its terminating NUL inside sun_path; an abstract name
  // ("@name", stored with a leading NUL byte) does not.
  size_t room = sizeof(un->sun_path) - (abstract ? 0 : 1);
  if (path.empty() || path.size() > room)
    return std::unexpected(dialError(label, "connect", EINVAL));
  std::memcpy(un->sun_path, path.data(), path.size());
  if (abstract) un->sun_path[0] = '\0';
  sa.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                  path.size() + (abstract ? 0 : 1));
  sa.family = AF_UNIX;
  auto fd = connectOne(sa, label, ctx, deadline);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<base::FdStream>(std::move(*fd));
}

}  // namespace vantrel::rpc
