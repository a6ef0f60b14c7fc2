// Request handling of the secure-volume driver.
#include "driver/secure_volume_driver.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "securevol/header_layout.h"

namespace kelvara::driver {

namespace {

// Driver results written into a MountRequest that the driver refuses.
constexpr uint32_t kRefusedTarget = ERROR_NOT_SUPPORTED;     // not a physical disk
// Answers a bad key length, cipher, ratio, chaining mode or geometry, and a remote target with
// only an address or only a port.
constexpr uint32_t kRefusedParameter = ERROR_INVALID_PARAMETER;

// Copies bytes out, so the input needs no alignment. Extra input is ignored here; callers that
// need an exact size compare it first.
template <typename T>
bool ReadStruct(const std::vector<uint8_t>& in, T* out) {
  if (in.size() < sizeof(T)) return false;
  std::memcpy(out, in.data(), sizeof(T));
  return true;
}

// Does not resize or check the output: the caller must already have made sure that it holds
// sizeof(T) bytes.
template <typename T>
void WriteStruct(const T& value, std::vector<uint8_t>* out, uint32_t* bytesReturned) {
  std::memcpy(out->data(), &value, sizeof(T));
  *bytesReturned = sizeof(T);
}

// The disk a target path names: "\Device\Harddisk<N>" (optionally "\Partition0") or
// "\\.\PHYSICALDRIVE<N>". False for anything else (files, floppies, network paths).
bool TargetDisk(const uint8_t* utf16, uint32_t* disk) {
  std::string path;
  // Reads little-endian UTF-16 up to a zero or the end of the field, so an unterminated path
  // cannot run past it. Only ASCII is accepted.
  for (uint32_t i = 0; i + 1 < kTargetPathBytes; i += 2) {
    uint16_t c = static_cast<uint16_t>(utf16[i] | utf16[i + 1] << 8);
    if (c == 0) break;
    if (c > 0x7F) return false;
    path += static_cast<char>(c);
  }
  // Stays empty when neither prefix matches, and the emptiness test below then refuses the path.
  std::string digits;
  for (const char* prefix : {"\\Device\\Harddisk", "\\\\.\\PHYSICALDRIVE"}) {
    size_t n = std::strlen(prefix);
    if (path.size() > n && strncasecmp(path.c_str(), prefix, n) == 0) {
      digits = path.substr(n);
      break;
    }
  }
  // For "\Device\Harddisk2\Partition0" the rest is "2\Partition0"; the suffix is checked and cut,
  // leaving "2". Another partition number is refused, because only the whole disk is a valid
  // target.
  size_t slash = digits.find('\\');
  if (slash != std::string::npos) {
    if (strcasecmp(digits.c_str() + slash, "\\Partition0") != 0) return false;
    digits.resize(slash);
  }
  // Three digits at most keep the value at 999 or below, so the sum cannot overflow.
  if (digits.empty() || digits.size() > 3) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  *disk = value;
  return true;
}

// Half-open ranges, so regions that merely touch do not overlap: one at 1048576 with length
// 1049088 ends at 2097664, where the next may begin.
bool Overlaps(uint64_t aStart, uint64_t aLength, uint64_t bStart, uint64_t bLength) {
  return aStart < bStart + bLength && bStart < aStart + aLength;
}

}  // namespace

SecureVolumeDriver::SecureVolumeDriver(const DriverBuild& build, std::unique_ptr<VolumeMounter> mounter)
    : build_(build), mounter_(std::move(mounter)) {
  // Leftovers are cleared before the first request can mount anything. A null mounter is accepted;
  // mount requests that reach it then answer ERROR_NOT_SUPPORTED.
  if (mounter_) mounter_->CleanUpStale();
}

// Harmless after an explicit DismountEverything, since the mask then has no bits left to act on.
SecureVolumeDriver::~SecureVolumeDriver() { DismountEverything(); }

// Returns a copy made under the lock, so the caller sees one consistent state.
MountTable SecureVolumeDriver::Table() const {
  std::lock_guard lock(mutex_);
  return table_;
}

// The caller must hold mutex_, as this takes no lock. Without force, a refusal leaves the volume
// and its table entry as they were; with force, the entry is cleared whatever Dismount reports.
// The bit in removableMask_ stays behind, which is why readers combine it with the table's mask.
uint32_t SecureVolumeDriver::DismountIndex(uint32_t index, bool force) {
  if (!(table_.mask >> index & 1) || !volumes_[index]) return ERROR_INVALID_DRIVE;
  uint32_t result = volumes_[index]->Dismount(force);
  if (result != kResultOk && !force) return result;
  volumes_[index].reset();
  table_.mask &= ~(1u << index);
  table_.diskNumber[index] = 0;
  table_.readOnly[index] = 0;
  table_.regionStart[index] = 0;
  table_.secondValue[index] = 0;
  table_.remoteAddress[index] = 0;
  table_.remotePort[index] = 0;
  return kResultOk;
}

void SecureVolumeDriver::DismountEverything() {
  std::lock_guard lock(mutex_);
  for (uint32_t i = 0; i < kDriveCount; ++i)
    if (table_.mask >> i & 1) DismountIndex(i, true);
}

// Reports on two levels: the return value says whether the request was handled, and the reply's
// result field says whether the volume was mounted. Checks run from the request alone to the
// shared table, and the lock is taken only for the latter.
WinError SecureVolumeDriver::HandleMount(const std::vector<uint8_t>& in, std::vector<uint8_t>* out,
                                         uint32_t* bytesReturned) {
  if (in.size() != sizeof(MountRequest)) return ERROR_INVALID_PARAMETER;
  if (out->size() < sizeof(MountRequest)) return ERROR_INSUFFICIENT_BUFFER;
  MountRequest request;
  ReadStruct(in, &request);
  // Clears the local key on each return path. It must outlive the Mount call, because p.key points
  // into this request.
  struct Wipe {
    MountRequest* r;
    ~Wipe() { explicit_bzero(r->key, sizeof r->key); }
  } wipe{&request};

  // Echoes the request with the key blanked and the result set; the call itself then counts as
  // successful even for a refusal.
  auto answer = [&](uint32_t result) {
    MountRequest reply = request;
    explicit_bzero(reply.key, sizeof reply.key);
    reply.result = result;
    WriteStruct(reply, out, bytesReturned);
    explicit_bzero(&reply, sizeof reply);
    return ERROR_SUCCESS;
  };

  // A remote volume's disk number is the server's; only a local one names a disk of ours.
  bool remote = request.remoteAddress != 0 || request.remotePort != 0;
  if (remote && (request.remoteAddress == 0 || request.remotePort == 0)) return answer(kRefusedParameter);
  uint32_t disk = 0;
  // The path and the number must name the same disk, so "\Device\Harddisk2" with disk number 1 is
  // refused.
  if (!remote && (!TargetDisk(request.targetPath, &disk) || disk != request.diskNumber)) return answer(kRefusedTarget);
  if (request.driveIndex >= kDriveCount) return answer(ERROR_INVALID_DRIVE);
  if (request.keyLength != kKeyLength || !BuildServesCipher(build_, request.cipherId) || request.encryptionRatio > 4 ||
      request.chaining > 1)
    return answer(kRefusedParameter);
  uint32_t s = request.sectorSize;
  // The size is tested first because the remainders divide by it.
  if (!IsMountableSectorSize(s) || request.regionStart % s || request.dataLength % s ||
      request.dataLength == 0 || request.regionStart > UINT64_MAX - s - request.dataLength)
    return answer(kRefusedParameter);

  std::lock_guard lock(mutex_);
  // Counts the key check sector in front of the data, so a region that only reaches into that
  // sector also collides.
  uint64_t regionLength = s + request.dataLength;
  for (uint32_t i = 0; i < kDriveCount; ++i) {
    // Address and port are part of a disk's identity: disk 1 of a server and the local disk 1 may
    // be mounted together.
    if (!(table_.mask >> i & 1) || table_.diskNumber[i] != request.diskNumber ||
        table_.remoteAddress[i] != request.remoteAddress || table_.remotePort[i] != request.remotePort)
      continue;
    // The same sectors under two letters would be written through two caches.
    if (Overlaps(table_.regionStart[i], s + table_.secondValue[i], request.regionStart, regionLength))
      return answer(kResultAlreadyMounted);
  }
  // Comes after the overlap test, so repeating a mount on the same letter answers
  // kResultAlreadyMounted, not ERROR_ALREADY_EXISTS.
  if (table_.mask >> request.driveIndex & 1) return answer(ERROR_ALREADY_EXISTS);
  if (!mounter_) return answer(ERROR_NOT_SUPPORTED);

  MountParameters p;
  p.letter = static_cast<char>('A' + request.driveIndex);
  p.diskNumber = request.diskNumber;
  p.regionStart = request.regionStart;
  p.dataLength = request.dataLength;
  p.sectorSize = s;
  p.cipherId = request.cipherId;
  // A nonzero ratio forces chaining to 1, whatever the request says.
  p.chaining = request.encryptionRatio != 0 ? 1 : request.chaining;
  p.encryptionRatio = request.encryptionRatio;
  p.readOnly = request.readOnly != 0;
  p.removable = request.removable != 0;
  p.exclusive = request.exclusive != 0;
  p.key = request.key;
  p.remoteAddress = request.remoteAddress;
  p.remotePort = request.remotePort;
  WinError requestError = ERROR_SUCCESS;
  std::unique_ptr<MountedVolume> volume;
  uint32_t result = mounter_->Mount(p, &requestError, &volume);
  // Fails the request itself: no reply is written and the returned byte count stays 0.
  if (requestError != ERROR_SUCCESS) return requestError;
  if (result == kResultOk && volume) {
    uint32_t i = request.driveIndex;
    // The volume and its table entry are set under the same lock, so other requests see both or
    // neither.
    volumes_[i] = std::move(volume);
    table_.mask |= 1u << i;
    table_.diskNumber[i] = request.diskNumber;
    table_.readOnly[i] = p.readOnly ? 1 : 0;
    table_.regionStart[i] = request.regionStart;
    table_.secondValue[i] = request.dataLength;
    table_.remoteAddress[i] = request.remoteAddress;
    table_.remotePort[i] = request.remotePort;
    if (p.removable) removableMask_ |= 1u << i;
    else removableMask_ &= ~(1u << i);
  } else if (result == kResultOk) {
    // A success without a volume object is turned into a failure, leaving the letter free.
    result = ERROR_GEN_FAILURE;
  }
  return answer(result);
}

// Forcibly takes down the volumes claimed by a closed connection, so a client that dies does not
// leave them mounted. A claim is matched by local disk and region start, not by letter, and may
// have no mounted volume.
void SecureVolumeDriver::ConnectionClosed(uint64_t connection) {
  std::lock_guard lock(mutex_);
  for (auto it = claims_.begin(); it != claims_.end();) {
    if (it->connection != connection) {
      ++it;
      continue;
    }
    for (uint32_t i = 0; i < kDriveCount; ++i)
      if ((table_.mask >> i & 1) && table_.diskNumber[i] == it->volume.diskNumber &&
          table_.regionStart[i] == it->volume.regionStart && table_.remoteAddress[i] == 0 && table_.remotePort[i] == 0)
        DismountIndex(i, true);
    // erase already yields the next element, so the iterator is advanced by hand only for claims
    // that are kept.
    it = claims_.erase(it);
  }
}

WinError SecureVolumeDriver::Handle(uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out,
                                    uint32_t* bytesReturned, uint64_t connection) {
  *bytesReturned = 0;
  switch (code) {
    case kRequestClaimMount: {
      MountClaim claim;
      if (in.size() != sizeof claim || connection == 0) return ERROR_INVALID_PARAMETER;
      ReadStruct(in, &claim);
      std::lock_guard lock(mutex_);
      // A worker claims one volume at a time; a connection never needs more than every letter.
      if (std::count_if(claims_.begin(), claims_.end(), [&](const Claim& c) { return c.connection == connection; }) >=
          kDriveCount)
        return ERROR_BUSY;
      // Stored without looking at the table, so a claim can precede its mount. It lasts until the
      // connection closes.
      claims_.push_back({connection, claim});
      return ERROR_SUCCESS;
    }
    case kRequestMount:
      return HandleMount(in, out, bytesReturned);
    case kRequestVersion:
      if (out->size() < 4) return ERROR_INSUFFICIENT_BUFFER;
      WriteStruct(build_.driverVersion, out, bytesReturned);
      return ERROR_SUCCESS;
    case kRequestExtraValue: {
      // The letters presented as removable media (the mount request's removable flag).
      if (out->size() < 4) return ERROR_INSUFFICIENT_BUFFER;
      std::lock_guard lock(mutex_);
      // Drops bits left over from letters that have since been dismounted.
      uint32_t removable = removableMask_ & table_.mask;
      WriteStruct(removable, out, bytesReturned);
      return ERROR_SUCCESS;
    }
    case kRequestMountTable: {
      if (out->size() < sizeof(MountTable)) return ERROR_INSUFFICIENT_BUFFER;
      std::lock_guard lock(mutex_);
      WriteStruct(table_, out, bytesReturned);
      return ERROR_SUCCESS;
    }
    case kRequestDismount:
    case kRequestDismountAll: {
      DismountRequest request;
      if (in.size() != sizeof request) return ERROR_INVALID_PARAMETER;
      if (out->size() < sizeof request) return ERROR_INSUFFICIENT_BUFFER;
      ReadStruct(in, &request);
      std::lock_guard lock(mutex_);
      if (code == kRequestDismount) {
        if (request.driveIndex >= kDriveCount) return ERROR_INVALID_PARAMETER;
        // A refusal travels in the result field, while the request itself succeeds.
        request.result = DismountIndex(request.driveIndex, false);
      } else {
        request.result = kResultOk;
        for (uint32_t i = 0; i < kDriveCount; ++i) {
          if (!(table_.mask >> i & 1)) continue;
          uint32_t r = DismountIndex(i, false);
          // One refusal does not stop the others from being dismounted. If several refuse, the
          // highest letter's code is the one reported.
          if (r != kResultOk) request.result = r;
        }
      }
      WriteStruct(request, out, bytesReturned);
      return ERROR_SUCCESS;
    }
    case kRequestDriveCounter: {
      uint32_t index = 0;
      if (in.size() != 4) return ERROR_INVALID_PARAMETER;
      if (out->size() < 4) return ERROR_INSUFFICIENT_BUFFER;
      ReadStruct(in, &index);
      std::lock_guard lock(mutex_);
      // An unused letter fails the request, so it cannot be mistaken for an idle time of 0.
      if (index >= kDriveCount || !(table_.mask >> index & 1) || !volumes_[index]) return ERROR_INVALID_DRIVE;
      uint32_t idle = volumes_[index]->IdleSeconds();
      if (idle > 0x7FFFFFFFu) idle = 0x7FFFFFFFu;  // saturates below every failure value
      WriteStruct(idle, out, bytesReturned);
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace kelvara::driver
