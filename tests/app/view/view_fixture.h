// The disk view's machine: a private machine root with real virtual disks laid out through the
// platform's table writer and the secure-header code. Disk 0: MBR with two primaries, an extended
// partition holding a logical drive and free space, and free space behind it. Disk 1: GPT with a
// data partition and two secure volumes (one with the alias "금고", one without). Disk 2: RAW.
// Disk 3 is made and then loses its image, so it cannot be read.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "driverctl/driver_protocol.h"

namespace kelvara::testing {

inline constexpr uint64_t kMiB = 1ull << 20;

struct ViewMachine {
  std::filesystem::path root;
  // Starts of the records that tests pick.
  uint64_t mbrPrimary1 = 1 * kMiB;
  uint64_t mbrPrimary2 = 41 * kMiB;
  uint64_t mbrExtended = 80 * kMiB;
  uint64_t mbrLogical = 81 * kMiB;
  uint64_t gptData = 1 * kMiB;
  uint64_t gptSecureAlias = 40 * kMiB;
  uint64_t gptSecurePlain = 80 * kMiB;
};

// A fresh root (KELVARA_ROOT, HOME and the XDG folders point into it) with the four disks.
ViewMachine MakeViewMachine(bool withDisks = true);
void RemoveViewMachine(const ViewMachine& machine);

// Adds a virtual disk; returns its number.
uint32_t AddDisk(uint64_t sizeBytes, uint32_t busType, uint32_t bytesPerSector = 512);
// An MBR primary partition of the type at start (whole MiB).
void AddMbrPrimary(uint32_t disk, uint64_t start, uint64_t length, uint8_t type);
// A secure volume's header (and encrypted empty file system) over the partition at start.
void WriteSecureVolume(uint32_t disk, uint64_t start, uint64_t length, const std::string& aliasUtf8);

// A mount table in which the driver serves these partitions of the disk under the letters.
struct MountedPartition {
  char letter;
  uint32_t disk;
  uint64_t start;
  uint32_t bytesPerSector = 512;
  uint32_t remoteAddress = 0;  // network order
  uint16_t remotePort = 0;
};
driver::MountTable MountTableOf(std::initializer_list<MountedPartition> mounts);

}  // namespace kelvara::testing
