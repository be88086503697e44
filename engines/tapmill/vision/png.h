// PNG reading and writing for image templates (files in the data folder and uploads from the app).
//
// Decoding reads the header first and refuses an image whose declared size is over the caller's
// pixel limit before any pixel memory is allocated, so a small file that declares a huge image
// costs nothing. The decoded image keeps the file's colour model (see image.h), because the grey
// conversion depends on it. Gamma and colour-profile chunks are ignored. Pure functions, safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "engines/tapmill/vision/image.h"

namespace tapmill::vision {

// Identity of the refusal of an image over the pixel limit (test with common::Is); the error's
// text names the declared size and the limit.
extern const common::Error ErrTooLarge;

struct PNGHeader {
  int width = 0;
  int height = 0;
  ColorModel model = ColorModel::kRGBA;  // the model DecodePNG gives for this file
};

// Reads only the signature and the header chunk. Errors start with "png: " ("png: invalid format:
// not a PNG file" for data without the signature).
common::Result<PNGHeader> DecodePNGHeader(std::string_view data);

// Decodes a whole PNG. A declared width × height above `max_pixels` fails with an error wrapping
// ErrTooLarge before decoding; corrupt or truncated data fails with a "png: " error.
common::Result<Image> DecodePNG(std::string_view data, int64_t max_pixels);

// Encodes an image as an 8-bit PNG: RGB when every pixel is opaque, else RGBA with straight
// (non-premultiplied) alpha. An empty image fails.
common::Result<std::string> EncodePNG(const Image& img);

}  // namespace tapmill::vision
