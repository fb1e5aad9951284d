// Placeholder until the connection phase lands.
#include "connection.h"

#include "base/log.h"

namespace vantrel {
Connected connectToServer() { base::exitProcess(0); }
}  // namespace vantrel
