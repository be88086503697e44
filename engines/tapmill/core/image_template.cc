#include "engines/tapmill/core/image_template.h"

namespace tapmill::core {
namespace {

int64_t Pixels(const vision::PNGHeader& h) { return static_cast<int64_t>(h.width) * static_cast<int64_t>(h.height); }

}  // namespace

common::Error ImageTooLarge() { return common::Newf("the image is larger than {} pixels", kMaxTemplatePixels); }

common::Result<vision::PNGHeader> CheckUploadPNG(std::string_view data) {
  auto header = vision::DecodePNGHeader(data);
  if (!header.ok()) return common::Errorf("not a PNG image: {}", header.error());
  if (Pixels(*header) > kMaxTemplatePixels) return ImageTooLarge();
  // The whole image must decode too: a stored template that cannot be read would fail every search.
  auto img = vision::DecodePNG(data, kMaxTemplatePixels);
  if (!img.ok()) return common::Errorf("not a PNG image: {}", img.error());
  return header;
}

common::Result<vision::Gray> DecodeTemplate(std::string_view id, std::string_view data) {
  auto header = vision::DecodePNGHeader(data);
  if (!header.ok()) return header.error();
  if (Pixels(*header) > kMaxTemplatePixels) return common::Newf("image {} is too large", id);
  auto img = vision::DecodePNG(data, kMaxTemplatePixels);
  if (!img.ok()) return img.error();
  return vision::FromImage(*img);
}

}  // namespace tapmill::core
