/*
 * Checks parseEndpoint against a table of URIs, accepted and refused. The helper turns each result
 * into one line of text, so a row needs just the input and the expected line, and a refusal is
 * compared by its exact message. Many rows hold more than one fault, and their expected text fixes
 * which check comes first. A change to the order of checks in the parser therefore shows up here
 * even when the same inputs are still refused.
 */
#include "spiffe/endpoint.h"

#include <gtest/gtest.h>

namespace vantrel::spiffe {
namespace {

// Gives "unix PATH", "tcp TEXT" or "error: MESSAGE". The leading word keeps the three outcomes
// apart, so an endpoint of the wrong kind cannot pass for the right one.
std::string parsed(std::string_view text) {
  auto a = parseEndpoint(text);
  if (!a) return "error: " + a.error().message();
  // The path is the decoded one: "/tmp/a%20b.sock" comes back with a blank in it.
  if (a->kind == rpc::Endpoint::Kind::Unix) return "unix " + a->path;
  // The text keeps the spelling of the input: port "065535" is accepted as 65535 but its leading
  // zero stays.
  return "tcp " + a->text;
}

TEST(ParseEndpoint, Table) {
  struct {
    // The two inputs with a raw NUL pass their length, 15 and 19 bytes. Without it the string
    // would end at the NUL and leave a valid URI, so the refusal would not be tested. An escaped
    // NUL, "%00", is refused as a bad percent-encoding instead.
    std::string in;
    // For ports, the rows touch both ends of the range: 0 and 65536 are refused, and 99999999999,
    // which does not fit in 32 bits, must not wrap round into a valid number.
    std::string want;
  } rows[] = {
      // unix
      {"unix:///run/spire/agent.sock", "unix /run/spire/agent.sock"},
      {"unix:/run/spire/agent.sock", "unix /run/spire/agent.sock"},
      {"unix:agent.sock", "unix agent.sock"},
      {"unix:run/agent.sock", "unix run/agent.sock"},
      {"UNIX:///tmp/a", "unix /tmp/a"},
      {"unix:///tmp/a%20b.sock", "unix /tmp/a b.sock"},
      // An empty authority leaves the path whole; raw control bytes stay.
      {"unix:////tmp/a", "unix //tmp/a"},
      {"unix:/tmp/a\x01b", "unix /tmp/a\x01b"},
      {"unix:", "error: unix socket URI must include a path"},
      {"unix://", "error: unix socket URI must include a path"},
      {"unix://host/tmp/a", "error: unix socket URI must not include a host"},
      {"unix://host", "error: unix socket URI must not include a host"},
      {"unix://@/tmp/a", "error: unix socket URI must not include a host"},
      {"unix:///tmp/a?x=1", "error: URI must not include query values"},
      {"unix:///tmp/a#f", "error: URI must not include a fragment"},
      // Whichever of "?" and "#" comes first is named, before any other
      // fault.
      {"unix://host/a?#", "error: URI must not include query values"},
      {"tcp://u@h/a#?", "error: URI must not include a fragment"},
      {"unix:///tmp/a%2",
       "error: unix socket path has an invalid "
       "percent-encoding"},
      {"unix:///tmp/a%zz",
       "error: unix socket path has an invalid "
       "percent-encoding"},
      {"unix:///tmp/a%00",
       "error: unix socket path has an invalid "
       "percent-encoding"},
      {std::string("unix:///tmp/a\0b", 15),
       "error: URI must not hold a NUL byte"},
      {std::string("tcp://127.0.0.1:80\0", 19),
       "error: URI must not hold a NUL byte"},
      // tcp
      {"tcp://127.0.0.1:8081", "tcp 127.0.0.1:8081"},
      {"tcp://[::1]:8081", "tcp [::1]:8081"},
      {"TCP://10.0.0.1:1", "tcp 10.0.0.1:1"},
      {"tcp://localhost:8081",
       "error: tcp socket URI host must be an IP "
       "address"},
      {"tcp://127.0.0.1", "error: tcp socket URI must include a port"},
      {"tcp://127.0.0.1:", "error: tcp socket URI must include a port"},
      {"tcp://127.0.0.1:065535", "tcp 127.0.0.1:065535"},
      {"tcp://[::1]", "error: tcp socket URI must include a port"},
      // Brackets with nothing after them lack the port whatever they hold;
      // with a ":" after them, they must hold an IPv6 address.
      {"tcp://[zz]", "error: tcp socket URI must include a port"},
      {"tcp://[zz]:", "error: tcp socket URI host must be an IP address"},
      {"tcp://[::1", "error: tcp socket URI host must be an IP address"},
      {"tcp://[::1]x", "error: tcp socket URI host must be an IP address"},
      {"tcp://[::1]]:80", "error: tcp socket URI host must be an IP address"},
      {"tcp://[::1]:8]",
       "error: tcp socket URI port must be a number "
       "from 1 to 65535"},
      // The host is taken as written: no escapes, no zone.
      {"tcp://127.0.0.%31:80",
       "error: tcp socket URI host must be an IP address"},
      {"tcp://[fe80::1%25eth0]:80",
       "error: tcp socket URI host must be an IP address"},
      {"tcp://", "error: tcp socket URI host must be an IP address"},
      {"tcp://::1:8081", "error: tcp socket URI host must be an IP address"},
      {"tcp://[127.0.0.1]:8081",
       "error: tcp socket URI host must be an IP "
       "address"},
      {"tcp://127.0.0.1:0",
       "error: tcp socket URI port must be a number "
       "from 1 to 65535"},
      {"tcp://127.0.0.1:65536",
       "error: tcp socket URI port must be a number "
       "from 1 to 65535"},
      {"tcp://127.0.0.1:99999999999",
       "error: tcp socket URI port must be a "
       "number from 1 to 65535"},
      {"tcp://127.0.0.1:80x",
       "error: tcp socket URI port must be a number "
       "from 1 to 65535"},
      {"tcp://127.0.0.1:8081/",
       "error: tcp socket URI must not include a "
       "path"},
      {"tcp://u@127.0.0.1:8081/%zz",
       "error: tcp socket URI must not include a "
       "path"},
      {"tcp://u@127.0.0.1:8081",
       "error: tcp socket URI must not include "
       "user info"},
      {"tcp:127.0.0.1:8081",
       "error: tcp socket URI must have the form "
       "tcp://IP:PORT"},
      {"tcp:", "error: tcp socket URI must have the form tcp://IP:PORT"},
      {"tcp://127.0.0.1:8081?x", "error: URI must not include query values"},
      // neither
      {"", "error: scheme must be \"unix\" or \"tcp\""},
      {"/run/spire/agent.sock", "error: scheme must be \"unix\" or \"tcp\""},
      {"http://127.0.0.1:8081", "error: scheme must be \"unix\" or \"tcp\""},
      {":unix:/a", "error: scheme must be \"unix\" or \"tcp\""},
      {"unix?:/a", "error: scheme must be \"unix\" or \"tcp\""},
  };
  for (const auto& row : rows) {
    // Names the input on failure; the compared strings alone would not, since a refusal holds just
    // the message.
    SCOPED_TRACE(row.in);
    EXPECT_EQ(parsed(row.in), row.want);
  }
}

}  // namespace
}  // namespace vantrel::spiffe
