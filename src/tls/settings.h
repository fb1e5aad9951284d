// TLS client settings.
#ifndef VANTREL_TLS_SETTINGS_H_
#define VANTREL_TLS_SETTINGS_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::tls {

class KeyPair;
class CertPool;
struct SPIFFETrust;

// The protocol versions as the TLS record layer numbers them (and as
// OpenSSL's TLS1_VERSION and its neighbours do).
inline constexpr int kTLS10 = 0x0301;
inline constexpr int kTLS11 = 0x0302;
inline constexpr int kTLS12 = 0x0303;
inline constexpr int kTLS13 = 0x0304;

// VersionRange is the span of protocol versions a client offers, both ends
// included; by default TLS 1.0 to 1.2.
struct VersionRange {
  int min = kTLS10;
  int max = kTLS12;
};

// Settings are the TLS client settings a handshake runs with.
struct Settings {
  // certificates holds the client certificate chains with their keys.
  std::vector<std::shared_ptr<const KeyPair>> certificates;
  // roots, when set, are the only trusted certificates; otherwise the
  // system trust store is used.
  std::shared_ptr<const CertPool> roots;
  // insecureSkipVerify skips chain validation and the name match.
  bool insecureSkipVerify = false;
  // serverName is the expected server name; empty derives it from the
  // connection's authority.
  std::string serverName;
  // spiffe, when set, verifies the server by its SPIFFE ID against these
  // bundles instead of by serverName (still sent as SNI) against roots.
  std::shared_ptr<const SPIFFETrust> spiffe;
  // nextProtos are the offered application protocols (ALPN).
  std::vector<std::string> nextProtos;
  // versions are the protocol versions offered.
  VersionRange versions;
};

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_SETTINGS_H_
