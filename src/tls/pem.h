// PEM blocks (RFC 7468), read leniently: text around blocks is ignored and a
// malformed block is passed over.
#ifndef VANTREL_TLS_PEM_H_
#define VANTREL_TLS_PEM_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::tls {

// PemBlock is one decoded PEM block.
struct PemBlock {
  // type is the label of the BEGIN line ("CERTIFICATE").
  std::string type;
  // headers are the "Key: value" lines that open the block (RFC 1421
  // style, as in Proc-Type: 4,ENCRYPTED), in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // bytes are the decoded contents.
  std::string bytes;
};

// nextPemBlock finds the next well-formed PEM block in data, removes it and
// everything before it from data, and returns it. A malformed block (bad
// base64, a missing or mismatched END line) is passed over and scanning
// resumes after its BEGIN line. It returns nullopt, leaving data empty of
// blocks, when no further block is found.
//
// Grammar accepted, line by line (CRLF or LF, trailing blanks ignored):
//   -----BEGIN TYPE-----
//   (Key: value)*
//   base64 text, whitespace anywhere, padded to a multiple of 4
//   -----END TYPE-----
std::optional<PemBlock> nextPemBlock(std::string_view& data);

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_PEM_H_
