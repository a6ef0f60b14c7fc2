// The MBR codec: four primary slots in sector 0, and the chain of extended boot records (EBRs)
// inside the extended partition, one logical drive and one link to the next EBR each. Logical
// drives sit relative to their own EBR, links relative to the start of the extended partition.
#include <set>

#include "platform/drive_layout_internal.h"

namespace kelvara::layout_internal {

namespace {

struct MbrSlot {
  uint8_t status = 0;
  uint8_t type = 0;
  uint32_t relativeLba = 0;
  uint32_t sectorCount = 0;
  bool Empty() const { return type == kMbrTypeEmpty || sectorCount == 0; }
};

MbrSlot ParseSlot(const std::vector<uint8_t>& sector, int index) {
  const uint8_t* p = sector.data() + kMbrTableOffset + index * kMbrEntrySize;
  return {p[0], p[4], Le32(p + 8), Le32(p + 12)};
}

// The CHS triple of an LBA on the usual 255-head, 63-sector geometry, or the "beyond 8 GB" mark.
void PutChs(uint8_t* p, uint64_t lba) {
  constexpr uint64_t kHeads = 255, kSectors = 63;
  if (lba >= 1024 * kHeads * kSectors) {
    p[0] = 0xFE, p[1] = 0xFF, p[2] = 0xFF;
    return;
  }
  uint64_t cylinder = lba / (kHeads * kSectors);
  uint64_t head = (lba / kSectors) % kHeads;
  uint64_t sector = lba % kSectors + 1;
  p[0] = static_cast<uint8_t>(head);
  p[1] = static_cast<uint8_t>(sector | ((cylinder >> 2) & 0xC0));
  p[2] = static_cast<uint8_t>(cylinder);
}

void PutSlot(std::vector<uint8_t>* sector, int index, bool active, uint8_t type, uint64_t relativeLba,
             uint64_t sectorCount, uint64_t absoluteLba) {
  uint8_t* p = sector->data() + kMbrTableOffset + index * kMbrEntrySize;
  std::memset(p, 0, kMbrEntrySize);
  if (type == kMbrTypeEmpty || sectorCount == 0) return;
  p[0] = active ? 0x80 : 0x00;
  PutChs(p + 1, absoluteLba);
  p[4] = type;
  PutChs(p + 5, absoluteLba + sectorCount - 1);
  Put32(p + 8, static_cast<uint32_t>(relativeLba));
  Put32(p + 12, static_cast<uint32_t>(sectorCount));
}

// A sector 0 that is the boot sector of a file system written over the whole disk ("superfloppy"):
// its bytes at the table's place are boot code, not partitions.
bool LooksLikeVolumeBootSector(const std::vector<uint8_t>& s) {
  bool jump = (s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9;
  if (!jump) return false;
  if (std::memcmp(&s[3], "NTFS    ", 8) == 0 || std::memcmp(&s[3], "EXFAT   ", 8) == 0) return true;
  return std::memcmp(&s[0x36], "FAT", 3) == 0 || std::memcmp(&s[0x52], "FAT", 3) == 0;
}

PartitionEntry MbrEntry(const MbrSlot& slot, uint64_t absoluteLba, uint32_t bytesPerSector) {
  PartitionEntry e;
  e.style = kStyleMbr;
  if (slot.Empty()) return e;
  e.startingOffset = absoluteLba * bytesPerSector;
  e.partitionLength = static_cast<uint64_t>(slot.sectorCount) * bytesPerSector;
  e.mbr.partitionType = slot.type;
  e.mbr.bootIndicator = slot.status == 0x80;
  e.mbr.recognizedPartition = IsRecognizedMbrType(slot.type);
  e.mbr.hiddenSectors = slot.relativeLba;
  return e;
}

void FillEmpty(DriveLayout* layout) {
  layout->entries.assign(4, PartitionEntry{});
  for (auto& e : layout->entries) e.style = kStyleMbr;
}

// Reads the EBR chain of the extended partition [extStart, extEnd) (LBAs), appending four
// entries per record. Everything it follows is checked against the extended partition.
WinError ReadChain(const LayoutDiskView& disk, const LayoutReadOptions& options, uint64_t extStart, uint64_t extEnd,
                   uint32_t* number, DriveLayout* layout) {
  const uint32_t ss = disk.bytesPerSector;
  std::set<uint64_t> visited;
  std::vector<std::pair<uint64_t, uint64_t>> used;  // logical drives and the EBR sectors themselves
  uint64_t ebr = extStart;
  std::vector<uint8_t> sector;
  for (uint32_t count = 0;; ++count) {
    if (count >= options.maxLogicalDrives) return ERROR_INVALID_DATA;
    visited.insert(ebr);
    if (WinError err = ReadSector(disk, ebr, &sector)) return err;  // inside the disk: a device failure
    if (!HasBootSignature(sector)) {
      // A fresh extended partition whose first record was never written holds no drives.
      if (count == 0) return ERROR_SUCCESS;
      return ERROR_INVALID_DATA;
    }
    used.emplace_back(ebr, ebr + 1);
    uint64_t next = 0;
    for (int i = 0; i < 4; ++i) {
      MbrSlot slot = ParseSlot(sector, i);
      if (slot.status != 0 && slot.status != 0x80) return ERROR_INVALID_DATA;
      if (slot.Empty()) {
        layout->entries.push_back(MbrEntry(slot, 0, ss));
        continue;
      }
      if (IsMbrExtendedType(slot.type)) {
        uint64_t start = extStart + slot.relativeLba;
        if (slot.relativeLba == 0 || start + slot.sectorCount > extEnd) return ERROR_INVALID_DATA;
        layout->entries.push_back(MbrEntry(slot, start, ss));
        if (next == 0) next = start;  // a second link in one record is shown but not followed
        continue;
      }
      uint64_t start = ebr + slot.relativeLba;
      if (slot.relativeLba == 0 || start + slot.sectorCount > extEnd) return ERROR_INVALID_DATA;
      PartitionEntry e = MbrEntry(slot, start, ss);
      e.partitionNumber = ++*number;
      layout->entries.push_back(e);
      used.emplace_back(start, start + slot.sectorCount);
    }
    if (Overlaps(used)) return ERROR_INVALID_DATA;
    if (next == 0) return ERROR_SUCCESS;
    if (visited.count(next)) return ERROR_INVALID_DATA;  // the chain loops
    ebr = next;
  }
}

}  // namespace

WinError ReadMbrLayout(const LayoutDiskView& disk, const LayoutReadOptions& options, DriveLayout* layout) {
  const uint32_t ss = disk.bytesPerSector;
  const uint64_t sectors = disk.sizeBytes / ss;
  std::vector<uint8_t> sector0;
  if (WinError err = ReadSector(disk, 0, &sector0)) return err;
  layout->style = kStyleMbr;
  layout->mbrSignature = Le32(&sector0[kMbrSignatureOffset]);
  layout->entries.clear();

  MbrSlot slots[4];
  bool sound = true;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (int i = 0; i < 4; ++i) {
    slots[i] = ParseSlot(sector0, i);
    if (slots[i].status != 0 && slots[i].status != 0x80) sound = false;
    if (slots[i].Empty()) continue;
    if (slots[i].type == kMbrTypeGptProtective && !options.gptAware && slots[i].relativeLba >= 1 &&
        slots[i].relativeLba < sectors) {
      // The protective partition of a GPT disk usually claims more than the disk (0xFFFFFFFF
      // sectors); a system without GPT support shows it cut to the disk.
      slots[i].sectorCount = static_cast<uint32_t>(std::min<uint64_t>(slots[i].sectorCount, sectors - slots[i].relativeLba));
    }
    uint64_t end = static_cast<uint64_t>(slots[i].relativeLba) + slots[i].sectorCount;
    if (slots[i].relativeLba == 0 || end > sectors) sound = false;
    ranges.emplace_back(slots[i].relativeLba, end);
  }
  if (sound && Overlaps(ranges)) sound = false;
  if (!sound) {
    if (!LooksLikeVolumeBootSector(sector0)) return ERROR_INVALID_DATA;
    FillEmpty(layout);  // a whole-disk volume: the disk has an empty table of its own
    return ERROR_SUCCESS;
  }

  uint32_t number = 0;
  int extended = -1;
  for (int i = 0; i < 4; ++i) {
    PartitionEntry e = MbrEntry(slots[i], slots[i].relativeLba, ss);
    if (!slots[i].Empty() && IsMbrExtendedType(slots[i].type)) {
      if (extended < 0) extended = i;
    } else if (!slots[i].Empty()) {
      e.partitionNumber = ++number;
    }
    layout->entries.push_back(e);
  }
  if (extended < 0) return ERROR_SUCCESS;
  uint64_t extStart = slots[extended].relativeLba;
  return ReadChain(disk, options, extStart, extStart + slots[extended].sectorCount, &number, layout);
}

WinError WriteMbrLayout(PhysicalDrive& drive, const DriveLayout& layout) {
  const DiskGeometry g = drive.Geometry();
  const uint32_t ss = g.bytesPerSector;
  const uint64_t sectors = g.sizeBytes / ss;
  if (ss < 512 || sectors < 2) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> sector0(ss);
  if (WinError err = drive.ReadExact(0, sector0.data(), ss)) return err;

  // The extended partition on the disk now, to tell whether its chain stays valid.
  uint64_t oldExtStart = 0;
  if (HasBootSignature(sector0))
    for (int i = 0; i < 4; ++i)
      if (MbrSlot s = ParseSlot(sector0, i); !s.Empty() && IsMbrExtendedType(s.type)) {
        oldExtStart = s.relativeLba;
        break;
      }

  auto entryAt = [&](size_t i) {
    PartitionEntry e;
    if (i < layout.entries.size()) e = layout.entries[i];
    return e;
  };
  auto isEmpty = [](const PartitionEntry& e) { return e.mbr.partitionType == kMbrTypeEmpty || e.partitionLength == 0; };
  auto inSectors = [&](const PartitionEntry& e) {
    return e.startingOffset % ss == 0 && e.partitionLength % ss == 0;
  };

  std::vector<std::pair<uint64_t, uint64_t>> primaries;
  int extSlot = -1;
  uint64_t extStart = 0, extEnd = 0;
  for (int i = 0; i < 4; ++i) {
    PartitionEntry e = entryAt(i);
    if (e.style != kStyleMbr) return ERROR_INVALID_PARAMETER;
    if (isEmpty(e)) continue;
    if (!inSectors(e)) return ERROR_INVALID_PARAMETER;
    uint64_t lba = e.startingOffset / ss, count = e.partitionLength / ss;
    if (lba == 0 || lba + count > sectors || lba > 0xFFFFFFFFull || count > 0xFFFFFFFFull)
      return ERROR_INVALID_PARAMETER;
    primaries.emplace_back(lba, lba + count);
    if (IsMbrExtendedType(e.mbr.partitionType) && extSlot < 0) extSlot = i, extStart = lba, extEnd = lba + count;
  }
  if (Overlaps(primaries)) return ERROR_INVALID_PARAMETER;

  bool rewriteChain = false;
  for (size_t i = 4; i < layout.entries.size(); ++i) rewriteChain |= layout.entries[i].rewritePartition;

  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> records;  // EBRs to write: LBA, sector
  if (extSlot >= 0 && rewriteChain) {
    size_t groups = (layout.entries.size() - 4 + 3) / 4;
    std::vector<std::pair<uint64_t, uint64_t>> used;
    std::set<uint64_t> seen;
    uint64_t ebr = extStart;
    for (size_t gIndex = 0; gIndex < groups; ++gIndex) {
      if (seen.count(ebr)) return ERROR_INVALID_PARAMETER;
      seen.insert(ebr);
      std::vector<uint8_t> rec(ss, 0);
      rec[510] = 0x55, rec[511] = 0xAA;
      uint64_t next = 0;
      for (int j = 0; j < 4; ++j) {
        PartitionEntry e = entryAt(4 + gIndex * 4 + j);
        if (e.style != kStyleMbr) return ERROR_INVALID_PARAMETER;
        if (isEmpty(e)) continue;
        if (!inSectors(e)) return ERROR_INVALID_PARAMETER;
        uint64_t lba = e.startingOffset / ss, count = e.partitionLength / ss;
        if (lba <= extStart || lba + count > extEnd || count > 0xFFFFFFFFull) return ERROR_INVALID_PARAMETER;
        if (IsMbrExtendedType(e.mbr.partitionType)) {
          if (next) return ERROR_INVALID_PARAMETER;
          next = lba;
          PutSlot(&rec, j, false, e.mbr.partitionType, lba - extStart, count, lba);
        } else {
          if (lba <= ebr) return ERROR_INVALID_PARAMETER;
          used.emplace_back(lba, lba + count);
          PutSlot(&rec, j, e.mbr.bootIndicator, e.mbr.partitionType, lba - ebr, count, lba);
        }
      }
      used.emplace_back(ebr, ebr + 1);
      records.emplace_back(ebr, std::move(rec));
      if (next == 0) {
        for (size_t k = 4 + (gIndex + 1) * 4; k < layout.entries.size(); ++k)
          if (!isEmpty(layout.entries[k])) return ERROR_INVALID_PARAMETER;  // drives no link reaches
        break;
      }
      if (gIndex + 1 == groups) return ERROR_INVALID_PARAMETER;  // a link to a record not given
      ebr = next;
    }
    if (Overlaps(used)) return ERROR_INVALID_PARAMETER;
  } else if (extSlot >= 0 && extStart != oldExtStart) {
    // A new extended partition starts out with an empty first record.
    std::vector<uint8_t> rec(ss, 0);
    rec[510] = 0x55, rec[511] = 0xAA;
    records.emplace_back(extStart, std::move(rec));
  } else if (extSlot < 0 && rewriteChain) {
    return ERROR_INVALID_PARAMETER;  // logical drives without an extended partition
  }

  Put32(&sector0[kMbrSignatureOffset], layout.mbrSignature);
  for (int i = 0; i < 4; ++i) {
    PartitionEntry e = entryAt(i);
    uint64_t lba = e.startingOffset / ss, count = e.partitionLength / ss;
    if (isEmpty(e)) lba = count = 0;
    PutSlot(&sector0, i, e.mbr.bootIndicator, e.mbr.partitionType, lba, count, lba);
  }
  sector0[510] = 0x55, sector0[511] = 0xAA;

  for (const auto& [lba, rec] : records)
    if (WinError err = drive.WriteExact(lba * ss, rec.data(), ss)) return err;
  return drive.WriteExact(0, sector0.data(), ss);
}

WinError CreateMbrDisk(PhysicalDrive& drive, uint32_t signature) {
  const DiskGeometry g = drive.Geometry();
  if (g.bytesPerSector < 512 || g.sizeBytes < 2ull * g.bytesPerSector) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> sector0(g.bytesPerSector);
  if (WinError err = drive.ReadExact(0, sector0.data(), g.bytesPerSector)) return err;
  Put32(&sector0[kMbrSignatureOffset], signature);
  std::memset(&sector0[kMbrSignatureOffset + 4], 0, 510 - kMbrSignatureOffset - 4);
  sector0[510] = 0x55, sector0[511] = 0xAA;
  if (WinError err = drive.WriteExact(0, sector0.data(), g.bytesPerSector)) return err;
  return EraseGptHeaders(drive);
}

void MakeProtectiveMbr(std::vector<uint8_t>* sector, uint64_t diskSectors) {
  std::memset(sector->data() + kMbrSignatureOffset, 0, 510 - kMbrSignatureOffset);
  uint8_t* p = sector->data() + kMbrTableOffset;
  p[0] = 0x00;
  p[1] = 0x00, p[2] = 0x02, p[3] = 0x00;
  p[4] = kMbrTypeGptProtective;
  uint64_t count = std::min<uint64_t>(diskSectors - 1, 0xFFFFFFFFull);
  PutChs(p + 5, count);
  Put32(p + 8, 1);
  Put32(p + 12, static_cast<uint32_t>(count));
  (*sector)[510] = 0x55, (*sector)[511] = 0xAA;
}

}  // namespace kelvara::layout_internal
