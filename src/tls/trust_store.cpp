// The system trust store, read by the program's own rules rather than
// OpenSSL's default verify paths (which use other locations and read
// SSL_CERT_DIR as a list).
#include "tls/trust_store.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// DirEntries is the listing of a directory: its entry names (without "."
// and ".."), in the order the system gives them, in one buffer.
struct DirEntries {
  std::string names;  // each name followed by a NUL
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset, length

  std::string_view name(size_t i) const {
    return std::string_view(names).substr(spans[i].first, spans[i].second);
  }
};

// listDirectory lists dir, or returns the "open DIR: reason" error.
base::Result<DirEntries> listDirectory(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    return std::unexpected(base::errorf("open %s: %s", dir.c_str(),
                                        base::errnoText(errno).c_str()));
  }
  DirEntries out;
  out.names.reserve(4096);
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.spans.emplace_back(static_cast<uint32_t>(out.names.size()),
                           static_cast<uint32_t>(name.size()));
    out.names.append(name);
    out.names.push_back('\0');
  }
  closedir(d);
  return out;
}

// FileID is a file's device and inode.
struct FileID {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileID&) const = default;
};

struct FileIDHash {
  size_t operator()(const FileID& id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) *
                                     0x9e3779b97f4a7c15ull ^
                                 static_cast<uint64_t>(id.dev));
  }
};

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

namespace {

// fileID is the identity of a regular file at path, when it is one.
std::optional<FileID> fileID(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return FileID{st.st_dev, st.st_ino};
  }
  return std::nullopt;
}

// StoreLoader fills one pool from the sources, file by file.
struct StoreLoader {
  std::shared_ptr<CertPool> pool = std::make_shared<CertPool>();
  std::optional<base::Error> firstErr;
  // Whether each file read so far yielded a certificate, by device and
  // inode: Debian's /etc/ssl/certs holds the bundle itself and reaches
  // every certificate file through two links, and a file read once adds
  // nothing when read again.
  std::unordered_map<FileID, bool, FileIDHash> seen;

  StoreLoader() {
    seen.reserve(512);  // Debian's directory reaches about 150 files
  }

  // addText indexes the certificates of one file's text.
  bool addText(std::optional<FileID> id, std::string data) {
    bool yielded = pool->indexCertsFromPEM(std::move(data));
    if (id) seen.emplace(*id, yielded);
    return yielded;
  }

  // addFirstFile reads the first of files that can be read.
  void addFirstFile(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
      std::optional<FileID> id = fileID(file);
      base::Result<std::string> data = base::readFile(file);
      if (data) {
        addText(id, std::move(*data));
        return;
      }
      if (!firstErr && !isMissing(file)) firstErr = data.error();
    }
  }

  // addDirectory reads the files of dir (path is a buffer for their paths)
  // and tells whether any of them yielded a certificate.
  bool addDirectory(const std::string& dir, std::string& path) {
    base::Result<DirEntries> entries = listDirectory(dir);
    if (!entries) {
      if (!firstErr && !isMissing(dir)) firstErr = entries.error();
      return false;
    }
    bool added = false;
    // Entries are taken in name order. A file whose every certificate is
    // held already (each of Debian's repeats the bundle) adds nothing, so
    // where it comes in that order does not matter: those are settled as
    // they are listed, and only the others are sorted and indexed.
    struct Pending {
      std::string_view name;
      std::optional<FileID> id;
      std::string data;
    };
    std::vector<Pending> pending;
    std::string buffer;
    std::unordered_set<FileID, FileIDHash> pendingIds;
    pendingIds.reserve(entries->spans.size());
    for (size_t i = 0; i < entries->spans.size(); ++i) {
      path.assign(dir).append("/").append(entries->name(i));
      std::optional<FileID> id = fileID(path);
      if (id) {
        if (auto it = seen.find(*id); it != seen.end()) {
          added = added || it->second;
          continue;
        }
        // A second link to a pending file yields what the first does.
        if (!pendingIds.emplace(*id).second) continue;
      }
      // One buffer serves every file that repeats what is held.
      if (!base::readFileInto(path, buffer)) continue;  // passed over
      if (std::optional<bool> held = pool->heldYield(buffer)) {
        if (id) seen.emplace(*id, *held);
        added = added || *held;
        continue;
      }
      pending.push_back({entries->name(i), id, std::move(buffer)});
      buffer = std::string();
    }
    pendingIds.clear();
    std::sort(
        pending.begin(), pending.end(),
        [](const Pending& a, const Pending& b) { return a.name < b.name; });
    for (Pending& p : pending) {
      // A second link to a file listed earlier is met again here.
      if (p.id) {
        if (auto it = seen.find(*p.id); it != seen.end()) {
          added = added || it->second;
          continue;
        }
      }
      if (addText(p.id, std::move(p.data))) added = true;
    }
    return added;
  }
};

}  // namespace

base::Result<std::shared_ptr<const CertPool>> loadTrustStore(
    const TrustStoreSources& sources) {
  StoreLoader loader;
  loader.addFirstFile(sources.files);
  std::string path;
  for (const std::string& dir : sources.dirs) {
    if (loader.addDirectory(dir, path)) break;
  }
  if (loader.pool->empty() && loader.firstErr)
    return std::unexpected(*loader.firstErr);
  return loader.pool;
}

const base::Result<std::shared_ptr<const CertPool>>& systemTrustStore() {
  static const base::Result<std::shared_ptr<const CertPool>> store =
      loadTrustStore(trustStoreSources());
  return store;
}

}  // namespace vantrel::tls
