// Helpers of the mount tests: what the machine allows, partition layouts written with the
// platform's own table writer, copies of a volume's region for the outside checkers (fsck.fat,
// ntfsfix, mtools), and a fixture that never leaves a mount behind.
#pragma once
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine_root_fixture.h"
#include "platform/drive_layout.h"
#include "platform/fuse_block_file.h"
#include "platform/mount_backends.h"
#include "platform/physical_drive.h"
#include "platform/virtual_disk.h"

namespace kelvara::testing {

inline constexpr uint64_t kMiB = 1ull << 20;

// Empty when the machine can make the FUSE mounts the tests need, else why not.
inline std::string WhyNoFuseMounts() {
  if (geteuid() != 0) return "needs root (FUSE mounts of fusefat and ntfs-3g, loop devices)";
  std::string why;
  if (!FuseAvailable(&why)) return why;
  if (!HaveTool("fusefat") && ::access("/usr/bin/fusefat", X_OK) != 0) return "fusefat is not installed";
  if (!HaveTool("ntfs-3g") && ::access("/usr/bin/ntfs-3g", X_OK) != 0) return "ntfs-3g is not installed";
  return {};
}

inline bool KernelHasFileSystem(const std::string& name) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    std::string last = line.substr(line.find_last_of(" \t") + 1);
    if (last == name) return true;
  }
  return false;
}

// Mount points below `root`, deepest first.
inline std::vector<std::string> MountsUnder(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::string prefix = root.string() + "/";
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, fsroot, point;
    f >> id >> parent >> dev >> fsroot >> point;
    if (point.rfind(prefix, 0) == 0) out.push_back(point);
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// Takes down everything mounted below the root: first the way the program does it (so the
// user-space drivers finish), then whatever is left, detached.
inline void UnmountEverything(const MachineRoot& root) {
  for (char c = 'A'; c <= 'Z'; ++c)
    if (std::filesystem::exists(root.RunDir() / "mounts" / (std::string(1, c) + ".json")) ||
        IsMountPoint(root.DriveMountPoint(c)))
      UnmountFileSystem(root, c);
  for (int pass = 0; pass < 3; ++pass)
    for (const auto& point : MountsUnder(root.Path()))
      if (::umount2(point.c_str(), 0) != 0) ::umount2(point.c_str(), MNT_DETACH);
}

// A test whose mounts are all gone after it, whatever happened in it.
class MountingTest : public MachineRootTest {
 protected:
  void TearDown() override {
    UnmountEverything(Machine());
    EXPECT_TRUE(MountsUnder(RootPath()).empty()) << "a mount was left behind";
    MachineRootTest::TearDown();
  }
};

struct TestPartition {
  uint64_t startMiB = 0;
  uint64_t sizeMiB = 0;
  uint8_t mbrType = 0x07;                 // MBR disks
  Guid gptType = kGptTypeBasicData;       // GPT disks
  uint64_t gptAttributes = 0;
  uint8_t idTag = 0;                      // makes the GPT partition GUID unique
};

inline Guid TestGuid(uint8_t disk, uint8_t tag) {
  Guid g;
  for (size_t i = 0; i < 16; ++i) g.bytes[i] = static_cast<uint8_t>(0x40 + i);
  g.bytes[0] = disk;
  g.bytes[1] = tag;
  g.bytes[7] = 0x40 | (g.bytes[7] & 0x0F);  // version 4
  return g;
}

// Writes an MBR (primary partitions only) or GPT layout with the platform's writer.
inline void WriteLayout(uint32_t disk, bool gpt, const std::vector<TestPartition>& parts, uint32_t signature = 0) {
  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(PhysicalDrive::Open(disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
  CreateDiskRequest req;
  req.style = gpt ? kStyleGpt : kStyleMbr;
  req.mbrSignature = signature ? signature : 0x1A2B3C00u + disk;
  req.diskId = TestGuid(static_cast<uint8_t>(0xD0 + disk), 0);
  ASSERT_EQ(CreateDisk(*drive, req), ERROR_SUCCESS);
  DriveLayout layout;
  ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
  layout.entries.clear();
  for (const auto& p : parts) {
    PartitionEntry e;
    e.style = layout.style;
    e.startingOffset = p.startMiB * kMiB;
    e.partitionLength = p.sizeMiB * kMiB;
    e.rewritePartition = true;
    if (gpt) {
      e.gpt.partitionType = p.gptType;
      e.gpt.partitionId = TestGuid(static_cast<uint8_t>(disk), p.idTag ? p.idTag : static_cast<uint8_t>(layout.entries.size() + 1));
      e.gpt.attributes = p.gptAttributes;
      e.gpt.name = MakeGptName("test");
    } else {
      e.mbr.partitionType = p.mbrType;
      e.mbr.hiddenSectors = static_cast<uint32_t>(e.startingOffset / 512);
    }
    layout.entries.push_back(e);
  }
  if (!gpt)
    while (layout.entries.size() < 4) {
      PartitionEntry empty;
      empty.style = kStyleMbr;
      empty.rewritePartition = true;
      layout.entries.push_back(empty);
    }
  ASSERT_EQ(SetDriveLayout(*drive, layout), ERROR_SUCCESS);
}

// Runs a program (argv, no shell); the exit code.
inline int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr) {
  ProcessResult r = RunProcess(argv);
  if (output) *output = r.out + r.err;
  return r.exitCode;
}

inline std::string SbinTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return std::string(dir) + name;
  return name;
}

// Copies [offset, offset+length) of a file into a new sparse file, skipping holes.
inline bool CopyRegion(const std::filesystem::path& from, uint64_t offset, uint64_t length,
                       const std::filesystem::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = in >= 0 && out >= 0 && ::ftruncate(out, static_cast<off_t>(length)) == 0;
  std::vector<char> buf(1 << 20);
  uint64_t pos = 0;
  while (ok && pos < length) {
    off_t data = ::lseek(in, static_cast<off_t>(offset + pos), SEEK_DATA);
    if (data < 0) break;  // only holes are left
    if (static_cast<uint64_t>(data) >= offset + length) break;
    pos = static_cast<uint64_t>(data) - offset;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole) - offset, length);
    while (ok && pos < end) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - pos));
      ssize_t r = ::pread(in, buf.data(), n, static_cast<off_t>(offset + pos));
      ok = r > 0 && ::pwrite(out, buf.data(), static_cast<size_t>(r), static_cast<off_t>(pos)) == r;
      pos += r > 0 ? static_cast<uint64_t>(r) : 0;
    }
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) out.append(chunk, static_cast<size_t>(in.gcount()));
  return out;
}

inline bool WriteWholeFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace kelvara::testing
