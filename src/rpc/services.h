// The services(5) database, read by our own code: glibc's getservbyname is
// an NSS function and must not be called from a statically linked program.
#ifndef VANTREL_RPC_SERVICES_H_
#define VANTREL_RPC_SERVICES_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vantrel::rpc {

// nextTableLine takes the next line off text, a system table such as
// hosts(5) or services(5), and returns its fields: the words between
// blanks, tabs and carriage returns, up to a "#" comment. A line without
// words gives no fields.
std::vector<std::string_view> nextTableLine(std::string_view& text);

// servicesFilePort returns the TCP port that a services(5) text gives name
// (an official name or an alias, compared without regard to ASCII case);
// the first matching line wins. nullopt when no tcp line names it.
std::optional<uint16_t> servicesFilePort(std::string_view servicesText,
                                         std::string_view name);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_SERVICES_H_
