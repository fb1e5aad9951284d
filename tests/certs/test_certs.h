// Test certificates for the unit tests, made by make_certs.sh (beside this
// file) into test-certs/ next to the test binary. ctest runs every test in
// a process of its own, several at once, so the first one makes them under
// a file lock and the others reuse them; they are made anew once a day.
#ifndef VANTREL_TESTS_CERTS_TEST_CERTS_H_
#define VANTREL_TESTS_CERTS_TEST_CERTS_H_

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vantrel::testing {

// certDir is the directory holding the generated files, or "" when the
// openssl tool failed (the log then says why).
inline const std::string& certDir() {
  static const std::string dir = [] {
    std::string script = __FILE__;
    script = script.substr(0, script.rfind('/')) + "/make_certs.sh";
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::string();
    std::string base(exe, static_cast<size_t>(n));
    base = base.substr(0, base.rfind('/')) + "/test-certs";
    mkdir(base.c_str(), 0700);
    int lock =
        open((base + "/lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) return std::string();
    std::string out = base + "/certs";
    struct stat st;
    bool fresh = stat((out + "/done").c_str(), &st) == 0 &&
                 time(nullptr) - st.st_mtime < 24 * 3600;
    if (!fresh) {
      std::string cmd = "rm -rf '" + out + "' && sh '" + script + "' '" + out +
                        "' && touch '" + out + "/done'";
      if (system(cmd.c_str()) != 0) out.clear();
    }
    close(lock);
    return out;
  }();
  return dir;
}

// certPath is the path of a generated file.
inline std::string certPath(const std::string& name) {
  return certDir() + "/" + name;
}

// readCert returns the contents of a generated file.
inline std::string readCert(const std::string& name) {
  std::ifstream in(certPath(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// writeFile writes data to path.
inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

}  // namespace vantrel::testing

#endif  // VANTREL_TESTS_CERTS_TEST_CERTS_H_
