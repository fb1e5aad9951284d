// One HTTP/2 client connection (nghttp2) over a byte stream.
#ifndef VANTREL_RPC_TRANSPORT_H_
#define VANTREL_RPC_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace vantrel::rpc {

// kMaxHeaderListSize bounds one received header block, counted as RFC 9113
// section 6.5.2 counts it (name and value lengths plus 32 per field). gRPC
// suggests 8 KiB for metadata; the margin leaves room for long messages.
inline constexpr size_t kMaxHeaderListSize = 16 * 1024;

// Header is one request header field. Names are lower case.
struct Header {
  std::string_view name;
  std::string_view value;
};

// StreamObserver receives what the server sends on one stream, in the
// order it arrives. The boolean methods return false when the observer has
// given up on the stream (it recorded a failure of its own): the stream is
// then reset with CANCEL and the observer hears nothing more.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  // onHeadersBegin starts a header block: a HEADERS frame with its
  // CONTINUATION frames.
  virtual void onHeadersBegin() = 0;
  // onHeader is one field of the current block, already validated by
  // nghttp2 (lower-case names, no connection-specific fields).
  virtual bool onHeader(std::string_view name, std::string_view value) = 0;
  // onHeadersEnd ends the block; endStream is true when the HEADERS frame
  // also ended the server's side of the stream.
  virtual bool onHeadersEnd(bool endStream) = 0;
  // onHeaderListTooLarge replaces onHeadersEnd for a block larger than
  // kMaxHeaderListSize; the stream is reset afterwards.
  virtual void onHeaderListTooLarge() = 0;
  // onData is a chunk of the response body.
  virtual bool onData(std::span<const uint8_t> data) = 0;
  // onDataEndStream reports a DATA frame that ended the server's side.
  virtual bool onDataEndStream() = 0;
  // onClose reports that the stream closed before the observer gave up;
  // errorCode is the RST_STREAM error code, or NO_ERROR (0) for a stream
  // that ended normally.
  virtual void onClose(uint32_t errorCode) = 0;
};

// Transport owns the connected stream and the nghttp2 client session on it.
// It is driven from one thread: every method waits, if at all, in poll()
// bounded by a context and a deadline.
class Transport {
 public:
  // create makes the client session over stream and queues the client
  // connection preface followed by a SETTINGS frame without parameters.
  // Nothing is written yet. prefaceDeadline is the moment by which the
  // server's own preface (its first SETTINGS frame) must have arrived; if it
  // has not, the connection is dropped. It fails only when nghttp2 cannot
  // allocate its session.
  static base::Result<std::unique_ptr<Transport>> create(
      std::unique_ptr<base::ByteStream> stream,
      base::TimePoint prefaceDeadline);

  // flush writes everything queued, waiting in poll() bounded by ctx and
  // deadline. It fails with ctx's reason, an i/o timeout, or the stream's
  // failure. After the preface is flushed the connection is READY.
  base::Result<void> flush(const base::Context& ctx, base::TimePoint deadline);

  // openStream submits a request: headers in the given order, then body as
  // DATA ending the client's side. observer hears the response until the
  // stream closes, until it gives up, or until detach(); it must outlive
  // that. Returns the stream id; fails when the connection is lost or
  // nghttp2 refuses the request.
  base::Result<int32_t> openStream(std::span<const Header> headers,
                                   std::string body, StreamObserver* observer);

  // run reads and writes until done() returns true, checking it after every
  // batch of received bytes. It fails with ctx's reason when ctx is done
  // first, and with connectionLost() when the connection ends first: EOF,
  // a failing stream, a fatal nghttp2 error, a session that will read no
  // more, a GOAWAY that leaves out an open stream, or no server preface by
  // the preface deadline. A lost connection stays lost.
  base::Result<void> run(const base::Context& ctx,
                         const std::function<bool()>& done);

  // resetStream queues RST_STREAM for id and writes what it can without
  // waiting; the observer of id is detached.
  void resetStream(int32_t id, uint32_t errorCode);

  // detach stops delivering events for stream id.
  void detach(int32_t id);

  // broken reports whether the connection was lost or closed.
  bool broken() const;

  // connectionLost is the error run() and openStream() fail with when the
  // connection is gone: "transport is closing".
  static base::Error connectionLost();

  // lostCause is, for a connection that run() found lost before the
  // server's preface arrived, what came back instead, as the trace says it
  // (describeNonHTTP2); empty otherwise.
  const std::string& lostCause() const;
  // lostFault is the fault of lostCause(): Fault::NoAnswer for nothing,
  // Fault::TLSAnswer for a TLS record, Fault::NotHTTP2 for anything else,
  // Fault::None without a cause.
  base::Fault lostFault() const;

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

// kNonHTTP2Shown is how many of a server's first bytes describeNonHTTP2
// shows when they are neither TLS nor HTTP/1.x.
inline constexpr size_t kNonHTTP2Shown = 32;

// describeNonHTTP2 says what a server sent instead of an HTTP/2 preface,
// given its first bytes: a TLS record ("the server answered with TLS: try
// -tls"), an HTTP/1.x status line ("the server speaks HTTP/1.x, not HTTP/2
// (status line \"HTTP/1.0 400 Bad request\")"), nothing ("the server sent
// nothing before closing the connection"), or other bytes ("the server
// sent bytes that are not HTTP/2: " and the first kNonHTTP2Shown of them
// quoted). Peer text in it is escaped.
std::string describeNonHTTP2(std::string_view firstBytes);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_TRANSPORT_H_
