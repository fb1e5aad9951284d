// What a server sends after the client preface, fed to the probe's HTTP/2
// session (nghttp2 client) and its unary call: Transport::create, flush,
// then unaryCall for the health check, in read sizes the fuzzer chooses
// (chunked_input.h). The stream reports EOF after the last byte; the call's
// deadline and the preface deadline are short, so no input can hold the
// call past them. The answer is decoded as the probe decodes it, and the
// failure line it would print must stay one line of valid UTF-8. Bit 0x10
// of the first byte (which chunked_input.h leaves alone) makes it a -gzip
// call, which accepts and decodes a gzip-compressed answer.
#include <poll.h>
#include <sys/eventfd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/fd.h"
#include "base/quote.h"
#include "base/stream.h"
#include "chunked_input.h"
#include "fuzz_target.h"
#include "health.pb.h"
#include "rpc/call.h"
#include "rpc/transport.h"

namespace {

using namespace vantrel;

// ServerBytes plays the input to the client in its chunks, then EOF.
// Writes are taken whole and dropped. Its descriptor never becomes ready.
class ServerBytes : public base::ByteStream {
 public:
  ServerBytes(const uint8_t* data, size_t size, int idleFd)
      : input_(data, size), idleFd_(idleFd) {}
  base::IoResult read(uint8_t* buf, size_t len) override {
    if (input_.atEnd()) return base::IoResult::eof();
    std::string_view chunk = input_.next(len);
    std::copy(chunk.begin(), chunk.end(), buf);
    return base::IoResult::done(chunk.size());
  }
  base::IoResult write(const uint8_t*, size_t len) override {
    return base::IoResult::done(len);
  }
  int fd() const override { return idleFd_; }

 private:
  fuzz::ChunkedInput input_;
  int idleFd_;
};

// The request the probe sends for the default (empty) service name.
constexpr std::string_view kRequest = "";
constexpr base::Duration kLimit = 200 * base::kMillisecond;

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::UniqueFd idle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  static std::shared_ptr<base::Context> root =
      base::Context::background().value();

  auto transport = rpc::Transport::create(
      std::make_unique<ServerBytes>(data, size, idle.get()),
      base::monotonicNow() + kLimit);
  if (!transport) std::abort();  // only fails without memory
  auto ctx = root->withTimeout(kLimit);
  if ((*transport)->flush(*ctx, ctx->deadline())) {
    const rpc::CallOrigin origin{"http", "example.test:50051",
                                 "vantrel vantrel-rpc/0.2.0"};
    rpc::CallOptions options;
    options.gzip = size > 0 && (data[0] & 0x10) != 0;
    rpc::CallResult answer =
        rpc::unaryCall(**transport, origin, *ctx,
                       "/grpc.health.v1.Health/Check", kRequest, options);
    // FUZZ_SHOW=1 prints each outcome, for checking what seeds reach.
    static const bool show = std::getenv("FUZZ_SHOW") != nullptr;
    if (answer) {
      grpc::health::v1::HealthCheckResponse response;
      bool parsed = response.ParseFromString(*answer);
      if (show) {
        std::fprintf(stderr, "  answer: %s status %d\n",
                     parsed ? "parsed" : "not protobuf",
                     static_cast<int>(response.status()));
      }
    } else {
      std::string line = base::escapeControls(answer.error().message());
      if (show) std::fprintf(stderr, "  failure: %s\n", line.c_str());
      if (hasControl(line) || !base::isValidUTF8(line)) {
        std::fprintf(stderr, "failure line not escaped: %s\n", line.c_str());
        std::abort();
      }
    }
  }
  ctx->cancel();
  return 0;
}
