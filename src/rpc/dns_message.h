// DNS messages as this program writes and reads them: the queries it sends
// (A, AAAA, SRV, TXT), the names it tries for a host, and the parts of the
// replies it keeps. Functions of their arguments only, with c-ares' status
// codes (ARES_*) as their outcomes; the transport and the walk through the
// names live in rpc/dns.cpp.
#ifndef VANTREL_RPC_DNS_MESSAGE_H_
#define VANTREL_RPC_DNS_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ares_channeldata;  // ares_channel, from <ares.h>

namespace vantrel::rpc {

// SRVTarget is one SRV record's target.
struct SRVTarget {
  std::string host;
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
};

// encodeQuery builds a recursive DNS query (RFC 1035 section 4.1) with the
// given ID for name and type (ns_t_a, ...); nullopt when name cannot be a
// DNS name (an empty label, a label over 63 bytes, over 253 bytes in all
// without the trailing dot).
std::optional<std::string> encodeQuery(std::string_view name, int type,
                                       uint16_t id);

// replyStatus maps a reply's RCODE and answer count to a c-ares status:
// ARES_SUCCESS for NOERROR with answers, ARES_ENODATA without, the matching
// error otherwise, ARES_EBADRESP for a reply shorter than its header.
int replyStatus(const unsigned char* abuf, int alen);

// parseAddresses appends the A (family AF_INET) or AAAA (AF_INET6) records
// of a reply's answer section to out as text, and returns ARES_SUCCESS; a
// malformed reply adds nothing and gives ARES_EBADRESP, one without such
// records ARES_ENODATA. CNAME records are passed over: a recursive server
// puts the addresses of the canonical name beside them.
int parseAddresses(const unsigned char* abuf, int alen, int family,
                   std::vector<std::string>& out);

// parseSRVTargets appends the SRV records of a reply to out; the c-ares
// status of the parse.
int parseSRVTargets(const unsigned char* abuf, int alen,
                    std::vector<SRVTarget>& out);

// parseServiceConfig sets out to the text after "grpc_config=" of the
// reply's first TXT record that begins so (a record's strings joined);
// out is left alone when none does. The c-ares status of the parse.
int parseServiceConfig(const unsigned char* abuf, int alen,
                       std::optional<std::string>& out);

// searchList is the names to try for name, in order, by the resolv.conf(5)
// rules: an absolute name (trailing dot) alone; a name with at least ndots
// dots first as written, then with each search domain; other names with
// the search domains first.
std::vector<std::string> searchList(const std::string& name, int ndots,
                                    const std::vector<std::string>& domains);

// searchList is the same with the ndots option and search domains that
// c-ares read from resolv.conf (and the environment) for channel.
std::vector<std::string> searchList(const std::string& name,
                                    ares_channeldata* channel);

// answerText names what a name server's reply (or its absence) said, a
// c-ares status of a query that tried timeouts times, in the words of DNS
// itself where there are some ("NXDOMAIN", "timeout (2 tries)").
std::string answerText(int status, int timeouts);

// rcodeName names a reply's failure RCODE: "SERVFAIL", "REFUSED", "NOTIMP",
// or "an error" for any other.
const char* rcodeName(int rcode);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_DNS_MESSAGE_H_
