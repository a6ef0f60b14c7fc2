// The web services against our own HTTP server on 127.0.0.1: the request each query sends, the
// answers it accepts, the bounds on what comes back, the probe, and the server clock's cache.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "platform/tick.h"
#include "platform/trusted_time.h"
#include "web/web_service.h"
#include "web_fixture.h"

namespace kelvara::testing {
namespace {

using namespace kelvara::web;

// An OLE date counts days, with the time of day as the fraction, so 12:00:00 is .5 and gives 43200
// seconds. Most seconds have no exact binary fraction; rounding keeps such a value from landing
// one second low.
int64_t SecondsOf(const SystemTime& t) {
  return static_cast<int64_t>(std::llround(SystemTimeToOleDate(t) * 86400.0));
}

// The offered number, 2020050302, equals our own build, so the answer is accepted but yields no
// URL. That leaves the request itself as the subject of the checks.
TEST_F(WebTest, VersionRequestIsTheFormPostOfThePart) {
  SetStringSetting("ClientId", "13572468");
  server.SetReply("/appprocessdisk/disk_check_version_remote.php", 200, "SUCCV|2020050302|http://x/Kelvara.exe");
  EXPECT_EQ(CheckForUpdate(), "");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_EQ(r.path, "/appprocessdisk/disk_check_version_remote.php");
  EXPECT_EQ(r.query, "");  // the query travels as the body
  EXPECT_EQ(r.body, "v=1");
  EXPECT_EQ(r.headers.at("user-agent"), "content_store/1.0");
  EXPECT_EQ(r.headers.at("accept"), "*/*");
  // The ClientId setting replaces the built-in id, which the proxy test sees when no setting is
  // written.
  EXPECT_EQ(r.headers.at("authclientid"), "13572468");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.headers.at("host"), "127.0.0.1:" + std::to_string(server.Port()));
}

// The first rows sit around our build 2020050302: the same number and 2020050301 offer nothing,
// 2020050303 offers its URL. The rest vary the marker, the digits and the number of fields; outer
// white space is tolerated, trailing letters in the number are not.
TEST_F(WebTest, VersionAnswersOfferAnUpdateOnlyAboveOurBuild) {
  struct Case {
    std::string body;
    std::string url;
  } cases[] = {
      {"SUCCV|2020050302|http://h/Kelvara.exe", ""},
      {"SUCCV|2020050303|http://h/Kelvara.exe", "http://h/Kelvara.exe"},
      {"  SUCCV|2020050303|http://h/Kelvara.exe\r\n", "http://h/Kelvara.exe"},
      {"SUCCV|2020050301|http://h/Kelvara.exe", ""},
      {"SUCCT|2020050303|http://h/Kelvara.exe", ""},
      {"SUCCV|20200503031|http://h/Kelvara.exe", "http://h/Kelvara.exe"},  // more digits than an int
      {"SUCCV|99999999999999999999999|http://h/Kelvara.exe", ""},          // no wrap to a small number
      {"SUCCV|-2020050303|http://h/Kelvara.exe", ""},
      {"SUCCV|2020050303abc|http://h/Kelvara.exe", ""},
      {"SUCCV|2020050303", ""},  // no URL field
      {"SUCCV", ""},
      {"<html><body>SUCCV|2020050303|http://h/K.exe</body></html>", ""},
  };
  for (const auto& c : cases) {
    // Cleared before each case, so the flag found true afterwards was raised by this answer. Even
    // a malformed answer proves that the service can be reached.
    SetWebServiceReachable(false);
    server.SetReply("/appprocessdisk/disk_check_version_remote.php", 200, c.body);
    EXPECT_EQ(CheckForUpdate(), c.url) << c.body;
    EXPECT_TRUE(IsWebServiceReachable()) << c.body;
  }
}

TEST_F(WebTest, ServiceDownMeansNoUpdateAndClearsTheFlag) {
  RefusingLoopbackPort refusing;
  PointAt("127.0.0.1", "127.0.0.1", refusing.Port());
  // Raised first, because the flag starts false and the check below would otherwise pass without
  // anything being cleared.
  SetWebServiceReachable(true);
  EXPECT_EQ(CheckForUpdate(), "");
  EXPECT_FALSE(IsWebServiceReachable());
}

// Raw replies let a case declare a length that does not match its body. The cap is inclusive:
// 65536 bytes pass and 65537 fail. The lengths near 2^32 catch 32-bit arithmetic, where 4294967295
// + 1 and 4294967296 both become 0. Without a length the text stops at kDefaultResponseSize - 1
// characters, and what was received up to there still counts as an answer. The status code does
// not decide: a 404 passes if it has a body.
TEST_F(WebTest, AnswerBoundsAndBrokenLengths) {
  const std::string url = ServiceUrl("/bounds?x=1");
  struct Case {
    const char* what;
    std::string raw;
    bool ok;
    size_t textLength;
  } cases[] = {
      {"plain", "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nSUCCT|1", true, 7},
      {"no length: default size - 1",
       "HTTP/1.0 200 OK\r\n\r\n" + std::string(30000, 'a'), true, kDefaultResponseSize - 1},
      {"no length, short", "HTTP/1.0 200 OK\r\n\r\nSUCCT|2", true, 7},
      {"length 0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\nSUCCT|1", false, 0},
      {"no body byte", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", false, 0},
      {"body shorter than its length", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nSUCCT|1", false, 0},
      {"length near 2^32", "HTTP/1.0 200 OK\r\nContent-Length: 4294967295\r\n\r\nSUCCT|1", false, 0},
      {"length 2^32", "HTTP/1.0 200 OK\r\nContent-Length: 4294967296\r\n\r\nSUCCT|1", false, 0},
      {"length above the cap", "HTTP/1.0 200 OK\r\nContent-Length: 65537\r\n\r\n" + std::string(65537, 'b'), false, 0},
      {"length at the cap", "HTTP/1.0 200 OK\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b'), true, 65536},
      {"negative length", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nSUCCT|1", false, 0},
      {"404 with a body is an answer", "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", true, 9},
      {"404 without a body", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, 0},
      {"no HTTP at all", "garbage\r\n\r\n", false, 0},
  };
  for (const auto& c : cases) {
    server.SetRaw("/bounds", c.raw);
    // A non-empty start value shows that a failed request empties the output and does not leave
    // old text in place.
    std::string text = "stale";
    EXPECT_EQ(PostRequest(url, kDefaultResponseSize, "20200503", &text), c.ok) << c.what;
    if (c.ok) EXPECT_EQ(text.size(), c.textLength) << c.what;
    else EXPECT_EQ(text, "") << c.what;
  }
}

TEST_F(WebTest, PublicAddressTexts) {
  const std::string path = "/appprocess/public_ip.php";
  server.SetReply(path, 200, "SUCCT|203.0.113.7");
  EXPECT_EQ(GetPublicAddressText(), "   이 PC의 공인 아이피 주소 : 203.0.113.7          ");
  EXPECT_TRUE(IsWebServiceReachable());
  ASSERT_EQ(server.CountFor(path), 1u);
  EXPECT_EQ(server.Requests()[0].body, "i=1");

  // Two characters before "<" and two after ">": cut to "<SUCCT|…>", whose first field is not SUCCT.
  server.SetReply(path, 200, "ab<SUCCT|203.0.113.7>cd");
  EXPECT_EQ(GetPublicAddressText(), "공인 아이피를 가져오지 못했습니다.\n서버(인터넷)의 응답이 올바르지 않습니다.");

  // The explicit size of 8 keeps the NUL and the seven letters after it. Built from the literal
  // alone, the string would end at the NUL and the body would have no bytes, which counts as no
  // answer and gives an error text.
  server.SetReply(path, 200, std::string("\0ignored", 8));  // a body whose text is empty
  EXPECT_EQ(GetPublicAddressText(), "");

  // No answer: the flag stays as it was.
  RefusingLoopbackPort refusing;
  PointAt("127.0.0.1", "127.0.0.1", refusing.Port());
  // The failed query is run once with the flag true and once with it false, since one run could
  // not tell an untouched flag from one that was set to that value. CheckForUpdate differs here:
  // its failure clears the flag.
  SetWebServiceReachable(true);
  EXPECT_EQ(GetPublicAddressText(), "공인 아이피를 가져오지 못했습니다.\n서버(인터넷)에 연결할 수 없습니다.");
  EXPECT_TRUE(IsWebServiceReachable());
  SetWebServiceReachable(false);
  GetPublicAddressText();
  EXPECT_FALSE(IsWebServiceReachable());
}

// In the second half the host still names the address our server listens on and only the probe
// address changes. A probe that used the host by mistake would therefore succeed and fail the
// test.
TEST_F(WebTest, ProbeConnectsToTheProbeAddressOnly) {
  EXPECT_TRUE(ProbeWebService());
  EXPECT_TRUE(IsWebServiceReachable());
  EXPECT_TRUE(server.Requests().empty());  // a connect, no request

  // Nothing listens on 127.0.0.2 (our server is bound to 127.0.0.1 only): refused at once.
  PointAt("127.0.0.1", "127.0.0.2", server.Port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ProbeWebService());
  // A refusal has to be reported at once; waiting out the time limit would also return false, so
  // the elapsed time is checked too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kProbeTimeoutMs));
  EXPECT_FALSE(IsWebServiceReachable());
}

TEST_F(WebTest, ProxyFromTheEnvironmentCarriesTheRequests) {
  // Our server acts as the proxy: it gets the absolute URL of a host that only it knows.
  PointAt("update.kelvara.example", "127.0.0.1", 80);
  server.SetReply("http://update.kelvara.example/appprocess/public_ip.php", 200, "SUCCT|192.0.2.44");
  // Set only now because SetUp removes the proxy variables. A client sends a proxy the full URL in
  // its request line, which is why the reply above is registered under a URL and not a path.
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(server.Port())).c_str(), 1);
  PublicAddress result = QueryPublicAddress();
  // The environment belongs to the whole process, so the variable is removed before the first
  // check that could end the test early.
  unsetenv("http_proxy");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.address, "192.0.2.44");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].headers.at("authclientid"), "20200503");  // the built-in client id
}

// Builds a listener that never accepts, fills its queue, and measures how long the probe waits for
// a connection that does not complete.
TEST_F(WebTest, ProbeGivesUpAfterItsTimeLimit) {
  // A listener whose accept queue is full drops further connection requests: the connect hangs.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port makes bind pick a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Overwrites addr with the port that was picked. This must come before the fillers connect to
  // addr and before PointAt reads the port from it.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that connect returns immediately even for the fillers that find the queue
    // full.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  ::usleep(200000);
  PointAt("127.0.0.1", "127.0.0.1", ntohs(addr.sin_port));
  auto start = std::chrono::steady_clock::now();
  bool reached = ProbeWebService();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The sockets are closed before the checks because GTEST_SKIP returns from the test.
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  if (reached) GTEST_SKIP() << "this kernel accepted a connection past a full queue";
  // The 50 ms allowance covers timers that fire slightly early.
  EXPECT_GE(elapsed, std::chrono::milliseconds(kProbeTimeoutMs - 50));
  EXPECT_LT(elapsed, std::chrono::milliseconds(kProbeTimeoutMs + 3000));  // one attempt only
  EXPECT_FALSE(IsWebServiceReachable());
}

// Covers the values just outside the range 1 to 65535, and the largest DWORD. Cut to 16 bits,
// 65536 would become 0 and 0xFFFFFFFF would become the valid-looking 65535. A rejected port is
// left out of the URL, which then means HTTP's default port 80. SetDwordSetting is used because
// PointAt takes a uint16_t and could not carry these values.
TEST_F(WebTest, PortSettingIsValidated) {
  for (uint32_t bad : {0u, 65536u, 0xFFFFFFFFu}) {
    SetDwordSetting("WebPort", bad);
    EXPECT_EQ(ServiceUrl("/p"), "http://127.0.0.1/p") << bad;
  }
  SetDwordSetting("WebPort", 8080);
  EXPECT_EQ(ServiceUrl("/p"), "http://127.0.0.1:8080/p");
}

class WebTimeTest : public WebTest {
 protected:
  const std::string path = "/appprocess/check_time.php";
};

// Moves the tick instead of waiting and tells a cached time from a fresh one by the origin and the
// request count.
TEST_F(WebTimeTest, ServerTimeIsCachedForTwelveHours) {
  server.SetReply(path, 200, "SUCCT|2024/03/01/12/00/00");
  // The clock asks the server only while this flag is true.
  SetWebServiceReachable(true);
  TimeOrigin origin;
  SystemTime t = web::GetTrustedTime(&origin);
  EXPECT_EQ(origin, TimeOrigin::Server);
  EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
            std::vector<int>({2024, 3, 1, 12, 0, 0}));
  ASSERT_EQ(server.CountFor(path), 1u);
  EXPECT_EQ(server.Requests()[0].body, "t=1");

  SystemTime base = t;
  AdvanceTickForTesting(11LL * 3600 * 1000);  // 11 hours later: from the cache, no request
  t = web::GetTrustedTime(&origin);
  EXPECT_EQ(origin, TimeOrigin::Cache);
  // The cached time moves on with the tick: 12:00:00 plus 11 hours reads 23:00:00. Two seconds are
  // allowed for real time passing during the test and for rounding.
  EXPECT_NEAR(SecondsOf(t) - SecondsOf(base), 11 * 3600, 2);
  EXPECT_EQ(server.CountFor(path), 1u);

  // In total 43,200,001 ms since the first answer. The cache hit at 11 hours must not renew the
  // period; if it did, the time would be only an hour old here and no second request would be
  // sent.
  AdvanceTickForTesting(3600LL * 1000 + 1);  // 12 hours and 1 ms: asked again
  server.SetReply(path, 200, "SUCCT|2024/03/02/00/00/05");
  t = web::GetTrustedTime(&origin);
  EXPECT_EQ(origin, TimeOrigin::Server);
  EXPECT_EQ(t.day, 2);
  EXPECT_EQ(t.second, 5);
  EXPECT_EQ(server.CountFor(path), 2u);
}

// The 32-bit millisecond tick starts again from 0 after about 49.7 days. A tick below the stored
// one says nothing reliable about the age of the cached time, so the server has to be asked again.
TEST_F(WebTimeTest, WrappedTickDoesNotUseTheCache) {
  server.SetReply(path, 200, "SUCCT|2024/03/01/12/00/00");
  SetWebServiceReachable(true);
  web::GetTrustedTime();
  ASSERT_EQ(server.CountFor(path), 1u);
  uint32_t stored = TickCount();
  // With a stored tick of 5000 the advance is 4294962306, and the sum, 2^32 + 10, reads as 10 in
  // 32 bits.
  AdvanceTickForTesting(static_cast<int64_t>(0x100000000ULL - stored) + 10);  // the tick wraps round to ~10
  ASSERT_LT(TickCount(), stored);
  TimeOrigin origin;
  web::GetTrustedTime(&origin);
  EXPECT_EQ(origin, TimeOrigin::Server);
  EXPECT_EQ(server.CountFor(path), 2u);
}

// Each body arrives as a proper HTTP answer but holds no usable time; 30 February, for one, has
// the right form and no such day. The clock then returns local time, while the flag stays true
// because the service did answer.
TEST_F(WebTimeTest, InvalidOrMissingServerTimeFallsBackToTheLocalClock) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"2021/02/30", "SUCCT|2021/02/30/10/00/00"},
      {"wrong marker", "SUCCV|2024/03/01/12/00/00"},
      {"five numbers", "SUCCT|2024/03/01/12/00"},
      {"html", "<html>SUCCT|2024/03/01/12/00/00</html>"},
  };
  for (const auto& c : cases) {
    server.SetReply(path, 200, c.body);
    SetWebServiceReachable(true);
    TimeOrigin origin;
    // Read just before the call, so the two local times differ only by the duration of the
    // request, for which 2 seconds are allowed.
    SystemTime local = LocalSystemTime();
    SystemTime t = web::GetTrustedTime(&origin);
    EXPECT_EQ(origin, TimeOrigin::Local) << c.what;
    EXPECT_NEAR(SecondsOf(t), SecondsOf(local), 2) << c.what;
    EXPECT_TRUE(IsWebServiceReachable()) << c.what;
  }
  // The invalid answers filled no cache: every call asked again.
  EXPECT_EQ(server.CountFor(path), std::size(cases));
}

// First the flag is false and a valid reply is waiting, so a count of 0 shows that no request was
// tried. Then the flag is true but the port refuses, so the request fails, local time is returned
// and the flag goes down for later calls.
TEST_F(WebTimeTest, UnreachableServiceIsNotAsked) {
  server.SetReply(path, 200, "SUCCT|2024/03/01/12/00/00");
  TimeOrigin origin;
  web::GetTrustedTime(&origin);  // the flag starts false
  EXPECT_EQ(origin, TimeOrigin::Local);
  EXPECT_EQ(server.CountFor(path), 0u);

  RefusingLoopbackPort refusing;
  PointAt("127.0.0.1", "127.0.0.1", refusing.Port());
  SetWebServiceReachable(true);
  web::GetTrustedTime(&origin);  // a failed request clears the flag
  EXPECT_EQ(origin, TimeOrigin::Local);
  EXPECT_FALSE(IsWebServiceReachable());
}

TEST_F(WebTimeTest, InstalledSourceFeedsTheProcessClock) {
  server.SetReply(path, 200, "SUCCT|2031/07/04/08/09/10");
  SetWebServiceReachable(true);
  InstallTrustedTimeSource();
  // The qualified name matters: this is the process-wide clock, which reaches the web service only
  // through the installed source, and not web::GetTrustedTime.
  SystemTime t = kelvara::GetTrustedTime();  // what secure-volume headers take their time from
  // The source is process-wide, so an empty one is put back before the checks, and later tests do
  // not take their time from this server.
  SetTrustedTimeSource({});
  EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
            std::vector<int>({2031, 7, 4, 8, 9, 10}));
}

}  // namespace
}  // namespace kelvara::testing
