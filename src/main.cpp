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

namespace {

using namespace vantrel;

// end ends the run with verdict. At the normal end the connection (if
// any) is closed after the verdict's line is written; any other end leaves
// it to the process exit. The interrupt watcher is not waited for.
[[noreturn]] void end(const Verdict& verdict, std::optional<Connected>& conn,
                      bool hints) {
  if (verdict.status != kExitOK) finish(verdict, hints);
  if (!verdict.text.empty()) base::writeStderr(verdict.text);
  if (conn) conn->conn->close();
  base::exitProcess(verdict.status);
}

}  // namespace

int main(int argc, char** argv) {
  if (Step<void> started = initOptions(argc, argv); !started)
    finish(started.error());
  // A failure after start-up may come with a hint for a person reading.
  const bool hints = hintsWanted();
  // The session outlives every connection dialled with it.
  Session session;
  std::optional<Connected> connected;
  if (flWait > base::Duration()) {
    if (auto failed = startSession(session, hints)) finish(*failed, hints);
    Verdict verdict = runWait(session, connected);
    end(verdict, connected, hints);
  }
  Step<Connected> dialled = connectToServer(session, hints);
  if (!dialled) finish(dialled.error(), hints);
  connected.emplace(std::move(*dialled));
  Verdict verdict =
      flList ? runHealthList(*connected) : runHealthCheck(*connected);
  end(verdict, connected, hints);
}
