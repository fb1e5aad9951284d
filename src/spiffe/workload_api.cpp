// FetchX509SVID over the program's own HTTP/2 transport: a Unix domain
// socket or TCP, always plaintext (the Workload API is local and
// authenticates the workload by the connection itself).
#include "spiffe/workload_api.h"

#include <algorithm>
#include <memory>

#include "base/duration.h"
#include "base/quote.h"
#include "base/trace.h"
#include "rpc/connect.h"
#include "rpc/stream_call.h"
#include "rpc/transport.h"
#include "workload.pb.h"

namespace vantrel::spiffe {
namespace {

// The :authority of the calls: the socket names no host.
constexpr std::string_view kAuthority = "localhost";

// isOurDeadline reports whether failure is the agent's DeadlineExceeded
// for the deadline the call sent it (grpc-timeout): the agent reckons that
// deadline from when it read the request, on a clock of its own reading, so
// its answer may come a little before ctx's deadline. Within
// kAgentDeadlineSlack of it the run has run out of time as surely as if
// ctx had ended; an answer earlier than that is the agent's own failure.
bool isOurDeadline(const rpc::Failure& failure, const base::Context& ctx) {
  if (!failure.status || failure.status->code != rpc::Code::DeadlineExceeded ||
      ctx.deadline() == base::kNoDeadline)
    return false;
  base::Duration left = ctx.deadline() - base::monotonicNow();
  if (left > kAgentDeadlineSlack) return false;
  if (base::tracing())
    base::tracef(
        "spiffe: the Workload API answered DeadlineExceeded %s before the "
        "deadline it was sent: the time limit passed",
        base::formatDuration(std::max(left, base::Duration())).c_str());
  return true;
}

// fetchResponse makes the call and returns the first response message.
base::Result<std::string> fetchResponse(const rpc::Endpoint& address,
                                        std::string_view userAgent,
                                        const base::Context& ctx) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  // The endpoint is a Unix socket or an IP address and port: nothing is
  // looked up, and no proxy is asked.
  rpc::ResolverConfig resolver;
  auto transport = rpc::connectTransport(
      rpc::Stages{.address = address, .resolver = resolver}, ctx,
      ctx.deadline());
  if (!transport) return std::unexpected(transport.error());
  std::string request;
  X509SVIDRequest().SerializeToString(&request);
  rpc::CallOrigin origin{"http", kAuthority, userAgent};
  // The API's required metadata: requests without it are refused, which
  // keeps a browser or other confused deputy from reaching the API through
  // a forwarded socket (SPIFFE Workload Endpoint standard, section 6).
  const rpc::MetadataEntry security[] = {{"workload.spiffe.io", "true"}};
  rpc::CallResult answer =
      rpc::firstStreamMessage(**transport, origin, ctx, kFetchX509SVIDMethod,
                              security, request, kMaxResponseSize);
  (*transport)->close();
  if (!answer) {
    if (isOurDeadline(answer.error(), ctx))
      return std::unexpected(base::Error::deadlineExceeded());
    return std::unexpected(base::Error("the Workload API call failed: " +
                                       answer.error().message()));
  }
  return std::move(*answer);
}

// escaped is err with its text made one line: the socket path comes from
// the environment, the status description and the certificates' contents
// from the agent.
base::Error escaped(const base::Error& err) {
  return base::Error(base::escapeControls(err.message()), err.cause());
}

}  // namespace

base::Result<X509Context> fetchX509Context(const rpc::Endpoint& address,
                                           std::string_view userAgent,
                                           const base::Context& ctx) {
  base::Result<std::string> answer = fetchResponse(address, userAgent, ctx);
  if (!answer) {
    // A wait that ran into ctx's deadline may report an i/o timeout of its
    // own; the caller is told the context's reason.
    if (auto err = ctx.err()) return std::unexpected(*err);
    return std::unexpected(escaped(answer.error()));
  }
  base::Result<X509Context> context = decodeX509SVIDResponse(*answer);
  if (!context) return std::unexpected(escaped(context.error()));
  return context;
}

}  // namespace vantrel::spiffe
