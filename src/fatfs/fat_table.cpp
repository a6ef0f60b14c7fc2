// The FAT in memory. A FAT of the largest volumes this program formats (2 TiB, 64-KiB clusters) is
// 128 MiB; the usual ones are a few MiB, read once at mount.
#include "fatfs/fat_table.h"

#include <algorithm>

#include "platform/fuse_block_file.h"

namespace kelvara::fatfs {

WinError FatTable::Load(BlockFileIo* io, const FatGeometry& g) {
  g_ = g;
  uint64_t fatBytes = static_cast<uint64_t>(g.sectorsPerFat) * g.bytesPerSector;
  bytes_.assign(fatBytes, 0);
  dirty_.assign(g.sectorsPerFat, 0);
  dirtyCount_ = 0;
  dirtyEnd_ = 0;
  uint32_t copy = g.mirrored ? 0 : g.activeFat;
  uint64_t start = (g.reservedSectors + static_cast<uint64_t>(copy) * g.sectorsPerFat) * g.bytesPerSector;
  for (uint64_t done = 0; done < fatBytes;) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(fatBytes - done, 4u << 20));
    ssize_t n = io->Read(start + done, bytes_.data() + done, chunk);
    if (n != static_cast<ssize_t>(chunk)) return ERROR_READ_FAULT;
    done += chunk;
  }
  freeCount_ = 0;
  for (uint32_t c = 2; c <= g.MaxCluster(); ++c)
    if (Raw(c) == 0) ++freeCount_;
  return ERROR_SUCCESS;
}

uint32_t FatTable::Raw(uint32_t c) const {
  switch (g_.type) {
    case FatType::kFat12: {
      size_t at = c + c / 2;
      uint32_t v = bytes_[at] | static_cast<uint32_t>(bytes_[at + 1]) << 8;
      return c & 1 ? v >> 4 : v & 0xFFF;
    }
    case FatType::kFat16: return bytes_[2 * c] | static_cast<uint32_t>(bytes_[2 * c + 1]) << 8;
    case FatType::kFat32: {
      const uint8_t* p = &bytes_[4 * static_cast<size_t>(c)];
      return (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24) & 0x0FFFFFFF;
    }
  }
  return 0;
}

void FatTable::MarkDirty(uint64_t byteOffset) {
  uint64_t sector = byteOffset / g_.bytesPerSector;
  if (sector < dirty_.size() && !dirty_[sector]) {
    dirty_[sector] = 1;
    ++dirtyCount_;
    dirtyEnd_ = std::max<uint64_t>(dirtyEnd_, sector + 1);
  }
}

void FatTable::SetRaw(uint32_t c, uint32_t v) {
  bool wasFree = c >= 2 && Raw(c) == 0;
  switch (g_.type) {
    case FatType::kFat12: {
      size_t at = c + c / 2;
      uint32_t old = bytes_[at] | static_cast<uint32_t>(bytes_[at + 1]) << 8;
      uint32_t word = c & 1 ? (old & 0x000F) | (v & 0xFFF) << 4 : (old & 0xF000) | (v & 0xFFF);
      bytes_[at] = static_cast<uint8_t>(word);
      bytes_[at + 1] = static_cast<uint8_t>(word >> 8);
      MarkDirty(at);
      MarkDirty(at + 1);
      break;
    }
    case FatType::kFat16:
      bytes_[2 * c] = static_cast<uint8_t>(v);
      bytes_[2 * c + 1] = static_cast<uint8_t>(v >> 8);
      MarkDirty(2 * c);
      break;
    case FatType::kFat32: {
      uint8_t* p = &bytes_[4 * static_cast<size_t>(c)];
      uint32_t keep = static_cast<uint32_t>(p[3] & 0xF0) << 24;
      uint32_t word = keep | (v & 0x0FFFFFFF);
      for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(word >> (8 * i));
      MarkDirty(4 * static_cast<uint64_t>(c));
      break;
    }
  }
  if (c >= 2) {
    bool isFree = Raw(c) == 0;
    if (wasFree && !isFree) --freeCount_;
    if (!wasFree && isFree) ++freeCount_;
  }
}

uint32_t FatTable::Next(uint32_t c) const {
  if (c < 2 || c > g_.MaxCluster()) return kClusterCorrupt;
  uint32_t v = Raw(c);
  uint32_t bad = g_.type == FatType::kFat12 ? 0xFF7 : g_.type == FatType::kFat16 ? 0xFFF7 : 0x0FFFFFF7;
  if (v == 0) return kClusterFree;
  if (v > bad) return kChainEnd;
  if (v == bad) return kClusterBad;
  if (v < 2 || v > g_.MaxCluster()) return kClusterCorrupt;
  return v;
}

void FatTable::SetNext(uint32_t c, uint32_t next) {
  if (c < 2 || c > g_.MaxCluster()) return;
  uint32_t end = g_.type == FatType::kFat12 ? 0xFFF : g_.type == FatType::kFat16 ? 0xFFFF : 0x0FFFFFFF;
  SetRaw(c, next == kChainEnd ? end : next);
}

uint32_t FatTable::FindFree(uint32_t from) const {
  if (freeCount_ == 0) return 0;
  uint32_t max = g_.MaxCluster();
  if (from < 2 || from > max) from = 2;
  for (uint32_t c = from; c <= max; ++c)
    if (Raw(c) == 0) return c;
  for (uint32_t c = 2; c < from; ++c)
    if (Raw(c) == 0) return c;
  return 0;
}

bool FatTable::Clean() const {
  if (g_.type == FatType::kFat16) return (Raw(1) & 0x8000) != 0;
  if (g_.type == FatType::kFat32) return (Raw(1) & 0x08000000) != 0;
  return true;
}

void FatTable::SetClean(bool clean) {
  uint32_t bit = g_.type == FatType::kFat16 ? 0x8000 : g_.type == FatType::kFat32 ? 0x08000000 : 0;
  if (bit == 0 || Clean() == clean) return;
  SetRaw(1, clean ? Raw(1) | bit : Raw(1) & ~bit);
}

WinError FatTable::Flush(BlockFileIo* io) {
  if (dirtyCount_ == 0) return ERROR_SUCCESS;
  const uint32_t ss = g_.bytesPerSector;
  // Runs of changed sectors, highest run first. Only the span that holds them is looked at: a
  // large volume's FAT has tens of thousands of sectors, and a sync after every file closed
  // would go over all of them.
  for (uint64_t end = dirtyEnd_; end > 0 && dirtyCount_ > 0;) {
    if (!dirty_[end - 1]) {
      --end;
      continue;
    }
    uint64_t first = end - 1;
    while (first > 0 && dirty_[first - 1]) --first;
    for (uint32_t copy = 0; copy < g_.fatCount; ++copy) {
      if (!g_.mirrored && copy != g_.activeFat) continue;
      uint64_t at = (g_.reservedSectors + static_cast<uint64_t>(copy) * g_.sectorsPerFat + first) * ss;
      uint64_t length = (end - first) * ss;
      for (uint64_t done = 0; done < length;) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - done, 4u << 20));
        ssize_t n = io->Write(at + done, bytes_.data() + first * ss + done, chunk);
        if (n != static_cast<ssize_t>(chunk)) return ERROR_WRITE_FAULT;
        done += chunk;
      }
    }
    for (uint64_t s = first; s < end; ++s) dirty_[s] = 0;
    dirtyCount_ -= static_cast<uint32_t>(end - first);
    end = first;
  }
  dirtyEnd_ = 0;
  return ERROR_SUCCESS;
}

}  // namespace kelvara::fatfs
