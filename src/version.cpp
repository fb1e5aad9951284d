// -version: the program's version and those of the libraries in it.
#include "version.h"

#include <ares.h>
#include <google/protobuf/stubs/common.h>
#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"
#include "tls/provider.h"
#include "vantrel/build_version.h"

namespace vantrel {

const char* fullVersion() { return VANTREL_FULL_VERSION; }

std::string versionText() {
  // The libraries are linked statically, so the versions their archives
  // report are the ones this binary carries. Protobuf's lite runtime has no
  // such call; its version is that of the headers it was built with, which
  // come from the same package as the archive.
  constexpr int kProtobuf = GOOGLE_PROTOBUF_VERSION;
  return base::strprintf(
      "vantrel %s\nbuilt with OpenSSL %s (%s provider), nghttp2 %s, c-ares %s, "
      "protobuf %d.%d.%d, zlib %s\n",
      fullVersion(), OpenSSL_version(OPENSSL_VERSION_STRING),
      tls::kProviderName, nghttp2_version(0)->version_str,
      ares_version(nullptr), kProtobuf / 1000000, kProtobuf / 1000 % 1000,
      kProtobuf % 1000, zlibVersion());
}

Verdict printVersion() {
  std::string text = versionText();
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return versionWriteFailedVerdict(n < 0 ? std::strerror(errno)
                                             : "nothing written");
    p += n;
    left -= static_cast<size_t>(n);
  }
  return versionPrintedVerdict();
}

}  // namespace vantrel
