// The BIO that runs OpenSSL over the program's own non-blocking ByteStream:
// bytes a proxy already delivered are read first, no write can raise
// SIGPIPE, and a stream that would block makes the TLS call return
// WANT_READ or WANT_WRITE with the events to wait for.
#ifndef VANTREL_TLS_STREAM_BIO_H_
#define VANTREL_TLS_STREAM_BIO_H_

#include <openssl/bio.h>

#include <string>

#include "base/stream.h"

namespace vantrel::tls {

// StreamIo is the BIO's view of the stream and what its last call saw. A
// BIO of streamBIOMethod() takes one as its data (BIO_set_data).
struct StreamIo {
  base::ByteStream* stream = nullptr;
  short waitEvents = 0;  // what the stream asked to wait for
  bool eof = false;
  std::string error;
};

// streamBIOMethod is the method of BIOs that read and write the StreamIo
// set as their data.
BIO_METHOD* streamBIOMethod();

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_STREAM_BIO_H_
