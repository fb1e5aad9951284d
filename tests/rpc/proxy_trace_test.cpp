// The proxy choice as -trace shows it: which variable named which proxy,
// or why the address goes direct, and never a password from the value.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/trace.h"
#include "rpc/proxy.h"

namespace vantrel::rpc {
namespace {

using Env = std::map<std::string, std::string>;

// tracedChoice is the event text proxyFor traces for address under env,
// without the "trace: +T " prefix.
std::string tracedChoice(const Env& env, const std::string& address) {
  EnvLookup lookup = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  std::string out;
  {
    base::TraceSession tracing;
    testing::internal::CaptureStderr();
    (void)proxyFor(readEndpoint(address), lookup);
    out = testing::internal::GetCapturedStderr();
  }
  size_t ms = out.find("ms ");
  if (!out.starts_with("trace: +") || ms == std::string::npos) return out;
  return out.substr(ms + 3);
}

TEST(ProxyTrace, SaysWhichProxyOrWhyNone) {
  struct {
    const char* why;
    Env env;
    std::string address;
    std::string want;
  } rows[] = {
      {"nothing set",
       {},
       "a.test:443",
       "proxy for \"a.test:443\": none (no proxy variable set)\n"},
      {"HTTPS_PROXY with a password",
       {{"HTTPS_PROXY", "http://user:pw0rd@proxy.test:3128"}},
       "a.test:443",
       "proxy for \"a.test:443\": \"proxy.test:3128\" from HTTPS_PROXY (its "
       "user info is not sent)\n"},
      {"an empty HTTPS_PROXY does not count",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "proxy.test"}},
       "a.test:443",
       "proxy for \"a.test:443\": \"proxy.test:80\" from https_proxy\n"},
      {"HTTP_PROXY as the fallback",
       {{"HTTP_PROXY", "proxy.test:8080"}},
       "a.test:443",
       "proxy for \"a.test:443\": \"proxy.test:8080\" from HTTP_PROXY\n"},
      {"loopback",
       {{"HTTPS_PROXY", "proxy.test"}},
       "127.0.0.1:50051",
       "proxy for \"127.0.0.1:50051\": none (loopback address)\n"},
      {"localhost",
       {{"HTTPS_PROXY", "proxy.test"}},
       "localhost:50051",
       "proxy for \"localhost:50051\": none (localhost)\n"},
      {"NO_PROXY domain",
       {{"HTTPS_PROXY", "proxy.test"}, {"NO_PROXY", "other.test,.test"}},
       "a.test:443",
       "proxy for \"a.test:443\": none (excluded by NO_PROXY)\n"},
      {"NO_PROXY *",
       {{"HTTPS_PROXY", "proxy.test"}, {"no_proxy", "*"}},
       "a.test:443",
       "proxy for \"a.test:443\": none (NO_PROXY is *)\n"},
      {"CGI",
       {{"HTTP_PROXY", "proxy.test"}, {"REQUEST_METHOD", "GET"}},
       "a.test:443",
       "proxy for \"a.test:443\": refusing HTTP_PROXY with a CGI request "
       "(REQUEST_METHOD is set)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    std::string got = tracedChoice(row.env, row.address);
    EXPECT_EQ(got, row.want);
    EXPECT_EQ(got.find("pw0rd"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel::rpc
