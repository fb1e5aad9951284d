// The health check call, its classification and the verdict lines.
#ifndef VANTREL_HEALTH_CHECK_H_
#define VANTREL_HEALTH_CHECK_H_

#include <memory>

#include "base/context.h"
#include "connection.h"

namespace vantrel {

// runHealthCheck makes the one Check call on connected.conn and writes the
// verdict. It returns only when the server answered SERVING, handing back
// the call context for release at the normal end; every other outcome ends
// the process (status 3 or 4).
std::shared_ptr<base::Context> runHealthCheck(Connected& connected);

}  // namespace vantrel

#endif  // VANTREL_HEALTH_CHECK_H_
