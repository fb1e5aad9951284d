// Reading a whole file.
#ifndef VANTREL_BASE_FILE_H_
#define VANTREL_BASE_FILE_H_

#include <string>

#include "base/error.h"

namespace vantrel::base {

// readFile returns the whole contents of path. Failures read as the
// operation, the path as given and the system's reason in lower case:
// "open ca.pem: no such file or directory", "read /tmp: is a directory".
Result<std::string> readFile(const std::string& path);

// readFileInto is readFile into out, whose storage it reuses: a caller
// reading many small files keeps one buffer. On failure out is empty.
Result<void> readFileInto(const std::string& path, std::string& out);

}  // namespace vantrel::base

#endif  // VANTREL_BASE_FILE_H_
