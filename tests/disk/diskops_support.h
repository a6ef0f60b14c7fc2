// What the disk-operation tests share: a frame sink that records, a host that answers as told,
// services without the waits, and the virtual disk's image for the outside tools.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/disk_operation.h"
#include "machine_root_fixture.h"
#include "platform/drive_layout.h"
#include "platform/frame_sink.h"
#include "platform/physical_drive.h"
#include "platform/virtual_disk.h"

namespace kelvara::testing {

class RecordingSink : public FrameSink {
 public:
  void PostFrameCommand(uint32_t code) override { commands.push_back(code); }
  void SetPendingBalloon(const std::string& text) override { balloon = text; }
  void SetPendingError(const PendingError& e) override {
    error = e;
    hasError = true;
  }
  void SetFrameFlag(FrameFlag flag, bool value) override {
    if (flag == FrameFlag::DiskWorkBusy) busyFlagSets.push_back(value);
  }
  void SetBusyText(uint32_t id) override { busyTexts.push_back(id); }
  void WaitForBusyPopup() override { ++waits; }

  std::vector<uint32_t> commands;
  std::string balloon;
  PendingError error;
  bool hasError = false;
  std::vector<bool> busyFlagSets;
  std::vector<uint32_t> busyTexts;
  int waits = 0;
};

class TestHost : public DiskOpHost {
 public:
  bool IsAdminMode() override { return admin; }
  bool IsSelectionCurrent(const DiskOpTarget& t) override {
    ++selectionChecks;
    return forceOutdated ? false : TargetMatchesDisk(t);
  }
  bool AskYesNo(const std::string& text, const std::string&) override {
    questions.push_back(text);
    return answerYes;
  }
  void ShowError(const std::string& text, const std::string&, WinError code) override {
    errors.push_back(text);
    errorCodes.push_back(code);
  }
  void RunWorker(const std::function<void()>& worker, uint32_t busyText, uint32_t title) override {
    popupTexts.push_back(busyText);
    popupTitles.push_back(title);
    worker();
  }

  bool admin = true;
  bool forceOutdated = false;
  bool answerYes = true;
  int selectionChecks = 0;
  std::vector<std::string> questions;
  std::vector<std::string> errors;
  std::vector<WinError> errorCodes;
  std::vector<uint32_t> popupTexts;
  std::vector<uint32_t> popupTitles;
};

// The platform's services without the operations' waits.
inline DiskOpServices FastServices() {
  return DefaultDiskOpServices([](uint32_t) {});
}

inline std::filesystem::path ImageOf(const MachineRoot& root, uint32_t disk) { return VirtualDisks(root).ImagePath(disk); }

inline std::vector<uint8_t> ReadImage(const std::filesystem::path& image, uint64_t offset, size_t length) {
  std::vector<uint8_t> data(length, 0);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length));
  return data;
}

inline void WriteImage(const std::filesystem::path& image, uint64_t offset, const std::vector<uint8_t>& data) {
  std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline DriveLayout LayoutOf(uint32_t disk) {
  std::unique_ptr<PhysicalDrive> drive;
  EXPECT_EQ(PhysicalDrive::Open(disk, kDriveRead, &drive), ERROR_SUCCESS);
  DriveLayout layout;
  if (drive) {
    EXPECT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
  }
  return layout;
}

// The whole disk, or one of its records, as the disk view would hand it over.
inline DiskOpTarget TargetOf(uint32_t disk, bool wholeDisk = true, uint64_t start = 0, uint64_t length = 0,
                             uint32_t partitionNumber = 0) {
  std::unique_ptr<PhysicalDrive> drive;
  EXPECT_EQ(PhysicalDrive::Open(disk, kDriveRead, &drive), ERROR_SUCCESS);
  DiskOpTarget t;
  t.diskNumber = disk;
  if (!drive) return t;
  t.diskSizeBytes = drive->Geometry().sizeBytes;
  t.bytesPerSector = drive->Geometry().bytesPerSector;
  t.busType = drive->Storage().busType;
  DriveLayout layout;
  GetDriveLayout(*drive, &layout);
  t.style = layout.style;
  t.wholeDisk = wholeDisk;
  t.start = start;
  t.length = length;
  t.partitionNumber = partitionNumber;
  return t;
}

// An outside tool on the image: exit code and output.
inline ProcessResult Tool(const std::vector<std::string>& argv, const std::string& input = "") {
  return RunProcess(argv, input);
}

// The outside tools' view of the image's partition table: "" when they accept it as a table
// of the label ("dos" or "gpt"), else what they said. 512-byte sectors: sfdisk --verify (and
// sgdisk -v for GPT); 4096-byte sectors: fdisk -b 4096 -l, which warns about a damaged table.
inline std::string CheckTable(const std::filesystem::path& image, uint32_t sector, const std::string& label) {
  std::string why;
  auto list = RunProcess({"fdisk", "-b", std::to_string(sector), "-l", image.string()});
  std::string all = list.out + list.err;
  if (list.exitCode != 0 || all.find("Disklabel type: " + label) == std::string::npos ||
      all.find("corrupt") != std::string::npos || all.find("Warning") != std::string::npos ||
      all.find("mismatch") != std::string::npos)
    why += "fdisk: " + all;
  if (sector == 512) {
    auto verify = RunProcess({"sfdisk", "--verify", image.string()});
    if (verify.exitCode != 0 || (verify.out + verify.err).find("No errors detected") == std::string::npos)
      why += "sfdisk: " + verify.out + verify.err;
    if (label == "gpt") {
      auto v = RunProcess({"sgdisk", "-v", image.string()});
      if (v.exitCode != 0 || v.out.find("No problems found") == std::string::npos) why += "sgdisk: " + v.out + v.err;
    }
  }
  return why;
}

inline bool HavePartitionTools() { return HaveTool("sfdisk") && HaveTool("sgdisk") && HaveTool("fdisk"); }

}  // namespace kelvara::testing
