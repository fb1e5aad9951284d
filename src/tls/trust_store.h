// The system trust store: CA bundle files and certificate directories.
#ifndef VANTREL_TLS_TRUST_STORE_H_
#define VANTREL_TLS_TRUST_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tls/cert_pool.h"

namespace vantrel::tls {

// TrustStoreSources are the places the system trust store is read from.
struct TrustStoreSources {
  // files are bundle files, tried in order until one can be read.
  std::vector<std::string> files;
  // dirs are certificate directories, tried in order until one yields a
  // certificate.
  std::vector<std::string> dirs;
};

// trustStoreSources reads SSL_CERT_FILE and SSL_CERT_DIR: a non-empty
// SSL_CERT_FILE is the only bundle file, otherwise the five usual bundle
// locations of Linux distributions are tried; a non-empty SSL_CERT_DIR
// (one path, not a list) is the only directory, otherwise the five usual
// directories are.
TrustStoreSources trustStoreSources();

// loadTrustStore builds a trust store from sources. The first bundle file
// that can be read is added and no later one is tried. Then, of each
// directory that can be listed, every entry DIR/NAME is read and added
// (entries that cannot be read are passed over), and after the first
// directory in which some entry yielded a certificate no later one is
// tried. When nothing was added and some candidate exists but could not be
// read or listed, the store is unavailable and the first such read error is
// returned; otherwise the (possibly empty) pool is.
//
// The certificates are indexed, not parsed (CertPool::indexCertsFromPEM),
// and a file reached again (the bundle inside a directory, or a second
// link to one file) is not read again: it yields what it yielded before.
base::Result<std::shared_ptr<const CertPool>> loadTrustStore(
    const TrustStoreSources& sources);

// systemTrustStore is loadTrustStore(trustStoreSources()), run once per
// process at the first call and remembered, failure included.
const base::Result<std::shared_ptr<const CertPool>>& systemTrustStore();

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_TRUST_STORE_H_
