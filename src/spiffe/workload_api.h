// A client of the SPIFFE Workload API: one FetchX509SVID call.
#ifndef VANTREL_SPIFFE_WORKLOAD_API_H_
#define VANTREL_SPIFFE_WORKLOAD_API_H_

#include <cstddef>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rpc/target.h"
#include "spiffe/x509_context.h"

namespace vantrel::spiffe {

// kFetchX509SVIDMethod is the method's path; the definition has no package.
inline constexpr std::string_view kFetchX509SVIDMethod =
    "/SpiffeWorkloadAPI/FetchX509SVID";
// kMaxResponseSize bounds the response message, gRPC's default limit.
inline constexpr size_t kMaxResponseSize = 4 * 1024 * 1024;
// kAgentDeadlineSlack is how long before the call's deadline an answer
// DeadlineExceeded from the agent still counts as that deadline passed.
inline constexpr base::Duration kAgentDeadlineSlack = 100 * base::kMillisecond;

// fetchX509Context connects the Workload API at address (parseEndpoint),
// makes one FetchX509SVID call with an empty X509SVIDRequest and the
// metadata "workload.spiffe.io: true" that the API requires, takes the
// first response, cancels the stream, closes the connection and decodes
// the response (decodeX509SVIDResponse). Everything is bounded by ctx.
// Failures, their control characters escaped (base::escapeControls) as
// every one may hold bytes from the environment or the agent:
//   ctx's own reason (Error::deadlineExceeded(), Error::canceled()) when
//   ctx is done first, so that callers can tell a time limit; also
//   Error::deadlineExceeded() for the agent's DeadlineExceeded answer
//   within kAgentDeadlineSlack of ctx's deadline (the one the call sent);
//   the connection's text ("dial unix PATH: connect: REASON");
//   "the Workload API call failed: TEXT" with firstStreamMessage's failure
//   text ("rpc error: code = NAME desc = DESCRIPTION" for a status);
//   decodeX509SVIDResponse's texts.
base::Result<X509Context> fetchX509Context(const rpc::Endpoint& address,
                                           std::string_view userAgent,
                                           const base::Context& ctx);

}  // namespace vantrel::spiffe

#endif  // VANTREL_SPIFFE_WORKLOAD_API_H_
