// What the login, logout and idle tests share: a frame sink and a login host that record what
// they are told, a worker runner without threads, and driver services that answer from a
// table the test sets up (for the answers a real driver cannot be made to give on demand).
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "disk/inventory.h"
#include "driverctl/sector_cipher.h"
#include "platform/installation_settings.h"
#include "platform/physical_drive.h"
#include "securevol/key_blocks.h"
#include "login/login_dialog.h"
#include "login/login_services.h"
#include "platform/frame_sink.h"

namespace kelvara::testing {

class LoginRecordingSink : public FrameSink {
 public:
  void PostFrameCommand(uint32_t code) override { commands.push_back(code); }
  void SetPendingBalloon(const std::string& text) override { balloons.push_back(text); }
  void SetPendingError(const PendingError& e) override { messages.push_back(e); }
  void SetFrameFlag(FrameFlag flag, bool value) override { flags.emplace_back(flag, value); }
  void SetBusyText(uint32_t) override {}
  void WaitForBusyPopup() override { ++waits; }

  int Count(uint32_t code) const {
    int n = 0;
    for (uint32_t c : commands) n += c == code;
    return n;
  }
  std::vector<uint32_t> commands;
  std::vector<std::string> balloons;
  std::vector<PendingError> messages;
  std::vector<std::pair<FrameFlag, bool>> flags;
  int waits = 0;
};

struct ShownMessage {
  std::string text, caption;
  uint32_t box = 0;
};

class RecordingLoginHost : public LoginHost {
 public:
  bool IsSelectionCurrent(const VolumeSelection& s) override { return kelvara::IsSelectionCurrent(s); }
  void ShowMessage(const std::string& text, const std::string& caption, uint32_t box) override {
    shown.push_back({text, caption, box});
  }
  RemoteHeaderFetch FetchRemoteHeader(const VolumeSelection&, uint32_t timeoutMs, std::vector<uint8_t>* reply) override {
    ++fetches;
    fetchTimeoutMs = timeoutMs;
    if (fetchResult == RemoteHeaderFetch::kReply) *reply = remoteReply;
    return fetchResult;
  }
  std::vector<ShownMessage> shown;
  RemoteHeaderFetch fetchResult = RemoteHeaderFetch::kNotSent;
  std::vector<uint8_t> remoteReply;
  int fetches = 0;
  uint32_t fetchTimeoutMs = 0;
};

// The worker on the calling thread, with the popup texts it was shown under.
struct InlineRunner {
  std::vector<std::pair<uint32_t, uint32_t>> popups;
  RunWorkerFn Fn() {
    return [this](const std::function<void()>& worker, uint32_t text, uint32_t title) {
      popups.emplace_back(text, title);
      worker();
    };
  }
};

// A driver that answers from a table: mounts land on the first free letter from the one asked
// for, as the real one moves a mount; every call is recorded.
struct TableDriver {
  driver::MountTable table{};
  std::map<char, int32_t> counters;     // QueryDriveCounter per letter (absent: 0)
  std::map<char, int32_t> dismountFails;  // letters whose dismount fails with the code
  int32_t mountResult = 0;
  int32_t queryResult = 0;
  int queries = 0;
  std::vector<char> dismounts;
  struct Mount {
    char letter;
    uint32_t disk;
    std::vector<uint8_t> block;
    uint64_t start, length;
    bool removable;
    uint32_t sector, address, port;
  };
  std::vector<Mount> mounts;

  void Put(char letter, uint32_t disk, uint64_t start, bool readOnly = false, uint32_t address = 0, uint16_t port = 0) {
    int i = letter - 'A';
    table.mask |= 1u << i;
    table.diskNumber[i] = disk;
    table.regionStart[i] = start;
    table.readOnly[i] = readOnly ? 1 : 0;
    table.remoteAddress[i] = address;
    table.remotePort[i] = port;
  }

  LoginServices Services() {
    LoginServices s;
    s.mountVolume = [this](char letter, uint32_t disk, const uint8_t* block, uint64_t start, uint64_t length,
                           bool removable, uint32_t sector, uint32_t address, uint32_t port) -> int32_t {
      mounts.push_back({letter, disk, std::vector<uint8_t>(block, block + 128), start, length, removable, sector,
                        address, port});
      if (mountResult != 0) return mountResult;
      char used = letter;
      while (used <= 'Z' && (table.mask >> (used - 'A') & 1)) ++used;
      Put(used, disk, start, block[124] != 0, address, static_cast<uint16_t>(port));
      return 0;
    };
    s.queryMounts = [this](driver::MountTable* out) {
      ++queries;
      *out = table;
      return queryResult;
    };
    s.dismountDrive = [this](char letter) -> int32_t {
      dismounts.push_back(letter);
      auto f = dismountFails.find(letter);
      if (f != dismountFails.end()) return f->second;
      if (!(table.mask >> (letter - 'A') & 1)) return driver::kResultNoDevice;
      table.mask &= ~(1u << (letter - 'A'));
      return 0;
    };
    s.queryDriveCounter = [this](char letter) {
      auto c = counters.find(letter);
      return c == counters.end() ? 0 : c->second;
    };
    s.logicalDrives = [this] { return table.mask | 0x4u; };  // C: is the system's
    s.sleep = [this](uint32_t ms) { sleeps.push_back(ms); };
    return s;
  }
  std::vector<uint32_t> sleeps;
};

// Whether a completed driver key block opens the volume: its master key decrypts the key check
// sector at regionStart (written by the formatter) to the installation's pattern.
inline bool KeyBlockOpensVolume(uint32_t disk, const uint8_t* block, uint64_t regionStart, uint32_t sectorSize) {
  SecureBuffer key(kMasterKeyLength);
  if (UnwrapDriverKeyBlock(block, key.Data()) != DriverKeyResult::kOk) return false;
  auto cipher = SectorCipher::Create(block[122], key.Data(), block[121], block[123], installation::SectorIvBase());
  std::unique_ptr<PhysicalDrive> drive;
  if (!cipher || PhysicalDrive::Open(disk, kDriveRead, &drive) != ERROR_SUCCESS) return false;
  std::vector<uint8_t> sector(sectorSize);
  if (drive->ReadExact(regionStart, sector.data(), sectorSize) != ERROR_SUCCESS) return false;
  cipher->Decrypt(sector.data(), sectorSize, sectorSize, SectorCipher::kKeyCheckSectorNumber);
  auto pattern = installation::KeyCheckPattern();
  return std::memcmp(sector.data() + 64, pattern.data(), 8) == 0;
}

}  // namespace kelvara::testing
