// gRPC status codes, their names and the mappings from HTTP outcomes.
#include "rpc/status.h"

#include <nghttp2/nghttp2.h>

#include <array>

#include "base/ascii.h"
#include "base/error.h"

namespace vantrel::rpc {
namespace {

// Indexed by the numeric value of Code, so the order must match the enum in status.h: 17 names for
// the values 0 to 16.
constexpr std::array<const char*, 17> kCodeNames = {
    "OK",
    "Canceled",
    "Unknown",
    "InvalidArgument",
    "DeadlineExceeded",
    "NotFound",
    "AlreadyExists",
    "PermissionDenied",
    "ResourceExhausted",
    "FailedPrecondition",
    "Aborted",
    "OutOfRange",
    "Unimplemented",
    "Internal",
    "Unavailable",
    "DataLoss",
    "Unauthenticated",
};

// The names of the error codes of RFC 9113 section 7, indexed by value
// (NGHTTP2_NO_ERROR to NGHTTP2_HTTP_1_1_REQUIRED).
constexpr std::array<const char*, NGHTTP2_HTTP_1_1_REQUIRED + 1>
    kHTTP2ErrorNames = {
        "NO_ERROR",
        "PROTOCOL_ERROR",
        "INTERNAL_ERROR",
        "FLOW_CONTROL_ERROR",
        "SETTINGS_TIMEOUT",
        "STREAM_CLOSED",
        "FRAME_SIZE_ERROR",
        "REFUSED_STREAM",
        "CANCEL",
        "COMPRESSION_ERROR",
        "CONNECT_ERROR",
        "ENHANCE_YOUR_CALM",
        "INADEQUATE_SECURITY",
        "HTTP_1_1_REQUIRED",
};

}  // namespace

std::string codeName(Code code) {
  auto n = static_cast<uint32_t>(code);
  // The enum may hold a value outside its named ones, so the bound is checked before indexing: 16
  // gives "Unauthenticated", 17 gives "Code(17)".
  if (n < kCodeNames.size()) return kCodeNames[n];
  return base::strprintf("Code(%u)", n);
}

std::string Failure::message() const {
  if (!status) return text;
  // Concatenated, not formatted: a description may hold NUL bytes.
  return "rpc error: code = " + codeName(status->code) +
         " desc = " + status->description;
}

Failure failureWithStatus(Code code, std::string description) {
  // The fields are set by position, so this follows the member order of Failure. fromServer is
  // left out and stays false; code that passes on a status sent by the server has to set it
  // itself.
  return Failure{
      Status{code, std::move(description)}, {}, {}, base::Fault::None};
}

Failure contextFailure(const base::Error& err) {
  // Any cause other than DeadlineExceeded counts as Canceled.
  Code code = err.cause() == base::Cause::DeadlineExceeded
                  ? Code::DeadlineExceeded
                  : Code::Canceled;
  return failureWithStatus(code, err.message());
}

std::optional<Code> parseStatusCode(std::string_view value) {
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (!base::isDigitASCII(c)) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so n is at most 4294967295 before the next multiplication and the
    // 64-bit sum cannot wrap, however long the value. Leading zeros are accepted: "007" is 7.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<Code>(n);
}

std::string decodeStatusMessage(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // Both digits must lie inside value: "%41" at the end is decoded, while "%4" there is copied
    // as it stands.
    if (value[i] == '%' && i + 2 < value.size()) {
      int hi = base::hexDigitValue(value[i + 1]);
      int lo = base::hexDigitValue(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own increment this passes all three characters, so a decoded "%" is not
        // read again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

Code codeFromHTTPStatus(int httpStatus) {
  switch (httpStatus) {
    case 400:
      return Code::Internal;
    case 401:
      return Code::Unauthenticated;
    case 403:
      return Code::PermissionDenied;
    case 404:
      return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::Unavailable;
    // This includes 200: a success status without a grpc-status is still no gRPC outcome.
    default:
      return Code::Unknown;
  }
}

Code codeFromHTTP2Error(uint32_t errorCode) {
  switch (errorCode) {
    case NGHTTP2_REFUSED_STREAM:  // the server did no work; safe to retry
      return Code::Unavailable;
    case NGHTTP2_CANCEL:
      return Code::Canceled;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return Code::ResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY:
      return Code::PermissionDenied;
    default:
      // The name table doubles as the list of defined codes: 0 to 13 give Internal, even NO_ERROR,
      // and 14 upwards Unknown.
      return errorCode < kHTTP2ErrorNames.size() ? Code::Internal
                                                 : Code::Unknown;
  }
}

std::string http2ErrorName(uint32_t errorCode) {
  if (errorCode < kHTTP2ErrorNames.size()) return kHTTP2ErrorNames[errorCode];
  return base::strprintf("0x%x", errorCode);
}

}  // namespace vantrel::rpc
