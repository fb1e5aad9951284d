// Host look-ups: /etc/hosts by our own reader, then DNS through c-ares
// driven from a ppoll() loop bounded by the caller's context and deadline.
//
// Only c-ares' query API is used (ares_search and the reply parsers), never
// ares_getaddrinfo or ares_getnameinfo: those pull glibc's getservbyname and
// getservbyport_r into the link, which a static program must not call.
#include "rpc/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>  // struct hostent only, as the reply parsers fill it
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include <ares.h>

#include "base/file.h"
#include "base/wait.h"
#include "rpc/services.h"

namespace vantrel::rpc {

namespace {

DnsTestConfig& dnsConfig() {
  static DnsTestConfig config;
  return config;
}

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// normalizeName lower-cases an ASCII name and drops one trailing dot, the
// form in which host names are compared.
std::string normalizeName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// canonicalIP is the standard text form of an IP literal (inet_ntop), the
// text unchanged when it carries a zone, nullopt when it is not one.
std::optional<std::string> canonicalIP(std::string_view text) {
  std::string s(text);
  if (s.find('%') != std::string::npos) {
    if (!isIPLiteral(s)) return std::nullopt;
    return s;
  }
  unsigned char buf[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1)
    return std::string(inet_ntop(AF_INET, buf, out, sizeof out));
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1)
    return std::string(inet_ntop(AF_INET6, buf, out, sizeof out));
  return std::nullopt;
}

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
  enum Kind { kA, kAAAA, kSrv, kTxt, kCount };
  struct Slot {
    Queries* owner = nullptr;
    Kind kind = kA;
    bool done = false;
    int status = ARES_SUCCESS;
  };
  std::array<Slot, kCount> slots;
  std::vector<std::string> v4, v6;
  std::vector<SrvTarget> balancers;
  std::optional<std::string> serviceConfig;
  bool destroying = false;

  Queries() {
    for (int i = 0; i < kCount; ++i) {
      slots[i].owner = this;
      slots[i].kind = static_cast<Kind>(i);
    }
  }
  bool addressesDone() const { return slots[kA].done && slots[kAAAA].done; }
};

void addHostent(const hostent* host, int family, std::vector<std::string>& out) {
  if (host == nullptr || host->h_addrtype != family) return;
  char text[INET6_ADDRSTRLEN];
  for (char** a = host->h_addr_list; a != nullptr && *a != nullptr; ++a) {
    if (inet_ntop(family, *a, text, sizeof text) != nullptr)
      out.emplace_back(text);
  }
}

void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf,
              int alen) {
  auto* slot = static_cast<Queries::Slot*>(arg);
  Queries* q = slot->owner;
  if (q->destroying || status == ARES_EDESTRUCTION) return;
  slot->done = true;
  slot->status = status;
  if (status != ARES_SUCCESS) return;
  switch (slot->kind) {
    case Queries::kA:
    case Queries::kAAAA: {
      hostent* host = nullptr;
      bool v4 = slot->kind == Queries::kA;
      slot->status = v4 ? ares_parse_a_reply(abuf, alen, &host, nullptr, nullptr)
                        : ares_parse_aaaa_reply(abuf, alen, &host, nullptr,
                                                nullptr);
      if (slot->status == ARES_SUCCESS)
        addHostent(host, v4 ? AF_INET : AF_INET6, v4 ? q->v4 : q->v6);
      if (host != nullptr) ares_free_hostent(host);
      break;
    }
    case Queries::kSrv: {
      ares_srv_reply* reply = nullptr;
      slot->status = ares_parse_srv_reply(abuf, alen, &reply);
      for (ares_srv_reply* r = reply; r != nullptr; r = r->next)
        q->balancers.push_back({r->host, r->port, r->priority, r->weight});
      if (reply != nullptr) ares_free_data(reply);
      break;
    }
    case Queries::kTxt: {
      // A TXT record is one or more strings; ares marks each record's first.
      ares_txt_ext* reply = nullptr;
      slot->status = ares_parse_txt_reply_ext(abuf, alen, &reply);
      std::vector<std::string> records;
      for (ares_txt_ext* r = reply; r != nullptr; r = r->next) {
        if (r->record_start || records.empty()) records.emplace_back();
        records.back().append(reinterpret_cast<const char*>(r->txt),
                              r->length);
      }
      if (reply != nullptr) ares_free_data(reply);
      constexpr std::string_view kPrefix = "grpc_config=";
      for (const auto& record : records) {
        if (record.starts_with(kPrefix)) {
          q->serviceConfig = record.substr(kPrefix.size());
          break;
        }
      }
      break;
    }
    default:
      break;
  }
}

// processReady hands every ready descriptor to c-ares.
void processReady(ares_channel channel, const std::vector<pollfd>& fds) {
  for (const pollfd& p : fds) {
    if (p.revents == 0) continue;
    constexpr short kBroken = POLLERR | POLLHUP | POLLNVAL;
    ares_socket_t r = (p.revents & (POLLIN | kBroken)) ? p.fd : ARES_SOCKET_BAD;
    ares_socket_t w = (p.revents & (POLLOUT | kBroken)) ? p.fd : ARES_SOCKET_BAD;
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
      base::Duration left = static_cast<base::Duration>(tv.tv_sec) * base::kSecond +
                            static_cast<base::Duration>(tv.tv_usec) *
                                base::kMicrosecond;
      wake = std::min(deadline, base::addSaturating(base::monotonicNow(), left));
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
  for (int kind : {Queries::kA, Queries::kAAAA}) {
    int status = q.slots[kind].status;
    if (status != ARES_SUCCESS && status != ARES_ENOTFOUND &&
        status != ARES_ENODATA)
      return ares_strerror(status);
  }
  return "no such host";
}

base::Error lookupError(const std::string& host, const std::string& reason) {
  return base::errorf("lookup %s: %s", host.c_str(), reason.c_str());
}

base::Result<HostRecords> queryNameServers(const std::string& host,
                                           bool grpcRecords,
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
  const std::string& servers = dnsConfig().servers;
  if (!servers.empty()) {
    status = ares_set_servers_ports_csv(raw, servers.c_str());
    if (status != ARES_SUCCESS)
      return std::unexpected(lookupError(host, ares_strerror(status)));
  }
  ares_search(raw, host.c_str(), ns_c_in, ns_t_a, onAnswer,
              &q.slots[Queries::kA]);
  ares_search(raw, host.c_str(), ns_c_in, ns_t_aaaa, onAnswer,
              &q.slots[Queries::kAAAA]);
  if (grpcRecords) {
    std::string srvName = "_grpclb._tcp." + host;
    ares_search(raw, srvName.c_str(), ns_c_in, ns_t_srv, onAnswer,
                &q.slots[Queries::kSrv]);
    ares_search(raw, host.c_str(), ns_c_in, ns_t_txt, onAnswer,
                &q.slots[Queries::kTxt]);
  }
  auto driven = drive(raw, q, ctx, deadline);
  if (!driven) return std::unexpected(driven.error());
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

}  // namespace

bool isLocalhostName(std::string_view host) {
  std::string name = normalizeName(host);
  return name == "localhost" || name.ends_with(".localhost");
}

bool isIPLiteral(std::string_view host) {
  std::string s(host);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  // An IPv6 address may carry a zone: fe80::1%eth0 (RFC 4007).
  size_t zone = s.find('%');
  if (zone != std::string::npos) {
    if (zone + 1 == s.size()) return false;
    s.resize(zone);
  }
  return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::vector<std::string> hostsFileAddresses(std::string_view hostsText,
                                            std::string_view name) {
  std::vector<std::string> out;
  std::string want = normalizeName(name);
  if (want.empty()) return out;
  // Each line: address name [alias ...] [# comment]
  while (!hostsText.empty()) {
    size_t nl = hostsText.find('\n');
    std::string_view line = hostsText.substr(0, nl);
    hostsText = nl == std::string_view::npos ? std::string_view()
                                             : hostsText.substr(nl + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    std::vector<std::string_view> f;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && isSpace(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !isSpace(line[i])) ++i;
      if (i > start) f.push_back(line.substr(start, i - start));
    }
    if (f.size() < 2) continue;
    auto addr = canonicalIP(f[0]);
    if (!addr) continue;
    bool named = std::any_of(f.begin() + 1, f.end(), [&](std::string_view n) {
      return normalizeName(n) == want;
    });
    if (named && std::find(out.begin(), out.end(), *addr) == out.end())
      out.push_back(std::move(*addr));
  }
  return out;
}

base::Result<HostRecords> lookupHostRecords(const std::string& host,
                                            bool grpcRecords,
                                            const base::Context& ctx,
                                            base::TimePoint deadline) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  HostRecords records;
  if (isIPLiteral(host)) {
    records.addresses.push_back(host);
    return records;
  }
  if (host.find('\0') != std::string::npos)
    return std::unexpected(lookupError(host, "no such host"));
  if (auto hosts = base::readFile(dnsConfig().hostsPath)) {
    records.addresses = hostsFileAddresses(*hosts, host);
    if (!records.addresses.empty()) return records;
  }
  // RFC 6761 section 6.3: names under localhost. resolve to loopback and
  // are never sent to a name server. An empty host is the local system.
  if (host.empty() || isLocalhostName(host)) {
    records.addresses = {"127.0.0.1", "::1"};
    return records;
  }
  return queryNameServers(host, grpcRecords, ctx, deadline);
}

base::Result<std::vector<std::string>> lookupHost(const std::string& host,
                                                  const base::Context& ctx,
                                                  base::TimePoint deadline) {
  auto records = lookupHostRecords(host, false, ctx, deadline);
  if (!records) return std::unexpected(records.error());
  return std::move(records->addresses);
}

base::Result<uint16_t> lookupPort(std::string_view service) {
  // A number: [+-]digits. Anything else is a service name.
  std::string_view digits = service;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = std::all_of(digits.begin(), digits.end(),
                             [](char c) { return c >= '0' && c <= '9'; });
  std::string text(service);
  if (numeric) {
    uint32_t port = 0;
    for (char c : digits) {
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) break;
    }
    if (port > 65535 || (negative && port != 0))
      return std::unexpected(
          base::errorf("address %s: invalid port", text.c_str()));
    return static_cast<uint16_t>(port);
  }
  if (auto services = base::readFile("/etc/services")) {
    if (auto port = servicesFilePort(*services, service)) return *port;
  }
  return std::unexpected(
      base::errorf("lookup tcp/%s: unknown port", text.c_str()));
}

void setDnsConfigForTesting(DnsTestConfig config) {
  dnsConfig() = std::move(config);
}

}  // namespace vantrel::rpc
