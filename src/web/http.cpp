// The HTTP side of the web services, on libcurl: the reachability probe, the form POST that
// every query uses, and downloads. The proxy comes from the environment (http_proxy, no_proxy),
// as the system proxy settings do on the desktop.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/installation_settings.h"
#include "web/detail.h"
#include "web/response.h"
#include "web/web_service.h"

namespace kelvara::web {

namespace {

// The last known state for the whole process: false until a probe or SetWebServiceReachable says
// otherwise.
std::atomic<bool> g_reachable{false};

constexpr long kConnectTimeoutMs = 10000;
// Bounds a whole text request, connecting included. Download does not use it, since a large file
// may rightly take longer.
constexpr long kTextRequestTimeoutMs = 30000;
// A download that moves less than one byte a second for this long is given up.
constexpr long kStallSeconds = 30;

// The deleters tie each libcurl handle to its own release function, so the early returns below
// free what they hold.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// A new session with what every request shares: our agent name, HTTP only, bounded waits, at
// most five redirects (never to another scheme).
CurlPtr NewSession() {
  static std::once_flag once;
  // The global set-up must run once before sessions are used, and call_once holds back other
  // threads until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlPtr h(curl_easy_init());
  if (!h) return h;
  // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  return h;
}

curl_off_t ContentLength(CURL* h) {
  // -1 stands for "not announced" as well as for a failed lookup; both body callbacks rely on it
  // being below 1.
  curl_off_t length = -1;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
  return length;
}

long ResponseCode(CURL* h) {
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// The body of a text answer, bounded by its announced length (+1 for the terminator the
// buffer always kept) or by the default size.
struct TextBody {
  // Needed in the callback, which asks the session for the announced length when the first bytes
  // arrive.
  CURL* handle = nullptr;
  size_t defaultSize = 0;
  size_t size = 0;  // 0 until the first body bytes
  std::string bytes;
  bool full = false;
  bool refused = false;
};

size_t OnTextBody(char* data, size_t, size_t count, void* context) {
  auto* body = static_cast<TextBody*>(context);
  // The limit is fixed by the first call and kept for the rest of the body. An announced length of
  // 100 gives size 101 and room for 100 bytes; without an announcement, a default of 1024 takes
  // 1023.
  if (body->size == 0) {
    curl_off_t length = ContentLength(body->handle);
    if (length < 0) {
      body->size = std::min(body->defaultSize, kMaxResponseBytes + 1);
    } else if (length < 1 || static_cast<uint64_t>(length) > kMaxResponseBytes) {
      // Returning 0 makes libcurl stop with a write error, and refused tells PostRequest that this
      // stop, unlike a full buffer, is a failure.
      body->refused = true;
      return 0;
    } else {
      body->size = static_cast<size_t>(length) + 1;
    }
  }
  // Cannot wrap: size is at least 2 by now, and no more than size - 1 bytes are ever kept.
  size_t room = body->size - 1 - body->bytes.size();
  size_t take = std::min(room, count);
  body->bytes.append(data, take);
  if (take < count) {
    body->full = true;  // the rest is not read, as with a buffer of that size
    return 0;
  }
  return count;
}

// The body of a download into its target file, created once the answer has proved acceptable.
struct FileBody {
  CURL* handle = nullptr;
  std::filesystem::path target;
  int fd = -1;
  bool started = false;
  // Preset to failure, so a transfer that ends before any body arrives needs no handling of its
  // own.
  int result = kDownloadFailed;  // what a stop in the callback means
  uint64_t expected = 0;
  uint64_t written = 0;
};

int CreateTarget(const std::filesystem::path& target) {
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  // An existing folder is no error for create_directories, so this stops only when the folder
  // could not be made.
  if (ec) return -1;
  struct stat st;
  // A read-only file would make the open below fail for an ordinary user. Mode 0444 becomes 0644,
  // and lstat keeps the chmod away from links.
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
    ::chmod(target.c_str(), (st.st_mode & 07777) | S_IWUSR);  // attributes back to normal
  // O_NOFOLLOW makes the open fail when the target itself is a symbolic link, so the download does
  // not overwrite what it points to.
  return ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

size_t OnFileBody(char* data, size_t, size_t count, void* context) {
  auto* body = static_cast<FileBody*>(context);
  if (!body->started) {
    body->started = true;
    curl_off_t length = ContentLength(body->handle);
    // The answer is judged before the target is created, so an error page or a body without an
    // announced length leaves an existing file as it was.
    if (ResponseCode(body->handle) != 200 || length < 1 || static_cast<uint64_t>(length) > kMaxDownloadBytes) {
      body->result = kDownloadFailed;
      return 0;
    }
    body->expected = static_cast<uint64_t>(length);
    body->fd = CreateTarget(body->target);
    if (body->fd < 0) {
      body->result = kDownloadTargetNotCreated;
      return 0;
    }
  }
  // Never writes beyond the announced length: with 100 bytes expected and 90 written, a piece of
  // 30 gives 10 to the file.
  size_t take = static_cast<size_t>(std::min<uint64_t>(count, body->expected - body->written));
  for (size_t done = 0; done < take;) {
    size_t block = std::min<size_t>(take - done, 8192);
    // write may take less than a block, so the loop advances by what was really written and
    // repeats after an interrupting signal.
    ssize_t n = ::write(body->fd, data + done, block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      body->result = kDownloadFailed;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  // Counted only after the full piece is on file, so a write that fails midway can never make the
  // file look complete.
  body->written += take;
  return take == count ? count : 0;
}

}  // namespace

bool IsWebServiceReachable() { return g_reachable.load(); }
void SetWebServiceReachable(bool reachable) { g_reachable.store(reachable); }

std::string ServiceUrl(std::string_view pathAndQuery) {
  std::string url = "http://" + installation::WebHost();
  uint16_t port = installation::WebPort();
  if (port != 80) url += ":" + std::to_string(port);
  url += pathAndQuery;
  return url;
}

bool ProbeWebService() {
  bool reached = false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(installation::WebPort());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // inet_pton takes only a dotted IPv4 address, so no name lookup can delay the probe. The
  // connection goes straight to that address, past any proxy.
  if (fd >= 0 && inet_pton(AF_INET, installation::WebProbeAddress().c_str(), &addr.sin_addr) == 1) {
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0) {
      reached = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      // An interrupted wait starts again with the full timeout.
      do n = ::poll(&p, 1, static_cast<int>(kProbeTimeoutMs));
      while (n < 0 && errno == EINTR);
      int err = 0;
      socklen_t len = sizeof err;
      // A socket also becomes writable when the connection fails, so SO_ERROR has to confirm that
      // it was really made.
      reached = n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  if (fd >= 0) ::close(fd);
  SetWebServiceReachable(reached);
  return reached;
}

bool PostRequest(const std::string& url, size_t defaultSize, const std::string& clientId, std::string* text) {
  text->clear();
  // Split the URL: the request goes to scheme, host, port and path; the query is the body.
  std::unique_ptr<CURLU, UrlDeleter> parts(curl_url());
  if (!parts || curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(parts.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  bool http = std::string_view(scheme) == "http" || std::string_view(scheme) == "https";
  curl_free(scheme);
  if (!http) return false;
  std::string query;
  if (char* q = nullptr; curl_url_get(parts.get(), CURLUPART_QUERY, &q, 0) == CURLUE_OK) {
    query = q;
    curl_free(q);
  }
  curl_url_set(parts.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(parts.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* base = nullptr;
  if (curl_url_get(parts.get(), CURLUPART_URL, &base, 0) != CURLUE_OK) return false;
  std::string requestUrl = base;
  curl_free(base);

  CurlPtr h = NewSession();
  if (!h) return false;
  std::string idHeader = "AuthClientID: " + clientId;
  curl_slist* raw = curl_slist_append(nullptr, "Accept: */*");
  SlistPtr headers(raw);
  // Appending to a non-empty list returns the same head, so raw and headers stay valid. When an
  // append fails, headers still frees the part already built.
  if (!raw || !curl_slist_append(raw, idHeader.c_str()) ||
      !curl_slist_append(raw, "Content-Type: application/x-www-form-urlencoded"))
    return false;
  TextBody body;
  body.handle = h.get();
  // At least 2, one byte of text and the terminator's place. With 0, size would stay 0 and the
  // room computed in OnTextBody would wrap around.
  body.defaultSize = std::max<size_t>(defaultSize, 2);
  curl_easy_setopt(h.get(), CURLOPT_URL, requestUrl.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  // The size must be set before COPYPOSTFIELDS, which copies that many bytes when it is called.
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(query.size()));
  curl_easy_setopt(h.get(), CURLOPT_COPYPOSTFIELDS, query.c_str());
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, kTextRequestTimeoutMs);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, OnTextBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(h.get());
  // A full buffer stops the transfer with a write error, yet the text kept so far is a valid,
  // shortened answer.
  bool complete = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && body.full);
  // Any HTTP status passes as long as there is text; judging it is left to the caller. *text is
  // still empty on these failures.
  if (!complete || body.refused || ResponseCode(h.get()) <= 0 || body.bytes.empty()) return false;
  *text = CutResponseText(body.bytes);
  return true;
}

int Download(const std::string& url, const std::filesystem::path& target) {
  CurlPtr h = NewSession();
  if (!h) return kDownloadFailed;
  // A fresh copy from the origin: no reused connection, no cached answer on the way.
  SlistPtr headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
  if (!headers || !curl_slist_append(headers.get(), "Pragma: no-cache")) return kDownloadFailed;
  FileBody body;
  body.handle = h.get();
  body.target = target;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FORBID_REUSE, 1L);
  // Only stalling ends a download: there is no limit on its total time.
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(h.get(), CURLOPT_BUFFERSIZE, 8192L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, OnFileBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(h.get());
  int result = body.result;
  if (body.fd >= 0) {
    // A write error is accepted only with every announced byte on file, which happens when the
    // server sends more than it announced.
    bool whole = body.expected > 0 && body.written == body.expected && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR);
    // The data must reach the disk before success is reported.
    if (whole && ::fsync(body.fd) == 0) result = kDownloadOk;
    else result = kDownloadFailed;
    if (::close(body.fd) != 0) result = kDownloadFailed;
    if (result != kDownloadOk) ::unlink(target.c_str());  // no half file is left behind
  }
  return result;
}

namespace detail {

namespace {
struct MemoryBody {
  size_t maxBytes = 0;
  std::vector<uint8_t>* data = nullptr;
  bool tooLarge = false;
};
size_t OnMemoryBody(char* data, size_t, size_t count, void* context) {
  auto* body = static_cast<MemoryBody*>(context);
  // Checked before the bytes are added, so the vector never exceeds maxBytes; a body of exactly
  // that size passes.
  if (body->data->size() + count > body->maxBytes) {
    body->tooLarge = true;
    return 0;
  }
  body->data->insert(body->data->end(), data, data + count);
  return count;
}
}  // namespace

bool FetchSmall(const std::string& url, size_t maxBytes, std::vector<uint8_t>* data) {
  data->clear();
  CurlPtr h = NewSession();
  if (!h) return false;
  MemoryBody body{maxBytes, data, false};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, kTextRequestTimeoutMs);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, OnMemoryBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(h.get());
  // The callback collects the body of an error page too, so the status is judged here and the
  // bytes are dropped. A 200 with an empty body succeeds with empty data.
  if (rc != CURLE_OK || body.tooLarge || ResponseCode(h.get()) != 200) {
    data->clear();
    return false;
  }
  return true;
}

}  // namespace detail

}  // namespace kelvara::web
