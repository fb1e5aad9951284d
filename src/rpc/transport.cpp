// One HTTP/2 client connection: an nghttp2 client session whose bytes this
// unit moves itself, in a poll() loop bounded by a context.
#include "rpc/transport.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "base/quote.h"
#include "base/trace.h"
#include "base/wait.h"

namespace vantrel::rpc {
namespace {

// Bytes taken from nghttp2 before they are written; nghttp2 keeps the rest
// queued (and ends the session when a peer makes that queue grow without
// reading, its max_outbound_ack guard).
constexpr size_t kMaxPendingOutput = 64 * 1024;
// Reads per turn of the loop, so that a peer that never stops sending
// cannot keep the loop from its deadline and completion checks.
constexpr int kReadsPerTurn = 8;
constexpr size_t kReadChunk = 16 * 1024;
// The server's first bytes kept until its preface arrives, so that a
// connection lost before it can say what came instead: enough for an
// HTTP/1.x status line.
constexpr size_t kFirstBytesKept = 256;

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const {
    nghttp2_session_callbacks_del(c);
  }
};
struct OptionDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};

// isTLSRecord reports whether bytes start like a TLS record: its content
// type (change_cipher_spec, alert, handshake or application_data: 20 to
// 23), then the major version 3 (RFC 8446 section 5.1).
bool isTLSRecord(std::string_view bytes) {
  return bytes.size() >= 2 && bytes[0] >= 20 && bytes[0] <= 23 && bytes[1] == 3;
}

// sessionFailed is the failure of a session that nghttp2 can no longer
// serialise frames for.
base::Error sessionFailed() { return base::Error("http2: session failed"); }

}  // namespace

struct Transport::Impl {
  // One request stream: its body (read by nghttp2 as DATA) and observer.
  struct Stream {
    int32_t id = 0;
    StreamObserver* observer = nullptr;
    std::string body;
    size_t bodyOffset = 0;
    size_t headerBytes = 0;
  };

  std::unique_ptr<base::ByteStream> stream;
  std::unique_ptr<nghttp2_session, SessionDeleter> session;
  base::TimePoint prefaceDeadline = base::kNoDeadline;
  bool prefaceReceived = false;
  std::string firstBytes;  // kept while the preface is awaited
  std::string lostCause;
  base::Fault lostFault = base::Fault::None;
  bool lost = false;
  bool goaway = false;
  int32_t goawayLastStreamID = 0;
  std::map<int32_t, std::unique_ptr<Stream>> streams;

  std::vector<uint8_t> out;
  size_t outOffset = 0;
  short readWait = POLLIN;
  short writeWait = POLLOUT;
  bool readable = true;

  Stream* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // giveUp detaches the observer and resets the stream with CANCEL, as a
  // client does when it abandons a call (gRPC's PROTOCOL-HTTP2).
  void giveUp(Stream& s) {
    s.observer = nullptr;
    nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, s.id,
                              NGHTTP2_CANCEL);
  }

  void markLost() {
    lost = true;
    stream.reset();
  }

  // loseConnection marks the connection lost under run(), saying first
  // what the server sent when that was no HTTP/2 preface.
  void loseConnection() {
    if (!lost && !prefaceReceived && lostCause.empty()) {
      lostCause = describeNonHTTP2(firstBytes);
      lostFault = firstBytes.empty()        ? base::Fault::NoAnswer
                  : isTLSRecord(firstBytes) ? base::Fault::TLSAnswer
                                            : base::Fault::NotHTTP2;
      if (base::tracing()) base::tracef("http2: %s", lostCause.c_str());
    }
    markLost();
  }

  // fillOut takes serialized frames from nghttp2 once the previous ones are
  // written. False when the session failed.
  bool fillOut() {
    if (outOffset < out.size()) return true;
    out.clear();
    outOffset = 0;
    while (out.size() < kMaxPendingOutput) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session.get(), &data);
      if (n < 0) return false;
      if (n == 0) break;
      out.insert(out.end(), data, data + n);
    }
    return true;
  }

  enum class Io { Progress, Blocked, Failed };

  // writeSome writes queued bytes until the stream would block. It fails
  // when the session or the stream does.
  base::Result<Io> writeSome() {
    bool progress = false;
    for (;;) {
      if (!fillOut()) return std::unexpected(sessionFailed());
      if (outOffset == out.size()) return progress ? Io::Progress : Io::Blocked;
      base::IoResult r =
          stream->write(out.data() + outOffset, out.size() - outOffset);
      switch (r.kind) {
        case base::IoResult::Kind::Done:
          outOffset += r.n;
          progress = true;
          break;
        case base::IoResult::Kind::WouldBlock:
          writeWait = r.waitEvents;
          return progress ? Io::Progress : Io::Blocked;
        case base::IoResult::Kind::Eof:
        case base::IoResult::Kind::Failed:
          return std::unexpected(
              base::Error(r.error.empty() ? "write: EOF" : r.error));
      }
    }
  }

  // readSome feeds received bytes to nghttp2 until the stream would block,
  // done() holds, or the turn's share of reads is used up.
  Io readSome(const std::function<bool()>& done) {
    uint8_t buf[kReadChunk];
    bool progress = false;
    for (int i = 0; i < kReadsPerTurn; ++i) {
      base::IoResult r = stream->read(buf, sizeof buf);
      switch (r.kind) {
        case base::IoResult::Kind::Done: {
          if (!prefaceReceived && firstBytes.size() < kFirstBytesKept)
            firstBytes.append(
                reinterpret_cast<const char*>(buf),
                std::min(r.n, kFirstBytesKept - firstBytes.size()));
          ssize_t rv = nghttp2_session_mem_recv(session.get(), buf, r.n);
          if (rv < 0) {
            if (base::tracing())
              base::tracef("http2: %s", nghttp2_strerror(static_cast<int>(rv)));
            return Io::Failed;
          }
          progress = true;
          if (done()) return Io::Progress;
          break;
        }
        case base::IoResult::Kind::WouldBlock:
          readWait = r.waitEvents;
          readable = false;
          return progress ? Io::Progress : Io::Blocked;
        case base::IoResult::Kind::Eof:
        case base::IoResult::Kind::Failed:
          if (base::tracing())
            base::tracef("http2: connection ended: %s",
                         r.kind == base::IoResult::Kind::Eof
                             ? "EOF"
                             : base::peerText(r.error).c_str());
          // Frames nghttp2 queued for what it already read (a reset of a
          // malformed response) settle the stream once they are taken.
          fillOut();
          return Io::Failed;
      }
    }
    return Io::Progress;
  }

  static Impl* self(void* userData) { return static_cast<Impl*>(userData); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame,
                            void* userData) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = self(userData)->find(frame->hd.stream_id);
    if (!s || !s->observer) return 0;
    s->headerBytes = 0;
    s->observer->onHeadersBegin();
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame,
                      const uint8_t* name, size_t nameLen, const uint8_t* value,
                      size_t valueLen, uint8_t, void* userData) {
    // PUSH_PROMISE fields belong to the promised stream, not to ours.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Impl* impl = self(userData);
    Stream* s = impl->find(frame->hd.stream_id);
    if (!s || !s->observer) return 0;
    s->headerBytes += nameLen + valueLen + 32;
    if (s->headerBytes > kMaxHeaderListSize) {
      s->observer->onHeaderListTooLarge();
      impl->giveUp(*s);
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), nameLen);
    std::string_view v(reinterpret_cast<const char*>(value), valueLen);
    if (!s->observer->onHeader(n, v)) impl->giveUp(*s);
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame,
                         void* userData) {
    Impl* impl = self(userData);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !impl->prefaceReceived) {
          impl->prefaceReceived = true;
          if (base::tracing())
            base::tracef(
                "http2: server preface received (SETTINGS with %zu "
                "parameter%s)",
                frame->settings.niv, frame->settings.niv == 1 ? "" : "s");
        }
        return 0;
      case NGHTTP2_GOAWAY:
        impl->goaway = true;
        impl->goawayLastStreamID = frame->goaway.last_stream_id;
        if (base::tracing())
          base::tracef(
              "http2: GOAWAY received, last stream %d, error code %u%s%s",
              frame->goaway.last_stream_id, frame->goaway.error_code,
              frame->goaway.opaque_data_len > 0 ? ", debug data: " : "",
              base::peerText(std::string_view(reinterpret_cast<const char*>(
                                                  frame->goaway.opaque_data),
                                              frame->goaway.opaque_data_len))
                  .c_str());
        return 0;
      case NGHTTP2_RST_STREAM:
        if (base::tracing())
          base::tracef("http2: RST_STREAM received on stream %d, error code %u",
                       frame->hd.stream_id, frame->rst_stream.error_code);
        return 0;
      case NGHTTP2_HEADERS: {
        Stream* s = impl->find(frame->hd.stream_id);
        if (!s || !s->observer) return 0;
        bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        if (!s->observer->onHeadersEnd(end)) impl->giveUp(*s);
        return 0;
      }
      case NGHTTP2_DATA: {
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
        Stream* s = impl->find(frame->hd.stream_id);
        if (!s || !s->observer) return 0;
        if (!s->observer->onDataEndStream()) impl->giveUp(*s);
        return 0;
      }
      default:
        return 0;
    }
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t streamID,
                         const uint8_t* data, size_t len, void* userData) {
    Impl* impl = self(userData);
    Stream* s = impl->find(streamID);
    if (!s || !s->observer) return 0;
    if (!s->observer->onData(std::span<const uint8_t>(data, len)))
      impl->giveUp(*s);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t streamID,
                           uint32_t errorCode, void* userData) {
    Impl* impl = self(userData);
    auto it = impl->streams.find(streamID);
    if (it == impl->streams.end()) return 0;
    StreamObserver* observer = it->second->observer;
    impl->streams.erase(it);
    if (!observer) return 0;
    // A GOAWAY that leaves our stream out means the server is going away
    // without having processed it: the connection is lost for this call.
    if (impl->goaway && streamID > impl->goawayLastStreamID) {
      impl->lost = true;
      return 0;
    }
    observer->onClose(errorCode);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf,
                          size_t length, uint32_t* dataFlags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    size_t n = std::min(length, s->body.size() - s->bodyOffset);
    if (n > 0) std::memcpy(buf, s->body.data() + s->bodyOffset, n);
    s->bodyOffset += n;
    if (s->bodyOffset == s->body.size()) *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

Transport::~Transport() = default;

base::Error Transport::connectionLost() {
  return base::Error("transport is closing");
}

base::Result<std::unique_ptr<Transport>> Transport::create(
    std::unique_ptr<base::ByteStream> stream, base::TimePoint prefaceDeadline) {
  std::unique_ptr<Transport> t(new Transport());
  t->impl_ = std::make_unique<Impl>();
  Impl& impl = *t->impl_;
  impl.stream = std::move(stream);
  impl.prefaceDeadline = prefaceDeadline;

  nghttp2_session_callbacks* rawCallbacks = nullptr;
  if (nghttp2_session_callbacks_new(&rawCallbacks) != 0)
    return std::unexpected(base::Error("http2: out of memory"));
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(
      rawCallbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      rawCallbacks, &Impl::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(rawCallbacks,
                                                   &Impl::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(rawCallbacks,
                                                       &Impl::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(rawCallbacks,
                                                            &Impl::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(rawCallbacks,
                                                         &Impl::onStreamClose);

  // nghttp2's defaults stay: HTTP messaging validation on, its limits on
  // CONTINUATION frames, SETTINGS entries and queued ACKs. No pings of our
  // own are ever submitted.
  nghttp2_option* rawOption = nullptr;
  if (nghttp2_option_new(&rawOption) != 0)
    return std::unexpected(base::Error("http2: out of memory"));
  std::unique_ptr<nghttp2_option, OptionDeleter> option(rawOption);

  nghttp2_session* session = nullptr;
  if (nghttp2_session_client_new2(&session, rawCallbacks, &impl, rawOption) !=
      0)
    return std::unexpected(base::Error("http2: out of memory"));
  impl.session.reset(session);
  // The connection preface: the 24-byte magic, which nghttp2 sends itself,
  // and a SETTINGS frame without parameters (RFC 9113 section 3.4).
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0) != 0)
    return std::unexpected(base::Error("http2: out of memory"));
  return t;
}

base::Result<void> Transport::flush(const base::Context& ctx,
                                    base::TimePoint deadline) {
  Impl& impl = *impl_;
  for (;;) {
    if (impl.lost) return std::unexpected(connectionLost());
    if (!impl.fillOut()) {
      impl.markLost();
      return std::unexpected(sessionFailed());
    }
    if (impl.outOffset < impl.out.size()) {
      auto wrote = base::writeAll(*impl.stream,
                                  std::span(impl.out).subspan(impl.outOffset),
                                  ctx, deadline);
      if (!wrote) {
        if (wrote.error().cause() != base::Cause::StreamBroken)
          return std::unexpected(wrote.error());
        impl.markLost();
        return std::unexpected(base::Error(wrote.error().message()));
      }
      impl.outOffset = impl.out.size();
      continue;
    }
    if (!nghttp2_session_want_write(impl.session.get())) return {};
    // nghttp2 has more to send but handed nothing over yet.
    auto r = base::waitFd(impl.stream->fd(), impl.writeWait, ctx, deadline);
    if (!r) return std::unexpected(r.error());
  }
}

base::Result<int32_t> Transport::openStream(std::span<const Header> headers,
                                            std::string body,
                                            StreamObserver* observer) {
  Impl& impl = *impl_;
  if (impl.lost) return std::unexpected(connectionLost());
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size());
  for (const Header& h : headers) {
    nva.push_back(nghttp2_nv{
        const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(h.name.data())),
        const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(h.value.data())),
        h.name.size(), h.value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  auto s = std::make_unique<Impl::Stream>();
  s->observer = observer;
  s->body = std::move(body);
  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = &Impl::readBody;
  int32_t id = nghttp2_submit_request(impl.session.get(), nullptr, nva.data(),
                                      nva.size(), &provider, nullptr);
  if (id < 0)
    return std::unexpected(
        base::errorf("http2: cannot submit request: %s", nghttp2_strerror(id)));
  s->id = id;
  impl.streams.emplace(id, std::move(s));
  return id;
}

base::Result<void> Transport::run(const base::Context& ctx,
                                  const std::function<bool()>& done) {
  Impl& impl = *impl_;
  for (;;) {
    if (done()) return {};
    if (impl.lost) return std::unexpected(connectionLost());
    if (auto err = ctx.err()) return std::unexpected(*err);
    base::TimePoint waitUntil = base::kNoDeadline;
    if (!impl.prefaceReceived) {
      if (base::monotonicNow() >= impl.prefaceDeadline) {
        if (base::tracing())
          base::tracef(
              "http2: the server's preface (its SETTINGS frame) did not "
              "arrive by the attempt's deadline; dropping the connection");
        impl.markLost();
        continue;
      }
      waitUntil = impl.prefaceDeadline;
    }

    auto wrote = impl.writeSome();
    if (!wrote) {
      impl.loseConnection();
      continue;
    }
    // A session that will read no more (it sent or received a GOAWAY that
    // ends it) can never complete the call.
    if (!nghttp2_session_want_read(impl.session.get())) {
      if (done()) return {};
      impl.loseConnection();
      continue;
    }
    Impl::Io got = Impl::Io::Blocked;
    if (impl.readable) {
      got = impl.readSome(done);
      if (got == Impl::Io::Failed) {
        if (done()) return {};
        impl.loseConnection();
        continue;
      }
    }
    if (*wrote == Impl::Io::Progress || got == Impl::Io::Progress) continue;

    short events = impl.readWait;
    bool pendingOut = impl.outOffset < impl.out.size();
    if (pendingOut) events = static_cast<short>(events | impl.writeWait);
    pollfd p{impl.stream->fd(), events, 0};
    auto r = base::waitFds(std::span<pollfd>(&p, 1), ctx, waitUntil);
    if (!r) {
      if (r.error().cause() == base::Cause::Timeout) continue;
      if (ctx.err()) return std::unexpected(r.error());
      impl.loseConnection();
      continue;
    }
    if (p.revents & (impl.readWait | POLLHUP | POLLERR)) impl.readable = true;
  }
}

void Transport::resetStream(int32_t id, uint32_t errorCode) {
  Impl& impl = *impl_;
  Impl::Stream* s = impl.find(id);
  if (s) s->observer = nullptr;
  if (impl.lost) return;
  nghttp2_submit_rst_stream(impl.session.get(), NGHTTP2_FLAG_NONE, id,
                            errorCode);
  // Best effort: whatever the socket takes now; nothing waits for it.
  if (!impl.writeSome()) impl.markLost();
}

void Transport::detach(int32_t id) {
  if (Impl::Stream* s = impl_->find(id)) s->observer = nullptr;
}

bool Transport::broken() const { return impl_->lost; }

const std::string& Transport::lostCause() const { return impl_->lostCause; }

base::Fault Transport::lostFault() const { return impl_->lostFault; }

std::string describeNonHTTP2(std::string_view firstBytes) {
  if (firstBytes.empty())
    return "the server sent nothing before closing the connection";
  if (isTLSRecord(firstBytes)) return "the server answered with TLS: try -tls";
  if (firstBytes.starts_with("HTTP/1.")) {
    std::string_view line =
        firstBytes.substr(0, firstBytes.find_first_of("\r\n"));
    return "the server speaks HTTP/1.x, not HTTP/2 (status line " +
           base::quote(line) + ")";
  }
  return "the server sent bytes that are not HTTP/2: " +
         base::quote(firstBytes.substr(0, kNonHTTP2Shown));
}

void Transport::close() { impl_->markLost(); }

}  // namespace vantrel::rpc
