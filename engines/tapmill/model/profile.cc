#include "engines/tapmill/model/profile.h"

#include "common/text.h"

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

}  // namespace tapmill::model
