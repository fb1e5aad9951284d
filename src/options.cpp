// Placeholder until the option parser lands.
#include "options.h"

#include <cstdarg>

#include "base/log.h"

namespace vantrel {
std::string flAddr, flService, flTLSCACert, flTLSClientCert, flTLSClientKey,
    flTLSServerName;
base::Duration flConnTimeout = base::kSecond, flRPCTimeout = base::kSecond;
bool flTLS = false, flTLSNoVerify = false, flVerbose = false;

void initOptions(int, char**) {}
void rejectOptions(const char* format, ...) {
  (void)format;
  base::exitProcess(1);
}
}  // namespace vantrel
