// Logging out every secure volume of one disk before the disk is initialised or removed: one
// question (the caller's message) before the first dismount, then each of the disk's letters in
// the driver's mount table is dismounted through the driver binding.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "disk/disk_operation.h"

namespace kelvara {

enum class DiskLogoutResult {
  kDone,          // nothing was mounted, or every volume of the disk is logged out
  kDeclined,      // the user answered No: nothing was dismounted
  kStillMounted,  // a volume of the disk could not be dismounted (busy); the caller must stop
};

struct DiskLogoutOutcome {
  DiskLogoutResult result = DiskLogoutResult::kDone;
  char failedLetter = 0;  // kStillMounted: the letter still mounted
  int resultCode = 0;     // kStillMounted: the driver's result of its dismount
};

// ask: the Yes/No question; true for Yes. Without a readable mount table (no driver) or when the
// disk cannot be opened for reading, there is nothing to log out: kDone without asking.
DiskLogoutOutcome LogoutSecureVolumesOfDisk(uint32_t diskNumber, const std::function<bool()>& ask,
                                            const DiskOpServices& services);

// The text shown when a volume stayed mounted: "(X:) 드라이브를 로그아웃 할 수 없습니다.(code)".
std::string DiskLogoutFailureText(const DiskLogoutOutcome& outcome);

}  // namespace kelvara
