// kelvaractl web: the same services from the command line, against our own server.
#include <gtest/gtest.h>

#include "web_fixture.h"

namespace kelvara::testing {
namespace {

TEST_F(WebTest, CliUpdateCheck) {
  const std::string path = "/appprocessdisk/disk_check_version_remote.php";
  server.SetReply(path, 200, "SUCCV|2020050302|http://h/Kelvara.exe");
  auto r = RunKelvaractl({"web", "update"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "no update: build 2020050302 is current\n");

  // One build above the program's own 2020050302 counts as an update. The JSON "build" is still
  // the running build, not the offered one.
  server.SetReply(path, 200, "SUCCV|2020050303|http://h/Kelvara.exe");
  r = RunKelvaractl({"web", "update", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"build\":2020050302,\"update\":\"http://h/Kelvara.exe\"}\n");

  RefusingLoopbackPort refusing;
  // The refusing object has to outlive the runs below, since it keeps the port bound without a
  // listener.
  PointAt("127.0.0.1", "127.0.0.1", refusing.Port());
  r = RunKelvaractl({"web", "update"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot be reached"), std::string::npos) << r.err;
  // An unknown subcommand exits with 2, apart from the 1 of a request that failed.
  EXPECT_EQ(RunKelvaractl({"web", "upgrade"}).exitCode, 2);
}

TEST_F(WebTest, CliPublicAddressAndTime) {
  server.SetReply("/appprocess/public_ip.php", 200, "SUCCT|198.51.100.23");
  server.SetReply("/appprocess/check_time.php", 200, "SUCCT|2030/01/02/03/04/05");
  auto r = RunKelvaractl({"web", "public-ip", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"ok\":true,\"address\":\"198.51.100.23\""), std::string::npos) << r.out;

  r = RunKelvaractl({"web", "time"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "2030-01-02 03:04:05 (web service)\n");

  // Cutting keeps the angle brackets, so the first field is "<SUCCT" rather than "SUCCT" and the
  // answer is refused.
  server.SetReply("/appprocess/public_ip.php", 200, "ab<SUCCT|198.51.100.23>cd");
  r = RunKelvaractl({"web", "public-ip"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("응답이 올바르지 않습니다"), std::string::npos) << r.err;

  RefusingLoopbackPort refusing;
  PointAt("127.0.0.1", "127.0.0.1", refusing.Port());
  r = RunKelvaractl({"web", "time", "--json"});
  // Unlike the update check, the time command still succeeds without the service: it gives the
  // local clock and says so in "origin".
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"origin\":\"local\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kelvara::testing
