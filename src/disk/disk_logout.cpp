/*
 * Dismounts the local secure volumes of one disk, using the driver's mount table both to find them
 * and to check the result. The question is put once, before the first dismount, and a refusal
 * leaves everything mounted.
 */
#include "disk/disk_logout.h"

#include <cstdio>
#include <vector>

#include "platform/physical_drive.h"

namespace kelvara {

DiskLogoutOutcome LogoutSecureVolumesOfDisk(uint32_t diskNumber, const std::function<bool()>& ask,
                                            const DiskOpServices& services) {
  DiskLogoutOutcome outcome;
  std::vector<MountedSecureVolume> table;
  if (!services.readMountTable || !services.readMountTable(&table)) return outcome;
  {
    // The drive is opened only to see that it can be read; the scope closes it again before any
    // dismount.
    std::unique_ptr<PhysicalDrive> drive;
    if (PhysicalDrive::Open(diskNumber, kDriveRead, &drive) != ERROR_SUCCESS) return outcome;
  }
  bool asked = false;
  int lastCode = 0;
  for (const auto& m : table) {
    // Entries with a remote address or port are passed over even if their disk number is the same.
    if (m.diskNumber != diskNumber || m.remoteAddress != 0 || m.remotePort != 0) continue;
    // The flag also records that the disk had a matching volume: still false after the loop, it
    // means there was nothing to log out.
    if (!asked) {
      asked = true;
      if (!ask || !ask()) {
        outcome.result = DiskLogoutResult::kDeclined;
        return outcome;
      }
    }
    if (services.dismountDrive) lastCode = services.dismountDrive(m.letter);
  }
  if (!asked) return outcome;
  // A volume that is still in the table was not let go (files open on it): the disk is in use.
  std::vector<MountedSecureVolume> after;
  if (services.readMountTable(&after)) {
    for (const auto& m : after) {
      if (m.diskNumber != diskNumber || m.remoteAddress != 0 || m.remotePort != 0) continue;
      outcome.result = DiskLogoutResult::kStillMounted;
      outcome.failedLetter = m.letter;
      outcome.resultCode = lastCode;
      break;
    }
  }
  return outcome;
}

std::string DiskLogoutFailureText(const DiskLogoutOutcome& outcome) {
  char text[160];
  std::snprintf(text, sizeof text, "(%c:) 드라이브를 로그아웃 할 수 없습니다.(%d)",
                outcome.failedLetter ? outcome.failedLetter : '?', outcome.resultCode);
  return text;
}

}  // namespace kelvara
