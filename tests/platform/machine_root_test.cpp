// The machine root is its owner's: its folders are 0700, the hive and the disk images 0600, so
// other users of the machine cannot copy encrypted volumes or settings for offline guessing; and
// a root that others may write to (they could swap its settings, disks or sockets) is refused.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "machine_root_fixture.h"
#include "platform/mount_backends.h"
#include "platform/registry_hive.h"
#include "platform/virtual_disk.h"

namespace kelvara::testing {
namespace {

class MachineRootModeTest : public MachineRootTest {};

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(MachineRootModeTest, FilesAreTheOwnersOnly) {
  uint32_t disk = AddVirtualDisk(16 << 20, 512, true);
  auto reg = RunKelvaractl({"reg", "add", "HKLM\\SOFTWARE\\NORVEX\\KELVARA", "/v", "ListenPort", "/t", "REG_DWORD",
                            "/d", "20001", "/f"});
  ASSERT_EQ(reg.exitCode, 0) << reg.err;
  VirtualDisks disks(Machine());
  for (const auto& file : {Machine().RegistryFile(), disks.ImagePath(disk)}) EXPECT_EQ(ModeOf(file), 0600u) << file;
  for (const auto& entry : std::filesystem::directory_iterator(Machine().DisksDir()))
    if (entry.is_regular_file()) { EXPECT_EQ(ModeOf(entry.path()) & 077, 0u) << entry.path(); }
  for (const auto& folder : {Machine().Path(), Machine().WindowsDir(), Machine().SystemDir(), Machine().DriversDir(),
                             Machine().DisksDir(), Machine().DrivesDir(), Machine().RunDir(), Machine().TempDir()})
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;

  // Another user gets nothing out of it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    bool read = ::access(disks.ImagePath(disk).c_str(), R_OK) == 0 ||
                ::access(Machine().RegistryFile().c_str(), R_OK) == 0;
    ::_exit(read ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (::geteuid() == 0) { EXPECT_EQ(WEXITSTATUS(status), 0) << "uid 65534 can read the disk image or the hive"; }
}

TEST_F(MachineRootModeTest, ARootOthersMayWriteIsRefused) {
  struct Case {
    mode_t mode;
    bool refused;
  } cases[] = {{0700, false}, {0750, false}, {0755, false}, {0770, true}, {0777, true}, {01777, true}, {0702, true}};
  ASSERT_EQ(RunKelvaractl({"reg", "add", "HKLM\\SOFTWARE\\NORVEX", "/f"}).exitCode, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(RootPath().c_str(), c.mode), 0);
    EXPECT_EQ(Machine().CheckPrivate(), c.refused ? ERROR_ACCESS_DENIED : ERROR_SUCCESS);
    std::shared_ptr<RegistryHive> hive;
    EXPECT_EQ(RegistryHive::OpenMachine(&hive) == ERROR_SUCCESS, !c.refused);
    auto r = RunKelvaractl({"reg", "query", "HKLM\\SOFTWARE\\NORVEX"});
    EXPECT_EQ(r.exitCode != 0, c.refused) << r.out << r.err;
    if (c.refused) { EXPECT_NE(r.err.find("may be written by other users"), std::string::npos) << r.err; }
  }
  ::chmod(RootPath().c_str(), 0700);
}

// Removing a root never reaches into a file system still mounted in it (a letter left served by
// a helper): it is detached first, its files stay, and nothing of the root is left behind.
TEST(MachineRootRemovalTest, WhatIsStillMountedInsideIsDetachedNotEmptied) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  char tmpl[] = "/tmp/kelvara-removal-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl, letter = root / "drives" / "D", outside = root.string() + "-outside";
  std::filesystem::create_directories(letter);
  std::filesystem::create_directories(outside);
  // A file system that lives on after the root: a bind of a folder outside it.
  std::ofstream(outside / "kept.txt") << "still here";
  ASSERT_EQ(::mount(outside.c_str(), letter.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_TRUE(IsMountPoint(letter));
  RemoveMachineRootTree(root);
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_FALSE(IsMountPoint(letter));
  EXPECT_TRUE(std::filesystem::exists(outside / "kept.txt")) << "the removal emptied the mounted file system";
  std::filesystem::remove_all(outside);
}

}  // namespace
}  // namespace kelvara::testing
