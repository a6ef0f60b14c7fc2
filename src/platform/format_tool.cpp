// The formatter behind FORMAT.COM. The volume is reached by its letter only: a letter of the
// mount manager (a partition of a listed disk, written through a FUSE window of its extent) or a
// letter of the secure-volume driver (written through the driver's block file, so the file
// system lands encrypted). mkfs runs with an argument vector, never through a shell.
#include "platform/format_tool.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <memory>
#include <string_view>

#include "platform/fuse_block_file.h"
#include "platform/mount_manager.h"
#include "platform/physical_drive.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/volume_info.h"

namespace kelvara {
namespace {

constexpr uint64_t kMinFat32Clusters = 65525;
// What the formatter puts before each of its messages, and the usage it adds to a refusal.
constexpr std::string_view kMessagePrefix = "FORMAT: ";
constexpr std::string_view kUsage = "usage: FORMAT.COM X: /FS:FAT|FAT32|NTFS [/V:label] /Q /X [/Y]";

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What Windows refuses in a volume label.
bool ValidLabel(const std::string& label, const std::string& fileSystem, std::string* why) {
  size_t max = fileSystem == "NTFS" ? 32 : 11;
  if (label.size() > max) {
    *why = "the volume label is longer than " + std::to_string(max) + " characters";
    return false;
  }
  const std::string forbidden = fileSystem == "NTFS" ? "*?/\\|<>\":" : "*?/\\|.,;:+=[]<>\"";
  for (unsigned char c : label)
    if (c < 0x20 || forbidden.find(static_cast<char>(c)) != std::string::npos) {
      *why = "the volume label contains a character a volume label cannot hold";
      return false;
    }
  return true;
}

int Fatal(const std::string& message) {
  std::cerr << kMessagePrefix << message << "\n";
  return kFormatExitFatal;
}

}  // namespace

std::string FormatToolReason(const std::filesystem::path& outputFile) {
  std::ifstream in(outputFile);
  std::string line, last;
  while (std::getline(in, line))
    if (line.find_first_not_of(" \t\r") != std::string::npos && line != kUsage) last = line;
  if (last.starts_with(kMessagePrefix)) last.erase(0, kMessagePrefix.size());
  return last;
}

bool ValidVolumeLabel(const std::string& label, const std::string& fileSystem, std::string* why) {
  return ValidLabel(label, fileSystem, why);
}

bool ParseFormatArguments(const std::vector<std::string>& args, FormatRequest* request, std::string* why) {
  FormatRequest r;
  if (args.empty()) {
    *why = "required parameter missing: the drive";
    return false;
  }
  const std::string& drive = args[0];
  if (drive.size() != 2 || drive[1] != ':') {
    *why = "invalid drive '" + drive + "'";
    return false;
  }
  r.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
  bool haveFs = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i];
    std::string up = Upper(a);
    auto once = [&](bool& seen) {
      if (seen) *why = "parameter given twice: " + a;
      bool first = !seen;
      seen = true;
      return first;
    };
    if (up.rfind("/FS:", 0) == 0) {
      if (!once(haveFs)) return false;
      r.fileSystem = up.substr(4);
      if (r.fileSystem != "FAT" && r.fileSystem != "FAT32" && r.fileSystem != "NTFS") {
        *why = "file system '" + a.substr(4) + "' is not FAT, FAT32 or NTFS";
        return false;
      }
    } else if (up.rfind("/V:", 0) == 0) {
      if (!once(r.hasLabel)) return false;
      r.label = a.substr(3);
    } else if (up == "/Q") {
      if (!once(r.quick)) return false;
    } else if (up == "/X") {
      if (!once(r.forceDismount)) return false;
    } else if (up == "/Y") {
      if (!once(r.noConfirm)) return false;
    } else {
      *why = "invalid parameter - " + a;
      return false;
    }
  }
  if (!haveFs || !r.quick || !r.forceDismount) {
    *why = "the command line must name /FS:, /Q and /X";
    return false;
  }
  if (r.hasLabel && !ValidLabel(r.label, r.fileSystem, why)) return false;
  if (r.hasLabel && r.fileSystem != "NTFS") r.label = Upper(r.label);  // FAT labels are upper case
  *request = r;
  return true;
}

int RunFormatTool(const std::vector<std::string>& args) {
  FormatRequest req;
  std::string why;
  if (!ParseFormatArguments(args, &req, &why)) {
    std::cerr << kMessagePrefix << why << "\n" << kUsage << "\n";
    return kFormatExitBadParameters;
  }
  if (req.letter < 'C' || req.letter > 'Z') return Fatal(std::string("invalid drive ") + req.letter + ":");
  // C: is the system's own volume.
  if (req.letter == 'C') return Fatal("C: holds the running system and cannot be formatted");

  std::unique_ptr<Volume> volume;
  WinError err = Volume::Open(req.letter, &volume);
  if (err == ERROR_FILE_NOT_FOUND) {
    // The letter may belong to a volume that appeared since the last scan.
    ScanVolumes();
    err = Volume::Open(req.letter, &volume);
  }
  std::string drive = std::string(1, req.letter) + ":";
  if (err == ERROR_FILE_NOT_FOUND) return Fatal("the drive " + drive + " does not exist");
  if (err == ERROR_ACCESS_DENIED) return Fatal("the drive " + drive + " is locked by another process");
  if (err) return Fatal("the drive " + drive + " cannot be opened (error " + std::to_string(err) + ")");

  std::string mkfs = req.fileSystem == "NTFS" ? "mkfs.ntfs" : "mkfs.fat";
  std::filesystem::path mkfsPath = FindSystemProgram(mkfs);
  if (mkfsPath.empty()) return Fatal(mkfs + " is not installed; the drive was not changed");

  // Before Windows XP the formatter asks for the Enter key before it starts (the program posts
  // it to the console); without an answer nothing is changed. /Y answers every question.
  if (!GetWindowsVersion().AtLeast(5, 1) && !req.noConfirm) {
    std::cout << "Insert new disk for drive " << drive << "\nand press ENTER when ready..." << std::endl;
    std::string answer;
    if (!std::getline(std::cin, answer)) return Fatal("no key was pressed; the drive was not formatted");
  }

  uint64_t sizeBytes = 0;
  uint32_t sectorSize = 512;
  uint64_t hiddenSectors = 0;
  std::vector<VolumeDiskExtent> extents;
  if (volume->GetDiskExtents(&extents) == ERROR_SUCCESS && extents.size() == 1) {
    std::unique_ptr<PhysicalDrive> disk;
    if (PhysicalDrive::Open(extents[0].diskNumber, kDriveRead, &disk))
      return Fatal("the disk of " + drive + " is gone");
    sectorSize = disk->Geometry().bytesPerSector;
    sizeBytes = extents[0].extentLength;
    hiddenSectors = extents[0].startingOffset / sectorSize;
    DiskAttributes attrs = disk->Attributes();
    if (attrs.readOnly || attrs.offline) return Fatal("the drive " + drive + " is write-protected");
  }

  std::error_code ec;
  if (!sizeBytes) sizeBytes = std::filesystem::file_size(BlockFileFolder(MachineRoot::Current(), req.letter) / kBlockFileName, ec);
  if (!sizeBytes) return Fatal("the size of " + drive + " is not known");
  // What Windows can read: FAT (FAT12/16) up to 4 GiB; FAT32 from 65525 clusters on (a cluster is
  // at least one sector). mkfs.fat would write smaller ones and call it success.
  if (req.fileSystem == "FAT" && sizeBytes > (4ull << 30))
    return Fatal("the volume is too big for FAT; use FAT32 or NTFS");
  uint64_t sectors = sizeBytes / sectorSize;
  // One-sector clusters after 32 reserved sectors and two FATs of four bytes per cluster.
  if (req.fileSystem == "FAT32" && (sectors < 32 || (sectors - 32) * sectorSize / (sectorSize + 8) < kMinFat32Clusters))
    return Fatal("the volume is too small for FAT32 with " + std::to_string(sectorSize) +
                 "-byte sectors; use FAT or NTFS");

  if ((err = volume->Lock())) return Fatal("the drive " + drive + " is in use by another process and cannot be locked");
  err = volume->Dismount();
  if (err == ERROR_BUSY) return Fatal("the drive " + drive + " is in use (files are open on it); it was not formatted");
  if (err) return Fatal("the drive " + drive + " cannot be dismounted (error " + std::to_string(err) + ")");

  std::filesystem::path target;
  if ((err = volume->BeginRawAccess(&target)))
    return Fatal("the sectors of " + drive + " cannot be reached (error " + std::to_string(err) + ")");
  std::vector<std::string> mkfsArgs;
  if (req.fileSystem == "NTFS") {
    mkfsArgs = {"-Q", "-F", "-s", std::to_string(sectorSize), "-p", std::to_string(hiddenSectors)};
    if (req.hasLabel && !req.label.empty()) mkfsArgs.insert(mkfsArgs.end(), {"-L", req.label});
  } else {
    // FAT: FAT12 where FAT16 would need clusters smaller than the volume allows.
    std::string bits = req.fileSystem == "FAT32" ? "32" : sizeBytes < (16ull << 20) ? "12" : "16";
    mkfsArgs = {"-F", bits, "-S", std::to_string(sectorSize), "-h", std::to_string(hiddenSectors)};
    if (sectorSize > 512 && bits != "32") {
      // mkfs.fat's own cluster choice fails for FAT12/16 on large sectors: the smallest cluster
      // that keeps the count inside the FAT type.
      uint64_t maxClusters = bits == "12" ? 4084 : 65524;
      uint32_t sectorsPerCluster = 1;
      while (sectorsPerCluster < 128 && sizeBytes / (uint64_t{sectorSize} * sectorsPerCluster) > maxClusters)
        sectorsPerCluster *= 2;
      mkfsArgs.insert(mkfsArgs.end(), {"-s", std::to_string(sectorsPerCluster)});
    }
    if (req.hasLabel && !req.label.empty()) mkfsArgs.insert(mkfsArgs.end(), {"-n", req.label});
  }
  mkfsArgs.push_back(target.string());
  std::cout << "Formatting " << drive << " as " << req.fileSystem << " (" << sizeBytes / (1024 * 1024) << " MB)...\n"
            << std::flush;
  ProcessStart start;
  start.program = mkfsPath;
  start.arguments = mkfsArgs;
  pid_t pid = 0;
  if ((err = StartProcess(start, &pid))) return Fatal(mkfs + " cannot be started (error " + std::to_string(err) + ")");
  uint32_t code = 0;
  if ((err = WaitForProcess(pid, kWaitInfinite, &code)))
    return Fatal(mkfs + " was lost (error " + std::to_string(err) + ")");
  if (code != 0) return Fatal(mkfs + " failed with exit code " + std::to_string(code) + "; the drive is not formatted");
  // The result must be what was asked for, as Windows will recognise it.
  VolumeInformation made;
  if (ProbeVolumeFile(target, 0, sizeBytes, &made) != ERROR_SUCCESS || made.fileSystemName != req.fileSystem)
    return Fatal(mkfs + " did not make a " + req.fileSystem + " file system that Windows recognises (it reads as " +
                 made.fileSystemName + ")");

  volume->EndRawAccess();
  err = volume->Unlock();
  if (err) std::cerr << kMessagePrefix << "the new file system could not be mounted on " << drive << " (error " << err << ")\n";
  std::cout << "Format complete.\n";
  return kFormatExitOk;
}

}  // namespace kelvara
