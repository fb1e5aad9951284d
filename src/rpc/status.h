// gRPC status codes, their printed names, and the failure of a call.
#ifndef VANTREL_RPC_STATUS_H_
#define VANTREL_RPC_STATUS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::rpc {

// Code is a gRPC status code. Any uint32 value can be held: a server may
// send codes beyond the named ones.
enum class Code : uint32_t {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// codeName is the printed name of code: "OK", "Canceled", ...,
// "Unauthenticated", and "Code(N)" with N in unsigned decimal for a code
// without a name.
std::string codeName(Code code);

// Status is the outcome a server (or this layer) gives a call.
struct Status {
  Code code = Code::OK;
  std::string description;
};

// Failure is a failed call: it carries a Status, or only a text of its own
// (a call that ended OK without a response message reads "EOF").
struct Failure {
  std::optional<Status> status;
  std::string text;
  // cause says, in the trace's words, what the failure itself does not:
  // for a connection lost before the server's preface, what came instead
  // (Transport::lostCause). Empty when there is nothing to add.
  std::string cause;
  // fault is the kind of cause (Transport::lostFault).
  base::Fault fault = base::Fault::None;
  // fromServer says status is the one the server sent (grpc-status), not
  // one this side gave the call (its context, a lost connection, an answer
  // that is not gRPC's).
  bool fromServer = false;

  // message is the failure text: "rpc error: code = NAME desc = DESCRIPTION"
  // for a failure with a status (the description unchanged, possibly
  // empty), otherwise text.
  std::string message() const;
};

// failureWithStatus makes a Failure that carries code and description.
Failure failureWithStatus(Code code, std::string description);

// contextFailure is the status of a call whose context ended it with err
// (DeadlineExceeded or Canceled, err's text as the description).
Failure contextFailure(const base::Error& err);

// parseStatusCode reads a grpc-status value: one or more ASCII digits whose
// value fits in 32 bits. Anything else (a sign, spaces, an empty value, a
// value past 4294967295) gives nullopt.
std::optional<Code> parseStatusCode(std::string_view value);

// decodeStatusMessage undoes the percent-encoding of a grpc-message value
// (gRPC's PROTOCOL-HTTP2: "%" followed by two hex digits stands for one
// byte). A "%" not followed by two hex digits is kept as it is: a malformed
// message is never an error.
std::string decodeStatusMessage(std::string_view value);

// codeFromHTTPStatus maps the HTTP status of a response that carries no
// grpc-status, as gRPC's http-grpc-status-mapping does: 400 Internal, 401
// Unauthenticated, 403 PermissionDenied, 404 Unimplemented, 429, 502, 503
// and 504 Unavailable, anything else Unknown.
Code codeFromHTTPStatus(int httpStatus);

// codeFromHTTP2Error maps the error code of a RST_STREAM that ended a call,
// as gRPC's PROTOCOL-HTTP2 does: REFUSED_STREAM Unavailable, CANCEL
// Canceled, ENHANCE_YOUR_CALM ResourceExhausted, INADEQUATE_SECURITY
// PermissionDenied, the other defined codes Internal, undefined codes
// Unknown.
Code codeFromHTTP2Error(uint32_t errorCode);

// http2ErrorName is the name of an HTTP/2 error code ("CANCEL"), or
// "0xNN" for one RFC 9113 does not define.
std::string http2ErrorName(uint32_t errorCode);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_STATUS_H_
