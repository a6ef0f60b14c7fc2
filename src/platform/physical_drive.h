// Physical drives by disk number ("\\.\PHYSICALDRIVE%d"): raw sector I/O, geometry, storage
// descriptor and disk attributes, with Windows error codes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win_error.h"

namespace kelvara {

inline constexpr uint32_t kMaxDiskNumber = 127;

// Storage bus types as Windows numbers them.
enum BusType : uint32_t {
  kBusUnknown = 0, kBusScsi = 1, kBusAtapi = 2, kBusAta = 3, kBus1394 = 4, kBusSsa = 5, kBusFibre = 6,
  kBusUsb = 7, kBusRaid = 8, kBusIscsi = 9, kBusSas = 10, kBusSata = 11, kBusSd = 12, kBusMmc = 13,
  kBusVirtual = 14, kBusFileBackedVirtual = 15, kBusSpaces = 16, kBusNvme = 17,
};
// "usb" → 7 etc.; false for an unknown name. Numbers are accepted as they are.
bool ParseBusType(const std::string& name, uint32_t* bus);
std::string BusTypeKeyword(uint32_t bus);

struct DiskGeometry {
  uint64_t sizeBytes = 0;
  uint32_t bytesPerSector = 512;
};

struct StorageDescriptor {
  uint32_t busType = kBusUnknown;
  std::string vendor;
  std::string product;
  bool removable = false;
};

struct DiskAttributes {
  bool offline = false;
  bool readOnly = false;
};

// Access and sharing as CreateFile takes them. A drive opened without a share bit that another
// opener needs (or needing one that another opener withholds) fails with ERROR_SHARING_VIOLATION.
enum DriveAccess : uint32_t { kDriveRead = 1, kDriveWrite = 2, kDriveReadWrite = 3 };
enum DriveShare : uint32_t { kShareNone = 0, kShareRead = 1, kShareWrite = 2, kShareReadWrite = 3 };

class PhysicalDrive {
 public:
  virtual ~PhysicalDrive() = default;

  // ERROR_FILE_NOT_FOUND for a disk number with no drive behind it.
  static WinError Open(uint32_t number, uint32_t access, uint32_t share, std::unique_ptr<PhysicalDrive>* out);
  static WinError Open(uint32_t number, uint32_t access, std::unique_ptr<PhysicalDrive>* out) {
    return Open(number, access, kShareReadWrite, out);
  }

  uint32_t Number() const { return number_; }
  virtual DiskGeometry Geometry() const = 0;
  virtual StorageDescriptor Storage() const = 0;
  virtual DiskAttributes Attributes() const = 0;

  // Positioned transfers. Offset and length must be multiples of the sector size
  // (ERROR_INVALID_PARAMETER); a transfer starting at or past the end fails with
  // ERROR_SECTOR_NOT_FOUND; one crossing the end moves what fits and reports it in *done.
  // Writes to an offline or read-only disk fail with ERROR_WRITE_PROTECT, and need write access
  // (ERROR_ACCESS_DENIED).
  WinError ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done);
  WinError WriteAt(uint64_t offset, const void* buffer, uint32_t length, uint32_t* done);
  // The whole length or an error (ERROR_HANDLE_EOF for a short transfer).
  WinError ReadExact(uint64_t offset, void* buffer, uint32_t length);
  WinError WriteExact(uint64_t offset, const void* buffer, uint32_t length);
  virtual WinError Flush() = 0;

  // The file pointer of the handle, as SetFilePointerEx/ReadFile/WriteFile use it.
  WinError Seek(uint64_t offset);
  uint64_t Position() const { return position_; }
  WinError Read(void* buffer, uint32_t length, uint32_t* done);
  WinError Write(const void* buffer, uint32_t length, uint32_t* done);

 protected:
  PhysicalDrive(uint32_t number, uint32_t access) : number_(number), access_(access) {}
  virtual WinError RawRead(uint64_t offset, void* buffer, size_t length) = 0;
  virtual WinError RawWrite(uint64_t offset, const void* buffer, size_t length) = 0;
  // Starts writing [offset, offset+length), just written, out to the medium without waiting for
  // it; WriteAt asks for it after each large write. For a drive whose writes stay in a page cache.
  virtual void StartWriteOut(uint64_t /*offset*/, size_t /*length*/) {}

 private:
  WinError CheckRange(uint64_t offset, uint32_t length, uint32_t* movable) const;
  uint32_t number_;
  uint32_t access_;
  uint64_t position_ = 0;
};

// Disk numbers of every physical drive of the machine, ascending.
std::vector<uint32_t> ListPhysicalDrives();

}  // namespace kelvara
