// The alert-name table.
#include "tls/alerts.h"

#include "base/error.h"

namespace vantrel::tls {
namespace {

// alertName is the name RFC 8446 section 6 (and RFC 5246 section 7.2)
// gives a TLS alert description.
const char* alertName(int description) {
  // The names are string literals, so the returned pointer stays valid for the whole run and
  // nobody frees it.
  switch (description) {
    case 0:
      return "close_notify";
    case 10:
      return "unexpected_message";
    case 20:
      return "bad_record_mac";
    // TLS 1.3 no longer uses some codes in this table, such as 21, 30 and 60; older protocol
    // versions defined them.
    case 21:
      return "decryption_failed";
    case 22:
      return "record_overflow";
    case 30:
      return "decompression_failure";
    case 40:
      return "handshake_failure";
    case 41:
      return "no_certificate";
    case 42:
      return "bad_certificate";
    case 43:
      return "unsupported_certificate";
    case 44:
      return "certificate_revoked";
    case 45:
      return "certificate_expired";
    case 46:
      return "certificate_unknown";
    case 47:
      return "illegal_parameter";
    case 48:
      return "unknown_ca";
    case 49:
      return "access_denied";
    case 50:
      return "decode_error";
    case 51:
      return "decrypt_error";
    case 60:
      return "export_restriction";
    case 70:
      return "protocol_version";
    case 71:
      return "insufficient_security";
    case 80:
      return "internal_error";
    case 86:
      return "inappropriate_fallback";
    case 90:
      return "user_canceled";
    case 100:
      return "no_renegotiation";
    // TLS 1.3 introduced this code and 116.
    case 109:
      return "missing_extension";
    case 110:
      return "unsupported_extension";
    case 111:
      return "certificate_unobtainable";
    case 112:
      return "unrecognized_name";
    case 113:
      return "bad_certificate_status_response";
    case 114:
      return "bad_certificate_hash_value";
    case 115:
      return "unknown_psk_identity";
    case 116:
      return "certificate_required";
    case 120:
      return "no_application_protocol";
    // Numbers in the gaps, negative ones and those above 120 end here. Null tells alertText to
    // print the number instead.
    default:
      return nullptr;
  }
}

}  // namespace

// Gives a text for any int: 40 becomes "handshake_failure", while 99 matches no case and becomes
// "alert 99".
std::string alertText(int description) {
  const char* name = alertName(description);
  // The null test must come first, because building a std::string from a null pointer is undefined
  // behaviour.
  return name ? name : base::strprintf("alert %d", description);
}

}  // namespace vantrel::tls
