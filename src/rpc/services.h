// The services(5) database, read by our own code: glibc's getservbyname is
// an NSS function and must not be called from a statically linked program.
#ifndef VANTREL_RPC_SERVICES_H_
#define VANTREL_RPC_SERVICES_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::rpc {

// servicesFilePort returns the TCP port that a services(5) text gives name
// (an official name or an alias, compared without regard to ASCII case);
// the first matching line wins. nullopt when no tcp line names it.
std::optional<uint16_t> servicesFilePort(std::string_view servicesText,
                                         std::string_view name);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_SERVICES_H_
