// vantrel asks a gRPC server, once, whether it is healthy.
//
// The whole run: start-up (the options), the connection, the Check call.
// Each phase returns either what the next one needs or the verdict that
// ends the run; the process ends here, and only here, with the verdict's
// line and status.
#include <optional>

#include "base/log.h"
#include "connection.h"
#include "health_check.h"
#include "health_list.h"
#include "options.h"
#include "verdict.h"
#include "wait.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  if (Step<void> started = initOptions(argc, argv); !started)
    finish(started.error());
  // A failure after start-up may come with a hint for a person reading.
  const bool hints = hintsWanted();
  if (flWait > base::Duration()) {
    Session session;
    if (auto failed = startSession(session)) finish(*failed, hints);
    std::optional<Connected> connected;
    Verdict verdict = runWait(session, connected);
    if (verdict.status == kExitOK) {
      base::writeStderr(verdict.text);
      if (connected) connected->conn->close();
      base::exitProcess(verdict.status);
    }
    finish(verdict, hints);
  }
  Step<Connected> connected = connectToServer();
  if (!connected) finish(connected.error(), hints);
  Verdict verdict =
      flList ? runHealthList(*connected) : runHealthCheck(*connected);
  // At the normal end the connection is closed after the verdict's line is
  // written; any other end leaves it to the process exit. The interrupt
  // watcher is not waited for.
  if (verdict.status == kExitOK) {
    if (!verdict.text.empty()) base::writeStderr(verdict.text);
    connected->conn->close();
    base::exitProcess(verdict.status);
  }
  finish(verdict, hints);
}
