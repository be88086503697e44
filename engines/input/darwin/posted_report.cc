// The helper's posting report read without building a document: at one line per click it is
// nearly everything the reader reads while a fast run goes.
#include <charconv>

#include "engines/input/darwin/wire.h"

namespace tapmill::darwin {

namespace {

// Consumes `lit` at `i`.
bool Lit(std::string_view s, size_t& i, std::string_view lit) {
  if (s.substr(i, lit.size()) != lit) return false;
  i += lit.size();
  return true;
}

// A JSON integer at `i` as the general decoder would read it into T: -?(0|[1-9][0-9]*) within T's
// range (from_chars refuses a sign for an unsigned T and a value out of range). "-0" is left to the
// general decoder; so is a fraction or an exponent, which no caller takes as what follows.
template <class T>
bool Integer(std::string_view s, size_t& i, T& out) {
  size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  const size_t digits = j;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  if (j == digits) return false;
  if (s[digits] == '0' && (j - digits > 1 || digits > i)) return false;  // a leading zero, or -0
  if (std::from_chars(s.data() + i, s.data() + j, out).ec != std::errc()) return false;
  i = j;
  return true;
}

// [a,b,...] of integers.
bool List(std::string_view s, size_t& i, std::vector<int64_t>& out) {
  if (!Lit(s, i, "[")) return false;
  if (Lit(s, i, "]")) return true;
  for (;;) {
    int64_t v = 0;
    if (!Integer(s, i, v)) return false;
    out.push_back(v);
    if (Lit(s, i, "]")) return true;
    if (!Lit(s, i, ",")) return false;
  }
}

}  // namespace

bool ReadPostedReport(std::string_view line, Inbound& in) {
  size_t i = 0;
  uint64_t sid = 0;
  std::vector<int64_t> done, resync;
  if (!Lit(line, i, R"({"ev":"sched.posted","sid":)") || !Integer(line, i, sid) || !Lit(line, i, R"(,"done":)") ||
      !List(line, i, done)) {
    return false;
  }
  if (Lit(line, i, R"(,"resync":)") && !List(line, i, resync)) return false;
  if (i + 1 != line.size() || line[i] != '}') return false;
  in.Ev = "sched.posted";
  in.SID = sid;
  in.Done = std::move(done);
  in.Resync = std::move(resync);
  return true;
}

}  // namespace tapmill::darwin
