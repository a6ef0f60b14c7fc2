// Guids, type tables, the whole-disk style and the physical-drive side of the drive-layout
// requests. The MBR and GPT codecs themselves live in mbr.cpp and gpt.cpp.
#include "platform/drive_layout.h"

#include <cstdio>
#include <cstring>

#include "platform/block_device.h"
#include "platform/drive_layout_internal.h"
#include "platform/physical_drive.h"
#include "platform/system_info.h"

namespace kelvara {

namespace {
// Gives -1 for a character that is not a hex digit, so that ParseGuid can tell bad text from the
// digit 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool Guid::IsZero() const {
  for (uint8_t b : bytes)
    if (b) return false;
  return true;
}

// The bytes are gathered in a local array and copied to *out only once the whole text has passed,
// so bad text leaves *out unchanged. Braces are dropped only as a pair around 36 characters; a
// single brace fails the length check.
bool ParseGuid(const std::string& text, Guid* out) {
  std::string t = text;
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
  uint8_t raw[16];
  int n = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    // Reading t[i + 1] stays inside the text: the dashes split it into groups of 8, 4, 4, 4 and 12
    // digits, all even, so a pair never straddles a dash or the end. A dash in any other place
    // gives -1 here.
    int hi = HexValue(t[i]), lo = HexValue(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[n++] = static_cast<uint8_t>(hi << 4 | lo);
    ++i;
  }
  // Text order is Data1 (4), Data2 (2), Data3 (2), Data4 (8); the first three are little-endian.
  static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // For example, text starting "ebd0a0a2" is read as eb d0 a0 a2 and stored as a2 a0 d0 eb.
  for (int i = 0; i < 16; ++i) out->bytes[i] = raw[kOrder[i]];
  return true;
}

std::string FormatGuid(const Guid& g) {
  const auto& b = g.bytes;
  char s[40];
  // The indexes undo the byte order that ParseGuid applies. The text is 38 characters, which with
  // its terminator fits the buffer.
  std::snprintf(s, sizeof s, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return s;
}

bool IsRecognizedMbrType(uint8_t type) {
  switch (type & 0x7F) {  // the high bit marks a fault-tolerant set member, still recognised
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return true;
    default:
      return false;
  }
}

// Unused units stay zero, but a name that fills the whole field has no terminating zero, so
// readers must also stop at kGptNameChars.
std::array<char16_t, kGptNameChars> MakeGptName(const std::string& text) {
  std::array<char16_t, kGptNameChars> name{};
  size_t out = 0;
  for (size_t i = 0; i < text.size() && out < kGptNameChars;) {
    auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < text.size()) cp = (c & 7) << 18 | (text[i + 1] & 0x3F) << 12 | (text[i + 2] & 0x3F) << 6 | (text[i + 3] & 0x3F), len = 4;
    else if (c >= 0xE0 && i + 2 < text.size()) cp = (c & 0xF) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F), len = 3;
    else if (c >= 0xC0 && i + 1 < text.size()) cp = (c & 0x1F) << 6 | (text[i + 1] & 0x3F), len = 2;
    i += len;
    if (cp >= 0x10000) {
      // A character above 0xFFFF needs two units. When only one is left the name ends before it,
      // so no half of a pair is stored. Example: 0x1F600 less 0x10000 is 0xF600, which gives
      // 0xD83D and 0xDE00.
      if (out + 2 > kGptNameChars) break;
      cp -= 0x10000;
      name[out++] = static_cast<char16_t>(0xD800 | (cp >> 10));
      name[out++] = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      name[out++] = static_cast<char16_t>(cp);
    }
  }
  return name;
}

std::string GptNameText(const std::array<char16_t, kGptNameChars>& name) {
  std::string s;
  for (size_t i = 0; i < name.size() && name[i]; ++i) {
    uint32_t cp = name[i];
    // A high unit followed by a low one is joined into one code point, and the ++i in the sum
    // consumes the low unit. 0xD83D, 0xDE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (name[++i] - 0xDC00);
    if (cp < 0x80) s += static_cast<char>(cp);
    else if (cp < 0x800) s += static_cast<char>(0xC0 | cp >> 6), s += static_cast<char>(0x80 | (cp & 0x3F));
    else if (cp < 0x10000)
      s += static_cast<char>(0xE0 | cp >> 12), s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
          s += static_cast<char>(0x80 | (cp & 0x3F));
    else
      s += static_cast<char>(0xF0 | cp >> 18), s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
          s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// The inversion on entry undoes the one on return, so a checksum can be continued over several
// buffers by passing the previous result as crc; 0 starts a new one.
uint32_t Crc32(const void* data, size_t length, uint32_t crc) {
  static const auto kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  auto* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

namespace layout_internal {

// The other helpers rely on this check: a sector size of at least 512 keeps the boot signature and
// table offsets inside the buffer, and a nonzero one makes the division in ReadSector valid.
bool ValidGeometry(const LayoutDiskView& disk) {
  return disk.bytesPerSector >= 512 && disk.bytesPerSector % 512 == 0 && disk.bytesPerSector <= 65536 &&
         disk.sizeBytes >= disk.bytesPerSector && disk.read != nullptr;
}

// The division rounds down, so a partial sector at the end of the disk cannot be read. Checking
// lba first also keeps the multiplication below sizeBytes, so it cannot overflow.
WinError ReadSector(const LayoutDiskView& disk, uint64_t lba, std::vector<uint8_t>* sector) {
  uint64_t sectors = disk.sizeBytes / disk.bytesPerSector;
  if (lba >= sectors) return ERROR_SECTOR_NOT_FOUND;
  sector->assign(disk.bytesPerSector, 0);
  return disk.read(lba * disk.bytesPerSector, sector->data(), disk.bytesPerSector);
}

// The signature sits at bytes 510 and 511 whatever the sector size, not at the end of a larger
// sector.
bool HasBootSignature(const std::vector<uint8_t>& sector) {
  return sector.size() >= 512 && sector[510] == 0x55 && sector[511] == 0xAA;
}

// One matching slot of the four is enough, even beside ordinary entries. The sector's size is not
// checked here, so it must hold at least 512 bytes.
bool HasProtectiveEntry(const std::vector<uint8_t>& sector) {
  for (int slot = 0; slot < 4; ++slot)
    if (sector[kMbrTableOffset + slot * 16 + 4] == kMbrTypeGptProtective) return true;
  return false;
}

// Ranges are pairs of start and exclusive end. Once they are sorted by start, comparing neighbours
// is enough. (0,10) and (10,20) only touch and pass; (0,10) and (9,20) overlap.
bool Overlaps(std::vector<std::pair<uint64_t, uint64_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) return true;
  return false;
}

}  // namespace layout_internal

using namespace layout_internal;

namespace {
// The table is on the disk once written. A kernel that cannot drop a partition still in use
// (ERROR_BUSY) catches up when it is released; that is no failure of the write.
WinError RescanAfterWrite(PhysicalDrive& drive) {
  WinError err = UpdateDiskProperties(drive);
  return err == ERROR_BUSY ? ERROR_SUCCESS : err;
}
}  // namespace

// Looks at sector 0 alone: GPT here means that the disk claims to be one, and its headers are
// checked only when the layout is read. On an error *style stays RAW.
WinError ReadPartitionStyle(const LayoutDiskView& disk, const LayoutReadOptions& options, uint32_t* style) {
  *style = kStyleRaw;
  if (!ValidGeometry(disk)) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> sector0;
  if (WinError err = ReadSector(disk, 0, &sector0)) return err;
  if (!HasBootSignature(sector0)) return ERROR_SUCCESS;
  *style = (options.gptAware && HasProtectiveEntry(sector0)) ? kStyleGpt : kStyleMbr;
  return ERROR_SUCCESS;
}

WinError ReadDriveLayout(const LayoutDiskView& disk, const LayoutReadOptions& options, DriveLayout* layout) {
  *layout = DriveLayout{};
  uint32_t style;
  if (WinError err = ReadPartitionStyle(disk, options, &style)) return err;
  layout->style = style;
  if (style == kStyleRaw) return ERROR_SUCCESS;
  WinError err = style == kStyleGpt ? ReadGptLayout(disk, options, layout) : ReadMbrLayout(disk, options, layout);
  if (err != ERROR_SUCCESS) {
    // The reader may have stored entries before it failed. They are dropped, and the style is set
    // again so the caller still learns what the disk claims to be.
    layout->entries.clear();
    layout->style = style;
  }
  return err;
}

// The view's read function holds a reference to the drive, so the view must not outlive it. Size
// and sector size are taken once, at this call.
LayoutDiskView ViewOf(PhysicalDrive& drive) {
  DiskGeometry g = drive.Geometry();
  LayoutDiskView view;
  view.sizeBytes = g.sizeBytes;
  view.bytesPerSector = g.bytesPerSector;
  view.read = [&drive](uint64_t offset, void* buffer, uint32_t length) {
    return drive.ReadExact(offset, buffer, length);
  };
  return view;
}

LayoutReadOptions DefaultLayoutReadOptions() {
  LayoutReadOptions options;
  options.gptAware = IsVistaOrLater();
  return options;
}

WinError GetPartitionStyle(PhysicalDrive& drive, uint32_t* style) {
  return ReadPartitionStyle(ViewOf(drive), DefaultLayoutReadOptions(), style);
}

WinError GetDriveLayout(PhysicalDrive& drive, DriveLayout* layout) {
  return ReadDriveLayout(ViewOf(drive), DefaultLayoutReadOptions(), layout);
}

// A style other than MBR or GPT is refused before anything is written. A later error, from the
// flush or the rescan, can come after the table has already been changed.
WinError SetDriveLayout(PhysicalDrive& drive, const DriveLayout& layout) {
  WinError err;
  if (layout.style == kStyleMbr) err = WriteMbrLayout(drive, layout);
  else if (layout.style == kStyleGpt) err = WriteGptLayout(drive, layout);
  else return ERROR_INVALID_PARAMETER;
  if (err) return err;
  if ((err = drive.Flush())) return err;
  return RescanAfterWrite(drive);
}

WinError CreateDisk(PhysicalDrive& drive, const CreateDiskRequest& request) {
  WinError err;
  if (request.style == kStyleMbr) err = CreateMbrDisk(drive, request.mbrSignature);
  else if (request.style == kStyleGpt) err = CreateGptDisk(drive, request.diskId, request.maxPartitionCount);
  else return ERROR_INVALID_PARAMETER;
  if (err) return err;
  if ((err = drive.Flush())) return err;
  return RescanAfterWrite(drive);
}

WinError DeleteDriveLayout(PhysicalDrive& drive) {
  LayoutDiskView view = ViewOf(drive);
  if (!ValidGeometry(view)) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> sector;
  if (WinError err = ReadSector(view, 0, &sector)) return err;
  // Clears from the table to byte 511, signature included. The boot code before it, and anything
  // past byte 511 of a larger sector, goes back as it was read.
  std::memset(sector.data() + kMbrTableOffset, 0, 512 - kMbrTableOffset);
  if (WinError err = drive.WriteExact(0, sector.data(), view.bytesPerSector)) return err;
  // Sector 0 is already without its signature here, so the disk reads as RAW even if erasing the
  // GPT headers fails.
  if (WinError err = EraseGptHeaders(drive)) return err;
  if (WinError err = drive.Flush()) return err;
  return RescanAfterWrite(drive);
}

// Passes ERROR_BUSY on to a direct caller; the functions above that write a table go through
// RescanAfterWrite, which turns it into success.
WinError UpdateDiskProperties(PhysicalDrive& drive) {
  if (auto* block = dynamic_cast<BlockDeviceDrive*>(&drive)) return block->RescanPartitions();
  return ERROR_SUCCESS;
}

}  // namespace kelvara
