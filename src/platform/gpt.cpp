// The GPT codec: a protective MBR in sector 0, the primary header at LBA 1 with its entry array
// behind it, and the backup entry array and header at the end of the disk. A header counts only
// when its signature, size, CRC, own LBA, usable range and entry array (bounds and CRC) are all
// sound; a broken primary is read from a sound backup, and two sound copies must agree.
#include "platform/drive_layout_internal.h"

namespace kelvara::layout_internal {

namespace {

// Smallest header size ParseHeader accepts, and the exact size BuildHeader writes. A longer header
// is read too, as long as it fits in one sector.
constexpr uint32_t kHeaderSize = 92;
constexpr uint32_t kEntrySize = 128;
constexpr uint32_t kRevision = 0x00010000;
constexpr uint32_t kMaxEntrySize = 1024;
// Bounds the memory ReadCopy allocates from sizes found on the disk: 4 MiB is 32768 entries of 128
// bytes or 4096 of 1024.
constexpr uint64_t kMaxArrayBytes = 4ull << 20;

// One header decoded to host integers. firstUsable and lastUsable are both inclusive, so a length
// in sectors needs + 1.
struct GptHeader {
  uint64_t myLba = 0, alternateLba = 0, firstUsable = 0, lastUsable = 0, entriesLba = 0;
  Guid diskId;
  uint32_t entryCount = 0, entrySize = 0, entriesCrc = 0;
  uint64_t ArraySectors(uint32_t ss) const {
    // Rounds up to whole sectors and multiplies in 64 bits: 128 entries of 128 bytes are 16384
    // bytes, 32 sectors of 512; 130 entries need 33.
    return (static_cast<uint64_t>(entryCount) * entrySize + ss - 1) / ss;
  }
};

// Fills *h before the range checks have run, so its contents count only when the result is true.
// The array's own CRC is left to ReadCopy.
bool ParseHeader(const std::vector<uint8_t>& s, uint64_t expectLba, uint64_t sectors, uint32_t ss,
                 const LayoutReadOptions& options, GptHeader* h) {
  if (std::memcmp(s.data(), "EFI PART", 8) != 0) return false;
  if (Le32(&s[8]) < kRevision) return false;
  uint32_t size = Le32(&s[12]);
  // The size comes from the disk and sets how many bytes are copied and summed next, so it must be
  // bounded by the sector first.
  if (size < kHeaderSize || size > ss) return false;
  std::vector<uint8_t> copy(s.begin(), s.begin() + size);
  // The CRC is defined over the header with its own CRC field zeroed. Working on a copy keeps the
  // stored value in s for the comparison.
  Put32(&copy[16], 0);
  if (Crc32(copy.data(), copy.size()) != Le32(&s[16])) return false;
  h->myLba = Le64(&s[24]);
  h->alternateLba = Le64(&s[32]);
  h->firstUsable = Le64(&s[40]);
  h->lastUsable = Le64(&s[48]);
  std::memcpy(h->diskId.bytes.data(), &s[56], 16);
  h->entriesLba = Le64(&s[72]);
  h->entryCount = Le32(&s[80]);
  h->entrySize = Le32(&s[84]);
  h->entriesCrc = Le32(&s[88]);
  if (h->myLba != expectLba) return false;
  // LBA 0 and 1 belong to the MBR and the primary header, so usable space can't start below 2.
  if (h->firstUsable > h->lastUsable || h->lastUsable >= sectors || h->firstUsable < 2) return false;
  if (h->myLba >= h->firstUsable && h->myLba <= h->lastUsable) return false;
  if (h->entrySize < kEntrySize || h->entrySize > kMaxEntrySize || h->entrySize % 8) return false;
  if (h->entryCount == 0 || h->entryCount > options.maxGptEntries) return false;
  if (static_cast<uint64_t>(h->entryCount) * h->entrySize > kMaxArrayBytes) return false;
  uint64_t arraySectors = h->ArraySectors(ss);
  // Subtracting from sectors, after entriesLba is known to be smaller, avoids the overflow that
  // adding two on-disk values could cause.
  if (h->entriesLba == 0 || h->entriesLba >= sectors || arraySectors > sectors - h->entriesLba) return false;
  uint64_t arrayEnd = h->entriesLba + arraySectors;
  // arrayEnd is exclusive while lastUsable is inclusive, hence the different comparisons. An array
  // at LBA 2 of 32 sectors ends at 34 and passes with firstUsable 34, but not with 33.
  if (h->entriesLba <= h->lastUsable && arrayEnd > h->firstUsable) return false;  // array inside the data
  if (h->myLba >= h->entriesLba && h->myLba < arrayEnd) return false;
  return true;
}

// Reads and checks one copy: header at lba and its entry array.
// A read that fails is reported in *ioError (the copy is then not sound either).
bool ReadCopy(const LayoutDiskView& disk, uint64_t lba, const LayoutReadOptions& options, GptHeader* h,
              std::vector<uint8_t>* array, WinError* ioError) {
  const uint32_t ss = disk.bytesPerSector;
  const uint64_t sectors = disk.sizeBytes / ss;
  std::vector<uint8_t> sector;
  if ((*ioError = ReadSector(disk, lba, &sector))) return false;
  if (!ParseHeader(sector, lba, sectors, ss, options, h)) return false;
  array->assign(h->ArraySectors(ss) * ss, 0);
  // ParseHeader has capped the array at 4 MiB before rounding to sectors, which is what lets the
  // byte count go into 32 bits.
  if ((*ioError = disk.read(h->entriesLba * ss, array->data(), static_cast<uint32_t>(array->size())))) return false;
  // Only the entries are summed, not the padding up to the sector end: 130 entries of 128 bytes
  // give 16640 bytes out of the 16896 read.
  return Crc32(array->data(), static_cast<size_t>(h->entryCount) * h->entrySize) == h->entriesCrc;
}

// Clears the whole sector first, so one buffer can serve for both copies. The buffer must hold at
// least kHeaderSize bytes.
void BuildHeader(std::vector<uint8_t>* s, uint64_t myLba, uint64_t alternateLba, uint64_t firstUsable,
                 uint64_t lastUsable, const Guid& diskId, uint64_t entriesLba, uint32_t entryCount,
                 uint32_t entriesCrc) {
  std::fill(s->begin(), s->end(), 0);
  uint8_t* p = s->data();
  std::memcpy(p, "EFI PART", 8);
  Put32(p + 8, kRevision);
  Put32(p + 12, kHeaderSize);
  Put64(p + 24, myLba);
  Put64(p + 32, alternateLba);
  Put64(p + 40, firstUsable);
  Put64(p + 48, lastUsable);
  std::memcpy(p + 56, diskId.bytes.data(), 16);
  Put64(p + 72, entriesLba);
  Put32(p + 80, entryCount);
  Put32(p + 84, kEntrySize);
  Put32(p + 88, entriesCrc);
  // Must stay last: the sum covers all the fields above, and its own field is still zero from the
  // fill, as ParseHeader expects when checking.
  Put32(p + 16, Crc32(p, kHeaderSize));
}

// Writes both copies of a GPT with the given entry array (entryCount × 128 bytes, whole sectors)
// and makes sure sector 0 is a protective MBR.
WinError WriteGpt(PhysicalDrive& drive, const Guid& diskId, uint64_t firstUsable, uint64_t lastUsable,
                  uint32_t entryCount, std::vector<uint8_t> array) {
  const DiskGeometry g = drive.Geometry();
  const uint32_t ss = g.bytesPerSector;
  const uint64_t sectors = g.sizeBytes / ss;
  const uint64_t lastLba = sectors - 1;
  const uint64_t arraySectors = array.size() / ss;
  uint32_t entriesCrc = Crc32(array.data(), static_cast<size_t>(entryCount) * kEntrySize);

  std::vector<uint8_t> sector0(ss);
  if (WinError err = drive.ReadExact(0, sector0.data(), ss)) return err;
  // A sector 0 that already has the signature and a protective entry is left untouched.
  if (!HasBootSignature(sector0) || !HasProtectiveEntry(sector0)) {
    MakeProtectiveMbr(&sector0, sectors);
    if (WinError err = drive.WriteExact(0, sector0.data(), ss)) return err;
  }
  std::vector<uint8_t> header(ss);
  // The backup array sits directly before the backup header. With 1000 sectors and a 32-sector
  // array, the header is at 999 and the array at 967 to 998, so usable space may reach 966.
  uint64_t backupArrayLba = lastLba - arraySectors;
  auto arrayBytes = static_cast<uint32_t>(array.size());
  // Each array is written before the header whose CRC vouches for it, and the backup is finished
  // before the primary is touched. A primary left broken midway can then be read from the new
  // backup.
  if (WinError err = drive.WriteExact(backupArrayLba * ss, array.data(), arrayBytes)) return err;
  BuildHeader(&header, lastLba, 1, firstUsable, lastUsable, diskId, backupArrayLba, entryCount, entriesCrc);
  if (WinError err = drive.WriteExact(lastLba * ss, header.data(), ss)) return err;
  if (WinError err = drive.WriteExact(2ull * ss, array.data(), arrayBytes)) return err;
  BuildHeader(&header, 1, lastLba, firstUsable, lastUsable, diskId, 2, entryCount, entriesCrc);
  return drive.WriteExact(ss, header.data(), ss);
}

}  // namespace

WinError ReadGptLayout(const LayoutDiskView& disk, const LayoutReadOptions& options, DriveLayout* layout) {
  const uint32_t ss = disk.bytesPerSector;
  const uint64_t sectors = disk.sizeBytes / ss;
  layout->style = kStyleGpt;
  layout->entries.clear();
  // Also keeps sectors - 1 below from wrapping on an empty disk. The style is already set and the
  // old entries cleared by now, even on failure.
  if (sectors < 4) return ERROR_INVALID_DATA;

  GptHeader primary, backup;
  std::vector<uint8_t> primaryArray, backupArray;
  WinError primaryIo = ERROR_SUCCESS, backupIo = ERROR_SUCCESS;
  bool primaryOk = ReadCopy(disk, 1, options, &primary, &primaryArray, &primaryIo);
  // A sound primary says where its backup is, which matters when the disk has grown: made with
  // 1000 sectors and now 2000, the backup is still at 999. Without a usable pointer the last
  // sector is tried.
  uint64_t backupLba = (primaryOk && primary.alternateLba > 1 && primary.alternateLba < sectors) ? primary.alternateLba
                                                                                               : sectors - 1;
  bool backupOk = ReadCopy(disk, backupLba, options, &backup, &backupArray, &backupIo);
  if (!primaryOk && !backupOk) {
    // The device's own failure tells more than "no sound header".
    if (primaryIo) return primaryIo;
    return backupIo ? backupIo : ERROR_INVALID_DATA;
  }
  if (primaryOk && backupOk) {
    // myLba and entriesLba aren't compared because they differ between the copies by design. Equal
    // entriesCrc values stand in for comparing the arrays, since ReadCopy has checked each array
    // against its own.
    bool agree = primary.diskId == backup.diskId && primary.firstUsable == backup.firstUsable &&
                 primary.lastUsable == backup.lastUsable && primary.entryCount == backup.entryCount &&
                 primary.entrySize == backup.entrySize && primary.entriesCrc == backup.entriesCrc &&
                 backup.alternateLba == 1;
    if (!agree) return ERROR_INVALID_DATA;  // two sound copies that tell different stories
  }
  const GptHeader& h = primaryOk ? primary : backup;
  const std::vector<uint8_t>& array = primaryOk ? primaryArray : backupArray;

  layout->diskId = h.diskId;
  layout->startingUsableOffset = h.firstUsable * ss;
  layout->usableLength = (h.lastUsable - h.firstUsable + 1) * ss;
  layout->maxPartitionCount = h.entryCount;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint32_t number = 0;
  for (uint32_t i = 0; i < h.entryCount; ++i) {
    // Steps by the entry size from the header, which may exceed 128; bytes beyond the first 128 of
    // an entry are ignored.
    const uint8_t* p = array.data() + static_cast<size_t>(i) * h.entrySize;
    PartitionEntry e;
    e.style = kStyleGpt;
    std::memcpy(e.gpt.partitionType.bytes.data(), p, 16);
    // A zero type marks an unused slot. It takes no number, so used slots 0 and 2 become
    // partitions 1 and 2.
    if (e.gpt.partitionType.IsZero()) continue;
    uint64_t first = Le64(p + 32), last = Le64(p + 40);
    // One bad entry fails the whole read. Entries accepted earlier are still in *layout, so
    // callers may use it only on success.
    if (first > last || first < h.firstUsable || last > h.lastUsable) return ERROR_INVALID_DATA;
    std::memcpy(e.gpt.partitionId.bytes.data(), p + 16, 16);
    e.gpt.attributes = Le64(p + 48);
    for (uint32_t c = 0; c < kGptNameChars; ++c) e.gpt.name[c] = static_cast<char16_t>(Le16(p + 56 + 2 * c));
    e.startingOffset = first * ss;
    e.partitionLength = (last - first + 1) * ss;
    e.partitionNumber = ++number;
    // Kept as half-open ranges: partitions at 34 to 99 and 100 to 199 become (34, 100) and (100,
    // 200), which touch but share no sector.
    ranges.emplace_back(first, last + 1);
    layout->entries.push_back(e);
  }
  if (Overlaps(ranges)) return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

WinError WriteGptLayout(PhysicalDrive& drive, const DriveLayout& layout) {
  const DiskGeometry g = drive.Geometry();
  const uint32_t ss = g.bytesPerSector;
  const uint64_t sectors = g.sizeBytes / ss;
  uint32_t entryCount = layout.maxPartitionCount ? layout.maxPartitionCount : kGptDefaultEntryCount;
  if (ss < 512 || entryCount > 16384 || layout.entries.size() > entryCount) return ERROR_INVALID_PARAMETER;
  const uint64_t arraySectors = (static_cast<uint64_t>(entryCount) * kEntrySize + ss - 1) / ss;
  // Room for the MBR, two headers, two arrays and at least one usable sector. With 32-sector
  // arrays the minimum is 68, where lowest and highest are both 34.
  if (sectors < 2 * arraySectors + 4) return ERROR_INVALID_PARAMETER;
  const uint64_t lowest = 2 + arraySectors, highest = sectors - 2 - arraySectors;
  uint64_t firstUsable = lowest, lastUsable = highest;
  // A zero usableLength means all the space between the two arrays; otherwise the caller's range
  // is kept, but it may not reach into either array.
  if (layout.usableLength != 0) {
    if (layout.startingUsableOffset % ss || layout.usableLength % ss) return ERROR_INVALID_PARAMETER;
    firstUsable = layout.startingUsableOffset / ss;
    lastUsable = firstUsable + layout.usableLength / ss - 1;
    if (firstUsable < lowest || lastUsable > highest) return ERROR_INVALID_PARAMETER;
  }
  if (firstUsable > lastUsable) return ERROR_INVALID_PARAMETER;

  // Slots not filled below stay zero, which ReadGptLayout takes as unused.
  std::vector<uint8_t> array(arraySectors * ss, 0);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    const PartitionEntry& e = layout.entries[i];
    // An entry with a zero type would vanish when read back, so it is refused.
    if (e.style != kStyleGpt || e.gpt.partitionType.IsZero()) return ERROR_INVALID_PARAMETER;
    // A zero length would put last one before first, because last is inclusive.
    if (e.startingOffset % ss || e.partitionLength % ss || e.partitionLength == 0) return ERROR_INVALID_PARAMETER;
    uint64_t first = e.startingOffset / ss, last = first + e.partitionLength / ss - 1;
    if (first < firstUsable || last > lastUsable) return ERROR_INVALID_PARAMETER;
    ranges.emplace_back(first, last + 1);
    // The position in the list decides the slot; partitionNumber isn't consulted.
    uint8_t* p = array.data() + i * kEntrySize;
    std::memcpy(p, e.gpt.partitionType.bytes.data(), 16);
    std::memcpy(p + 16, e.gpt.partitionId.bytes.data(), 16);
    Put64(p + 32, first);
    Put64(p + 40, last);
    Put64(p + 48, e.gpt.attributes);
    for (uint32_t c = 0; c < kGptNameChars; ++c) Put16(p + 56 + 2 * c, e.gpt.name[c]);
  }
  // The last check before WriteGpt, so a layout refused here or above has changed nothing on the
  // disk.
  if (Overlaps(ranges)) return ERROR_INVALID_PARAMETER;
  return WriteGpt(drive, layout.diskId, firstUsable, lastUsable, entryCount, std::move(array));
}

// Lays down a GPT with no partitions, its usable range as wide as the arrays allow. An entryCount
// of 0 selects the default.
WinError CreateGptDisk(PhysicalDrive& drive, const Guid& diskId, uint32_t entryCount) {
  const DiskGeometry g = drive.Geometry();
  const uint32_t ss = g.bytesPerSector;
  if (entryCount == 0) entryCount = kGptDefaultEntryCount;
  if (ss < 512 || entryCount > 16384) return ERROR_INVALID_PARAMETER;
  const uint64_t sectors = g.sizeBytes / ss;
  const uint64_t arraySectors = (static_cast<uint64_t>(entryCount) * kEntrySize + ss - 1) / ss;
  if (sectors < 2 * arraySectors + 4) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> sector0(ss);
  if (WinError err = drive.ReadExact(0, sector0.data(), ss)) return err;
  // Rebuilt unconditionally, unlike in WriteGpt, so an old partition table doesn't survive even if
  // it already had a protective entry.
  MakeProtectiveMbr(&sector0, sectors);  // the boot code before the table stays
  if (WinError err = drive.WriteExact(0, sector0.data(), ss)) return err;
  std::vector<uint8_t> array(arraySectors * ss, 0);
  return WriteGpt(drive, diskId, 2 + arraySectors, sectors - 2 - arraySectors, entryCount, std::move(array));
}

// Zeroes the header sectors only; sector 0 and the entry arrays stay as they are. The signature
// alone decides, so a header with a bad CRC is erased too, and a sector without it is left alone.
WinError EraseGptHeaders(PhysicalDrive& drive) {
  const DiskGeometry g = drive.Geometry();
  const uint32_t ss = g.bytesPerSector;
  const uint64_t sectors = g.sizeBytes / ss;
  std::vector<uint8_t> sector(ss);
  for (uint64_t lba : {uint64_t{1}, sectors - 1}) {
    // Skips LBA 1 on a one-sector disk, and the wrapped sectors - 1 when there are no sectors.
    if (lba >= sectors) continue;
    if (WinError err = drive.ReadExact(lba * ss, sector.data(), ss)) return err;
    if (std::memcmp(sector.data(), "EFI PART", 8) != 0) continue;
    std::fill(sector.begin(), sector.end(), 0);
    if (WinError err = drive.WriteExact(lba * ss, sector.data(), ss)) return err;
  }
  return ERROR_SUCCESS;
}

}  // namespace kelvara::layout_internal
