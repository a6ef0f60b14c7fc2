// Names on a FAT volume: the long name a user sees (UTF-8 here, UTF-16 in the long-name entries),
// the 8.3 short name every entry carries (OEM code page CP949, upper case, with the lower-case
// flags of byte 12), and the rules of what Windows accepts as a name at all.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvara::fatfs {

inline constexpr size_t kMaxLongNameUnits = 255;
inline constexpr uint8_t kCaseLowerBase = 0x08;
inline constexpr uint8_t kCaseLowerExtension = 0x10;

// UTF-8 ↔ UTF-16; false for ill-formed input (lone surrogates, overlong forms, bytes past U+10FFFF).
bool Utf8ToUtf16(const std::string& utf8, std::u16string* out);
bool Utf16ToUtf8(const std::u16string& utf16, std::string* out);

// Whether Windows takes this as the name of a file or folder: 1 to 255 UTF-16 units, no control
// characters, none of <>:"/\|?*, no trailing dot or space, not "." or "..", and not a device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension).
bool IsValidLongName(const std::string& utf8);

// The name compared the way the volume compares names: every UTF-16 unit to its simple upper
// case (the Unicode mapping of the BMP, as Windows upcases: Latin, Greek, Cyrillic, full-width
// forms and the rest), so names that differ only in case are one name.
std::u16string FoldCase(const std::u16string& name);

// An 11-byte short name as stored (8 + 3, padded with spaces, 0xE5 as first byte stored as 0x05).
using ShortName = std::string;

// What a new entry gets for a long name: its short name, the case flags, and whether long-name
// entries must carry the name (the short name with the case flags would not give it back).
struct ShortNameChoice {
  ShortName shortName;
  uint8_t caseFlags = 0;
  bool needsLongName = true;
};
// Makes the short name the way Windows does: the basis name (upper case, characters a short name
// cannot hold become '_', at most 8 + 3), a numeric tail "~N" when the conversion lost anything or
// the name does not fit, or the basis is taken; from the fifth try on, two characters, four hex
// digits of ShortNameHash of the long name and "~N". `taken` tells whether a short name is in use.
bool MakeShortName(const std::u16string& longName, const std::function<bool(const ShortName&)>& taken,
                   ShortNameChoice* out);
// The 16-bit checksum of a long name that Windows NT writes as four hex digits into the short
// names it makes from the fifth clash on ("SomeStuff.aspx" → "SOBC84~1.ASP").
uint16_t ShortNameHash(const std::u16string& longName);

// The short name as a user reads it ("NAME.EXT", lower-cased where the flags say), in UTF-8.
std::string ShortNameToDisplay(const ShortName& stored, uint8_t caseFlags);
// "NAME.EXT" typed by a user as the short name of an entry, in its stored form; false when it
// cannot be one.
bool DisplayToShortName(const std::string& utf8, ShortName* out);

// The checksum of a short name that every long-name entry of it carries.
uint8_t ShortNameChecksum(const uint8_t* stored11);

}  // namespace kelvara::fatfs
