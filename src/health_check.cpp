// Placeholder until the health check lands.
#include "health_check.h"

#include "base/log.h"

namespace vantrel {
std::shared_ptr<base::Context> runHealthCheck(Connected&) {
  base::exitProcess(3);
}
}  // namespace vantrel
