// The :authority a caller may set on its calls in place of the derived one.
#ifndef VANTREL_RPC_AUTHORITY_H_
#define VANTREL_RPC_AUTHORITY_H_

#include <string_view>

#include "base/error.h"

namespace vantrel::rpc {

// checkAuthority accepts a request authority as RFC 9110 section 7.2 and
// RFC 3986 section 3.2 write it without user information: host [":" port],
// where host is a registered name or IPv4 address (unreserved characters,
// sub-delims and %XX escapes) or an IPv6 literal in square brackets, and
// port is 1 to 5 digits up to 65535. It fails with "empty authority", "an
// authority may not hold spaces or control bytes", "an authority may not
// hold user information (\"@\")", "invalid IPv6 literal", "invalid port"
// or "want a host with an optional port" for any other shape.
base::Result<void> checkAuthority(std::string_view text);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_AUTHORITY_H_
