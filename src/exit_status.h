// The probe's exit statuses, one for each kind of outcome. Scripts and
// supervisors branch on these numbers, so they never change.
#ifndef VANTREL_EXIT_STATUS_H_
#define VANTREL_EXIT_STATUS_H_

namespace vantrel {

// kExitOK: the server answered SERVING (or the version was printed).
inline constexpr int kExitOK = 0;
// kExitBadOptions: the options failed their checks, the TLS credentials
// could not be built from them, or the version could not be written.
inline constexpr int kExitBadOptions = 1;
// kExitNoConnection: no connection was made (time limit, interrupt,
// rejected target).
inline constexpr int kExitNoConnection = 2;
// kExitBadCommandLine: a malformed command line or a help request; the
// same number as kExitNoConnection, the flag parser's convention.
inline constexpr int kExitBadCommandLine = 2;
// kExitRPCFailed: the health check call failed.
inline constexpr int kExitRPCFailed = 3;
// kExitUnhealthy: the server answered with a status other than SERVING.
inline constexpr int kExitUnhealthy = 4;

}  // namespace vantrel

#endif  // VANTREL_EXIT_STATUS_H_
