// The system tables the probe reads: hosts(5) through hostsFileAddresses,
// services(5) through servicesFilePort, and resolv.conf as c-ares reads it
// for the probe's channel, then searchList over what it read. Input: one
// byte choosing the file, one byte n, n bytes of the name looked up, then
// the file's text. Oracles: every hosts address is an IP literal, given
// once; a search list holds the name as written exactly once, and every
// candidate extends it.
#include <ares.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/ip.h"
#include "fuzz_target.h"
#include "rpc/dns.h"
#include "rpc/dns_message.h"
#include "rpc/system_files.h"

namespace {

using namespace vantrel;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void hostsFile(std::string_view text, std::string_view name) {
  std::vector<std::string> found = rpc::hostsFileAddresses(text, name);
  for (size_t i = 0; i < found.size(); ++i) {
    if (!base::parseIP(found[i], base::ZonePolicy::Allowed))
      fail("not an IP literal", found[i]);
    if (std::find(found.begin(), found.begin() + i, found[i]) !=
        found.begin() + i)
      fail("address given twice", found[i]);
  }
}

// resolvConf has c-ares read text as resolv.conf, through a memory file's
// /proc path, and checks the search list made from it.
void resolvConf(std::string_view text, std::string_view name) {
  static int ready = ares_library_init(ARES_LIB_INIT_ALL);
  if (ready != ARES_SUCCESS) std::abort();
  base::UniqueFd file(::memfd_create("resolv.conf", MFD_CLOEXEC));
  if (file.get() < 0 || ::write(file.get(), text.data(), text.size()) !=
                            static_cast<ssize_t>(text.size()))
    std::abort();
  std::string path = "/proc/self/fd/" + std::to_string(file.get());
  ares_options options{};
  options.resolvconf_path = path.data();
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &options, ARES_OPT_RESOLVCONF) !=
      ARES_SUCCESS)
    return;
  std::string host(name);
  std::vector<std::string> names = rpc::searchList(host, channel);
  ares_destroy(channel);
  if (std::count(names.begin(), names.end(), host) != 1)
    fail("the name as written is not tried exactly once", host);
  for (const auto& n : names) {
    if (n != host && !n.starts_with(host + "."))
      fail("a candidate does not extend the name", n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t nameLen = std::min<size_t>(data[1], size - 2);
  std::string_view name(reinterpret_cast<const char*>(data) + 2, nameLen);
  std::string_view text(reinterpret_cast<const char*>(data) + 2 + nameLen,
                        size - 2 - nameLen);
  switch (data[0] % 3) {
    case 0:
      hostsFile(text, name);
      break;
    case 1:
      (void)rpc::servicesFilePort(text, name);
      break;
    default:
      resolvConf(text, name);
      break;
  }
  return 0;
}
