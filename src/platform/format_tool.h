// FORMAT.COM: the command-line formatter the program runs, invisibly, on a lettered volume.
// It takes exactly the command lines the program builds,
//   X: /FS:FAT|FAT32|NTFS [/V:label] /Q /X [/Y]
// (switches in any order and any case, each once), dismounts the volume, writes the file system
// with mkfs.fat or mkfs.ntfs, and mounts it again. Exit codes as the Windows tool has them: 0
// done, 1 incorrect parameters, 4 a fatal error (no such drive, volume in use, formatter missing
// or failed).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvara {

inline constexpr int kFormatExitOk = 0;
inline constexpr int kFormatExitBadParameters = 1;
inline constexpr int kFormatExitFatal = 4;

struct FormatRequest {
  char letter = 0;           // as given, upper case
  std::string fileSystem;    // "FAT", "FAT32" or "NTFS"
  bool hasLabel = false;
  std::string label;
  bool quick = false;
  bool forceDismount = false;
  bool noConfirm = false;
};

// Parses the arguments (without the program name). False with *why for anything else than the
// command lines above.
bool ParseFormatArguments(const std::vector<std::string>& args, FormatRequest* request, std::string* why);

// Whether a volume label fits the file system as Windows has it: at most 11 bytes for FAT and
// FAT32, 32 for NTFS, none of the characters the file system refuses; *why says what is wrong.
bool ValidVolumeLabel(const std::string& label, const std::string& fileSystem, std::string* why);

// Runs the formatter; messages go to standard output (progress) and standard error (failures).
int RunFormatTool(const std::vector<std::string>& args);

// Why a run of the formatter failed, from the file that holds what it wrote: its last message,
// without the "FORMAT: " before it (the usage it adds after a refused command line is not the
// reason; mkfs's own last line may be). "" when it said nothing.
std::string FormatToolReason(const std::filesystem::path& outputFile);

}  // namespace kelvara
