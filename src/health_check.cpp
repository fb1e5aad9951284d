// The health check phase: one Check call of grpc.health.v1.Health under the
// call time limit, and the verdict line and exit status it leads to.
#include "health_check.h"

#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/trace.h"
#include "health.pb.h"
#include "hint.h"
#include "options.h"
#include "rpc/call.h"
#include "rpc/status.h"

namespace vantrel {
namespace {

constexpr std::string_view kCheckMethod = "/grpc.health.v1.Health/Check";

using grpc::health::v1::HealthCheckResponse;

}  // namespace

std::string servingStatusName(int32_t status) {
  switch (status) {
    case HealthCheckResponse::UNKNOWN:
      return "UNKNOWN";
    case HealthCheckResponse::SERVING:
      return "SERVING";
    case HealthCheckResponse::NOT_SERVING:
      return "NOT_SERVING";
    default:
      return std::to_string(status);
  }
}

namespace {}  // namespace

std::expected<std::string, rpc::Failure> encodeCheckRequest() {
  // protobuf refuses a string field that is not UTF-8 and logs about it on
  // standard error; test it first so that nothing but our line appears.
  if (!base::isValidUTF8(flService))
    return std::unexpected(rpc::failureWithStatus(
        rpc::Code::Internal,
        "failed to encode the request: the service name is not valid "
        "UTF-8"));
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(flService);
  std::string encoded;
  if (!request.SerializeToString(&encoded))
    return std::unexpected(rpc::failureWithStatus(
        rpc::Code::Internal, "failed to encode the request"));
  return encoded;
}

std::expected<int32_t, rpc::Failure> decodeServingStatus(
    const std::string& message) {
  HealthCheckResponse response;
  if (!response.ParseFromString(message))
    return std::unexpected(rpc::failureWithStatus(
        rpc::Code::Internal, "failed to decode the response message"));
  return static_cast<int32_t>(response.status());
}

std::string encodeListRequest() {
  grpc::health::v1::HealthListRequest request;
  return request.SerializeAsString();
}

std::expected<ServiceStatuses, rpc::Failure> decodeServiceList(
    const std::string& message) {
  grpc::health::v1::HealthListResponse response;
  {
    // A name that is not UTF-8 fails the parse; protobuf would also say so
    // on standard error, where only our own lines belong.
    google::protobuf::LogSilencer quiet;
    if (!response.ParseFromString(message))
      return std::unexpected(rpc::failureWithStatus(
          rpc::Code::Internal, "failed to decode the response message"));
  }
  ServiceStatuses entries;
  entries.reserve(response.statuses_size());
  for (const auto& [name, status] : response.statuses())
    entries.emplace_back(name, static_cast<int32_t>(status.status()));
  std::sort(entries.begin(), entries.end());
  return entries;
}

Verdict failedCallVerdict(const rpc::Failure& failure,
                          Verdict (*notImplemented)()) {
  // With -alive a status the server sent is an answer: the server is there.
  if (flAlive && failure.fromServer && failure.status) {
    if (base::tracing())
      base::tracef("alive: the server answered with status %s",
                   rpc::codeName(failure.status->code).c_str());
    return aliveAnsweredVerdict(rpc::codeName(failure.status->code),
                                failure.status->description);
  }
  // With -gzip, Unimplemented can also be a server that takes no gzip
  // requests (grpc-go answers so unless gzip is installed there): the
  // generic line then gives the server's own words instead of claiming
  // that the health service is missing.
  if (failure.status && failure.status->code == rpc::Code::Unimplemented &&
      !flGzip)
    return notImplemented();
  if (failure.status && failure.status->code == rpc::Code::DeadlineExceeded)
    return rpcTimeoutVerdict(flRPCTimeout);
  Verdict v = rpcFailedVerdict(failure.message());
  v.hint = callHint(failure);
  return v;
}

Verdict answeredVerdict(int32_t status) {
  if (status == HealthCheckResponse::SERVING)
    return servingVerdict(servingStatusName(status));
  if (flAlive) {
    if (base::tracing())
      base::tracef("alive: the server answered %s",
                   servingStatusName(status).c_str());
    return aliveStatusVerdict(servingStatusName(status));
  }
  return unhealthyVerdict(servingStatusName(status));
}

namespace {

// check makes the Check call and decodes its answer into the status value.
std::expected<int32_t, rpc::Failure> check(rpc::ClientConn& conn,
                                           const base::Context& ctx) {
  auto encoded = encodeCheckRequest();
  if (!encoded) return std::unexpected(std::move(encoded.error()));

  rpc::CallOptions options;
  options.gzip = flGzip;
  options.metadata = flRPCHeaders;
  rpc::CallResult answer =
      rpc::unaryCall(conn, ctx, kCheckMethod, *encoded, options);
  if (!answer) return std::unexpected(std::move(answer.error()));

  return decodeServingStatus(*answer);
}

}  // namespace

Verdict runHealthCheck(Connected& connected) {
  base::TimePoint start = base::monotonicNow();
  std::shared_ptr<base::Context> callContext =
      connected.root->withTimeout(flRPCTimeout);

  std::expected<int32_t, rpc::Failure> status =
      check(*connected.conn, *callContext);
  if (!status)
    return failedCallVerdict(status.error(), rpcNotImplementedVerdict);
  base::Duration rpcDuration = base::monotonicNow() - start;
  // The call is over: its context is released before the verdict.
  callContext->cancel();

  if (*status != HealthCheckResponse::SERVING) return answeredVerdict(*status);
  if (flVerbose) {
    base::logf("time elapsed: connect=%s rpc=%s",
               base::formatDuration(connected.connectDuration).c_str(),
               base::formatDuration(rpcDuration).c_str());
  }
  return servingVerdict(servingStatusName(*status));
}

}  // namespace vantrel
