#include "engines/tapmill/core/image_store.h"

#include <dirent.h>

#include <algorithm>

#include "common/text.h"
#include "engines/tapmill/core/store_errors.h"
#include "engines/tapmill/importer/read_file.h"
#include "engines/tapmill/vision/search.h"

namespace tapmill::core {
namespace {

constexpr std::string_view kExt = ".png";
constexpr int kMaxIDDraws = 64;

}  // namespace

std::string ImageStore::PathOf(std::string_view id) const {
  return JoinPath(JoinPath(dir_->dir(), "images"), std::string(id) + std::string(kExt));
}

common::Result<std::string> ImageStore::FreshID() {
  // Identifiers repeat their time part every 18 minutes: draw again until none names a file.
  for (int i = 0; i < kMaxIDDraws; ++i) {
    std::string id = NewID(now_());
    auto st = dir_->env()->Lstat(PathOf(id));
    if (!st.ok() && common::IsNotExist(st.error())) return id;
  }
  return common::Error::New("could not find an unused image identifier");
}

common::Result<ImageMeta> ImageStore::Store(std::string_view png, int64_t w, int64_t h) {
  if (dir_ == nullptr) return NoDataFolder();
  if (read_only_) return ErrReadOnly;
  auto id = FreshID();
  if (!id.ok()) return id.error();
  if (common::Error err = dir_->WriteAtomic(PathOf(*id), png)) return err;
  return ImageMeta{*id, w, h, "", ""};
}

common::Result<ImageMeta> ImageStore::Capture(input::Grabber& screen, const model::Rect& r) {
  if (r.W <= 0 || r.H <= 0) return vision::ErrNoRegion;
  // Refused before narrowing: a far-off rectangle must not wrap onto the screen.
  const auto rect = input::RectOfSize(r.X, r.Y, r.W, r.H);
  if (!rect.ok()) return rect.error();
  auto img = screen.Grab(*rect);
  if (!img.ok()) return img.error();
  if (static_cast<int64_t>(img->W()) * img->H() > kMaxTemplatePixels) return ImageTooLarge();
  auto png = vision::EncodePNG(*img);
  if (!png.ok()) return png.error();
  auto meta = Store(*png, img->W(), img->H());
  if (!meta.ok()) return meta.error();
  meta->PNG = common::Base64Encode(*png);
  return meta;
}

common::Result<ImageMeta> ImageStore::SavePNG(std::string_view data) {
  auto header = CheckUploadPNG(data);
  if (!header.ok()) return header.error();
  if (read_only_) return ErrReadOnly;
  return Store(data, header->width, header->height);
}

common::Result<std::string> ImageStore::ReadTemplate(const std::string& id) {
  if (common::Error err = ValidID(id)) return err;
  if (dir_ == nullptr) return common::Errorf("image {}: {}", id, ErrNotFound);
  // A stored template is a data file: anything but a regular file in its place is refused.
  importer::ReadOptions o;
  o.regular_only = true;
  auto data = importer::ReadLimited(PathOf(id), kMaxTemplateFileBytes, o);
  if (!data.ok()) return common::Errorf("image {}: {}", id, ErrNotFound);
  if (data->size() > kMaxTemplateFileBytes) return common::Newf("image {} is too large", id);
  return data;
}

std::vector<ImageMeta> ImageStore::List() {
  std::vector<ImageMeta> out;
  if (dir_ == nullptr) return out;
  for (const std::string& name : FolderNames(JoinPath(dir_->dir(), "images"))) {
    if (!name.ends_with(kExt)) continue;
    const std::string id = name.substr(0, name.size() - kExt.size());
    auto g = Template(id);
    if (!g.ok()) continue;
    out.push_back(ImageMeta{id, g->W, g->H, "", ""});
  }
  return out;
}

common::Result<ImageMeta> ImageStore::Fetch(const std::string& id) {
  auto data = ReadTemplate(id);
  if (!data.ok()) return data.error();
  auto header = vision::DecodePNGHeader(*data);
  if (!header.ok()) return header.error();
  return ImageMeta{id, header->width, header->height, common::Base64Encode(*data), ""};
}

common::Error ImageStore::Delete(const std::string& id) {
  if (common::Error err = ValidID(id)) return err;
  if (read_only_) return ErrReadOnly;
  if (dir_ == nullptr) return NoDataFolder();
  return dir_->env()->Remove(PathOf(id));
}

common::Result<vision::Gray> ImageStore::Template(const std::string& id) {
  auto data = ReadTemplate(id);
  if (!data.ok()) return data.error();
  return DecodeTemplate(id, *data);
}

}  // namespace tapmill::core
