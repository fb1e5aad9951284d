// The BIO over a ByteStream.
#include "tls/stream_bio.h"

#include <poll.h>

#include <cstdint>
#include <mutex>

namespace vantrel::tls {
namespace {

// Makes one write attempt on the stream and may accept fewer than len bytes. The result returns as
// a count or -1, while the reason for a -1 is left in StreamIo for whoever drives the TLS call.
int bioWrite(BIO* bio, const char* buf, int len) {
  auto* io = static_cast<StreamIo*>(BIO_get_data(bio));
  // A retry flag left from an earlier call would make a hard failure now look like a mere wait.
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  base::IoResult r = io->stream->write(reinterpret_cast<const uint8_t*>(buf),
                                       static_cast<size_t>(len));
  switch (r.kind) {
    case base::IoResult::Kind::Done:
      return static_cast<int>(r.n);
    case base::IoResult::Kind::WouldBlock:
      // The stream's own choice of events wins, and POLLOUT stands in only when it gave 0.
      io->waitEvents = r.waitEvents ? r.waitEvents : POLLOUT;
      BIO_set_retry_write(bio);
      return -1;
    case base::IoResult::Kind::Eof:
      io->eof = true;
      return -1;
    case base::IoResult::Kind::Failed:
      io->error = r.error;
      return -1;
  }
  return -1;
}

int bioRead(BIO* bio, char* buf, int len) {
  auto* io = static_cast<StreamIo*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  base::IoResult r = io->stream->read(reinterpret_cast<uint8_t*>(buf),
                                      static_cast<size_t>(len));
  switch (r.kind) {
    case base::IoResult::Kind::Done:
      return static_cast<int>(r.n);
    case base::IoResult::Kind::WouldBlock:
      io->waitEvents = r.waitEvents ? r.waitEvents : POLLIN;
      BIO_set_retry_read(bio);
      return -1;
    case base::IoResult::Kind::Eof:
      io->eof = true;
      // Returning 0 without a retry flag, with eof set for BIO_CTRL_EOF, lets OpenSSL tell the end
      // of the stream from a wait.
      return 0;
    case base::IoResult::Kind::Failed:
      io->error = r.error;
      return -1;
  }
  return -1;
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
  auto* io = static_cast<StreamIo*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // Writes go straight to the stream, so nothing is held here to flush; OpenSSL takes a result
      // of 0 or less as failure.
      return 1;
    case BIO_CTRL_EOF:
      return io && io->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO not marked initialised. The StreamIo must still be
  // set before the first of them.
  BIO_set_init(bio, 1);
  return 1;
}

int bioDestroy(BIO* bio) {
  // Only the pointer is dropped: the StreamIo and its stream belong to the caller.
  BIO_set_data(bio, nullptr);
  return 1;
}

}  // namespace

BIO_METHOD* streamBIOMethod() {
  static BIO_METHOD* method = nullptr;
  static std::once_flag once;
  // Concurrent first callers wait here, so one method and one type index serve every BIO in the
  // process.
  std::call_once(once, [] {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                          "vantrel byte stream");
    BIO_meth_set_write(method, bioWrite);
    BIO_meth_set_read(method, bioRead);
    BIO_meth_set_ctrl(method, bioCtrl);
    BIO_meth_set_create(method, bioCreate);
    BIO_meth_set_destroy(method, bioDestroy);
  });
  return method;
}

}  // namespace vantrel::tls
