// Unpacking of the deployment cabinet with libgcab, straight from memory. The cabinet walker
// extracts into the working folder under names of our choosing: each member of the table gets a
// temporary name, and only a complete set is renamed into place, so that a corrupt or truncated
// cabinet (or a full disk) never leaves a half-written library where the program loads it.
// Whole means more than the right size: the cabinet's own block checksums are sums of XORed words,
// which the same damage to two words cancels, and the unpacker then inflates garbage without a
// word. So every member must also have the SHA-256 the build recorded for it.
#include <fcntl.h>
#include <libgcab.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "install/deployment_internal.h"
#include "platform/hex_text.h"

namespace kelvara::install::internal {

namespace {

struct Extraction {
  std::filesystem::path folder;
  struct Member {
    std::string memberName;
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
    Extraction::Member member{row.memberName, row.fileName, TempName(row.fileName), gcab_file_get_size(file)};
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

// The recorded SHA-256 of member (lower-case hex) from "<hex>  <member>" lines, matched without
// regard to case; empty when none is recorded.
std::string RecordedDigest(std::string_view digests, const std::string& member) {
  std::istringstream lines{std::string(digests)};
  for (std::string line; std::getline(lines, line);) {
    size_t gap = line.find("  ");
    if (gap != 64 || line.find_first_not_of("0123456789abcdef") < 64) continue;
    if (::strcasecmp(line.c_str() + gap + 2, member.c_str()) == 0) return line.substr(0, 64);
  }
  return {};
}

// The SHA-256 of what fd reads to its end, in lower-case hex; empty when it cannot be read.
std::string Sha256Hex(int fd) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  uint8_t block[1 << 16];
  for (ssize_t n; ok && (n = ::read(fd, block, sizeof block)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0 && EVP_DigestUpdate(context, block, static_cast<size_t>(n)) == 1;
  }
  uint8_t digest[32];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1 && length == sizeof digest;
  EVP_MD_CTX_free(context);
  return ok ? HexBytes(digest, sizeof digest) : std::string();
}

// The extracted file reopens, holds the size the cabinet states and has the recorded SHA-256.
bool Whole(const std::filesystem::path& file, uint32_t sizeBytes, const std::string& recordedDigest) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == sizeBytes &&
               !recordedDigest.empty() && Sha256Hex(fd) == recordedDigest;
  ::close(fd);
  return whole;
}

}  // namespace

DeployResult UnpackCabinet(std::span<const uint8_t> cabinet, std::string_view memberDigests,
                           const std::filesystem::path& folder, std::vector<std::string>* unpacked) {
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
    const std::string recorded = RecordedDigest(memberDigests, member.memberName);
    if (recorded.empty()) {
      result = {ERROR_INVALID_DATA, "the driver package records no digest for " + member.memberName};
    } else if (!Whole(file, member.sizeBytes, recorded)) {
      result = {ERROR_INVALID_DATA, member.fileName + " was not unpacked whole: the driver package is damaged"};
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
