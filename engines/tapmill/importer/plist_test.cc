#include "engines/tapmill/importer/plist.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/time.h"

namespace tapmill::importer {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream f(std::string(TAPMILL_SOURCE_DIR) + "/engines/tapmill/importer/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string ErrorOf(std::string_view data) {
  auto r = ParsePlist(data);
  return r.ok() ? "ok" : r.error().Message();
}

// A binary file assembled object by object: objects start at 8, 1-byte offsets and references.
std::string Assemble(const std::vector<std::string>& objects, uint64_t top = 0, int ref_size = 1) {
  std::string body = "bplist00";
  std::vector<size_t> offs;
  for (const std::string& o : objects) {
    offs.push_back(body.size());
    body += o;
  }
  const uint64_t table = body.size();
  const int offset_size = table + objects.size() > 0xFF ? 4 : 1;
  for (size_t off : offs) {
    for (int k = offset_size - 1; k >= 0; --k) body += static_cast<char>((off >> (8 * k)) & 0xFF);
  }
  std::string trailer(6, '\0');
  trailer += static_cast<char>(offset_size);
  trailer += static_cast<char>(ref_size);
  for (uint64_t v : {uint64_t{objects.size()}, top, table}) {
    for (int k = 7; k >= 0; --k) trailer += static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  return body + trailer;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(PlistTest, PreferencesFromBothForms) {
  for (const char* name : {"prefs.bplist", "prefs.xml"}) {
    SCOPED_TRACE(name);
    auto r = ParsePlist(Fixture(name));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(r->IsDict());
    const PlistValue* start = r->Find("StartHotKey");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->kind(), PlistValue::Kind::kData);
    EXPECT_EQ(start->AsString(), R"({"keyCode":1,"modifiers":6400})");
    EXPECT_EQ(r->Find("LaunchCount")->AsInteger(), 42);
    EXPECT_EQ(r->Find("SUEnableAutomaticChecks")->AsBool(), true);
    EXPECT_EQ(r->Find("NSWindow Frame MainWindow")->AsString(), "412 301 480 560 0 0 1728 1079 ");
    EXPECT_EQ(common::FormatRFC3339(r->Find("SULastCheckTime")->AsDate()), "2023-05-17T09:30:12Z");
  }
}

TEST(PlistTest, EveryTypeFromBothForms) {
  auto bin = ParsePlist(Fixture("types.bplist"));
  auto xml = ParsePlist(Fixture("types.xml"));
  ASSERT_TRUE(bin.ok()) << bin.error().Message();
  ASSERT_TRUE(xml.ok()) << xml.error().Message();
  for (const PlistValue* v : {&bin.value(), &xml.value()}) {
    const PlistArray& ints = v->Find("ints")->AsArray();
    const std::vector<int64_t> want = {0, 1, 255, 256, 65535, 65536, 1LL << 31, 1LL << 32, INT64_MAX, -1, INT64_MIN};
    ASSERT_EQ(ints.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(ints[i].AsInteger(), want[i]) << i;
    EXPECT_EQ(v->Find("reals")->AsArray()[2].AsReal(), 1e300);
    EXPECT_EQ(v->Find("bools")->AsArray()[1].kind(), PlistValue::Kind::kBool);
    EXPECT_EQ(common::FormatRFC3339(v->Find("date")->AsDate()), "2001-01-02T00:00:00Z");
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    EXPECT_EQ(v->Find("data")->AsString(), all);
    EXPECT_EQ(v->Find("empty_data")->kind(), PlistValue::Kind::kData);
    EXPECT_EQ(v->Find("unicode")->AsString(), "caf\u00e9 \u2318 \U0001F600");
    EXPECT_EQ(v->Find("nested")->Find("")->AsString(), "empty key");
    EXPECT_EQ(v->Find("nested")->Find("a")->AsArray()[1].Find("b")->AsString(), "c");
  }
  // The binary form's extras: a 16-byte integer keeps its low 8 bytes; a UID reads as an integer.
  EXPECT_EQ(bin->Find("big")->AsInteger(), -1);
  EXPECT_EQ(bin->Find("uid")->AsInteger(), 513);
  // What both forms share decodes to equal values.
  PlistDict common_part = bin->AsDict();
  common_part.erase(common_part.find("big"));
  common_part.erase(common_part.find("uid"));
  EXPECT_TRUE(PlistValue::Dict(common_part) == *xml);
}

TEST(PlistTest, NestingLimit) {
  for (const char* name : {"nest64.bplist", "nest64.xml"}) {
    auto r = ParsePlist(Fixture(name));
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().Message();
    const PlistValue* v = &r.value();
    for (int i = 0; i < 64; ++i) v = &v->AsArray().at(0);
    EXPECT_EQ(v->AsString(), "leaf") << name;
  }
  EXPECT_EQ(ErrorOf(Fixture("nest65.bplist")), "plist: malformed binary property list");
  EXPECT_EQ(ErrorOf(Fixture("nest65.xml")), "plist: nested too deeply");
}

TEST(PlistTest, HostileBinaryFiles) {
  const std::string kMalformed = "plist: malformed binary property list";
  const struct {
    const char* file;
    std::string error;
  } cases[] = {
      {"h_short.bplist", kMalformed},
      {"h_truncated.bplist", kMalformed},
      {"h_zero_objects.bplist", kMalformed},
      {"h_too_many_objects.bplist", kMalformed},
      {"h_top_eq_count.bplist", kMalformed},
      {"h_offset_size_0.bplist", kMalformed},
      {"h_ref_size_9.bplist", kMalformed},
      {"h_table_past_end.bplist", kMalformed},
      {"h_table_below_8.bplist", kMalformed},
      {"h_table_huge.bplist", kMalformed},
      {"h_offset_outside.bplist", kMalformed},
      {"h_offset_in_header.bplist", kMalformed},
      {"h_self_array.bplist", kMalformed},
      {"h_cycle_via_dict.bplist", kMalformed},
      {"h_ref_out_of_range.bplist", kMalformed},
      {"h_dict_int_key.bplist", kMalformed},
      {"h_int_0x15.bplist", kMalformed},
      {"h_int_short.bplist", kMalformed},
      {"h_real_0x24.bplist", kMalformed},
      {"h_date_short.bplist", kMalformed},
      {"h_count_not_int.bplist", kMalformed},
      {"h_count_int_16.bplist", kMalformed},
      {"h_count_past_end.bplist", kMalformed},
      {"h_ascii_past_end.bplist", kMalformed},
      {"h_data_huge_count.bplist", kMalformed},
      {"h_utf16_count_wraps.bplist", kMalformed},
      {"h_utf16_past_end.bplist", kMalformed},
      {"h_array_count_huge.bplist", kMalformed},
      {"h_array_refs_past_end.bplist", kMalformed},
      {"h_dict_too_many_pairs.bplist", kMalformed},
      {"h_uid_past_end.bplist", kMalformed},
      {"h_type_0x70.bplist", "plist: unsupported object type 0x7"},
      {"h_type_0xF0.bplist", "plist: unsupported object type 0xF"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(Fixture(c.file)), c.error) << c.file;
}

TEST(PlistTest, BinaryScalars) {
  struct Case {
    std::string object;
    PlistValue want;
  };
  const std::string sixteen = Bytes({0x14, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0x01, 0x02});
  const Case cases[] = {
      {Bytes({0x10, 0xFF}), PlistValue::Integer(255)},
      {Bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF}), PlistValue::Integer(0xFFFFFFFF)},
      {Bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), PlistValue::Integer(-2)},
      {sixteen, PlistValue::Integer(0x0102)},
      {Bytes({0x22, 0x3F, 0xC0, 0x00, 0x00}), PlistValue::Real(1.5)},
      {Bytes({0x00}), PlistValue()},
      {Bytes({0x0F}), PlistValue()},
      {Bytes({0x08}), PlistValue::Bool(false)},
      {Bytes({0x09}), PlistValue::Bool(true)},
      {Bytes({0x80, 0x07}), PlistValue::Integer(7)},
      {Bytes({0x8F, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0x01, 0x00}), PlistValue::Integer(256)},
      // An unpaired surrogate becomes U+FFFD; a pair is one character.
      {Bytes({0x63, 0xD8, 0x3D, 0xDE, 0x00, 0xDC, 0x00}), PlistValue::String("\U0001F600\uFFFD")},
      {Bytes({0x40}), PlistValue::Data("")},
  };
  for (const Case& c : cases) {
    auto r = ParsePlist(Assemble({c.object}));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(*r == c.want) << std::hex << int(static_cast<unsigned char>(c.object[0]));
  }
}

TEST(PlistTest, BinaryDates) {
  auto date_of = [](double secs) {
    uint64_t bits;
    std::memcpy(&bits, &secs, 8);
    std::string obj = "\x33";
    for (int k = 7; k >= 0; --k) obj += static_cast<char>((bits >> (8 * k)) & 0xFF);
    auto r = ParsePlist(Assemble({obj}));
    EXPECT_TRUE(r.ok());
    return common::FormatRFC3339(r->AsDate());
  };
  EXPECT_EQ(date_of(0), "2001-01-01T00:00:00Z");
  EXPECT_EQ(date_of(86400.5), "2001-01-02T00:00:00.5Z");
  EXPECT_EQ(date_of(-1e-9 * 1.5), "2000-12-31T23:59:59.999999999Z");  // truncated toward zero
  // Out of the 64-bit nanosecond range, or NaN: the smallest count of nanoseconds.
  EXPECT_EQ(date_of(1e300), "1708-09-22T00:12:43.145224192Z");
  EXPECT_EQ(date_of(std::nan("")), "1708-09-22T00:12:43.145224192Z");
}

TEST(PlistTest, SharedObjects) {
  auto r = ParsePlist(Fixture("shared.bplist"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const PlistArray& items = r->AsArray();
  ASSERT_EQ(items.size(), 1000u);
  for (const PlistValue& v : items) EXPECT_EQ(v.AsString(), std::string(1000, 'x'));
  // An array may hold many more references than the file has objects (here 1,000 and 2).
  // One object is decoded once and shared by every reference.
  EXPECT_EQ(items.front().SharedText(), items.back().SharedText());
}

// One 8 MiB string referenced two million times: decoded copies would need 16 TiB. The reader
// holds it once; the result is the same two million equal strings.
TEST(PlistTest, LargeStringReferencedTwoMillionTimes) {
  const uint64_t kObjects = 1048576;  // so an array may hold 2,097,152 references
  const uint64_t kRefs = 2000000;
  const size_t kLen = 8 << 20;
  std::string body = "bplist00";
  // Object 0: the array, with 1-byte references to object 1.
  const size_t array_at = body.size();
  body += '\xAF';
  body += '\x12';
  for (int k = 3; k >= 0; --k) body += static_cast<char>((kRefs >> (8 * k)) & 0xFF);
  body.append(kRefs, '\x01');
  const size_t string_at = body.size();
  body += '\x5F';
  body += '\x12';
  for (int k = 3; k >= 0; --k) body += static_cast<char>((kLen >> (8 * k)) & 0xFF);
  body.append(kLen, 's');
  const uint64_t table = body.size();
  // Every other object shares the string's offset; only 0 and 1 are referenced.
  auto put4 = [&](uint64_t v) {
    for (int k = 3; k >= 0; --k) body += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  put4(array_at);
  for (uint64_t i = 1; i < kObjects; ++i) put4(string_at);
  std::string trailer(6, '\0');
  trailer += '\x04';
  trailer += '\x01';
  for (uint64_t v : {kObjects, uint64_t{0}, table}) {
    for (int k = 7; k >= 0; --k) trailer += static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  body += trailer;
  ASSERT_LE(body.size(), kMaxPlistBytes);

  auto r = ParsePlist(body);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->AsArray().size(), kRefs);
  EXPECT_EQ(r->AsArray()[kRefs - 1].AsString().size(), kLen);
}

// A binary file laid out by hand: `body` holds the header and objects, `offsets` one entry per
// object (4 bytes each), object 0 on top.
std::string WithTable(std::string body, const std::vector<uint64_t>& offsets, int ref_size) {
  const uint64_t table = body.size();
  auto put = [&body](uint64_t v, int width) {
    for (int k = width - 1; k >= 0; --k) body += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  for (uint64_t off : offsets) put(off, 4);
  body += std::string(6, '\0');
  body += '\x04';
  body += static_cast<char>(ref_size);
  put(offsets.size(), 8);
  put(0, 8);
  put(table, 8);
  return body;
}

// The marker and 4-byte count of a long ASCII string or array.
std::string LongHeader(char marker, uint64_t n) {
  std::string h{marker, '\x12'};
  for (int k = 3; k >= 0; --k) h += static_cast<char>((n >> (8 * k)) & 0xFF);
  return h;
}

// Sharing decoded strings per object is not enough: a hostile offset table can give many objects
// one offset, or start long strings inside each other. What they decode to is bounded in bytes.
TEST(PlistTest, AliasedAndOverlappingStringsAreBounded) {
  const uint64_t kLen = 4 << 20;
  const int kCount = 20;  // 20 distinct 4 MiB strings: 80 MiB decoded from a file of 4 MiB
  std::string array = LongHeader('\xAF', kCount);
  for (int i = 1; i <= kCount; ++i) array += static_cast<char>(i);

  // Every object after the array has the offset of one string.
  std::string aliased = "bplist00" + array;
  const uint64_t at = aliased.size();
  aliased += LongHeader('\x5F', kLen) + std::string(kLen, 'a');
  std::vector<uint64_t> offsets{8};
  offsets.resize(kCount + 1, at);
  EXPECT_EQ(ErrorOf(WithTable(aliased, offsets, 1)), "plist: too many objects");

  // Headers six bytes apart, each string running over the ones after it.
  std::string overlapping = "bplist00" + array;
  offsets.resize(1);
  for (int i = 0; i < kCount; ++i) {
    offsets.push_back(overlapping.size());
    overlapping += LongHeader('\x5F', kLen);
  }
  overlapping += std::string(kLen, 'a');
  EXPECT_EQ(ErrorOf(WithTable(overlapping, offsets, 1)), "plist: too many objects");

  // A file that fills the size limit with one UTF-16 string still reads.
  const uint64_t units = (kMaxPlistBytes - 8 - 6 - 4 - 32) / 2;
  std::string utf16 = "bplist00" + LongHeader('\x6F', units);
  for (uint64_t k = 0; k < units; ++k) utf16 += "\x20\xAC";  // U+20AC, three bytes in UTF-8
  const std::string file = WithTable(utf16, {8}, 1);
  ASSERT_EQ(file.size(), kMaxPlistBytes);
  auto r = ParsePlist(file);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->AsString().size(), 3 * units);
}

// A dictionary whose every key is one long string costs a comparison of that string per pair; the
// bytes of keys visited are bounded, so a hostile file cannot make that cost terabytes.
TEST(PlistTest, LongKeyReferencedFromManyPairsIsBounded) {
  const uint64_t kPairs = 1100;  // 1,100 visits of a 1 MiB key: beyond 1 GiB
  const uint64_t kLen = 1 << 20;
  std::string body = "bplist00" + LongHeader('\xDF', kPairs) + std::string(kPairs, '\x01') + std::string(kPairs, '\x02');
  std::vector<uint64_t> offsets{8, body.size()};
  body += LongHeader('\x5F', kLen) + std::string(kLen, 'k');
  offsets.resize(kPairs + 2, body.size());  // enough objects for the pairs; all the value's offset
  body += '\x09';
  EXPECT_EQ(ErrorOf(WithTable(body, offsets, 1)), "plist: too many objects");
}

// The peak of the process's address space in KiB, from /proc/self/status.
long VmPeakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmPeak:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// An array's count is bounded by the bytes its references take, not by the number of objects,
// so it must not size an allocation: here 66 nested arrays each claim four million references
// (a 4 MB file) and fail at the depth limit before their second element.
TEST(PlistTest, ArrayCountsDoNotReserveMemory) {
  const uint64_t kRefs = 4'000'000;
  const int kLevels = 66;
  std::string body = "bplist00";
  std::vector<uint64_t> offsets;
  for (int k = 0; k < kLevels; ++k) {
    offsets.push_back(body.size());
    body += LongHeader('\xAF', kRefs) + static_cast<char>(k + 1);  // first reference: the next level
  }
  body += std::string(kRefs, '\x09');  // the remaining references of every level
  offsets.push_back(body.size() - 1);
  const std::string file = WithTable(body, offsets, 1);
  // In a child process, so what other tests allocated does not count.
  EXPECT_EXIT(
      {
        const long before = VmPeakKiB();
        const bool refused = ErrorOf(file) == "plist: malformed binary property list";
        const long grown_mib = (VmPeakKiB() - before) / 1024;
        std::fprintf(stderr, "refused=%d grown=%ld MiB\n", refused, grown_mib);
        std::_Exit(refused && grown_mib < 512 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PlistTest, DecodingCountLimit) {
  // Object 0 holds 4 references to object 1, which holds 4 to object 2, and so on: 4^12 visits.
  std::vector<std::string> objects;
  for (int i = 0; i < 12; ++i) objects.push_back(Bytes({0xA4, i + 1, i + 1, i + 1, i + 1}));
  objects.push_back(Bytes({0x09}));
  EXPECT_EQ(ErrorOf(Assemble(objects)), "plist: too many objects");
  // A shared object referenced from several places is decoded (and counted) each time, not refused.
  objects.resize(3);
  objects[2] = Bytes({0x09});
  auto r = ParsePlist(Assemble(objects));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->AsArray().size(), 4u);
  EXPECT_EQ(r->AsArray()[3].AsArray()[3].AsBool(), true);
}

TEST(PlistTest, DictionaryKeepsLastDuplicate) {
  auto r = ParsePlist(Assemble({Bytes({0xD2, 1, 1, 2, 3}), "\x51k", Bytes({0x10, 1}), Bytes({0x10, 2})}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->AsDict().size(), 1u);
  EXPECT_EQ(r->Find("k")->AsInteger(), 2);
}

TEST(PlistTest, SizeLimitInBothForms) {
  // Exactly 16 MiB is read; one byte more is refused.
  std::string xml = "<plist><string>a</string></plist>";
  xml.resize(kMaxPlistBytes, ' ');
  EXPECT_EQ(ErrorOf(xml), "ok");
  xml += ' ';
  EXPECT_EQ(ErrorOf(xml), "plist: file too large");

  // Unreferenced padding in the object area, then the one object, its 4-byte offset, the trailer.
  const size_t pad = kMaxPlistBytes - 8 - 1 - 4 - 32;
  std::string bin = "bplist00" + std::string(pad, '\0') + "\x09";
  const uint64_t obj = 8 + pad;
  const uint64_t table = bin.size();
  for (int k = 3; k >= 0; --k) bin += static_cast<char>((obj >> (8 * k)) & 0xFF);
  bin += std::string(6, '\0') + "\x04\x01";
  for (uint64_t v : {uint64_t{1}, uint64_t{0}, table}) {
    for (int k = 7; k >= 0; --k) bin += static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  ASSERT_EQ(bin.size(), kMaxPlistBytes);
  EXPECT_EQ(ErrorOf(bin), "ok");
  bin += '\0';
  EXPECT_EQ(ErrorOf(bin), "plist: file too large");
}

TEST(PlistTest, FormSelection) {
  EXPECT_EQ(ErrorOf("bplist00" + std::string(31, '\0')), "plist: malformed binary property list");
  // Anything else goes to the XML reader, and fails there.
  EXPECT_EQ(ErrorOf("bplist01" + std::string(40, '\0')).rfind("plist: ", 0), 0u);
  EXPECT_NE(ErrorOf("bplist01" + std::string(40, '\0')), "plist: malformed binary property list");
  EXPECT_EQ(ErrorOf(""), "plist: EOF");
  EXPECT_EQ(ErrorOf("bplist"), "plist: EOF");
}

TEST(PlistTest, XmlElements) {
  auto parse = [](const std::string& body) { return ParsePlist("<?xml version=\"1.0\"?><plist>" + body + "</plist>"); };
  auto r = parse("<dict><key>a</key><integer> 5 </integer><key>s</key><string> x </string>"
                 "<key>d</key><data>\n  aGVs\n  bG8=\n</data><key>r</key><real>\t-2.5e3 </real>"
                 "<key>t</key><date> 2024-02-29T12:00:00+01:00 </date><key>b</key><true/></dict>");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Find("a")->AsInteger(), 5);
  EXPECT_EQ(r->Find("s")->AsString(), " x ");
  EXPECT_EQ(r->Find("d")->AsString(), "hello");
  EXPECT_EQ(r->Find("r")->AsReal(), -2500);
  EXPECT_EQ(common::FormatRFC3339(r->Find("t")->AsDate()), "2024-02-29T12:00:00+01:00");
  EXPECT_EQ(r->Find("b")->AsBool(), true);

  // A root dict without a surrounding plist element reads the same.
  auto bare = ParsePlist("<dict><key>a</key><integer>5</integer></dict>");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->Find("a")->AsInteger(), 5);

  // The key stays set: a second value replaces the first; a value before any key goes under "".
  auto keys = parse("<dict><string>first</string><key>k</key><integer>1</integer><integer>2</integer></dict>");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->Find("")->AsString(), "first");
  EXPECT_EQ(keys->Find("k")->AsInteger(), 2);
}

TEST(PlistTest, XmlErrors) {
  const struct {
    std::string doc;
    std::string error;
  } cases[] = {
      {"<plist><foo>1</foo></plist>", "plist: unknown element <foo>"},
      {"<plist><string>a<b>x</b></string></plist>", "plist: unexpected <b>"},
      {"<plist><integer>1.5</integer></plist>", "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"<plist><integer>9223372036854775808</integer></plist>",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"<plist><real>x</real></plist>", "strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"<plist><real>1e400</real></plist>", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"<plist><data>aGVsbG8</data></plist>", "illegal base64 data at input byte 4"},
      {"<plist><date>yesterday</date></plist>",
       "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" as \"2006\""},
      {"<plist><array><string>a</string>", "plist: XML syntax error on line 1: unexpected EOF"},
      {"<plist>\n<dict>\n<key>a</key></plist2>", "plist: XML syntax error on line 3: unexpected end element </plist2>"},
      {"<plist><true><a><b>", "XML syntax error on line 1: unexpected EOF"},  // returned unchanged
      {"<plist><!-- never closed", "plist: XML syntax error on line 1: unexpected EOF"},
      {"<plist><string a=\"1>x</string></plist>", "plist: XML syntax error on line 1: unexpected EOF"},
      {"<plist>< string/></plist>", "plist: XML syntax error on line 1: expected element name after <"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.doc), c.error) << c.doc;
}

TEST(PlistTest, XmlLeniency) {
  struct Case {
    std::string doc;
    std::string want;  // the root string's text
  };
  const Case cases[] = {
      {"<plist><string>a &lt;&gt;&amp;&apos;&quot; b</string></plist>", "a <>&'\" b"},
      {"<plist><string>&#65;&#x42;&#X43;</string></plist>", "ABC"},
      {"<plist><string>&nbsp; &unknown; &#xZZ; &#0; &#xD800; &#99999999; & ; &amp</string></plist>",
       "&nbsp; &unknown; &#xZZ; &#0; &#xD800; &#99999999; & ; &amp"},
      {"<plist><string><![CDATA[<not a tag> &amp;]]></string></plist>", "<not a tag> &amp;"},
      {"<plist><string>a<!-- c --><?pi x?>b</string></plist>", "ab"},
      {"<plist><string>line\r\nbreak\rhere</string></plist>", "line\nbreak\nhere"},
      {"<ns:plist xmlns:ns=\"u\"><ns:string>n</ns:string></ns:plist>", "n"},
      {"<plist><string attr=bare other='q>'>v</string></plist>", "v"},
      // A DOCTYPE with an internal subset is skipped whole; its entities are never defined.
      {"<!DOCTYPE plist [<!ENTITY e \"boom\"> <!ENTITY f SYSTEM \"file:///etc/passwd\">]>"
       "<plist><string>&e;&f;</string></plist>",
       "&e;&f;"},
  };
  for (const Case& c : cases) {
    auto r = ParsePlist(c.doc);
    ASSERT_TRUE(r.ok()) << c.doc << ": " << r.error().Message();
    EXPECT_EQ(r->AsString(), c.want) << c.doc;
  }

  // Elements whose end tags are missing are closed as needed.
  auto r = ParsePlist("<plist><dict><key>a</key><array><string>x</dict><key>b</key></plist>");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Find("a")->AsArray().at(0).AsString(), "x");
  EXPECT_EQ(r->AsDict().size(), 1u);
}

// Text full of '&' without any ';' keeps every '&' and takes linear time, even at the size limit.
TEST(PlistTest, AmpersandsWithoutSemicolonsAtTheSizeLimit) {
  const std::string head = "<plist><string>";
  const std::string tail = "</string></plist>";
  const std::string text(kMaxPlistBytes - head.size() - tail.size(), '&');
  auto r = ParsePlist(head + text + tail);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->AsString(), text);
}

// Whatever nests inside <true> is skipped without recursion and without the depth limit.
TEST(PlistTest, DeepNestingInsideTrueIsSkipped) {
  std::string doc = "<plist><array><true>";
  for (int i = 0; i < 200000; ++i) doc += "<a>";
  for (int i = 0; i < 200000; ++i) doc += "</a>";
  doc += "</true><false/></array></plist>";
  auto r = ParsePlist(doc);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(*r == PlistValue::Array({PlistValue::Bool(true), PlistValue::Bool(false)}));
}

}  // namespace
}  // namespace tapmill::importer
