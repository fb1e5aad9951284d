// The system trust store, read by the program's own rules rather than
// OpenSSL's default verify paths (which use other locations and read
// SSL_CERT_DIR as a list).
#include "tls/trust_store.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "base/file.h"

namespace vantrel::tls {
namespace {

// isMissing tells a candidate that is simply not there from one that is
// there but cannot be read.
bool isMissing(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// listDirectory returns the entry names of dir (without "." and ".."),
// sorted, or the "open DIR: reason" error.
base::Result<std::vector<std::string>> listDirectory(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    return std::unexpected(
        base::Error("open " + dir + ": " + base::errnoText(errno)));
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TrustStoreSources trustStoreSources() {
  TrustStoreSources sources;
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file && *file) {
    sources.files = {file};
  } else {
    sources.files = {
        "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Gentoo
        "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL 6
        "/etc/ssl/ca-bundle.pem",              // openSUSE
        "/etc/pki/tls/cacert.pem",             // OpenELEC
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    };
  }
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (dir && *dir) {
    sources.dirs = {dir};
  } else {
    sources.dirs = {
        "/etc/ssl/certs",                // SLES10, SLES11
        "/system/etc/security/cacerts",  // Android
        "/usr/local/share/certs",        // FreeBSD
        "/etc/pki/tls/certs",            // Fedora, RHEL
        "/etc/openssl/certs",            // NetBSD
    };
  }
  return sources;
}

base::Result<std::shared_ptr<const CertPool>> loadTrustStore(
    const TrustStoreSources& sources) {
  auto pool = std::make_shared<CertPool>();
  std::optional<base::Error> firstErr;
  // Whether each file read so far yielded a certificate, by device and
  // inode: Debian's /etc/ssl/certs holds the bundle itself and reaches
  // every certificate file through two links, and a file read once adds
  // nothing when read again.
  std::map<std::pair<dev_t, ino_t>, bool> seen;
  auto addFile = [&](const std::string& path) -> base::Result<bool> {
    struct stat st;
    std::optional<std::pair<dev_t, ino_t>> id;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      id.emplace(st.st_dev, st.st_ino);
      if (auto it = seen.find(*id); it != seen.end()) return it->second;
    }
    base::Result<std::string> data = base::readFile(path);
    if (!data) return std::unexpected(data.error());
    bool yielded = pool->indexCertsFromPem(std::move(*data));
    if (id) seen.emplace(*id, yielded);
    return yielded;
  };
  for (const std::string& file : sources.files) {
    base::Result<bool> added = addFile(file);
    if (added) break;
    if (!firstErr && !isMissing(file)) firstErr = added.error();
  }
  for (const std::string& dir : sources.dirs) {
    base::Result<std::vector<std::string>> names = listDirectory(dir);
    if (!names) {
      if (!firstErr && !isMissing(dir)) firstErr = names.error();
      continue;
    }
    bool added = false;
    for (const std::string& name : *names) {
      base::Result<bool> yielded = addFile(dir + "/" + name);
      if (yielded && *yielded) added = true;
    }
    if (added) break;
  }
  if (pool->empty() && firstErr) return std::unexpected(*firstErr);
  return pool;
}

const base::Result<std::shared_ptr<const CertPool>>& systemTrustStore() {
  static const base::Result<std::shared_ptr<const CertPool>> store =
      loadTrustStore(trustStoreSources());
  return store;
}

}  // namespace vantrel::tls
