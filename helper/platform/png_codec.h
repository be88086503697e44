// PNG encoding and decoding over libpng, shared by the helper's screen grabs and the simulated
// desktop's images. Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helper/platform/platform.h"

namespace tapmill::helper::platform {

// Encodes `width` x `height` pixels of 4 bytes each (red, green, blue, and a fourth byte) as an
// 8-bit PNG: with `alpha` the fourth byte is the alpha channel, else it is skipped and the image
// is RGB. Nothing when a size is below 1, the buffer has another length, or libpng fails.
std::optional<std::string> EncodePNG(std::string_view pixels, int64_t width, int64_t height,
                                     bool alpha);

// Decodes any PNG that libpng reads (every colour type and depth, interlaced or not) to 8-bit
// RGBA, not premultiplied. Images of more than `max_pixels` pixels are refused from the header,
// before any pixel memory is taken. Nothing for data that is not a whole, valid PNG.
std::optional<PixelImage> DecodePNG(std::string_view data, int64_t max_pixels = 67108864);

}  // namespace tapmill::helper::platform
