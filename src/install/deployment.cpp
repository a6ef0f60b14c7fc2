// The folders of the program, the copy helpers and the deployment of the driver package: the
// cabinet is unpacked into the working folder, the drivers for this system go to the drivers
// folder under their 32-bit names, and only the libraries stay in the working folder.
#include "install/deployment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <thread>

#include "install/deployment_internal.h"
#include "platform/file_version.h"
#include "platform/machine_root.h"
#include "platform/system_info.h"
#include "platform/unique_fd.h"

// The cabinet that kelvara_cabinet embeds; a program linked without it has neither symbol.
extern "C" {
extern const uint8_t kelvara_cabinet_start[] __attribute__((weak));
extern const uint8_t kelvara_cabinet_end[] __attribute__((weak));
extern const char kelvara_cabinet_digests_start[] __attribute__((weak));
extern const char kelvara_cabinet_digests_end[] __attribute__((weak));
}

namespace kelvara::install {

namespace {

constexpr int kReplaceAttempts = 10;
constexpr auto kReplaceWait = std::chrono::milliseconds(200);
constexpr size_t kCopyBlockBytes = 4096;

constexpr const char* kWorkingDriverFiles[] = {"Norvault-x64.sys", "NorvaultNI-x64.sys", "Norvault.sys",
                                               "NorvaultNI.sys"};

using Fd = UniqueFd;

// "Set the attributes to normal and delete": a read-only file is removed like any other.
bool RemoveFile(const std::filesystem::path& file, int* err = nullptr) {
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return true;
  if (err) *err = errno;
  return false;
}

}  // namespace

std::filesystem::path WorkingFolderPath() { return MachineRoot::Current().WorkingDir(); }

WinError PrepareWorkingFolder(std::filesystem::path* folder, std::string* detail) {
  MachineRoot root = MachineRoot::Current();
  WinError err = root.PrepareWorkingDir(detail);
  if (err == ERROR_SUCCESS && folder) *folder = root.WorkingDir();
  return err;
}

std::filesystem::path InstallFolder() { return MachineRoot::Current().ProgramFilesDir() / "NORVEX" / "Kelvara"; }

bool IsInstalled() {
  std::error_code ec;
  return std::filesystem::exists(InstallFolder() / kProgramFileName, ec);
}

void CreateFolderTree(const std::filesystem::path& path) {
  std::filesystem::path level;
  for (const auto& part : path) {
    level /= part;
    if (part == level.root_path()) continue;
    ::mkdir(level.c_str(), 0755);  // an existing level is left as it is
  }
}

namespace internal {

WinError CopyReplacing(const std::filesystem::path& source, const std::filesystem::path& destination) {
  // The old file is unlinked, never written into: a running program or driver keeps its image.
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    int err = 0;
    if (RemoveFile(destination, &err) || err == EROFS) break;
    std::this_thread::sleep_for(kReplaceWait);
  }
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) return LastWinError();
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return LastWinError();
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  // The copy keeps whether the source may be run, and gives nobody else write access.
  Fd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                st.st_mode & 0755));
  if (out.get() < 0) return LastWinError();
  uint8_t block[kCopyBlockBytes];
  WinError result = ERROR_SUCCESS;
  for (;;) {
    ssize_t got = ::read(in.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result = LastWinError();
      break;
    }
    if (got == 0) break;
    ssize_t done = 0;
    while (done < got) {
      ssize_t put = ::write(out.get(), block + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        result = put == 0 ? ERROR_WRITE_FAULT : LastWinError();
        break;
      }
      done += put;
    }
    if (result != ERROR_SUCCESS) break;
  }
  if (int err = out.Close(); err != 0 && result == ERROR_SUCCESS) result = WinErrorFromErrno(err);
  // A part of a file is no copy: it does not stay where the whole one is expected.
  if (result != ERROR_SUCCESS) ::unlink(destination.c_str());
  return result;
}

DeployResult PlaceDrivers(const std::filesystem::path& workingFolder, const std::filesystem::path& driversFolder,
                          bool is64Bit) {
  DeployResult result;
  std::error_code ec;
  std::filesystem::create_directories(driversFolder, ec);
  for (const char* driver : {"Norvault.sys", "NorvaultNI.sys"}) {
    int err = 0;
    if (!RemoveFile(driversFolder / driver, &err) && result.error == ERROR_SUCCESS)
      result = {WinErrorFromErrno(err), "cannot remove " + (driversFolder / driver).string()};
  }
  struct Copy {
    const char* from;
    const char* to;
  };
  const Copy copies64[] = {{"Norvault-x64.sys", "Norvault.sys"}, {"NorvaultNI-x64.sys", "NorvaultNI.sys"}};
  const Copy copies32[] = {{"Norvault.sys", "Norvault.sys"}, {"NorvaultNI.sys", "NorvaultNI.sys"}};
  for (const Copy& copy : is64Bit ? copies64 : copies32) {
    WinError err = CopyReplacing(workingFolder / copy.from, driversFolder / copy.to);
    if (err != ERROR_SUCCESS && result.error == ERROR_SUCCESS)
      result = {err, std::string(err == ERROR_DISK_FULL ? "the disk is full: " : "") + "cannot copy " +
                         (workingFolder / copy.from).string() + " to " + (driversFolder / copy.to).string()};
  }
  for (const char* file : kWorkingDriverFiles) RemoveFile(workingFolder / file);
  return result;
}

}  // namespace internal

bool CopyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& destination) {
  return internal::CopyReplacing(source, destination) == ERROR_SUCCESS;
}

bool CopyIfNewer(const std::filesystem::path& source, const std::filesystem::path& destination) {
  FileVersion from, to;
  if (!ReadFileVersion(source, &from) || !ReadFileVersion(destination, &to)) return true;
  if (from > to) CopyFileReplacing(source, destination);
  return !(to > from);
}

std::span<const uint8_t> EmbeddedCabinet() {
  const uint8_t* start = kelvara_cabinet_start;
  const uint8_t* end = kelvara_cabinet_end;
  if (!start || !end || end <= start) return {};
  return {start, static_cast<size_t>(end - start)};
}

std::string_view EmbeddedCabinetDigests() {
  const char* start = kelvara_cabinet_digests_start;
  const char* end = kelvara_cabinet_digests_end;
  if (!start || !end || end <= start) return {};
  return {start, static_cast<size_t>(end - start)};
}

DeployResult DeployPackage(std::span<const uint8_t> cabinet, std::string_view memberDigests,
                           const std::filesystem::path& workingFolder, const std::filesystem::path& driversFolder) {
  if (::mkdir(workingFolder.c_str(), 0700) != 0 && errno != EEXIST)
    return {LastWinError(), "cannot create " + workingFolder.string()};
  std::vector<std::string> unpacked;
  DeployResult result = internal::UnpackCabinet(cabinet, memberDigests, workingFolder, &unpacked);
  if (result.error == ERROR_SUCCESS) {
    for (const auto& row : internal::kPackageMembers) {
      if (!row.required || std::find(unpacked.begin(), unpacked.end(), row.fileName) != unpacked.end()) continue;
      result = {ERROR_FILE_NOT_FOUND, std::string("the driver package lacks ") + row.memberName};
      break;
    }
  }
  if (result.error != ERROR_SUCCESS) {
    // The drivers in place (perhaps running) stay rather than give way to nothing.
    for (const char* file : kWorkingDriverFiles) RemoveFile(workingFolder / file);
    return result;
  }
  return internal::PlaceDrivers(workingFolder, driversFolder, Is64BitWindows());
}

DeployResult DeployEmbeddedPackage() {
  std::filesystem::path folder;
  std::string detail;
  if (WinError err = PrepareWorkingFolder(&folder, &detail)) return {err, detail};
  MachineRoot root = MachineRoot::Current();
  return DeployPackage(EmbeddedCabinet(), EmbeddedCabinetDigests(), folder, root.DriversDir());
}

void RemoveWorkingFolderLibraries(const std::filesystem::path& workingFolder) {
  for (const char* file : kWorkingFolderLibraries) RemoveFile(workingFolder / file);
}

}  // namespace kelvara::install
