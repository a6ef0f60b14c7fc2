// The version note of the built files, read by ReadFileVersion and by readelf as the outside
// check; hostile and foreign files read as unversioned; the stamp tool changes only the numbers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "machine_root_fixture.h"
#include "platform/file_version.h"
#include "platform/file_version_internal.h"

namespace kelvara {
namespace {

using testing::BuildPath;
using testing::ReadBinaryFile;
using testing::RunProcess;

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read straight away. Opening truncates what was there, which lets the case loop below reuse one
// path.
void WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// An ASSERT cannot be used in a function that returns a value, so text that does not parse is
// recorded as a failure and the calling test carries on.
FileVersion Configured() {
  FileVersion version;
  EXPECT_TRUE(file_version_internal::ParseFileVersion(KELVARA_FILE_VERSION_TEXT, &version));
  return version;
}

// readelf's rendering of the note's 16 description bytes.
std::string ExpectedDescription(const FileVersion& v) {
  std::string text;
  // Each number is written as four bytes, lowest first: 2020 is 0x7E4 and gives "e4 07 00 00 ".
  // The order of the parts here is the order of the numbers in the note.
  for (uint32_t part : {v.major, v.minor, v.build, v.revision})
    for (int b = 0; b < 4; ++b) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x ", (part >> (8 * b)) & 0xFF);
      text += hex;
    }
  return text;
}

const char* const kBuiltFiles[] = {"src/cli/kelvaractl",
                                   "src/driverctl/library/NorvaultNI.dll",
                                   "src/driverctl/library/Norvault.dll",
                                   "src/driver/NorvaultNI.sys",
                                   "src/driver/Norvault.sys",
                                   "src/platform/tools/FORMAT.COM",
                                   "src/remote/netsh/netsh"};

TEST(FileVersionTest, BuiltFilesCarryTheConfiguredVersion) {
  const FileVersion want = Configured();
  EXPECT_EQ(want.ToString(), KELVARA_FILE_VERSION_TEXT);
  for (const char* file : kBuiltFiles) {
    SCOPED_TRACE(file);
    FileVersion got;
    ASSERT_TRUE(ReadFileVersion(BuildPath(file), &got));
    EXPECT_EQ(got, want);
    auto notes = RunProcess({"readelf", "--wide", "--notes", BuildPath(file).string()});
    ASSERT_EQ(notes.exitCode, 0) << notes.err;
    // Both searches below start at this heading, so that an equal line in a note section listed
    // earlier cannot satisfy them.
    auto at = notes.out.find("Displaying notes found in: .note.kelvara.version");
    ASSERT_NE(at, std::string::npos) << notes.out;
    // 0x10 is the description size, 16 bytes for four 32-bit numbers. The spacing is readelf's
    // column layout and must match exactly.
    EXPECT_NE(notes.out.find("Kelvara              0x00000010", at), std::string::npos) << notes.out;
    EXPECT_NE(notes.out.find("description data: " + ExpectedDescription(want), at), std::string::npos) << notes.out;
  }
}

// A hand-made file with the note and nothing else (no section names): the note is found by its
// owner and type alone. readelf reads the same file as the outside check.
TEST(FileVersionTest, NoteIsFoundByOwnerAndType) {
  auto file = std::filesystem::path(KELVARA_SOURCE_DIR_TEXT) / "fuzz/corpus/fuzz_file_version/minimal_note.elf";
  FileVersion version;
  ASSERT_TRUE(ReadFileVersion(file, &version));
  EXPECT_EQ(version, (FileVersion{2, 0, 2020, 503}));
  auto notes = RunProcess({"readelf", "--wide", "--notes", file.string()});
  EXPECT_NE(notes.out.find("description data: " + ExpectedDescription(version)), std::string::npos) << notes.out;
}

TEST(FileVersionTest, VersionsCompareNumberByNumber) {
  // Compared as text, "1.10" would sort before "1.2"; as numbers 2 is less than 10. The next pair
  // shows an earlier number deciding: build 0 against 1 outweighs revision 9 against 0.
  EXPECT_LT((FileVersion{1, 2, 0, 0}), (FileVersion{1, 10, 0, 0}));
  EXPECT_LT((FileVersion{1, 10, 0, 9}), (FileVersion{1, 10, 1, 0}));
  EXPECT_EQ((FileVersion{2, 0, 2020, 503}).ToString(), "2.0.2020.503");
}

class UnversionedFileTest : public testing::MachineRootTest {};

// Each case is one malformation of a copy of a built file, or a file that is no ELF of ours.
TEST_F(UnversionedFileTest, ForeignTruncatedAndHostileFilesAreUnversioned) {
  const std::vector<uint8_t> built = ReadBinaryFile(BuildPath("src/platform/tools/kelvara-stamp-version"));
  ASSERT_GT(built.size(), 4096u);
  uint64_t desc = 0;
  ASSERT_TRUE(file_version_internal::FindVersionNote(BuildPath("src/platform/tools/kelvara-stamp-version"), &desc));
  // The note's header is three 32-bit words, owner length, description length and type, at +0, +4
  // and +8; the owner starts at +12 and the description at +20.
  const uint64_t noteStart = desc - 12 - 8;  // header, then the owner "Kelvara\0"
  // Overwrites bytes in a fresh copy, so the size stays the same and cases do not build on one
  // another. The offset plus the patch must lie inside the file.
  auto patched = [&](size_t offset, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> copy = built;
    std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<std::ptrdiff_t>(offset));
    return copy;
  };
  const std::vector<uint8_t> ff8(8, 0xFF);
  // The header patches use the ELF64 layout: class at 4, byte order at 5, section table offset at
  // 0x28, section entry size at 0x3A, where 64 is the regular value. The length F0 FF FF FF reads
  // as 0xFFFFFFF0; adding the 20 bytes of header and owner in 32 bits would wrap to 4 and look in
  // range.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"text", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}},
      {"ELF header only", std::vector<uint8_t>(built.begin(), built.begin() + 64)},
      {"first half", std::vector<uint8_t>(built.begin(), built.begin() + static_cast<std::ptrdiff_t>(built.size() / 2))},
      {"section table past the end", patched(0x28, ff8)},
      {"32-bit class", patched(4, {1})},
      {"big-endian", patched(5, {2})},
      {"section entry size 40", patched(0x3A, {40, 0})},
      {"note owner length past its section", patched(noteStart, {0xF0, 0xFF, 0xFF, 0xFF})},
      {"note description length past its section", patched(noteStart + 4, {0xF0, 0xFF, 0xFF, 0xFF})},
      {"note owner misspelt", patched(noteStart + 12, {'k'})},
      {"note of another type", patched(noteStart + 8, {2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = RootPath() / "case";
    WriteBytes(file, c.bytes);
    FileVersion version{9, 9, 9, 9};
    EXPECT_FALSE(ReadFileVersion(file, &version));
    EXPECT_EQ(version, (FileVersion{9, 9, 9, 9})) << "nothing is reported for an unversioned file";
  }
  EXPECT_FALSE(ReadFileVersion(RootPath() / "missing", nullptr));
  EXPECT_FALSE(ReadFileVersion(RootPath(), nullptr)) << "a folder";
  EXPECT_FALSE(ReadFileVersion("/bin/true", nullptr)) << "an ELF file without our note";
  WriteBytes(RootPath() / "intact", built);
  EXPECT_TRUE(ReadFileVersion(RootPath() / "intact", nullptr)) << "the unpatched copy reads, so each case fails alone";
}

TEST_F(UnversionedFileTest, StampToolRewritesOnlyTheNumbers) {
  const auto original = BuildPath("src/platform/tools/FORMAT.COM");
  const auto copy = RootPath() / "FORMAT.COM";
  std::filesystem::copy_file(original, copy);
  auto stamped = RunProcess({BuildPath("src/platform/tools/kelvara-stamp-version").string(), copy.string(), "1.10.0.7"});
  ASSERT_EQ(stamped.exitCode, 0) << stamped.err;
  FileVersion version;
  ASSERT_TRUE(ReadFileVersion(copy, &version));
  EXPECT_EQ(version, (FileVersion{1, 10, 0, 7}));
  std::vector<uint8_t> before = ReadBinaryFile(original), after = ReadBinaryFile(copy);
  ASSERT_EQ(before.size(), after.size());
  size_t differing = 0;
  // Each comparison adds 0 or 1. Four 32-bit numbers allow at most 16 changed bytes; the lower
  // bound needs a configured version other than 1.10.0.7.
  for (size_t i = 0; i < before.size(); ++i) differing += before[i] != after[i];
  EXPECT_LE(differing, 16u);
  EXPECT_GT(differing, 0u);
  // 4294967296 is 2^32, one more than a 32-bit number holds. A malformed version ends with 2,
  // while a well-formed version for a file without the note ends with 1.
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "1.2.3.x", "4294967296.0.0.0", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RunProcess({BuildPath("src/platform/tools/kelvara-stamp-version").string(), copy.string(), bad}).exitCode, 2);
  }
  auto text = RootPath() / "text";
  WriteBytes(text, {'h', 'i'});
  EXPECT_EQ(RunProcess({BuildPath("src/platform/tools/kelvara-stamp-version").string(), text.string(), "1.0.0.0"}).exitCode, 1);
}

}  // namespace
}  // namespace kelvara
