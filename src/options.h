// The probe's command-line options: declaration, parsing, consistency
// checks and the verbose echo.
#ifndef VANTREL_OPTIONS_H_
#define VANTREL_OPTIONS_H_

#include <string>

#include "base/clock.h"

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

// initOptions is the start-up step: it declares the options, parses argv,
// runs the consistency checks and, with -v, echoes the options. It returns
// only when all of that succeeded; otherwise it ends the process (status 2
// for a malformed command line or a help request, 1 for a failed check).
void initOptions(int argc, char** argv);

// rejectOptions writes "error: " and the formatted message as one log line
// and ends the process with status 1.
[[noreturn]] void rejectOptions(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

}  // namespace vantrel

#endif  // VANTREL_OPTIONS_H_
