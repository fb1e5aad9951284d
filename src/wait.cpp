// The -wait phase: tries of the check, with pauses between them, until the
// server is serving or the time is up.
#include "wait.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "base/trace.h"
#include "base/wait.h"
#include "health_check.h"
#include "health_list.h"
#include "options.h"
#include "rpc/backoff.h"
#include "rpc/call.h"
#include "rpc/message_stream.h"
#include "rpc/status.h"

namespace vantrel {
namespace {

constexpr std::string_view kWatchMethod = "/grpc.health.v1.Health/Watch";

// The pause between two tries: 100 ms, then growing by 1.6 to at most 2 s,
// each times a jitter factor in [0.8, 1.2) (gRPC's connection backoff,
// scaled down for a server that is expected to come up soon).
constexpr rpc::BackoffShape kPause{100 * base::kMillisecond, 1.6,
                                   2 * base::kSecond};

// verdictLine is the last line of a verdict's text (the one before it
// being -list's service lines), without its newline, for the -v line.
std::string verdictLine(const Verdict& v) {
  std::string_view text = v.text;
  if (text.ends_with('\n')) text.remove_suffix(1);
  size_t newline = text.rfind('\n');
  if (newline != std::string_view::npos) text.remove_prefix(newline + 1);
  return std::string(text);
}

// usable tells whether a connection can carry the next try.
bool usable(const Connected& c) {
  rpc::Transport* t = c.conn->transport();
  return c.conn->state() == rpc::ConnectivityState::Ready && t != nullptr &&
         !t->broken();
}

// WatchTry is the outcome of a try over Watch: the verdict, or none when
// the server answered Unimplemented (the try goes on with Check). logged
// tells that the verdict is the update the -v line of the stream gave
// already; serviceUnknown that the server answered SERVICE_UNKNOWN (the
// try goes on with Check, for the server's own words).
struct WatchTry {
  std::optional<Verdict> verdict;
  bool logged = false;
  bool serviceUnknown = false;
};

// watchTry opens one Watch stream on c and reads status updates until one
// is SERVING or SERVICE_UNKNOWN, the stream ends, or c.root (the end of the
// wait) is done. The first update must come within -rpc-timeout.
WatchTry watchTry(Connected& c, int tryNumber) {
  base::TimePoint start = base::monotonicNow();
  base::Duration rpcLimit = limitWithin(flRPCTimeout, *c.root, start);
  auto failed = [&](const rpc::Failure& f) {
    return WatchTry{failedCallVerdict(f, rpcNotImplementedVerdict, rpcLimit)};
  };
  auto encoded = encodeCheckRequest();
  if (!encoded) return failed(encoded.error());
  // The stream may stay open until the end of the wait (its grpc-timeout);
  // the first update must come within -rpc-timeout.
  auto stream =
      rpc::MessageStream::open(*c.conn, *c.root, kWatchMethod, flRPCHeaders,
                               *encoded, rpc::kMaxReceiveMessageSize);
  if (!stream) return failed(stream.error());
  auto first = c.root->withTimeout(flRPCTimeout);
  rpc::CallResult message = (*stream)->next(*first);
  first->cancel();
  std::optional<Verdict> last;
  for (;;) {
    if (!message) {
      const rpc::Failure& f = message.error();
      if (!last && f.fromServer && f.status &&
          f.status->code == rpc::Code::Unimplemented) {
        if (base::tracing())
          base::tracef("wait: try %d: Watch is not implemented, polling Check",
                       tryNumber);
        return {};
      }
      // The end of the wait (ours, or the server's own reading of the
      // stream's grpc-timeout) or an interrupt during a stream that has
      // answered leaves that answer as the try's outcome.
      bool timedOut = f.status && f.status->code == rpc::Code::DeadlineExceeded;
      if (last && (c.root->done() || timedOut))
        return {std::move(last), /*logged=*/flVerbose};
      return failed(f);
    }
    auto status = decodeServingStatus(*message);
    if (!status) return failed(status.error());
    if (*status == kServiceUnknownStatus && !flAlive) {
      if (base::tracing())
        base::tracef(
            "wait: try %d: Watch answered SERVICE_UNKNOWN, asking "
            "Check",
            tryNumber);
      return {std::nullopt, false, /*serviceUnknown=*/true};
    }
    Verdict v = answeredVerdict(*status);
    if (v.status == kExitOK) return {std::move(v)};
    if (flVerbose)
      base::logf("wait: try %d: watch: %s", tryNumber, verdictLine(v).c_str());
    last = std::move(v);
    message = (*stream)->next(*c.root);
  }
}

// checkTry is one Check call (List with -list) on c.
Verdict checkTry(Connected& c) {
  return flList ? runHealthList(c) : runHealthCheck(c);
}

}  // namespace

Verdict runWait(Session& session, std::optional<Connected>& conn) {
  base::TimePoint start = base::monotonicNow();
  base::TimePoint end = start + flWait;
  std::shared_ptr<base::Context> waitContext = session.root->withDeadline(end);
  // Watch tells nothing a poll would not when any answer ends the wait
  // (-alive), List has no Watch, and a stream takes no gzip here.
  bool pollCheck = flAlive || flList || flGzip;
  // Check's request is made here, from -service alone: a refusal is fixed.
  bool requestRefused = !flList && !encodeCheckRequest().has_value();
  rpc::Backoff jitter = rpc::Backoff::fromEntropy();
  Verdict last;
  int tries = 0;
  for (;;) {
    ++tries;
    if (conn && !usable(*conn)) {
      if (base::tracing())
        base::tracef("wait: try %d: the connection is down, dialling again",
                     tries);
      conn->conn->close();
      conn.reset();
    }
    if (!conn) {
      if (base::tracing()) base::tracef("wait: try %d: connecting", tries);
      Step<Connected> dialled = dialServer(session, waitContext);
      if (dialled) {
        conn.emplace(std::move(*dialled));
      } else {
        last = std::move(dialled.error());
        // A target the dial rejects outright stays rejected.
        if (session.targetRejected) return last;
      }
    } else if (base::tracing()) {
      base::tracef("wait: try %d: reusing the connection", tries);
    }
    bool logged = false;
    if (conn) {
      WatchTry w;
      if (!pollCheck) {
        w = watchTry(*conn, tries);
        pollCheck = !w.verdict && !w.serviceUnknown;
      }
      if (w.verdict) {
        last = std::move(*w.verdict);
        logged = w.logged;
      } else {
        last = checkTry(*conn);
      }
      // A service the server does not know (Watch said SERVICE_UNKNOWN and
      // Check failed, NotFound) ends the wait as it ends a single check.
      if (w.serviceUnknown && last.status == kExitRPCFailed) return last;
      // So does a request that cannot be made (a -service that is not
      // UTF-8): no later try can make it.
      if (requestRefused) return last;
    }
    // An interrupt ends the wait as it ends a single check.
    if (last.status == kExitOK || session.root->done()) return last;
    if (flVerbose && !logged) {
      base::logf("wait: try %d: %s", tries, verdictLine(last).c_str());
    }
    base::TimePoint now = base::monotonicNow();
    if (now >= end) break;
    base::Duration pause = std::min(jitter.delay(tries - 1, kPause), end - now);
    // A pause that would leave less than the shortest pause before the end
    // runs to the end: a try squeezed into that sliver could hardly do more
    // than run out of what was left, and that artefact of the schedule
    // ("within 0s") would stand in place of the last real outcome.
    if (end - (now + pause) < kPause.base) pause = end - now;
    if (base::tracing())
      base::tracef("wait: pause %s before try %d",
                   base::formatDuration(pause).c_str(), tries + 1);
    // A real wait, woken early only by an interrupt.
    (void)base::waitFds({}, *session.root, now + pause);
    if (session.root->done()) return last;
    if (base::monotonicNow() >= end) break;
  }
  if (base::tracing()) base::tracef("wait: the end, after %d tries", tries);
  return waitExpiredVerdict(flWait, tries, std::move(last));
}

}  // namespace vantrel
