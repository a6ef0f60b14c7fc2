// The two 512-byte boot-record templates of disk initialisation, our own x86 real-mode boot code
// assembled with the program (resource type "MBR"):
//   166 (MBR style): relocates itself to 0:0600, finds the one active entry of the four, loads its
//       first sector to 0:7C00 (BIOS disk extensions when the BIOS has them, else CHS), checks its
//       0x55AA and jumps to it with DL = boot drive and DS:SI = the entry. Messages "Invalid
//       partition table", "Error loading operating system", "Missing operating system" with their
//       offsets − 0x100 at 0x1B5..0x1B7, a fixed disk signature at 0x1B8, an empty table, 0x55AA.
//   173 (GPT style): the same code with a TPM measurement of the loaded sector (TCG BIOS
//       interface, PCR 8), disk signature 0 and the protective entry (type 0xEE from LBA 1 over
//       0xFFFFFFFF sectors).
#pragma once
#include <cstdint>

namespace kelvara {

inline constexpr uint32_t kBootRecordMbr = 166;
inline constexpr uint32_t kBootRecordGpt = 173;
inline constexpr uint32_t kBootRecordSize = 512;

// Copies the template's 512 bytes; false (buffer untouched) for an unknown id or when this build
// has no templates (a processor other than x86).
bool LoadBootRecordTemplate(uint32_t resourceId, uint8_t* buffer512);

}  // namespace kelvara
