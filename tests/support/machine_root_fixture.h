// Every test case gets its own machine root in a fresh temporary folder (KELVARA_ROOT, HOME and
// the XDG folders point into it), so tests never touch this machine and run in parallel.
#pragma once
#include <sys/types.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine_root.h"

namespace kelvara::testing {

class MachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& RootPath() const { return root_; }
  MachineRoot Machine() const { return MachineRoot(root_); }
  // Adds a virtual disk (sparse image) and returns its number.
  uint32_t AddVirtualDisk(uint64_t sizeBytes, uint32_t bytesPerSector = 512, bool removable = true);

 private:
  std::filesystem::path root_;
};

struct ProcessResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs argv (no shell) with input on standard input, in the current environment.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "");
// Starts argv (no shell) with input on standard input and its output into the files named (empty:
// /dev/null), without waiting for it; the process id, or -1.
pid_t SpawnProcess(const std::vector<std::string>& argv, const std::string& input,
                   const std::filesystem::path& output = {}, const std::filesystem::path& errors = {});
// Path of a program the build made, e.g. BuildPath("src/cli/kelvaractl").
std::filesystem::path BuildPath(const std::string& relative);
// kelvaractl with the test's machine root.
ProcessResult RunKelvaractl(const std::vector<std::string>& args, const std::string& input = "");
// True when the tool is on PATH.
bool HaveTool(const std::string& name);
// Pages of [offset, offset+length) of a file or device that wait in the page cache to be written
// (cachestat, Linux 6.5 and later), or -1 where the kernel cannot tell.
long DirtyPages(const std::filesystem::path& file, uint64_t offset, uint64_t length);
// Whether written pages of the file stay dirty here until their write-out is started, and
// DirtyPages sees them go (not on a file system in memory, nor on an older kernel). Finds out by
// writing [offset, offset+length) of it.
bool WriteOutObservable(const std::filesystem::path& file, uint64_t offset, uint64_t length);
// Why this process cannot mount volumes through the driver (not root, or FUSE unusable), or
// empty when it can.
std::string DriverMountUnavailable();
// The driver package the build made (NorvaultNI.sys, Norvault.sys, NorvaultNI.dll, Norvault.dll)
// copied into folder (created; files already there are kept), the folder `driver start --from`
// takes. False when a file is not built.
bool CopyDriverPackage(const std::filesystem::path& folder);
// The whole file as text, or as bytes; empty when it cannot be read. Read by blocks: an
// iterator over the stream reads byte by byte, which takes minutes on a disk image in the
// sanitized build.
std::string ReadTextFile(const std::filesystem::path& path);
std::vector<uint8_t> ReadBinaryFile(const std::filesystem::path& path);

}  // namespace kelvara::testing
