// The public JSON parsing test suite, read in place from the shared test data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "common/json.h"

namespace tapmill::common::json {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the pull reader reads the whole text as one value.
bool PullAccepts(std::string_view text) {
  PullReader r(text);
  for (;;) {
    switch (r.Next()) {
      case PullReader::Token::kEnd: return true;
      case PullReader::Token::kError: return false;
      default: break;
    }
  }
}

// Outcomes of the files whose treatment the suite leaves to the parser: true when accepted.
// Numbers are accepted whatever their size (the literal is kept); broken surrogate escapes and
// invalid UTF-8 become U+FFFD; a byte order mark or UTF-16 text is not JSON.
const std::map<std::string, bool> kImplementationDefined = {
    {"i_number_double_huge_neg_exp.json", true},
    {"i_number_huge_exp.json", true},
    {"i_number_neg_int_huge_exp.json", true},
    {"i_number_pos_double_huge_exp.json", true},
    {"i_number_real_neg_overflow.json", true},
    {"i_number_real_pos_overflow.json", true},
    {"i_number_real_underflow.json", true},
    {"i_number_too_big_neg_int.json", true},
    {"i_number_too_big_pos_int.json", true},
    {"i_number_very_big_negative_int.json", true},
    {"i_object_key_lone_2nd_surrogate.json", true},
    {"i_string_1st_surrogate_but_2nd_missing.json", true},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", true},
    {"i_string_UTF-16LE_with_BOM.json", false},
    {"i_string_UTF-8_invalid_sequence.json", true},
    {"i_string_UTF8_surrogate_U+D800.json", true},
    {"i_string_incomplete_surrogate_and_escape_valid.json", true},
    {"i_string_incomplete_surrogate_pair.json", true},
    {"i_string_incomplete_surrogates_escape_valid.json", true},
    {"i_string_invalid_lonely_surrogate.json", true},
    {"i_string_invalid_surrogate.json", true},
    {"i_string_invalid_utf-8.json", true},
    {"i_string_inverted_surrogates_U+1D11E.json", true},
    {"i_string_iso_latin_1.json", true},
    {"i_string_lone_second_surrogate.json", true},
    {"i_string_lone_utf8_continuation_byte.json", true},
    {"i_string_not_in_unicode_range.json", true},
    {"i_string_overlong_sequence_2_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes_null.json", true},
    {"i_string_truncated-utf-8.json", true},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    {"i_structure_500_nested_arrays.json", true},
    {"i_structure_UTF-8_BOM_empty_object.json", false},
};

TEST(JsonSuite, EveryFileHasItsOutcome) {
  const fs::path dir = fs::path(TAPMILL_TESTDATA_DIR) / "json-test-suite" / "test_parsing";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "test data folder " << dir << " is absent";
  size_t files = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".json") continue;
    ++files;
    const std::string text = ReadFile(e.path());
    const Result<Document> doc = Document::ParseView(text);
    bool want;
    if (name.starts_with("y_")) {
      want = true;
    } else if (name.starts_with("n_")) {
      want = false;
    } else {
      auto it = kImplementationDefined.find(name);
      ASSERT_NE(it, kImplementationDefined.end()) << name << " has no recorded outcome";
      want = it->second;
    }
    EXPECT_EQ(doc.ok(), want) << name << (doc.ok() ? "" : ": " + doc.error().Message());
    EXPECT_EQ(PullAccepts(text), want) << name << " (pull reader)";
    if (doc.ok()) {
      // What was read writes back as JSON that reads the same.
      std::string out;
      Writer(out).RawValue(doc->Root());
      const Result<Document> again = Document::ParseView(out);
      ASSERT_TRUE(again.ok()) << name << ": " << out;
      std::string out2;
      Writer(out2).RawValue(again->Root());
      EXPECT_EQ(out, out2) << name;
    }
  }
  EXPECT_GT(files, 300u);
}

}  // namespace
}  // namespace tapmill::common::json
