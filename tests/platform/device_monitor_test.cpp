// The device monitor and the device-change broadcast: announcements reach every listening
// process of the root with the exact volume record; dead and hung listeners cost nothing beyond
// the budget; only well-formed datagrams of this user count; virtual disks and listed block
// devices coming and going are device-node changes; stop is prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libudev.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "machine_root_fixture.h"
#include "platform/device_broadcast.h"
#include "platform/device_monitor.h"
#include "platform/physical_drive.h"
#include "platform/registry_hive.h"
#include "platform/system_info.h"

namespace kelvara {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using DeviceMonitorTest = testing::MachineRootTest;
constexpr uint64_t kMiB = 1ull << 20;

// Collects a monitor's events for the test thread.
class Recorder {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder must outlive the
  // monitor that calls it. The tests declare it before the monitor, which makes it the later one
  // to be destroyed.
  DeviceMonitor::Callback Callback() {
    return [this](const DeviceChangeEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      changed_.notify_all();
    };
  }
  // Waits until at least count events arrived; returns all of them so far.
  std::vector<DeviceChangeEvent> WaitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    // The predicate is tested under the lock, so an event that came before the call counts and
    // none is missed between test and wait. On timeout the result is whatever has arrived, so
    // callers must check its size; it may also hold more than count.
    changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    return events_;
  }
  // Does not wait. Tests call it after a pause, to show that no event beyond the expected ones has
  // come.
  std::vector<DeviceChangeEvent> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Guards events_, which the monitor's callback fills while the test thread reads; both readers
  // return copies, so results can be used without the lock.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DeviceChangeEvent> events_;
};

sockaddr_un Address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the array, into a zeroed structure, keeps the path
  // terminated. The path must therefore fit in that space.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A socket bound at path (nobody reads it); -1 on failure.
int BindAt(const std::filesystem::path& path) {
  // Binding creates a file at the path, and closing the descriptor does not remove it. The tests
  // use this to leave a dead listener's socket behind.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = Address(path);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const void* data, size_t size) {
  // One write without a retry: a short write counts as failure.
  return ::write(fd, data, size) == static_cast<ssize_t>(size);
}

TEST_F(DeviceMonitorTest, ABroadcastReachesMonitorsInTwoProcessesWithTheExactRecord) {
  // The second process first, before this one runs any thread.
  int ready[2], result[2];
  // ready carries a single status byte from the child, and result carries the events it heard.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  // fork copies just the calling thread, so a lock held by another thread at that moment would
  // stay locked in the child for good.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Recorder recorder;
    DeviceMonitor monitor(Machine());
    // The parent broadcasts only after it has read R, because a listener that is not bound yet
    // would miss the announcement.
    char status = monitor.Start(recorder.Callback()) == ERROR_SUCCESS ? 'R' : 'F';
    WriteAll(ready[1], &status, 1);
    auto events = recorder.WaitFor(2, 10s);
    for (const auto& e : events) {
      // The event is packed back into the message structure so that the parent can compare raw
      // bytes. The magic field is not needed for the trip and carries the event's source instead.
      DeviceChangeMessage m;
      m.event = e.event;
      m.hasVolume = e.hasVolume ? 1 : 0;
      m.volume = e.volume;
      m.magic = static_cast<uint32_t>(e.source);
      WriteAll(result[1], &m, sizeof m);
    }
    // _exit runs no destructors, so the monitor has to be stopped explicitly to remove its socket.
    monitor.Stop();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(result[1]);
  char status = 0;
  // The parent has closed its copy of the write end, so if the child dies before reporting, this
  // read returns 0 instead of blocking.
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'R') << "the second process could not start its monitor";

  Recorder recorder;
  DeviceMonitor monitor(Machine());
  ASSERT_EQ(monitor.Start(recorder.Callback()), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(::stat(monitor.SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a monitor's socket is its owner's only";
  ASSERT_EQ(::stat(DeviceChangeFolder(Machine()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Bit 0 stands for A:, so bits 4 and 25 name E: and Z:. Two distant bits show that the mask
  // crosses whole.
  DeviceBroadcastVolume record = VolumeRecord((1u << 4) | (1u << 25), kVolumeFlagMedia);
  BroadcastReport report;
  ASSERT_EQ(BroadcastDeviceChange(Machine(), kDeviceRemoveComplete, &record, 1000, &report), ERROR_SUCCESS);
  // The two listeners are the child's monitor and the one in this process.
  EXPECT_EQ(report.delivered, 2u);
  EXPECT_EQ(report.timedOut, 0u);
  ASSERT_EQ(BroadcastDeviceChange(Machine(), kDeviceNodesChanged, nullptr, 1000, &report), ERROR_SUCCESS);
  EXPECT_EQ(report.delivered, 2u);

  // What the second process heard, byte for byte as the record went out.
  std::vector<DeviceChangeMessage> heard;
  // The loop below ends when the child exits, since that closes the last write end of the pipe.
  DeviceChangeMessage m;
  while (::read(result[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m)) heard.push_back(m);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].event, kDeviceRemoveComplete);
  ASSERT_EQ(heard[0].hasVolume, 1u);
  // The record as little-endian bytes: size 20, device type 2, four zero bytes, unit mask
  // 0x02000010 stored as 10 00 00 02, and the media flag 1 in the last four bytes.
  const uint8_t expected[20] = {20, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0x02, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&heard[0].volume, expected, sizeof expected), 0);
  EXPECT_EQ(heard[0].magic, static_cast<uint32_t>(DeviceEventSource::kAnnouncement));
  EXPECT_EQ(heard[1].event, kDeviceNodesChanged);
  EXPECT_EQ(heard[1].hasVolume, 0u);

  auto mine = recorder.WaitFor(2);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].event, kDeviceRemoveComplete);
  EXPECT_TRUE(mine[0].hasVolume);
  EXPECT_EQ(mine[0].volume.unitMask, (1u << 4) | (1u << 25));
  EXPECT_EQ(mine[0].volume.flags, kVolumeFlagMedia);
  EXPECT_EQ(mine[1].event, kDeviceNodesChanged);
  EXPECT_FALSE(mine[1].hasVolume);
}

TEST_F(DeviceMonitorTest, DeadAndHungListenersCostNoMoreThanTheBudget) {
  // No monitor has run yet in this root, so the folder must be made before sockets can be bound in
  // it.
  ASSERT_EQ(EnsureDeviceChangeFolder(Machine()), ERROR_SUCCESS);
  std::filesystem::path folder = DeviceChangeFolder(Machine());
  // A monitor that ended without removing its socket file.
  int dead = BindAt(folder / "monitor-1-dead.sock");
  ASSERT_GE(dead, 0);
  ::close(dead);
  // A listener that never reads.
  int hung = BindAt(folder / "monitor-2-hung.sock");
  ASSERT_GE(hung, 0);
  // Not a socket: never touched.
  std::ofstream(folder / "notes.sock") << "keep";

  Recorder recorder;
  DeviceMonitor monitor(Machine());
  ASSERT_EQ(monitor.Start(recorder.Callback()), ERROR_SUCCESS);

  BroadcastReport report;
  // With a budget of 0 nothing can be waited for. The dead socket must still be found and removed,
  // while the hung one, whose queue has room, keeps its file.
  ASSERT_EQ(BroadcastDeviceChange(Machine(), kDeviceNodesChanged, nullptr, 0, &report), ERROR_SUCCESS);
  EXPECT_EQ(report.staleRemoved, 1u);
  EXPECT_FALSE(std::filesystem::exists(folder / "monitor-1-dead.sock"));
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.sock"));
  EXPECT_TRUE(std::filesystem::exists(folder / "monitor-2-hung.sock"));

  // Fill the hung listener's queue.
  {
    int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr = Address(folder / "monitor-2-hung.sock");
    // The filler is connected straight to the hung socket, so the junk does not reach the
    // monitor's recorder.
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    DeviceChangeMessage junk;
    int queued = 0;
    // Sends without blocking until the kernel refuses because the queue is full; the cap keeps the
    // loop finite if that does not happen.
    while (queued < 100000 && ::send(filler, &junk, sizeof junk, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof junk))
      ++queued;
    // errno belongs to the send that ended the loop and must be read before close, which may
    // change it.
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "the hung listener's queue never filled";
    ::close(filler);
  }
  // Waiting for the first broadcast's event fixes the starting count, so the next arrival is event
  // number sends + 1.
  ASSERT_EQ(recorder.WaitFor(1).size(), 1u);
  const size_t sends = 1;

  DeviceBroadcastVolume record = VolumeRecord(1u << 6, 0);
  auto start = Clock::now();
  ASSERT_EQ(BroadcastDeviceChange(Machine(), kDeviceArrival, &record, 300, &report), ERROR_SUCCESS);
  // The budget is 300 ms. Returning well before it would mean the full queue was given up too
  // early; the upper bound leaves room for a slow machine.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(elapsed, 250) << "a full queue is waited for within the budget";
  EXPECT_LT(elapsed, 800) << "the whole broadcast keeps to its budget";
  // The monitor must get its copy although the hung listener uses up the budget.
  EXPECT_EQ(report.delivered, 1u);
  EXPECT_EQ(report.timedOut, 1u);
  auto events = recorder.WaitFor(sends + 1);
  ASSERT_EQ(events.size(), sends + 1);
  EXPECT_EQ(events.back().event, kDeviceArrival);
  EXPECT_EQ(events.back().volume.unitMask, 1u << 6);

  // Once it reads again, it is served within the budget.
  std::thread drain([hung] {
    // The delay lets the broadcast meet the full queue first, so the test covers waiting for space
    // and not just sending into a queue already emptied.
    std::this_thread::sleep_for(100ms);
    char buffer[64];
    // Each call takes one whole datagram even if it is longer than the buffer, and the loop ends
    // once the queue is empty. The content does not matter, just the space it frees.
    while (::recv(hung, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  });
  // The budget of 2000 ms is far above the 100 ms pause, so a timeout here would mean the freed
  // space went unnoticed.
  ASSERT_EQ(BroadcastDeviceChange(Machine(), kDeviceArrival, &record, 2000, &report), ERROR_SUCCESS);
  drain.join();
  EXPECT_EQ(report.delivered, 2u);
  EXPECT_EQ(report.timedOut, 0u);
  ::close(hung);
}

TEST_F(DeviceMonitorTest, OnlyWellFormedAnnouncementsOfThisUserCount) {
  Recorder recorder;
  DeviceMonitor monitor(Machine());
  ASSERT_EQ(monitor.Start(recorder.Callback()), ERROR_SUCCESS);
  // All datagrams but the last must be ignored. They share one receiving queue, which keeps their
  // order, so once the last one is heard the earlier ones have already been dealt with.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = Address(monitor.SocketPath());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The valid starting point: each bad case changes one thing in a copy of it, so a rejection can
  // be put down to that change.
  DeviceChangeMessage good;
  good.magic = kDeviceChangeMagic;
  good.event = kDeviceArrival;
  good.hasVolume = 1;
  good.volume = VolumeRecord(1u << 3, 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  auto bytesOf = [](DeviceChangeMessage m) {
    std::vector<uint8_t> b(sizeof m);
    std::memcpy(b.data(), &m, sizeof m);
    return b;
  };
  std::vector<Case> bad;
  {
    auto b = bytesOf(good);
    b.pop_back();
    bad.push_back({"one byte short", b});
    b = bytesOf(good);
    b.push_back(0);
    bad.push_back({"one byte long", b});
    DeviceChangeMessage m = good;
    m.magic ^= 1;
    bad.push_back({"wrong magic", bytesOf(m)});
    m = good, m.event = 0x8001;
    bad.push_back({"an event nobody sends", bytesOf(m)});
    m = good, m.volume.size = 19;
    bad.push_back({"record size 19", bytesOf(m)});
    m = good, m.volume.deviceType = 3;
    bad.push_back({"not a volume record", bytesOf(m)});
    // Bit 25 is Z:, so bit 26 is the first one without a drive letter.
    m = good, m.volume.unitMask = 1u << 26;
    bad.push_back({"a unit past Z:", bytesOf(m)});
    // The record's bytes are still filled in, so the flag contradicts them.
    m = good, m.hasVolume = 0;
    bad.push_back({"a record that is said to be absent", bytesOf(m)});
    m = good, m.hasVolume = 2;
    bad.push_back({"record flag 2", bytesOf(m)});
  }
  for (const auto& c : bad) {
    // Each case is tried twice: directly on the validator, which names the failing case, and
    // through the socket, which shows that the running monitor applies the same rules. The send
    // itself succeeds because the kernel does not look at the content.
    EXPECT_FALSE(ValidDeviceChangeMessage(c.bytes.data(), c.bytes.size())) << c.what;
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size())) << c.what;
  }
  if (::geteuid() == 0) {
    // The same good datagram from another user (on a socket connected before it gave up root).
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The groups must change first: once the user ids are no longer root's, the process may not
      // change its group ids.
      bool dropped = ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
      ::_exit(dropped && ::send(fd, &good, sizeof good, 0) == static_cast<ssize_t>(sizeof good) ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    // The child's success is confirmed so that the missing event means the datagram was refused
    // and not that it was never sent.
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the other user's send failed";
  }
  DeviceChangeMessage last = good;
  // Bit 5 differs from bit 3 in the valid datagram sent by the other user, so the one event heard
  // can be traced to this message.
  last.volume.unitMask = 1u << 5;
  ASSERT_EQ(::send(fd, &last, sizeof last, 0), static_cast<ssize_t>(sizeof last));
  ::close(fd);

  auto events = recorder.WaitFor(1);
  std::this_thread::sleep_for(200ms);  // anything wrongly accepted would have arrived before it
  events = recorder.Events();
  ASSERT_EQ(events.size(), 1u) << "only the last datagram is an announcement of this user";
  EXPECT_EQ(events[0].volume.unitMask, 1u << 5);
}

TEST_F(DeviceMonitorTest, TheChannelFolderStaysItsOwnersOnly) {
  std::filesystem::path folder = DeviceChangeFolder(Machine());
  ASSERT_EQ(EnsureDeviceChangeFolder(Machine()), ERROR_SUCCESS);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  // The second call meets an existing folder, opened to everyone by the chmod above, and must
  // restore 0700 instead of just accepting it.
  ASSERT_EQ(EnsureDeviceChangeFolder(Machine()), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a loose folder of this user is tightened";

  // A symbolic link in its place is refused by listeners and announcers alike.
  std::filesystem::remove(folder);
  std::filesystem::create_directories(RootPath() / "elsewhere");
  // The link's target belongs to the same user, so the refusals below are about the link itself
  // and not about who owns the folder behind it.
  std::filesystem::create_directory_symlink(RootPath() / "elsewhere", folder);
  DeviceMonitor monitor(Machine());
  EXPECT_EQ(monitor.Start([](const DeviceChangeEvent&) {}), ERROR_ACCESS_DENIED);
  EXPECT_EQ(BroadcastDeviceChange(Machine(), kDeviceNodesChanged, nullptr, 100), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(std::filesystem::is_empty(RootPath() / "elsewhere"));
  // Removes the link and not its target, leaving no channel folder for the next checks.
  std::filesystem::remove(folder);

  // No folder: nobody listens, which is no failure.
  BroadcastReport report;
  EXPECT_EQ(BroadcastDeviceChange(Machine(), kDeviceNodesChanged, nullptr, 100, &report), ERROR_SUCCESS);
  EXPECT_EQ(report.delivered, 0u);
  // An unknown event code is an error even while the folder is absent, when a valid one would
  // succeed with nobody to tell.
  EXPECT_EQ(BroadcastDeviceChange(Machine(), 0x1234, nullptr, 100), ERROR_INVALID_PARAMETER);

  // What follows gives the folder to another user, which needs root.
  if (::geteuid() != 0) return;
  // Another user's folder: nobody binds in it; root still announces while only its owner can
  // plant sockets there, and stops when anyone can.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  // File permissions would not stop root here, so the refusal has to come from the ownership
  // check.
  EXPECT_EQ(monitor.Start([](const DeviceChangeEvent&) {}), ERROR_ACCESS_DENIED);
  EXPECT_EQ(BroadcastDeviceChange(Machine(), kDeviceNodesChanged, nullptr, 100), ERROR_SUCCESS);
  // Mode 0733 lets everyone create files in the folder, so sockets in it need no longer be its
  // owner's.
  ASSERT_EQ(::chmod(folder.c_str(), 0733), 0);
  EXPECT_EQ(BroadcastDeviceChange(Machine(), kDeviceNodesChanged, nullptr, 100), ERROR_ACCESS_DENIED);
}

TEST_F(DeviceMonitorTest, VirtualDisksComingAndGoingAreDeviceNodeChanges) {
  // The first start of kelvaractl in a root makes its default disk: done before listening.
  auto list = testing::RunKelvaractl({"disk", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  Recorder recorder;
  DeviceMonitor monitor(Machine());
  ASSERT_EQ(monitor.Start(recorder.Callback()), ERROR_SUCCESS);
  ASSERT_TRUE(monitor.WatchesVirtualDisks());

  // total counts all events since the start, and the names are compared with the last disks.size()
  // of them: for total 7 and two disks, events 5 and 6. The names heard are sorted, so the
  // expected list must be given in sorted order.
  auto expectChanges = [&](size_t total, std::vector<std::string> disks, const char* step) {
    auto events = recorder.WaitFor(total);
    std::this_thread::sleep_for(300ms);  // a further event for the same step would come now
    events = recorder.Events();
    ASSERT_EQ(events.size(), total) << step;
    std::vector<std::string> heard;
    for (size_t i = total - disks.size(); i < total; ++i) {
      EXPECT_EQ(events[i].event, kDeviceNodesChanged) << step;
      heard.push_back(events[i].detail);
    }
    std::sort(heard.begin(), heard.end());  // files of one step may go in any order
    EXPECT_EQ(heard, disks) << step;
  };
  // The stricter check for steps on disk 5: one new event with no volume record, coming from the
  // virtual disk source.
  auto expectOneChange = [&](size_t total, const char* step) {
    auto events = recorder.WaitFor(total);
    std::this_thread::sleep_for(300ms);  // a second event for the same step would come now
    events = recorder.Events();
    ASSERT_EQ(events.size(), total) << step;
    EXPECT_EQ(events.back().event, kDeviceNodesChanged) << step;
    EXPECT_FALSE(events.back().hasVolume) << step;
    EXPECT_EQ(events.back().source, DeviceEventSource::kVirtualDisk) << step;
    EXPECT_EQ(events.back().detail, "disk5") << step;
  };
  auto add = testing::RunKelvaractl({"disk", "add", "--size", "16M", "--number", "5"});
  ASSERT_EQ(add.exitCode, 0) << add.err;
  expectOneChange(1, "disk add");
  auto detach = testing::RunKelvaractl({"disk", "detach", "5"});
  ASSERT_EQ(detach.exitCode, 0) << detach.err;
  expectOneChange(2, "disk detach");
  auto attach = testing::RunKelvaractl({"disk", "attach", "5"});
  ASSERT_EQ(attach.exitCode, 0) << attach.err;
  expectOneChange(3, "disk attach");

  // Writing to a disk is no device change.
  {
    std::unique_ptr<PhysicalDrive> drive;
    // No check follows the write directly. If it caused an event, the total of 4 expected after
    // the image is removed would come out as 5.
    ASSERT_EQ(PhysicalDrive::Open(5, kDriveReadWrite, &drive), ERROR_SUCCESS);
    std::vector<uint8_t> sector(512, 0xA5);
    ASSERT_EQ(drive->WriteExact(0, sector.data(), 512), ERROR_SUCCESS);
    ASSERT_EQ(drive->Flush(), ERROR_SUCCESS);
  }
  // Deletes the image without going through the tool, so the monitor has to notice the file itself
  // disappear.
  std::filesystem::remove(RootPath() / "disks" / "disk5.img");
  expectOneChange(4, "image removed");

  // The whole folder goes: every present disk with it; a folder made anew is watched again.
  ASSERT_EQ(testing::RunKelvaractl({"disk", "add", "--size", "16M", "--number", "6"}).exitCode, 0);
  expectChanges(5, {"disk6"}, "second disk added");
  std::filesystem::remove_all(RootPath() / "disks");
  // disk5 has already gone, so the default disk 0 and disk 6 are the ones left to report: 5 + 2 =
  // 7 events.
  expectChanges(7, {"disk0", "disk6"}, "folder removed");
  // The tool makes the folder again. A watch on the old folder ended with it, so this event
  // arrives only if the monitor has begun to watch the new one.
  ASSERT_EQ(testing::RunKelvaractl({"disk", "add", "--size", "16M", "--number", "7"}).exitCode, 0);
  expectChanges(8, {"disk7"}, "disk added to the new folder");
  EXPECT_TRUE(monitor.WatchesVirtualDisks());
}

TEST_F(DeviceMonitorTest, StopIsPromptAndTakesTheSocketAway) {
  Recorder recorder;
  // Held by pointer so that destruction can be triggered and timed separately below.
  auto monitor = std::make_unique<DeviceMonitor>(Machine());
  ASSERT_EQ(monitor->Start(recorder.Callback()), ERROR_SUCCESS);
  // A second start on a running monitor is refused, and the first keeps running.
  EXPECT_EQ(monitor->Start(recorder.Callback()), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(monitor->Running());
  std::string socket = monitor->SocketPath();
  ASSERT_TRUE(std::filesystem::exists(socket));

  auto start = Clock::now();
  monitor->Stop();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_LT(elapsed, 200);
  EXPECT_FALSE(monitor->Running());
  EXPECT_FALSE(std::filesystem::exists(socket));
  BroadcastReport report;
  ASSERT_EQ(BroadcastDeviceChange(Machine(), kDeviceNodesChanged, nullptr, 100, &report), ERROR_SUCCESS);
  // A staleRemoved of 0 matters here: Stop took its socket file away itself and did not leave it
  // for the next broadcast to clear.
  EXPECT_EQ(report.delivered + report.staleRemoved + report.timedOut, 0u);

  // Destruction stops as well, and a stopped monitor starts again.
  ASSERT_EQ(monitor->Start(recorder.Callback()), ERROR_SUCCESS);
  ASSERT_EQ(BroadcastDeviceChange(Machine(), kDeviceNodesChanged, nullptr, 100, &report), ERROR_SUCCESS);
  EXPECT_EQ(report.delivered, 1u);
  // This is the recorder's first event, since the broadcast made while the monitor was stopped
  // reached nobody.
  EXPECT_EQ(recorder.WaitFor(1).size(), 1u);
  start = Clock::now();
  monitor.reset();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 200);
  // The socket is gone after destruction, while the folder stays for later monitors.
  EXPECT_TRUE(std::filesystem::is_empty(DeviceChangeFolder(Machine())));
}

// The kernel's events for one block device, seen by the test's own netlink listener.
class KernelEvents {
 public:
  KernelEvents() {
    udev_ = udev_new();
    // The "kernel" source delivers events straight from the kernel, so no udev daemon has to be
    // running. The filter is added before receiving is enabled and lets whole disks through but
    // not partitions. If any step fails, monitor_ ends up null and Usable returns false.
    if (udev_) monitor_ = udev_monitor_new_from_netlink(udev_, "kernel");
    if (monitor_ && (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", "disk") < 0 ||
                     udev_monitor_enable_receiving(monitor_) < 0))
      udev_monitor_unref(monitor_), monitor_ = nullptr;
  }
  ~KernelEvents() {
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
  }
  bool Usable() const { return monitor_ != nullptr; }
  // Whether an event for the name arrives within the time.
  bool SawEventFor(const std::string& name, std::chrono::milliseconds timeout) {
    // A fixed deadline keeps events of other devices from extending the wait.
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd p{udev_monitor_get_fd(monitor_), POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      // The timeout is at least 1 ms because a negative one would make poll wait without limit if
      // the deadline had just passed. A timeout or an interrupted call goes back to the deadline
      // check.
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      while (udev_device* d = udev_monitor_receive_device(monitor_)) {
        // The name belongs to the device object, so it is compared before the reference is
        // dropped. Events for other names are used up here and cannot be found by a later call.
        bool match = udev_device_get_sysname(d) && name == udev_device_get_sysname(d);
        udev_device_unref(d);
        if (match) return true;
      }
    }
    return false;
  }

 private:
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

// Returns the bare device name, or an empty string if nothing could be attached.
std::string AttachLoop(const std::filesystem::path& image) {
  auto attach = testing::RunProcess({"losetup", "-f", "--show", image.string()});
  if (attach.exitCode != 0) return {};
  std::string device = attach.out.substr(0, attach.out.find('\n'));
  return device.substr(device.rfind('/') + 1);
}

TEST_F(DeviceMonitorTest, AListedBlockDeviceGoingAwayIsADeviceNodeChangeAndOthersAreIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching loop devices needs root";
  if (!testing::HaveTool("losetup")) GTEST_SKIP() << "losetup (package mount) is needed";
  std::filesystem::path image = RootPath() / "loop.img", other = RootPath() / "other.img";
  for (const auto& p : {image, other}) {
    std::ofstream(p).close();
    std::filesystem::resize_file(p, 8 * kMiB);
  }
  // The named device is attached and written to the setting before the monitor starts, so that its
  // removal is the first change the monitor should report.
  std::string named = AttachLoop(image);
  if (named.empty()) GTEST_SKIP() << "no loop device could be attached";
  {
    std::shared_ptr<RegistryHive> hive;
    ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
    ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, kPlatformSettingsKey), ERROR_SUCCESS);
    std::string value = named;
    value.append(2, '\0');
    ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, kPlatformSettingsKey, "LoopDevices", REG_MULTI_SZ, value.data(),
                             value.size()),
              ERROR_SUCCESS);
  }
  // An independent listener that tells a silent environment from a deaf monitor. It must subscribe
  // before the devices change, because earlier events are not delivered to it.
  KernelEvents oracle;
  Recorder recorder;
  DeviceMonitor monitor(Machine());
  ASSERT_EQ(monitor.Start(recorder.Callback()), ERROR_SUCCESS);
  if (!monitor.WatchesBlockDevices() || !oracle.Usable()) {
    // Skipping leaves the test at once, so the device has to be detached here first.
    testing::RunProcess({"losetup", "-d", "/dev/" + named});
    GTEST_SKIP() << "no netlink block-device events here";
  }

  // A loop device nobody named comes and goes: nothing for this root.
  std::string unnamed = AttachLoop(other);
  ASSERT_FALSE(unnamed.empty());
  testing::RunProcess({"losetup", "-d", "/dev/" + unnamed});
  // Looking after the detach is early enough, as events queue in the listener's socket from the
  // moment it subscribed.
  bool kernelTalks = oracle.SawEventFor(unnamed, 3s);

  testing::RunProcess({"losetup", "-d", "/dev/" + named});
  // One event seen for the unnamed device already proves that events get here, so the second wait
  // is needed only if that one failed. If neither shows up, the monitor cannot be judged.
  if (!kernelTalks && !oracle.SawEventFor(named, 3s))
    GTEST_SKIP() << "the kernel's block-device events do not reach this network namespace";
  auto events = recorder.WaitFor(1, 3s);
  ASSERT_GE(events.size(), 1u) << "the named loop device went away unheard";
  EXPECT_EQ(events[0].event, kDeviceNodesChanged);
  EXPECT_EQ(events[0].source, DeviceEventSource::kBlockDevice);
  // Later events can only be the same name taken by another attach meanwhile; never the other.
  for (const auto& e : events) EXPECT_EQ(e.detail, named);
}

}  // namespace
}  // namespace kelvara
