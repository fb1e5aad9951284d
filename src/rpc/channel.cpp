// The client connection: one pick-first sub-connection whose attempts run on
// the calling thread, paced by the connection backoff, and the dial that
// waits until it is READY.
#include "rpc/channel.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/duration.h"
#include "base/quote.h"
#include "base/trace.h"
#include "base/wait.h"
#include "rpc/connect.h"
#include "rpc/resolver.h"
#include "rpc/target.h"
#include "rpc/version.h"

namespace vantrel::rpc {
namespace {

// kMinAttemptTime is the least time one connection attempt may take,
// whatever its backoff (gRPC's connection-backoff MIN_CONNECT_TIMEOUT).
constexpr base::Duration kMinAttemptTime = 20 * base::kSecond;

// stateName is the gRPC name of a connectivity state, for the trace.
const char* stateName(ConnectivityState state) {
  // There is no default case, so a compiler that checks switches over enums can point out a state
  // added without a name.
  switch (state) {
    case ConnectivityState::Idle:
      return "IDLE";
    case ConnectivityState::Connecting:
      return "CONNECTING";
    case ConnectivityState::Ready:
      return "READY";
    case ConnectivityState::TransientFailure:
      return "TRANSIENT_FAILURE";
    case ConnectivityState::Shutdown:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

}  // namespace

// The argument is captured by value and copied again into the config, so the option may outlive
// the caller's string and be applied to more than one DialConfig. The other options that take an
// argument work the same way.
DialOption withUserAgent(std::string userAgent) {
  return {[userAgent](DialConfig& c) { c.userAgent = userAgent; }};
}

DialOption withTimeout(base::Duration timeout) {
  return {[timeout](DialConfig& c) { c.timeout = timeout; }};
}

DialOption withInsecure() {
  return {[](DialConfig& c) { c.insecure = true; }};
}

// The option holds a share of the credentials, and so does each config it is applied to, so the
// caller may drop its own pointer before the dial.
DialOption withTransportCredentials(
    std::shared_ptr<const tls::Credentials> credentials) {
  return {[credentials](DialConfig& c) { c.credentials = credentials; }};
}

DialOption withAuthority(std::string authority) {
  return {[authority](DialConfig& c) { c.authority = authority; }};
}

DialOption withResolverConfig(ResolverConfig config) {
  return {[config](DialConfig& c) { c.resolver = config; }};
}

DialOption withAttemptObserver(AttemptObserver observer) {
  return {[observer](DialConfig& c) { c.attemptObserver = observer; }};
}

// With credentials naming "a.example", a target authority of "b.example:443" and no configured
// authority, serverName and authority are both "a.example". Configuring "c.example" changes
// authority alone. Credentials with an empty server name count as having none, so the target's
// authority is used.
ConnectionIdentity connectionIdentity(const ResolvedTarget& resolved,
                                      const DialConfig& config) {
  ConnectionIdentity id;
  id.serverName =
      config.credentials && !config.credentials->serverName().empty()
          ? config.credentials->serverName()
          : resolved.authority;
  // Falls back on id.serverName, so it has to come after the assignment above.
  id.authority = config.authority.empty() ? id.serverName : config.authority;
  id.userAgent = userAgentWithToken(config.userAgent);
  id.scheme = config.credentials ? "https" : "http";
  id.resolverName = resolved.resolverName;
  id.endpoint = resolved.endpoint;
  return id;
}

ClientConn::ClientConn() = default;

// markBroken() and close() reset transport_ after closing it, so a transport they have already
// closed is not closed again here.
ClientConn::~ClientConn() {
  if (transport_) transport_->close();
}

// Setting the current state again does nothing, so the trace gets a line per change rather than
// per call.
void ClientConn::setState(ConnectivityState state) {
  if (state_ == state) return;
  state_ = state;
  // SHUTDOWN is left out: at the normal end it follows the verdict line,
  // which must stay the last line.
  if (base::tracing() && state != ConnectivityState::Shutdown)
    base::tracef("connection state %s", stateName(state));
}

// Acts only on a READY connection: a second report of the same failure does nothing, and a late
// one cannot bring a connection back from SHUTDOWN. The transport is destroyed here, so a pointer
// obtained earlier from transport() must not be used afterwards.
void ClientConn::markBroken() {
  if (state_ != ConnectivityState::Ready) return;
  if (transport_) transport_->close();
  transport_.reset();
  setState(ConnectivityState::TransientFailure);
}

// Works from whatever state the connection is in, with or without a transport, and a repeated call
// returns at once. Like markBroken(), it ends the life of pointers handed out by transport().
void ClientConn::close() {
  if (state_ == ConnectivityState::Shutdown) return;
  if (transport_) transport_->close();
  transport_.reset();
  setState(ConnectivityState::Shutdown);
}

base::Result<void> ClientConn::connect(const base::Context& ctx) {
  for (;;) {
    // Checked on each turn, before waiting or starting, so a context that is already done never
    // begins another attempt.
    if (auto err = ctx.err()) return std::unexpected(*err);
    // The next attempt starts at S + B of the previous one, or at once when
    // that has passed. Nothing but the context can end this wait early.
    if (base::monotonicNow() < nextAttemptAt_) {
      // attempt_ counts the attempts started so far, hence the + 1 for the coming one. Dividing
      // and multiplying by kMicrosecond drops the part below a microsecond from the printed time.
      if (base::tracing())
        base::tracef(
            "backoff: waiting %s before attempt %d",
            base::formatDuration((nextAttemptAt_ - base::monotonicNow()) /
                                 base::kMicrosecond * base::kMicrosecond)
                .c_str(),
            attempt_ + 1);
      // With no descriptors to watch this is a plain timer. Timeout means that nextAttemptAt_ has
      // come, which is the normal end; another cause ends the dial with that error.
      auto waited = base::waitFds(std::span<pollfd>(), ctx, nextAttemptAt_);
      if (!waited && waited.error().cause() != base::Cause::Timeout)
        return std::unexpected(waited.error());
      // Goes round again rather than straight on, so that the context and the clock are both read
      // afresh before the attempt.
      continue;
    }
    // Backoff runs from the start of an attempt, not its end. With a backoff of 1 s, an attempt
    // that fails after 0.2 s is followed by a wait of 0.8 s, and one that fails after 3 s by none.
    base::TimePoint start = base::monotonicNow();
    // Read before attempt_ is incremented, so the first attempt uses delay(0).
    base::Duration backoff = backoff_.delay(attempt_);
    // A backoff of 1 s gives the attempt 20 s, while the next may start 1 s after this one began
    // if it fails early. A backoff of 30 s gives 30 s for both.
    base::TimePoint deadline =
        base::addSaturating(start, std::max(kMinAttemptTime, backoff));
    nextAttemptAt_ = base::addSaturating(start, backoff);
    ++attempt_;
    setState(ConnectivityState::Connecting);
    // The deadline shown is the one that applies: the attempt's own, or
    // the caller's when that comes first.
    if (base::tracing())
      base::tracef(
          "attempt %d: start, deadline %s, backoff %s", attempt_,
          base::traceTimeAt(std::min(deadline, ctx.deadline())).c_str(),
          base::formatDuration(backoff / base::kMicrosecond *
                               base::kMicrosecond)
              .c_str());
    if (runAttempt(ctx, deadline)) {
      setState(ConnectivityState::Ready);
      return {};
    }
    // When the context ended during the attempt, the state stays CONNECTING and dial() moves it to
    // SHUTDOWN by closing the connection.
    if (auto err = ctx.err()) return std::unexpected(*err);
    setState(ConnectivityState::TransientFailure);
    resolved_ = false;  // every address failed: resolve again
  }
}

// Tries the addresses in list order and stops at the first that connects. The result says only
// whether one did; the reasons for failures go to the trace and the observer, because connect()
// does not return them.
bool ClientConn::runAttempt(const base::Context& ctx,
                            base::TimePoint deadline) {
  if (!resolved_) {
    // A failed resolution is a failed attempt like any other.
    auto addresses = resolver_->resolve(ctx, deadline);
    if (!addresses) {
      if (base::tracing())
        base::tracef("attempt %d: resolution failed: %s", attempt_,
                     addresses.error().message().c_str());
      // An error with neither fault nor cause is marked Unresolved so the observer can tell it
      // from a connection failure. One that already carries either is passed on as it is.
      base::Error err = addresses.error();
      if (err.fault() == base::Fault::None && err.cause() == base::Cause::None)
        err = err.withFault(base::Fault::Unresolved);
      if (attemptObserver_) attemptObserver_({attempt_, "", err});
      return false;
    }
    addresses_ = std::move(*addresses);
    resolved_ = true;
  }
  // An empty list skips the loop and counts as a failed attempt, without a call to the observer.
  for (const auto& address : addresses_) {
    if (base::tracing())
      base::tracef(
          "attempt %d: connecting %s, deadline %s", attempt_,
          base::quote(address.text).c_str(),
          base::traceTimeAt(std::min(deadline, ctx.deadline())).c_str());
    // All addresses share the attempt's one deadline: if it is 20 s away and the first address
    // takes 15 s to fail, the second has 5 s left.
    auto connected = connectOne(address, ctx, deadline);
    if (base::tracing()) {
      if (connected) {
        base::tracef("attempt %d: %s ready", attempt_,
                     base::quote(address.text).c_str());
      } else {
        base::tracef("attempt %d: %s failed: %s", attempt_,
                     base::quote(address.text).c_str(),
                     connected.error().message().c_str());
      }
    }
    if (connected) return true;
    if (attemptObserver_)
      attemptObserver_({attempt_, address.text, connected.error()});
    // Comes after the observer call, so a failure brought about by the context is still reported.
    // Only the context cuts the list short; a passed attempt deadline does not.
    if (ctx.done()) return false;
  }
  return false;
}

// transport_ is replaced only on success, and connect() sets READY after that, so a READY
// connection has its transport in place.
base::Result<void> ClientConn::connectOne(const Endpoint& address,
                                          const base::Context& ctx,
                                          base::TimePoint deadline) {
  // Stages refers to address and to this connection's members without owning them, so it must not
  // outlive the call. serverName gets authority_, not callAuthority_, which keeps an authority set
  // by the caller out of the TLS handshake.
  Stages stages{.address = address,
                .resolver = resolverConfig_,
                .proxyEnv = &env_,
                .credentials = credentials_.get(),
                .serverName = authority_};
  // The server's preface must arrive within the attempt's deadline.
  auto transport = connectTransport(stages, ctx, deadline);
  if (!transport) return std::unexpected(transport.error());
  transport_ = std::move(*transport);
  return {};
}

// The friend of ClientConn that both dial() overloads go through; it can reach the private
// constructor, fields and connect().
struct Dialer {
  static base::Result<std::unique_ptr<ClientConn>> dial(
      const std::shared_ptr<base::Context>& ctx, const std::string& target,
      DialConfig config) {
    if (!ctx) return std::unexpected(base::Error("dial without a context"));
    // The time limit counts from the moment the dial began.
    std::shared_ptr<base::Context> dialCtx =
        config.timeout > base::Duration()
            ? ctx->withTimeout(config.timeout)
            : ctx->withDeadline(base::kNoDeadline);
    // Both transport checks come before the resolver is built, so a wrong choice is reported ahead
    // of a bad target.
    if (!config.insecure && !config.credentials)
      return std::unexpected(base::Error(
          "no transport security set (choose plaintext or TLS credentials)"));
    if (config.insecure && config.credentials)
      return std::unexpected(
          base::Error("conflicting transport security: both plaintext and "
                      "TLS credentials given"));

    auto resolved = buildResolver(target, config.resolver);
    if (!resolved) {
      if (base::tracing())
        base::tracef("target %s: %s", base::quote(target).c_str(),
                     resolved.error().message().c_str());
      return std::unexpected(resolved.error());
    }
    std::unique_ptr<ClientConn> conn =
        prepare(target, std::move(config), std::move(*resolved));
    auto connected = conn->connect(*dialCtx);
    // The dial's context decides, even over a connection that has just
    // become ready: a caller whose time is up must not get one.
    std::optional<base::Error> err = dialCtx->err();
    // err must be read before this, since cancelling would itself make the context done. dialCtx
    // is a child even without a time limit, so the caller's own context is not cancelled.
    dialCtx->cancel();  // release the child; wakes nobody
    if (!err && !connected) err = connected.error();
    if (err) {
      // Must precede close(), which sets SHUTDOWN and would hide from traceFailure() whether the
      // connection had become READY.
      if (base::tracing()) traceFailure(*conn, *err);
      conn->close();
      return std::unexpected(*err);
    }
    return conn;
  }

  // prepare makes the IDLE connection to target, resolved as resolved
  // says, named by its connectionIdentity.
  static std::unique_ptr<ClientConn> prepare(const std::string& target,
                                             DialConfig config,
                                             ResolvedTarget resolved) {
    // Taken first, while config.credentials has not yet been moved into the connection.
    ConnectionIdentity id = connectionIdentity(resolved, config);
    bool callerAuthority = !config.authority.empty();
    // Uses new because the constructor is private, and std::make_unique could not call it.
    std::unique_ptr<ClientConn> conn(new ClientConn);
    // The names cross over here: authority_ takes the TLS server name and callAuthority_ the
    // :authority of calls. Swapping them would verify the server against the wrong name.
    conn->authority_ = std::move(id.serverName);
    conn->callAuthority_ = std::move(id.authority);
    conn->userAgent_ = std::move(id.userAgent);
    conn->scheme_ = id.scheme;
    conn->credentials_ = std::move(config.credentials);
    conn->resolver_ = std::move(resolved.resolver);
    conn->resolverConfig_ = std::move(config.resolver);
    conn->backoff_ = Backoff::fromEntropy();
    conn->env_ = processEnvironment();
    conn->attemptObserver_ = std::move(config.attemptObserver);
    if (base::tracing()) {
      // serverName and authority have been moved out of id, so the authority is read from conn;
      // resolverName and endpoint are still intact in id.
      base::tracef("target %s: resolver %s, endpoint %s, authority %s, %s",
                   base::quote(target).c_str(), id.resolverName.c_str(),
                   base::quote(id.endpoint).c_str(),
                   base::quote(conn->callAuthority_).c_str(),
                   conn->credentials_ ? "TLS" : "plaintext");
      if (callerAuthority && conn->credentials_)
        base::tracef(
            "authority %s set by the caller; the TLS server name still "
            "comes from %s",
            base::quote(conn->callAuthority_).c_str(),
            base::quote(conn->authority_).c_str());
    }
    return conn;
  }

  // traceFailure traces why the dial of conn failed with err.
  static void traceFailure(const ClientConn& conn, const base::Error& err) {
    // READY here means that connect() succeeded but the dial's context was done by the time it was
    // checked.
    if (conn.state_ == ConnectivityState::Ready) {
      base::tracef("dial failed as the connection became ready: %s",
                   err.message().c_str());
    } else {
      base::tracef("dial failed after %d attempt%s: %s", conn.attempt_,
                   conn.attempt_ == 1 ? "" : "s", err.message().c_str());
    }
  }
};

base::Result<std::unique_ptr<ClientConn>> dial(
    const std::shared_ptr<base::Context>& ctx, const std::string& target,
    DialConfig config) {
  return Dialer::dial(ctx, target, std::move(config));
}

// Options apply in list order, so the last to set a field wins. withInsecure() and
// withTransportCredentials() set different fields, so giving both is not settled by order but
// fails as a conflict.
base::Result<std::unique_ptr<ClientConn>> dial(
    const std::shared_ptr<base::Context>& ctx, const std::string& target,
    const std::vector<DialOption>& options) {
  DialConfig config;
  for (const DialOption& o : options) o.apply(config);
  return Dialer::dial(ctx, target, std::move(config));
}

}  // namespace vantrel::rpc
