// One HTTP/2 client connection (nghttp2) over a byte stream.
#ifndef VANTREL_RPC_TRANSPORT_H_
#define VANTREL_RPC_TRANSPORT_H_

#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace vantrel::rpc {

// Transport owns the connected stream and the nghttp2 client session on it.
class Transport {
 public:
  // create makes the client session over stream and queues the client
  // connection preface followed by a SETTINGS frame without parameters.
  // Nothing is written yet. prefaceDeadline is the moment by which the
  // server's own preface (its first SETTINGS frame) must have arrived; if it
  // has not, the connection is dropped.
  static base::Result<std::unique_ptr<Transport>> create(
      std::unique_ptr<base::ByteStream> stream,
      base::TimePoint prefaceDeadline);

  // flush writes everything queued, waiting in poll() bounded by ctx and
  // deadline. It fails with ctx's reason, an i/o timeout, or the stream's
  // failure. After the preface is flushed the connection is READY.
  base::Result<void> flush(const base::Context& ctx, base::TimePoint deadline);

  // close shuts the connection; no GOAWAY is sent.
  void close();

  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

 private:
  Transport() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_TRANSPORT_H_
