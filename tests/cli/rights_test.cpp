// kelvaractl run by a user without the rights a command needs: it says in one line what is
// missing before it changes anything. The commands run as "nobody" through runuser (the tests run
// as root, here and in CI).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "machine_root_fixture.h"

namespace kelvara::testing {
namespace {

constexpr uid_t kNobody = 65534;

class RightsTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "running a command as another user needs root";
    if (!HaveTool("runuser")) GTEST_SKIP() << "runuser (util-linux) is not installed";
    // nobody may pass through the test's folder to a machine root of its own.
    std::filesystem::permissions(RootPath(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    nobodyRoot_ = RootPath() / "nobody";
    std::filesystem::create_directories(nobodyRoot_);
    ASSERT_EQ(chown(nobodyRoot_.c_str(), kNobody, kNobody), 0);
  }
  ProcessResult AsNobody(const std::filesystem::path& root, const std::vector<std::string>& args,
                         const std::string& input = "") {
    std::vector<std::string> argv{"runuser", "-u", "nobody", "--", BuildPath("src/cli/kelvaractl").string(),
                                  "--root", root.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, input);
  }
  std::filesystem::path nobodyRoot_;
};

TEST_F(RightsTest, CommandsThatMountSayWhatIsMissingBeforeTheyWrite) {
  if (RunProcess({"runuser", "-u", "nobody", "--", "test", "-r", "/dev/fuse", "-a", "-w", "/dev/fuse"}).exitCode == 0)
    GTEST_SKIP() << "nobody may use /dev/fuse on this machine";
  ASSERT_EQ(AsNobody(nobodyRoot_, {"init", "0", "--mbr", "--yes"}).exitCode, 0);
  auto before = AsNobody(nobodyRoot_, {"list", "--json"});
  ASSERT_EQ(before.exitCode, 0) << before.err;

  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"create", "0", "--size", "20", "--secure", "--password-stdin"}, "create --secure needs root or access to /dev/fuse"},
      {{"login", "0:#1", "--password-stdin"}, "login needs root or access to /dev/fuse"},
      {{"mount", "0:1M", "--password-stdin"}, "mount needs root or access to /dev/fuse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = AsNobody(nobodyRoot_, c.args, "pass#word1\n");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line:\n" << r.err;
  }
  EXPECT_EQ(AsNobody(nobodyRoot_, {"list", "--json"}).out, before.out) << "a refused command changed the disk";
}

TEST_F(RightsTest, AMachineRootOfAnotherUserIsNamedWithItsOwner) {
  auto r = AsNobody(RootPath(), {"list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the machine root " + RootPath().string() + " belongs to root; nobody cannot write it"),
            std::string::npos) << r.err;
}

}  // namespace
}  // namespace kelvara::testing
