// A non-blocking byte stream: a socket, or a TLS session over one.
#ifndef VANTREL_BASE_STREAM_H_
#define VANTREL_BASE_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fd.h"

namespace vantrel::base {

// IoResult is the outcome of one read or write on a ByteStream.
struct IoResult {
  enum class Kind {
    Done,        // n bytes were read or written (0 only when len was 0)
    WouldBlock,  // nothing now; poll fd() for waitEvents, then try again
    Eof,         // the peer closed its side (reads only)
    Failed,      // the stream is broken; error says why
  };
  Kind kind = Kind::Done;
  size_t n = 0;
  short waitEvents = 0;  // POLLIN and/or POLLOUT, with WouldBlock
  std::string error;     // with Failed

  static IoResult done(size_t n) { return {Kind::Done, n, 0, {}}; }
  static IoResult wouldBlock(short events) {
    return {Kind::WouldBlock, 0, events, {}};
  }
  static IoResult eof() { return {Kind::Eof, 0, 0, {}}; }
  static IoResult failed(std::string error) {
    return {Kind::Failed, 0, 0, std::move(error)};
  }
};

// ByteStream is the interface every connection stage reads and writes
// through. Implementations never block and never raise SIGPIPE.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // read reads at most len bytes into buf.
  virtual IoResult read(uint8_t* buf, size_t len) = 0;
  // write writes at most len bytes from buf.
  virtual IoResult write(const uint8_t* buf, size_t len) = 0;
  // fd is the descriptor to poll after WouldBlock.
  virtual int fd() const = 0;
};

// FdStream is a ByteStream over a connected non-blocking socket. Bytes given
// to unread() are returned by read() before anything from the socket (a
// proxy may send the server's first bytes with its reply).
class FdStream : public ByteStream {
 public:
  explicit FdStream(UniqueFd fd) : fd_(std::move(fd)) {}
  IoResult read(uint8_t* buf, size_t len) override;
  IoResult write(const uint8_t* buf, size_t len) override;
  int fd() const override { return fd_.get(); }
  void unread(std::string bytes) { pending_.insert(0, bytes); }

 private:
  UniqueFd fd_;
  std::string pending_;
};

}  // namespace vantrel::base

#endif  // VANTREL_BASE_STREAM_H_
