// The update: the version check, and the download, signature check and start of a new version.
// The new file is written beside its final place under a new name, checked, and only then moved
// over the old one with a single rename, so a failed or forged download never touches the
// program the user started.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/installation_settings.h"
#include "platform/machine_root.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "web/detail.h"
#include "web/response.h"
#include "web/web_service.h"

namespace kelvara::web {

namespace {

constexpr int kDownloadAttempts = 3;
constexpr uint32_t kAppPathBufferBytes = 4096;

// AppPath: the program file the user started; a value that does not fit the buffer is absent.
std::filesystem::path ReadAppPath() {
  std::vector<char> buffer(kAppPathBufferBytes);
  RegistryStore store;
  if (!store.ReadValue(RegRoot::LocalMachine, kKelvaraKey, "AppPath", buffer.data(), kAppPathBufferBytes)) return {};
  std::string path(buffer.data(), strnlen(buffer.data(), buffer.size()));
  if (path.empty() || path.size() == buffer.size()) return {};
  return path;
}

// The new file's name while it is unverified: hidden, beside the target, so the rename that
// puts it in place stays within one file system.
std::filesystem::path StagingPath(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".download");
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string CheckForUpdate() {
  std::string text;
  if (!PostRequest(ServiceUrl(kVersionCheckPath), kDefaultResponseSize, installation::ClientId(), &text)) {
    SetWebServiceReachable(false);
    return {};
  }
  SetWebServiceReachable(true);
  uint64_t version = 0;
  if (ResponseField(text, 0) != kVersionMarker || !ParseDecimalField(ResponseField(text, 1), UINT64_MAX, &version) ||
      version <= kProgramVersion)
    return {};
  return ResponseField(text, 2);
}

bool VerifyFileSignature(const std::filesystem::path& file, const std::vector<uint8_t>& signature,
                         const std::array<uint8_t, 32>& publicKey) {
  if (signature.size() != kSignatureBytes) return false;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool ok = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= kMaxDownloadBytes) {
    size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
          EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
      std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
      ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), static_cast<const unsigned char*>(map),
                            size) == 1;
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return ok;
}

std::filesystem::path DefaultWorkingFolder() { return MachineRoot::Current().WorkingDir(); }

bool LaunchUpdate(const std::string& url, const UpdateLaunch& launch) {
  std::filesystem::path target = ReadAppPath();
  if (target.empty()) return false;
  std::filesystem::path workingFolder = launch.workingFolder.empty() ? DefaultWorkingFolder() : launch.workingFolder;

  bool updater = false;
  int result = kDownloadTargetNotCreated;
  for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
    result = Download(url, StagingPath(target));
    if (result == kDownloadOk) break;
    if (result == kDownloadFailed) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return false;
    }
    // No file can be created beside the target (read-only medium, …): the updater in the working
    // folder takes its place.
    target = workingFolder / kUpdaterFileName;
    updater = true;
  }
  if (result != kDownloadOk) return false;
  std::filesystem::path staging = StagingPath(target);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(staging, ec)) return false;

  std::vector<uint8_t> signature;
  if (!detail::FetchSmall(url + kSignatureSuffix, kSignatureBytes * 2, &signature) ||
      !VerifyFileSignature(staging, signature, installation::PublisherKey())) {
    std::filesystem::remove(staging, ec);
    return false;
  }
  if (::chmod(staging.c_str(), 0755) != 0 || ::rename(staging.c_str(), target.c_str()) != 0) {
    std::filesystem::remove(staging, ec);
    return false;
  }

  if (launch.instanceLock) launch.instanceLock->Close();
  ProcessStart start;
  start.program = std::filesystem::absolute(target, ec);
  if (updater) start.arguments = SplitArguments(launch.commandLine);
  start.currentFolder = start.program.parent_path();
  start.detached = true;
  pid_t pid = -1;
  if (StartProcess(start, &pid) != ERROR_SUCCESS) {
    // Nothing runs in our place: keep being the single instance.
    if (launch.instanceLock) launch.instanceLock->Reopen();
    return false;
  }
  if (launch.startedPid) *launch.startedPid = pid;
  return true;
}

}  // namespace kelvara::web
