// Formatting ordinary volumes with the system's command-line formatter: the file system chosen by
// the volume's size, the FORMAT.COM command line built for it, and the formatter run invisibly
// and waited for, with the retries the new-volume operation relies on.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace kelvara {

// Partition type codes that stand for the file systems FileSystemForSize picks.
inline constexpr uint8_t kFormatTypeFat = 0x06;
inline constexpr uint8_t kFormatTypeFat32 = 0x0C;
inline constexpr uint8_t kFormatTypeNtfs = 0x07;

// Up to 32 MiB: 6 ("FAT"); up to 4 GiB: 0x0C ("FAT32"); above: 7 ("NTFS").
uint8_t FileSystemForSize(uint64_t sizeBytes);
// "FAT", "FAT32" or "NTFS" for those codes ("" for any other).
const char* FileSystemText(uint8_t typeCode);

// "FORMAT.COM E: /FS:FAT32 /V:KELVARA-VOL /Q /X", with " /Y" on Windows XP and later.
std::string BuildFormatCommandLine(char letter, uint64_t sizeBytes, bool withLabel);

// Starts the command line hidden, in the system folder, without a shell, and waits for it; the
// exit code, or 1 when the process cannot be started.
uint32_t RunFormatCommand(const std::string& commandLine);

// Formats the lettered volume with the file system its size calls for: up to 4 attempts, true at
// the first exit code 0. After a failed attempt it waits 1 s, after exit code 4 another 3 s.
bool RunFormat(char letter, uint64_t sizeBytes, bool withLabel);
// The same with the pauses taken by `sleepMs` (tests).
bool RunFormat(char letter, uint64_t sizeBytes, bool withLabel, const std::function<void(uint32_t)>& sleepMs,
               const std::function<uint32_t(const std::string&)>& runCommand = RunFormatCommand);

}  // namespace kelvara
