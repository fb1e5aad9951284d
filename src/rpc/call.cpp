// One unary call: request headers and framing, and reading the response as
// gRPC's PROTOCOL-HTTP2 defines it (headers, one length-prefixed message,
// trailers; or a Trailers-Only response).
#include "rpc/call.h"

#include <nghttp2/nghttp2.h>

#include <optional>
#include <vector>

#include "base/error.h"
#include "base/trace.h"
#include "rpc/gzip.h"
#include "rpc/request.h"
#include "rpc/response_reader.h"
#include "rpc/transport.h"

namespace vantrel::rpc {
namespace {

// UnaryReader reads the response of a unary call: one message, which may
// be gzip-compressed when the request offered gzip.
class UnaryReader : public ResponseReader {
 public:
  // gzipOffered says the request offered gzip for the response.
  explicit UnaryReader(bool gzipOffered)
      : ResponseReader(/*traceHeaders=*/true, kMaxReceiveMessageSize),
        gzipOffered_(gzipOffered) {}

  bool onData(std::span<const uint8_t> data) override {
    if (finished()) return false;
    if (!finalHeadersSeen())
      return fail(Code::Internal, "received DATA before the response headers");
    while (!data.empty()) {
      if (messageComplete_)
        return fail(Code::Internal,
                    "received more than one message in a unary response");
      if (!readMessage(data)) return false;
    }
    return true;
  }

 private:
  bool acceptCompressed() override {
    // Only what grpc-accept-encoding offered is acceptable; without
    // grpc-encoding the flag is a protocol violation.
    if (encoding_.empty() || encoding_ == "identity")
      return fail(Code::Internal,
                  "compressed flag set in a message without grpc-encoding");
    if (!gzipOffered_ || encoding_ != "gzip")
      return fail(Code::Internal, "received a message compressed with \"" +
                                      encoding_ + "\", which was not offered");
    compressed_ = true;
    return true;
  }

  void finishOK() override {
    if (!messageComplete_) {
      result_ =
          std::unexpected(Failure{std::nullopt, "EOF", {}, base::Fault::None});
      return;
    }
    if (compressed_) {
      // The receive limit applies to the decompressed message too, and
      // decompression stops as soon as it would be passed.
      auto plain = gunzip(message_, kMaxReceiveMessageSize);
      if (!plain) {
        if (plain.error().kind == GunzipFailure::Kind::TooLarge) {
          fail(Code::ResourceExhausted,
               base::strprintf("received message after decompression larger "
                               "than max (%zu)",
                               kMaxReceiveMessageSize));
        } else {
          fail(Code::Internal, "failed to decompress the received message: " +
                                   plain.error().text);
        }
        return;
      }
      message_ = std::move(*plain);
    }
    result_ = std::move(message_);
  }

  bool gzipOffered_;
  bool compressed_ = false;
};

}  // namespace

CallResult unaryCall(Transport& transport, const CallOrigin& origin,
                     const base::Context& ctx, std::string_view method,
                     std::string_view request, const CallOptions& options) {
  if (auto err = ctx.err()) return std::unexpected(contextFailure(*err));
  std::string compressed;
  if (options.gzip) {
    auto packed = gzipCompress(request);
    if (!packed)
      return std::unexpected(failureWithStatus(
          Code::Internal,
          "failed to compress the request: " + packed.error().message()));
    compressed = std::move(*packed);
    request = compressed;
  }
  if (auto sized = checkRequestSize(request); !sized)
    return std::unexpected(sized.error());
  Request req(origin, ctx, method, request, options.gzip, options.metadata);

  if (base::tracing()) {
    traceRequestHeaders("call", req.headers);
    base::tracef("call: request message of %zu bytes", request.size());
  }

  UnaryReader reader(options.gzip);
  auto id = runStream(transport, ctx, req.headers, std::move(req.body), reader);
  if (!id) return std::unexpected(id.error());
  return reader.take();
}

CallResult unaryCall(ClientConn& conn, const base::Context& ctx,
                     std::string_view method, std::string_view request,
                     const CallOptions& options) {
  auto on = connCall(conn, ctx);
  if (!on) return std::unexpected(on.error());
  Transport* transport = on->transport;
  CallResult result =
      unaryCall(*transport, on->origin, ctx, method, request, options);
  if (base::tracing()) {
    if (result) {
      base::tracef("call: OK, response message of %zu bytes", result->size());
    } else {
      base::tracef("call: failed: %s",
                   base::peerText(result.error().message()).c_str());
    }
  }
  if (transport->broken()) conn.markBroken();
  return result;
}

}  // namespace vantrel::rpc
