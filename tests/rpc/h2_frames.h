// Test helpers for the HTTP/2 layer: server frames written byte by byte, a
// scripted byte stream that plays them to the client, and a server-side
// nghttp2 session that decodes what the client wrote.
#ifndef VANTREL_TESTS_RPC_H2_FRAMES_H_
#define VANTREL_TESTS_RPC_H2_FRAMES_H_

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/stream.h"

namespace vantrel::rpc::h2test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// frame is one HTTP/2 frame (RFC 9113 section 4.1).
inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream,
                         const std::string& payload) {
  std::string f;
  auto len = static_cast<uint32_t>(payload.size());
  f.push_back(static_cast<char>(len >> 16));
  f.push_back(static_cast<char>(len >> 8));
  f.push_back(static_cast<char>(len));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f.push_back(static_cast<char>((stream >> 24) & 0x7f));  // reserved bit
  f.push_back(static_cast<char>(stream >> 16));
  f.push_back(static_cast<char>(stream >> 8));
  f.push_back(static_cast<char>(stream));
  return f + payload;
}

// hpackInt writes an HPACK integer with a 7-bit prefix (RFC 7541 5.1).
inline void hpackInt(std::string& out, size_t n) {
  if (n < 127) {
    out.push_back(static_cast<char>(n));
    return;
  }
  out.push_back(127);
  n -= 127;
  while (n >= 128) {
    out.push_back(static_cast<char>((n % 128) | 0x80));
    n /= 128;
  }
  out.push_back(static_cast<char>(n));
}

// hpack encodes fields as literals without indexing, no Huffman coding.
inline std::string hpack(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out.push_back(0);
    hpackInt(out, name.size());
    out += name;
    hpackInt(out, value.size());
    out += value;
  }
  return out;
}

constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kEndHeaders = 0x4;

inline std::string settings() { return frame(0x4, 0, 0, ""); }
inline std::string headers(const Fields& fields, bool endStream = false) {
  return frame(0x1, kEndHeaders | (endStream ? kEndStream : 0), 1,
               hpack(fields));
}
inline std::string dataFrame(const std::string& bytes, bool endStream = false) {
  return frame(0x0, endStream ? kEndStream : 0, 1, bytes);
}
inline std::string rstStream(uint32_t code) {
  std::string p;
  for (int shift = 24; shift >= 0; shift -= 8)
    p.push_back(static_cast<char>(code >> shift));
  return frame(0x3, 0, 1, p);
}
inline std::string goaway(uint32_t lastStream) {
  return frame(0x7, 0, 0,
               std::string("\0\0\0", 3) + static_cast<char>(lastStream) +
                   std::string(4, '\0'));
}
// message is one length-prefixed gRPC message.
inline std::string message(const std::string& payload, uint8_t flag = 0) {
  std::string m(1, static_cast<char>(flag));
  auto len = static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    m.push_back(static_cast<char>(len >> shift));
  return m + payload;
}
inline std::string responseHeaders() {
  return headers({{":status", "200"}, {"content-type", "application/grpc"}});
}
inline std::string trailers(const std::string& status) {
  return headers({{"grpc-status", status}}, true);
}

// ScriptedStream plays input to the reader, chunk bytes per read, then
// reports EOF (eofAtEnd) or would-block forever; writes are kept in
// written. Its descriptor never becomes ready, so a wait on it lasts until
// its deadline.
class ScriptedStream : public base::ByteStream {
 public:
  ScriptedStream(std::string input, size_t chunk, bool eofAtEnd,
                 std::shared_ptr<std::string> written)
      : input_(std::move(input)),
        chunk_(chunk),
        eofAtEnd_(eofAtEnd),
        written_(std::move(written)),
        idle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  base::IoResult read(uint8_t* buf, size_t len) override {
    if (pos_ == input_.size())
      return eofAtEnd_ ? base::IoResult::eof()
                       : base::IoResult::wouldBlock(POLLIN);
    size_t n = std::min({len, chunk_, input_.size() - pos_});
    std::copy_n(input_.data() + pos_, n, buf);
    pos_ += n;
    return base::IoResult::done(n);
  }
  base::IoResult write(const uint8_t* buf, size_t len) override {
    written_->append(reinterpret_cast<const char*>(buf), len);
    return base::IoResult::done(len);
  }
  int fd() const override { return idle_.get(); }

 private:
  std::string input_;
  size_t pos_ = 0;
  size_t chunk_;
  bool eofAtEnd_;
  std::shared_ptr<std::string> written_;
  base::UniqueFd idle_;
};

// ClientBytes is what a server-side nghttp2 session makes of the bytes a
// client wrote: the request header fields of stream 1 in order, its body,
// and the error code of a RST_STREAM it sent (-1 for none).
struct ClientBytes {
  bool ok = false;
  Fields fields;
  std::string body;
  int64_t rstCode = -1;
};

inline ClientBytes decodeClientBytes(const std::string& bytes) {
  ClientBytes out;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* name,
              size_t nameLen, const uint8_t* value, size_t valueLen, uint8_t,
              void* ud) {
        static_cast<ClientBytes*>(ud)->fields.emplace_back(
            std::string(reinterpret_cast<const char*>(name), nameLen),
            std::string(reinterpret_cast<const char*>(value), valueLen));
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* d, size_t len,
              void* ud) {
        static_cast<ClientBytes*>(ud)->body.append(
            reinterpret_cast<const char*>(d), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* f, void* ud) {
        if (f->hd.type == NGHTTP2_RST_STREAM)
          static_cast<ClientBytes*>(ud)->rstCode = f->rst_stream.error_code;
        return 0;
      });
  nghttp2_session* server = nullptr;
  nghttp2_session_server_new(&server, cbs, &out);
  // The server's own SETTINGS go out first, so that the client's ACK of
  // the scripted SETTINGS is expected.
  nghttp2_submit_settings(server, NGHTTP2_FLAG_NONE, nullptr, 0);
  const uint8_t* unused = nullptr;
  while (nghttp2_session_mem_send(server, &unused) > 0) {
  }
  ssize_t n = nghttp2_session_mem_recv(
      server, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  out.ok = n == static_cast<ssize_t>(bytes.size());
  nghttp2_session_del(server);
  nghttp2_session_callbacks_del(cbs);
  return out;
}

}  // namespace vantrel::rpc::h2test

#endif  // VANTREL_TESTS_RPC_H2_FRAMES_H_
