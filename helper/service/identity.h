// The helper's identity, read from the property list embedded in its own executable.
//
// The executable carries an XML property list in its section "__info_plist" (the program's
// main.cc puts it there). Identity reads that section once, on first use, and offers the names
// the helper uses in its hello, its usage text and its messages. A binary without the section
// (a test program) gets the fallbacks: the executable name from the program path, the product
// "QV Deskrelay", an empty bundle identifier.
//
// Thread safety: every accessor may be called from any thread; the values never change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tapmill::helper::service {

inline constexpr std::string_view kTapmillBundleID = "com.quorvane.tapmill.input";

// The top-level dictionary of an information property list: key -> the value when it is a
// string, nothing when it is of another type.
using InfoDict = std::map<std::string, std::optional<std::string>>;

// Parses an XML property list whose top level is a dictionary; nothing when it is not one.
std::optional<InfoDict> ParseInfoPlist(std::string_view xml);

// The contents of a section of the running executable (read through /proc/self/exe), up to its
// first NUL byte; nothing when the executable has no such section or cannot be read.
std::optional<std::string> ReadOwnSection(std::string_view name);

struct IdentityValues {
  std::string executable;
  std::string product;
  std::string bundle_id;
  bool is_tapmill = false;
  std::string display_name;
};

// The identity rules over an information dictionary (empty when the system gives none) and the
// process arguments (argv[0] first).
IdentityValues ComputeIdentity(const InfoDict& info, const std::vector<std::string>& argv);

// Records the process arguments. Called once by the program entry before anything reads the
// identity; `Arguments()` then holds them without the program path.
void SetProcessArguments(int argc, const char* const* argv);
const std::vector<std::string>& ProgramArguments();  // argv[0] first
const std::vector<std::string>& Arguments();         // without argv[0]

struct Identity {
  static const IdentityValues& values();
  static const std::string& executable() { return values().executable; }
  static const std::string& product() { return values().product; }
  static const std::string& bundleID() { return values().bundle_id; }
  static bool isTapmill() { return values().is_tapmill; }
  static const std::string& displayName() { return values().display_name; }
};

}  // namespace tapmill::helper::service
