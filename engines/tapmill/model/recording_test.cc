#include "engines/tapmill/model/recording.h"

#include <string>

#include <gtest/gtest.h>

namespace tapmill::model {
namespace {

namespace json = common::json;

std::string File(std::string_view events, std::string_view head = R"("format":"tapreel","version":2)") {
  return "{" + std::string(head) + R"(,"createdAt":"2024-01-02T03:04:05Z","events":[)" + std::string(events) + "]}";
}

// `n` copies of `event` as a file's event list.
std::string Many(size_t n, std::string_view event) {
  std::string out;
  out.reserve(n * (event.size() + 1));
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += event;
  }
  return out;
}

TEST(ParseRecording, ReadsAndRepairsEvents) {
  auto r = ParseRecording(File(
      R"({"kind":"mouseDown","delayMs":-20,"x":10,"y":20},)"
      R"({"kind":"mouseUp","delayMs":90000000,"x":10,"y":20,"button":"Right","clicks":5},)"
      R"({"kind":"mouseDrag","button":2,"clicks":0},)"
      R"({"kind":"scroll","x":1,"y":2,"scrollX":-120,"scrollY":240,"pixel":true},)"
      R"({"kind":"keyDown","usage":4,"mods":2,"ts":123456789012},)"
      R"({"kind":"mouseMove","x":-5,"y":7,"button":3,"clicks":9})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::vector<RecEvent>& ev = *r->Events;
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0], (RecEvent{.Kind = RecKind::kMouseDown, .Button = Button::kLeft, .DelayMs = 0, .X = 10, .Y = 20, .Clicks = 1}));
  EXPECT_EQ(ev[1], (RecEvent{.Kind = RecKind::kMouseUp, .Button = Button::kRight, .DelayMs = 86'400'000, .X = 10, .Y = 20, .Clicks = 3}));
  EXPECT_EQ(ev[2], (RecEvent{.Kind = RecKind::kMouseDrag, .Button = Button::kRight, .Clicks = 1}));
  EXPECT_EQ(ev[3], (RecEvent{.Kind = RecKind::kScroll, .Pixel = true, .X = 1, .Y = 2, .ScrollX = -120, .ScrollY = 240}));
  EXPECT_EQ(ev[4], (RecEvent{.Kind = RecKind::kKeyDown, .Usage = 4, .Mods = 2, .TS = 123456789012}));
  // Only press, release and drag events have their button and clicks repaired.
  EXPECT_EQ(ev[5], (RecEvent{.Kind = RecKind::kMouseMove, .Button = Button::kMiddle, .X = -5, .Y = 7, .Clicks = 9}));
  EXPECT_EQ(r->Format, "tapreel");
  EXPECT_EQ(r->Version, 2);
  EXPECT_EQ(common::FormatRFC3339(r->CreatedAt), "2024-01-02T03:04:05Z");
  EXPECT_EQ(r->TotalMs(), 86'400'000);
}

TEST(ParseRecording, KeysInAnyCaseAndUnknownKeysIgnored) {
  auto r = ParseRecording(
      R"({"FORMAT":"tapreel","Version":2,"Name":"n","ID":"i","Source":"recorded","OS":"darwin","Extra":{"a":[1,{"b":null}]},)"
      R"("Events":[{"KIND":"keyUp","delayms":7,"Usage":5,"whatever":[true]}]})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Name, "n");
  EXPECT_EQ(r->ID, "i");
  EXPECT_EQ(r->Source, "recorded");
  EXPECT_EQ(r->OS, "darwin");
  ASSERT_EQ(r->Events->size(), 1u);
  EXPECT_EQ((*r->Events)[0], (RecEvent{.Kind = RecKind::kKeyUp, .Usage = 5, .DelayMs = 7}));
  EXPECT_TRUE(r->CreatedAt.IsZero());
}

TEST(ParseRecording, EmptyAndMissingEventListsAreValid) {
  for (const char* text : {R"({"format":"tapreel","version":2,"events":[]})", R"({"format":"tapreel","version":2})",
                           R"({"format":"tapreel","version":2,"events":null})"}) {
    auto r = ParseRecording(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().Message();
    ASSERT_TRUE(r->Events) << text;
    EXPECT_TRUE(r->Events->empty()) << text;
  }
}

TEST(ParseRecording, Errors) {
  struct Case {
    std::string text;
    std::string error;  // exact text; ErrNotRecording's text when that sentinel is expected
    bool not_recording = false;
  };
  const Case cases[] = {
      {File("", R"("format":"tapreel","version":1)"), "", true},
      {File("", R"("version":2)"), "", true},
      {File("", R"("format":"Tapreel","version":2)"), "", true},
      {"null", "", true},
      {File(R"({"kind":"mouseMove"},{"kind":"mouseMove"},{"kind":"click"},{"kind":"keyDown"})"),
       R"(recording: event 3 has unknown kind "click")"},
      {File(R"({"kind":"mouseMove"},{"delayMs":5})"), R"(recording: event 2 has unknown kind "")"},
      {File(R"({"kind":"mouseMove"},null,{"kind":"click"})"), R"(recording: event 2 has unknown kind "")"},
      {File(R"({"kind":"mouseMove"},{"kind":"keyUp","mods":1},{"kind":"click"})"), "recording: key event 2 has no key"},
      {File(R"({"kind":"mouseDown","button":"up"})"), R"(recording: button: unknown value "up")"},
      {File(R"({"kind":"mouseDown","button":0})"), "recording: button: value 0 out of range"},
      {File(R"({"kind":"mouseDown","button":{"n":1}})"), R"(recording: button: want a name or a number: {"n":1})"},
  };
  for (const Case& c : cases) {
    auto r = ParseRecording(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    if (c.not_recording) {
      EXPECT_TRUE(common::Is(r.error(), ErrNotRecording)) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r.error().Message(), "not an .tapreel v2 recording");
    } else {
      EXPECT_EQ(r.error().Message(), c.error) << c.text;
    }
  }
}

TEST(ParseRecording, DecodingErrorsAreWrappedAndSyntaxErrorsWin) {
  const std::string cases[] = {
      "not json",
      File(R"({"kind":"mouseMove"})") + "x",
      R"({"format":"tapreel","version":2,"events":[{"kind":"mouseMove","x":"abc"},{"kind":)",
      "",
  };
  for (const std::string& text : cases) {
    auto r = ParseRecording(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Message().rfind("recording: ", 0), 0u) << r.error().Message();
    EXPECT_FALSE(common::Is(r.error(), ErrNotRecording));
    EXPECT_EQ(r.error().Message().find("cannot unmarshal"), std::string::npos) << r.error().Message();
  }
  // Values of the wrong type, reported ahead of the format check.
  for (const char* event : {R"({"kind":"mouseMove","x":"abc"})", R"({"kind":"mouseMove","x":1.5})",
                            R"({"kind":"keyDown","usage":70000})", R"({"kind":"keyDown","usage":-1})",
                            R"({"kind":5})", R"({"kind":"scroll","pixel":1})", R"([1])"}) {
    auto r = ParseRecording(File(event, R"("format":"other","version":2)"));
    ASSERT_FALSE(r.ok()) << event;
    EXPECT_EQ(r.error().Message().rfind("recording: json: cannot unmarshal", 0), 0u) << r.error().Message();
  }
  auto bad_time = ParseRecording(R"({"format":"tapreel","version":2,"createdAt":"noon"})");
  ASSERT_FALSE(bad_time.ok());
  EXPECT_EQ(bad_time.error().Message().rfind("recording: parsing time", 0), 0u) << bad_time.error().Message();
}

TEST(ParseRecording, TypeErrorsNameThePathAsTheDocumentReaderDoes) {
  struct Case {
    const char* event;
    const char* want;
  };
  const Case cases[] = {
      {R"({"kind":"mouseMove","x":"abc"})", "json: cannot unmarshal string into events[1].x of type int64"},
      {R"({"kind":"mouseMove","x":1.5})", "json: cannot unmarshal number 1.5 into events[1].x of type int64"},
      {R"({"kind":"keyDown","usage":70000})", "json: cannot unmarshal number 70000 into events[1].usage of type uint16"},
      {R"({"kind":"scroll","pixel":1})", "json: cannot unmarshal number into events[1].pixel of type bool"},
      {R"({"kind":5})", "json: cannot unmarshal number into events[1].kind of type string"},
      {R"({"kind":"scroll","TS":[1]})", "json: cannot unmarshal array into events[1].ts of type int64"},
  };
  for (const Case& c : cases) {
    const std::string text = File(std::string(R"({"kind":"mouseMove"},)") + c.event);
    auto r = ParseRecording(text);
    ASSERT_FALSE(r.ok()) << c.event;
    EXPECT_EQ(r.error().Message(), std::string("recording: ") + c.want);
    Recording doc;
    EXPECT_EQ(json::DecodeText(text, doc).Message(), c.want);
  }
}

TEST(ParseRecording, EventLimit) {
  const std::string small = R"({"kind":"mouseMove"})";
  auto at_limit = ParseRecording(File(Many(kMaxRecEvents, small)));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().Message();
  EXPECT_EQ(at_limit->Events->size(), kMaxRecEvents);

  // Refused before any event is checked, with the file's own count although only the first
  // kMaxRecEvents are kept.
  const std::string over = Many(kMaxRecEvents + 5, R"({"kind":"click"})");
  auto r = ParseRecording(File(over));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "recording: 2000005 events is more than 2000000");

  // Events past the limit are still decoded: their errors are the file's errors.
  auto late_error = ParseRecording(File(Many(kMaxRecEvents, small) + R"(,{"kind":"keyUp","usage":"x"})"));
  ASSERT_FALSE(late_error.ok());
  EXPECT_EQ(late_error.error().Message().rfind("recording: json: cannot unmarshal string", 0), 0u)
      << late_error.error().Message();

  // Decoding from a parsed document (RPC parameters) gives the same outcomes, keeping at most
  // the limit in memory: never a list cut short without an error.
  Recording doc;
  ASSERT_FALSE(json::DecodeText(File(Many(kMaxRecEvents, small)), doc));
  EXPECT_EQ(doc.Events->size(), kMaxRecEvents);
  Recording too_many;
  EXPECT_EQ(json::DecodeText(File(over), too_many).Message(), "recording: 2000005 events is more than 2000000");
  EXPECT_LE(too_many.Events->size(), kMaxRecEvents);
  Recording late;
  EXPECT_EQ(json::DecodeText(File(Many(kMaxRecEvents, small) + R"(,{"kind":"keyUp","usage":"x"})"), late)
                .Message()
                .rfind("json: cannot unmarshal string", 0),
            0u);
  // A later list replaces an earlier one, its count with it.
  Recording replaced;
  ASSERT_FALSE(json::DecodeText(R"({"events":[)" + over + R"(],"Events":[{"kind":"keyUp","usage":4}]})", replaced));
  EXPECT_EQ(replaced.Events->size(), 1u);
}

// The event scanner reads events in the form the engine writes and leaves every other event to
// the token reader: whatever the text, the outcome must be the token reader's, down to the error
// text and the offset of a syntax error.
void ExpectSameAsTokenReader(const std::string& text) {
  SCOPED_TRACE(text.size() > 400 ? text.substr(0, 400) + "..." : text);
  const common::Result<Recording> got = ParseRecording(text);
  const common::Result<Recording> want = internal::ParseRecordingByTokens(text);
  ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().Message() : got.error().Message());
  if (!want.ok()) {
    EXPECT_EQ(got.error().Message(), want.error().Message());
    const json::SyntaxError* got_at = common::As<json::SyntaxError>(got.error());
    const json::SyntaxError* want_at = common::As<json::SyntaxError>(want.error());
    ASSERT_EQ(got_at != nullptr, want_at != nullptr);
    if (want_at) {
      EXPECT_EQ(got_at->offset, want_at->offset);
    }
    return;
  }
  EXPECT_EQ(got->Events, want->Events);
  EXPECT_EQ(got->first_unknown_kind, want->first_unknown_kind);
  EXPECT_EQ(got->Name, want->Name);
  EXPECT_EQ(common::FormatRFC3339(got->CreatedAt), common::FormatRFC3339(want->CreatedAt));
}

TEST(ParseRecording, EventScannerAgreesWithTheTokenReader) {
  // Each event is tried alone, after plain events, between them, and with white space around
  // it, so that it is met both first in the list and after a comma.
  const char* const events[] = {
      // The usual forms, compact and indented.
      R"({"kind":"mouseMove","delayMs":5,"x":1,"y":2,"ts":5000000000000})",
      "{\n      \"kind\": \"mouseDown\",\n      \"delayMs\": 0,\n      \"button\": \"left\",\n      \"clicks\": 1\n    }",
      R"({"kind":"scroll","delayMs":3,"x":-1,"y":-0,"button":"forward","clicks":3,"usage":65535,"mods":0,)"
      R"("scrollX":-120,"scrollY":120,"pixel":false,"ts":999999999999999999})",
      R"({"kind":"keyUp","usage":4,"pixel":true,"button":"middle"})",
      // Members out of order, repeated, unknown, spelled otherwise, escaped.
      R"({"ts":5,"y":2,"mods":7,"kind":"keyDown","usage":4})",
      R"({"kind":"keyDown","kind":"keyUp","usage":4,"usage":5,"x":1,"x":null})",
      R"({"kind":"bogus","kind":"mouseMove"})",
      R"({"kind":"mouseMove","kind":"bogus"})",
      R"({"kind":"mouseMove","extra":{"a":[1,2,{"x":3}]},"x":3})",
      R"({"kind":"mouseMove","xx":1,"t":2,"scrollZ":3,"delayM":4,"kinds":5})",
      R"({"KIND":"mouseMove","X":1,"Delayms":2,"sCrOlLy":3})",
      R"({"\u006bind":"mouseMove","\u0078":1})",
      R"({"kind":"mouse\u004dove","button":"\u006ceft"})",
      "{\"kind\":\"mouse\xc3\xa9Move\"}",
      "{\"kind\":\"\xff\"}",
      R"({"x":1})",
      R"({})",
      // White space of every kind around every token.
      "{ \"kind\" : \"mouseMove\" , \"x\" :\t1\r\n,\n\"y\"\n:\n2 }",
      "{\t\"kind\":\"keyDown\",\"usage\":\r4}",
      // Numbers at and past the edges of their fields.
      R"({"kind":"mouseMove","x":9223372036854775807,"y":-9223372036854775808})",
      R"({"kind":"mouseMove","x":9223372036854775808})",
      R"({"kind":"mouseMove","x":-9223372036854775809})",
      R"({"kind":"mouseMove","x":100000000000000000,"y":1000000000000000000,"ts":-999999999999999999})",
      R"({"kind":"mouseMove","x":12345678,"y":123456789,"delayMs":1234567812345678,"ts":12345678123456789})",
      R"({"kind":"mouseMove","x":0,"y":-0,"delayMs":00})",
      R"({"kind":"mouseMove","x":01})",
      R"({"kind":"mouseMove","x":1.0})",
      R"({"kind":"mouseMove","x":1e2})",
      R"({"kind":"mouseMove","x":1E+2})",
      R"({"kind":"mouseMove","x":-})",
      R"({"kind":"mouseMove","x":-a})",
      R"({"kind":"mouseMove","x":+1})",
      R"({"kind":"keyDown","usage":65535,"mods":65536})",
      R"({"kind":"keyDown","usage":-0})",
      R"({"kind":"keyDown","usage":-1})",
      R"({"kind":"keyDown","usage":4,"mods":18446744073709551616})",
      // Other values.
      R"({"kind":"scroll","pixel":true,"pixel":false})",
      R"({"kind":"scroll","pixel":null})",
      R"({"kind":"scroll","pixel":"true"})",
      R"({"kind":"scroll","pixel":tru})",
      R"({"kind":"scroll","pixel":truex})",
      R"({"kind":"scroll","pixel":1})",
      R"({"kind":"mouseDown","button":"Left"})",
      R"({"kind":"mouseDown","button":"5"})",
      R"({"kind":"mouseDown","button":2})",
      R"({"kind":"mouseDown","button":null})",
      R"({"kind":"mouseDown","button":"up"})",
      R"({"kind":"mouseDown","button":["left"]})",
      R"({"kind":5})",
      R"({"kind":null,"x":4})",
      R"({"kind":"mouseMove","x":"1"})",
      "null",
      "5",
      R"([{"kind":"mouseMove"}])",
      R"("mouseMove")",
      // Syntax errors, in and after the event.
      R"({"kind":"mouseMove",})",
      R"({"kind":"mouseMove" "x":1})",
      R"({"kind":"mouseMove","x":1)",
      R"({"kind":"mouseMove","x" 1})",
      R"({"kind":"mouseM)",
      "{\"kind\":\"mouse\nMove\"}",
      R"({"kind":"mouseMove\"})",
      R"({"kind":"mouseMove"}})",
      R"({"kind":"mouseMove"},)",
      R"({"kind":"mouseMove",,"x":1})",
      R"({kind:"mouseMove"})",
      R"({"kind":'mouseMove'})",
  };
  const std::string plain = R"({"kind":"mouseMove","delayMs":1,"x":10,"y":20})";
  for (const char* event : events) {
    const std::string e = event;
    for (const std::string& list : {e, plain + "," + e, plain + "," + plain + "," + e + "," + plain,
                                    "\n  " + e + "\n", plain + "\n  ,\n  " + e + " ,\t" + plain}) {
      ExpectSameAsTokenReader(File(list));
    }
    // A text cut anywhere inside the event.
    const std::string whole = File(plain + "," + e);
    for (size_t cut = plain.size() + 1; cut < whole.size(); cut += 7) ExpectSameAsTokenReader(whole.substr(0, cut));
  }
}

TEST(ParseRecording, EventScannerAgreesOnLongLists) {
  // Events the scanner leaves to the token reader mixed into a long list: around the point where
  // the list reserves room for the rest, in runs long enough to stop the scanner, and past the
  // event limit's edge is covered by EventLimit.
  const std::string plain = R"({"kind":"mouseMove","delayMs":1,"x":10,"y":20})";
  const std::string other = R"({"KIND":"mouseMove","x":3})";
  std::string list;
  for (size_t i = 0; i < 6000; ++i) {
    if (i) list += ",\n    ";
    const bool odd = i == 0 || i == 4095 || i == 4096 || (i >= 5000 && i < 5100) || i % 997 == 0;
    list += odd ? other : plain;
  }
  ExpectSameAsTokenReader(File(list));
  ExpectSameAsTokenReader(File(list + R"(,{"kind":"keyUp","usage":"x"})"));
  ExpectSameAsTokenReader(File(list + R"(,{"kind":"keyUp","usage":4)"));
  // A later event list replaces an earlier one, scanned or not.
  ExpectSameAsTokenReader(R"({"format":"tapreel","version":2,"events":[)" + list + R"(],"Events":[)" + plain + "]}");
}

TEST(Recording, NormalizeInMemory) {
  Recording r;
  ASSERT_FALSE(r.Normalize());
  EXPECT_EQ(r.Format, "tapreel");
  EXPECT_EQ(r.Version, 2);
  ASSERT_TRUE(r.Events);

  r.Events->push_back({.Kind = RecKind::kMouseDown, .Button = static_cast<Button>(9), .DelayMs = 5, .Clicks = -2});
  r.Events->push_back({.Kind = RecKind::kKeyDown, .DelayMs = -1});
  r.Events->push_back({.Kind = RecKind::kMouseUp, .Clicks = 7});
  EXPECT_EQ(r.Normalize().Message(), "recording: key event 2 has no key");
  EXPECT_EQ((*r.Events)[0].Button, Button::kLeft);
  EXPECT_EQ((*r.Events)[0].Clicks, 1);
  EXPECT_EQ((*r.Events)[1].DelayMs, 0);  // clamped before the refusal
  EXPECT_EQ((*r.Events)[2].Clicks, 7);   // not reached
}

TEST(MarshalRecording, WritesSetKeysOnlyAndButtonsAsNames) {
  Recording r;
  r.CreatedAt = common::FromCivil(2024, 5, 6, 7, 8, 9, 0, 0);
  r.Events = std::vector<RecEvent>{
      {.Kind = RecKind::kMouseDown, .Button = Button::kBack, .DelayMs = 0, .X = 3, .Y = 0, .Clicks = 2},
      {.Kind = RecKind::kKeyUp, .Usage = 4, .Mods = 0x40, .DelayMs = 12, .TS = 99},
      {.Kind = RecKind::kScroll, .Pixel = true, .DelayMs = 1, .ScrollY = -3},
  };
  ASSERT_FALSE(r.Normalize());
  auto text = MarshalRecording(r, false);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"format":"tapreel","version":2,"createdAt":"2024-05-06T07:08:09Z","events":[)"
            R"({"kind":"mouseDown","delayMs":0,"x":3,"button":"back","clicks":2},)"
            R"({"kind":"keyUp","delayMs":12,"usage":4,"mods":64,"ts":99},)"
            R"({"kind":"scroll","delayMs":1,"scrollY":-3,"pixel":true}]})");

  r.ID = "abc";
  r.Name = "Demo <1>";
  r.Source = "recorded";
  r.OS = "darwin";
  auto indented = MarshalRecording(r, true);
  ASSERT_TRUE(indented.ok());
  EXPECT_EQ(indented->rfind("{\n  \"format\": \"tapreel\",\n  \"version\": 2,\n  \"id\": \"abc\",\n"
                            "  \"name\": \"Demo \\u003c1\\u003e\",\n",
                            0),
            0u)
      << *indented;
  EXPECT_NE(indented->back(), '\n');

  auto back = ParseRecording(*indented);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Name, r.Name);
  EXPECT_EQ(back->ID, r.ID);
  EXPECT_EQ(*back->Events, *r.Events);
  EXPECT_EQ(MarshalRecording(*back, true).value_or(""), *indented);

  Recording unset;
  EXPECT_EQ(MarshalRecording(unset, false).value_or(""),
            R"({"format":"","version":0,"createdAt":"0001-01-01T00:00:00Z","events":null})");
}

TEST(RecordingJson, DocumentReaderAgreesWithTheFileReader) {
  const std::string text = File(R"({"kind":"mouseUp","Button":"5","clicks":2},{"kind":"tap"})");
  Recording doc;
  ASSERT_FALSE(json::DecodeText(text, doc));
  EXPECT_EQ(doc.Events->size(), 2u);
  EXPECT_EQ((*doc.Events)[0].Button, Button::kForward);
  EXPECT_EQ(doc.Normalize().Message(), R"(recording: event 2 has unknown kind "tap")");
  EXPECT_EQ(ParseRecording(text).error().Message(), R"(recording: event 2 has unknown kind "tap")");

  RecEvent ev;
  EXPECT_EQ(json::DecodeText(R"({"kind":"mouseDown","button":"up"})", ev).Message(), R"(button: unknown value "up")");
  auto out = json::EncodeText(RecEvent{.Kind = RecKind::kMouseMove, .X = 1, .Y = 2});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"kind":"mouseMove","delayMs":0,"x":1,"y":2})");
}

}  // namespace
}  // namespace tapmill::model
