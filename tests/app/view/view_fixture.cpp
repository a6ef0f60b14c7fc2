/*
 * Builds a throwaway machine for tests: a temporary root directory, environment variables pointing
 * into it, and virtual disks partitioned with real tables and secure headers. MakeViewMachine
 * drives the rest and must run before the other disk helpers, because they act on whichever
 * machine root is current. A disk is created first, then its partition table, then any secure
 * headers inside the partitions. A setup step that fails throws, so a test does not go on with a
 * half-built machine. MountTableOf stands apart: it computes a table in memory and touches no
 * disk.
 */
#include "view_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "disk/classification.h"
#include "driverctl/volume_formatter.h"
#include "platform/drive_layout.h"
#include "platform/machine_root.h"
#include "platform/physical_drive.h"
#include "platform/virtual_disk.h"
#include "securevol/ansi_text.h"
#include "securevol/secure_header.h"

namespace kelvara::testing {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

std::unique_ptr<PhysicalDrive> OpenWritable(uint32_t disk) {
  std::unique_ptr<PhysicalDrive> drive;
  Check(PhysicalDrive::Open(disk, kDriveReadWrite, &drive) == ERROR_SUCCESS, "open the virtual disk");
  return drive;
}

// The hidden count is passed in rather than derived from start, because a logical drive counts
// from its extended partition and a primary from the disk's beginning.
PartitionEntry MbrEntry(uint64_t start, uint64_t length, uint8_t type, uint32_t hidden) {
  PartitionEntry e;
  e.style = kStyleMbr;
  e.startingOffset = start;
  e.partitionLength = length;
  e.rewritePartition = true;
  e.mbr.partitionType = type;
  e.mbr.recognizedPartition = IsRecognizedMbrType(type);
  e.mbr.hiddenSectors = hidden;
  return e;
}

PartitionEntry Empty() {
  PartitionEntry e;
  e.rewritePartition = true;
  return e;
}

// Repeating idByte through the whole partition id keeps ids predictable, so partitions on one disk
// need different bytes.
PartitionEntry GptEntry(uint64_t start, uint64_t length, uint64_t attributes, const char* name, uint8_t idByte) {
  PartitionEntry e;
  e.style = kStyleGpt;
  e.startingOffset = start;
  e.partitionLength = length;
  e.rewritePartition = true;
  e.gpt.partitionType = kGptTypeBasicData;
  e.gpt.partitionId.bytes.fill(idByte);
  e.gpt.attributes = attributes;
  e.gpt.name = MakeGptName(name);
  return e;
}

}  // namespace

uint32_t AddDisk(uint64_t sizeBytes, uint32_t busType, uint32_t bytesPerSector) {
  VirtualDiskSpec spec;
  spec.sizeBytes = sizeBytes;
  spec.busType = busType;
  spec.bytesPerSector = bytesPerSector;
  spec.product = "View Disk";
  uint32_t number = 0;
  Check(VirtualDisks(MachineRoot::Current()).Create(spec, -1, &number) == ERROR_SUCCESS, "create a virtual disk");
  return number;
}

void AddMbrPrimary(uint32_t disk, uint64_t start, uint64_t length, uint8_t type) {
  auto drive = OpenWritable(disk);
  DriveLayout layout;
  Check(GetDriveLayout(*drive, &layout) == ERROR_SUCCESS, "read the layout");
  // Only the first four entries are primary slots; later ones belong to extended partitions. The
  // first slot of type 0 is taken, and the other entries are written back as they were read.
  for (size_t i = 0; i < 4 && i < layout.entries.size(); ++i) {
    if (layout.entries[i].mbr.partitionType != 0) continue;
    layout.entries[i] = MbrEntry(start, length, type, static_cast<uint32_t>(start / 512));
    Check(SetDriveLayout(*drive, layout) == ERROR_SUCCESS, "write the layout");
    return;
  }
  Check(false, "no free primary slot");
}

void WriteSecureVolume(uint32_t disk, uint64_t start, uint64_t length, const std::string& aliasUtf8) {
  auto drive = OpenWritable(disk);
  std::string alias;
  Check(Utf8ToAnsi(aliasUtf8, &alias), "alias in the ANSI code page");
  char password[] = "view-pass";
  WinError error = 0;
  // Success is 1 here, unlike the ERROR_SUCCESS of the platform calls. Start and length must match
  // the partition already in the table.
  Check(CreateSecureHeader(disk, drive.get(), drive->Geometry().sizeBytes, start, length, alias, password, 1, 4,
                           drive->Geometry().bytesPerSector, &error, nullptr, nullptr, FormatVolume) == 1,
        "write a secure header");
}

ViewMachine MakeViewMachine(bool withDisks) {
  ViewMachine m;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvara-view-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  Check(mkdtemp(buf.data()) != nullptr, "make the machine root");
  m.root = buf.data();
  // These settings hold for the whole process and replace earlier values, so the machine made last
  // is the one in effect.
  setenv("KELVARA_ROOT", m.root.c_str(), 1);
  setenv("HOME", (m.root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (m.root / "home/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (m.root / "home/.config").c_str(), 1);
  std::filesystem::create_directories(m.root / "home");
  Check(MachineRoot(m.root).EnsureLayout(), "lay the machine root out");
  if (!withDisks) return m;

  // Disk 0: MBR, two primaries, an extended partition with one logical drive and free space.
  const uint32_t mbr = AddDisk(256 * kMiB, kBusUsb);
  {
    auto drive = OpenWritable(mbr);
    CreateDiskRequest create;
    create.style = kStyleMbr;
    create.mbrSignature = 0x1234ABCD;
    Check(CreateDisk(*drive, create) == ERROR_SUCCESS, "create the MBR");
    DriveLayout layout;
    layout.style = kStyleMbr;
    layout.mbrSignature = create.mbrSignature;
    // Slots 0 to 3 are the primary table and 4 to 7 the extended partition's, hence the Empty
    // fillers. In MiB: primaries at 1-41 and 41-76, extended 80-200, logical 81-121. The logical
    // drive's 2048 hidden sectors are the 1 MiB from 80 to 81.
    layout.entries = {MbrEntry(m.mbrPrimary1, 40 * kMiB, 0x07, 2048), MbrEntry(m.mbrPrimary2, 35 * kMiB, 0x0C, 41 * 2048),
                      MbrEntry(m.mbrExtended, 120 * kMiB, 0x0F, 80 * 2048), Empty(),
                      MbrEntry(m.mbrLogical, 40 * kMiB, 0x07, 2048), Empty(), Empty(), Empty()};
    Check(SetDriveLayout(*drive, layout) == ERROR_SUCCESS, "write the MBR layout");
  }
  // Disk 1: GPT, a data partition and two secure volumes.
  const uint32_t gpt = AddDisk(256 * kMiB, kBusSata);
  {
    auto drive = OpenWritable(gpt);
    CreateDiskRequest create;
    create.style = kStyleGpt;
    create.diskId.bytes.fill(0x5A);
    Check(CreateDisk(*drive, create) == ERROR_SUCCESS, "create the GPT");
    DriveLayout layout;
    // Reading the fresh table back keeps its disk-wide GPT fields; only the entries are replaced.
    Check(GetDriveLayout(*drive, &layout) == ERROR_SUCCESS, "read the GPT");
    layout.entries = {GptEntry(m.gptData, 32 * kMiB, 0, kSimpleGptName, 1),
                      GptEntry(m.gptSecureAlias, 40 * kMiB, kSecureGptAttributes, kSecureGptName, 2),
                      GptEntry(m.gptSecurePlain, 40 * kMiB, kSecureGptAttributes, kSecureGptName, 3)};
    Check(SetDriveLayout(*drive, layout) == ERROR_SUCCESS, "write the GPT layout");
  }
  WriteSecureVolume(gpt, m.gptSecureAlias, 40 * kMiB, "금고");
  WriteSecureVolume(gpt, m.gptSecurePlain, 40 * kMiB, "");
  // Disk 2: RAW.
  AddDisk(64 * kMiB, kBusSata);
  // Disk 3: its image is gone, so it cannot be opened.
  const uint32_t gone = AddDisk(64 * kMiB, kBusUsb);
  std::filesystem::remove(VirtualDisks(MachineRoot::Current()).ImagePath(gone));
  return m;
}

void RemoveViewMachine(const ViewMachine& machine) {
  // The error_code overload keeps a failed deletion from throwing during teardown.
  std::error_code ec;
  std::filesystem::remove_all(machine.root, ec);
}

driver::MountTable MountTableOf(std::initializer_list<MountedPartition> mounts) {
  driver::MountTable table{};
  for (const MountedPartition& m : mounts) {
    // Letters must be upper case: 'E' gives index 4 and mask bit 0x10. A repeated letter keeps the
    // last partition given.
    const uint32_t i = static_cast<uint32_t>(m.letter - 'A');
    table.mask |= 1u << i;
    table.diskNumber[i] = m.disk;
    // The region begins 1 MiB less one sector past the partition start: with 512-byte sectors, a
    // start of 40 MiB gives 41 MiB - 512 = 42991104.
    table.regionStart[i] = m.start - m.bytesPerSector + kMiB;
    table.remoteAddress[i] = m.remoteAddress;
    table.remotePort[i] = m.remotePort;
  }
  return table;
}

}  // namespace kelvara::testing
