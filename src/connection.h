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
// security included once it is known. Its dial options refer to it (a
// connection's attempt observer among them): it stays where startSession()
// filled it in, and outlives every connection dialled with it.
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
// With hints on (hintsWanted()) a TLS handshake failure is named in
// OpenSSL's words.
std::optional<Verdict> startSession(Session& session, bool hints);

// dialServer makes one blocking dial within ctx (the session's root or a
// child of it), bounded by -connect-timeout; with -spiffe the identity is
// fetched first (once per session), within the same limit. The Connected it
// returns holds ctx as its root. Failures are the verdicts of
// connectToServer.
Step<Connected> dialServer(Session& session,
                           std::shared_ptr<base::Context> ctx);

// connectToServer runs the connection phase with session (which must
// outlive the connection: its dial options refer to it). It returns a ready
// connection, or the verdict: status 1 when the TLS credentials (or the SPIFFE
// identity) fail to build, 2 when no connection was made (time limit,
// interrupt, rejected target).
Step<Connected> connectToServer(Session& session, bool hints);

// limitWithin is the time limit that applied to a step that started at
// start within ctx and had limit of its own: limit, or what was left until
// ctx's deadline (under -wait, the end of the wait) when that came first,
// to the millisecond. Without a deadline on ctx it is limit.
base::Duration limitWithin(base::Duration limit, const base::Context& ctx,
                           base::TimePoint start);

}  // namespace vantrel

#endif  // VANTREL_CONNECTION_H_
