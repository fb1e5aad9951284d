// Every line a run can end with, and its exit status.
#include "verdict.h"

#include <unistd.h>

#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/trace.h"

namespace vantrel {
namespace {

// line makes a one-line verdict, ending text with a newline as the logger
// does (one is added only when text has none).
Verdict line(int status, std::string text) {
  // Only the last character counts: newlines inside text stay, a final one is not doubled, and an
  // empty text becomes a lone newline.
  if (!text.ends_with('\n')) text.push_back('\n');
  // The hint starts out empty here, so a verdict has one only if it is set on the returned value.
  return Verdict{status, std::move(text), {}};
}

}  // namespace

Verdict servingVerdict(std::string_view statusName) {
  return line(kExitOK, "status: " + std::string(statusName));
}

Verdict unhealthyVerdict(std::string_view statusName) {
  return line(kExitUnhealthy, "service unhealthy (responded with " +
                                  base::quote(statusName) + ")");
}

Verdict rpcNotImplementedVerdict() {
  return line(kExitRPCFailed,
              "error: this server does not implement the grpc health "
              "protocol (grpc.health.v1.Health)");
}

Verdict rpcTimeoutVerdict(base::Duration limit) {
  return line(kExitRPCFailed, "timeout: health rpc did not complete within " +
                                  base::formatDuration(limit));
}

Verdict rpcFailedVerdict(std::string_view message) {
  // Escaping comes before line() adds the closing newline, so a newline inside message cannot
  // split the verdict, while the one that ends it stays real.
  return line(kExitRPCFailed,
              "error: health rpc failed: " + base::escapeControls(message));
}

Verdict aliveStatusVerdict(std::string_view statusName) {
  return line(kExitOK, "status: " + std::string(statusName) + " (alive)");
}

Verdict aliveAnsweredVerdict(std::string_view codeName,
                             std::string_view description) {
  std::string text = "alive: the server answered " + std::string(codeName);
  // The colon belongs to the description: with code name "X" and description "gone" the text ends
  // in "answered X: gone", with an empty description just in "answered X".
  if (!description.empty()) text += ": " + base::escapeControls(description);
  return line(kExitOK, text);
}

Verdict listNotImplementedVerdict() {
  return line(kExitRPCFailed,
              "error: this server does not implement the health List method");
}

Verdict listServingVerdict() { return line(kExitOK, "status: SERVING"); }

Verdict listUnhealthyVerdict(size_t notServing, size_t total) {
  // With notServing 2 and total 5 this gives "service unhealthy (2 of 5 services not serving)".
  // The counts are printed as passed, so their order matters.
  return line(kExitUnhealthy,
              base::strprintf("service unhealthy (%zu of %zu services not "
                              "serving)",
                              notServing, total));
}

Verdict listAliveVerdict(size_t notServing, size_t total) {
  return line(kExitOK, base::strprintf("alive: %zu of %zu services not "
                                       "serving",
                                       notServing, total));
}

// Takes last by value and changes only its text, so the status and any hint of the final try carry
// through to the exit.
Verdict waitExpiredVerdict(base::Duration limit, int tries, Verdict last) {
  // The prefix needs its own newline because line() is not used here; last.text already has its
  // ending. One try reads "(1 try)", three read "(3 tries)". The old text is read before the
  // assignment replaces it.
  last.text = base::strprintf("wait: not serving after %s (%d %s)\n",
                              base::formatDuration(limit).c_str(), tries,
                              tries == 1 ? "try" : "tries") +
              last.text;
  return last;
}

Verdict connectTimeoutVerdict(std::string_view addr, base::Duration limit) {
  // The strings behind both c_str() calls are temporaries that live until the whole expression
  // ends, which is long enough for strprintf to read them.
  return line(kExitNoConnection,
              base::strprintf("timeout: failed to connect service %s within %s",
                              base::quote(addr).c_str(),
                              base::formatDuration(limit).c_str()));
}

Verdict connectFailedVerdict(std::string_view addr, std::string_view message) {
  return line(kExitNoConnection, "error: failed to connect service at " +
                                     base::quote(addr) + ": " +
                                     std::string(message));
}

Verdict svidFetchTimeoutVerdict(std::string_view endpoint,
                                base::Duration limit) {
  return line(kExitNoConnection,
              base::strprintf("timeout: failed to fetch the X.509 SVID from "
                              "the SPIFFE Workload API at %s within %s",
                              base::quote(endpoint).c_str(),
                              base::formatDuration(limit).c_str()));
}

Verdict svidFetchFailedVerdict(std::string_view endpoint,
                               std::string_view message, bool interrupted) {
  // Only the status depends on interrupted; the wording is the same either way.
  return line(interrupted ? kExitNoConnection : kExitBadOptions,
              "error: failed to fetch the X.509 SVID from the SPIFFE "
              "Workload API at " +
                  base::quote(endpoint) + ": " + std::string(message));
}

Verdict tlsSetUpVerdict(std::string_view message) {
  return line(kExitBadOptions, "failed to initialize tls credentials. error=" +
                                   std::string(message));
}

Verdict badOptionsVerdict(std::string_view message) {
  return line(kExitBadOptions, "error: " + std::string(message));
}

Verdict commandLineVerdict(std::string text) {
  // Bypasses line(), so no newline is added: text must bring its own.
  return Verdict{kExitBadCommandLine, std::move(text), {}};
}

// With text and hint both empty, finish has nothing to write and goes straight to the exit.
Verdict versionPrintedVerdict() { return Verdict{kExitOK, {}, {}}; }

Verdict versionWriteFailedVerdict(std::string_view reason) {
  // A version that never reached its reader is not a success: status 1,
  // as for the other failures before the connection phase.
  return line(kExitBadOptions,
              "error: writing the version to standard "
              "output: " +
                  std::string(reason));
}

void finish(const Verdict& verdict, bool hints) {
  std::string out;
  // The newline is appended after escaping, so the hint stays on one line of its own. verdict.text
  // is not escaped here, since it may hold several lines; any escaping has to happen where the
  // verdict is made.
  if (hints && !verdict.hint.empty())
    out = "hint: " + base::escapeControls(verdict.hint) + "\n";
  out += verdict.text;
  // One write: no other line (an interrupt's) can come between the two.
  if (!out.empty()) base::writeStderr(out);
  // Has to come last and must not return, because finish is declared [[noreturn]].
  base::exitProcess(verdict.status);
}

// finish does not ask this itself: its hints parameter defaults to false, so the caller has to
// pass the answer in. When tracing is on, the terminal check is skipped.
bool hintsWanted() { return !base::tracing() && ::isatty(STDERR_FILENO) == 1; }

}  // namespace vantrel
