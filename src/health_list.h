// The -list phase: one List call of grpc.health.v1.Health, a line per
// service and the verdict.
#ifndef VANTREL_HEALTH_LIST_H_
#define VANTREL_HEALTH_LIST_H_

#include "connection.h"
#include "verdict.h"

namespace vantrel {

// runHealthList makes the one List call on connected.conn under
// -rpc-timeout and returns the verdict, its text one line per listed
// service (sorted by name) before the verdict's own line: status 0 when every
// listed service is SERVING (or none is registered), 4 otherwise (0 with
// -alive), 3 when the call failed (the server without List included).
Verdict runHealthList(Connected& connected);

}  // namespace vantrel

#endif  // VANTREL_HEALTH_LIST_H_
