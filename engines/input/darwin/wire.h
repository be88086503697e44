// The records of the helper protocol as the engine reads them: one decoded line from the helper
// (`Inbound`), the helper's status record, and the byte field carried as base64 text.
//
// Decoding matches keys without regard to letter case and ignores keys it does not know; an
// absent key leaves its field zero, false, empty or unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "engines/input/event.h"

namespace tapmill::darwin {

// Bytes carried as standard base64 text.
struct Base64Bytes {
  std::string bytes;
  bool operator==(const Base64Bytes&) const = default;
};
common::Error FromJSON(common::json::Value v, Base64Bytes& out, const common::json::Path& path);
void ToJSON(common::json::Writer& w, const Base64Bytes& b);

// The helper's status record. The engine reads tap, post, screen, secure, secureApp, locked,
// console, need and notes; the rest is carried along.
struct HelperStatus {
  bool Tap = false;
  bool Started = false;
  bool Captured = false;
  bool AX = false;
  bool Listen = false;
  bool Post = false;
  std::optional<bool> Screen;  // unset: the helper does not know
  bool Secure = false;
  std::string SecureApp;
  int64_t SecurePID = 0;
  bool Locked = false;
  std::optional<bool> Console;  // unset counts as true
  std::string Kbd;
  std::string Layout;
  std::string LayoutLang;
  std::string LayoutName;
  std::string ClipAccess;
  std::vector<std::string> Need;
  std::vector<std::string> Notes;

  bool operator==(const HelperStatus&) const = default;
};

template <class M>
void JsonFields(M& m, HelperStatus& s) {
  m("tap", s.Tap);
  m("started", s.Started);
  m("captured", s.Captured);
  m("ax", s.AX);
  m("listen", s.Listen);
  m("post", s.Post);
  m("screen", s.Screen);
  m("secure", s.Secure);
  m("secureApp", s.SecureApp);
  m("securePid", s.SecurePID);
  m("locked", s.Locked);
  m("console", s.Console);
  m("kbd", s.Kbd);
  m("layout", s.Layout);
  m("layoutLang", s.LayoutLang);
  m("layoutName", s.LayoutName);
  m("clipAccess", s.ClipAccess);
  m("need", s.Need);
  m("notes", s.Notes);
}

// Any one line from the helper: a reply, the hello, or an event.
struct Inbound {
  uint64_t ID = 0;
  std::string Err;
  // The wire event's fields.
  std::string Ev;
  int64_t X = 0;
  int64_t Y = 0;
  double DX = 0;
  double DY = 0;
  int64_t B = 0;
  bool D = false;
  int64_t C = 0;
  uint16_t U = 0;
  int64_t N = 0;
  uint16_t M = 0;
  bool R = false;
  std::string T;
  bool P = false;
  int64_t Ph = 0;
  std::string E;
  std::string HK;
  std::string G;
  int64_t TS = 0;

  std::optional<std::vector<input::Display>> Displays;  // unset when the line has none
  std::vector<input::ClipItem> Items;
  std::optional<HelperStatus> Status;
  bool Tap = false;
  bool Granted = false;
  std::vector<std::string> Formats;
  std::string App;
  bool FS = false;
  std::string Kind;
  std::string Why;
  std::string Level;
  std::string Msg;
  std::string Version;
  int64_t Proto = 0;
  int64_t PID = 0;
  std::string Arch;
  std::string OS;
  std::string Keymap;
  std::string Name;
  std::vector<std::string> Caps;
  std::string Need;
  uint64_t SID = 0;
  uint64_t T0 = 0;
  uint64_t Now = 0;
  bool RT = false;
  int64_t Spin = 0;
  std::vector<int64_t> Done;
  std::vector<int64_t> Resync;
  std::vector<int64_t> Unposted;  // sched.posted: the items of `done` that posted nothing
  int64_t Posted = 0;
  int64_t Dropped = 0;
  int64_t Failed = 0;
  bool Ended = false;
  int64_t Queued = 0;
  int64_t W = 0;
  int64_t H = 0;
  int64_t WPx = 0;
  int64_t HPx = 0;
  double Scale = 0;
  std::string Display;
  std::string Fmt;
  Base64Bytes Data;
  // Not on the wire: when the engine's reader took the line in (MonoNowNs).
  int64_t ReadAt = 0;
  std::vector<int64_t> RGB;
};

template <class M>
void JsonFields(M& m, Inbound& in) {
  m("id", in.ID);
  m("err", in.Err);
  m("ev", in.Ev);
  m("x", in.X);
  m("y", in.Y);
  m("dx", in.DX);
  m("dy", in.DY);
  m("b", in.B);
  m("d", in.D);
  m("c", in.C);
  m("u", in.U);
  m("n", in.N);
  m("m", in.M);
  m("r", in.R);
  m("t", in.T);
  m("p", in.P);
  m("ph", in.Ph);
  m("e", in.E);
  m("hk", in.HK);
  m("g", in.G);
  m("ts", in.TS);
  m("displays", in.Displays);
  m("items", in.Items);
  m("status", in.Status);
  m("tap", in.Tap);
  m("granted", in.Granted);
  m("formats", in.Formats);
  m("app", in.App);
  m("fs", in.FS);
  m("kind", in.Kind);
  m("why", in.Why);
  m("l", in.Level);
  m("msg", in.Msg);
  m("v", in.Version);
  m("proto", in.Proto);
  m("pid", in.PID);
  m("arch", in.Arch);
  m("os", in.OS);
  m("keymap", in.Keymap);
  m("name", in.Name);
  m("caps", in.Caps);
  m("need", in.Need);
  m("sid", in.SID);
  m("t0", in.T0);
  m("now", in.Now);
  m("rt", in.RT);
  m("spin", in.Spin);
  m("done", in.Done);
  m("resync", in.Resync);
  m("unposted", in.Unposted);
  m("posted", in.Posted);
  m("dropped", in.Dropped);
  m("failed", in.Failed);
  m("ended", in.Ended);
  m("queued", in.Queued);
  m("w", in.W);
  m("h", in.H);
  m("wpx", in.WPx);
  m("hpx", in.HPx);
  m("scale", in.Scale);
  m("display", in.Display);
  m("fmt", in.Fmt);
  m("data", in.Data);
  m("rgb", in.RGB);
}

// Reads a posting report spelled as the helper writes it, {"ev":"sched.posted","sid":N,"done":[..]}
// with an optional ,"resync":[..] before the closing brace, integers only, no white space, into
// `in` (its Ev, SID, Done and Resync). False, with `in` untouched, for any other line, which the
// general decoder then reads; a line this takes, the general decoder reads to the same values.
// A report of items that posted nothing (its "unposted" list and "err" text) is rare and is left
// to the general decoder.
bool ReadPostedReport(std::string_view line, Inbound& in);

// Writes an event's wire keys as the inject message and posting items carry them: `ev`, then
// x, y, dx, dy, b, d, c, u, n, m, r, t, p, ph, e, each left out when zero, false or empty
// (never hk, g or ts). Appends to an open object of `w`.
void WriteWireEvent(common::json::Writer& w, const input::Event& e);

// Writes hotkeys as the helper reads them (`hotkeys` request, posting stop keys): a list of
// {"id","usage","mods"} objects.
void WriteHotkeys(common::json::Writer& w, const std::vector<input::Hotkey>& keys);

}  // namespace tapmill::darwin
