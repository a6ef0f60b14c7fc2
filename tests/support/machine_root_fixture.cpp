/*
 * Gives each test a throwaway machine root and the means to run programs against it. SetUp creates
 * the folder and points the process environment at it, and child processes inherit that
 * environment, so kelvaractl works on the same root as the code called inside the test. SetUp
 * therefore has to run before any program is started. RunProcess waits and collects the output,
 * while SpawnProcess only starts the program and leaves the waiting to its caller. The other
 * helpers find and copy built files, read files whole, and probe what the host supports so that
 * tests can skip.
 */
#include "machine_root_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/fuse_block_file.h"
#include "platform/mount_backends.h"
#include "platform/virtual_disk.h"

extern char** environ;

namespace kelvara::testing {

void MachineRootTest::SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvara-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
  // terminating zero.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  ASSERT_NE(mkdtemp(buf.data()), nullptr) << std::strerror(errno);
  // Set only after the folder exists: when mkdtemp fails, the ASSERT leaves SetUp with root_ empty
  // and TearDown has nothing to remove.
  root_ = buf.data();
  setenv("KELVARA_ROOT", root_.c_str(), 1);
  setenv("HOME", (root_ / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ / "home/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ / "home/.config").c_str(), 1);
  setenv("XDG_DESKTOP_DIR", (root_ / "home/Desktop").c_str(), 1);
  std::filesystem::create_directories(root_ / "home");
  ASSERT_TRUE(Machine().EnsureLayout());
}

void MachineRootTest::TearDown() {
  // Setting the variable to any value, even an empty one, keeps the folder for a look after the
  // test.
  if (root_.empty() || std::getenv("KELVARA_KEEP_TEST_ROOT")) return;
  RemoveMachineRootTree(root_);
}

uint32_t MachineRootTest::AddVirtualDisk(uint64_t sizeBytes, uint32_t bytesPerSector, bool removable) {
  VirtualDiskSpec spec;
  spec.sizeBytes = sizeBytes;
  spec.bytesPerSector = bytesPerSector;
  spec.removable = removable;
  spec.busType = removable ? kBusUsb : kBusSata;
  uint32_t number = 0;
  // A failure is recorded but does not stop the test, since ASSERT cannot be used in a function
  // that returns a value.
  WinError err = VirtualDisks(Machine()).Create(spec, -1, &number);
  EXPECT_EQ(err, ERROR_SUCCESS);
  return number;
}

pid_t SpawnProcess(const std::vector<std::string>& argv, const std::string& input, const std::filesystem::path& output,
                   const std::filesystem::path& errors) {
  int in[2];
  // O_CLOEXEC keeps both pipe ends out of the child, and the dup2 below gives it a copy of the
  // read end without that flag. If the child inherited the write end, it would never see the end
  // of its own input.
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  const std::string out = output.empty() ? "/dev/null" : output.string();
  const std::string err = errors.empty() ? "/dev/null" : errors.string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno; any failure becomes -1 for the
  // caller.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  [[maybe_unused]] ssize_t written = input.empty() ? 0 : write(in[1], input.data(), input.size());
  close(in[1]);
  return pid;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input) {
  ProcessResult result;
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed in the parent. As long as the parent held a write end of the
  // output pipes, its reads would never reach end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // A program that cannot be started leaves exitCode at -1 and puts the reason in err.
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    result.err = std::strerror(rc);
    return result;
  }
  size_t written = 0;
  int inFd = inPipe[1];
  // Without input the child gets end of file at once, and poll skips an entry whose descriptor is
  // negative.
  if (input.empty()) close(inFd), inFd = -1;
  // Both outputs are read as they come, so a child that fills one pipe does not stall while the
  // parent waits on the other.
  pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
  int open = 2;
  while (open > 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hangup can arrive with data still in the pipe, so it leads to a read as well; only a
      // read that returns nothing closes the descriptor.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char chunk[65536];
        ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) (i == 0 ? result.out : result.err).append(chunk, n);
        else { close(fds[i].fd); fds[i].fd = -1; --open; }
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += n;
      if (n < 0 || written == input.size()) { close(fds[2].fd); fds[2].fd = -1; }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal is reported as a shell does it: signal 9 gives 128 + 9 = 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::filesystem::path BuildPath(const std::string& relative) {
  const char* dir = std::getenv("KELVARA_BUILD_DIR");
  return std::filesystem::path(dir && *dir ? dir : ".") / relative;
}

ProcessResult RunKelvaractl(const std::vector<std::string>& args, const std::string& input) {
  // The path contains a slash, so the built program is run and PATH is not searched.
  std::vector<std::string> argv{BuildPath("src/cli/kelvaractl").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, input);
}

bool HaveTool(const std::string& name) {
  // The name is passed as $0 and not pasted into the script, so the shell does not parse it as
  // code. The shell is needed because command is built into it.
  return RunProcess({"sh", "-c", "command -v \"$0\" >/dev/null", name}).exitCode == 0;
}

long DirtyPages(const std::filesystem::path& file, uint64_t offset, uint64_t length) {
  // Both structs follow the layout the kernel's cachestat call expects, two and five 64-bit
  // fields, so their order must stay.
  struct Range {
    uint64_t offset, length;
  } range{offset, length};
  struct Counts {
    uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
  } counts{};
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  constexpr long kCachestat = 451;  // the same number on every architecture
  long rc = ::syscall(kCachestat, fd, &range, &counts, 0);
  ::close(fd);
  return rc == 0 ? static_cast<long>(counts.dirty) : -1;
}

bool WriteOutObservable(const std::filesystem::path& file, uint64_t offset, uint64_t length) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // The probe overwrites this range with 0x3C, so it must hold nothing the test still needs.
  std::vector<uint8_t> data(length, 0x3C);
  bool written = ::pwrite(fd, data.data(), length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
  long before = DirtyPages(file, offset, length);
  ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  // The flag above only starts the write-out and does not wait for it. Pages under way no longer
  // count as dirty, so the count can drop to 0 at once.
  long after = DirtyPages(file, offset, length);
  ::close(fd);
  // A count of -1 fails either comparison, so a kernel without the call gives false.
  return written && before > 0 && after == 0;
}

std::string DriverMountUnavailable() {
  if (::geteuid() != 0) return "mounting file systems needs root";
  std::string why;
  if (!FuseAvailable(&why)) return "FUSE is not usable here: " + why;
  return {};
}

bool CopyDriverPackage(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  for (const char* f : {"src/driver/NorvaultNI.sys", "src/driver/Norvault.sys", "src/driverctl/library/NorvaultNI.dll",
                        "src/driverctl/library/Norvault.dll"}) {
    const auto to = folder / std::filesystem::path(f).filename();
    // Files already in the folder are kept, so a test can put its own version of one there first.
    if (std::filesystem::exists(to)) continue;
    std::error_code ec;
    std::filesystem::copy_file(BuildPath(f), to, ec);
    if (ec) return false;
  }
  return true;
}

std::string ReadTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<uint8_t> ReadBinaryFile(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes;
  std::ifstream in(path, std::ios::binary);
  // The last read is usually short and fails the stream, but gcount still tells how much arrived.
  // A file of 70000 bytes gives 65536 and then 4464, and the next read gives 0 and ends the loop.
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0) bytes.insert(bytes.end(), block, block + in.gcount());
  return bytes;
}

}  // namespace kelvara::testing
