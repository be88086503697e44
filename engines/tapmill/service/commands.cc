#include "engines/tapmill/service/commands.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"
#include "engines/internal/engine/signals.h"
#include "engines/tapmill/core/bench.h"
#include "engines/tapmill/core/engine.h"
#include "engines/tapmill/importer/dravle.h"
#include "engines/tapmill/importer/prefs.h"
#include "engines/tapmill/importer/read_file.h"
#include "engines/tapmill/model/keys.h"
#include "engines/tapmill/sched/clock.h"
#include "engines/tapmill/service/flags.h"
#include "engines/tapmill/service/wiring.h"

namespace tapmill::service {
namespace {

// The largest legacy recording the import tool reads.
constexpr size_t kMaxDravleBytes = 512u * 1024 * 1024;

std::function<void(std::string_view)> To(engine::Output& w) {
  return [&w](std::string_view s) { (void)w.Write(s); };
}

// One JSON line of `v`, or the error that keeps it from being written (a time JSON cannot
// carry): a record that cannot be written is a failure, never a "null" shown as a success.
template <class T>
common::Result<std::string> JSONLine(const T& v) {
  auto text = common::json::EncodeText(v);
  if (!text.ok()) return text.error();
  return *text + "\n";
}

struct tm LocalTm(const common::Time& t) {
  struct tm tm{};
  time_t secs = static_cast<time_t>(t.unix_sec);
  ::localtime_r(&secs, &tm);
  return tm;
}

// Go's Duration.Round: to the nearest multiple of `m`, halves away from zero. A result beyond the
// int64 range is held at the nearest limit, as Go does, instead of wrapping around.
int64_t RoundNs(int64_t d, int64_t m) {
  if (m <= 0) return d;
  int64_t r = d % m;
  // r + r < m, without overflow: both are positive here.
  auto less_than_half = [m](int64_t x) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(m);
  };
  int64_t out;
  if (d < 0) {
    r = -r;
    if (less_than_half(r)) return d + r;
    if (__builtin_sub_overflow(d, m - r, &out)) return INT64_MIN;
    return out;
  }
  if (less_than_half(r)) return d - r;
  if (__builtin_add_overflow(d, m - r, &out)) return INT64_MAX;
  return out;
}

// A year as Go's "2006" writes it: at least four digits, a minus sign before them.
std::string Year(int year) {
  if (year < 0) return fmt::format("-{:04d}", -static_cast<int64_t>(year));
  return fmt::format("{:04d}", year);
}

// Writes a tool's result to `out`. A result that cannot be written is a failure, not a success
// with nothing shown: "<tool>: the <what> could not be written: <failure>" on `err`, status 1.
int WriteResult(engine::Output& out, engine::Output& err, std::string_view tool, std::string_view what,
                std::string_view text) {
  if (common::Error e = out.Write(text)) {
    (void)err.Write(fmt::format("{}: the {} could not be written: {}\n", tool, what, e));
    return 1;
  }
  return 0;
}

// Binds a tool to the process's standard output and standard error.
engine::Command Bind(int (*tool)(const Words&, engine::Output&, engine::Output&)) {
  return [tool](const std::vector<std::string>& args) {
    engine::FdOutput out(1, "/dev/stdout"), err(2, "/dev/stderr");
    return tool(args, out, err);
  };
}

}  // namespace

std::map<std::string, engine::Command> Commands() {
  return {{"bench", Bind(BenchCommand)},
          {"run", Bind(RunCommand)},
          {"profiles", Bind(ProfilesCommand)},
          {"history", Bind(HistoryCommand)},
          {"import", Bind(ImportCommand)}};
}

common::Result<model::Profile> FindProfile(const std::vector<model::Profile>& profiles, const std::string& word) {
  std::vector<const model::Profile*> named;
  for (const model::Profile& p : profiles) {
    if (p.ID == word) return p;
    if (common::EqualFold(p.Name, word)) named.push_back(&p);
  }
  if (named.size() == 1) return *named.front();
  if (named.size() > 1) return common::Newf("{} profiles are called {}: use the id", named.size(), common::Quote(word));
  return common::Newf("no profile {} (tapmilld profiles lists them)", common::Quote(word));
}

common::Result<OpenedEngine> OpenEngine(bool with_input, engine::Output& err) {
  input::SetProductName(kProduct);
  common::LogFunc logf = engine::CLILog(err);
  OpenedEngine out;
  core::Options o;
  if (with_input) {
    auto be = BackendFactory(logf);
    if (!be.ok()) return be.error();
    out.backend = be->backend;
    o.Backend = be->backend;
    o.Remote = be->remote;
  }
  o.Dir = DataDir();
  o.Logf = logf;
  o.Version = std::string(engine::kVersion);
  o.NoScheduler = true;
  o.ReadOnly = true;
  o.HotkeysOnlyStop = true;
  auto made = core::Engine::New(std::move(o));
  if (!made.ok()) {
    if (out.backend) (void)out.backend->Close();
    return made.error();
  }
  out.engine = std::move(*made);
  return out;
}

// ---- bench ----

int BenchCommand(const Words& args, engine::Output& out, engine::Output& err) {
  FlagSet fs("bench", To(err));
  int64_t* interval = fs.Duration("interval", 1'000'000, "time between clicks");
  double* seconds = fs.Float("seconds", 3, "how long to run");
  bool* json = fs.Bool("json", false, "print JSON");
  if (!ParseInterleaved(fs, args).ok()) return 2;
  if (*interval <= 0 || !(*seconds > 0) || *seconds > 3600) {
    (void)err.Write("bench: --interval must be positive and --seconds 0..3600\n");
    return 2;
  }
  std::unique_ptr<sched::PreciseClock> clock = sched::NewPrecise();
  core::BenchResult r = core::Bench(*clock, *interval, static_cast<int64_t>(*seconds * 1e9));
  std::string text;
  if (*json) {
    auto line = JSONLine(r);
    if (!line.ok()) {
      (void)err.Write(fmt::format("bench: the result cannot be written as JSON: {}\n", line.error()));
      return 1;
    }
    text = std::move(*line);
  } else {
    text = fmt::format("QV Tapmill bench ({}, null injector: nothing is clicked)\n", r.OS);
    text += fmt::format("  interval   {:.3f} ms for {:.1f} s\n", r.IntervalMs, r.Seconds);
    text += fmt::format("  clicks     {} ({:.1f} per second)\n", r.Clicks, r.CPS);
    text += fmt::format("  lateness   mean {:.1f} µs, p95 {:.1f} µs, p99 {:.1f} µs, max {:.1f} µs\n", r.MeanLateUs,
                        r.P95LateUs, r.P99LateUs, r.MaxLateUs);
    text += fmt::format("  target     p95 ≤ 250 µs: {}\n", r.MeetsTarget ? "meets" : "misses");
    if (!r.Note.empty()) text += fmt::format("  note       {}\n", r.Note);
  }
  return WriteResult(out, err, "bench", "result", text);
}

// ---- run ----

int RunCommand(const Words& args, engine::Output& raw_out, engine::Output& raw_err) {
  FlagSet fs("run", To(raw_err));
  bool* json = fs.Bool("json", false, "print JSON");
  auto words = ParseInterleaved(fs, args);
  if (!words.ok()) return 2;
  if (words->size() != 1) {
    (void)raw_err.Write("usage: tapmilld run <profile> [--json]\n");
    return 2;
  }
  const std::string& word = words->front();

  common::StopSignal root;
  std::unique_ptr<engine::CLISignals> sigs = engine::WithCLISignals(root);
  engine::CLIOutput out(raw_out, *sigs), err(raw_err, *sigs);

  auto opened = OpenEngine(true, err);
  if (!opened.ok()) {
    (void)err.Write(fmt::format("run: {}\n", opened.error()));
    sigs->Release();
    return 1;
  }
  std::unique_ptr<core::Engine> eng = std::move(opened->engine);
  std::shared_ptr<input::Backend> backend = std::move(opened->backend);

  common::StopSignal tool_done;
  std::thread stopper;
  auto finish = [&](int status) {
    tool_done.Raise();
    if (stopper.joinable()) stopper.join();
    eng->Close();
    if (backend) (void)backend->Close();
    sigs->Release();
    return status;
  };

  const std::vector<model::Profile> profiles = eng->Profiles();
  auto profile = FindProfile(profiles, word);
  if (!profile.ok()) {
    std::string why = profile.error().Message();
    // An entry of profiles.json that the engine cannot use is not missing: say why it cannot run.
    const bool named = std::any_of(profiles.begin(), profiles.end(), [&](const model::Profile& p) {
      return p.ID == word || common::EqualFold(p.Name, word);
    });
    const std::vector<core::KeptProfile> kept = eng->KeptProfiles();
    if (const core::KeptProfile* k = core::FindKept(kept, word); k != nullptr && !named) {
      why = fmt::format("profile {} cannot run: {}", common::Quote(word), k->why);
    }
    (void)err.Write(fmt::format("run: {}\n", why));
    return finish(1);
  }
  if (common::Error e = eng->Start()) {
    (void)err.Write(fmt::format("run: {}\n", e));
    return finish(1);
  }
  if (sigs->Context().Raised()) {
    (void)err.Write("run: stopped before the run started\n");
    return finish(1);
  }
  auto started = eng->StartProfile(profile->ID, profile->Name, false, false);
  if (!started.ok()) {
    (void)err.Write(fmt::format("run: {}\n", started.error()));
    return finish(1);
  }
  core::Engine* e = eng.get();
  const common::StopSignal& sig_ctx = sigs->Context();
  // The stop task: a signal or a broken pipe stops the run; the tool's end ends the task.
  stopper = std::thread([e, &sig_ctx, tool_done] {
    if (common::WaitAny({&sig_ctx, &tool_done}) == 0 && !tool_done.Raised()) e->StopAll("Stopped");
  });
  eng->waitRun(365LL * 24 * 3600 * 1'000'000'000);
  auto [entry, found] = eng->LastRun();
  if (!found) {
    (void)err.Write("run: the run left no record\n");
    return finish(1);
  }
  std::string text;
  if (*json) {
    // The entry holds the run's local times, whose offset JSON may not carry (a zone 24 hours
    // from UTC): the run is named, and nothing is shown as its result.
    auto line = JSONLine(entry);
    if (!line.ok()) {
      (void)err.Write(fmt::format("run: the history entry ({} run {}) cannot be written as JSON: {}\n", entry.Kind,
                                  common::Quote(entry.Name), line.error()));
      return finish(1);
    }
    text = std::move(*line);
  } else {
    int64_t span = RoundNs(entry.Ended.SubNs(entry.Started), 1'000'000);
    text = fmt::format("{}: {} after {}, {} clicks (lateness mean {:.0f} µs, p95 {:.0f} µs, max {:.0f} µs)\n",
                       profile->Name, entry.Reason, common::FormatDuration(span), entry.Clicks, entry.MeanLate,
                       entry.P95Late, entry.MaxLate);
  }
  if (common::Error we = out.Write(text)) {
    (void)err.Write(fmt::format("run: the result could not be written: {}\n", we));
    return finish(1);
  }
  return finish(sigs->BrokenPipe() ? 1 : 0);
}

// ---- profiles ----

int ProfilesCommand(const Words& args, engine::Output& raw_out, engine::Output& raw_err) {
  FlagSet fs("profiles", To(raw_err));
  bool* json = fs.Bool("json", false, "print JSON");
  if (!ParseInterleaved(fs, args).ok()) return 2;
  common::StopSignal root;
  std::unique_ptr<engine::CLISignals> sigs = engine::WithCLISignals(root);
  engine::CLIOutput out(raw_out, *sigs), err(raw_err, *sigs);
  auto opened = OpenEngine(false, err);
  if (!opened.ok()) {
    (void)err.Write(fmt::format("profiles: {}\n", opened.error()));
    sigs->Release();
    return 1;
  }
  std::vector<model::Profile> list = opened->engine->ProfileViews();
  auto finish = [&](int status) {
    opened->engine->Close();
    opened->engine.reset();
    sigs->Release();
    return status;
  };
  std::string text;
  if (*json) {
    auto line = JSONLine(list);
    if (!line.ok()) {
      // Name the profile that cannot be written (another program may have stored a time that
      // JSON cannot carry), counted in the order of the list from 1; the others are not shown
      // as if they were all there is.
      for (size_t i = 0; i < list.size(); ++i) {
        if (auto one = common::json::EncodeText(list[i]); !one.ok()) {
          (void)err.Write(fmt::format("profiles: profile {} of {} (id {}, name {}) cannot be written as JSON: {}\n",
                                      i + 1, list.size(), common::Quote(list[i].ID), common::Quote(list[i].Name),
                                      one.error()));
          return finish(1);
        }
      }
      (void)err.Write(fmt::format("profiles: {}\n", line.error()));
      return finish(1);
    }
    text = std::move(*line);
  } else {
    Table t;
    t.Line("ID\tNAME\tKIND\tCHANGED\t");
    for (const model::Profile& p : list) {
      struct tm tm = LocalTm(p.UpdatedAt);
      t.Line(fmt::format("{}\t{}\t{}\t{}-{:02d}-{:02d} {:02d}:{:02d}\t", Cell(p.ID), Cell(p.Name), Cell(p.Kind),
                         Year(tm.tm_year + 1900), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min));
    }
    text = t.Flush();
  }
  int status = 0;
  if (common::Error e = out.Write(text)) {
    (void)err.Write(fmt::format("profiles: the list could not be written: {}\n", e));
    status = 1;
  } else if (sigs->BrokenPipe()) {
    status = 1;
  }
  return finish(status);
}

// ---- history ----

int HistoryCommand(const Words& args, engine::Output& out, engine::Output& err) {
  FlagSet fs("history", To(err));
  int64_t* limit = fs.Int("limit", 20, "how many runs");
  bool* json = fs.Bool("json", false, "print JSON");
  if (!ParseInterleaved(fs, args).ok()) return 2;
  auto opened = OpenEngine(false, err);
  if (!opened.ok()) {
    (void)err.Write(fmt::format("history: {}\n", opened.error()));
    return 1;
  }
  int lim = *limit <= 0 ? 0 : (*limit > INT32_MAX ? INT32_MAX : static_cast<int>(*limit));
  std::vector<model::HistoryEntry> list = opened->engine->History(lim);
  opened->engine->Close();
  std::string text;
  if (*json) {
    auto encoded = common::json::EncodeText(list);
    if (!encoded.ok()) {
      // Name the entry that cannot be written (another engine's file may hold a time that JSON
      // cannot carry), counted as the list goes: newest first, from 1.
      for (size_t i = 0; i < list.size(); ++i) {
        if (auto one = common::json::EncodeText(list[i]); !one.ok()) {
          (void)err.Write(fmt::format("history: entry {} of {} ({} run {}) cannot be written as JSON: {}\n", i + 1,
                                      list.size(), list[i].Kind, common::Quote(list[i].Name), one.error()));
          return 1;
        }
      }
      (void)err.Write(fmt::format("history: {}\n", encoded.error()));
      return 1;
    }
    text = *encoded + "\n";
  } else {
    Table t;
    t.Line("STARTED\tKIND\tNAME\tDURATION\tCLICKS\tP95 LATE\tREASON");
    int64_t clicks = 0;
    for (const model::HistoryEntry& h : list) {
      struct tm tm = LocalTm(h.Started);
      int64_t span = RoundNs(h.Ended.SubNs(h.Started), 1'000'000'000);
      t.Line(fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}\t{}\t{}\t{}\t{}\t{:.0f} µs\t{}",
                         Year(tm.tm_year + 1900), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                         Cell(h.Kind), Cell(h.Name), common::FormatDuration(span), h.Clicks, h.P95Late,
                         Cell(h.Reason)));
      clicks += h.Clicks;
    }
    text = t.Flush() + fmt::format("{} runs, {} clicks\n", list.size(), clicks);
  }
  return WriteResult(out, err, "history", "list", text);
}

// ---- import ----

namespace {

int ImportDravle(const std::string& in, const std::string& out_path, engine::Output& out, engine::Output& err) {
  auto data = importer::ReadLimited(in, kMaxDravleBytes);
  if (!data.ok()) {
    (void)err.Write(fmt::format("import: {}\n", data.error()));
    return 1;
  }
  if (data->size() > kMaxDravleBytes) {
    (void)err.Write(fmt::format("import: {} is too large\n", in));
    return 1;
  }
  importer::DravleConversion conv = importer::ConvertDravle(*data);
  for (const std::string& w : conv.Warnings) (void)err.Write(fmt::format("warning: {}\n", w));
  if (conv.Err) {
    (void)err.Write(fmt::format("import: {}\n", conv.Err));
    return 1;
  }
  common::json::WriteOptions wo;
  wo.indent = 2;
  auto text = common::json::EncodeText(conv.Recording, wo);
  if (!text.ok()) {
    (void)err.Write(fmt::format("import: {}\n", text.error()));
    return 1;
  }
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    (void)err.Write(fmt::format("import: {}\n", common::Error::Path("open", out_path, errno)));
    return 1;
  }
  engine::FdOutput file(fd, out_path);
  common::Error we = file.Write(*text);
  if (::close(fd) != 0 && !we) we = common::Error::Path("close", out_path, errno);
  if (we) {
    (void)err.Write(fmt::format("import: {}\n", we));
    return 1;
  }
  return WriteResult(out, err, "import", "result",
                     fmt::format("{} events written to {}\n",
                                 conv.Recording.Events ? conv.Recording.Events->size() : 0, out_path));
}

}  // namespace

int ImportCommand(const Words& args, engine::Output& out, engine::Output& err) {
  FlagSet fs("import", To(err));
  std::string* prefs = fs.String("prefs", "", "the Corvel app's preferences plist");
  bool* apply = fs.Bool("apply", false, "take the settings over");
  std::string* dravle = fs.String("dravle", "", "an .dravle v1 recording to convert");
  std::string* out_path = fs.String("out", "", "where to write the .tapreel recording");
  bool* json = fs.Bool("json", false, "print JSON");
  if (!ParseInterleaved(fs, args).ok()) return 2;
  if (!dravle->empty()) {
    if (out_path->empty()) {
      (void)err.Write("import: --dravle needs --out\n");
      return 2;
    }
    return ImportDravle(*dravle, *out_path, out, err);
  }

  common::Result<importer::CorvelPrefs> got = common::Error::New("unset");
  if (*apply) {
    engine::FdOutput stderr_out(2, "/dev/stderr");
    auto opened = OpenEngine(false, stderr_out);
    if (!opened.ok()) {
      (void)err.Write(fmt::format("import: {}\n", opened.error()));
      return 1;
    }
    got = opened->engine->ImportCorvel(*prefs, true);
    opened->engine->Close();
  } else {
    std::string path = prefs->empty() ? importer::CorvelPrefsPath() : *prefs;
    if (path.empty()) {
      got = common::Error::FromErrno(ENOENT);
    } else {
      got = importer::ReadCorvelPrefs(path);
    }
  }
  if (!got.ok()) {
    if (common::IsNotExist(got.error())) {
      (void)err.Write("import: the Corvel Tapmill's preferences were not found\n");
    } else if (common::Is(got.error(), core::ErrFolderBusy)) {
      (void)err.Write(
          "import: QV Tapmill is running and would save its own settings over the imported ones. Quit it "
          "(closing its window may leave it running), then run the import again.\n");
    } else {
      (void)err.Write(fmt::format("import: {}\n", got.error()));
    }
    return 1;
  }
  const importer::CorvelPrefs& p = *got;
  if (*json) {
    auto line = JSONLine(p);
    if (!line.ok()) {
      (void)err.Write(fmt::format("import: the result cannot be written as JSON: {}\n", line.error()));
      return 1;
    }
    return WriteResult(out, err, "import", "result", *line);
  }
  std::string text;
  if (p.Clicker) {
    const model::ClickSettings& c = *p.Clicker;
    int64_t ms = c.IntervalHours * 3'600'000 + c.IntervalMins * 60'000 + c.IntervalSecs * 1000 + c.IntervalMillis;
    if (ms < 1) ms = 1;
    text += fmt::format("clicker: every {} ms, {} {}, {}, {} points\n", ms, model::Title(c.Button),
                        model::Name(c.ClickType), c.CursorMode, c.Points ? c.Points->size() : 0);
  }
  if (p.Recorder) {
    const model::RecorderSettings& r = *p.Recorder;
    double speed = r.PlaybackSpeed;
    if (!(speed >= 0.05)) speed = 0.05;
    if (speed > 100) speed = 100;
    text += fmt::format("recorder: clicks {}, keys {}, movement {}, scroll {}, speed {:.2f}x\n", r.RecordMouseClicks,
                        r.RecordKeyboard, r.RecordMouseMovement, r.RecordScroll, speed);
  }
  for (const auto& [name, combo] : p.Hotkeys) {
    text += fmt::format("hotkey {}: {}\n", name, model::ComboDisplay(combo.Usage, combo.Mods, "darwin"));
  }
  if (WriteResult(out, err, "import", "result", text) != 0) return 1;
  for (const std::string& w : p.Warnings) (void)err.Write(fmt::format("warning: {}\n", w));
  if (*apply) return WriteResult(out, err, "import", "result", "imported\n");
  return 0;
}

}  // namespace tapmill::service
