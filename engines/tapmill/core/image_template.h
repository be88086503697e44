// Image templates: the PNG files in the data folder's images/ folder that macros look for on the
// screen. This file holds what does not depend on the engine: the size rules and the decoding of
// uploads and stored files, each reading the PNG header and refusing an oversized image before any
// pixel memory is taken. Pure; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "engines/tapmill/vision/gray.h"
#include "engines/tapmill/vision/png.h"
#include "engines/tapmill/vision/search.h"

namespace tapmill::core {

// Most pixels (width × height in image pixels) a template may hold.
inline constexpr int64_t kMaxTemplatePixels = vision::kMaxTemplatePixels;
// Most bytes read from a template file. A PNG of kMaxTemplatePixels in the widest colour model
// (16-bit RGBA, stored uncompressed) is about 8 MiB; a larger file is no template of ours, and
// reading stops here whatever size the file reports (a FIFO or a device never ends).
inline constexpr size_t kMaxTemplateFileBytes = 64u << 20;

// One template as lists and fetches show it.
struct ImageMeta {
  std::string ID;
  int64_t W = 0;        // width in image pixels
  int64_t H = 0;        // height in image pixels
  std::string PNG;      // the PNG data in standard base64; only capture and fetch fill it
  std::string Name;     // never filled
};

template <class M>
void JsonFields(M& m, ImageMeta& v) {
  using common::json::kOmitEmpty;
  m("id", v.ID);
  m("w", v.W);
  m("h", v.H);
  m("png", v.PNG, kOmitEmpty);
  m("name", v.Name, kOmitEmpty);
}

// "the image is larger than 1048576 pixels"
common::Error ImageTooLarge();

// Checks uploaded PNG data and answers its size: "not a PNG image: %w" around the decoder's
// error when the data is not a whole, readable PNG, or ImageTooLarge() when the header declares
// more than kMaxTemplatePixels (known from the header alone, before anything is decoded).
common::Result<vision::PNGHeader> CheckUploadPNG(std::string_view data);

// Decodes a stored template's bytes for matching: the decoder's error for data that is not PNG,
// "image %s is too large" (from the header, before decoding) past kMaxTemplatePixels.
common::Result<vision::Gray> DecodeTemplate(std::string_view id, std::string_view data);

}  // namespace tapmill::core
