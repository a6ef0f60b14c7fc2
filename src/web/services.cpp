// The public-address lookup, the server-checked clock with its 12-hour cache, and the start-up
// sequence that the main window runs on a worker thread.
#include <mutex>

#include "platform/installation_settings.h"
#include "platform/message_catalogue.h"
#include "platform/tick.h"
#include "web/response.h"
#include "web/web_service.h"

namespace kelvara::web {

namespace {

// Asks the web service for the public address and the current time, and puts the start-up steps in
// order. A server time is stored in g_cache together with the tick at which it arrived, and later
// calls add the elapsed time to it instead of asking again. With no usable cache entry,
// GetTrustedTime sends a request only while the reachability flag is set, which is why the
// start-up sequence probes first.
constexpr const char* kAddressUnreachable = "공인 아이피를 가져오지 못했습니다.\n서버(인터넷)에 연결할 수 없습니다.";
constexpr const char* kAddressInvalid = "공인 아이피를 가져오지 못했습니다.\n서버(인터넷)의 응답이 올바르지 않습니다.";
constexpr const char* kAddressPrefix = "   이 PC의 공인 아이피 주소 : ";
constexpr const char* kAddressSuffix = "          ";
// "프로그램 업데이트 중입니다.": the busy popup's text while a new version is fetched.
constexpr uint32_t kUpdatingTextId = 206;

// time and tick belong together: both are written under the mutex, and neither is used for an
// answer while valid is false.
struct TimeCache {
  std::mutex mutex;
  bool valid = false;
  SystemTime time;
  uint32_t tick = 0;
};
TimeCache g_cache;

}  // namespace

PublicAddress QueryPublicAddress() {
  PublicAddress result;
  std::string text;
  if (!PostRequest(ServiceUrl(kPublicAddressPath), kDefaultResponseSize, installation::ClientId(), &text)) {
    result.text = kAddressUnreachable;
    return result;
  }
  SetWebServiceReachable(true);
  // An empty answer leaves ok false and the text empty, so no error message is shown for it.
  if (text.empty()) return result;
  if (ResponseField(text, 0) != kSuccessMarker) {
    result.text = kAddressInvalid;
    return result;
  }
  result.ok = true;
  result.address = ResponseField(text, 1);
  result.text = kAddressPrefix + result.address + kAddressSuffix;
  return result;
}

std::string GetPublicAddressText() { return QueryPublicAddress().text; }

SystemTime GetTrustedTime(TimeOrigin* origin) {
  TimeOrigin dummy;
  TimeOrigin& from = origin ? *origin : dummy;
  {
    // Held only for the lookup and not during the request below, so a slow server does not block
    // other threads at the lock.
    std::lock_guard lock(g_cache.mutex);
    uint32_t now = TickCount();
    // A tick below the stored one has wrapped: the age is unknown and the cache is not used.
    if (g_cache.valid && now >= g_cache.tick && now - g_cache.tick < kTimeCacheTicks) {
      from = TimeOrigin::Cache;
      // Whole seconds only: stored at tick 5000 and read at tick 65900, the age of 60900 adds 60
      // seconds.
      return AddSeconds(g_cache.time, (now - g_cache.tick) / 1000);
    }
  }
  // Set before any of the fallback returns; only an accepted server answer changes it.
  from = TimeOrigin::Local;
  if (!IsWebServiceReachable()) return LocalSystemTime();
  SystemTime result = LocalSystemTime();
  std::string text;
  if (!PostRequest(ServiceUrl(kServerTimePath), kDefaultResponseSize, installation::ClientId(), &text)) {
    SetWebServiceReachable(false);
    return result;
  }
  SetWebServiceReachable(true);
  SystemTime server;
  if (ResponseField(text, 0) == kSuccessMarker && ParseServerTimeField(ResponseField(text, 1), &server)) {
    std::lock_guard lock(g_cache.mutex);
    g_cache.time = server;
    // Read after the answer has arrived, so the time spent on the request does not count as age.
    g_cache.tick = TickCount();
    g_cache.valid = true;
    from = TimeOrigin::Server;
    result = server;
  }
  return result;
}

void InstallTrustedTimeSource() {
  SetTrustedTimeSource([](SystemTime* time) {
    *time = GetTrustedTime();
    return true;
  });
}

bool RunStartupSequence(FrameSink& sink, const UpdateLaunch& launch) {
  InstallTrustedTimeSource();
  sink.WaitForBusyPopup();
  if (!ProbeWebService()) {
    sink.PostFrameCommand(kFrameStartupFinished);
    return false;
  }
  bool updating = false;
  std::string url = CheckForUpdate();
  if (!url.empty()) {
    // Changed before LaunchUpdate, which returns only after the download has ended. If the launch
    // fails, the sequence goes on as if there were no update.
    sink.SetBusyText(kUpdatingTextId);
    if (LaunchUpdate(url, launch)) {
      updating = true;
      sink.SetFrameFlag(FrameFlag::UpdateRunning, true);
    }
  }
  // Posted before the time query, so a slow time server does not hold back the end of the
  // start-up.
  sink.PostFrameCommand(kFrameStartupFinished);
  if (!updating) GetTrustedTime();
  return updating;
}

void ResetForTesting() {
  SetWebServiceReachable(false);
  std::lock_guard lock(g_cache.mutex);
  g_cache.valid = false;
  g_cache.tick = 0;
  g_cache.time = SystemTime();
}

}  // namespace kelvara::web
