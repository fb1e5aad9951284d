// The client connection: target interpretation, connection attempts by one
// pick-first sub-connection, and the blocking dial.
#ifndef VANTREL_RPC_CHANNEL_H_
#define VANTREL_RPC_CHANNEL_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rpc/backoff.h"
#include "rpc/dns.h"
#include "rpc/proxy.h"
#include "rpc/transport.h"
#include "tls/transport_credentials.h"

namespace vantrel::rpc {

// ConnectivityState is the state of a client connection.
enum class ConnectivityState {
  Idle,
  Connecting,
  Ready,
  TransientFailure,
  Shutdown
};

class Resolver;

// StateObserver is told every change of a connection's state.
using StateObserver = std::function<void(ConnectivityState)>;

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
  // block makes dial() wait until the connection is READY, at most for
  // timeout when that is greater than zero.
  bool block = false;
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
  // observer, when set, is called on every state change of the connection,
  // on the thread that causes it (tests watch the sequence).
  StateObserver observer;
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
// withBlock makes dial() wait until the connection is READY.
DialOption withBlock();
// withTimeout bounds a blocking dial.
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
// withStateObserver has observer called on every state change of the
// connection, on the thread that causes it (tests watch the sequence).
DialOption withStateObserver(StateObserver observer);
// withAttemptObserver has observer called, on the dialling thread, for
// every connection attempt that fails (for one that fails at several
// addresses, once per address), so that a caller can tell why the dial
// failed.
DialOption withAttemptObserver(AttemptObserver observer);
// Each of the functions above sets the DialConfig field of that name.

// ClientConn is a connection to one target.
class ClientConn {
 public:
  // authority is sent as the :authority of every call: withAuthority()'s,
  // else the one dial() derived.
  const std::string& authority() const {
    return callAuthority_.empty() ? authority_ : callAuthority_;
  }
  // scheme is "http" for plaintext and "https" with TLS.
  const char* scheme() const { return credentials_ ? "https" : "http"; }
  // userAgent is the configured user agent, a space and kLibraryToken.
  const std::string& userAgent() const { return userAgent_; }
  ConnectivityState state() const { return state_; }
  // transport is the ready HTTP/2 connection, or nullptr when not READY.
  Transport* transport() { return transport_.get(); }
  // markBroken is called by a call that saw the transport fail: the
  // connection drops it and goes to TRANSIENT_FAILURE.
  void markBroken();
  // close shuts the connection down (SHUTDOWN); later calls fail.
  void close();

  // connect makes the connection READY: unless it already is, it runs
  // connection attempts on the calling thread (pacing them with the
  // connection backoff) until one succeeds or ctx is done. A connection that
  // dial() returned without withBlock(), or that was marked broken, is
  // connected by its next user through this. Fails with ctx's reason, or
  // "connection is closed" after close(). Errors of single attempts are
  // never returned.
  base::Result<void> connect(const base::Context& ctx);

  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

 private:
  friend struct Dialer;
  ClientConn();

  void setState(ConnectivityState state);
  // runAttempt is one connection attempt over the whole address list.
  bool runAttempt(const base::Context& ctx, base::TimePoint deadline);
  // connectOne runs every stage for one address and, on success, keeps the
  // transport.
  base::Result<void> connectOne(const std::string& address,
                                const base::Context& ctx,
                                base::TimePoint deadline);

  std::string authority_;  // derived by dial(); the TLS handshake verifies it
  std::string callAuthority_;  // withAuthority()'s, when given
  std::string userAgent_;
  std::shared_ptr<const tls::Credentials> credentials_;
  ConnectivityState state_ = ConnectivityState::Idle;
  std::unique_ptr<Transport> transport_;

  ResolverConfig resolverConfig_;
  std::unique_ptr<Resolver> resolver_;
  std::vector<std::string> addresses_;
  bool resolved_ = false;  // addresses_ is current; cleared to resolve again
  int attempt_ = 0;        // the number of the next attempt
  base::TimePoint nextAttemptAt_;  // S + B of the last attempt
  Backoff backoff_{0};
  EnvLookup env_;
  StateObserver observer_;
  AttemptObserver attemptObserver_;
};

// dial opens a connection to target. With withBlock() it waits until the
// connection is READY or until ctx, bounded by withTimeout(), is done; it
// then fails with Error::deadlineExceeded() or Error::canceled() (even if
// the connection has just become ready), closing the half-made connection.
// Errors of single connection attempts are never returned. It fails at once,
// before any waiting, for a dns target of a rejected form ("failed to build
// resolver: ..."), and for a missing or conflicting transport choice
// ("no transport security set", "conflicting transport security: both
// plaintext and TLS credentials given"). Without withBlock() it returns at
// once an IDLE connection, which connect() connects (a call on it fails).
// The authority is the credentials' server name when they carry one, else
// the target's; the user agent is the given one (if any), a space and
// kLibraryToken. A timeout of zero or less means no time limit.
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
