// Fuzzer-chosen read sizes, as curl-fuzzer serves its responses: the first
// byte of an input says how many of the following bytes are chunk sizes
// (its low four bits, 0 to 15), each of those bytes is one chunk size
// (value + 1, so 1 to 256 bytes), and the rest of the input is the data.
// Reads take the sizes in turn, cycling; with no sizes each read takes all
// it can.
#ifndef VANTREL_FUZZ_CHUNKED_INPUT_H_
#define VANTREL_FUZZ_CHUNKED_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel::fuzz {

class ChunkedInput {
 public:
  ChunkedInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.empty()) return;
    size_t count = static_cast<unsigned char>(in[0]) & 0x0f;
    in.remove_prefix(1);
    for (size_t i = 0; i < count && !in.empty(); ++i) {
      sizes_.push_back(static_cast<size_t>(static_cast<unsigned char>(in[0])) +
                       1);
      in.remove_prefix(1);
    }
    data_ = in;
  }

  // data is the whole of the data part.
  std::string_view data() const { return data_; }

  // next returns the next chunk of at most limit bytes; empty at the end.
  std::string_view next(size_t limit) {
    size_t n = data_.size() - pos_;
    if (!sizes_.empty()) {
      n = std::min(n, sizes_[turn_++ % sizes_.size()]);
    }
    n = std::min(n, limit);
    std::string_view chunk = data_.substr(pos_, n);
    pos_ += n;
    return chunk;
  }

  bool atEnd() const { return pos_ == data_.size(); }

 private:
  std::vector<size_t> sizes_;
  std::string_view data_;
  size_t pos_ = 0;
  size_t turn_ = 0;
};

}  // namespace vantrel::fuzz

#endif  // VANTREL_FUZZ_CHUNKED_INPUT_H_
