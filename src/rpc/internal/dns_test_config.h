// For tests only: where look-ups read /etc/hosts and which name servers they
// ask, which product code never changes.
#ifndef VANTREL_RPC_INTERNAL_DNS_TEST_CONFIG_H_
#define VANTREL_RPC_INTERNAL_DNS_TEST_CONFIG_H_

#include <string>

namespace vantrel::rpc {

// DNSTestConfig redirects look-ups: hostsPath replaces /etc/hosts, and a
// non-empty servers ("127.0.0.1:5353,[::1]:5353", the form of
// ares_set_servers_ports_csv) replaces the name servers of /etc/resolv.conf.
struct DNSTestConfig {
  std::string hostsPath = "/etc/hosts";
  std::string servers;
};

// dnsTestConfig is the configuration look-ups use now: the defaults unless
// a test installed another.
const DNSTestConfig& dnsTestConfig();

// setDNSConfigForTesting installs config for later look-ups; not
// thread-safe, call it before any look-up starts.
void setDNSConfigForTesting(DNSTestConfig config);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_INTERNAL_DNS_TEST_CONFIG_H_
