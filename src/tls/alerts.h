// The names of TLS alerts, for messages and trace lines.
#ifndef VANTREL_TLS_ALERTS_H_
#define VANTREL_TLS_ALERTS_H_

#include <string>

namespace vantrel::tls {

// alertText is the name RFC 8446 section 6 (and RFC 5246 section 7.2)
// gives a TLS alert description ("handshake_failure"), or "alert N" for a
// description without one.
std::string alertText(int description);

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_ALERTS_H_
