#include "helper/service/identity.h"

#include "common/text.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tapmill::helper::service {
namespace {

std::vector<std::string>& ArgvStore() {
  static auto* v = new std::vector<std::string>();
  return *v;
}
std::vector<std::string>& ArgsStore() {
  static auto* v = new std::vector<std::string>();
  return *v;
}

// Resolves the five predefined entities and numeric character references.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out += s.substr(i);
      break;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (!ent.empty() && ent[0] == '#') {
      unsigned long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X')
                             ? std::strtoul(std::string(ent.substr(2)).c_str(), nullptr, 16)
                             : std::strtoul(std::string(ent.substr(1)).c_str(), nullptr, 10);
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      common::AppendRune(out, static_cast<char32_t>(cp));
    } else {
      out += s.substr(i, semi - i + 1);
    }
    i = semi;
  }
  return out;
}

// A minimal tag scanner over the property list's markup.
struct Tag {
  std::string name;  // without '/'; empty at the end of input
  bool closing = false;
  bool self_closing = false;
  size_t begin = 0;  // offset of '<'
  size_t end = 0;    // offset after '>'
};

std::optional<Tag> NextTag(std::string_view s, size_t from) {
  for (size_t i = s.find('<', from); i != std::string_view::npos; i = s.find('<', i + 1)) {
    if (s.compare(i, 4, "<!--") == 0) {
      size_t e = s.find("-->", i + 4);
      if (e == std::string_view::npos) return std::nullopt;
      i = e + 2;
      continue;
    }
    if (s.compare(i, 2, "<?") == 0 || s.compare(i, 2, "<!") == 0) {
      size_t e = s.find('>', i);
      if (e == std::string_view::npos) return std::nullopt;
      i = e;
      continue;
    }
    size_t e = s.find('>', i);
    if (e == std::string_view::npos) return std::nullopt;
    Tag t;
    t.begin = i;
    t.end = e + 1;
    std::string_view inner = s.substr(i + 1, e - i - 1);
    if (!inner.empty() && inner[0] == '/') {
      t.closing = true;
      inner.remove_prefix(1);
    }
    if (!inner.empty() && inner.back() == '/') {
      t.self_closing = true;
      inner.remove_suffix(1);
    }
    size_t sp = inner.find_first_of(" \t\r\n");
    t.name = std::string(inner.substr(0, sp));
    return t;
  }
  return std::nullopt;
}

// Skips one value element starting with the opening tag `open`; returns the offset after it.
std::optional<size_t> SkipElement(std::string_view s, const Tag& open) {
  if (open.self_closing) return open.end;
  int depth = 1;
  size_t pos = open.end;
  while (depth > 0) {
    auto t = NextTag(s, pos);
    if (!t) return std::nullopt;
    if (!t->self_closing) depth += t->closing ? -1 : 1;
    pos = t->end;
  }
  return pos;
}

}  // namespace

std::optional<InfoDict> ParseInfoPlist(std::string_view xml) {
  // The first element after <plist> must be the dictionary.
  size_t pos = 0;
  std::optional<Tag> t = NextTag(xml, pos);
  if (t && t->name == "plist" && !t->closing) t = NextTag(xml, t->end);
  if (!t || t->name != "dict" || t->closing) return std::nullopt;
  InfoDict dict;
  if (t->self_closing) return dict;
  pos = t->end;
  for (;;) {
    std::optional<Tag> k = NextTag(xml, pos);
    if (!k) return std::nullopt;
    if (k->name == "dict" && k->closing) return dict;
    if (k->name != "key" || k->closing || k->self_closing) return std::nullopt;
    size_t close = xml.find("</key>", k->end);
    if (close == std::string_view::npos) return std::nullopt;
    std::string key = Unescape(xml.substr(k->end, close - k->end));
    std::optional<Tag> v = NextTag(xml, close + 6);
    if (!v || v->closing) return std::nullopt;
    if (v->name == "string") {
      if (v->self_closing) {
        dict[key] = std::string();
        pos = v->end;
        continue;
      }
      size_t vend = xml.find("</string>", v->end);
      if (vend == std::string_view::npos) return std::nullopt;
      dict[key] = Unescape(xml.substr(v->end, vend - v->end));
      pos = vend + 9;
    } else {
      std::optional<size_t> after = SkipElement(xml, *v);
      if (!after) return std::nullopt;
      dict[key] = std::nullopt;  // present, but not a string
      pos = *after;
    }
  }
}

std::optional<std::string> ReadOwnSection(std::string_view name) {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto read_at = [fd](void* buf, size_t len, uint64_t off) {
    size_t done = 0;
    while (done < len) {
      ssize_t n = ::pread(fd, static_cast<char*>(buf) + done, len - done,
                          static_cast<off_t>(off + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  std::optional<std::string> result;
  Elf64_Ehdr eh{};
  if (read_at(&eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr) &&
      eh.e_shstrndx < eh.e_shnum) {
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    if (read_at(sh.data(), sh.size() * sizeof(Elf64_Shdr), eh.e_shoff)) {
      const Elf64_Shdr& strtab = sh[eh.e_shstrndx];
      std::string names(strtab.sh_size < (1u << 24) ? strtab.sh_size : 0, '\0');
      if (!names.empty() && read_at(names.data(), names.size(), strtab.sh_offset)) {
        for (const Elf64_Shdr& s : sh) {
          if (s.sh_name >= names.size()) continue;
          if (std::string_view(names.c_str() + s.sh_name) != name) continue;
          if (s.sh_type == SHT_NOBITS || s.sh_size > (1u << 20)) break;
          std::string data(s.sh_size, '\0');
          if (read_at(data.data(), data.size(), s.sh_offset)) {
            data.resize(std::strlen(data.c_str()));
            result = std::move(data);
          }
          break;
        }
      }
    }
  }
  ::close(fd);
  return result;
}

IdentityValues ComputeIdentity(const InfoDict& info, const std::vector<std::string>& argv) {
  auto lookup = [&](const char* key) -> std::optional<std::string> {
    auto it = info.find(key);
    return it == info.end() ? std::nullopt : it->second;
  };
  IdentityValues v;
  if (auto exe = lookup("CFBundleExecutable"); exe && !exe->empty()) {
    v.executable = *exe;
  } else if (!argv.empty()) {
    std::string_view path = argv[0];
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    v.executable = std::string(slash == std::string_view::npos || path.size() == 1
                                   ? path
                                   : path.substr(slash + 1));
  } else {
    v.executable = "qv-input";
  }
  auto product = lookup("QVProductName");
  v.product = product && !product->empty() ? *product : "QV Deskrelay";
  v.bundle_id = lookup("CFBundleIdentifier").value_or("");
  v.is_tapmill = v.bundle_id == kTapmillBundleID;
  auto display = lookup("CFBundleDisplayName");
  v.display_name = display ? *display : v.executable;
  return v;
}

void SetProcessArguments(int argc, const char* const* argv) {
  std::vector<std::string>& all = ArgvStore();
  std::vector<std::string>& rest = ArgsStore();
  all.clear();
  rest.clear();
  for (int i = 0; i < argc; ++i) {
    all.emplace_back(argv[i]);
    if (i > 0) rest.emplace_back(argv[i]);
  }
}

const std::vector<std::string>& ProgramArguments() { return ArgvStore(); }
const std::vector<std::string>& Arguments() { return ArgsStore(); }

const IdentityValues& Identity::values() {
  static const IdentityValues* v = [] {
    InfoDict info;
    if (auto xml = ReadOwnSection("__info_plist")) {
      if (auto parsed = ParseInfoPlist(*xml)) info = std::move(*parsed);
    }
    return new IdentityValues(ComputeIdentity(info, ProgramArguments()));
  }();
  return *v;
}

}  // namespace tapmill::helper::service
