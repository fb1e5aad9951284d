// The client connection: target interpretation, connection attempts by one
// pick-first sub-connection, and the blocking dial.
#ifndef VANTREL_RPC_CHANNEL_H_
#define VANTREL_RPC_CHANNEL_H_

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rpc/backoff.h"
#include "rpc/dns.h"
#include "rpc/proxy.h"
#include "rpc/target.h"
#include "rpc/transport.h"
#include "tls/transport_credentials.h"

namespace vantrel::rpc {

// ConnectivityState is the state of a client connection: IDLE before its
// first attempt, CONNECTING during each, READY with a transport,
// TRANSIENT_FAILURE after an attempt failed or the transport broke, and
// SHUTDOWN once closed.
enum class ConnectivityState {
  Idle,
  Connecting,
  Ready,
  TransientFailure,
  Shutdown
};

class Resolver;
struct ResolvedTarget;

// AttemptFailure is how one connection attempt failed, in the words of the
// trace line that reports it.
struct AttemptFailure {
  int attempt = 0;
  // address is the address tried; empty when resolving the target failed.
  std::string address;
  // error is the reason, with its fault where one is known.
  base::Error error;
};

// AttemptObserver is told every failed connection attempt.
using AttemptObserver = std::function<void(const AttemptFailure&)>;

// DialConfig is the whole configuration of a dial, as plain values.
struct DialConfig {
  // userAgent is the first part of the user agent; the library token is
  // appended to it.
  std::string userAgent;
  // timeout, when greater than zero, bounds the dial.
  base::Duration timeout;
  // Exactly one of these is chosen: plaintext HTTP/2, or TLS with
  // credentials.
  bool insecure = false;
  std::shared_ptr<const tls::Credentials> credentials;
  // authority, when set, is the :authority of every call in place of the
  // one dial() derives; the TLS handshake still verifies (and sends as SNI)
  // the credentials' server name or the target's host, and a CONNECT
  // tunnel still names the dialled address.
  std::string authority;
  // resolver is where every look-up of the connection (the target's names,
  // a proxy's) reads the host table and which name servers it asks.
  ResolverConfig resolver;
  // attemptObserver, when set, is called, on the dialling thread, for every
  // connection attempt that fails (for one that fails at several
  // addresses, once per address), so that a caller can tell why the dial
  // failed.
  AttemptObserver attemptObserver;
};

// DialOption sets one field of a DialConfig; make them with the functions
// below.
struct DialOption {
  std::function<void(DialConfig&)> apply;
};

// withUserAgent sets the user agent; the library token is appended to it.
DialOption withUserAgent(std::string userAgent);
// withTimeout bounds the dial.
DialOption withTimeout(base::Duration timeout);
// withInsecure chooses plaintext HTTP/2.
DialOption withInsecure();
// withTransportCredentials chooses TLS with credentials.
DialOption withTransportCredentials(
    std::shared_ptr<const tls::Credentials> credentials);
// withAuthority sets the :authority of every call to authority in place
// of the one dial() derives; the TLS handshake still verifies (and sends as
// SNI) the credentials' server name or the target's host, and a CONNECT
// tunnel still names the dialled address.
DialOption withAuthority(std::string authority);
// withResolverConfig has every look-up of the connection (the target's
// names, a proxy's) read the host table and ask the name servers of config
// instead of the system's.
DialOption withResolverConfig(ResolverConfig config);
// withAttemptObserver has observer called, on the dialling thread, for
// every connection attempt that fails (for one that fails at several
// addresses, once per address), so that a caller can tell why the dial
// failed.
DialOption withAttemptObserver(AttemptObserver observer);
// Each of the functions above sets the DialConfig field of that name.

// ConnectionIdentity is how a connection names itself: to the server in
// every call and the TLS handshake, and in the trace.
struct ConnectionIdentity {
  // serverName is what the TLS handshake verifies (and sends as SNI): the
  // credentials' server name when they carry one, else the target's
  // authority.
  std::string serverName;
  // authority is the :authority of every call: the configured one when
  // given, else serverName.
  std::string authority;
  // userAgent is the configured user agent, a space and kLibraryToken.
  std::string userAgent;
  // scheme is "http" for plaintext and "https" with TLS.
  const char* scheme = "http";
  // resolverName and endpoint are the target's resolver and what it
  // resolves.
  std::string resolverName;
  std::string endpoint;
};

// connectionIdentity is the identity of a connection to the target read as
// resolved says (buildResolver), configured as config says; dial() names
// every connection by it.
ConnectionIdentity connectionIdentity(const ResolvedTarget& resolved,
                                      const DialConfig& config);

// ClientConn is a connection to one target.
class ClientConn {
 public:
  // authority, scheme and userAgent are the connection's identity's
  // (connectionIdentity), sent with every call.
  const std::string& authority() const { return callAuthority_; }
  const char* scheme() const { return scheme_; }
  const std::string& userAgent() const { return userAgent_; }
  // state is READY from the dial on, until the transport breaks or close().
  ConnectivityState state() const { return state_; }
  // transport is the ready HTTP/2 connection, or nullptr when not READY.
  Transport* transport() { return transport_.get(); }
  // markBroken is called by a call that saw the transport fail: the
  // connection drops it and goes to TRANSIENT_FAILURE for good (a new dial
  // replaces it).
  void markBroken();
  // close shuts the connection down (SHUTDOWN); later calls fail.
  void close();

  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

 private:
  friend struct Dialer;
  ClientConn();

  void setState(ConnectivityState state);
  // connect makes the new connection READY: it runs connection attempts on
  // the calling thread (pacing them with the connection backoff) until one
  // succeeds or ctx is done, and then fails with ctx's reason. Errors of
  // single attempts are never returned.
  base::Result<void> connect(const base::Context& ctx);
  // runAttempt is one connection attempt over the whole address list.
  bool runAttempt(const base::Context& ctx, base::TimePoint deadline);
  // connectOne runs every stage for one address and, on success, keeps the
  // transport.
  base::Result<void> connectOne(const Endpoint& address,
                                const base::Context& ctx,
                                base::TimePoint deadline);

  std::string authority_;      // the identity's serverName
  std::string callAuthority_;  // the identity's authority
  std::string userAgent_;
  const char* scheme_ = "http";
  std::shared_ptr<const tls::Credentials> credentials_;
  ConnectivityState state_ = ConnectivityState::Idle;
  std::unique_ptr<Transport> transport_;

  ResolverConfig resolverConfig_;
  std::unique_ptr<Resolver> resolver_;
  std::span<const Endpoint> addresses_;  // kept by resolver_
  bool resolved_ = false;  // addresses_ is current; cleared to resolve again
  int attempt_ = 0;        // the number of the next attempt
  base::TimePoint nextAttemptAt_;  // S + B of the last attempt
  Backoff backoff_{0};
  EnvLookup env_;
  AttemptObserver attemptObserver_;
};

// dial opens a connection to target and waits until it is READY or until
// ctx, bounded by withTimeout(), is done; it then fails with
// Error::deadlineExceeded() or Error::canceled() (even if the connection has
// just become ready), closing the half-made connection. Errors of single
// connection attempts are never returned. It fails at once, before any
// waiting, for a dns target of a rejected form ("failed to build resolver:
// ..."), and for a missing or conflicting transport choice ("no transport
// security set", "conflicting transport security: both plaintext and TLS
// credentials given"). The connection is named by its connectionIdentity. A
// timeout of zero or less means no time limit.
base::Result<std::unique_ptr<ClientConn>> dial(
    const std::shared_ptr<base::Context>& ctx, const std::string& target,
    const std::vector<DialOption>& options);

// dial opens a connection to target as config says; the same as the dial
// with the options that set config's fields.
base::Result<std::unique_ptr<ClientConn>> dial(
    const std::shared_ptr<base::Context>& ctx, const std::string& target,
    DialConfig config);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_CHANNEL_H_
