// The duration text form, with a round-trip oracle: whatever parseDuration
// accepts, formatDuration writes in a form that parseDuration reads back
// as the same value; and every value formatDuration writes (taken from the
// input's first eight bytes) parses back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "fuzz_target.h"

namespace {

using vantrel::base::Duration;

void checkRoundTrip(Duration d, std::string_view from) {
  std::string text = vantrel::base::formatDuration(d);
  auto back = vantrel::base::parseDuration(text);
  if (!back || *back != d) {
    std::fprintf(stderr,
                 "%lld (from \"%.*s\") formats as \"%s\", read back %s\n",
                 static_cast<long long>(d.count()),
                 static_cast<int>(from.size()), from.data(), text.c_str(),
                 back ? std::to_string(back->count()).c_str()
                      : back.error().message().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = vantrel::base::parseDuration(text)) checkRoundTrip(*d, text);

  if (size >= sizeof(int64_t)) {
    int64_t value;
    std::memcpy(&value, data, sizeof value);
    // The most negative value has no positive counterpart, and the text
    // form reads the magnitude before the sign, so it is the one value
    // that cannot come back.
    if (value != std::numeric_limits<int64_t>::min()) {
      checkRoundTrip(Duration::nanoseconds(value), "raw bytes");
    }
  }
  return 0;
}
