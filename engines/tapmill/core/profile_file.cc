#include "engines/tapmill/core/profile_file.h"

#include <optional>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"
#include "engines/tapmill/core/datadir.h"

namespace tapmill::core {

std::string KeptProfile::Describe() const {
  std::string label = fmt::format("profile {} of {}", place, count);
  if (!id.empty() && !name.empty()) {
    label += fmt::format(" (id {}, name {})", common::Quote(id), common::Quote(name));
  } else if (!id.empty() || !name.empty()) {
    label += fmt::format(" ({} {})", id.empty() ? "name" : "id", common::Quote(id.empty() ? name : id));
  }
  return label + ": " + why;
}

namespace {

// A member of an entry that reads as a text, for naming the entry, cut as a profile's name is so
// that a warning stays one readable line; empty otherwise.
std::string TextMember(common::json::Value entry, std::string_view member) {
  const common::json::Value v = entry.Find(member);
  if (!v.IsString()) return "";
  return std::string(common::TruncateUTF8(common::TrimSpace(v.Str()), model::kMaxProfileNameBytes));
}

}  // namespace

common::Result<ProfileFile> ParseProfileFile(std::string_view text) {
  auto doc = common::json::Document::ParseView(text);
  if (!doc.ok()) return doc.error();
  const common::json::Value root = doc->Root();
  ProfileFile out;
  if (root.IsNull()) return out;
  if (!root.IsArray()) {
    // The whole file does not fit: the error decoding it as a list gives.
    std::optional<std::vector<model::Profile>> whole;
    if (common::Error e = common::json::Decode(root, whole)) return e;
    return out;
  }
  const size_t count = root.Size();
  for (size_t i = 0; i < count; ++i) {
    const common::json::Value entry = root.At(i);
    model::Profile p;
    std::string why;
    if (common::Error e = common::json::Decode(entry, p)) {
      why = e.Message();
    } else if (p.Normalize()) {
      why = p.Refusal();
      if (p.ID.empty()) why += "; no id";
    } else if (p.ID.empty()) {
      why = "no id";
    }
    if (why.empty()) {
      out.usable.push_back(std::move(p));
      continue;
    }
    KeptProfile k;
    k.text = std::string(entry.Raw());
    k.after = out.usable.size();
    k.place = i + 1;
    k.count = count;
    k.id = TextMember(entry, "id");
    k.name = TextMember(entry, "name");
    k.why = std::move(why);
    out.kept.push_back(std::move(k));
  }
  return out;
}

common::Result<std::string> EncodeProfileFile(const std::vector<model::Profile>& usable,
                                              const std::vector<KeptProfile>& kept) {
  if (kept.empty()) return EncodeDataFile(usable);
  // The list written as the writer indents it: each entry on a new line two spaces in, its own
  // lines two spaces further. A JSON text holds no raw line feed inside a string, so indenting
  // after each line feed of a profile's own text moves whole lines only.
  std::string out = "[";
  bool first = true;
  auto add = [&](std::string_view entry, bool indent) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    if (!indent) {
      out.append(entry);
      return;
    }
    for (const char c : entry) {
      out += c;
      if (c == '\n') out += "  ";
    }
  };
  size_t k = 0;
  for (size_t i = 0; i < usable.size(); ++i) {
    for (; k < kept.size() && kept[k].after <= i; ++k) add(kept[k].text, false);
    auto text = EncodeDataFile(usable[i]);
    if (!text.ok()) return text.error();
    add(*text, true);
  }
  for (; k < kept.size(); ++k) add(kept[k].text, false);
  out += "\n]";
  return out;
}

void RemovedUsableAt(std::vector<KeptProfile>& kept, size_t index) {
  for (KeptProfile& k : kept) {
    if (k.after > index) --k.after;
  }
}

const KeptProfile* FindKept(const std::vector<KeptProfile>& kept, std::string_view word) {
  for (const KeptProfile& k : kept) {
    if (k.id == word) return &k;
  }
  for (const KeptProfile& k : kept) {
    if (common::EqualFold(k.name, word)) return &k;
  }
  return nullptr;
}

}  // namespace tapmill::core
