// File system recognition from a volume's boot sector, the way Windows' file system
// recognisers decide: FAT by a sane BIOS parameter block and its cluster count (below 4085
// clusters FAT12, below 65525 FAT16, else FAT32), NTFS and exFAT by the OEM name of their boot
// sector. Labels come from where Windows reads them: the volume-label entry of the FAT root
// folder (the boot sector copy as a fallback), the $VOLUME_NAME attribute of NTFS's $Volume file
// record, the label entry of the exFAT root folder.
#include "platform/volume_info.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelvara {
namespace {

constexpr uint32_t kProbeSector = 512;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }
// Zero is refused, which keeps a zero sectors-per-cluster field from becoming a divisor.
bool IsPowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

std::string TrimLabel(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | cp >> 6);
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | cp >> 12);
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | cp >> 18);
    *out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A high and a low surrogate make one character: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
// 0x1F600. The bound on i + 1 keeps a trailing high surrogate from reading past the text.
std::string Utf16LeToUtf8(const uint8_t* p, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = Le16(p + 2 * i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
      uint32_t low = Le16(p + 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    AppendUtf8(&out, c);
  }
  return out;
}

// Reads length bytes at offset when the range lies inside the volume; ERROR_INVALID_DATA when the
// structure points outside it.
WinError ReadInside(const VolumeReader& read, uint64_t volumeLength, uint64_t offset, uint32_t length,
                    std::vector<uint8_t>* buf) {
  // The offset is compared before the subtraction, so volumeLength - offset cannot wrap. Offset
  // and length must both be whole 512-byte units.
  if (offset % kProbeSector || length % kProbeSector || offset > volumeLength || length > volumeLength - offset)
    return ERROR_INVALID_DATA;
  buf->assign(length, 0);
  return read(offset, buf->data(), length);
}

// The volume-label entry (attribute 0x08, not a long-name entry) among 32-byte folder entries.
bool FindFatLabelEntry(const std::vector<uint8_t>& entries, std::string* label) {
  for (size_t off = 0; off + 32 <= entries.size(); off += 32) {
    const uint8_t* e = entries.data() + off;
    if (e[0] == 0x00) return false;  // end of the folder
    if (e[0] == 0xE5) continue;      // deleted
    uint8_t attr = e[11];
    // Must come before the label test: long-name pieces have bit 0x08 set too.
    if ((attr & 0x3F) == 0x0F) continue;  // long-name piece
    if (attr & 0x08) {
      uint8_t name[11];
      std::memcpy(name, e, 11);
      if (name[0] == 0x05) name[0] = 0xE5;  // a stored 0xE5 lead byte
      *label = TrimLabel(name, 11);
      return true;
    }
  }
  return false;
}

// Works out the type from the cluster count and takes no type name from the boot sector. Nothing
// is written to info until every check has passed; after that a bad or unreadable root folder only
// costs the folder's label, and the result is still true.
bool ProbeFat(const uint8_t* bs, const VolumeReader& read, uint64_t volumeLength, VolumeInformation* info) {
  if (bs[0] != 0xEB && bs[0] != 0xE9) return false;
  if (bs[510] != 0x55 || bs[511] != 0xAA) return false;
  uint32_t bytesPerSector = Le16(bs + 0x0B);
  uint32_t sectorsPerCluster = bs[0x0D];
  uint32_t reserved = Le16(bs + 0x0E);
  uint32_t fats = bs[0x10];
  uint32_t rootEntries = Le16(bs + 0x11);
  // A zero 16-bit field means that the 32-bit one holds the value; the same goes for the FAT size.
  uint64_t total = Le16(bs + 0x13) ? Le16(bs + 0x13) : Le32(bs + 0x20);
  uint64_t fatSize = Le16(bs + 0x16) ? Le16(bs + 0x16) : Le32(bs + 0x24);
  if (bytesPerSector < 512 || bytesPerSector > 4096 || !IsPowerOfTwo(bytesPerSector)) return false;
  if (!IsPowerOfTwo(sectorsPerCluster) || reserved == 0 || fats == 0 || fats > 4 || fatSize == 0) return false;
  // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes; FAT32 has 0
  // entries and gets 0.
  uint64_t rootSectors = (uint64_t{rootEntries} * 32 + bytesPerSector - 1) / bytesPerSector;
  uint64_t metadata = reserved + fats * fatSize + rootSectors;
  if (total <= metadata) return false;
  // Example: 204800 sectors, with 4 reserved, 2 FATs of 200, 32 for the root folder and 4 per
  // cluster, give (204800 - 436) / 4 = 51091 clusters, so FAT16.
  uint64_t clusters = (total - metadata) / sectorsPerCluster;
  FileSystemKind kind = clusters < 4085 ? FileSystemKind::kFat12 : clusters < 65525 ? FileSystemKind::kFat16
                                                                                      : FileSystemKind::kFat32;
  // FAT32 keeps no fixed root folder and a 32-bit FAT size; a FAT12/16 boot sector says so.
  if (kind == FileSystemKind::kFat32 && (rootEntries != 0 || Le16(bs + 0x16) != 0)) return false;
  if (kind != FileSystemKind::kFat32 && rootEntries == 0) return false;

  info->kind = kind;
  info->fileSystemName = FileSystemName(kind);
  info->bytesPerSector = bytesPerSector;
  info->bytesPerCluster = bytesPerSector * sectorsPerCluster;
  info->clusterCount = clusters;
  info->maxComponentLength = 255;
  // The same extended fields follow at either place: signature at 2, serial number at 3, label at
  // 7. The last two are used only when the signature is 0x29.
  const uint8_t* ext = bs + (kind == FileSystemKind::kFat32 ? 0x40 : 0x24);
  std::string bootLabel;
  if (ext[2] == 0x29) {
    info->serialNumber = Le32(ext + 3);
    bootLabel = TrimLabel(ext + 7, 11);
    // Formatters write this text when a volume has no label.
    if (bootLabel == "NO NAME") bootLabel.clear();
  }
  info->label = bootLabel;

  // The root folder's label entry is what Windows shows; only its first cluster (FAT32) or the
  // first 64 KiB of the fixed root folder are looked at.
  uint64_t rootOffset;
  uint64_t rootBytes;
  if (kind == FileSystemKind::kFat32) {
    uint32_t rootCluster = Le32(bs + 0x2C);
    // Cluster numbers start at 2; testing that first keeps the subtraction from wrapping.
    if (rootCluster < 2 || rootCluster - 2 >= clusters) return true;
    // Cluster 2 is the first after the metadata: with 512-byte sectors, 32 reserved and 2 FATs of
    // 1000 put it at sector 2032, byte 1040384.
    rootOffset = (metadata + uint64_t{rootCluster - 2} * sectorsPerCluster) * bytesPerSector;
    rootBytes = info->bytesPerCluster;
  } else {
    rootOffset = (reserved + fats * fatSize) * uint64_t{bytesPerSector};
    rootBytes = rootSectors * bytesPerSector;
  }
  rootBytes = std::min<uint64_t>(rootBytes, 64 * 1024);
  std::vector<uint8_t> root;
  if (ReadInside(read, volumeLength, rootOffset, static_cast<uint32_t>(rootBytes), &root) == ERROR_SUCCESS) {
    std::string label;
    if (FindFatLabelEntry(root, &label)) info->label = label;
  }
  return true;
}

// The $VOLUME_NAME attribute of the $Volume file record (record 3 of the MFT).
std::string NtfsVolumeName(const uint8_t* bs, const VolumeReader& read, uint64_t volumeLength,
                           uint64_t bytesPerCluster) {
  uint64_t mftCluster = Le64(bs + 0x30);
  int8_t recordCode = static_cast<int8_t>(bs[0x40]);
  // A negative code is a power of two, a positive one a number of clusters: 0xF6 is -10, so 1024
  // bytes; 1 with 4096-byte clusters is 4096. Codes below -31 give 0, which the next check
  // refuses.
  uint64_t recordSize = recordCode < 0 ? (recordCode >= -31 ? uint64_t{1} << -recordCode : 0)
                                       : uint64_t(recordCode) * bytesPerCluster;
  if (recordSize < 1024 || recordSize > 65536 || recordSize % kProbeSector) return {};
  // Bounds the product below, which could otherwise overflow for a wild cluster number.
  if (mftCluster > volumeLength / bytesPerCluster) return {};
  // With the MFT at cluster 4, 4096-byte clusters and 1024-byte records, record 3 lies at 16384 +
  // 3072 = 19456.
  uint64_t offset = mftCluster * bytesPerCluster + 3 * recordSize;
  std::vector<uint8_t> rec;
  if (ReadInside(read, volumeLength, offset, static_cast<uint32_t>(recordSize), &rec)) return {};
  if (std::memcmp(rec.data(), "FILE", 4) != 0) return {};
  // Update sequence: the last two bytes of every 512-byte stride are stored in the array.
  uint32_t usaOffset = Le16(&rec[4]);
  uint32_t usaCount = Le16(&rec[6]);
  // One entry for the check value and one per stride: a 1024-byte record has 3. The zero test
  // comes first so that usaCount - 1 cannot wrap.
  if (usaCount == 0 || usaCount - 1 != recordSize / 512 || usaOffset + 2 * usaCount > recordSize) return {};
  for (uint32_t i = 1; i < usaCount; ++i) {
    size_t end = size_t{i} * 512 - 2;
    // Every stride must still end in the check value; a mismatch means that the record was only
    // partly written. The real bytes are then put back, before any attribute is read.
    if (rec[end] != rec[usaOffset] || rec[end + 1] != rec[usaOffset + 1]) return {};
    rec[end] = rec[usaOffset + 2 * i];
    rec[end + 1] = rec[usaOffset + 2 * i + 1];
  }
  uint32_t attr = Le16(&rec[0x14]);
  // The record's own length is not believed beyond the buffer.
  uint32_t used = std::min<uint32_t>(Le32(&rec[0x18]), static_cast<uint32_t>(recordSize));
  while (attr + 16 <= used) {
    uint32_t type = Le32(&rec[attr]);
    uint32_t length = Le32(&rec[attr + 4]);
    // A length of 0 would keep the walk in place for ever, and one beyond used would leave the
    // record.
    if (type == 0xFFFFFFFF || length < 16 || length > used - attr) break;
    if (type == 0x60 && rec[attr + 8] == 0 && length >= 24) {  // resident $VOLUME_NAME
      uint32_t valueLength = Le32(&rec[attr + 0x10]);
      uint32_t valueOffset = Le16(&rec[attr + 0x14]);
      // Compared in two steps so that a huge valueLength cannot overflow a sum.
      if (valueOffset > length || valueLength > length - valueOffset) return {};
      return Utf16LeToUtf8(&rec[attr + valueOffset], valueLength / 2);
    }
    attr += length;
  }
  return {};
}

bool ProbeNtfs(const uint8_t* bs, const VolumeReader& read, uint64_t volumeLength, VolumeInformation* info) {
  if (std::memcmp(bs + 3, "NTFS    ", 8) != 0) return false;
  uint32_t bytesPerSector = Le16(bs + 0x0B);
  uint8_t spcCode = bs[0x0D];
  if (bytesPerSector < 256 || bytesPerSector > 4096 || !IsPowerOfTwo(bytesPerSector)) return false;
  // Up to 0x80 the byte is the count itself; from 0xE1 it is a negated power of two: 0xF4 gives
  // 2^12 = 4096 sectors. Codes between give 0 and are refused.
  uint64_t sectorsPerCluster = spcCode <= 0x80 ? spcCode : (spcCode >= 0xE1 ? uint64_t{1} << (256 - spcCode) : 0);
  if (!IsPowerOfTwo(sectorsPerCluster)) return false;
  uint64_t bytesPerCluster = sectorsPerCluster * bytesPerSector;
  if (bytesPerCluster > (uint64_t{1} << 31)) return false;
  info->kind = FileSystemKind::kNtfs;
  info->fileSystemName = "NTFS";
  info->bytesPerSector = bytesPerSector;
  info->bytesPerCluster = static_cast<uint32_t>(bytesPerCluster);
  info->clusterCount = Le64(bs + 0x28) / sectorsPerCluster;
  info->totalSectors = Le64(bs + 0x28);
  info->serialNumber = Le32(bs + 0x48);
  info->maxComponentLength = 255;
  info->label = NtfsVolumeName(bs, read, volumeLength, bytesPerCluster);
  return true;
}

bool ProbeExFat(const uint8_t* bs, const VolumeReader& read, uint64_t volumeLength, VolumeInformation* info) {
  if (std::memcmp(bs + 3, "EXFAT   ", 8) != 0) return false;
  uint32_t sectorShift = bs[0x6C];
  uint32_t clusterShift = bs[0x6D];
  // Sizes are powers of two: shifts 9 and 3 mean 512-byte sectors and 4096-byte clusters. The
  // sector shift is bounded first, so 25 - sectorShift cannot wrap; clusters reach 32 MiB at most.
  if (sectorShift < 9 || sectorShift > 12 || clusterShift > 25 - sectorShift) return false;
  uint64_t bytesPerSector = uint64_t{1} << sectorShift;
  uint64_t bytesPerCluster = bytesPerSector << clusterShift;
  uint64_t heapOffset = Le32(bs + 0x58);
  uint32_t clusters = Le32(bs + 0x5C);
  uint32_t rootCluster = Le32(bs + 0x60);
  info->kind = FileSystemKind::kExFat;
  info->fileSystemName = "exFAT";
  info->bytesPerSector = static_cast<uint32_t>(bytesPerSector);
  info->bytesPerCluster = static_cast<uint32_t>(bytesPerCluster);
  info->clusterCount = clusters;
  info->serialNumber = Le32(bs + 0x64);
  info->maxComponentLength = 255;
  if (rootCluster < 2 || rootCluster - 2 >= clusters) return true;
  uint64_t rootOffset = heapOffset * bytesPerSector + uint64_t{rootCluster - 2} * bytesPerCluster;
  std::vector<uint8_t> root;
  uint32_t span = static_cast<uint32_t>(std::min<uint64_t>(bytesPerCluster, 64 * 1024));
  if (ReadInside(read, volumeLength, rootOffset, span, &root)) return true;
  for (size_t off = 0; off + 32 <= root.size(); off += 32) {
    uint8_t type = root[off];
    if (type == 0x00) break;
    // A deleted label entry is 0x03, without the in-use bit, and is passed over.
    if (type == 0x83) {  // volume label entry: character count, then up to 11 UTF-16 units
      uint32_t count = std::min<uint32_t>(root[off + 1], 11);
      info->label = Utf16LeToUtf8(&root[off + 2], count);
      break;
    }
  }
  return true;
}

}  // namespace

const char* FileSystemName(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::kFat12: case FileSystemKind::kFat16: return "FAT";
    case FileSystemKind::kFat32: return "FAT32";
    case FileSystemKind::kNtfs: return "NTFS";
    case FileSystemKind::kExFat: return "exFAT";
    case FileSystemKind::kRaw: break;
  }
  return "RAW";
}

// Success with a default info means that no file system was recognised; an error means that the
// boot sector could not be read. The probes can share one result because each leaves it alone
// unless it accepts the volume. The two formats known by name are tried before FAT, which is
// judged by plausible numbers.
WinError ProbeVolume(const VolumeReader& read, uint64_t volumeLength, VolumeInformation* info) {
  *info = VolumeInformation{};
  if (volumeLength < kProbeSector) return ERROR_SUCCESS;
  std::vector<uint8_t> bs;
  if (WinError err = ReadInside(read, volumeLength, 0, kProbeSector, &bs)) return err;
  VolumeInformation probed;
  if (ProbeNtfs(bs.data(), read, volumeLength, &probed) || ProbeExFat(bs.data(), read, volumeLength, &probed) ||
      ProbeFat(bs.data(), read, volumeLength, &probed))
    *info = probed;
  return ERROR_SUCCESS;
}

WinError ProbeVolumeFile(const std::filesystem::path& file, uint64_t byteOffset, uint64_t volumeLength,
                         VolumeInformation* info) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastWinError();
  // Offsets from the prober are relative to the volume, and byteOffset moves them to its place in
  // the file. Short reads are continued, and an end of file before length is an error.
  auto read = [fd, byteOffset](uint64_t offset, void* buffer, uint32_t length) -> WinError {
    size_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd, static_cast<uint8_t*>(buffer) + done, length - done,
                          static_cast<off_t>(byteOffset + offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return LastWinError();
      if (n == 0) return ERROR_HANDLE_EOF;
      done += static_cast<size_t>(n);
    }
    return ERROR_SUCCESS;
  };
  WinError err = ProbeVolume(read, volumeLength, info);
  ::close(fd);
  return err;
}

WinError FreeSpaceOfMount(const std::filesystem::path& mountPoint, FreeSpace* space) {
  struct statvfs st {};
  if (::statvfs(mountPoint.c_str(), &st) != 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : LastWinError();
  // Block counts are in f_frsize units; f_bsize stands in when that is 0.
  uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  space->totalBytes = uint64_t{st.f_blocks} * unit;
  space->totalFreeBytes = uint64_t{st.f_bfree} * unit;
  // Leaves out blocks reserved for privileged users, so it can be less than totalFreeBytes.
  space->freeBytesAvailable = uint64_t{st.f_bavail} * unit;
  return ERROR_SUCCESS;
}

}  // namespace kelvara
