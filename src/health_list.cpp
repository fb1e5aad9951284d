// The -list phase: Health/List returns the status of every service the
// server registered; each is written on its own line, sorted by name.
#include "health_list.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/quote.h"
#include "base/trace.h"
#include "health_check.h"
#include "options.h"
#include "rpc/call.h"
#include "rpc/status.h"

namespace vantrel {
namespace {

constexpr std::string_view kListMethod = "/grpc.health.v1.Health/List";

// list makes the List call and returns the services and their statuses.
std::expected<ServiceStatuses, rpc::Failure> list(rpc::ClientConn& conn,
                                                  const base::Context& ctx) {
  rpc::CallOptions options;
  options.gzip = flGzip;
  options.metadata = flRPCHeaders;
  // The answer is bounded as Check's is (rpc::kMaxReceiveMessageSize).
  rpc::CallResult answer =
      rpc::unaryCall(conn, ctx, kListMethod, encodeListRequest(), options);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto entries = decodeServiceList(*answer);
  if (entries && base::tracing())
    base::tracef("list: %zu services in an answer of %zu bytes",
                 entries->size(), answer->size());
  return entries;
}

}  // namespace

Verdict runHealthList(Connected& connected) {
  base::TimePoint start = base::monotonicNow();
  std::shared_ptr<base::Context> callContext =
      connected.root->withTimeout(flRPCTimeout);
  auto entries = list(*connected.conn, *callContext);
  callContext->cancel();  // the call is over: release its context
  if (!entries)
    return failedCallVerdict(entries.error(), listNotImplementedVerdict,
                             limitWithin(flRPCTimeout, *connected.root, start));

  // The service lines go before the verdict's own line, in its text.
  std::string lines;
  if (entries->empty()) lines = "no service is registered\n";
  size_t notServing = 0;
  for (const auto& [name, status] : *entries) {
    lines += "service " + base::quote(name) + ": " + servingStatusName(status) +
             "\n";
    if (status != kServingStatus) ++notServing;
  }
  Verdict verdict = notServing == 0 ? listServingVerdict()
                    : flAlive
                        ? listAliveVerdict(notServing, entries->size())
                        : listUnhealthyVerdict(notServing, entries->size());
  verdict.text.insert(0, lines);
  return verdict;
}

}  // namespace vantrel
