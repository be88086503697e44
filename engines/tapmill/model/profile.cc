#include "engines/tapmill/model/profile.h"

#include "common/text.h"
#include "engines/tapmill/model/record_json.h"

namespace tapmill::model {

common::Error Profile::Normalize() {
  Name = std::string(common::TrimSpace(Name));
  if (Name.empty()) Name = "Untitled";
  // Cut at a character boundary so the stored name is still the name the user gave.
  if (Name.size() > kMaxProfileNameBytes) Name.resize(common::TruncateUTF8(Name, kMaxProfileNameBytes).size());

  if (Kind == kKindKeys) {
    if (!Keys) Keys = DefaultKeySettings();
    Keys->Normalize();
  } else if (Kind.empty() || Kind == kKindClicker) {
    Kind = kKindClicker;
    if (!Clicker) Clicker = DefaultClickSettings();
    Clicker->Normalize();
  } else if (Kind == kKindPlayback) {
    if (Recording.empty()) {
      return common::Error::New("profile " + common::Quote(Name) + ": a playback profile needs a recording");
    }
    if (!Recorder) Recorder = DefaultRecorderSettings();
    Recorder->Normalize();
  } else {
    return common::Error::New("profile " + common::Quote(Name) + ": unknown kind " + common::Quote(Kind));
  }
  if (Kind != kKindPlayback) OwnRecording = false;
  if (Hotkey && Hotkey->Usage == 0) Hotkey.reset();
  return {};
}

common::Error FromJSON(common::json::Value v, Profile& out, const common::json::Path& path) {
  using internal::Member;
  if (auto e = internal::CheckObject(v, path, "model.Profile"); e || v.IsNull()) return e;
  for (auto e : {Member(v, "id", out.ID, path), Member(v, "name", out.Name, path), Member(v, "kind", out.Kind, path),
                 Member(v, "clicker", out.Clicker, path), Member(v, "keys", out.Keys, path),
                 Member(v, "recorder", out.Recorder, path), Member(v, "recording", out.Recording, path),
                 Member(v, "ownRecording", out.OwnRecording, path), Member(v, "hotkey", out.Hotkey, path),
                 Member(v, "updatedAt", out.UpdatedAt, path)}) {
    if (e) return e;
  }
  return {};
}

void ToJSON(common::json::Writer& w, const Profile& p) {
  using internal::Put;
  w.BeginObject();
  Put(w, "id", p.ID);
  Put(w, "name", p.Name);
  Put(w, "kind", p.Kind);
  if (p.Clicker) Put(w, "clicker", *p.Clicker);
  if (p.Keys) Put(w, "keys", *p.Keys);
  if (p.Recorder) Put(w, "recorder", *p.Recorder);
  if (!p.Recording.empty()) Put(w, "recording", p.Recording);
  if (p.OwnRecording) Put(w, "ownRecording", p.OwnRecording);
  if (p.Hotkey) Put(w, "hotkey", *p.Hotkey);
  Put(w, "updatedAt", p.UpdatedAt);
  w.EndObject();
}

}  // namespace tapmill::model
