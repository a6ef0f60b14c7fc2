// Physical drives for tests: one held in memory (any sector size, e.g. 65536, which virtual disks
// do not offer) and one that forwards to a real drive but fails chosen writes.
#pragma once
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/physical_drive.h"

namespace kelvara::testing {

class MemoryDrive : public PhysicalDrive {
 public:
  MemoryDrive(uint64_t size, uint32_t sectorSize)
      : PhysicalDrive(99, kDriveReadWrite), bytes_(size), sectorSize_(sectorSize) {}
  DiskGeometry Geometry() const override { return {bytes_.size(), sectorSize_}; }
  StorageDescriptor Storage() const override { return {}; }
  DiskAttributes Attributes() const override { return {}; }
  WinError Flush() override { return ERROR_SUCCESS; }
  std::vector<uint8_t>& Bytes() { return bytes_; }
  std::vector<uint64_t> writeOffsets;

 protected:
  WinError RawRead(uint64_t offset, void* buffer, size_t length) override {
    memcpy(buffer, bytes_.data() + offset, length);
    return ERROR_SUCCESS;
  }
  WinError RawWrite(uint64_t offset, const void* buffer, size_t length) override {
    writeOffsets.push_back(offset);
    memcpy(bytes_.data() + offset, buffer, length);
    return ERROR_SUCCESS;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t sectorSize_;
};

// Fails writes by their index (0 = first write through this handle): the predicate decides.
class FaultyDrive : public PhysicalDrive {
 public:
  FaultyDrive(std::unique_ptr<PhysicalDrive> inner, std::function<bool(int)> failWrite)
      : PhysicalDrive(inner->Number(), kDriveReadWrite), inner_(std::move(inner)), failWrite_(std::move(failWrite)) {}
  DiskGeometry Geometry() const override { return inner_->Geometry(); }
  StorageDescriptor Storage() const override { return inner_->Storage(); }
  DiskAttributes Attributes() const override { return inner_->Attributes(); }
  WinError Flush() override { return inner_->Flush(); }
  int writes = 0;

 protected:
  WinError RawRead(uint64_t offset, void* buffer, size_t length) override {
    return inner_->ReadExact(offset, buffer, static_cast<uint32_t>(length));
  }
  WinError RawWrite(uint64_t offset, const void* buffer, size_t length) override {
    if (failWrite_(writes++)) return ERROR_WRITE_FAULT;
    return inner_->WriteExact(offset, buffer, static_cast<uint32_t>(length));
  }

 private:
  std::unique_ptr<PhysicalDrive> inner_;
  std::function<bool(int)> failWrite_;
};

}  // namespace kelvara::testing
