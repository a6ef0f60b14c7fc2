// kelvaractl disk remove: a virtual disk's image and description go, asked first; never while a
// volume of it is in use or while another program holds it, and never without --yes on a pipe.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "machine_root_fixture.h"
#include "platform/virtual_disk.h"

namespace kelvara::testing {
namespace {

class DiskRemoveTest : public MachineRootTest {};

TEST_F(DiskRemoveTest, RemovesOnlyWhenConfirmedAndNobodyHoldsTheDisk) {
  const uint32_t n = AddVirtualDisk(8u << 20);
  const std::string number = std::to_string(n);
  VirtualDisks disks(Machine());
  const auto image = disks.ImagePath(n), sidecar = disks.SidecarPath(n);

  // Another program with the image open (as the driver or a block window has it).
  int holder = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string says;  // on standard error
  } refused[] = {
      {{"disk", "remove", number}, 1, "not confirmed (no terminal; pass --yes)"},
      {{"disk", "remove", number, "--yes"}, 1, "cannot remove disk " + number + ": another program has it open"},
      {{"disk", "remove", "99", "--yes"}, 1, "disk 99 is not a virtual disk"},
      {{"disk", "remove"}, 2, "usage: kelvaractl disk remove N [--yes]"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : "no number");
    auto r = RunKelvaractl(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(image) && std::filesystem::exists(sidecar));
  }
  ::close(holder);

  auto removed = RunKelvaractl({"disk", "remove", number, "--yes"});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(removed.out, "disk " + number + " removed\n");
  EXPECT_FALSE(std::filesystem::exists(image));
  EXPECT_FALSE(std::filesystem::exists(sidecar));
  auto list = RunKelvaractl({"disk", "list"});
  EXPECT_EQ(list.out.find("\n" + number + " "), std::string::npos) << list.out;
}

}  // namespace
}  // namespace kelvara::testing
