// Stream connections to one address: a Unix domain socket, or TCP to the
// IPs an endpoint was resolved to (resolveTCP). Nothing here looks a name
// up or reads address text.
#ifndef VANTREL_RPC_SOCKET_H_
#define VANTREL_RPC_SOCKET_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "rpc/target.h"

namespace vantrel::rpc {

// TCPAddresses is a TCP endpoint resolved: one endpoint for each IP of its
// host, in the order to try them (each with the IP read and the port as
// written, its text naming it in failures), and the port looked up.
struct TCPAddresses {
  // literal is the endpoint resolved, when it stands for its own IP; it
  // must outlive these addresses. found holds the endpoints otherwise.
  const Endpoint* literal = nullptr;
  std::vector<Endpoint> found;
  uint16_t port = 0;

  std::span<const Endpoint> ips() const {
    return literal ? std::span<const Endpoint>(literal, 1)
                   : std::span<const Endpoint>(found);
  }
};

// connectTCP tries each of addresses' IPs in order with a non-blocking
// connect until one succeeds; when several IPs are left, each gets a share
// of the time that remains (at least 2 s, or all of it when less is left).
// TCP_NODELAY is set. A failure is "dial tcp IP:SERVICE: REASON" for the
// last IP tried (the text of its endpoint), or the context's own reason.
base::Result<std::unique_ptr<base::FdStream>> connectTCP(
    const TCPAddresses& addresses, const base::Context& ctx,
    base::TimePoint deadline);

// connectUnix connects the Unix domain socket at path; a path starting with
// "@" names a socket in the abstract namespace. A path that does not fit in
// sockaddr_un, and a full listen backlog (EAGAIN), fail.
base::Result<std::unique_ptr<base::FdStream>> connectUnix(
    const std::string& path, const base::Context& ctx,
    base::TimePoint deadline);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_SOCKET_H_
