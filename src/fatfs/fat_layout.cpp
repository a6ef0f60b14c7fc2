// Decoders of the FAT on-disk structures. A boot sector counts as a FAT volume only when every
// field agrees with the others and with the device: one check per line, each with its reason.
#include "fatfs/fat_layout.h"

#include <cstring>

namespace kelvara::fatfs {

namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

WinError Refuse(std::string* why, const char* reason) {
  if (why) *why = reason;
  return ERROR_INVALID_DATA;
}

constexpr uint32_t kFat12MaxClusters = 4084, kFat16MaxClusters = 65524, kFat32MaxClusters = 0x0FFFFFF5 - 2;

}  // namespace

const char* FatTypeName(FatType type) {
  switch (type) {
    case FatType::kFat12: return "FAT12";
    case FatType::kFat16: return "FAT16";
    case FatType::kFat32: return "FAT32";
  }
  return "FAT";
}

WinError DecodeBootSector(const uint8_t* b, size_t length, uint32_t deviceSectorSize, uint64_t volumeBytes,
                          FatGeometry* out, std::string* why) {
  if (length < 512) return Refuse(why, "boot sector shorter than 512 bytes");
  if (b[510] != 0x55 || b[511] != 0xAA) return Refuse(why, "no boot signature");
  if (b[0] != 0xEB && b[0] != 0xE9) return Refuse(why, "no jump instruction");
  FatGeometry g;
  g.bytesPerSector = U16(b + 11);
  g.sectorsPerCluster = b[13];
  g.reservedSectors = U16(b + 14);
  g.fatCount = b[16];
  g.rootEntryCount = U16(b + 17);
  uint32_t total16 = U16(b + 19);
  g.media = b[21];
  uint32_t fat16 = U16(b + 22);
  uint32_t total32 = U32(b + 32);
  uint32_t fat32 = U32(b + 36);
  if (g.bytesPerSector < 512 || g.bytesPerSector > 4096 || !PowerOfTwo(g.bytesPerSector))
    return Refuse(why, "bytes per sector not 512 to 4096");
  if (deviceSectorSize == 0 || g.bytesPerSector % deviceSectorSize != 0)
    return Refuse(why, "sector size is no multiple of the device's");
  if (!PowerOfTwo(g.sectorsPerCluster) || g.sectorsPerCluster > 128) return Refuse(why, "bad sectors per cluster");
  g.bytesPerCluster = g.sectorsPerCluster * g.bytesPerSector;
  if (g.reservedSectors == 0) return Refuse(why, "no reserved sectors");
  if (g.fatCount == 0 || g.fatCount > 4) return Refuse(why, "number of FATs not 1 to 4");
  if (g.media != 0xF0 && g.media < 0xF8) return Refuse(why, "bad media byte");
  g.totalSectors = total16 != 0 ? total16 : total32;
  if (g.totalSectors == 0) return Refuse(why, "no total sector count");
  if (g.totalSectors > volumeBytes / g.bytesPerSector) return Refuse(why, "file system larger than the volume");
  bool fat32Layout = fat16 == 0;
  g.sectorsPerFat = fat32Layout ? fat32 : fat16;
  if (g.sectorsPerFat == 0) return Refuse(why, "no sectors per FAT");
  if (fat32Layout && g.rootEntryCount != 0) return Refuse(why, "FAT32 layout with a fixed root directory");
  if (!fat32Layout && g.rootEntryCount == 0) return Refuse(why, "no root directory entries");
  g.rootDirSectors =
      static_cast<uint32_t>((static_cast<uint64_t>(g.rootEntryCount) * kDirEntryBytes + g.bytesPerSector - 1) /
                            g.bytesPerSector);
  uint64_t fatSectors = static_cast<uint64_t>(g.fatCount) * g.sectorsPerFat;
  g.firstRootSector = g.reservedSectors + fatSectors;
  g.firstDataSector = g.firstRootSector + g.rootDirSectors;
  if (g.firstDataSector >= g.totalSectors) return Refuse(why, "no room for data clusters");
  uint64_t clusters = (g.totalSectors - g.firstDataSector) / g.sectorsPerCluster;
  if (clusters == 0) return Refuse(why, "no data clusters");
  if (clusters > kFat32MaxClusters) return Refuse(why, "too many clusters");
  g.clusterCount = static_cast<uint32_t>(clusters);
  g.type = clusters <= kFat12MaxClusters ? FatType::kFat12
           : clusters <= kFat16MaxClusters ? FatType::kFat16
                                          : FatType::kFat32;
  if ((g.type == FatType::kFat32) != fat32Layout) return Refuse(why, "cluster count does not match the FAT type");
  // The clusters a FAT of this size can describe (1.5, 2 or 4 bytes an entry, entries 0 and 1
  // included). A FAT a little smaller than the data area would need is what some formatters write
  // (the sector formatter among them): as other FAT readers do, the clusters past the FAT's last
  // entry are simply not used.
  uint64_t fatBytes = static_cast<uint64_t>(g.sectorsPerFat) * g.bytesPerSector;
  uint64_t fatEntries = g.type == FatType::kFat12 ? fatBytes * 2 / 3
                        : g.type == FatType::kFat16 ? fatBytes / 2
                                                    : fatBytes / 4;
  // A FAT that cannot even describe the clusters its type starts at is no FAT of that type.
  const uint64_t typeMinimum = g.type == FatType::kFat12 ? 1 : g.type == FatType::kFat16 ? kFat12MaxClusters + 1
                                                                                        : kFat16MaxClusters + 1;
  if (fatEntries < typeMinimum + 2) return Refuse(why, "FAT smaller than its type needs");
  if (fatEntries - 2 < g.clusterCount) g.clusterCount = static_cast<uint32_t>(fatEntries - 2);
  if (g.type == FatType::kFat32) {
    uint16_t flags = U16(b + 40);
    if (U16(b + 42) != 0) return Refuse(why, "unknown FAT32 version");
    g.mirrored = (flags & 0x80) == 0;
    g.activeFat = flags & 0x0F;
    if (!g.mirrored && g.activeFat >= g.fatCount) return Refuse(why, "active FAT does not exist");
    g.rootCluster = U32(b + 44);
    if (g.rootCluster < 2 || g.rootCluster > g.MaxCluster()) return Refuse(why, "root cluster outside the volume");
    uint32_t info = U16(b + 48);
    g.fsInfoSector = info != 0 && info != 0xFFFF && info < g.reservedSectors ? info : 0;
    uint32_t backup = U16(b + 50);
    g.backupBootSector = backup != 0 && backup != 0xFFFF && backup < g.reservedSectors ? backup : 0;
    g.dirtyFlagOffset = 65;
    if (b[66] == 0x29) {
      g.serial = U32(b + 67);
      g.bootLabel.assign(reinterpret_cast<const char*>(b + 71), 11);
    }
  } else {
    g.dirtyFlagOffset = 37;
    if (b[38] == 0x29) {
      g.serial = U32(b + 39);
      g.bootLabel.assign(reinterpret_cast<const char*>(b + 43), 11);
    }
  }
  *out = g;
  return ERROR_SUCCESS;
}

bool DecodeFsInfo(const uint8_t* s, size_t length, FsInfo* out) {
  if (length < 512) return false;
  if (U32(s) != 0x41615252 || U32(s + 484) != 0x61417272 || s[510] != 0x55 || s[511] != 0xAA) return false;
  out->freeCount = U32(s + 488);
  out->nextFree = U32(s + 492);
  return true;
}

void EncodeFsInfo(const FsInfo& info, uint8_t* s) {
  Put32(s + 488, info.freeCount);
  Put32(s + 492, info.nextFree);
}

DirEntry DecodeDirEntry(const uint8_t* raw) {
  DirEntry e;
  e.name.assign(reinterpret_cast<const char*>(raw), 11);
  e.attributes = raw[11];
  e.caseFlags = raw[12];
  e.createTenths = raw[13];
  e.createTime = U16(raw + 14);
  e.createDate = U16(raw + 16);
  e.accessDate = U16(raw + 18);
  e.firstCluster = static_cast<uint32_t>(U16(raw + 20)) << 16 | U16(raw + 26);
  e.writeTime = U16(raw + 22);
  e.writeDate = U16(raw + 24);
  e.size = U32(raw + 28);
  return e;
}

void EncodeDirEntry(const DirEntry& e, FatType type, uint8_t* raw) {
  std::memset(raw, 0, kDirEntryBytes);
  std::memcpy(raw, e.name.data(), std::min<size_t>(11, e.name.size()));
  raw[11] = e.attributes;
  raw[12] = e.caseFlags;
  raw[13] = e.createTenths;
  Put16(raw + 14, e.createTime);
  Put16(raw + 16, e.createDate);
  Put16(raw + 18, e.accessDate);
  // The high half of the first cluster exists only on FAT32.
  Put16(raw + 20, type == FatType::kFat32 ? static_cast<uint16_t>(e.firstCluster >> 16) : 0);
  Put16(raw + 22, e.writeTime);
  Put16(raw + 24, e.writeDate);
  Put16(raw + 26, static_cast<uint16_t>(e.firstCluster));
  Put32(raw + 28, e.size);
}

namespace {
constexpr int kUnitOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
}

LongNameEntry DecodeLongNameEntry(const uint8_t* raw) {
  LongNameEntry e;
  e.order = raw[0];
  e.checksum = raw[13];
  for (int i = 0; i < 13; ++i) e.units[i] = static_cast<char16_t>(U16(raw + kUnitOffsets[i]));
  return e;
}

void EncodeLongNameEntry(const LongNameEntry& e, uint8_t* raw) {
  std::memset(raw, 0, kDirEntryBytes);
  raw[0] = e.order;
  raw[11] = kAttrLongName;
  raw[13] = e.checksum;
  for (int i = 0; i < 13; ++i) Put16(raw + kUnitOffsets[i], e.units[i]);
}

FatStamp StampOf(const struct timespec& when) {
  FatStamp s;
  time_t t = when.tv_sec;
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return s;
  int year = tm.tm_year + 1900;
  if (year < 1980) return FatStamp{static_cast<uint16_t>((1 << 5) | 1), 0, 0};
  if (year > 2107) year = 2107;
  s.date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  s.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  s.tenths = static_cast<uint8_t>((tm.tm_sec % 2) * 100 + when.tv_nsec / 10000000);
  return s;
}

namespace {
// A local time as seconds since the epoch. mktime would do, but glibc has it look at the time
// zone file again on every call (a stat of /etc/localtime for each entry a listing shows);
// localtime_r reads the zone once. Two passes take the offset that holds at the result, so a
// time on the far side of a daylight-saving change comes out right.
time_t LocalTimeToSeconds(struct tm tm) {
  const time_t asUtc = timegm(&tm);
  time_t t = asUtc;
  for (int pass = 0; pass < 2; ++pass) {
    struct tm local {};
    if (!localtime_r(&t, &local)) return asUtc;
    t = asUtc - local.tm_gmtoff;
  }
  return t;
}
}  // namespace

struct timespec TimeOf(uint16_t date, uint16_t time, uint8_t tenths) {
  struct tm tm {};
  int day = date & 0x1F, month = (date >> 5) & 0x0F;
  if (day == 0 || month == 0 || month > 12) day = 1, month = 1, date = 0;
  tm.tm_year = ((date >> 9) & 0x7F) + 80;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = std::min((time >> 11) & 0x1F, 23);
  tm.tm_min = std::min((time >> 5) & 0x3F, 59);
  tm.tm_sec = std::min((time & 0x1F) * 2, 58);
  struct timespec ts {};
  ts.tv_sec = LocalTimeToSeconds(tm);
  if (tenths < 200) {
    ts.tv_sec += tenths / 100;
    ts.tv_nsec = static_cast<long>(tenths % 100) * 10000000L;
  }
  return ts;
}

}  // namespace kelvara::fatfs
