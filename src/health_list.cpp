// The -list phase: Health/List returns the status of every service the
// server registered; each is written on its own line, sorted by name.
#include "health_list.h"

#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/quote.h"
#include "base/trace.h"
#include "health.pb.h"
#include "health_check.h"
#include "options.h"
#include "rpc/call.h"
#include "rpc/status.h"

namespace vantrel {
namespace {

constexpr std::string_view kListMethod = "/grpc.health.v1.Health/List";

using Entry = std::pair<std::string, int32_t>;

// list makes the List call and returns the services and their statuses,
// sorted by name (bytewise).
std::expected<std::vector<Entry>, rpc::Failure> list(rpc::ClientConn& conn,
                                                     const base::Context& ctx) {
  grpc::health::v1::HealthListRequest request;
  std::string encoded;
  if (!request.SerializeToString(&encoded))
    return std::unexpected(rpc::failureWithStatus(
        rpc::Code::Internal, "failed to encode the request"));
  rpc::CallOptions options;
  options.gzip = flGzip;
  options.metadata = flRPCHeaders;
  // The answer is bounded as Check's is (rpc::kMaxReceiveMessageSize).
  rpc::CallResult answer =
      rpc::unaryCall(conn, ctx, kListMethod, encoded, options);
  if (!answer) return std::unexpected(std::move(answer.error()));

  grpc::health::v1::HealthListResponse response;
  {
    // A name that is not UTF-8 fails the parse; protobuf would also say so
    // on standard error, where only our own lines belong.
    google::protobuf::LogSilencer quiet;
    if (!response.ParseFromString(*answer))
      return std::unexpected(rpc::failureWithStatus(
          rpc::Code::Internal, "failed to decode the response message"));
  }
  // A name the answer repeats keeps its last status (protobuf's map rule).
  std::vector<Entry> entries;
  entries.reserve(response.statuses_size());
  for (const auto& [name, status] : response.statuses())
    entries.emplace_back(name, static_cast<int32_t>(status.status()));
  std::sort(entries.begin(), entries.end());
  if (base::tracing())
    base::tracef("list: %zu services in an answer of %zu bytes", entries.size(),
                 answer->size());
  return entries;
}

}  // namespace

Verdict runHealthList(Connected& connected) {
  std::shared_ptr<base::Context> callContext =
      connected.root->withTimeout(flRPCTimeout);
  auto entries = list(*connected.conn, *callContext);
  callContext->cancel();  // the call is over: release its context
  if (!entries)
    return failedCallVerdict(entries.error(), listNotImplementedVerdict);

  // The service lines go before the verdict's own line, in its text.
  std::string lines;
  if (entries->empty()) lines = "no service is registered\n";
  size_t notServing = 0;
  for (const auto& [name, status] : *entries) {
    lines += "service " + base::quote(name) + ": " + servingStatusName(status) +
             "\n";
    if (status != grpc::health::v1::HealthCheckResponse::SERVING) ++notServing;
  }
  Verdict verdict = notServing == 0 ? listServingVerdict()
                    : flAlive
                        ? listAliveVerdict(notServing, entries->size())
                        : listUnhealthyVerdict(notServing, entries->size());
  verdict.text.insert(0, lines);
  return verdict;
}

}  // namespace vantrel
