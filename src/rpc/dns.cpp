// Host look-ups: /etc/hosts by our own reader, then DNS through c-ares
// driven from a ppoll() loop bounded by the caller's context and deadline.
//
// Only c-ares' transport is used: ares_send with queries we encode, the
// search list walked here, A and AAAA answers parsed here. c-ares 1.18's
// ares_search, ares_query, ares_create_query and its A/AAAA parsers all
// link ares_getaddrinfo.o or ares_getnameinfo.o, and with them glibc's
// getservbyname and getservbyport_r, which a static program must not call.
#include "rpc/dns.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "base/quote.h"
#include "base/trace.h"
#include "base/wait.h"
#include "rpc/dns_message.h"
#include "rpc/dns_trace.h"
#include "rpc/system_files.h"

namespace vantrel::rpc {

namespace {

// libraryReady initialises c-ares once, on first use; it is true when that
// succeeded.
bool libraryReady() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status == ARES_SUCCESS;
}

struct ChannelDeleter {
  void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

// Queries is the state that c-ares' callbacks fill in. It outlives the
// channel: destroying the channel runs the callbacks of abandoned queries
// (with ARES_EDESTRUCTION), and they must still find it.
struct Queries {
  enum class Kind { A, AAAA, SRV, TXT };
  static constexpr size_t kKinds = 4;
  // Slot is one query and its walk through the search list.
  struct Slot {
    Queries* owner = nullptr;
    Kind kind = Kind::A;
    int type = 0;
    std::vector<std::string> names;  // the search list's candidates, in order
    size_t next = 0;
    bool sawNoData = false;
    bool done = false;
    int status = ARES_SUCCESS;
    int queryID = -1;  // the ID of the query last sent
  };
  ares_channel channel = nullptr;
  std::array<Slot, kKinds> slots;
  std::vector<std::string> v4, v6;
  std::vector<SRVTarget> balancers;
  std::optional<std::string> serviceConfig;
  bool destroying = false;
  // With tracing: the RCODE of the last UDP reply seen for each query ID,
  // since c-ares reports a SERVFAIL or REFUSED from every server only as
  // "could not contact DNS servers".
  ReplyCodes rcodes;

  Queries() {
    for (size_t i = 0; i < kKinds; ++i) {
      slots[i].owner = this;
      slots[i].kind = static_cast<Kind>(i);
    }
  }
  Slot& slot(Kind kind) { return slots[static_cast<size_t>(kind)]; }
  const Slot& slot(Kind kind) const { return slots[static_cast<size_t>(kind)]; }
  bool addressesDone() const {
    return slot(Kind::A).done && slot(Kind::AAAA).done;
  }
};

void sendNext(Queries::Slot& slot);

// randomID is a query ID: c-ares takes the one it is given, and a
// guessable ID invites spoofed answers.
uint16_t randomID() {
  uint16_t id = 0;
  if (getrandom(&id, sizeof id, GRND_NONBLOCK) != sizeof id)
    id = static_cast<uint16_t>(base::monotonicNow().sinceOrigin().count());
  return id;
}

void keepAnswer(Queries::Slot& slot, const unsigned char* abuf, int alen) {
  Queries* q = slot.owner;
  switch (slot.kind) {
    case Queries::Kind::A:
      slot.status = parseAddresses(abuf, alen, AF_INET, q->v4);
      break;
    case Queries::Kind::AAAA:
      slot.status = parseAddresses(abuf, alen, AF_INET6, q->v6);
      break;
    case Queries::Kind::SRV:
      slot.status = parseSRVTargets(abuf, alen, q->balancers);
      break;
    case Queries::Kind::TXT:
      slot.status = parseServiceConfig(abuf, alen, q->serviceConfig);
      break;
  }
}

const char* queryTypeName(Queries::Kind kind) {
  switch (kind) {
    case Queries::Kind::A:
      return "A";
    case Queries::Kind::AAAA:
      return "AAAA";
    case Queries::Kind::SRV:
      return "SRV";
    case Queries::Kind::TXT:
      return "TXT";
  }
  return "?";
}

void onAnswer(void* arg, int status, int timeouts, unsigned char* abuf,
              int alen) {
  auto* slot = static_cast<Queries::Slot*>(arg);
  if (slot->owner->destroying || status == ARES_EDESTRUCTION) return;
  if (status == ARES_SUCCESS) status = replyStatus(abuf, alen);
  if (base::tracing() && slot->next > 0) {
    std::string text = answerText(status, timeouts);
    auto seen = slot->owner->rcodes.find(slot->queryID);
    if (status != ARES_SUCCESS && seen != slot->owner->rcodes.end() &&
        seen->second != ns_r_noerror && seen->second != ns_r_nxdomain) {
      text = base::strprintf("%s from every name server (%s)",
                             rcodeName(seen->second), text.c_str());
    }
    base::tracef("dns: %s %s: %s", queryTypeName(slot->kind),
                 base::quote(slot->names[slot->next - 1]).c_str(),
                 text.c_str());
  }
  // As res_search(3) does: a name that does not exist, has no records of
  // the type or whose server failed moves on to the next candidate.
  if (status == ARES_ENODATA) slot->sawNoData = true;
  if ((status == ARES_ENODATA || status == ARES_ENOTFOUND ||
       status == ARES_ESERVFAIL) &&
      slot->next < slot->names.size()) {
    sendNext(*slot);
    return;
  }
  slot->done = true;
  slot->status = status;
  if (status == ARES_SUCCESS) {
    keepAnswer(*slot, abuf, alen);
  } else if (slot->sawNoData) {
    slot->status = ARES_ENODATA;
  }
}

// sendNext sends the slot's query for its next candidate name.
void sendNext(Queries::Slot& slot) {
  while (slot.next < slot.names.size()) {
    auto query = encodeQuery(slot.names[slot.next++], slot.type, randomID());
    if (!query) continue;
    slot.queryID = static_cast<unsigned char>((*query)[0]) << 8 |
                   static_cast<unsigned char>((*query)[1]);
    ares_send(slot.owner->channel,
              reinterpret_cast<const unsigned char*>(query->data()),
              static_cast<int>(query->size()), onAnswer, &slot);
    return;
  }
  slot.done = true;
  slot.status = slot.sawNoData ? ARES_ENODATA : ARES_EBADNAME;
}

// processReady hands every ready descriptor to c-ares.
void processReady(ares_channel channel, const std::vector<pollfd>& fds) {
  for (const pollfd& p : fds) {
    if (p.revents == 0) continue;
    constexpr short kBroken = POLLERR | POLLHUP | POLLNVAL;
    ares_socket_t r = (p.revents & (POLLIN | kBroken)) ? p.fd : ARES_SOCKET_BAD;
    ares_socket_t w =
        (p.revents & (POLLOUT | kBroken)) ? p.fd : ARES_SOCKET_BAD;
    ares_process_fd(channel, r, w);
  }
}

// channelFds lists the descriptors c-ares wants watched.
std::vector<pollfd> channelFds(ares_channel channel) {
  std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
  int bits = ares_getsock(channel, socks.data(), ARES_GETSOCK_MAXNUM);
  std::vector<pollfd> fds;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events != 0) fds.push_back(pollfd{socks[i], events, 0});
  }
  return fds;
}

// drive runs the channel until the address queries are answered, ctx is
// done or deadline passes. c-ares' own retransmission timer bounds each
// wait as well, so it fires on time.
base::Result<void> drive(ares_channel channel, Queries& q,
                         const base::Context& ctx, base::TimePoint deadline) {
  while (!q.addressesDone()) {
    std::vector<pollfd> fds = channelFds(channel);
    timeval tv{};
    timeval* timer = ares_timeout(channel, nullptr, &tv);
    if (fds.empty() && timer == nullptr)
      return std::unexpected(base::Error("no queries in flight"));
    base::TimePoint wake = deadline;
    if (timer != nullptr) {
      base::Duration left =
          static_cast<int64_t>(tv.tv_sec) * base::kSecond +
          static_cast<int64_t>(tv.tv_usec) * base::kMicrosecond;
      wake =
          std::min(deadline, base::addSaturating(base::monotonicNow(), left));
    }
    auto ready = base::waitFds(fds, ctx, wake);
    if (!ready) {
      if (ready.error().cause() != base::Cause::Timeout ||
          base::monotonicNow() >= deadline)
        return std::unexpected(ready.error());
      // c-ares' timer: retransmit, or move on to the next server.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    processReady(channel, fds);
  }
  return {};
}

// drainArrived processes answers that are already waiting, without waiting.
void drainArrived(ares_channel channel) {
  std::vector<pollfd> fds = channelFds(channel);
  if (fds.empty()) return;
  if (::poll(fds.data(), fds.size(), 0) > 0) processReady(channel, fds);
}

std::string failureReason(const Queries& q) {
  for (Queries::Kind kind : {Queries::Kind::A, Queries::Kind::AAAA}) {
    int status = q.slot(kind).status;
    if (status != ARES_SUCCESS && status != ARES_ENOTFOUND &&
        status != ARES_ENODATA)
      return ares_strerror(status);
  }
  return "no such host";
}

base::Error lookupError(const std::string& host, const std::string& reason) {
  return base::errorf("lookup %s: %s", host.c_str(), reason.c_str());
}

}  // namespace

base::Result<HostRecords> queryNameServers(const std::string& host,
                                           bool grpcRecords,
                                           const ResolverConfig& config,
                                           const base::Context& ctx,
                                           base::TimePoint deadline) {
  if (!libraryReady())
    return std::unexpected(lookupError(host, "resolver library unavailable"));
  Queries q;  // declared before the channel, so it outlives it
  ares_channel raw = nullptr;
  ares_options options{};
  int status = ares_init_options(&raw, &options, 0);
  Channel channel(raw);
  if (status != ARES_SUCCESS)
    return std::unexpected(lookupError(host, ares_strerror(status)));
  const std::string& servers = config.servers;
  if (!servers.empty()) {
    status = ares_set_servers_ports_csv(raw, servers.c_str());
    if (status != ARES_SUCCESS)
      return std::unexpected(lookupError(host, ares_strerror(status)));
  }
  q.channel = raw;
  if (base::tracing())
    ares_set_socket_functions(raw, &tracedSocketFunctions(), &q.rcodes);
  std::vector<std::string> names = searchList(host, raw);
  if (base::tracing()) {
    std::string asked;
    for (const auto& n : names)
      asked += (asked.empty() ? "" : ", ") + base::quote(n);
    base::tracef("dns: asking %s for %s", serverList(raw).c_str(),
                 asked.c_str());
  }
  auto start = [&](Queries::Kind kind, int type, std::string prefix) {
    Queries::Slot& slot = q.slot(kind);
    slot.type = type;
    for (const auto& n : names) slot.names.push_back(prefix + n);
    sendNext(slot);
  };
  start(Queries::Kind::A, ns_t_a, "");
  start(Queries::Kind::AAAA, ns_t_aaaa, "");
  if (grpcRecords) {
    start(Queries::Kind::SRV, ns_t_srv, "_grpclb._tcp.");
    start(Queries::Kind::TXT, ns_t_txt, "");
  }
  auto driven = drive(raw, q, ctx, deadline);
  if (!driven) {
    if (base::tracing())
      base::tracef("dns: no complete answer from %s for %s: %s",
                   serverList(raw).c_str(), base::quote(host).c_str(),
                   driven.error().message().c_str());
    return std::unexpected(driven.error());
  }
  if (grpcRecords) drainArrived(raw);
  q.destroying = true;
  channel.reset();  // abandons whatever is still in flight

  HostRecords records;
  records.addresses = std::move(q.v4);
  records.addresses.insert(records.addresses.end(), q.v6.begin(), q.v6.end());
  if (records.addresses.empty())
    return std::unexpected(lookupError(host, failureReason(q)));
  records.balancers = std::move(q.balancers);
  if (q.serviceConfig) records.serviceConfig = std::move(*q.serviceConfig);
  return records;
}

bool isOnionName(std::string_view host) {
  std::string name = hostNameKey(host);
  return name == "onion" || name.ends_with(".onion");
}

bool isLocalhostName(std::string_view host) {
  std::string name = hostNameKey(host);
  return name == "localhost" || name.ends_with(".localhost");
}

}  // namespace vantrel::rpc

// c-ares 1.18 defines this helper in ares_getnameinfo.o, and ares_init
// reaches it (through ares_query.o and ares_create_query.o), so that object
// and with it glibc's getservbyport_r, an NSS function, would be linked
// although never called. Defined here first, with c-ares' meaning (a name
// under .onion, RFC 7686) and the program's own rule for it, it keeps that
// object out of the link.
extern "C" int ares__is_onion_domain(const char* name);
extern "C" int ares__is_onion_domain(const char* name) {
  return vantrel::rpc::isOnionName(name) ? 1 : 0;
}
