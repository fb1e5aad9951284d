// The probe's start-up step: the options, their consistency checks and the
// verbose echo.
#include "options.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/duration.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/trace.h"
#include "exit_status.h"
#include "version.h"

namespace vantrel {

std::string flAddr;
std::string flService;
base::Duration flConnTimeout = base::kSecond;
base::Duration flRPCTimeout = base::kSecond;
bool flTLS = false;
bool flTLSNoVerify = false;
std::string flTLSCACert;
std::string flTLSClientCert;
std::string flTLSClientKey;
std::string flTLSServerName;
bool flVerbose = false;
bool flTrace = false;
bool flVersion = false;

namespace {

void declareOptions(base::FlagSet& flags) {
  flags.stringVar(&flAddr, "addr", "", "(required) tcp host:port to connect");
  flags.stringVar(&flService, "service", "",
                  "service name to check (default: \"\")");
  flags.durationVar(&flConnTimeout, "connect-timeout", base::kSecond,
                    "timeout for establishing connection");
  flags.durationVar(&flRPCTimeout, "rpc-timeout", base::kSecond,
                    "timeout for health check rpc");
  flags.boolVar(&flTLS, "tls", false,
                "use TLS (default: false, INSECURE plaintext transport)");
  flags.boolVar(&flTLSNoVerify, "tls-no-verify", false,
                "(with -tls) don't verify the certificate (INSECURE) "
                "presented by the server (default: false)");
  flags.stringVar(&flTLSCACert, "tls-ca-cert", "",
                  "(with -tls, optional) file containing trusted "
                  "certificates for verifying server");
  flags.stringVar(&flTLSClientCert, "tls-client-cert", "",
                  "(with -tls, optional) client certificate for "
                  "authenticating to the server (requires -tls-client-key)");
  flags.stringVar(&flTLSClientKey, "tls-client-key", "",
                  "(with -tls) client private key for authenticating to the "
                  "server (requires -tls-client-cert)");
  flags.stringVar(&flTLSServerName, "tls-server-name", "",
                  "(with -tls) override the hostname used to verify the "
                  "server certificate");
  flags.boolVar(&flVerbose, "v", false, "verbose logs");
  flags.boolVar(&flTrace, "trace", false,
                "write each step of the connection and the call to stderr, "
                "one line per event starting \"trace: \" (default: false)");
  flags.boolVar(&flVersion, "version", false,
                "print the version and the versions of the libraries it was "
                "built with, then exit");
}

// checkOptions runs the consistency checks in order; the first failure
// ends the process.
void checkOptions() {
  if (flAddr.empty()) rejectOptions("-addr not specified");
  if (flConnTimeout <= 0) {
    rejectOptions("-connect-timeout must be greater than zero (specified: %s)",
                  base::formatDuration(flConnTimeout).c_str());
  }
  if (flRPCTimeout <= 0) {
    rejectOptions("-rpc-timeout must be greater than zero (specified: %s)",
                  base::formatDuration(flRPCTimeout).c_str());
  }
  if (!flTLS && flTLSNoVerify) {
    rejectOptions("specified -tls-no-verify without specifying -tls");
  }
  if (!flTLS && !flTLSCACert.empty()) {
    rejectOptions("specified -tls-ca-cert without specifying -tls");
  }
  if (!flTLS && !flTLSClientCert.empty()) {
    rejectOptions("specified -tls-client-cert without specifying -tls");
  }
  if (!flTLS && !flTLSServerName.empty()) {
    rejectOptions("specified -tls-server-name without specifying -tls");
  }
  if (!flTLSClientCert.empty() && flTLSClientKey.empty()) {
    rejectOptions(
        "specified -tls-client-cert without specifying "
        "-tls-client-key");
  }
  if (flTLSClientCert.empty() && !flTLSClientKey.empty()) {
    rejectOptions(
        "specified -tls-client-key without specifying "
        "-tls-client-cert");
  }
  if (flTLSNoVerify && !flTLSCACert.empty()) {
    rejectOptions(
        "cannot specify -tls-ca-cert with -tls-no-verify "
        "(CA cert would not be used)");
  }
  if (flTLSNoVerify && !flTLSServerName.empty()) {
    rejectOptions(
        "cannot specify -tls-server-name with -tls-no-verify "
        "(server name would not be used)");
  }
}

const char* boolText(bool b) { return b ? "true" : "false"; }

void echoOptions() {
  base::logLine("parsed options:");
  base::logf("> addr=%s conn_timeout=%s rpc_timeout=%s", flAddr.c_str(),
             base::formatDuration(flConnTimeout).c_str(),
             base::formatDuration(flRPCTimeout).c_str());
  base::logf("> tls=%s", boolText(flTLS));
  if (flTLS) {
    base::logf("  > no-verify=%s ", boolText(flTLSNoVerify));
    base::logf("  > ca-cert=%s", flTLSCACert.c_str());
    base::logf("  > client-cert=%s", flTLSClientCert.c_str());
    base::logf("  > client-key=%s", flTLSClientKey.c_str());
    base::logf("  > server-name=%s", flTLSServerName.c_str());
  }
  // Options beyond the base set are echoed only when given.
  if (flTrace) base::logLine("> trace=true");
}

}  // namespace

void initOptions(int argc, char** argv) {
  // The logger writes bare lines (no date, time or program name), so there
  // is no header to switch off here.
  // argv[0] is shown unchanged in the usage header; a process started
  // without even argument zero gets the plain "Usage:" header.
  base::FlagSet flags(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  declareOptions(flags);
  flags.parseOrExit(argc, argv);
  // -version answers whatever else the command line holds, before any
  // check: the version is what someone asks of a binary they cannot run yet.
  if (flVersion) printVersionAndExit();
  checkOptions();
  if (flTrace) base::startTracing();
  if (flVerbose) echoOptions();
}

void rejectOptions(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = base::vstrprintf(format, args);
  va_end(args);
  base::logLine("error: " + message);
  base::exitProcess(kExitBadOptions);
}

}  // namespace vantrel
