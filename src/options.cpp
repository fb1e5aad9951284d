// The probe's start-up step: the options, their consistency checks and the
// verbose echo.
#include "options.h"

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/trace.h"
#include "exit_status.h"
#include "rpc/authority.h"
#include "rpc/metadata.h"
#include "spiffe/endpoint.h"
#include "tls/spiffe_id.h"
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
std::string flTLSMinVersion;
std::string flTLSMaxVersion;
tls::VersionRange flTLSVersions;
bool flGzip = false;
std::vector<std::pair<std::string, std::string>> flRPCHeaders;
std::string flUserAgent;
bool flSPIFFE = false;
std::string flSPIFFEServerID;
std::string flAuthority;
bool flAlive = false;
bool flList = false;
base::Duration flWait;
std::string spiffeEndpoint;
rpc::Endpoint spiffeAddress;
std::optional<tls::SPIFFEID> spiffeServerID;

namespace {

// parseTLSVersion reads a TLS version option's value.
base::Result<int> parseTLSVersion(std::string_view text) {
  if (text == "1.0") return tls::kTLS10;
  if (text == "1.1") return tls::kTLS11;
  if (text == "1.2") return tls::kTLS12;
  if (text == "1.3") return tls::kTLS13;
  return std::unexpected(
      base::Error("unknown TLS version (want 1.0, 1.1, 1.2 or 1.3)"));
}

// joined is the texts of parts one after another, made when compiling: a
// usage text can name a constant at no cost at run time.
template <size_t... N>
consteval std::array<char, (N + ...) - sizeof...(N)> joined(
    const char (&... parts)[N]) {
  std::array<char, (N + ...) - sizeof...(N)> out{};
  size_t at = 0;
  for (std::string_view part : {std::string_view(parts, N - 1)...})
    for (char c : part) out[at++] = c;
  return out;
}

// kUserAgentUsage is the usage text of -user-agent.
constexpr auto kUserAgentUsage =
    joined("user agent to send in place of \"", kUserAgent,
           "\" (the rpc library's token still follows it)");

// addRPCHeader is the value of -rpc-header: one "name: value" more.
base::Result<void> addRPCHeader(
    std::string_view text,
    std::vector<std::pair<std::string, std::string>>& headers) {
  auto entry = rpc::parseMetadataHeader(text);
  if (!entry) return std::unexpected(entry.error());
  headers.push_back(std::move(*entry));
  return {};
}

// setUserAgent is the value of -user-agent: printable ASCII, with no space
// at either end, as a header value must be.
base::Result<void> setUserAgent(std::string_view text, std::string& userAgent) {
  if (text.empty()) return std::unexpected(base::Error("empty user agent"));
  for (char c : text) {
    if (c < 0x20 || c > 0x7e)
      return std::unexpected(
          base::Error("a user agent may hold only printable ASCII"));
  }
  if (text.front() == ' ' || text.back() == ' ')
    return std::unexpected(
        base::Error("a user agent may not begin or end with a space"));
  userAgent = std::string(text);
  return {};
}

// setAuthority is the value of -authority: a host with an optional port.
base::Result<void> setAuthority(std::string_view text, std::string& authority) {
  if (auto ok = rpc::checkAuthority(text); !ok)
    return std::unexpected(ok.error());
  authority = std::string(text);
  return {};
}

// tlsVersionVar declares a TLS version option that stores its text in
// *given and its version in *version, and sets them to their defaults (no
// text, defaultVersion); a value that is no version is a command-line
// error.
void tlsVersionVar(base::FlagSet& flags, std::string_view name,
                   std::string* given, int* version, int defaultVersion,
                   std::string_view usage) {
  *version = defaultVersion;
  flags.funcVar(given, name, std::string(), usage,
                [version](std::string_view text,
                          std::string& shown) -> base::Result<void> {
                  base::Result<int> v = parseTLSVersion(text);
                  if (!v) return std::unexpected(v.error());
                  shown = std::string(text);
                  *version = *v;
                  return {};
                });
}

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
  tlsVersionVar(flags, "tls-min-version", &flTLSMinVersion, &flTLSVersions.min,
                tls::VersionRange{}.min,
                "(with -tls) lowest TLS version to offer: 1.0, 1.1, 1.2 or "
                "1.3 (default: 1.0)");
  tlsVersionVar(flags, "tls-max-version", &flTLSMaxVersion, &flTLSVersions.max,
                tls::VersionRange{}.max,
                "(with -tls) highest TLS version to offer: 1.0, 1.1, 1.2 or "
                "1.3 (default: 1.2)");
  flags.boolVar(&flGzip, "gzip", false,
                "compress the request with gzip and accept a gzip-compressed "
                "answer (default: false)");
  flags.funcVar(&flRPCHeaders, "rpc-header", {},
                "header 'name: value' to send with the health check rpc; "
                "may be repeated (a -bin name takes a base64 value)",
                addRPCHeader, rpc::hideMetadataHeader);
  flags.funcVar(
      &flUserAgent, "user-agent", std::string(),
      std::string_view(kUserAgentUsage.data(), kUserAgentUsage.size()),
      setUserAgent);
  flags.boolVar(&flSPIFFE, "spiffe", false,
                "(with -tls) mutual TLS with the X.509 SVID and trust bundle "
                "fetched from the SPIFFE Workload API at "
                "$SPIFFE_ENDPOINT_SOCKET; the server is verified by its "
                "SPIFFE ID instead of its host name (default: false)");
  flags.stringVar(&flSPIFFEServerID, "spiffe-server-id", "",
                  "(with -spiffe, optional) the SPIFFE ID the server must "
                  "present (default: any ID in our own trust domain)");
  flags.funcVar(&flAuthority, "authority", std::string(),
                "host[:port] to send as the rpc's :authority in place of the "
                "-addr host (with -tls the certificate is still verified "
                "against the -addr host or -tls-server-name)",
                setAuthority);
  flags.boolVar(&flAlive, "alive", false,
                "liveness: exit 0 whenever the server answers, whatever the "
                "status or gRPC error it answers with (default: false)");
  flags.boolVar(&flList, "list", false,
                "list every service the server registered (Health/List) and "
                "check that all are serving, instead of one -service "
                "(default: false)");
  flags.durationVar(&flWait, "wait", base::Duration(),
                    "repeat the check until the server is serving, for up to "
                    "this long; each try keeps -connect-timeout and "
                    "-rpc-timeout (default: 0s, one check)");
}

// versionName is the option text of a TLS version.
const char* versionName(int version) {
  switch (version) {
    case tls::kTLS10:
      return "1.0";
    case tls::kTLS11:
      return "1.1";
    case tls::kTLS12:
      return "1.2";
    default:
      return "1.3";
  }
}

// appendLine adds text to out as the logger writes a line: a newline
// follows unless text ends with one already.
void appendLine(std::string& out, std::string_view text) {
  out += text;
  if (text.empty() || text.back() != '\n') out += '\n';
}

// reject is the message of a failed check, formatted printf-style.
std::string reject(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
std::string reject(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = base::vstrprintf(format, args);
  va_end(args);
  return message;
}

// checkSPIFFEOptions runs the checks of -spiffe and -spiffe-server-id,
// after the others, and reads the Workload API address.
std::optional<std::string> checkSPIFFEOptions() {
  if (flSPIFFE && !flTLS) {
    return reject("specified -spiffe without specifying -tls");
  }
  if (flSPIFFE && !flTLSClientCert.empty()) {
    return reject(
        "cannot specify -tls-client-cert with -spiffe (the client "
        "certificate comes from the Workload API)");
  }
  if (flSPIFFE && !flTLSClientKey.empty()) {
    return reject(
        "cannot specify -tls-client-key with -spiffe (the client key comes "
        "from the Workload API)");
  }
  if (flSPIFFE && !flTLSCACert.empty()) {
    return reject(
        "cannot specify -tls-ca-cert with -spiffe (the trust bundle comes "
        "from the Workload API)");
  }
  if (flSPIFFE && flTLSNoVerify) {
    return reject(
        "cannot specify -tls-no-verify with -spiffe (the server's SPIFFE ID "
        "is always verified)");
  }
  if (!flSPIFFE && !flSPIFFEServerID.empty()) {
    return reject("specified -spiffe-server-id without specifying -spiffe");
  }
  if (!flSPIFFEServerID.empty()) {
    auto id = tls::parseSPIFFEID(flSPIFFEServerID);
    if (!id) {
      return reject("invalid -spiffe-server-id %s: %s",
                    base::quote(flSPIFFEServerID).c_str(),
                    id.error().message().c_str());
    }
    // A server's SVID never carries its trust domain's own ID.
    if (id->path.empty()) {
      return reject("invalid -spiffe-server-id %s: %s",
                    base::quote(flSPIFFEServerID).c_str(),
                    std::string(tls::kNoPathReason).c_str());
    }
    spiffeServerID = std::move(*id);
  }
  if (!flSPIFFE) return std::nullopt;
  const char* endpoint = std::getenv(spiffe::kEndpointVariable);
  if (endpoint == nullptr || *endpoint == '\0') {
    return reject(
        "-spiffe needs the Workload API address in %s (unix:///path or "
        "tcp://IP:port), which is not set",
        spiffe::kEndpointVariable);
  }
  auto parsed = spiffe::parseEndpoint(endpoint);
  if (!parsed) {
    return reject("invalid %s %s: %s", spiffe::kEndpointVariable,
                  base::quote(endpoint).c_str(),
                  parsed.error().message().c_str());
  }
  spiffeEndpoint = endpoint;
  spiffeAddress = std::move(*parsed);
  return std::nullopt;
}

// checkLifeOptions runs the checks of -list and -wait, before those of
// -spiffe.
std::optional<std::string> checkLifeOptions() {
  if (flWait < base::Duration()) {
    return reject("-wait must not be negative (specified: %s)",
                  base::formatDuration(flWait).c_str());
  }
  if (flList && !flService.empty()) {
    return reject(
        "cannot specify -service with -list (List reports every service)");
  }
  return std::nullopt;
}

// checkOptions runs the consistency checks in order and returns the message
// of the first that fails.
std::optional<std::string> checkOptions() {
  if (flAddr.empty()) return reject("-addr not specified");
  if (flConnTimeout <= base::Duration()) {
    return reject("-connect-timeout must be greater than zero (specified: %s)",
                  base::formatDuration(flConnTimeout).c_str());
  }
  if (flRPCTimeout <= base::Duration()) {
    return reject("-rpc-timeout must be greater than zero (specified: %s)",
                  base::formatDuration(flRPCTimeout).c_str());
  }
  if (!flTLS && flTLSNoVerify) {
    return reject("specified -tls-no-verify without specifying -tls");
  }
  if (!flTLS && !flTLSCACert.empty()) {
    return reject("specified -tls-ca-cert without specifying -tls");
  }
  if (!flTLS && !flTLSClientCert.empty()) {
    return reject("specified -tls-client-cert without specifying -tls");
  }
  if (!flTLS && !flTLSServerName.empty()) {
    return reject("specified -tls-server-name without specifying -tls");
  }
  if (!flTLSClientCert.empty() && flTLSClientKey.empty()) {
    return reject(
        "specified -tls-client-cert without specifying "
        "-tls-client-key");
  }
  if (flTLSClientCert.empty() && !flTLSClientKey.empty()) {
    return reject(
        "specified -tls-client-key without specifying "
        "-tls-client-cert");
  }
  if (flTLSNoVerify && !flTLSCACert.empty()) {
    return reject(
        "cannot specify -tls-ca-cert with -tls-no-verify "
        "(CA cert would not be used)");
  }
  if (flTLSNoVerify && !flTLSServerName.empty()) {
    return reject(
        "cannot specify -tls-server-name with -tls-no-verify "
        "(server name would not be used)");
  }
  if (!flTLS && !flTLSMinVersion.empty()) {
    return reject("specified -tls-min-version without specifying -tls");
  }
  if (!flTLS && !flTLSMaxVersion.empty()) {
    return reject("specified -tls-max-version without specifying -tls");
  }
  if (flTLSVersions.min > flTLSVersions.max) {
    return reject(
        "-tls-min-version (%s) must not be greater than -tls-max-version "
        "(%s)",
        versionName(flTLSVersions.min), versionName(flTLSVersions.max));
  }
  // Only a run with -list or -wait pays for their checks.
  if (flList || flWait < base::Duration()) {
    if (auto failure = checkLifeOptions()) return failure;
  }
  return checkSPIFFEOptions();
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// echoOptions is the -v echo of the options, one line each.
std::string echoOptions() {
  std::string out;
  auto line = [&out](std::string_view text) { appendLine(out, text); };
  line("parsed options:");
  line(base::strprintf("> addr=%s conn_timeout=%s rpc_timeout=%s",
                       flAddr.c_str(),
                       base::formatDuration(flConnTimeout).c_str(),
                       base::formatDuration(flRPCTimeout).c_str()));
  line(base::strprintf("> tls=%s", boolText(flTLS)));
  if (flTLS) {
    line(base::strprintf("  > no-verify=%s ", boolText(flTLSNoVerify)));
    line(base::strprintf("  > ca-cert=%s", flTLSCACert.c_str()));
    line(base::strprintf("  > client-cert=%s", flTLSClientCert.c_str()));
    line(base::strprintf("  > client-key=%s", flTLSClientKey.c_str()));
    line(base::strprintf("  > server-name=%s", flTLSServerName.c_str()));
  }
  // Options beyond the base set are echoed only when given.
  if (flTrace) line("> trace=true");
  if (!flTLSMinVersion.empty())
    line(base::strprintf("> tls-min-version=%s", flTLSMinVersion.c_str()));
  if (!flTLSMaxVersion.empty())
    line(base::strprintf("> tls-max-version=%s", flTLSMaxVersion.c_str()));
  if (flGzip) line("> gzip=true");
  // Header values often carry credentials: only the names are shown.
  for (const auto& [name, value] : flRPCHeaders)
    line(base::strprintf("> rpc-header=%s: (value not shown)", name.c_str()));
  if (!flUserAgent.empty())
    line(base::strprintf("> user-agent=%s", flUserAgent.c_str()));
  if (flSPIFFE) line("> spiffe=true");
  if (!flSPIFFEServerID.empty()) {
    line("> spiffe-server-id=" + flSPIFFEServerID);
  }
  if (!flAuthority.empty()) line("> authority=" + flAuthority);
  if (flAlive) line("> alive=true");
  if (flList) line("> list=true");
  if (flWait > base::Duration()) line("> wait=" + base::formatDuration(flWait));
  return out;
}

// ending is the outcome of a start-up that ends the run with verdict.
OptionsOutcome ending(Verdict verdict) {
  return {verdict.status, std::move(verdict.text)};
}

}  // namespace

OptionsOutcome parseOptions(int argc, char** argv) {
  // The logger writes bare lines (no date, time or program name), so there
  // is no header to switch off here.
  // argv[0] is shown unchanged in the usage header; a process started
  // without even argument zero gets the plain "Usage:" header.
  base::FlagSet flags(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  declareOptions(flags);
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  base::ParseOutcome parsed = flags.parse(args);
  switch (parsed.kind) {
    case base::ParseOutcome::Kind::Ok:
      break;
    case base::ParseOutcome::Kind::Help:
      return ending(commandLineVerdict(flags.usage()));
    case base::ParseOutcome::Kind::Error:
      return ending(commandLineVerdict(parsed.message + "\n" + flags.usage()));
  }
  // -version answers whatever else the command line holds, before any
  // check: the version is what someone asks of a binary they cannot run yet.
  if (flVersion) {
    OptionsOutcome outcome;
    outcome.version = true;
    return outcome;
  }
  if (auto failure = checkOptions()) return ending(badOptionsVerdict(*failure));
  return {std::nullopt, flVerbose ? echoOptions() : std::string()};
}

Step<void> initOptions(int argc, char** argv) {
  OptionsOutcome outcome = parseOptions(argc, argv);
  if (outcome.version) return std::unexpected(printVersion());
  if (outcome.exitStatus)
    return std::unexpected(
        Verdict{*outcome.exitStatus, std::move(outcome.output), {}});
  if (flTrace) base::startTracing();
  base::writeStderr(outcome.output);
  return {};
}

}  // namespace vantrel
