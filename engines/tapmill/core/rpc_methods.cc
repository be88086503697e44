// The engine's RPC methods: each body decodes its parameters, calls one engine operation and
// answers its result; every error reaches the app with a code chosen by RPCError.
#include "engines/tapmill/core/rpc_methods.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/text.h"
#include "engines/tapmill/core/engine.h"
#include "engines/tapmill/core/bench.h"
#include "engines/tapmill/core/overlay.h"
#include "engines/tapmill/core/to_macro.h"
#include "engines/tapmill/importer/prefs.h"
#include "engines/tapmill/sched/clock.h"
#include "engines/tapmill/vision/search.h"

namespace tapmill::core {

using common::Error;
using common::Result;
using rpc::Any;

Error RPCError(const Error& err) {
  if (!err) return {};
  if (rpc::AsError(err)) return err;
  const char* code = "FAILED";
  if (common::Is(err, ErrBusy)) {
    code = "BUSY";
  } else if (common::Is(err, ErrNoInput)) {
    code = "NO_INPUT";
  } else if (common::Is(err, ErrLimitRequired)) {
    code = "LIMIT_REQUIRED";
  } else if (common::Is(err, ErrNotFound) || common::IsNotExist(err)) {
    code = "NOT_FOUND";
  } else if (common::Is(err, ErrInUse)) {
    code = "IN_USE";
  } else if (common::Is(err, input::ErrUnsupported)) {
    code = "UNSUPPORTED";
  } else if (common::Is(err, vision::ErrNoRegion)) {
    code = "BAD_PARAMS";
  }
  return rpc::Error{code, err.Message(), {}}.ToError();
}

namespace {

struct IDParam {
  std::string id;
};
template <class M>
void JsonFields(M& m, IDParam& p) {
  m("id", p.id);
}

struct StartParams {
  common::json::RawJSON settings;
  std::optional<bool> save;
  std::string name;
};
template <class M>
void JsonFields(M& m, StartParams& p) {
  m("settings", p.settings);
  m("save", p.save);
  m("name", p.name);
}

struct PlaybackParams {
  std::string id;
  common::json::RawJSON settings;
};
template <class M>
void JsonFields(M& m, PlaybackParams& p) {
  m("id", p.id);
  m("settings", p.settings);
}

struct MacroRunParams {
  std::string id;
  std::optional<macro::Macro> macro;
};
template <class M>
void JsonFields(M& m, MacroRunParams& p) {
  m("id", p.id);
  m("macro", p.macro);
}

struct TargetParams {
  std::string target;
};
template <class M>
void JsonFields(M& m, TargetParams& p) {
  m("target", p.target);
}

struct AppendParams {
  bool append = false;
};
template <class M>
void JsonFields(M& m, AppendParams& p) {
  m("append", p.append);
}

struct RecordingParams {
  model::Recording recording;
};
template <class M>
void JsonFields(M& m, RecordingParams& p) {
  m("recording", p.recording);
}

struct SaveRecordingParams {
  std::string name;
  std::string replace;
};
template <class M>
void JsonFields(M& m, SaveRecordingParams& p) {
  m("name", p.name);
  m("replace", p.replace);
}

struct PathParams {
  std::string id;
  std::string path;
};
template <class M>
void JsonFields(M& m, PathParams& p) {
  m("id", p.id);
  m("path", p.path);
}

struct ProfileParams {
  model::Profile profile;
};
template <class M>
void JsonFields(M& m, ProfileParams& p) {
  m("profile", p.profile);
}

struct MacroParams {
  macro::Macro macro;
};
template <class M>
void JsonFields(M& m, MacroParams& p) {
  m("macro", p.macro);
}

struct ScheduleParams {
  model::Schedule schedule;
};
template <class M>
void JsonFields(M& m, ScheduleParams& p) {
  m("schedule", p.schedule);
}

struct LimitParams {
  int64_t limit = 0;
};
template <class M>
void JsonFields(M& m, LimitParams& p) {
  m("limit", p.limit);
}

struct RectsParams {
  std::vector<model::Rect> rects;
};
template <class M>
void JsonFields(M& m, RectsParams& p) {
  m("rects", p.rects);
}

struct RectParams {
  model::Rect rect;
};
template <class M>
void JsonFields(M& m, RectParams& p) {
  m("rect", p.rect);
}

struct PNGParams {
  std::string png;
};
template <class M>
void JsonFields(M& m, PNGParams& p) {
  m("png", p.png);
}

struct VisionTestParams {
  std::string image;
  model::Rect region;
  double threshold = 0;
};
template <class M>
void JsonFields(M& m, VisionTestParams& p) {
  m("image", p.image);
  m("region", p.region);
  m("threshold", p.threshold);
}

struct PointParams {
  int64_t x = 0;
  int64_t y = 0;
};
template <class M>
void JsonFields(M& m, PointParams& p) {
  m("x", p.x);
  m("y", p.y);
}

struct CorvelParams {
  std::string path;
  bool apply = false;
};
template <class M>
void JsonFields(M& m, CorvelParams& p) {
  m("path", p.path);
  m("apply", p.apply);
}

struct PermParams {
  std::string perm;
};
template <class M>
void JsonFields(M& m, PermParams& p) {
  m("perm", p.perm);
}

struct BenchParams {
  double intervalMs = 0;
  double seconds = 0;
};
template <class M>
void JsonFields(M& m, BenchParams& p) {
  m("intervalMs", p.intervalMs);
  m("seconds", p.seconds);
}

// Results with members of their own.
struct MacroSaved {
  macro::Macro macro;
  macro::Validation validation;
};
template <class M>
void JsonFields(M& m, MacroSaved& r) {
  m("macro", r.macro);
  m("validation", r.validation);
}

struct Imported {
  model::Recording recording;
  std::optional<std::vector<std::string>> warnings;
};
template <class M>
void JsonFields(M& m, Imported& r) {
  m("recording", r.recording);
  m("warnings", r.warnings);
}

struct Point {
  int64_t x = 0;
  int64_t y = 0;
};
template <class M>
void JsonFields(M& m, Point& p) {
  m("x", p.x);
  m("y", p.y);
}

struct PixelColor {
  std::string color;
};
template <class M>
void JsonFields(M& m, PixelColor& p) {
  m("color", p.color);
}

struct Detected {
  std::string path;
  bool found = false;
  bool imported = false;
};
template <class M>
void JsonFields(M& m, Detected& d) {
  m("path", d.path);
  m("found", d.found);
  m("imported", d.imported);
}

struct Granted {
  bool granted = false;
};
template <class M>
void JsonFields(M& m, Granted& g) {
  m("granted", g.granted);
}

bool Absent(const common::json::RawJSON& raw) { return raw.text.empty() || raw.text == "null"; }

// A settings merge error keeps its text and becomes BAD_PARAMS.
Error BadParams(const Error& err) { return rpc::Error{"BAD_PARAMS", err.Message(), {}}.ToError(); }

using Body = std::function<Result<Any>(std::string_view params)>;

}  // namespace

void Engine::Register(rpc::Server& server) {
  // Shared by every method without a result of its own; never changed after this point.
  const Any ok = Any::Json(R"({"ok":true})");
  auto handle = [&server](std::string name, Body body) {
    server.Handle(std::move(name),
                  [body = std::move(body)](const common::StopSignal&, rpc::Conn&, std::string_view params) -> Result<Any> {
                    auto r = body(params);
                    if (!r.ok()) return RPCError(r.error());
                    return std::move(*r);
                  });
  };
  // A body that decodes T and calls `f` with it.
  auto with = []<class T, class F>(F f) {
    return [f = std::move(f)](std::string_view params) -> Result<Any> {
      T p{};
      if (Error e = DecodeParams(params, p)) return e;
      return f(p);
    };
  };
  // Answers an operation's value, or its error.
  auto answer = []<class T>(Result<T> r) -> Result<Any> {
    if (!r.ok()) return r.error();
    return Any::Of(std::move(*r));
  };
  auto okOr = [ok](const Error& e) -> Result<Any> {
    if (e) return e;
    return ok;
  };

  // ---- status and settings ----
  handle("status.get", [this](std::string_view) -> Result<Any> { return Any::Of(Status()); });
  handle("settings.get", [this](std::string_view) -> Result<Any> { return Any::Of(Settings()); });
  handle("settings.set", [this, answer](std::string_view params) { return answer(setSettings(params)); });

  // ---- starts ----
  handle("clicker.start", with.operator()<StartParams>([this, answer](StartParams& p) -> Result<Any> {
    model::ClickSettings s = Settings().Clicker;
    if (!Absent(p.settings)) {
      auto merged = Overlay(p.settings.text, s);
      if (!merged.ok()) return BadParams(merged.error());
      s = std::move(*merged);
      s.Normalize();
      if (p.save.value_or(true)) {
        auto stored = changeSettings([&s](model::EngineSettings& all) { all.Clicker = s; });
        if (!stored.ok()) return stored.error();
      }
    }
    return answer(StartClicker(p.name, true, false, s));
  }));
  handle("keys.start", with.operator()<StartParams>([this, answer](StartParams& p) -> Result<Any> {
    model::KeySettings s = Settings().Keys;
    if (!Absent(p.settings)) {
      auto merged = Overlay(p.settings.text, s);
      if (!merged.ok()) return BadParams(merged.error());
      s = std::move(*merged);
      s.Normalize();
      if (p.save.value_or(true)) {
        // The run starts whatever the store gives; a failed store is logged by the store itself.
        (void)changeSettings([&s](model::EngineSettings& all) { all.Keys = s; });
      }
    }
    return answer(StartKeys(p.name, true, false, s));
  }));
  handle("playback.start", with.operator()<PlaybackParams>([this, answer](PlaybackParams& p) -> Result<Any> {
    auto rec = LoadRecording(p.id);
    if (!rec.ok()) return rec.error();
    model::RecorderSettings s = Settings().Recorder;
    if (!Absent(p.settings)) {
      auto merged = Overlay(p.settings.text, s);
      if (!merged.ok()) return BadParams(merged.error());
      s = std::move(*merged);
    }
    return answer(StartPlayback("", true, false, *rec, s));
  }));
  handle("macro.run", with.operator()<MacroRunParams>([this, answer](MacroRunParams& p) -> Result<Any> {
    if (p.macro) return answer(StartMacro("", true, false, std::move(*p.macro)));
    std::shared_ptr<const macro::Macro> m = Macro(p.id);
    if (!m) return common::Errorf("macro {}: {}", p.id, ErrNotFound);
    return answer(StartMacro("", true, false, *m));
  }));
  handle("profiles.run", with.operator()<IDParam>([this, answer](IDParam& p) -> Result<Any> {
    return answer(StartProfile(p.id, "", true, false));
  }));
  handle("run.start", with.operator()<TargetParams>([this, answer](TargetParams& p) -> Result<Any> {
    std::string target = p.target.empty() ? Settings().StartTarget : p.target;
    return answer(StartTarget(target, "", true, false));
  }));

  // ---- stop, pause, current run ----
  handle("stop.all", [this, ok](std::string_view) -> Result<Any> {
    stopEverywhere("Stopped");
    return ok;
  });
  handle("run.stop", [this, ok](std::string_view) -> Result<Any> {
    StopAll("Stopped");
    return ok;
  });
  handle("run.pause", [this, ok](std::string_view) -> Result<Any> {
    SetPaused(true);
    return ok;
  });
  handle("run.resume", [this, ok](std::string_view) -> Result<Any> {
    SetPaused(false);
    return ok;
  });
  handle("run.get", [this](std::string_view) -> Result<Any> {
    auto [ri, active] = Current();
    if (!active) return Any();
    return Any::Of(ri);
  });

  // ---- recorder ----
  handle("recorder.start", with.operator()<AppendParams>([this, answer](AppendParams& p) {
    return answer(StartRecording(p.append));
  }));
  handle("recorder.stop", [this](std::string_view) -> Result<Any> { return Any::Of(StopRecording("Stopped")); });
  handle("recorder.status", [this](std::string_view) -> Result<Any> { return Any::Of(RecorderStatus()); });

  // ---- recordings ----
  handle("recording.get", with.operator()<IDParam>([this, answer](IDParam& p) { return answer(LoadRecording(p.id)); }));
  handle("recording.set", with.operator()<RecordingParams>([this, answer](RecordingParams& p) {
    if (p.recording.ID.empty()) p.recording.ID = CurrentRecording().ID;
    return answer(SetCurrentRecording(std::move(p.recording)));
  }));
  handle("recording.save", with.operator()<SaveRecordingParams>([this, answer](SaveRecordingParams& p) {
    return answer(SaveRecording(p.name, p.replace));
  }));
  handle("recording.load", with.operator()<IDParam>([this, answer](IDParam& p) -> Result<Any> {
    auto r = LoadRecording(p.id);
    if (!r.ok()) return r.error();
    return answer(SetCurrentRecording(std::move(*r)));
  }));
  handle("recording.list", [this](std::string_view) -> Result<Any> { return Any::Of(Recordings()); });
  handle("recording.delete", with.operator()<IDParam>([this, okOr](IDParam& p) { return okOr(DeleteRecording(p.id)); }));
  handle("recording.import", with.operator()<PathParams>([this](PathParams& p) -> Result<Any> {
    auto in = ImportRecording(p.path);
    if (!in.ok()) return in.error();
    Imported out{std::move(in->recording), std::nullopt};
    if (!in->warnings.empty()) out.warnings = std::move(in->warnings);
    return Any::Of(std::move(out));
  }));
  handle("recording.export", with.operator()<PathParams>([this, okOr](PathParams& p) -> Result<Any> {
    if (p.path.empty()) return rpc::Errorf("BAD_PARAMS", "no path");
    return okOr(ExportRecording(p.id, p.path));
  }));
  handle("recording.toMacro", with.operator()<IDParam>([this](IDParam& p) -> Result<Any> {
    auto r = LoadRecording(p.id);
    if (!r.ok()) return r.error();
    return Any::Of(RecordingToMacro(*r));
  }));

  // ---- profiles ----
  handle("profiles.list", [this](std::string_view) -> Result<Any> { return Any::Of(ProfileViews()); });
  handle("profiles.save", with.operator()<ProfileParams>([this, answer](ProfileParams& p) {
    return answer(saveProfile(std::move(p.profile)));
  }));
  handle("profiles.delete", with.operator()<IDParam>([this, okOr](IDParam& p) { return okOr(DeleteProfile(p.id)); }));

  // ---- macros ----
  handle("macro.list", [this](std::string_view) -> Result<Any> { return Any::Of(MacroViews()); });
  handle("macro.get", with.operator()<IDParam>([this](IDParam& p) -> Result<Any> {
    std::shared_ptr<const macro::Macro> m = Macro(p.id);
    if (!m) return common::Errorf("macro {}: {}", p.id, ErrNotFound);
    return Any::Of(*m);
  }));
  handle("macro.save", with.operator()<MacroParams>([this](MacroParams& p) -> Result<Any> {
    auto saved = saveMacro(std::move(p.macro));
    if (!saved.ok()) return saved.error();
    return Any::Of(MacroSaved{std::move(saved->first), std::move(saved->second)});
  }));
  handle("macro.delete", with.operator()<IDParam>([this, okOr](IDParam& p) { return okOr(DeleteMacro(p.id)); }));
  handle("macro.validate", with.operator()<MacroParams>([this](MacroParams& p) -> Result<Any> {
    return Any::Of(ValidateMacro(p.macro));
  }));

  // ---- schedules ----
  handle("schedules.list", [this](std::string_view) -> Result<Any> { return Any::Of(ScheduleViews()); });
  handle("schedules.save", with.operator()<ScheduleParams>([this, answer](ScheduleParams& p) {
    return answer(saveSchedule(std::move(p.schedule)));
  }));
  handle("schedules.delete", with.operator()<IDParam>([this, okOr](IDParam& p) { return okOr(DeleteSchedule(p.id)); }));

  // ---- history ----
  handle("history.list", with.operator()<LimitParams>([this](LimitParams& p) -> Result<Any> {
    int limit = p.limit <= 0 ? 0 : (p.limit > INT32_MAX ? INT32_MAX : static_cast<int>(p.limit));
    return Any::Of(History(limit));
  }));
  handle("history.clear", [this, ok](std::string_view) -> Result<Any> {
    ClearHistory();
    return ok;
  });

  // ---- hotkeys, windows, pointer, displays ----
  handle("hotkeys.get", [this](std::string_view) -> Result<Any> { return Any::Of(Hotkeys()); });
  handle("app.windows", with.operator()<RectsParams>([this, ok](RectsParams& p) -> Result<Any> {
    std::vector<model::Rect> keep;
    for (const model::Rect& r : p.rects) {
      if (r.W > 0 && r.H > 0) keep.push_back(r);
    }
    SetOwnWindows(keep);
    return ok;
  }));
  handle("cursor.get", [this](std::string_view) -> Result<Any> {
    if (!o_.Backend) return ErrNoInput;
    auto pos = o_.Backend->Cursor();
    if (!pos.ok()) return pos.error();
    return Any::Of(Point{pos->first, pos->second});
  });
  handle("displays.get", [this](std::string_view) -> Result<Any> {
    if (!o_.Backend) return Any::Json("[]");
    auto d = o_.Backend->Displays();
    if (!d.ok()) return d.error();
    return Any::Of(std::move(*d));
  });

  // ---- image templates and screen reading ----
  handle("vision.support", [this](std::string_view) -> Result<Any> { return Any::Of(GrabSupport()); });
  handle("vision.capture", with.operator()<RectParams>([this, answer](RectParams& p) { return answer(CaptureImage(p.rect)); }));
  handle("vision.images", [this](std::string_view) -> Result<Any> { return Any::Of(Images()); });
  handle("vision.image", with.operator()<IDParam>([this, answer](IDParam& p) { return answer(Image(p.id)); }));
  handle("vision.import", with.operator()<PNGParams>([this, answer](PNGParams& p) -> Result<Any> {
    auto bytes = common::Base64Decode(p.png);
    if (!bytes.ok()) return rpc::Errorf("BAD_PARAMS", "png is not base64");
    return answer(SaveImagePNG(*bytes));
  }));
  handle("vision.delete", with.operator()<IDParam>([this, okOr](IDParam& p) { return okOr(DeleteImage(p.id)); }));
  handle("vision.test", with.operator()<VisionTestParams>([this, answer](VisionTestParams& p) {
    return answer(FindImage(p.image, p.region, p.threshold));
  }));
  handle("vision.pixel", with.operator()<PointParams>([this](PointParams& p) -> Result<Any> {
    auto g = grabber();
    if (!g.ok()) return g.error();
    auto c = input::PixelAt(**g, p.x, p.y);
    if (!c.ok()) return c.error();
    return Any::Of(PixelColor{fmt::format("#{:02X}{:02X}{:02X}", c->r, c->g, c->b)});
  }));

  // ---- legacy settings import ----
  handle("import.corvel.detect", [this](std::string_view) -> Result<Any> {
    Detected d;
    d.path = importer::CorvelPrefsPath();
    struct stat st{};
    d.found = !d.path.empty() && o_.GOOS == "darwin" && ::lstat(d.path.c_str(), &st) == 0;
    d.imported = Settings().Imported;
    return Any::Of(d);
  });
  handle("import.corvel", with.operator()<CorvelParams>([this, answer](CorvelParams& p) {
    return answer(ImportCorvel(p.path, p.apply));
  }));

  // ---- permissions ----
  handle("permissions.request", with.operator()<PermParams>([this](PermParams& p) -> Result<Any> {
    auto* asker = input::As<PermissionAsker>(o_.Backend.get());
    if (!asker) return common::Errorf("asking for permissions: {}", input::ErrUnsupported);
    auto granted = asker->RequestPermission(p.perm);
    if (!granted.ok()) return granted.error();
    return Any::Of(Granted{*granted});
  }));
  handle("permissions.open", with.operator()<PermParams>([this, okOr](PermParams& p) -> Result<Any> {
    auto* asker = input::As<PermissionAsker>(o_.Backend.get());
    if (!asker) return common::Errorf("opening the settings: {}", input::ErrUnsupported);
    return okOr(asker->OpenSettings(p.perm));
  }));

  // ---- benchmark ----
  handle("bench.run", with.operator()<BenchParams>([this](BenchParams& p) -> Result<Any> {
    if (Current().second) return ErrBusy;
    double seconds = p.seconds;
    if (!(seconds > 0) || seconds > 30) seconds = 3;
    double interval_ms = p.intervalMs > 1 ? p.intervalMs : 1;
    // Saturates: converting a double beyond the int64 range is undefined.
    const double interval_ns = interval_ms * 1'000'000;
    const int64_t interval = interval_ns >= 9.2233720368547758e18 ? INT64_MAX : static_cast<int64_t>(interval_ns);
    auto duration = static_cast<int64_t>(seconds * 1'000'000'000);
    std::unique_ptr<sched::PreciseClock> clock = sched::NewPrecise();
    return Any::Of(Bench(*clock, interval, duration));
  }));
}

common::Result<model::EngineSettings> Engine::changeSettings(
    const std::function<void(model::EngineSettings&)>& change) {
  std::lock_guard settings_lock(settings_mu_);
  model::EngineSettings next = Settings();
  change(next);
  next.Normalize(o_.GOOS);
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    settings_ = next;
    gen = nextGen("settings.json");
  }
  saveJSON("settings.json", gen, next);
  applyHotkeys();
  return Settings();
}

}  // namespace tapmill::core
