// The clipboard bridge: the general pasteboard in five wire formats. It reports every change
// another application makes (the `clip` event), reads the formats asked for (`clipRead`) and
// writes items (`clipWrite`). Its own writes carry a private marker type and are never reported
// back; content that another application marks concealed or transient is neither reported nor
// read.
//
// Threads: start(), read(), write() and the change poll run on the clipboard queue, one at a
// time, so the change counts need no lock; the `clip` event is built on the main queue, where
// the front application is read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/platform/platform.h"
#include "helper/service/components.h"

namespace tapmill::helper::service {

class TaskQueue;

// A clipboard item: a wire format and its bytes.
using ClipItem = std::pair<std::string, std::string>;

namespace ClipFormats {

inline constexpr const char* kText = "text/plain;charset=utf-8";
inline constexpr const char* kHTML = "text/html";
inline constexpr const char* kRTF = "text/rtf";
inline constexpr const char* kPNG = "image/png";
inline constexpr const char* kURIList = "text/uri-list";

// The URLs' texts joined with CR LF, nothing after the last one.
std::string uriList(const std::vector<std::string>& urls);
// The file URLs of a URI list, in order: lines split at LF, CR LF and CR, trimmed of spaces and
// tabs; empty lines, comments ("#"), invalid URLs and URLs of other schemes are skipped.
std::vector<std::string> parseURIList(std::string_view text);
// UTF-16 with a byte-order mark becomes UTF-8 without one; a UTF-8 mark is dropped; anything
// else (and UTF-16 that does not decode) is returned unchanged.
std::string normalizeHTML(std::string_view bytes);

}  // namespace ClipFormats

class Clipboard : public ClipboardComponent {
 public:
  // Pasteboard type names.
  static constexpr const char* kTypeString = "public.utf8-plain-text";
  static constexpr const char* kTypeHTML = "public.html";
  static constexpr const char* kTypeRTF = "public.rtf";
  static constexpr const char* kTypePNG = "public.png";
  static constexpr const char* kTypeTIFF = "public.tiff";
  static constexpr const char* fileURLType = "public.file-url";
  static constexpr const char* ownType = "com.quorvane.tapmill.input.clipboard-write";
  static constexpr const char* concealedType = "org.nspasteboard.ConcealedType";
  static constexpr const char* transientType = "org.nspasteboard.TransientType";
  // PNG data up to this size also gets a TIFF copy on the pasteboard.
  static constexpr size_t kTIFFCopyMax = 8388608;

  // `queue` is the clipboard queue (the change poll's timer runs there); `post_main` runs a task
  // on the main queue; `send` hands a complete line to the output writer.
  Clipboard(platform::Platform& platform, TaskQueue* queue,
            std::function<void(std::function<void()>)> post_main,
            std::function<void(std::string)> send);

  // Clipboard queue: takes the baseline change count and starts the poll (every 0.35 s).
  void start() override;
  // Clipboard queue: one poll step.
  void poll();
  std::string read(const std::vector<std::string>& formats) override;
  std::string write(const std::vector<std::pair<std::string, std::string>>& items) override;

  std::vector<ClipItem> readItems(const std::vector<std::string>& formats);
  // The wire formats the pasteboard types offer, in the fixed order.
  static std::vector<std::string> formats(const std::vector<std::string>& types);
  // Whether contents with these types are private (marked concealed or transient).
  static bool isPrivate(const std::vector<std::string>& types);
  // [{"format":...,"data":<base64>},...]; "[]" for no items.
  static std::string itemsJSON(const std::vector<ClipItem>& items);

  const std::string& token() const { return token_; }

 private:
  platform::Platform& platform_;
  TaskQueue* queue_;
  std::function<void(std::function<void()>)> post_main_;
  std::function<void(std::string)> send_;
  int64_t last_count_ = -1;  // clipboard queue only
  int64_t own_count_ = -1;   // clipboard queue only
  const std::string token_;
};

// The clipboard bridge of this build over `ctx` (its platform, clipboard queue, main queue and
// output).
std::unique_ptr<ClipboardComponent> NewClipboard(ComponentContext& ctx);

// A random UUID in its standard text form: 36 characters, upper-case hexadecimal with hyphens.
std::string RandomUUID();

}  // namespace tapmill::helper::service
