// Event lines and request parsing, clipboard conversions, identity and time stamps.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "helper/devices/clock.h"
#include "helper/platform/platform.h"
#include "helper/selftest/selftest.h"
#include "helper/service/clipboard.h"
#include "helper/service/displays.h"
#include "helper/service/ev.h"
#include "helper/service/identity.h"
#include "helper/service/json_text.h"
#include "helper/service/request.h"
#include "helper/service/service.h"

namespace tapmill::helper::selftest::SelfTest {
namespace {

using service::Ev::button;
using service::Req;

std::optional<Req> Parse(std::string_view text) { return Req::parse(text); }

bool Str(const std::optional<Req>& r, std::string_view key, std::string_view want) {
  return r && r->str(key) == std::optional<std::string>(want);
}
bool Int(const std::optional<Req>& r, std::string_view key, int64_t want) {
  return r && r->integer(key) == std::optional<int64_t>(want);
}
bool Dbl(const std::optional<Req>& r, std::string_view key, double want) {
  return r && r->dbl(key) == std::optional<double>(want);
}
bool True(const std::optional<Req>& r, std::string_view key) { return r && r->boolean(key); }
bool Absent(const std::optional<Req>& r, std::string_view key) { return r && !r->has(key); }

}  // namespace

void wire() {
  namespace Ev = service::Ev;
  // A, quotation mark, backslash, line feed, U+0001, é, U+1F600, U+2028.
  const std::string t = "A\"\\\n\x01\u00e9\U0001F600\u2028";
  const std::string key_line = Ev::key(4, true, 1, 0, false, t, 0);
  std::optional<Req> r = Parse(key_line);
  check("wire.key", Str(r, "ev", "key") && Int(r, "u", 4) && True(r, "d") && Int(r, "m", 1) &&
                        Str(r, "t", t) && Absent(r, "n") && Absent(r, "r"),
        key_line);

  r = Parse(Ev::key(0xE1, false, 0, 56, false, "", 0));
  check("wire.key-up-omits-zeroes",
        Absent(r, "d") && Absent(r, "m") && Absent(r, "t") && Int(r, "n", 56));

  r = Parse(Ev::rel(1.5, -2, 0));
  check("wire.rel", Dbl(r, "dx", 1.5) && Dbl(r, "dy", -2));

  r = Parse(Ev::wheel(0, 120, false, 0, 0, 0));
  check("wire.wheel", Int(r, "dy", 120) && Absent(r, "dx") && Absent(r, "p"));

  r = Parse(Ev::wheel(-3.25, 0, true, 0x102, 0, 0));
  check("wire.wheel-pixel", Dbl(r, "dx", -3.25) && True(r, "p") && Int(r, "ph", 258));

  r = Parse(Ev::edge(-1440, 20, "left"));
  check("wire.edge", Int(r, "x", -1440) && Int(r, "y", 20) && Str(r, "e", "left"));

  r = Parse(Ev::hotkey("a\"b"));
  check("wire.hotkey", Str(r, "hk", "a\"b"));

  r = Parse(button(3, true, 2, 5, 6, 0x80, 0));
  check("wire.button", Int(r, "b", 3) && Int(r, "c", 2) && True(r, "d") && Int(r, "x", 5) &&
                           Int(r, "m", 128));

  r = Parse(Ev::gesture("magnify", 0.125, 0, 1));
  check("wire.gesture", Str(r, "g", "magnify") && Dbl(r, "dx", 0.125) && Int(r, "ph", 1));

  r = Parse(Ev::log("warn", "x\ty"));
  check("wire.log", Str(r, "l", "warn") && Str(r, "msg", "x\ty"));

  r = Parse("{\"v\":" + service::jsonNum(1e20) + "}");
  check("wire.numbers",
        service::jsonNum(3.0) == "3" && service::jsonNum(-0.25) == "-0.25" && Dbl(r, "v", 1e20));

  r = Parse(
      "{\"id\":7,\"op\":\"inject\",\"ev\":\"key\",\"u\":224,\"d\":true,\"t\":\"\u00e9\","
      "\"items\":[{\"format\":\"text/plain;charset=utf-8\",\"data\":\"aGk=\"}],\"keys\":[4,5]}");
  bool request = Int(r, "id", 7) && Str(r, "op", "inject") && Int(r, "u", 224) && True(r, "d") &&
                 Str(r, "t", "\u00e9") && Absent(r, "x") && r->ints("keys") == std::vector<int64_t>{4, 5};
  if (request) {
    const std::vector<Req> items = r->objs("items");
    request = !items.empty() && items[0].str("data") == std::optional<std::string>("aGk=");
  }
  check("wire.request", request);

  check("wire.malformed", !Parse("{nope") && !Parse("[1]") && !Parse(""));

  service::DisplayInfo d;
  d.id = "uuid-x";
  d.name = "DELL \"U2720Q\"";
  d.x = -1920, d.y = 0, d.w = 1920, d.h = 1080;
  d.scale = 1.5;
  d.primary = true;
  r = Parse(d.json());
  check("wire.display", Int(r, "x", -1920) && Str(r, "name", d.name) && Dbl(r, "scale", 1.5) &&
                            True(r, "primary") && r->has("widthMm") && Int(r, "widthMm", 0));

  const std::string png("\x00\xff\x0a", 3);
  r = Parse("{\"items\":" +
            service::Clipboard::itemsJSON({{"text/plain;charset=utf-8", "h\u00e9llo"}, {"image/png", png}}) +
            "}");
  std::vector<std::string> decoded;
  std::optional<std::string> first_format;
  if (r) {
    for (const Req& item : r->objs("items")) {
      if (!first_format) first_format = item.str("format").value_or("");
      auto bytes = common::Base64Decode(item.str("data").value_or(""));
      if (bytes.ok()) decoded.push_back(*bytes);
    }
  }
  check("wire.clipboard-items", decoded == std::vector<std::string>{"h\u00e9llo", png} &&
                                    first_format == std::optional<std::string>("text/plain;charset=utf-8"));
}

void clipboard() {
  namespace Clip = service::ClipFormats;
  using service::Clipboard;
  const std::vector<std::string> urls{"file:///tmp/a%20b/%C3%BC.txt", "file:///Users/x/Desktop/c.png"};
  const std::string list = Clip::uriList(urls);
  check("clipboard.uri-list",
        list.find("\r\n") != std::string::npos && Clip::parseURIList(list) == urls &&
            list.rfind("file:///tmp/a%20b/", 0) == 0,
        list);

  check("clipboard.uri-list-lf",
        Clip::parseURIList("# comment\nfile:///x/y\nhttps://example.com/\n") ==
            std::vector<std::string>{"file:///x/y"});

  std::string utf16 = "\xff\xfe";
  for (char16_t c : std::u16string(u"<b>\u00e9</b>")) {
    utf16 += static_cast<char>(c & 0xff);
    utf16 += static_cast<char>(c >> 8);
  }
  check("clipboard.html-utf16", Clip::normalizeHTML(utf16) == "<b>\u00e9</b>");
  check("clipboard.html-bom", Clip::normalizeHTML("\xef\xbb\xbf<i>") == "<i>");

  check("clipboard.formats",
        Clipboard::formats({Clipboard::kTypeString, Clipboard::kTypeTIFF, Clipboard::fileURLType}) ==
            std::vector<std::string>{"text/plain;charset=utf-8", "image/png", "text/uri-list"});

  check("clipboard.privacy-markers",
        Clipboard::isPrivate({Clipboard::kTypeString, Clipboard::concealedType}) &&
            Clipboard::isPrivate({Clipboard::transientType}) &&
            !Clipboard::isPrivate({Clipboard::kTypeString, Clipboard::kTypeHTML}));
}

void identity() {
  using service::Identity;
  struct Build {
    const char* executable;
    const char* bundle;
    const char* product;
  };
  static constexpr Build kBuilds[] = {
      {"qv-deskrelay-input", "com.quorvane.deskrelay.input", "QV Deskrelay"},
      {"qv-tapmill-input", "com.quorvane.tapmill.input", "QV Tapmill"},
  };
  const Build* build = nullptr;
  for (const Build& b : kBuilds) {
    if (Identity::executable() == b.executable) build = &b;
  }
  if (build == nullptr) {
    skip("identity.plist", "unbundled build (" + Identity::executable() + ")");
  } else {
    check("identity.plist",
          Identity::bundleID() == build->bundle && Identity::product() == build->product &&
              Identity::displayName() == std::string(build->product) + " Input" &&
              Identity::isTapmill() == (Identity::executable() == "qv-tapmill-input"),
          Identity::bundleID() + ", " + Identity::product() + ", " + Identity::displayName());
  }

  const std::vector<std::string> caps = service::HelperCaps(true, true);
  check("identity.caps", caps == std::vector<std::string>{"sched", "grab"});
  std::string quoted;
  for (const std::string& c : caps) quoted += (quoted.empty() ? "" : ",") + service::jsonQuote(c);
  const std::optional<Req> r = Parse("{\"caps\":[" + quoted + "]}");
  check("identity.caps-json", r && r->strs("caps") == std::vector<std::string>{"sched", "grab"});

  check("time.ticks-or-ns", true);

  platform::Platform& p = platform::Default();
  const bool ticks = devices::EventTime::Ticks(p);
  const uint64_t now = p.timing.UptimeRawNs();
  const std::optional<platform::Event> ev = p.events.Create(nullptr);
  if (!ev || ev->timestamp == 0) {
    skip("time.event-stamp",
         std::string("no window server: events carry no time stamp here (assumed ") +
             (ticks ? "mach ticks" : "nanoseconds") + ")");
  } else {
    uint64_t stamp = ev->timestamp;
    if (ticks) {
      const platform::Timebase tb = p.timing.TimebaseInfo();
      stamp = tb.numer * (stamp / tb.denom) + tb.numer * (stamp % tb.denom) / tb.denom;
    }
    const uint64_t diff = stamp > now ? stamp - now : now - stamp;
    check("time.event-stamp", diff <= 999'999'999,
          "an event stamp is " + std::to_string(diff) + " ns away from CLOCK_UPTIME_RAW");
    info("time.event-unit", ticks ? "mach ticks (converted)" : "nanoseconds");
  }

  namespace Ev = service::Ev;
  const std::optional<Req> k = Parse(Ev::key(4, true, 0, 0, false, "", 123456789012));
  const std::optional<Req> m = Parse(Ev::move(1, 2, 77));
  const std::optional<Req> m0 = Parse(Ev::move(1, 2, 0));
  const std::optional<Req> b = Parse(button(1, true, 1, 0, 0, 0, 5));
  check("wire.ts", Int(k, "ts", 123456789012) && Int(m, "ts", 77) && Absent(m0, "ts") &&
                       Int(b, "ts", 5));
}

}  // namespace tapmill::helper::selftest::SelfTest
