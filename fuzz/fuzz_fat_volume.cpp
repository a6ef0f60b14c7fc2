// Fuzzes our FAT file system on a volume taken from the input: it is opened in-process (read and
// write, as a mount does), walked as the kernel walks a mount (every directory listed, every name
// looked up and stat'ed, every file opened and read to its end), given one new file, and closed.
// Whatever the input, nothing may crash and no transfer may reach outside the volume: the backend
// aborts on one.
//
// A FAT32 volume is tens of megabytes of mostly zeros, so the input is the volume in pieces:
//   u32 volume size in 512-byte sectors (at most 64 MiB),
//   then pieces, each u32 byte offset, u16 length, that many bytes (the last may be cut short);
// everything no piece covers reads as zero. The seeds (fuzz/corpus/fuzz_fat_volume/) are FAT12,
// FAT16 and FAT32 volumes made by mkfs.fat and filled by mtools, packed by make_fat_seeds.sh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fatfs/fat_volume.h"
#include "platform/fuse_block_file.h"

using namespace kelvara;

namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint64_t kMaxVolumeBytes = 64ull << 20;
constexpr uint64_t kPageBytes = 4096;
// Bounds of one walk, so that a volume of a million entries still runs fast.
constexpr int kMaxDepth = 16;
constexpr int kMaxNodes = 2000;
constexpr uint64_t kMaxReadPerFile = 1ull << 20;

// The volume as pages that hold something; the rest is zero. Writes land in pages of their own.
class SparseVolume final : public SectorBackend {
 public:
  explicit SparseVolume(uint64_t sizeBytes) : size_(sizeBytes) {}
  void Place(uint64_t offset, const uint8_t* bytes, size_t length) {
    if (offset >= size_) return;
    length = static_cast<size_t>(std::min<uint64_t>(length, size_ - offset));
    while (length > 0) {
      uint64_t page = offset / kPageBytes, within = offset % kPageBytes;
      size_t n = static_cast<size_t>(std::min<uint64_t>(length, kPageBytes - within));
      std::memcpy(Page(page) + within, bytes, n);
      offset += n, bytes += n, length -= n;
    }
  }
  uint64_t SizeBytes() const override { return size_; }
  uint32_t SectorSize() const override { return kSectorBytes; }
  bool ReadOnly() const override { return false; }
  WinError ReadSectors(uint64_t offset, void* buffer, uint32_t length) override {
    Check(offset, length);
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
      uint64_t page = offset / kPageBytes, within = offset % kPageBytes;
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, kPageBytes - within));
      auto it = pages_.find(page);
      if (it == pages_.end()) std::memset(out, 0, n);
      else std::memcpy(out, it->second.data() + within, n);
      offset += n, out += n, length -= n;
    }
    return ERROR_SUCCESS;
  }
  WinError WriteSectors(uint64_t offset, const void* buffer, uint32_t length) override {
    Check(offset, length);
    Place(offset, static_cast<const uint8_t*>(buffer), length);
    return ERROR_SUCCESS;
  }
  WinError Flush() override { return ERROR_SUCCESS; }

 private:
  // A transfer of part sectors or outside the volume is the file system's fault, whatever the input.
  void Check(uint64_t offset, uint32_t length) const {
    if (offset % kSectorBytes || length % kSectorBytes || offset > size_ || length > size_ - offset) abort();
  }
  uint8_t* Page(uint64_t page) {
    auto& bytes = pages_[page];
    if (bytes.empty()) bytes.assign(kPageBytes, 0);
    return bytes.data();
  }
  uint64_t size_;
  std::map<uint64_t, std::vector<uint8_t>> pages_;
};

uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

struct Walk {
  fatfs::FatVolume* volume;
  int nodes = 0;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 1024);

  void ReadFile(const fatfs::NodeInfo& info) {
    if (volume->OpenFile(info.node) != ERROR_SUCCESS) return;
    for (uint64_t offset = 0; offset < std::min(info.size, kMaxReadPerFile);) {
      size_t done = 0;
      if (volume->Read(info.node, offset, buffer.data(), buffer.size(), &done) != ERROR_SUCCESS || done == 0) break;
      if (done > buffer.size()) abort();
      offset += done;
    }
    if (volume->Release(info.node) != ERROR_SUCCESS) return;
  }

  void Directory(uint64_t dir, int depth) {
    std::vector<std::string> names;
    uint64_t next = 0;
    // Listed in pieces as the kernel asks for them, each piece going on from the last offset.
    for (int pieces = 0; pieces < 4096; ++pieces) {
      size_t before = names.size();
      WinError err = volume->ReadDirectory(dir, next, [&](const std::string& name, const fatfs::NodeInfo&, uint64_t at) {
        if (names.size() - before >= 16) return false;
        if (at <= next) abort();  // offsets only go forward
        names.push_back(name);
        next = at;
        return true;
      });
      if (err != ERROR_SUCCESS || names.size() == before) break;
    }
    for (const std::string& name : names) {
      if (name == "." || name == ".." || ++nodes > kMaxNodes) continue;
      fatfs::NodeInfo info;
      if (volume->Lookup(dir, name, &info) != ERROR_SUCCESS) continue;
      fatfs::NodeInfo again;
      if (volume->GetInfo(info.node, &again) == ERROR_SUCCESS && again.isDirectory != info.isDirectory) abort();
      if (info.isDirectory) {
        if (depth < kMaxDepth) Directory(info.node, depth + 1);
      } else {
        ReadFile(info);
      }
      volume->Forget(info.node, 1);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint64_t sectors = U32(data);
  uint64_t volumeBytes = std::min<uint64_t>(std::max<uint64_t>(sectors, 1), kMaxVolumeBytes / kSectorBytes) * kSectorBytes;
  data += 4, size -= 4;
  SparseVolume backend(volumeBytes);
  while (size >= 6) {
    uint64_t offset = U32(data);
    size_t length = std::min<size_t>(data[4] | data[5] << 8, size - 6);
    backend.Place(offset, data + 6, length);
    data += 6 + length, size -= 6 + length;
  }

  std::unique_ptr<fatfs::FatVolume> volume;
  if (fatfs::FatVolume::Open(&backend, false, &volume) != ERROR_SUCCESS) return 0;
  if (volume->Label().size() > 3 * 11) abort();  // eleven bytes of CP949 at the most
  fatfs::VolumeStats stats = volume->Stats();
  if (stats.freeClusters > stats.totalClusters) abort();
  Walk walk{volume.get()};
  fatfs::NodeInfo root;
  if (volume->GetInfo(fatfs::kRootNode, &root) != ERROR_SUCCESS || !root.isDirectory) abort();
  walk.Directory(fatfs::kRootNode, 0);

  // One change, so that allocation meets the damaged FAT too.
  fatfs::NodeInfo made;
  if (volume->Create(fatfs::kRootNode, "새 파일 of the fuzzer.txt", &made) == ERROR_SUCCESS) {
    if (volume->OpenFile(made.node) == ERROR_SUCCESS) {
      size_t done = 0;
      if (volume->Write(made.node, 100, walk.buffer.data(), 5000, &done) == ERROR_SUCCESS && done != 5000) abort();
      volume->Release(made.node);
    }
    volume->Forget(made.node, 1);
  }
  volume->Close();
  return 0;
}
