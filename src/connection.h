// The connection phase: root context, interrupt watcher, dial options and
// the blocking dial.
#ifndef VANTREL_CONNECTION_H_
#define VANTREL_CONNECTION_H_

#include <memory>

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

// connectToServer runs the connection phase. It returns a ready connection,
// or the verdict: status 1 when the TLS credentials (or the SPIFFE
// identity) fail to build, 2 when no connection was made (time limit,
// interrupt, rejected target).
Step<Connected> connectToServer();

}  // namespace vantrel

#endif  // VANTREL_CONNECTION_H_
