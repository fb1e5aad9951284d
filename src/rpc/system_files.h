// The system tables behind name and port look-ups, hosts(5) and
// services(5), read by our own code: glibc's gethostbyname and
// getservbyname are NSS functions and must not be called from a statically
// linked program.
#ifndef VANTREL_RPC_SYSTEM_FILES_H_
#define VANTREL_RPC_SYSTEM_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::rpc {

// nextTableLine takes the next line off text, a system table such as
// hosts(5) or services(5), and returns its fields: the words between
// blanks, tabs and carriage returns, up to a "#" comment. A line without
// words gives no fields.
std::vector<std::string_view> nextTableLine(std::string_view& text);

// hostNameKey is the form in which host names are compared: ASCII
// lower case, one trailing dot dropped.
std::string hostNameKey(std::string_view name);

// hostsFileAddresses returns the addresses that a hosts(5) text gives name
// (matched without regard to ASCII case or a trailing dot), in file order,
// without duplicates.
std::vector<std::string> hostsFileAddresses(std::string_view hostsText,
                                            std::string_view name);

// servicesFilePort returns the TCP port that a services(5) text gives name
// (an official name or an alias, compared without regard to ASCII case);
// the first matching line wins. nullopt when no tcp line names it.
std::optional<uint16_t> servicesFilePort(std::string_view servicesText,
                                         std::string_view name);

// lookupPort returns the TCP port of service: a decimal number (0 to 65535;
// an empty service is port 0), or a service name (or alias) looked up in
// /etc/services. It fails with "address SERVICE: invalid port" for a number
// out of range and "lookup tcp/SERVICE: unknown port" for an unknown name.
base::Result<uint16_t> lookupPort(std::string_view service);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_SYSTEM_FILES_H_
