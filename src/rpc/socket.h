// Stream connections to one address: a Unix domain socket, or TCP to a
// host:port whose host is looked up at each call.
#ifndef VANTREL_RPC_SOCKET_H_
#define VANTREL_RPC_SOCKET_H_

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace vantrel::rpc {

// connectTCP splits hostPort, looks the port up (digits or a service name)
// and the host (IP literals unchanged, names through the resolver), then
// tries each IP in order with a non-blocking connect until one succeeds;
// when several IPs are left, each gets a share of the time that remains
// (at least 2 s, or all of it when less is left). TCP_NODELAY is set. An
// empty host means this machine.
base::Result<std::unique_ptr<base::FdStream>> connectTCP(
    const std::string& hostPort, const base::Context& ctx,
    base::TimePoint deadline);

// connectUnix connects the Unix domain socket at path; a path starting with
// "@" names a socket in the abstract namespace. A path that does not fit in
// sockaddr_un, and a full listen backlog (EAGAIN), fail.
base::Result<std::unique_ptr<base::FdStream>> connectUnix(
    const std::string& path, const base::Context& ctx,
    base::TimePoint deadline);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_SOCKET_H_
