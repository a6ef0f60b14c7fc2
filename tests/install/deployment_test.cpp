// The copy helpers, the working folder's checks and the deployment of the built cabinet, on a
// fresh machine root per case; gcab lists the cabinet as the outside check of its members.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "driverctl/driver_binding.h"
#include "install/deployment.h"
#include "install/deployment_internal.h"
#include "machine_root_fixture.h"
#include "platform/file_version.h"

namespace kelvara {
namespace {

using install::DeployResult;
using testing::BuildPath;
using testing::ReadBinaryFile;
using testing::ReadTextFile;
using testing::DriverMountUnavailable;
using testing::HaveTool;
using testing::RunKelvaractl;
using testing::RunProcess;

// Exercises deployment from its parts up to the whole: the copy and folder helpers, the checks on
// the working folder, then unpacking a cabinet, verifying its members against recorded digests and
// placing libraries and drivers. Outcomes are judged by the files left behind, with bytes, modes
// and folder listings compared, as well as by the returned error. The cases share the paths
// working_ and drivers_; DeployPackage gets both explicitly, after PrepareWorkingFolder has made
// the first, while DeployEmbeddedPackage and kelvaractl find them on their own. The last case runs
// the tool end to end and needs a machine that can mount the driver.
void WriteText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}
// Lists one level only and yields bare names, so a test can compare a folder's whole contents and
// notice leftovers. A folder that does not exist makes the iterator throw.
std::set<std::string> Listing(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}
// lstat looks at a symbolic link itself instead of its target. The mask keeps the setuid, setgid
// and sticky bits along with the permissions, so a comparison with 0700 rules those out as well.
// If lstat fails, the expectation reports it and the zeroed struct gives mode 0.
mode_t Mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Relative to the build tree; BuildPath turns it into a full path where it is used.
const std::filesystem::path kBuiltCabinet = "src/install/cabinet/Norvault.cab";
const std::filesystem::path kBuiltDigests = "src/install/cabinet/Norvault.sha256";
// Exact names, case included, as gcab prints them; a missing one fails the cabinet test.
const std::set<std::string> kRequiredMembers = {"Lockbox.DLL",   "LockboxNI.DLL",   "Lockbox.sys",
                                                "Lockbox-x64.sys", "LockboxNI.sys", "LockboxNI-x64.sys"};
// Accepted when the cabinet has them and not missed when it does not, so a build without them
// still passes.
const std::set<std::string> kOptionalMembers = {"KelvaraShk.dll", "Chronar.dll"};

class DeploymentTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // SetUp only records the two paths; a case that needs the working folder has it made itself,
    // so the folder checks can start from nothing.
    working_ = Machine().WorkingDir();
    drivers_ = Machine().DriversDir();
  }
  // A copy of a small built program with the given version.
  std::filesystem::path Versioned(const std::string& name, const std::string& version) {
    auto file = RootPath() / name;
    // The stamping tool serves as the program to be stamped, by working on a copy of itself.
    // Overwriting is allowed because the table below asks for the same file name in row after row.
    std::filesystem::copy_file(BuildPath("src/platform/tools/kelvara-stamp-version"), file,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(RunProcess({BuildPath("src/platform/tools/kelvara-stamp-version").string(), file.string(), version}).exitCode, 0);
    return file;
  }
  std::filesystem::path working_, drivers_;
};

TEST_F(DeploymentTest, CopyIfNewerComparesFourNumbers) {
  struct Case {
    const char* source;       // version, or "" for an unversioned file
    const char* destination;
    // The return value does not tell whether a copy was made. It is false only where the
    // destination is newer, and true also for equal versions and where one side has no version,
    // though nothing is copied then.
    bool result;
    bool copied;
  } cases[] = {
      {"1.2.0.0", "1.10.0.0", false, false},  // numbers, not text
      {"1.10.0.0", "1.2.0.0", true, true},
      {"2.0.2020.503", "2.0.2020.502", true, true},
      {"2.0.2020.503", "2.0.2020.503", true, false},
      {"1.0.0.0", "", true, false},
      {"", "1.0.0.0", true, false},
  };
  // In the first row the second numbers decide, 2 against 10, so the source is older, although as
  // text "1.2" would sort after "1.10". In the third row the first three numbers tie and 503
  // against 502 brings the copy.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
    auto source = *c.source ? Versioned("source", c.source) : RootPath() / "source";
    if (!*c.source) WriteText(source, "no program");
    auto destination = *c.destination ? Versioned("destination", c.destination) : RootPath() / "destination";
    if (!*c.destination) WriteText(destination, "no program either");
    // Read before the call, so that a row without a copy can show the destination kept its exact
    // bytes.
    const auto before = ReadBinaryFile(destination);
    EXPECT_EQ(install::CopyIfNewer(source, destination), c.result);
    EXPECT_EQ(ReadBinaryFile(destination), c.copied ? ReadBinaryFile(source) : before);
  }
}

TEST_F(DeploymentTest, CopyFileReplacingReplacesAReadOnlyFileAndKeepsItRunnable) {
  auto source = BuildPath("src/platform/tools/kelvara-stamp-version");
  auto destination = RootPath() / "copy";
  WriteText(destination, "old contents that are longer than nothing");
  // Without write permission the old file cannot simply be opened and overwritten by an ordinary
  // user, yet the copy must succeed.
  ASSERT_EQ(::chmod(destination.c_str(), 0444), 0);
  ASSERT_TRUE(install::CopyFileReplacing(source, destination));
  EXPECT_EQ(ReadBinaryFile(destination), ReadBinaryFile(source));
  // The source's permissions carry over, less write access for group and others: a source of 0775
  // gives 0755, one of 0700 stays 0700.
  EXPECT_EQ(Mode(destination), 0755 & Mode(source));
  // A missing source must fail without leaving an empty destination behind.
  EXPECT_FALSE(install::CopyFileReplacing(RootPath() / "missing", RootPath() / "copy2"));
  EXPECT_FALSE(std::filesystem::exists(RootPath() / "copy2"));
}

TEST_F(DeploymentTest, CreateFolderTreeMakesTheMissingLevelsOnly) {
  auto tree = RootPath() / "a" / "b" / "c";
  std::filesystem::create_directories(tree);
  WriteText(tree / "keep", "x");
  // 0711 is an unusual mode, so a helper that reset existing levels to some default would show up
  // in the check below.
  for (auto level : {RootPath() / "a", RootPath() / "a" / "b", tree}) ASSERT_EQ(::chmod(level.c_str(), 0711), 0);
  struct stat before {};
  ASSERT_EQ(::stat(tree.c_str(), &before), 0);
  install::CreateFolderTree(tree);
  struct stat after {};
  ASSERT_EQ(::stat(tree.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The same inode shows that the folder was kept and not removed and made anew.
  EXPECT_EQ(after.st_ino, before.st_ino);
  for (auto level : {RootPath() / "a", RootPath() / "a" / "b", tree}) EXPECT_EQ(Mode(level), 0711u);
  EXPECT_EQ(Listing(tree), std::set<std::string>{"keep"});

  // Here "a" exists while "x" and "y" do not, so the helper has to start in the middle of the
  // path.
  install::CreateFolderTree(RootPath() / "a" / "x" / "y");
  EXPECT_TRUE(std::filesystem::is_directory(RootPath() / "a" / "x" / "y"));
  install::CreateFolderTree(install::InstallFolder());
  EXPECT_TRUE(std::filesystem::is_directory(Machine().ProgramFilesDir() / "NORVEX" / "Kelvara"));
  // The folder alone does not count as an installation; Kelvara.exe has to be in it, and its
  // content plays no part, as the single "x" shows.
  EXPECT_FALSE(install::IsInstalled());
  WriteText(install::InstallFolder() / "Kelvara.exe", "x");
  EXPECT_TRUE(install::IsInstalled());
}

TEST_F(DeploymentTest, WorkingFolderIsMadePrivate) {
  std::filesystem::path folder;
  ASSERT_EQ(install::PrepareWorkingFolder(&folder), ERROR_SUCCESS);
  EXPECT_EQ(folder, RootPath() / "temp" / "Norvault");
  // The folder handed out and the one other code asks for by WorkingFolderPath must be the same,
  // or libraries would be deployed in one place and looked for in another.
  EXPECT_EQ(folder, install::WorkingFolderPath());
  EXPECT_EQ(Mode(folder), 0700u);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Mode 0700 shuts out others only if the owner is the user who runs the program, so the owner is
  // checked too.
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// A working folder that others could have filled is never used: neither deployed into nor loaded.
TEST_F(DeploymentTest, UnsafeWorkingFolderIsRefused) {
  struct Case {
    const char* name;
    // Sets up the bad condition and returns an empty string, or returns why this machine cannot
    // produce it, which skips the row.
    std::string (*make)(const std::filesystem::path& folder, const std::filesystem::path& root);
    // Must occur in the error detail, so that a row refused for some different reason still fails.
    const char* reason;
  } cases[] = {
      {"writable by others", [](auto& f, auto&) { std::filesystem::create_directory(f); ::chmod(f.c_str(), 0777); return std::string(); }, "may be written"},
      {"writable by its group", [](auto& f, auto&) { std::filesystem::create_directory(f); ::chmod(f.c_str(), 0770); return std::string(); }, "may be written"},
      {"a symbolic link", [](auto& f, auto& r) { std::filesystem::create_directory(r / "elsewhere"); std::filesystem::create_directory_symlink(r / "elsewhere", f); return std::string(); }, "symbolic link"},
      {"owned by another user", [](auto& f, auto&) {
         if (::geteuid() != 0) return std::string("giving a folder to another user needs root");
         std::filesystem::create_directory(f);
         ::chmod(f.c_str(), 0700);
         return std::string(::chown(f.c_str(), 65534, 65534) == 0 ? "" : "chown failed");
       }, "owned by uid 65534"},
      {"in a temporary folder others may write to", [](auto& f, auto&) { ::chmod(f.parent_path().c_str(), 0777); return std::string(); }, "may be written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Undoes the previous row. On a symbolic link remove_all deletes only the link, and the error
    // code keeps an absent folder from throwing. The parent's mode is reset next, so that each
    // refusal comes from its own row.
    std::filesystem::remove_all(working_, ec);
    ::chmod(working_.parent_path().c_str(), 0755);
    if (std::string skip = c.make(working_, RootPath()); !skip.empty()) {
      std::cout << "[  SKIPPED ] case '" << c.name << "': " << skip << "\n";
      continue;
    }
    // symlink_status does not follow links, so the link of that row counts as existing by itself.
    // In the last row only the parent is altered and the folder is absent.
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(working_));
    const mode_t before = existed ? Mode(working_) : 0;
    std::string detail;
    EXPECT_EQ(install::PrepareWorkingFolder(nullptr, &detail), ERROR_ACCESS_DENIED);
    EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;
    // Deployment has to meet the same refusal on its own, without relying on the caller to have
    // prepared the folder first.
    DeployResult deployed = install::DeployEmbeddedPackage();
    EXPECT_EQ(deployed.error, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(deployed.detail.empty());
    // An empty path means there is no folder to load libraries from, so the refusal covers loading
    // as well as deploying.
    EXPECT_TRUE(driver::DriverBinding::LibraryFolder().empty());
    // A folder absent before must stay absent, and a refused one must not be deleted to make room
    // for a new one.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(working_)), existed);
    if (existed) {
      EXPECT_EQ(Mode(working_), before) << "a refused folder is left as it is";
    }
    // is_directory follows links, so for the link row this lists the target folder and shows that
    // nothing was written through the link.
    if (std::filesystem::is_directory(working_)) {
      EXPECT_TRUE(Listing(working_).empty()) << "nothing deployed into it";
    }
    EXPECT_TRUE(Listing(drivers_).empty()) << "nor into the drivers folder";
  }
}

TEST_F(DeploymentTest, BuiltCabinetHoldsTheTableMembers) {
  if (!HaveTool("gcab")) GTEST_SKIP() << "gcab is not installed";
  auto listed = RunProcess({"gcab", "--list", BuildPath(kBuiltCabinet).string()});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  std::set<std::string> members;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) members.insert(line);
  // Starts from the required names and adds an optional one only if it was listed. The equality
  // below then fails both on a missing required member and on a member in neither table.
  std::set<std::string> expected = kRequiredMembers;
  for (const auto& optional : kOptionalMembers)
    if (members.count(optional)) expected.insert(optional);
  EXPECT_EQ(members, expected);
  auto embedded = install::EmbeddedCabinet();
  EXPECT_EQ(std::vector<uint8_t>(embedded.begin(), embedded.end()), ReadBinaryFile(BuildPath(kBuiltCabinet)))
      << "the program carries the cabinet the build packed";

  // The digests it carries are those of the members: sha256sum checks them in the packing folder.
  EXPECT_EQ(std::string(install::EmbeddedCabinetDigests()), ReadTextFile(BuildPath(kBuiltDigests)));
  // With bash -c the arguments after the command become $0 and $1, here the members folder and the
  // digest file, so the paths need no quoting into the script. --strict also fails on malformed
  // lines in the digest file.
  auto checked = RunProcess({"bash", "-c", "cd \"$0\" && sha256sum --check --strict \"$1\"",
                             BuildPath("src/install/cabinet/members").string(), BuildPath(kBuiltDigests).string()});
  ASSERT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  std::set<std::string> digested;
  std::istringstream results(checked.out);
  // Cuts the last four characters, ": OK", off each line: "Lockbox.sys: OK" has 15 characters and
  // leaves the 11 of the name.
  for (std::string line; std::getline(results, line);)
    if (line.size() > 4 && line.ends_with(": OK")) digested.insert(line.substr(0, line.size() - 4));
  // sha256sum checks just the names its list holds, so this comparison is what catches a member
  // without a digest.
  EXPECT_EQ(digested, members) << checked.out;
}

TEST_F(DeploymentTest, DeployPlacesLibrariesAndDriversOfThisSystem) {
  ASSERT_EQ(install::PrepareWorkingFolder(nullptr), ERROR_SUCCESS);
  std::filesystem::create_directories(drivers_);
  // Old files are in place beforehand, the driver read-only, so the deployment has to replace them
  // and not merely fill empty folders.
  WriteText(drivers_ / "Norvault.sys", "an older driver");
  ASSERT_EQ(::chmod((drivers_ / "Norvault.sys").c_str(), 0444), 0);
  WriteText(working_ / "Norvault.dll", "an older library");

  const auto cabinet = ReadBinaryFile(BuildPath(kBuiltCabinet));
  DeployResult result = install::DeployPackage(cabinet, ReadTextFile(BuildPath(kBuiltDigests)), working_, drivers_);
  ASSERT_EQ(result.error, ERROR_SUCCESS) << result.detail;

  struct Placed {
    std::filesystem::path file;
    const char* built;
  } placed[] = {
      {working_ / "Norvault.dll", "src/driverctl/library/Norvault.dll"},
      {working_ / "NorvaultNI.dll", "src/driverctl/library/NorvaultNI.dll"},
      {drivers_ / "Norvault.sys", "src/driver/Norvault.sys"},
      {drivers_ / "NorvaultNI.sys", "src/driver/NorvaultNI.sys"},
  };
  for (const auto& p : placed) {
    SCOPED_TRACE(p.file);
    EXPECT_TRUE(ReadBinaryFile(p.file) == ReadBinaryFile(BuildPath(p.built))) << "byte for byte the built file";
    // Placed files get 0700 whatever was there before; the old driver's 0444 must not survive.
    EXPECT_EQ(Mode(p.file), 0700u);
  }
  std::set<std::string> libraries = {"Norvault.dll", "NorvaultNI.dll"};
  // Optional libraries are allowed for only where they were placed, as with the optional members
  // of the cabinet.
  for (const auto& optional : {"Norvaultsh.dll", "NorvaultTs.dll"})
    if (std::filesystem::exists(working_ / optional)) libraries.insert(optional);
  EXPECT_EQ(Listing(working_), libraries) << "no driver and no temporary file stays in the working folder";
  EXPECT_EQ(Listing(drivers_), (std::set<std::string>{"Norvault.sys", "NorvaultNI.sys"}));

  // Removal covers the libraries in the working folder, optional ones included, and must not reach
  // into the drivers folder.
  install::RemoveWorkingFolderLibraries(working_);
  EXPECT_TRUE(Listing(working_).empty());
  EXPECT_EQ(Listing(drivers_).size(), 2u) << "the drivers stay";
}

TEST_F(DeploymentTest, ThirtyTwoBitSystemGetsTheThirtyTwoBitDrivers) {
  std::filesystem::create_directories(working_);
  std::filesystem::create_directories(drivers_);
  // Each file's content is a tag plus its own name, so the text found after placing tells which
  // source it came from.
  for (const char* name : {"Norvault.sys", "NorvaultNI.sys"}) WriteText(working_ / name, std::string("32 ") + name);
  for (const char* name : {"Norvault-x64.sys", "NorvaultNI-x64.sys"}) WriteText(working_ / name, std::string("64 ") + name);
  WriteText(working_ / "NorvaultNI.dll", "library");
  // The last argument selects the system's width; calling the internal step with false tests the
  // 32-bit choice on a 64-bit machine too.
  DeployResult result = install::internal::PlaceDrivers(working_, drivers_, false);
  ASSERT_EQ(result.error, ERROR_SUCCESS) << result.detail;
  EXPECT_EQ(ReadTextFile(drivers_ / "Norvault.sys"), "32 Norvault.sys");
  EXPECT_EQ(ReadTextFile(drivers_ / "NorvaultNI.sys"), "32 NorvaultNI.sys");
  // The drivers not chosen are removed from the working folder as well, while the library stays.
  EXPECT_EQ(Listing(working_), std::set<std::string>{"NorvaultNI.dll"});
}

// Every broken cabinet fails with a reason and leaves the libraries and drivers as they were.
TEST_F(DeploymentTest, BrokenCabinetChangesNothing) {
  ASSERT_EQ(install::PrepareWorkingFolder(nullptr), ERROR_SUCCESS);
  const auto good = ReadBinaryFile(BuildPath(kBuiltCabinet));
  const std::string digests = ReadTextFile(BuildPath(kBuiltDigests));
  // More than 1 MiB guarantees that the cuts and the 64-byte damage below lie inside the data and
  // well apart: at 1,200,000 bytes the damage starts at 0, 400,000 and 800,000.
  ASSERT_GT(good.size(), 1u << 20);
  // 64 bytes flipped by one mask: sixteen words whose XOR-sum checksum stays what it was.
  auto flipped = [&](size_t offset) {
    auto bytes = good;
    // An even number of equal masks cancels under XOR, which is why the length is 64 and not, say,
    // 60: fifteen words would change the sum. With that sum unchanged, the damage has to be
    // noticed some other way, such as by the recorded digest.
    for (size_t i = offset; i < offset + 64; ++i) bytes[i] ^= 0x5A;
    return bytes;
  };
  // The intact cabinet with one member's recorded digest off by one digit.
  std::string wrongDigest = digests;
  // The two leading spaces and the newline pin the full name in sha256sum's format, so no other
  // member can match. The position found is the first space, one past the last digit of the
  // digest.
  size_t line = wrongDigest.find("  Lockbox.sys\n");
  ASSERT_NE(line, std::string::npos) << digests;
  // Picking '1' for a '0' and '0' for anything else makes certain that the digit changes.
  wrongDigest[line - 1] = wrongDigest[line - 1] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string digests;
  } cases[] = {
      {"empty", {}, digests},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 100), digests},
      {"cut in the middle", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
       digests},
      {"cut before the end", std::vector<uint8_t>(good.begin(), good.end() - 10), digests},
      {"signature broken", flipped(0), digests},
      {"data damaged", flipped(good.size() / 3), digests},
      {"data damaged further on", flipped(good.size() * 2 / 3), digests},
      {"a member not of its recorded digest", good, wrongDigest},
      {"no digests recorded", good, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each row, so that every row starts from known contents whatever the one
    // before did.
    WriteText(working_ / "Norvault.dll", "the library in place");
    WriteText(drivers_ / "NorvaultNI.sys", "the driver in place");
    DeployResult result = install::DeployPackage(c.bytes, c.digests, working_, drivers_);
    EXPECT_NE(result.error, ERROR_SUCCESS);
    EXPECT_FALSE(result.detail.empty());
    EXPECT_EQ(Listing(working_), std::set<std::string>{"Norvault.dll"}) << "no half-written file stays";
    // In the row with one wrong digest this library's own member is intact, so it stays only if
    // all members are verified before the first is put in place.
    EXPECT_EQ(ReadTextFile(working_ / "Norvault.dll"), "the library in place");
    EXPECT_EQ(ReadTextFile(drivers_ / "NorvaultNI.sys"), "the driver in place");
  }
}

// kelvaractl finds the libraries without --from: it deploys what it carries.
TEST_F(DeploymentTest, KelvaractlDeploysItsPackage) {
  // Expected to fail, but only after the libraries have been deployed; that side effect is what
  // this step is after.
  auto mounts = RunKelvaractl({"mounts"});
  EXPECT_EQ(mounts.exitCode, 1) << "no driver runs yet";
  EXPECT_TRUE(ReadBinaryFile(working_ / "NorvaultNI.dll") ==
              ReadBinaryFile(BuildPath("src/driverctl/library/NorvaultNI.dll")))
      << "a command that binds the libraries deployed them first";
  // Comes after the deployment check, so that part still runs on machines where the driver cannot
  // be mounted.
  if (auto why = DriverMountUnavailable(); !why.empty()) GTEST_SKIP() << why;

  auto start = RunKelvaractl({"driver", "start"});
  ASSERT_EQ(start.exitCode, 0) << start.err;
  EXPECT_NE(start.out.find("NorvaultNI 261, Norvault 260: running"), std::string::npos) << start.out;
  EXPECT_TRUE(ReadBinaryFile(drivers_ / "NorvaultNI.sys") == ReadBinaryFile(BuildPath("src/driver/NorvaultNI.sys")));
  // Kept as the reference for the second start: its output must come back unchanged, which a
  // restarted driver process would not give.
  auto status = RunKelvaractl({"driver", "status", "--json"});

  // Again while the drivers run from the drivers folder: the files are replaced, the drivers keep running.
  auto again = RunKelvaractl({"driver", "start"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(RunKelvaractl({"driver", "status", "--json"}).out, status.out) << "same processes, still running";
  // The same command that failed with 1 at the beginning now succeeds, so the libraries reach the
  // running drivers.
  EXPECT_EQ(RunKelvaractl({"mounts"}).exitCode, 0);
  EXPECT_EQ(RunKelvaractl({"driver", "stop"}).exitCode, 0);
}

}  // namespace
}  // namespace kelvara
