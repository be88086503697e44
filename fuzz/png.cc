// PNG templates come from files and from the app: decoding must refuse, never crash or
// over-allocate. A decoded image also goes through grey conversion and back to PNG.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/tapmill/vision/gray.h"
#include "engines/tapmill/vision/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tapmill;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)vision::DecodePNGHeader(in);
  auto img = vision::DecodePNG(in, 1 << 16);
  if (img.ok()) {
    (void)vision::FromImage(*img);
    (void)vision::EncodePNG(*img);
  }
  return 0;
}
