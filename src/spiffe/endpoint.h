// The address of the SPIFFE Workload API, as SPIFFE_ENDPOINT_SOCKET gives it
// (the SPIFFE Workload Endpoint standard).
#ifndef VANTREL_SPIFFE_ENDPOINT_H_
#define VANTREL_SPIFFE_ENDPOINT_H_

#include <string_view>

#include "base/error.h"
#include "rpc/target.h"

namespace vantrel::spiffe {

// kEndpointVariable names the environment variable that holds the address.
inline constexpr const char* kEndpointVariable = "SPIFFE_ENDPOINT_SOCKET";

// parseEndpoint reads a Workload API address, a URI of one of the forms
//   unix:///PATH  unix:/PATH  unix:PATH   (a Unix domain socket)
//   tcp://IP:PORT  tcp://[IPv6]:PORT       (TCP to an IP literal)
// The scheme is matched without regard to case. A unix path is
// percent-decoded and must not be empty; a unix URI has no host, a tcp URI
// no user info and no path; neither has a query or a fragment. Failures
// name the rule broken:
//   "scheme must be \"unix\" or \"tcp\""
//   "unix socket URI must not include a host"
//   "unix socket URI must include a path"
//   "URI must not hold a NUL byte"
//   "URI must not include query values" / "URI must not include a fragment"
//   "unix socket path has an invalid percent-encoding"
//   "tcp socket URI must have the form tcp://IP:PORT" (no "//")
//   "tcp socket URI must not include user info"
//   "tcp socket URI must not include a path"
//   "tcp socket URI host must be an IP address"
//   "tcp socket URI must include a port"
//   "tcp socket URI port must be a number from 1 to 65535"
base::Result<rpc::Endpoint> parseEndpoint(std::string_view text);

}  // namespace vantrel::spiffe

#endif  // VANTREL_SPIFFE_ENDPOINT_H_
