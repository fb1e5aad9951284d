// Error values passed up one level to the code that decides what to do.
#ifndef VANTREL_BASE_ERROR_H_
#define VANTREL_BASE_ERROR_H_

#include <cstdarg>
#include <expected>
#include <string>
#include <utility>

namespace vantrel::base {

// Cause tags the few failures that callers branch on. Callers compare the
// tag (or whole errors), never the text.
enum class Cause {
  None,
  Canceled,          // a context was cancelled
  DeadlineExceeded,  // a context's deadline passed
  Timeout,           // a wait ran into a deadline of its own (not a context)
  StreamBroken,      // a write found the stream broken (writeAll)
};

// Fault says what went wrong, for the failures of a connection that a
// person can do something about, so that the probe can say what to try
// without reading the text. It is never compared as part of an Error.
enum class Fault {
  None,
  ConnectionRefused,  // nothing listens at the address
  NoSuchFile,         // no socket file at a Unix socket's path
  BadAddress,         // an address that is not host:port
  Unresolved,         // a host name that did not resolve
  ProxyUnreachable,   // the proxy could not be reached
  ProxyRefused,       // the proxy refused the tunnel
  ProxyAuthRequired,  // the proxy refused the tunnel for want of credentials
  NotTLS,             // the server answered the TLS hello with something else
  TLSVersion,         // the server refused the TLS versions offered
  ClientCertificateWanted,  // the server wanted a client certificate
  UnknownAuthority,         // the certificate leads to no trusted certificate
  EmptyTrustStore,          // the same, and the system trust store holds none
  WrongName,                // the certificate is for another name
  Expired,                  // the certificate is outside its validity period
  TLSAnswer,                // a plaintext client was answered with TLS
  NotHTTP2,  // the server answered with something else than HTTP/2
  NoAnswer,  // the server closed the connection without a byte
};

// Error is a message text with a cause tag, and a fault where one is
// known.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, Cause cause = Cause::None)
      : message_(std::move(message)), cause_(cause) {}

  // withFault is this error with fault f.
  Error withFault(Fault f) const {
    Error e = *this;
    e.fault_ = f;
    return e;
  }

  // canceled is the reason of a cancelled context: "context canceled".
  static Error canceled() { return Error("context canceled", Cause::Canceled); }
  // deadlineExceeded is the reason of a context whose deadline passed:
  // "context deadline exceeded".
  static Error deadlineExceeded() {
    return Error("context deadline exceeded", Cause::DeadlineExceeded);
  }

  const std::string& message() const { return message_; }
  Cause cause() const { return cause_; }
  Fault fault() const { return fault_; }

  bool operator==(const Error& other) const {
    return cause_ == other.cause_ && message_ == other.message_;
  }

 private:
  std::string message_;
  Cause cause_ = Cause::None;
  Fault fault_ = Fault::None;
};

// Result is the outcome of a call that can fail.
template <class T>
using Result = std::expected<T, Error>;

// errorf formats an Error message printf-style.
Error errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// vstrprintf formats a string printf-style from a va_list; the caller
// still ends the list with va_end.
std::string vstrprintf(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));

// strprintf formats a string printf-style.
std::string strprintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// errnoText is the system's description of errnum in lower case, the form
// in which every message here embeds it ("permission denied", "connection
// reset by peer").
std::string errnoText(int errnum);

}  // namespace vantrel::base

#endif  // VANTREL_BASE_ERROR_H_
