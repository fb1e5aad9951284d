// The program's version and the versions of the libraries linked into it.
#ifndef VANTREL_VERSION_H_
#define VANTREL_VERSION_H_

#include <string>

#include "verdict.h"

namespace vantrel {

// fullVersion is the program's version: the project's version number, or
// for a build from a git checkout that is not the release tag, the git
// describe form (0.2.0-5-gabc1234, 0.2.0+gabc1234).
const char* fullVersion();

// versionText is what -version prints: "vantrel VERSION", then a line
// naming the versions of OpenSSL, nghttp2, c-ares, protobuf and zlib the binary
// was built with, each line ending with a newline.
std::string versionText();

// printVersion writes versionText to standard output and returns the
// verdict: status 0 with nothing more to write, or, when standard output
// cannot take it, the error line and status 1.
Verdict printVersion();

}  // namespace vantrel

#endif  // VANTREL_VERSION_H_
