// The recorder: the user's input as the events of a recording, and the engine's input sink.
#include "engines/tapmill/core/engine.h"

namespace tapmill::core {
namespace {

struct RecordedEvent {
  model::RecEvent Event;
  int64_t Index = 0;
};

template <class M>
void JsonFields(M& m, RecordedEvent& r) {
  m("event", r.Event);
  m("index", r.Index);
}

constexpr const char* kReasonFull = "Stopped: the recording is full";

}  // namespace

common::Result<RecorderState> Engine::StartRecording(bool append) {
  if (!o_.Backend) return ErrNoInput;
  RecorderState st{true, 0, ""};
  {
    std::lock_guard lock(mu_);
    if (rec_) return RecorderState{true, static_cast<int64_t>(rec_->events.size()), ""};
    const model::RecorderSettings& s = settings_.Recorder;
    if (!s.RecordMouseClicks && !s.RecordKeyboard && !s.RecordMouseMovement && !s.RecordScroll) {
      return common::Error::New("nothing selected to record");
    }
    auto r = std::make_unique<RecState>(
        NewRecState(s, settings_.Hotkeys.value_or(model::HotkeyMap{}), append));
    if (append && current_.Events) r->events = *current_.Events;
    st.Events = static_cast<int64_t>(r->events.size());
    rec_ = std::move(r);
  }
  auto pos = o_.Backend->Cursor();
  if (pos.ok()) {
    std::lock_guard lock(mu_);
    // An event that arrived meanwhile knows better where the pointer is.
    if (rec_ && !rec_->posKnown) {
      rec_->x = pos->first;
      rec_->y = pos->second;
    }
  }
  emit("recorder.state", st);
  return st;
}

RecorderState Engine::StopRecording(const std::string& reason) {
  RecorderState st{false, 0, reason};
  {
    std::lock_guard lock(mu_);
    if (!rec_) {
      return RecorderState{false, current_.Events ? static_cast<int64_t>(current_.Events->size()) : 0, ""};
    }
    std::unique_ptr<RecState> r = std::move(rec_);
    model::Recording next;
    next.Format = std::string(model::kRecordingFormat);
    next.Version = model::kRecordingVersion;
    if (r->appendTo) {
      next.ID = current_.ID;
      next.Name = current_.Name;
    }
    next.CreatedAt = o_.Now();
    next.Source = "recorded";
    next.OS = o_.GOOS;
    st.Events = static_cast<int64_t>(r->events.size());
    next.Events = std::move(r->events);
    current_ = std::move(next);
  }
  flushCurrent();
  emit("recorder.state", st);
  return st;
}

RecorderState Engine::RecorderStatus() {
  std::lock_guard lock(mu_);
  if (rec_) return RecorderState{true, static_cast<int64_t>(rec_->events.size()), ""};
  return RecorderState{false, current_.Events ? static_cast<int64_t>(current_.Events->size()) : 0, ""};
}

void Engine::onInput(const input::Event& ev) {
  if (ev.Kind == "hotkey") {
    onHotkey(ev.ID);
    return;
  }
  RecordedEvent out;
  bool full = false;
  {
    std::lock_guard lock(mu_);
    if (!rec_) return;
    auto kept = ConvertInput(*rec_, ev, clock_->Now(), own_rects_);
    if (!kept) return;
    if (rec_->events.size() >= model::kMaxRecEvents) {
      full = true;
    } else {
      out.Index = static_cast<int64_t>(rec_->events.size());
      out.Event = *kept;
      rec_->events.push_back(*kept);
    }
  }
  if (full) {
    StopRecording(kReasonFull);
    return;
  }
  emit("recorder.event", out);
}

}  // namespace tapmill::core
