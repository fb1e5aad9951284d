// Test certificates for the unit tests, made at build time by
// fresh_certs.sh and make_certs.sh (beside this file) into the directory the
// build names in VANTREL_TEST_CERT_DIR.
#ifndef VANTREL_TESTS_CERTS_TEST_CERTS_H_
#define VANTREL_TESTS_CERTS_TEST_CERTS_H_

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#ifndef VANTREL_TEST_CERT_DIR
#error "the build defines VANTREL_TEST_CERT_DIR for the test binaries"
#endif

namespace vantrel::testing {

// certDir is the directory holding the generated files, or "" when the build
// did not make them (its log then says why).
inline const std::string& certDir() {
  static const std::string dir = [] {
    std::string out = VANTREL_TEST_CERT_DIR;
    struct stat st;
    if (stat((out + "/done").c_str(), &st) != 0) out.clear();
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
