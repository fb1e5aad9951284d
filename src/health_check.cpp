// The health check phase: one Check call of grpc.health.v1.Health under the
// call time limit, and the verdict line and exit status it leads to.
#include "health_check.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/quote.h"
#include "health.pb.h"
#include "options.h"
#include "rpc/call.h"
#include "rpc/status.h"

namespace vantrel {
namespace {

constexpr std::string_view kCheckMethod = "/grpc.health.v1.Health/Check";

// utf8SequenceLength is the length of the valid UTF-8 sequence at the
// start of text (1 to 4), or 0 when it does not start with one: no
// overlong forms, no surrogates, nothing past U+10FFFF (RFC 3629).
size_t utf8SequenceLength(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  return len;
}

bool isValidUTF8(std::string_view text) {
  while (!text.empty()) {
    size_t n = utf8SequenceLength(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

// escapeControls writes the control characters of text as escapes, the
// way %q writes them but without the quotes: C0 controls and DEL as \a \b
// \f \n \r \t \v or \xNN, C1 controls as \u00NN, and bytes that are not
// valid UTF-8 as \xNN. Everything else stays as it is. A server's text so
// always stays on its one line and cannot forge a line of ours.
std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t n = utf8SequenceLength(text);
    auto b = static_cast<uint8_t>(text[0]);
    if (n == 0) {
      out += base::strprintf("\\x%02x", b);
      text.remove_prefix(1);
      continue;
    }
    if (n == 1 && (b < 0x20 || b == 0x7f)) {
      switch (b) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += base::strprintf("\\x%02x", b);
          break;
      }
    } else if (n == 2 && b == 0xc2 && static_cast<uint8_t>(text[1]) < 0xa0) {
      out += base::strprintf("\\u%04x", static_cast<uint8_t>(text[1]));
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

// servingStatusName is the name of a ServingStatus value, or the value in
// signed decimal when it has none.
std::string servingStatusName(int32_t status) {
  switch (status) {
    case 0:
      return "UNKNOWN";
    case 1:
      return "SERVING";
    case 2:
      return "NOT_SERVING";
    default:
      return std::to_string(status);
  }
}

// check makes the Check call and decodes its answer into the status value.
std::expected<int32_t, rpc::Failure> check(rpc::ClientConn& conn,
                                           const base::Context& ctx) {
  // protobuf refuses a string field that is not UTF-8 and logs about it on
  // standard error; test it first so that nothing but our line appears.
  if (!isValidUTF8(flService))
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

  rpc::CallResult answer = rpc::unaryCall(conn, ctx, kCheckMethod, encoded);
  if (!answer) return std::unexpected(std::move(answer.error()));

  grpc::health::v1::HealthCheckResponse response;
  if (!response.ParseFromString(*answer))
    return std::unexpected(rpc::failureWithStatus(
        rpc::Code::Internal, "failed to decode the response message"));
  return static_cast<int32_t>(response.status());
}

}  // namespace

std::shared_ptr<base::Context> runHealthCheck(Connected& connected) {
  base::TimePoint start = base::monotonicNow();
  std::shared_ptr<base::Context> callContext =
      connected.root->withTimeout(flRPCTimeout);

  std::expected<int32_t, rpc::Failure> status =
      check(*connected.conn, *callContext);
  if (!status) {
    const rpc::Failure& failure = status.error();
    if (failure.status && failure.status->code == rpc::Code::Unimplemented) {
      base::logLine(
          "error: this server does not implement the grpc health protocol "
          "(grpc.health.v1.Health)");
    } else if (failure.status &&
               failure.status->code == rpc::Code::DeadlineExceeded) {
      base::logf("timeout: health rpc did not complete within %s",
                 base::formatDuration(flRPCTimeout).c_str());
    } else {
      base::logLine("error: health rpc failed: " +
                    escapeControls(failure.message()));
    }
    base::exitProcess(3);
  }
  base::Duration rpcDuration = base::monotonicNow() - start;

  if (*status != 1) {
    base::logf("service unhealthy (responded with %s)",
               base::quote(servingStatusName(*status)).c_str());
    base::exitProcess(4);
  }
  if (flVerbose) {
    base::logf("time elapsed: connect=%s rpc=%s",
               base::formatDuration(connected.connectDuration).c_str(),
               base::formatDuration(rpcDuration).c_str());
  }
  base::logf("status: %s", servingStatusName(*status).c_str());
  return callContext;
}

}  // namespace vantrel
