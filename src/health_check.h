// The health check call, its classification and the verdict lines.
#ifndef VANTREL_HEALTH_CHECK_H_
#define VANTREL_HEALTH_CHECK_H_

#include "connection.h"
#include "verdict.h"

namespace vantrel {

// runHealthCheck makes the one Check call on connected.conn and returns
// its verdict: status 0 when the server answered SERVING, 4 for another
// serving status, 3 when the call failed.
Verdict runHealthCheck(Connected& connected);

}  // namespace vantrel

#endif  // VANTREL_HEALTH_CHECK_H_
