// The program's web services: the reachability probe, the check for a newer version with its
// download and start, the lookup of this PC's public address, and the server-checked clock that
// secure-volume headers record their creation time from. One configured host serves all of it
// over plain HTTP (host, port, probe address and client id are installation settings).
//
// Everything that comes back is outside input: text answers and downloads are bounded, numbers
// are range-checked, and a downloaded program only runs after its detached Ed25519 signature
// (the download URL + ".sig") has verified against the publisher key the program carries.
#pragma once
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/frame_sink.h"
#include "platform/named_mutex.h"
#include "platform/trusted_time.h"

namespace kelvara::web {

// The build number a version answer is compared with.
inline constexpr uint64_t kProgramVersion = 2020050302;

inline constexpr const char* kVersionCheckPath = "/appprocessdisk/disk_check_version_remote.php?v=1";
inline constexpr const char* kPublicAddressPath = "/appprocess/public_ip.php?i=1";
inline constexpr const char* kServerTimePath = "/appprocess/check_time.php?t=1";
inline constexpr const char* kVersionMarker = "SUCCV";
inline constexpr const char* kSuccessMarker = "SUCCT";
inline constexpr const char* kUserAgent = "content_store/1.0";
inline constexpr const char* kUpdaterFileName = "KelvaraUP.exe";
inline constexpr const char* kSignatureSuffix = ".sig";

// Buffer size of a text answer without Content-Length (every caller uses it).
inline constexpr size_t kDefaultResponseSize = 20480;
// A text answer announcing more than this is not one of the service's and is refused.
inline constexpr size_t kMaxResponseBytes = 64 * 1024;
// Largest program file a download accepts.
inline constexpr uint64_t kMaxDownloadBytes = 256ull << 20;
inline constexpr size_t kSignatureBytes = 64;
inline constexpr uint32_t kProbeTimeoutMs = 4000;
// The server time is reused while fewer than this many ticks have passed (12 hours).
inline constexpr uint32_t kTimeCacheTicks = 43200001;

// "http://host[:port]" of the configured service followed by pathAndQuery.
std::string ServiceUrl(std::string_view pathAndQuery);

// True after the last request or probe reached the web service, false after one failed (and
// before the first).
bool IsWebServiceReachable();
void SetWebServiceReachable(bool reachable);

// One TCP connect to the probe address on the service port, at most kProbeTimeoutMs; sets the
// reachability flag to the result.
bool ProbeWebService();

// POST of the URL's query (form-encoded, HTTP/1.0, headers Accept and AuthClientID) to its
// path. The text is the body as CutResponseText keeps it. False when nothing answered, the
// answer carried no body byte, was shorter than its Content-Length, or announced a length
// below 1 or above kMaxResponseBytes. A body without Content-Length is read up to
// defaultSize − 1 bytes.
bool PostRequest(const std::string& url, size_t defaultSize, const std::string& clientId, std::string* text);

// The download URL of a newer version, or "" (no update, or no valid answer).
std::string CheckForUpdate();

// Download results.
inline constexpr int kDownloadOk = 0;
inline constexpr int kDownloadTargetNotCreated = 1;
inline constexpr int kDownloadFailed = -1;
// GET of url into target (its folders created, the file created anew). kDownloadFailed unless
// the status is 200 with a Content-Length from 1 to kMaxDownloadBytes and exactly that many bytes
// arrive; a failed download leaves no target file behind.
int Download(const std::string& url, const std::filesystem::path& target);

// True when signature is the Ed25519 signature of the file's bytes under publicKey.
bool VerifyFileSignature(const std::filesystem::path& file, const std::vector<uint8_t>& signature,
                         const std::array<uint8_t, 32>& publicKey);

struct UpdateLaunch {
  NamedMutex* instanceLock = nullptr;   // the single-instance lock, closed before the start
  std::string commandLine;              // the running program's arguments, passed to the updater
  std::filesystem::path workingFolder;  // empty: DefaultWorkingFolder()
  pid_t* startedPid = nullptr;          // receives the started process, when given
};
// The user's temporary folder + "Norvault".
std::filesystem::path DefaultWorkingFolder();
// Downloads the new version beside the AppPath file (or, when no file can be created there, as
// "KelvaraUP.exe" into the working folder), verifies its signature against the publisher key,
// moves it into place with one rename and starts it. False, with the running program's files
// unchanged, when AppPath is absent, the download or its signature fails, or nothing started.
bool LaunchUpdate(const std::string& url, const UpdateLaunch& launch);

// The address lookup: ok with the address when the service answered "SUCCT|address".
struct PublicAddress {
  bool ok = false;
  std::string address;
  std::string text;  // what the main window shows
};
PublicAddress QueryPublicAddress();
std::string GetPublicAddressText();

enum class TimeOrigin { Cache, Server, Local };
// The server-checked current time; never fails (the local clock stands in).
SystemTime GetTrustedTime(TimeOrigin* origin = nullptr);
// Makes GetTrustedTime the process's trusted time source (secure-volume headers use it).
void InstallTrustedTimeSource();

// The start-up sequence of the main window's worker thread: probe, update check (and start of
// the new version), kFrameStartupFinished, then one trusted-time query to fill the cache when
// not updating. Returns true when the new version was started (the program then ends).
bool RunStartupSequence(FrameSink& sink, const UpdateLaunch& launch);

// Forgets the reachability flag and the time cache (each test starts from a new process's state).
void ResetForTesting();

}  // namespace kelvara::web
