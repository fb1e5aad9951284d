// The connection phase: root context, interrupt watcher, dial options and
// the blocking dial.
#include "connection.h"

#include <pthread.h>
#include <signal.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "hint.h"
#include "options.h"
#include "spiffe_credentials.h"
#include "tls/openssl.h"
#include "tls_credentials.h"

namespace vantrel {
namespace {

// takeInterrupts keeps SIGINT from ending the process: it stays blocked in
// every thread from here on (threads inherit the mask), so the kernel queues
// it for the watcher's sigwait(). SIGPIPE is ignored so that a peer closing
// its side can never kill the probe in a write. Both must happen before any
// thread exists.
void takeInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

// startInterruptWatcher starts the thread that takes exactly one SIGINT in
// its life: it writes its line first, so that the line precedes any line the
// cancellation causes, then cancels root and ends. Later interrupts stay
// pending and have no effect.
void startInterruptWatcher(std::shared_ptr<base::Context> root) {
  std::thread([root = std::move(root)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    base::logLine("cancellation received");
    root->cancel();
  }).detach();
}

// userAgent is the first word of the user agent of the calls.
std::string userAgent() {
  return flUserAgent.empty() ? std::string(kUserAgent) : flUserAgent;
}

// fetchIdentity fetches the SPIFFE credentials within ctx, or returns the
// verdict: status 2 when the connect time limit (limit) passed or an interrupt
// came first (as for the connection itself), 1 for any other failure.
Step<std::shared_ptr<const tls::Credentials>> fetchIdentity(
    const base::Context& ctx, base::Duration limit) {
  auto creds =
      fetchSPIFFECredentials(spiffeEndpoint, spiffeAddress, spiffeServerID,
                             flTLSServerName, flTLSVersions, userAgent(), ctx);
  if (creds) return std::move(*creds);
  const base::Error& err = creds.error();
  if (err == base::Error::deadlineExceeded())
    return std::unexpected(svidFetchTimeoutVerdict(spiffeEndpoint, limit));
  return std::unexpected(svidFetchFailedVerdict(
      spiffeEndpoint, err.message(), err == base::Error::canceled()));
}

}  // namespace

base::Duration limitWithin(base::Duration limit, const base::Context& ctx,
                           base::TimePoint start) {
  base::TimePoint deadline = ctx.deadline();
  if (deadline == base::kNoDeadline || deadline - start >= limit) return limit;
  // What was left, to the nearest millisecond: the wait's end was set in
  // milliseconds at most, and a line shows no nanoseconds of scheduling.
  int64_t left = (deadline - start).count();
  int64_t ms = base::kMillisecond.count();
  return base::Duration::nanoseconds(left <= 0 ? 0 : (left + ms / 2) / ms * ms);
}

std::optional<Verdict> startSession(Session& session, bool hints) {
  auto root = base::Context::background();
  if (!root) return connectFailedVerdict(flAddr, root.error().message());
  takeInterrupts();
  startInterruptWatcher(*root);
  if (flVerbose) base::logLine("establishing connection");

  // A hint names a failed handshake in OpenSSL's words, as the trace does,
  // so those are loaded when a hint may be written (they cost about a
  // million instructions, which a run for a script does not pay).
  if (flTLS && hints) tls::initOpenSSL(/*withReasonTexts=*/true);

  session.root = std::move(*root);
  std::vector<rpc::DialOption>& options = session.options;
  options.push_back(rpc::withUserAgent(userAgent()));
  options.push_back(rpc::withTimeout(flConnTimeout));
  if (!flAuthority.empty()) options.push_back(rpc::withAuthority(flAuthority));
  // The last failed attempt of a dial is what a hint names.
  options.push_back(rpc::withAttemptObserver(
      [&session](const rpc::AttemptFailure& f) { session.lastFailure = f; }));
  // With -spiffe the identity is fetched by the dial, within the connect
  // time limit.
  if (flSPIFFE) return std::nullopt;
  if (flTLS) {
    auto creds =
        buildCredentials(flTLSNoVerify, flTLSCACert, flTLSClientCert,
                         flTLSClientKey, flTLSServerName, flTLSVersions);
    if (!creds) return tlsSetUpVerdict(creds.error().message());
    options.push_back(rpc::withTransportCredentials(std::move(*creds)));
  } else {
    options.push_back(rpc::withInsecure());
  }
  session.haveCredentials = true;
  return std::nullopt;
}

Step<Connected> dialServer(Session& session,
                           std::shared_ptr<base::Context> ctx) {
  // With -spiffe the identity is fetched first, and the fetch counts toward
  // the connect time limit: the dial then runs within what is left of it.
  std::shared_ptr<base::Context> fetchContext;
  base::TimePoint connectStart = base::monotonicNow();
  if (!session.haveCredentials) {
    fetchContext = ctx->withTimeout(flConnTimeout);
    auto identity = fetchIdentity(
        *fetchContext, limitWithin(flConnTimeout, *ctx, connectStart));
    if (!identity) return std::unexpected(std::move(identity.error()));
    session.options.push_back(
        rpc::withTransportCredentials(std::move(*identity)));
    session.haveCredentials = true;
  }
  session.lastFailure.reset();
  auto conn =
      rpc::dial(fetchContext ? fetchContext : ctx, flAddr, session.options);
  if (fetchContext) fetchContext->cancel();  // release the child; wakes nobody
  if (!conn) {
    if (conn.error() == base::Error::deadlineExceeded()) {
      // Under -wait the wait's end may have cut the dial short: the line
      // gives the limit that applied.
      base::Duration limit = limitWithin(flConnTimeout, *ctx, connectStart);
      Verdict v = connectTimeoutVerdict(flAddr, limit);
      if (session.lastFailure)
        v.hint =
            connectHint(*session.lastFailure,
                        limit < flConnTimeout ? "-wait" : "-connect-timeout");
      return std::unexpected(std::move(v));
    }
    session.targetRejected = conn.error() != base::Error::canceled();
    return std::unexpected(
        connectFailedVerdict(flAddr, conn.error().message()));
  }
  base::Duration elapsed = base::monotonicNow() - connectStart;
  // The caller closes the connection at the normal end of the sequence.
  return Connected{std::move(ctx), std::move(*conn), elapsed};
}

Step<Connected> connectToServer(Session& session, bool hints) {
  if (auto failed = startSession(session, hints))
    return std::unexpected(*failed);
  return dialServer(session, session.root);
}

}  // namespace vantrel
