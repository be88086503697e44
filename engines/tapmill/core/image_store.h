// The image templates in the data folder's images/ folder: capture from the screen, upload,
// list, fetch, delete, load for matching. The list is the folder's contents; nothing is cached
// and no engine lock is taken, so every operation may run on any task at any time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "engines/input/input.h"
#include "engines/tapmill/core/datadir.h"
#include "engines/tapmill/core/image_template.h"
#include "engines/tapmill/model/settings.h"
#include "engines/tapmill/vision/gray.h"

namespace tapmill::core {

class ImageStore {
 public:
  // `dir` may be null: an engine without a data folder. A `read_only` store refuses every change
  // with ErrReadOnly. `now` feeds new identifiers.
  ImageStore(DataDir* dir, bool read_only, std::function<common::Time()> now)
      : dir_(dir), read_only_(read_only), now_(std::move(now)) {}

  // Grabs `r` (points) through `screen` and stores it: ErrNoRegion for an empty rectangle (before
  // grabbing), the grab's error, "the image is larger than 1048576 pixels", the encoder's error,
  // "no data folder", ErrReadOnly, or the write's error. The answer carries the PNG in base64.
  common::Result<ImageMeta> Capture(input::Grabber& screen, const model::Rect& r);
  // Stores uploaded PNG data byte for byte: "not a PNG image: %w", "the image is larger than
  // 1048576 pixels" (from the header), ErrReadOnly, "no data folder", or the write's error.
  common::Result<ImageMeta> SavePNG(std::string_view data);
  // Every "<id>.png" (lower case) with a valid identifier that loads as a template, in file-name
  // order; the rest is left out silently. Empty without a data folder.
  std::vector<ImageMeta> List();
  // One template with its PNG data, sized from the header alone (no pixel limit): "invalid id
  // %q", "image %s: not found" (wrapping ErrNotFound) when it cannot be read, or the header's
  // error.
  common::Result<ImageMeta> Fetch(const std::string& id);
  // "invalid id %q", ErrReadOnly, "no data folder", or the removal's error (a missing file gives
  // the system's not-exist error).
  common::Error Delete(const std::string& id);
  // The template as a grey image: "invalid id %q", "image %s: not found", the decoder's error, or
  // "image %s is too large" (from the header, before decoding).
  common::Result<vision::Gray> Template(const std::string& id);

 private:
  std::string PathOf(std::string_view id) const;
  // A new identifier that names no existing template.
  common::Result<std::string> FreshID();
  common::Result<std::string> ReadTemplate(const std::string& id);
  common::Result<ImageMeta> Store(std::string_view png, int64_t w, int64_t h);

  DataDir* const dir_;
  const bool read_only_;
  const std::function<common::Time()> now_;
};

}  // namespace tapmill::core
