// PEM blocks (RFC 7468), read leniently: text around blocks is ignored and a
// malformed block is passed over.
#ifndef VANTREL_TLS_PEM_H_
#define VANTREL_TLS_PEM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::tls {

// PEMBlock is one decoded PEM block.
struct PEMBlock {
  // type is the label of the BEGIN line ("CERTIFICATE").
  std::string type;
  // headers are the "Key: value" lines that open the block (RFC 1421
  // style, as in Proc-Type: 4,ENCRYPTED), in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // bytes are the decoded contents.
  std::string bytes;
};

// nextPEMBlock finds the next well-formed PEM block in data, removes it and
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
std::optional<PEMBlock> nextPEMBlock(std::string_view& data);

// PEMSpan is a block found by nextPEMSpan, its body not yet decoded; every
// view points into the data searched.
struct PEMSpan {
  // type is the label of the BEGIN line.
  std::string_view type;
  // headers are the "Key: value" lines that open the block, trimmed.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  // body is the base64 text between the headers and the END line.
  std::string_view body;
  // dashFree says that body holds no '-', so it cannot hide a BEGIN line:
  // then, whether or not it decodes, scanning finds the same blocks after
  // it from next as from resume.
  bool dashFree = false;
  // next is the data after the END line, where scanning goes on when body
  // decodes; when it does not, the block is malformed and scanning resumes
  // at resume, just after the BEGIN line (as nextPEMBlock does).
  std::string_view next;
  std::string_view resume;
};

// nextPEMSpan finds the first block of data whose BEGIN and END lines are
// well formed, by the grammar of nextPEMBlock, without decoding its body.
// Blocks passed over on the way have malformed BEGIN or END lines. It
// returns nullopt when there is none.
std::optional<PEMSpan> nextPEMSpan(std::string_view data);

// decodeBase64 appends the bytes of text, padded standard base64 (RFC 4648
// section 4) with white space anywhere, to out. It returns false, leaving
// out with unspecified bytes appended, when text is not such base64: a
// character outside the alphabet, a length that is not a multiple of 4, or
// padding anywhere but at the end of the last group of 4.
bool decodeBase64(std::string_view text, std::string& out);

// Base64Reader decodes base64 text as decodeBase64 does, a part at a time,
// for readers that may need only its first bytes. The text must outlive it.
class Base64Reader {
 public:
  explicit Base64Reader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()) {}

  // readTo appends decoded bytes to out until out holds at least size
  // bytes (a few more may come, never more than the text holds) or the text
  // ends. It returns false when the text read so far is not valid base64
  // (and, once the text has ended, when it was incomplete); out then holds
  // unspecified bytes, and every later call fails too.
  bool readTo(size_t size, std::string& out);

  // done reports whether the whole text has been decoded.
  bool done() const { return p_ == end_; }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
  uint32_t group_ = 0;
  int n_ = 0;  // characters in group_
};

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_PEM_H_
