// A proxy's reply to the probe's CONNECT request, through establishTunnel
// over a real socket: the reply arrives in the chunks the fuzzer chooses
// (chunked_input.h; a SOCK_SEQPACKET pair keeps each chunk one read), then
// the proxy stops sending. Oracles, against parseConnectReply of the whole
// reply:
//  - when the whole reply holds a complete 200 header, the tunnel opens and
//    every byte after the header is read back from the stream unchanged;
//  - when it holds a refusal or malformed header, the tunnel fails with
//    that same error, however the bytes were cut;
//  - when the header never ends, the tunnel fails (the proxy stopped).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/stream.h"
#include "chunked_input.h"
#include "fuzz_target.h"
#include "rpc/proxy.h"
#include "rpc/tunnel.h"

namespace {

using namespace vantrel;

// Chunks past this many go out as one last record, so that the socket
// buffer holds them all before the tunnel starts reading.
constexpr size_t kMaxRecords = 64;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<base::Context> root =
      base::Context::background().value();
  fuzz::ChunkedInput input(data, size);
  std::string whole(input.data());

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0,
                   fds) != 0)
    std::abort();
  base::UniqueFd proxy(fds[1]);
  int bufSize = 4 << 20;
  ::setsockopt(proxy.get(), SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  std::vector<std::string_view> chunks;
  while (!input.atEnd()) chunks.push_back(input.next(SIZE_MAX));
  if (chunks.size() > kMaxRecords) {
    // The chunks are consecutive pieces of the data: the last record runs
    // from its own start to the end.
    const char* from = chunks[kMaxRecords - 1].data();
    chunks[kMaxRecords - 1] = std::string_view(
        from, static_cast<size_t>(whole.size() - (from - input.data().data())));
    chunks.resize(kMaxRecords);
  }
  for (std::string_view chunk : chunks) {
    if (::send(proxy.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(chunk.size()))
      fail("socket buffer too small for the reply", "");
  }
  // The proxy is done sending: the probe reads EOF after the last chunk,
  // while its own request still finds the socket open.
  ::shutdown(proxy.get(), SHUT_WR);

  base::FdStream stream{base::UniqueFd(fds[0])};
  auto ctx = root->withTimeout(200 * base::kMillisecond);
  auto tunnel =
      rpc::establishTunnel(stream, "example.test:443", *ctx, ctx->deadline());
  auto expected = rpc::parseConnectReply(whole);

  if (expected && *expected) {
    if (!tunnel)
      fail("tunnel failed on a complete reply", tunnel.error().message());
    std::string after;
    uint8_t buf[8192];
    for (int i = 0; i < 10000; ++i) {
      auto r = stream.read(buf, sizeof buf);
      if (r.kind != base::IoResult::Kind::Done) break;
      after.append(reinterpret_cast<const char*>(buf), r.n);
    }
    if (after != whole.substr(**expected))
      fail("bytes after the header lost", after);
  } else if (!expected) {
    if (tunnel || tunnel.error() != expected.error())
      fail("tunnel disagrees with the whole reply's error",
           tunnel ? "opened" : tunnel.error().message());
  } else if (tunnel) {
    fail("tunnel opened on an incomplete reply", whole);
  }
  ctx->cancel();
  return 0;
}
