// The health check call, its classification and the verdict lines.
#ifndef VANTREL_HEALTH_CHECK_H_
#define VANTREL_HEALTH_CHECK_H_

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "connection.h"
#include "rpc/status.h"
#include "verdict.h"

namespace vantrel {

// servingStatusName is the name of a ServingStatus value, or the value in
// signed decimal when it has none.
std::string servingStatusName(int32_t status);

// encodeCheckRequest is the request of Check and Watch for -service. It
// fails (Internal) for a name that is not valid UTF-8.
std::expected<std::string, rpc::Failure> encodeCheckRequest();

// kServingStatus is the ServingStatus value SERVING.
inline constexpr int32_t kServingStatus = 1;
// kServiceUnknownStatus is the ServingStatus value SERVICE_UNKNOWN, which a
// Watch stream answers for a service the server does not know (Check
// answers NotFound instead). Its name is not shown: a Check that answers
// it is shown as "3", as any value proto/health.proto does not name.
inline constexpr int32_t kServiceUnknownStatus = 3;

// decodeServingStatus reads a HealthCheckResponse (Check's answer, or an
// update of Watch) and returns its status. It fails (Internal) for a
// message that does not decode.
std::expected<int32_t, rpc::Failure> decodeServingStatus(
    const std::string& message);

// ServiceStatuses are the services of a List answer and their statuses,
// sorted by name (bytewise).
using ServiceStatuses = std::vector<std::pair<std::string, int32_t>>;

// encodeListRequest is the request of List.
std::string encodeListRequest();

// decodeServiceList reads a HealthListResponse; a name the answer repeats
// keeps its last status (protobuf's map rule). It fails (Internal) for a
// message that does not decode, a name that is not UTF-8 included.
std::expected<ServiceStatuses, rpc::Failure> decodeServiceList(
    const std::string& message);

// failedCallVerdict is the verdict of a failed health call: with -alive a
// status the server sent is an answer (status 0); otherwise
// notImplemented() for Unimplemented (unless -gzip), the time-out line for
// DeadlineExceeded (with rpcLimit, the limit that applied to the call),
// the failure's text for anything else (status 3).
Verdict failedCallVerdict(const rpc::Failure& failure,
                          Verdict (*notImplemented)(), base::Duration rpcLimit);

// answeredVerdict is the verdict of a serving status answered: 0 for
// SERVING, 4 for another (0 with -alive).
Verdict answeredVerdict(int32_t status);

// runHealthCheck makes the one Check call on connected.conn and returns
// its verdict: status 0 when the server answered SERVING, 4 for another
// serving status, 3 when the call failed; with -alive status 0 for every
// answer, failures the server sent included.
Verdict runHealthCheck(Connected& connected);

}  // namespace vantrel

#endif  // VANTREL_HEALTH_CHECK_H_
