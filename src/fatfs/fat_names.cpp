// Name rules and conversions of the FAT volume. The short-name rules follow the published VFAT
// description of how Windows derives a short name from a long one; the OEM code page is CP949,
// the one Korean Windows writes, converted by the program's one CP949 converter (ansi_text).
#include "fatfs/fat_names.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "fatfs/fat_upcase_table.h"
#include "securevol/ansi_text.h"

namespace kelvara::fatfs {

namespace {

// The upper case of every BMP character, built once from the generated runs.
const std::array<char16_t, 0x10000>& UpcaseTable() {
  static const std::array<char16_t, 0x10000> table = [] {
    std::array<char16_t, 0x10000> t{};
    for (uint32_t c = 0; c < t.size(); ++c) t[c] = static_cast<char16_t>(c);
    for (const UpcaseRun& r : kUpcaseRuns)
      for (uint32_t c = r.first; c <= r.last; c += r.step) t[c] = static_cast<char16_t>(static_cast<int32_t>(c) + r.delta);
    return t;
  }();
  return table;
}

char16_t FoldUnit(char16_t c) { return UpcaseTable()[c]; }

// Characters a short name may hold besides letters, digits and OEM bytes above 0x7F.
bool IsShortNameSymbol(char c) { return std::strchr("$%'-_@~`!(){}^#&", c) != nullptr && c != '\0'; }

bool IsDeviceName(const std::u16string& name) {
  // The part before the first dot, without trailing spaces, decides.
  std::u16string base = name.substr(0, name.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.pop_back();
  std::u16string upper = FoldCase(base);
  static const char16_t* kNames[] = {u"CON", u"PRN", u"AUX", u"NUL"};
  for (const char16_t* n : kNames)
    if (upper == n) return true;
  if (upper.size() == 4 && (upper.compare(0, 3, u"COM") == 0 || upper.compare(0, 3, u"LPT") == 0) &&
      upper[3] >= u'1' && upper[3] <= u'9')
    return true;
  return false;
}

// The OEM bytes of one character (upper case), or empty when it has none.
std::string OemOf(char32_t cp) {
  if (cp < 0x80) {
    char c = static_cast<char>(cp);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return std::string(1, c);
  }
  std::u16string one;
  if (cp >= 0x10000) {
    one.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    one.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  } else {
    one.push_back(FoldUnit(static_cast<char16_t>(cp)));
  }
  std::string utf8, oem;
  if (!Utf16ToUtf8(one, &utf8) || !Utf8ToAnsi(utf8, &oem)) return {};
  return oem;
}

std::vector<char32_t> CodePoints(const std::u16string& s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

// Short-name characters of a part of the name, each character's OEM bytes kept together so that a
// cut never splits a double-byte character.
struct OemPart {
  std::vector<std::string> chars;
  bool lossy = false;
  bool hasLower = false, hasUpper = false;
};

OemPart ToOemPart(const std::vector<char32_t>& cps) {
  OemPart part;
  for (char32_t c : cps) {
    if (c == U' ' || c == U'.') {  // spaces and inner dots are dropped
      part.lossy = true;
      continue;
    }
    if (c >= U'a' && c <= U'z') part.hasLower = true;
    if (c >= U'A' && c <= U'Z') part.hasUpper = true;
    if (c < 0x80 && !std::isalnum(static_cast<int>(c)) && !IsShortNameSymbol(static_cast<char>(c))) {
      part.chars.push_back("_");
      part.lossy = true;
      continue;
    }
    std::string oem = OemOf(c);
    if (oem.empty()) {
      part.chars.push_back("_");
      part.lossy = true;
      continue;
    }
    part.chars.push_back(oem);
  }
  return part;
}

// The first characters of a part that fit in `bytes` bytes.
std::string Cut(const std::vector<std::string>& chars, size_t bytes, bool* cut) {
  std::string out;
  *cut = false;
  for (const auto& c : chars) {
    if (out.size() + c.size() > bytes) {
      *cut = true;
      break;
    }
    out += c;
  }
  return out;
}

ShortName Compose(const std::string& base, const std::string& ext) {
  ShortName s = base;
  s.resize(8, ' ');
  std::string e = ext;
  e.resize(3, ' ');
  s += e;
  if (static_cast<uint8_t>(s[0]) == 0xE5) s[0] = 0x05;
  return s;
}

}  // namespace

// The checksum Windows NT puts into a short name once four numeric tails are taken: a
// multiplicative hash of the long name's UTF-16 units, scrambled, with its hex digits reversed.
uint16_t ShortNameHash(const std::u16string& longName) {
  uint16_t sum = 0;
  for (char16_t c : longName) sum = static_cast<uint16_t>(sum * 0x25 + c);
  int64_t t = static_cast<int32_t>(static_cast<uint32_t>(sum) * 314159269u);
  if (t < 0) t = -t;
  t -= static_cast<int64_t>((static_cast<uint64_t>(t) * 1152921497u) >> 60) * 1000000007;
  auto h = static_cast<uint16_t>(t);
  return static_cast<uint16_t>((h & 0xF000) >> 12 | (h & 0x0F00) >> 4 | (h & 0x00F0) << 4 | (h & 0x000F) << 12);
}

namespace {

}  // namespace

bool Utf8ToUtf16(const std::string& utf8, std::u16string* out) {
  std::u16string r;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  for (size_t i = 0; i < n;) {
    char32_t cp;
    unsigned len;
    unsigned char b = s[i];
    if (b < 0x80) cp = b, len = 1;
    else if ((b & 0xE0) == 0xC0) cp = b & 0x1F, len = 2;
    else if ((b & 0xF0) == 0xE0) cp = b & 0x0F, len = 3;
    else if ((b & 0xF8) == 0xF0) cp = b & 0x07, len = 4;
    else return false;
    if (i + len > n) return false;
    for (unsigned k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    if (cp >= 0x10000) {
      r.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      r.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      r.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  *out = std::move(r);
  return true;
}

bool Utf16ToUtf8(const std::u16string& utf16, std::string* out) {
  std::string r;
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp < 0xDC00) {
      if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] >= 0xE000) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      return false;
    }
    if (cp < 0x80) {
      r.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      r.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      r.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      r.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  *out = std::move(r);
  return true;
}

bool IsValidLongName(const std::string& utf8) {
  std::u16string name;
  if (!Utf8ToUtf16(utf8, &name)) return false;
  if (name.empty() || name.size() > kMaxLongNameUnits) return false;
  if (name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || std::u16string_view(u"<>:\"/\\|?*").find(c) != std::u16string_view::npos) return false;
  if (name.back() == u'.' || name.back() == u' ') return false;
  return !IsDeviceName(name);
}

std::u16string FoldCase(const std::u16string& name) {
  std::u16string out = name;
  for (auto& c : out) c = FoldUnit(c);
  return out;
}

bool MakeShortName(const std::u16string& longName, const std::function<bool(const ShortName&)>& taken,
                   ShortNameChoice* out) {
  std::vector<char32_t> cps = CodePoints(longName);
  // Leading dots and spaces go; the extension is what follows the last dot.
  size_t start = 0;
  while (start < cps.size() && (cps[start] == U'.' || cps[start] == U' ')) ++start;
  bool lossy = start != 0;
  size_t lastDot = cps.size();
  for (size_t i = cps.size(); i-- > start;)
    if (cps[i] == U'.') {
      lastDot = i;
      break;
    }
  std::vector<char32_t> baseCps(cps.begin() + static_cast<long>(start),
                                cps.begin() + static_cast<long>(std::max(start, lastDot)));
  std::vector<char32_t> extCps;
  if (lastDot < cps.size()) extCps.assign(cps.begin() + static_cast<long>(lastDot) + 1, cps.end());
  OemPart base = ToOemPart(baseCps), ext = ToOemPart(extCps);
  lossy = lossy || base.lossy || ext.lossy;
  bool baseCut = false, extCut = false;
  std::string baseBytes = Cut(base.chars, 8, &baseCut);
  std::string extBytes = Cut(ext.chars, 3, &extCut);
  bool nonAscii = false;
  for (char32_t c : cps) nonAscii = nonAscii || c >= 0x80;
  bool fits = !baseCut && !extCut && !baseBytes.empty();
  if (baseBytes.empty()) baseBytes = "_";  // a name of an extension only: ".profile"

  // Case alone can be kept in the flags when each part is in one case.
  bool mixed = (base.hasLower && base.hasUpper) || (ext.hasLower && ext.hasUpper);
  uint8_t flags = 0;
  if (!mixed) {
    if (base.hasLower) flags |= kCaseLowerBase;
    if (ext.hasLower) flags |= kCaseLowerExtension;
  }
  bool needTail = lossy || !fits;
  if (!needTail) {
    ShortName basis = Compose(baseBytes, extBytes);
    if (!taken(basis)) {
      out->shortName = basis;
      out->caseFlags = mixed ? 0 : flags;
      out->needsLongName = mixed || nonAscii;
      return true;
    }
  }
  out->caseFlags = 0;
  out->needsLongName = true;
  auto withTail = [&](const std::string& stem, unsigned n) {
    std::string tail = "~" + std::to_string(n);
    std::vector<std::string> chars;
    for (size_t i = 0; i < stem.size();) {
      // Keep double-byte characters whole: a CP949 lead byte is 0x81..0xFE.
      size_t len = static_cast<uint8_t>(stem[i]) >= 0x81 && i + 1 < stem.size() ? 2 : 1;
      chars.push_back(stem.substr(i, len));
      i += len;
    }
    bool cut;
    return Compose(Cut(chars, 8 - tail.size(), &cut) + tail, extBytes);
  };
  for (unsigned n = 1; n <= 4; ++n) {
    ShortName s = withTail(baseBytes, n);
    if (!taken(s)) {
      out->shortName = s;
      return true;
    }
  }
  char hex[5];
  std::snprintf(hex, sizeof hex, "%04X", ShortNameHash(longName));
  std::string firstTwo;
  for (size_t i = 0, chars = 0; i < baseBytes.size() && chars < 2; ++chars) {
    size_t len = static_cast<uint8_t>(baseBytes[i]) >= 0x81 && i + 1 < baseBytes.size() ? 2 : 1;
    if (firstTwo.size() + len > 2) break;
    firstTwo += baseBytes.substr(i, len);
    i += len;
  }
  for (unsigned n = 1; n <= 999999; ++n) {
    ShortName s = withTail(n <= 9 ? firstTwo + hex : baseBytes, n);
    if (!taken(s)) {
      out->shortName = s;
      return true;
    }
  }
  return false;
}

std::string ShortNameToDisplay(const ShortName& stored, uint8_t caseFlags) {
  std::string s = stored;
  if (s.size() != 11) return {};
  if (static_cast<uint8_t>(s[0]) == 0x05) s[0] = static_cast<char>(0xE5);
  auto trim = [](std::string t) {
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  };
  std::string base = trim(s.substr(0, 8)), ext = trim(s.substr(8, 3));
  auto lower = [](std::string t) {
    for (size_t i = 0; i < t.size(); ++i) {
      auto b = static_cast<uint8_t>(t[i]);
      if (b >= 0x81) {
        ++i;  // the trail byte of a double-byte character is no letter
        continue;
      }
      if (b >= 'A' && b <= 'Z') t[i] = static_cast<char>(b + 32);
    }
    return t;
  };
  if (caseFlags & kCaseLowerBase) base = lower(base);
  if (caseFlags & kCaseLowerExtension) ext = lower(ext);
  std::string oem = ext.empty() ? base : base + "." + ext;
  std::string utf8;
  if (AnsiToUtf8(oem, &utf8)) return utf8;
  // Bytes that are no CP949 text: each becomes a replacement character, so the name stays unique.
  std::string r;
  for (char c : oem) r += static_cast<uint8_t>(c) < 0x80 ? std::string(1, c) : std::string("\xEF\xBF\xBD");
  return r;
}

bool DisplayToShortName(const std::string& utf8, ShortName* out) {
  std::string oem;
  if (!Utf8ToAnsi(utf8, &oem)) return false;
  size_t dot = oem.find('.');
  std::string base = oem.substr(0, dot), ext = dot == std::string::npos ? "" : oem.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return false;
  auto upper = [](std::string& t) {
    for (size_t i = 0; i < t.size(); ++i) {
      auto b = static_cast<uint8_t>(t[i]);
      if (b >= 0x81) ++i;  // a double-byte character: its trail byte stays
      else if (b >= 'a' && b <= 'z') t[i] = static_cast<char>(b - 32);
    }
  };
  upper(base);
  upper(ext);
  *out = Compose(base, ext);
  return true;
}

uint8_t ShortNameChecksum(const uint8_t* stored11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + stored11[i]);
  return sum;
}


}  // namespace kelvara::fatfs
