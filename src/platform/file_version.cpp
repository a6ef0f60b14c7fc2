// The version note of our ELF files. Only the section header table is trusted to say where
// things are, and only after each field has been checked against the file's size: the table
// must lie inside the file with 64-byte entries, and a note section inside the file and below
// 64 KiB before it is read. Each note's name and description lengths are checked against what
// is left of its section before they are used. Anything else reads as "unversioned".
#include "platform/file_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file_version_internal.h"
#include "platform/unique_fd.h"

namespace kelvara {

namespace {

using file_version_internal::kNoteDescBytes;
using file_version_internal::kNoteOwner;
using file_version_internal::kNoteType;

constexpr size_t kElfHeaderBytes = 64;
constexpr size_t kSectionHeaderBytes = 64;
constexpr uint32_t kMaxSections = 65535;
constexpr uint64_t kMaxNoteSectionBytes = 64 * 1024;
constexpr uint32_t kShtNote = 7;

// The operands promote to int before the shift, so the largest result, 0xFFFF, still fits and the
// cast back loses nothing.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to unsigned before its shift; as a plain int, a high byte of 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

using Fd = UniqueFd;

// Reads at an absolute offset and leaves the descriptor's file position alone. A short read goes
// on from where it stopped, and an interrupted one is repeated. End of file before length bytes
// counts as failure, and the buffer may then be partly filled.
bool ReadExact(int fd, uint64_t offset, void* buffer, size_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n, offset += static_cast<uint64_t>(n), length -= static_cast<size_t>(n);
  }
  return true;
}

// Within one note section: the offset of the Kelvara version note's description, or false.
bool FindInNotes(const std::vector<uint8_t>& notes, uint64_t* descInSection) {
  // The offset at never passes notes.size(), because a note is stepped over only after its padded
  // lengths were found to fit. The unsigned subtraction in the loop condition relies on that.
  size_t at = 0;
  while (notes.size() - at >= 12) {
    uint32_t nameBytes = Le32(&notes[at]);
    uint32_t descBytes = Le32(&notes[at + 4]);
    uint32_t type = Le32(&notes[at + 8]);
    size_t left = notes.size() - at - 12;
    // Name and description are each padded to a multiple of 4, so a length of 5 takes 8 bytes. The
    // sum is made in 64 bits because a length near 0xFFFFFFFF would wrap to a small number in 32.
    uint64_t namePadded = (static_cast<uint64_t>(nameBytes) + 3) & ~uint64_t{3};
    uint64_t descPadded = (static_cast<uint64_t>(descBytes) + 3) & ~uint64_t{3};
    if (namePadded > left || descPadded > left - namePadded) return false;
    const uint8_t* name = &notes[at + 12];
    // The length comparison comes before memcmp, so the eight owner bytes compared are known to
    // lie inside the section. For a match at offset 0 the description starts at 12 + 8 = 20.
    if (type == kNoteType && nameBytes == sizeof kNoteOwner && descBytes == kNoteDescBytes &&
        std::memcmp(name, kNoteOwner, sizeof kNoteOwner) == 0) {
      *descInSection = at + 12 + namePadded;
      return true;
    }
    at += 12 + static_cast<size_t>(namePadded + descPadded);
  }
  return false;
}

// Goes from the ELF header to the section table and then through the note sections in table order;
// the first matching note wins. descOffset is written only on success.
bool FindNote(int fd, uint64_t* descOffset) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t fileBytes = static_cast<uint64_t>(st.st_size);
  uint8_t elf[kElfHeaderBytes];
  if (fileBytes < kElfHeaderBytes || !ReadExact(fd, 0, elf, sizeof elf)) return false;
  if (std::memcmp(elf, "\x7f" "ELF", 4) != 0) return false;
  if (elf[4] != 2 /* ELFCLASS64 */ || elf[5] != 1 /* little-endian */ || elf[6] != 1 /* EV_CURRENT */) return false;
  // These are the 64-bit ELF header's fields for the section table's offset, entry size and entry
  // count.
  const uint64_t tableOffset = Le64(elf + 0x28);
  const uint16_t entryBytes = Le16(elf + 0x3A);
  uint32_t count = Le16(elf + 0x3C);
  if (tableOffset == 0 || entryBytes != kSectionHeaderBytes || tableOffset > fileBytes) return false;
  if (count == 0) {
    // More than 0xFF00 sections: the count is in the first entry's size field.
    uint8_t first[kSectionHeaderBytes];
    if (fileBytes - tableOffset < kSectionHeaderBytes || !ReadExact(fd, tableOffset, first, sizeof first))
      return false;
    // Compared as 64 bits before it is narrowed, so a huge count cannot shrink into an acceptable
    // one.
    uint64_t extended = Le64(first + 0x20);
    if (extended > kMaxSections) return false;
    count = static_cast<uint32_t>(extended);
  }
  // Dividing the room left avoids a product that could overflow. With 200 bytes in the file and
  // the table at 72, 128 / 64 = 2 entries fit, so a count of 3 is refused.
  if (count == 0 || (fileBytes - tableOffset) / kSectionHeaderBytes < count) return false;
  std::vector<uint8_t> table(static_cast<size_t>(count) * kSectionHeaderBytes);
  if (!ReadExact(fd, tableOffset, table.data(), table.size())) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* section = &table[static_cast<size_t>(i) * kSectionHeaderBytes];
    if (Le32(section + 4) != kShtNote) continue;
    uint64_t offset = Le64(section + 0x18);
    uint64_t size = Le64(section + 0x20);
    // The offset is compared first so that fileBytes - offset cannot wrap. A section that fails
    // here is only skipped, while a failed read below ends the whole search.
    if (size < 12 || size > kMaxNoteSectionBytes || offset > fileBytes || size > fileBytes - offset) continue;
    std::vector<uint8_t> notes(static_cast<size_t>(size));
    if (!ReadExact(fd, offset, notes.data(), notes.size())) return false;
    uint64_t descInSection = 0;
    if (FindInNotes(notes, &descInSection)) {
      *descOffset = offset + descInSection;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string FileVersion::ToString() const {
  // The longest text is four ten-digit numbers, three dots and the NUL, 44 bytes.
  char text[48];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", major, minor, build, revision);
  return text;
}

// A null version is allowed and only asks whether a readable note exists. On failure *version
// keeps its old value.
bool ReadFileVersion(const std::filesystem::path& file, FileVersion* version) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before FindNote can
  // refuse it as not a regular file.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return false;
  uint64_t descOffset = 0;
  uint8_t desc[kNoteDescBytes];
  if (!FindNote(fd.get(), &descOffset) || !ReadExact(fd.get(), descOffset, desc, sizeof desc)) return false;
  if (version) *version = FileVersion{Le32(desc), Le32(desc + 4), Le32(desc + 8), Le32(desc + 12)};
  return true;
}

namespace file_version_internal {

bool FindVersionNote(const std::filesystem::path& file, uint64_t* descOffset) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  return fd.get() >= 0 && FindNote(fd.get(), descOffset);
}

// Overwrites just the 16 description bytes, so the file's size and layout stay as they were and
// the note can be found again.
bool WriteFileVersion(const std::filesystem::path& file, const FileVersion& version) {
  Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
  uint64_t descOffset = 0;
  if (fd.get() < 0 || !FindNote(fd.get(), &descOffset)) return false;
  uint8_t desc[kNoteDescBytes];
  const uint32_t parts[] = {version.major, version.minor, version.build, version.revision};
  // Lowest byte first, whatever the host's byte order, to match Le32: 2020 is 0x7E4 and is stored
  // as E4 07 00 00.
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 4; ++b) desc[i * 4 + b] = static_cast<uint8_t>(parts[i] >> (8 * b));
  // A short write is reported as failure too.
  return ::pwrite(fd.get(), desc, sizeof desc, static_cast<off_t>(descOffset)) == static_cast<ssize_t>(sizeof desc);
}

bool ParseFileVersion(const char* text, FileVersion* version) {
  uint32_t parts[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    // Each part needs at least one digit, so "1..2.3" is refused at the second dot.
    if (*p < '0' || *p > '9') return false;
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      // Checked after each digit, so value is at most 0xFFFFFFFF before the next multiplication
      // and cannot overflow 64 bits. 4294967295 passes; 4294967296 fails on its last digit.
      if (value > 0xFFFFFFFFu) return false;
    }
    parts[i] = static_cast<uint32_t>(value);
    // The first three parts must be followed by a dot; "1.2.3" fails here because its third part
    // ends at the NUL.
    if (i < 3 && *p++ != '.') return false;
  }
  if (*p != '\0') return false;
  *version = FileVersion{parts[0], parts[1], parts[2], parts[3]};
  return true;
}

}  // namespace file_version_internal
}  // namespace kelvara
