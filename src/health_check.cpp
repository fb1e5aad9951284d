// The health check phase: one Check call of grpc.health.v1.Health under the
// call time limit, and the verdict line and exit status it leads to.
#include "health_check.h"

#include <cstdint>
#include <map>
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

std::string encodeListRequest() {
  // HealthListRequest has no fields: its encoding is empty.
  return std::string();
}

namespace {

// WireReader reads protobuf's wire format (varints, tags, length-delimited
// fields) from the front of a view; every read fails, leaving the view as
// it is, when the bytes run out or are malformed.
struct WireReader {
  std::string_view rest;

  bool varint(uint64_t& value) {
    value = 0;
    for (size_t i = 0; i < 10 && i < rest.size(); ++i) {
      auto b = static_cast<uint8_t>(rest[i]);
      value |= uint64_t{b & 0x7fu} << (7 * i);
      if ((b & 0x80) == 0) {
        rest.remove_prefix(i + 1);
        return true;
      }
    }
    return false;
  }

  bool bytes(std::string_view& out) {
    std::string_view saved = rest;
    uint64_t len = 0;
    if (!varint(len) || len > rest.size()) {
      rest = saved;
      return false;
    }
    out = rest.substr(0, len);
    rest.remove_prefix(len);
    return true;
  }

  // tag reads a field's tag: a field number from 1 and a wire type. As
  // for protobuf, a tag is at most 32 bits.
  bool tag(uint64_t& field, uint64_t& type) {
    std::string_view saved = rest;
    uint64_t value = 0;
    if (!varint(value) || value > UINT32_MAX || (value >> 3) == 0) {
      rest = saved;
      return false;
    }
    field = value >> 3;
    type = value & 7;
    return true;
  }

  // skip passes over a field (number field, wire type type) that the
  // reader does not want. A group (type 3) is passed over to its end (type
  // 4, the same number), as protobuf keeps it as an unknown field, nested
  // at most kMaxDepth deep (protobuf's recursion limit); an end without a
  // start is refused.
  bool skip(uint64_t field, uint64_t type, int depth = 0) {
    static constexpr int kMaxDepth = 100;
    uint64_t ignored = 0;
    std::string_view view;
    switch (type) {
      case 0:
        return varint(ignored);
      case 1:
        if (rest.size() < 8) return false;
        rest.remove_prefix(8);
        return true;
      case 2:
        return bytes(view);
      case 3:
        if (depth >= kMaxDepth) return false;
        for (;;) {
          uint64_t inner = 0, innerType = 0;
          if (!tag(inner, innerType)) return false;
          if (innerType == 4) return inner == field;
          if (!skip(inner, innerType, depth + 1)) return false;
        }
      case 5:
        if (rest.size() < 4) return false;
        rest.remove_prefix(4);
        return true;
      default:
        return false;
    }
  }
};

// decodeStatusField reads a HealthCheckResponse's status (field 1, an
// int32 varint; the last one wins).
bool decodeStatusField(std::string_view message, int32_t& status) {
  WireReader r{message};
  while (!r.rest.empty()) {
    uint64_t field = 0, type = 0;
    if (!r.tag(field, type)) return false;
    if (field == 1 && type == 0) {
      uint64_t value = 0;
      if (!r.varint(value)) return false;
      status = static_cast<int32_t>(static_cast<uint32_t>(value));
    } else if (!r.skip(field, type)) {
      return false;
    }
  }
  return true;
}

// decodeEntry reads one entry of the statuses map: key (field 1) and value
// (field 2, a HealthCheckResponse, merged when repeated).
bool decodeEntry(std::string_view entry, std::string& name, int32_t& status) {
  WireReader r{entry};
  while (!r.rest.empty()) {
    uint64_t field = 0, type = 0;
    std::string_view bytes;
    if (!r.tag(field, type)) return false;
    if (field == 1 && type == 2) {
      if (!r.bytes(bytes)) return false;
      name = std::string(bytes);
    } else if (field == 2 && type == 2) {
      if (!r.bytes(bytes) || !decodeStatusField(bytes, status)) return false;
    } else if (!r.skip(field, type)) {
      return false;
    }
  }
  return true;
}

rpc::Failure malformedAnswer() {
  return rpc::failureWithStatus(rpc::Code::Internal,
                                "failed to decode the response message");
}

}  // namespace

std::expected<int32_t, rpc::Failure> decodeServingStatus(
    const std::string& message) {
  int32_t status = 0;
  if (!decodeStatusField(message, status))
    return std::unexpected(malformedAnswer());
  return status;
}

std::expected<ServiceStatuses, rpc::Failure> decodeServiceList(
    const std::string& message) {
  // HealthListResponse: map<string, HealthCheckResponse> statuses = 1, on
  // the wire a repeated entry message; a name repeated keeps its last
  // status (protobuf's map rule). A name must be UTF-8, as for protobuf.
  auto malformed = [] { return std::unexpected(malformedAnswer()); };
  std::map<std::string, int32_t> byName;
  WireReader r{message};
  while (!r.rest.empty()) {
    uint64_t field = 0, type = 0;
    std::string_view entry;
    if (!r.tag(field, type)) return malformed();
    if (field == 1 && type == 2) {
      std::string name;
      int32_t status = 0;
      if (!r.bytes(entry) || !decodeEntry(entry, name, status) ||
          !base::isValidUTF8(name))
        return malformed();
      byName[std::move(name)] = status;
    } else if (!r.skip(field, type)) {
      return malformed();
    }
  }
  // std::map is sorted by name, bytewise.
  return ServiceStatuses(byName.begin(), byName.end());
}

Verdict failedCallVerdict(const rpc::Failure& failure,
                          Verdict (*notImplemented)(),
                          base::Duration rpcLimit) {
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
    return rpcTimeoutVerdict(rpcLimit);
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
    return failedCallVerdict(status.error(), rpcNotImplementedVerdict,
                             limitWithin(flRPCTimeout, *connected.root, start));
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
