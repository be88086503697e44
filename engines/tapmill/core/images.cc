// Image templates and the screen reader.
#include "engines/tapmill/core/engine.h"
#include "engines/tapmill/core/macro_env.h"

namespace tapmill::core {

common::Result<input::Grabber*> Engine::grabber() {
  input::Grabber* g = o_.Backend ? input::As<input::Grabber>(o_.Backend.get()) : nullptr;
  if (g == nullptr) return common::Errorf("reading the screen: {}", ErrUnsupported);
  return g;
}

input::GrabSupport Engine::GrabSupport() {
  auto g = grabber();
  if (!g.ok()) {
    input::GrabSupport s;
    s.Reason = "Reading the screen is not available on this system (Wayland or no screen access).";
    return s;
  }
  return (*g)->GrabSupport();
}

common::Result<ImageMeta> Engine::CaptureImage(const model::Rect& r) {
  if (r.W <= 0 || r.H <= 0) return vision::ErrNoRegion;
  auto g = grabber();
  if (!g.ok()) return g.error();
  return images_->Capture(**g, r);
}

common::Result<ImageMeta> Engine::SaveImagePNG(std::string_view data) { return images_->SavePNG(data); }

std::vector<ImageMeta> Engine::Images() { return images_->List(); }

common::Result<ImageMeta> Engine::Image(const std::string& id) { return images_->Fetch(id); }

common::Error Engine::DeleteImage(const std::string& id) { return images_->Delete(id); }

common::Result<vision::Gray> Engine::templateImage(const std::string& id) { return images_->Template(id); }

common::Result<vision::Found> Engine::FindImage(const std::string& id, const model::Rect& r, double threshold) {
  auto g = grabber();
  if (!g.ok()) return g.error();
  auto tmpl = images_->Template(id);
  if (!tmpl.ok()) return tmpl.error();
  // An empty region is ErrNoRegion wherever it lies; any other is refused before narrowing, so a
  // far-off rectangle never wraps onto the screen.
  if (r.W <= 0 || r.H <= 0) return vision::ErrNoRegion;
  const auto rect = input::RectOfSize(r.X, r.Y, r.W, r.H);
  if (!rect.ok()) return rect.error();
  return FindOnScreen(**g, *rect, *tmpl, threshold);
}

}  // namespace tapmill::core
