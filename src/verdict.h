// How a run ends: the exit status and the last text written to standard
// error. Every phase of the probe returns its outcome instead of ending the
// process; main writes the verdict and exits, so the process ends in one
// place and every verdict text can be read in verdict.cpp.
#ifndef VANTREL_VERDICT_H_
#define VANTREL_VERDICT_H_

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "exit_status.h"

namespace vantrel {

// Verdict is the end of a run: status is the exit status, text what goes
// to standard error just before the process ends, written as it is (one
// line, or a parse error with the usage listing, or -list's service lines
// and its line, or -wait's line before the last try's; empty for a
// -version that was printed).
struct Verdict {
  int status = kExitOK;
  std::string text;
  // hint, for a failure, names its cause and what to try (hint.h); finish
  // writes it only to a person at a terminal. Empty when there is none.
  std::string hint;
};

// Step is what a phase of the run returns: its value when the run goes on,
// or the verdict that ends the run here.
template <typename T>
using Step = std::expected<T, Verdict>;

// The verdicts, each with its exit status. Arguments are shown as the
// functions say: "quoted" ones as Go's %q would, "escaped" ones with their
// control characters escaped, the others as they are.

// servingVerdict: status 0, "status: NAME".
Verdict servingVerdict(std::string_view statusName);
// unhealthyVerdict: status 4, the server answered with another status.
Verdict unhealthyVerdict(std::string_view statusName);
// rpcNotImplementedVerdict: status 3, the server has no health service.
Verdict rpcNotImplementedVerdict();
// rpcTimeoutVerdict: status 3, the call did not end within limit.
Verdict rpcTimeoutVerdict(base::Duration limit);
// rpcFailedVerdict: status 3; message is escaped.
Verdict rpcFailedVerdict(std::string_view message);
// aliveStatusVerdict: status 0 (-alive), the server answered a serving
// status other than SERVING: "status: NAME (alive)".
Verdict aliveStatusVerdict(std::string_view statusName);
// aliveAnsweredVerdict: status 0 (-alive), the server answered the call
// with a gRPC status of its own; description is escaped.
Verdict aliveAnsweredVerdict(std::string_view codeName,
                             std::string_view description);
// listNotImplementedVerdict: status 3, the server has no List method.
Verdict listNotImplementedVerdict();
// listServingVerdict: status 0, every listed service is serving (or none
// is registered): "status: SERVING".
Verdict listServingVerdict();
// listUnhealthyVerdict: status 4, notServing of total listed services are
// not serving.
Verdict listUnhealthyVerdict(size_t notServing, size_t total);
// listAliveVerdict: status 0 (-alive), the list answered, notServing of
// total services not serving.
Verdict listAliveVerdict(size_t notServing, size_t total);
// waitExpiredVerdict: -wait ran out after limit and tries tries; the last
// outcome's status, its text preceded by the line saying so.
Verdict waitExpiredVerdict(base::Duration limit, int tries, Verdict last);
// connectTimeoutVerdict: status 2; addr is quoted.
Verdict connectTimeoutVerdict(std::string_view addr, base::Duration limit);
// connectFailedVerdict: status 2; addr is quoted, message as it is.
Verdict connectFailedVerdict(std::string_view addr, std::string_view message);
// svidFetchTimeoutVerdict: status 2, the SPIFFE identity did not arrive
// within limit; endpoint is quoted.
Verdict svidFetchTimeoutVerdict(std::string_view endpoint,
                                base::Duration limit);
// svidFetchFailedVerdict: the SPIFFE identity could not be fetched;
// endpoint is quoted, message as it is. Status 2 when the fetch was
// interrupted (as for the connection itself), 1 otherwise.
Verdict svidFetchFailedVerdict(std::string_view endpoint,
                               std::string_view message, bool interrupted);
// tlsSetUpVerdict: status 1, the TLS credentials could not be built.
Verdict tlsSetUpVerdict(std::string_view message);
// badOptionsVerdict: status 1, "error: " and the failed check's message.
Verdict badOptionsVerdict(std::string_view message);
// commandLineVerdict: status 2, a malformed command line or a help
// request; text (the error line and usage listing, or the usage listing
// alone) as it is.
Verdict commandLineVerdict(std::string text);
// versionPrintedVerdict: status 0, nothing more to write.
Verdict versionPrintedVerdict();
// versionWriteFailedVerdict: status 1, the version could not be written
// to standard output for reason.
Verdict versionWriteFailedVerdict(std::string_view reason);

// finish writes verdict.text to standard error and ends the process with
// verdict.status. With hints on (standard error is a terminal and -trace,
// which says it all already, is off) a verdict's hint goes first, as the
// line "hint: HINT" with its control characters escaped.
[[noreturn]] void finish(const Verdict& verdict, bool hints = false);

// hintsWanted reports whether hints are written: standard error is a
// terminal and tracing is off.
bool hintsWanted();

}  // namespace vantrel

#endif  // VANTREL_VERDICT_H_
