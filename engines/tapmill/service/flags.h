// The command-line tools' flag parsing, with the rules people know from Go programs: one or two
// leading hyphens, the value behind "=" or as the next word, yes/no flags switched off only with
// "=false", "--" ends the flags, integers in any base prefix (0x, 0o, 0b, a leading 0), spans such
// as 1ms or 1m30s; and aligned tables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tapmill::service {

// Raised for -h, -help, --h and --help: the flag list has been written.
extern const common::Error ErrHelp;

class FlagSet {
 public:
  // `name` heads the flag list ("Usage of <name>:"); `complain` receives the complaints and the
  // flag list.
  FlagSet(std::string name, std::function<void(std::string_view)> complain);

  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  double* Float(const std::string& name, double def, const std::string& usage);
  int64_t* Duration(const std::string& name, int64_t def_ns, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);

  // Parses flags from the front of `args` until the first word that is no flag (or just behind
  // "--"); Args() gives the rest. A failure has already written its complaint and the flag list.
  common::Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }

  // The flag list: "Usage of <name>:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { kBool, kInt, kFloat, kDuration, kString };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;  // as the list shows it; empty: the zero value
    void* value;
  };
  common::Error Set(Flag& f, std::string_view text);
  common::Error Fail(std::string message);

  std::string name_;
  std::function<void(std::string_view)> complain_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<double>> floats_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::string> rest_;
};

// Parses flags that may follow positional words: the positional words in order. A "--" shields
// only the one word behind it.
common::Result<std::vector<std::string>> ParseInterleaved(FlagSet& fs, std::vector<std::string> words);

// Integer text as Go's strconv.ParseInt(s, 0, 64); errors "parse error" or "value out of range".
common::Result<int64_t> ParseIntBase0(std::string_view s);
// Go's strconv.ParseBool; error "parse error".
common::Result<bool> ParseBoolText(std::string_view s);
// Go's strconv.ParseFloat(s, 64); errors "parse error" or "value out of range".
common::Result<double> ParseFloatText(std::string_view s);

// A table cell's text with the characters that would break the table's layout (tab, newline,
// vertical tab, form feed) shown as Go's %q shows them: \t, \n, \v, \f. Everything else stays.
std::string Cell(std::string_view text);

// Aligned columns: every tab-terminated cell is padded with spaces to the width of the widest
// cell of its column plus 2 (widths in code points); the text after a line's last tab is written
// as it is. Lines are kept until Flush.
class Table {
 public:
  void Line(std::string line) { lines_.push_back(std::move(line)); }
  std::string Flush();

 private:
  std::vector<std::string> lines_;
};

}  // namespace tapmill::service
