// The connection phase: root context, interrupt watcher, dial options and
// the blocking dial.
#ifndef VANTREL_CONNECTION_H_
#define VANTREL_CONNECTION_H_

#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "rpc/channel.h"
#include "verdict.h"

namespace vantrel {

// Connected is what the connection phase hands to the health check.
struct Connected {
  std::shared_ptr<base::Context> root;
  std::unique_ptr<rpc::ClientConn> conn;
  base::Duration connectDuration;
};

// Session is what every connection of the run shares: the root context
// (cancelled by the interrupt watcher) and the dial options, transport
// security included once it is known. Its dial options refer to it: it
// stays where startSession() filled it in.
struct Session {
  std::shared_ptr<base::Context> root;
  std::vector<rpc::DialOption> options;
  bool haveCredentials = false;  // with -spiffe: the identity was fetched
  // lastFailure is the last failed attempt of the latest dial.
  std::optional<rpc::AttemptFailure> lastFailure;
  // targetRejected is set when a dial failed at once, before any attempt
  // (a rejected target): no later dial can do better.
  bool targetRejected = false;
};

// startSession makes the root context, starts the interrupt watcher and
// fills in session's dial options. It returns the verdict of a failure:
// status 1 when the TLS credentials fail to build, 2 when the root context
// cannot be made.
std::optional<Verdict> startSession(Session& session);

// dialServer makes one blocking dial within ctx (the session's root or a
// child of it), bounded by -connect-timeout; with -spiffe the identity is
// fetched first (once per session), within the same limit. The Connected it
// returns holds ctx as its root. Failures are the verdicts of
// connectToServer.
Step<Connected> dialServer(Session& session,
                           std::shared_ptr<base::Context> ctx);

// connectToServer runs the connection phase. It returns a ready connection,
// or the verdict: status 1 when the TLS credentials (or the SPIFFE
// identity) fail to build, 2 when no connection was made (time limit,
// interrupt, rejected target).
Step<Connected> connectToServer();

}  // namespace vantrel

#endif  // VANTREL_CONNECTION_H_
