// Where the version note sits in a file, for the build tool that re-stamps a built file with
// another version (tests need files of different versions); not for the program.
#pragma once
#include <cstdint>
#include <filesystem>

#include "platform/file_version.h"

namespace kelvara::file_version_internal {

inline constexpr char kNoteOwner[] = "Kelvara";  // namesz 8, with its NUL
inline constexpr uint32_t kNoteType = 1;
inline constexpr uint32_t kNoteDescBytes = 16;  // four little-endian u32

// The file offset of the note's 16 description bytes; false when the file has no version note.
bool FindVersionNote(const std::filesystem::path& file, uint64_t* descOffset);
// Rewrites the note's numbers in place; false when the file has none or cannot be written.
bool WriteFileVersion(const std::filesystem::path& file, const FileVersion& version);
// "2.0.2020.503" → its four numbers; false unless four decimal parts that fit 32 bits.
bool ParseFileVersion(const char* text, FileVersion* version);

}  // namespace kelvara::file_version_internal
