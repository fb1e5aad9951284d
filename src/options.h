// The probe's command-line options: declaration, parsing, consistency
// checks and the verbose echo.
#ifndef VANTREL_OPTIONS_H_
#define VANTREL_OPTIONS_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "exit_status.h"
#include "rpc/target.h"
#include "tls/settings.h"
#include "tls/spiffe_id.h"
#include "verdict.h"

namespace vantrel {

// The option values. Written only during start-up (the default at
// declaration, then each occurrence on the command line, the last winning),
// read-only afterwards.
extern std::string flAddr;
extern std::string flService;
extern base::Duration flConnTimeout;
extern base::Duration flRPCTimeout;
extern bool flTLS;
extern bool flTLSNoVerify;
extern std::string flTLSCACert;
extern std::string flTLSClientCert;
extern std::string flTLSClientKey;
extern std::string flTLSServerName;
extern bool flVerbose;
// flTrace (-trace) writes a "trace: " line per event of the connection and
// the call.
extern bool flTrace;
// -version: print the version and end (status 0) before any check runs.
extern bool flVersion;
// The TLS version options as given ("1.0", "1.1", "1.2" or "1.3"), empty
// when not given; flTLSVersions is the range they make with the defaults.
extern std::string flTLSMinVersion;
extern std::string flTLSMaxVersion;
extern tls::VersionRange flTLSVersions;
// flGzip (-gzip) compresses the request with gzip and accepts a
// gzip-compressed answer.
extern bool flGzip;
// flRPCHeaders (-rpc-header, repeatable) are the metadata sent with the
// call, in the order given, each already checked and normalised.
extern std::vector<std::pair<std::string, std::string>> flRPCHeaders;
// kUserAgent is the first word of the user agent of every call the probe
// makes (the health check, the Workload API fetch) unless -user-agent
// replaces it; the rpc library's token follows it.
inline constexpr char kUserAgent[] = "vantrel";
// flUserAgent (-user-agent) replaces kUserAgent; empty when not given.
extern std::string flUserAgent;
// flSPIFFE (-spiffe) takes the client identity and the trust bundles from
// the SPIFFE Workload API; flSPIFFEServerID (-spiffe-server-id) is the one
// server SPIFFE ID it then accepts (empty: any in its own trust domain).
extern bool flSPIFFE;
extern std::string flSPIFFEServerID;

// flAuthority (-authority) is the :authority of the call in place of the
// one derived from -addr or -tls-server-name; empty when not given.
extern std::string flAuthority;

// flAlive (-alive) makes any answer to the check a success: a serving
// status other than SERVING, or a gRPC status the server sent.
extern bool flAlive;
// flList (-list) calls Health/List in place of Check.
extern bool flList;
// flWait (-wait) repeats the check until SERVING for up to this long; 0
// (the default) checks once.
extern base::Duration flWait;

// spiffeEndpoint is the Workload API address, SPIFFE_ENDPOINT_SOCKET as
// given; with -spiffe the start-up checks have found it well formed and
// left it read in spiffeAddress.
extern std::string spiffeEndpoint;
extern rpc::Endpoint spiffeAddress;
// spiffeServerID is -spiffe-server-id as the start-up checks read it;
// nullopt when the option is not given.
extern std::optional<tls::SPIFFEID> spiffeServerID;

// OptionsOutcome is what the start-up step came to.
struct OptionsOutcome {
  // exitStatus is set when the process must end: kExitBadCommandLine (2)
  // for a malformed command line or a help request, kExitBadOptions (1) for
  // a failed check.
  std::optional<int> exitStatus;
  // output goes to standard error first: the error line and the usage
  // listing, the usage listing alone, "error: " and the failed check's
  // message, or, with -v, the echo of the options (possibly nothing).
  std::string output;
  // version is set for -version: the version is printed (on standard
  // output) and the process ends, before any check.
  bool version = false;
};

// parseOptions declares the options, parses argv into the option values
// and runs the consistency checks, stopping at the first failure. It
// returns what to write and whether to end; it never writes or exits itself.
OptionsOutcome parseOptions(int argc, char** argv);

// initOptions is the start-up step: parseOptions, then, when the options
// are good, tracing started with -trace and the -v echo written to
// standard error. Otherwise it returns the verdict that ends the run: the
// outcome's output and status, or for -version the version printed.
Step<void> initOptions(int argc, char** argv);

}  // namespace vantrel

#endif  // VANTREL_OPTIONS_H_
