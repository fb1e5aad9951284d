// What a traced DNS look-up shows beyond the answers: c-ares reports a
// SERVFAIL or REFUSED from every server only as "could not contact DNS
// servers", so the trace notes each reply's RCODE itself, and names the
// servers it asked.
#ifndef VANTREL_RPC_DNS_TRACE_H_
#define VANTREL_RPC_DNS_TRACE_H_

#include <map>
#include <string>

struct ares_channeldata;       // ares_channel, from <ares.h>
struct ares_socket_functions;  // from <ares.h>

namespace vantrel::rpc {

// ReplyCodes maps a query ID to the RCODE of the last UDP reply seen for it.
using ReplyCodes = std::map<int, int>;

// tracedSocketFunctions are c-ares' socket functions for a traced look-up:
// the system's own (the sockets non-blocking, as c-ares makes its own), each
// UDP reply's RCODE noted in the ReplyCodes given as their user data.
const ares_socket_functions& tracedSocketFunctions();

// serverList is the name servers channel asks, "127.0.0.1:53, [::1]:53";
// "no name server" when it has none.
std::string serverList(ares_channeldata* channel);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_DNS_TRACE_H_
