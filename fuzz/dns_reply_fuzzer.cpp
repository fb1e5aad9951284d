// A name server's reply to each kind of query the probe sends (A, AAAA,
// SRV, TXT), through the functions the resolver runs on it: replyStatus,
// then parseAddresses, parseSRVTargets or parseServiceConfig. Input: one
// byte choosing the kind, one byte n, n bytes of a name, then the reply.
// The name goes through encodeQuery, whose question must read back as the
// name; every address a reply yields must be an IP literal in canonical
// form.
#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "rpc/dns_message.h"

namespace {

using namespace vantrel;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// checkQuery reads the question of an encoded query back and compares it
// with the name it was made for.
void checkQuery(std::string_view name, int type, const std::string& q) {
  if (q.size() < 12 + 1 + 4 || q[0] != '\x12' || q[1] != '\x34')
    fail("query header", q);
  std::string back;
  size_t pos = 12;
  while (pos < q.size() && q[pos] != '\0') {
    size_t len = static_cast<unsigned char>(q[pos]);
    if (len == 0 || len > 63 || pos + 1 + len > q.size()) fail("label", q);
    if (!back.empty()) back.push_back('.');
    back.append(q, pos + 1, len);
    pos += 1 + len;
  }
  if (pos + 5 != q.size()) fail("question length", q);
  unsigned qtype = static_cast<unsigned char>(q[pos + 1]) << 8 |
                   static_cast<unsigned char>(q[pos + 2]);
  if (qtype != static_cast<unsigned>(type)) fail("question type", q);
  if (name.ends_with('.')) name.remove_suffix(1);
  if (back != name) fail("question name", back);
}

void checkAddress(const std::string& text, int family) {
  unsigned char buf[16];
  char canonical[INET6_ADDRSTRLEN];
  if (inet_pton(family, text.c_str(), buf) != 1 ||
      inet_ntop(family, buf, canonical, sizeof canonical) == nullptr ||
      text != canonical)
    fail("address text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr int kTypes[] = {ns_t_a, ns_t_aaaa, ns_t_srv, ns_t_txt};
  int type = kTypes[data[0] % 4];
  size_t nameLen = std::min<size_t>(data[1], size - 2);
  std::string_view name(reinterpret_cast<const char*>(data) + 2, nameLen);
  // The reply in a block of its own, so that a read past it is caught.
  size_t replyLen = size - 2 - nameLen;
  std::vector<unsigned char> reply(data + 2 + nameLen, data + size);
  const unsigned char* abuf = replyLen ? reply.data() : nullptr;
  int alen = static_cast<int>(replyLen);

  if (auto q = rpc::encodeQuery(name, type, 0x1234)) checkQuery(name, type, *q);

  if (rpc::replyStatus(abuf, alen) != ARES_SUCCESS) return 0;
  switch (type) {
    case ns_t_a:
    case ns_t_aaaa: {
      int family = type == ns_t_a ? AF_INET : AF_INET6;
      std::vector<std::string> out;
      int status = rpc::parseAddresses(abuf, alen, family, out);
      if ((status == ARES_SUCCESS) == out.empty())
        fail("status and addresses disagree", "");
      for (const auto& a : out) checkAddress(a, family);
      break;
    }
    case ns_t_srv: {
      std::vector<rpc::SRVTarget> out;
      rpc::parseSRVTargets(abuf, alen, out);
      break;
    }
    default: {
      std::optional<std::string> config;
      rpc::parseServiceConfig(abuf, alen, config);
      break;
    }
  }
  return 0;
}
