// vantrel asks a gRPC server, once, whether it is healthy.
#include "base/log.h"
#include "connection.h"
#include "exit_status.h"
#include "health_check.h"
#include "options.h"

int main(int argc, char** argv) {
  vantrel::initOptions(argc, argv);
  vantrel::Connected connected = vantrel::connectToServer();
  auto callContext = vantrel::runHealthCheck(connected);
  // Normal end: the call context is released first, then the connection is
  // closed. The interrupt watcher is not waited for.
  callContext->cancel();
  connected.conn->close();
  vantrel::base::exitProcess(vantrel::kExitOK);
}
