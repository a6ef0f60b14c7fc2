// Unpacking of the deployment cabinet with libgcab, straight from memory. The cabinet walker
// extracts into the working folder under names of our choosing: each member of the table gets a
// temporary name, and only a complete set is renamed into place, so that a corrupt or truncated
// cabinet (or a full disk) never leaves a half-written library where the program loads it.
#include <fcntl.h>
#include <libgcab.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "install/deployment_internal.h"

namespace kelvara::install::internal {

namespace {

struct Extraction {
  std::filesystem::path folder;
  struct Member {
    std::string fileName;
    std::string tempName;
    uint32_t sizeBytes = 0;
  };
  std::vector<Member> members;
};

std::string TempName(const std::string& fileName) { return "." + fileName + ".part"; }

// Called by the walker for every member: those in the table are extracted under a temporary name.
gboolean SelectMember(GCabFile* file, gpointer data) {
  auto* extraction = static_cast<Extraction*>(data);
  const char* name = gcab_file_get_name(file);
  if (!name) return FALSE;
  for (const auto& row : kPackageMembers) {
    if (::strcasecmp(name, row.memberName) != 0) continue;
    for (const auto& seen : extraction->members)
      if (seen.fileName == row.fileName) return FALSE;  // a second copy of a member is not taken
    Extraction::Member member{row.fileName, TempName(row.fileName), gcab_file_get_size(file)};
    gcab_file_set_extract_name(file, member.tempName.c_str());
    extraction->members.push_back(std::move(member));
    return TRUE;
  }
  return FALSE;
}

WinError FromGError(const GError* error) {
  if (error && error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_NO_SPACE: return ERROR_DISK_FULL;
      case G_IO_ERROR_PERMISSION_DENIED: return ERROR_ACCESS_DENIED;
      case G_IO_ERROR_READ_ONLY: return ERROR_WRITE_PROTECT;
      default: break;
    }
  }
  return ERROR_INVALID_DATA;
}

// The extracted file reopens and holds the size the cabinet states.
bool Whole(const std::filesystem::path& file, uint32_t sizeBytes) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == sizeBytes;
  ::close(fd);
  return whole;
}

}  // namespace

DeployResult UnpackCabinet(std::span<const uint8_t> cabinet, const std::filesystem::path& folder,
                           std::vector<std::string>* unpacked) {
  DeployResult result;
  if (cabinet.empty()) return {ERROR_FILE_NOT_FOUND, "the program carries no driver package"};
  for (const auto& row : kPackageMembers) ::unlink((folder / TempName(row.fileName)).c_str());

  Extraction extraction{folder, {}};
  GInputStream* stream = g_memory_input_stream_new_from_data(cabinet.data(), static_cast<gssize>(cabinet.size()), nullptr);
  GCabCabinet* cab = gcab_cabinet_new();
  GFile* target = g_file_new_for_path(folder.c_str());
  GError* error = nullptr;
  bool ok = gcab_cabinet_load(cab, stream, nullptr, &error) &&
            gcab_cabinet_extract(cab, target, SelectMember, nullptr, &extraction, nullptr, &error);
  if (!ok) {
    result.error = FromGError(error);
    result.detail = std::string(result.error == ERROR_DISK_FULL ? "the disk of " + folder.string() + " is full"
                                                                : "the driver package cannot be unpacked") +
                    (error ? std::string(": ") + error->message : std::string());
  }
  if (error) g_error_free(error);
  g_object_unref(target);
  g_object_unref(cab);
  g_object_unref(stream);

  for (const auto& member : extraction.members) {
    if (result.error != ERROR_SUCCESS) break;
    std::filesystem::path file = folder / member.tempName;
    if (!Whole(file, member.sizeBytes)) {
      result = {ERROR_FILE_NOT_FOUND, member.fileName + " was not unpacked whole"};
    } else if (::chmod(file.c_str(), 0700) != 0) {
      result = {LastWinError(), "cannot set the mode of " + file.string()};
    }
  }
  for (const auto& member : extraction.members) {
    std::filesystem::path file = folder / member.tempName;
    if (result.error == ERROR_SUCCESS && ::rename(file.c_str(), (folder / member.fileName).c_str()) != 0) {
      result = {LastWinError(), "cannot place " + (folder / member.fileName).string()};
    }
    if (result.error != ERROR_SUCCESS) {
      ::unlink(file.c_str());
    } else if (unpacked) {
      unpacked->push_back(member.fileName);
    }
  }
  return result;
}

}  // namespace kelvara::install::internal
