// The system trust store as the probe loads it (loadTrustStore): one bundle
// file and one certificate directory, indexed by subject without parsing,
// then searched through the store's on-demand lookup (the X509_LOOKUP that
// OpenSSL calls while it verifies) as a handshake does.
//
// The input is the bundle's text, then optionally a NUL byte and the text
// of one directory entry. The directory also holds a second link to the
// bundle, as Debian's /etc/ssl/certs does, so the entry is read beside a
// file already indexed.
//
// Oracles: the store loads (every file is readable), and it verifies the
// fixture chain exactly when a store holding every certificate of both texts,
// parsed at once, does: a certificate the index files under the wrong subject,
// or loses, shows as a chain that does not verify.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "tls/cert_pool.h"
#include "tls/trust_store.h"
#include "tls_fixtures.h"

namespace {

using namespace vantrel;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s%s%.*s\n", what, detail.empty() ? "" : ": ",
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Paths are the files of the trust store, in a directory made once per
// process and removed at its exit.
struct Paths {
  std::string root;
  std::string bundle;  // root/bundle.pem
  std::string dir;     // root/certs
  std::string entry;   // root/certs/entry.pem
  std::string link;    // root/certs/bundle-link.pem, a hard link to bundle

  static const Paths& get() {
    static const Paths* p = [] {
      auto* paths = new Paths;
      // Memory-backed when there is such a place: each input rewrites two
      // files, which on a disk costs more than the rest of the run.
      struct stat st;
      const char* base = getenv("TMPDIR");
      if (!base) {
        base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                                                                 : "/tmp";
      }
      std::string tmpl = std::string(base) + "/vantrel-trust-fuzz-XXXXXX";
      if (!mkdtemp(tmpl.data())) fail("mkdtemp failed");
      paths->root = tmpl;
      paths->bundle = tmpl + "/bundle.pem";
      paths->dir = tmpl + "/certs";
      paths->entry = paths->dir + "/entry.pem";
      paths->link = paths->dir + "/bundle-link.pem";
      if (mkdir(paths->dir.c_str(), 0700) != 0) {
        fail("cannot make the certificate directory");
      }
      write(paths->bundle, "");
      write(paths->entry, "");
      if (::link(paths->bundle.c_str(), paths->link.c_str()) != 0) {
        fail("cannot link the bundle into the directory");
      }
      atexit([] {
        const Paths& q = get();
        for (const std::string& f : {q.link, q.entry, q.bundle}) {
          unlink(f.c_str());
        }
        rmdir(q.dir.c_str());
        rmdir(q.root.c_str());
      });
      return paths;
    }();
    return *p;
  }

  // write replaces the contents of path, keeping its inode (and so the
  // link to it).
  static void write(const std::string& path, std::string_view text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot open a trust store file", path);
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n <= 0) fail("cannot write a trust store file");
      text.remove_prefix(static_cast<size_t>(n));
    }
    close(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Fixtures::get();
  Paths::get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Paths& paths = Paths::get();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view bundle = in;
  std::string_view entry;
  if (size_t nul = in.find('\0'); nul != std::string_view::npos) {
    bundle = in.substr(0, nul);
    entry = in.substr(nul + 1);
  }
  Paths::write(paths.bundle, bundle);
  Paths::write(paths.entry, entry);

  tls::TrustStoreSources sources;
  sources.files = {paths.bundle};
  sources.dirs = {paths.dir};
  base::Result<std::shared_ptr<const tls::CertPool>> pool =
      tls::loadTrustStore(sources);
  if (!pool) fail("the trust store does not load", pool.error().message());

  tls::X509StorePtr eager(X509_STORE_new());
  fuzz::addEagerly(eager.get(), bundle);
  fuzz::addEagerly(eager.get(), entry);
  fuzz::verifyAlike((*pool)->store(), eager.get());
  // OpenSSL keeps its errors' texts in buffers it reuses from one error to
  // the next: freed here with the thread's error state, each input frees
  // what it allocates, and the fuzzer's leak check stays quiet.
  ERR_clear_error();
  OPENSSL_thread_stop();
  return 0;
}
