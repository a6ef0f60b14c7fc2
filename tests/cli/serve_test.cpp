// kelvaractl serve in the background, as an administrator starts it: the command returns only once
// the server listens (and says where) or has failed (and says why); --status and --stop find the
// server of the machine root. Two machine roots on one port are two real servers competing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "machine_root_fixture.h"

namespace kelvara::testing {
namespace {

// A port nobody listens on at the moment.
uint16_t FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool Accepts(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return connected;
}

class ServeTest : public MachineRootTest {
 protected:
  void TearDown() override {
    for (const auto& root : roots_) RunKelvaractlOn(root, {"serve", "--stop"});
    MachineRootTest::TearDown();
  }
  // kelvaractl on a machine root of its own below the test's root, with a server password set.
  std::filesystem::path NewRoot(const std::string& name) {
    auto root = RootPath() / name;
    roots_.push_back(root);
    EXPECT_EQ(RunKelvaractlOn(root, {"serve", "--set-password", "--password-stdin"}, "srv-pass1\n\n").exitCode, 0);
    return root;
  }
  ProcessResult RunKelvaractlOn(const std::filesystem::path& root, const std::vector<std::string>& args,
                                const std::string& input = "") {
    std::vector<std::string> argv{BuildPath("src/cli/kelvaractl").string(), "--root", root.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, input);
  }
  std::vector<std::filesystem::path> roots_;
};

TEST_F(ServeTest, ReturnsOnlyOnceTheServerListensOrHasFailed) {
  const uint16_t port = FreePort();
  const std::string portText = std::to_string(port);

  auto none = RunKelvaractl({"serve", "--port", portText, "--listen", "127.0.0.1"});
  EXPECT_EQ(none.exitCode, 1) << none.out;
  EXPECT_NE(none.err.find("no usable server password is set"), std::string::npos) << none.err;

  auto first = NewRoot("first"), second = NewRoot("second");
  auto started = RunKelvaractlOn(first, {"serve", "--port", portText, "--listen", "127.0.0.1"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  EXPECT_NE(started.out.find("server listening on 127.0.0.1:" + portText), std::string::npos) << started.out;
  EXPECT_TRUE(Accepts(port)) << "the command returned before the server listened";

  // The port is taken by the first server: the second one fails, and its start says so.
  auto taken = RunKelvaractlOn(second, {"serve", "--port", portText, "--listen", "127.0.0.1"});
  EXPECT_EQ(taken.exitCode, 1) << taken.out;
  EXPECT_NE(taken.err.find("(error 10048"), std::string::npos) << taken.err;
  EXPECT_EQ(RunKelvaractlOn(second, {"serve", "--status"}).exitCode, 1);

  // A second start on the same root is refused before anything starts.
  auto again = RunKelvaractlOn(first, {"serve", "--port", std::to_string(FreePort())});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("a server runs already"), std::string::npos) << again.err;

  auto status = RunKelvaractlOn(first, {"serve", "--status", "--json"});
  ASSERT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("\"address\":\"127.0.0.1\",\"port\":" + portText + ",\"clients\":0"), std::string::npos)
      << status.out;
  auto table = RunKelvaractlOn(first, {"serve", "--status"});
  EXPECT_NE(table.out.find("CLIENTS"), std::string::npos) << table.out;

  auto stopped = RunKelvaractlOn(first, {"serve", "--stop"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_FALSE(Accepts(port)) << "the server still listens after --stop";
  EXPECT_EQ(RunKelvaractlOn(first, {"serve", "--status"}).exitCode, 1);
  EXPECT_EQ(RunKelvaractlOn(first, {"serve", "--stop"}).exitCode, 1);
  // The port is free again: the second root's server starts now.
  EXPECT_EQ(RunKelvaractlOn(second, {"serve", "--port", portText, "--listen", "127.0.0.1"}).exitCode, 0);
}

TEST_F(ServeTest, RefusesAnAddressThatIsNotIPv4) {
  for (const char* bad : {"localhost", "300.1.1.1", "::1"}) {
    auto r = RunKelvaractl({"serve", "--listen", bad});
    EXPECT_EQ(r.exitCode, 2) << bad;
    EXPECT_NE(r.err.find("--listen"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kelvara::testing
