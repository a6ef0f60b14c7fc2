#include "app/view/disk_map_model.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "disk/inventory.h"
#include "platform/drive_layout.h"
#include "platform/mount_manager.h"
#include "platform/message_catalogue.h"
#include "securevol/ansi_text.h"

namespace kelvara {

namespace {

constexpr uint32_t kMsgSecurePartition = 30;
constexpr uint32_t kMsgSecretPartition = 31;
constexpr uint32_t kMsgDynamic = 27;
constexpr size_t kSizeTextMax = 11;
constexpr size_t kFileSystemMax = 7;
constexpr size_t kServerAddressMax = 15;
constexpr uint64_t kFullSlackBytes = 8192;  // free space this close to the total counts as empty

std::string SizeText(uint64_t bytes) {
  return FormatByteSize(static_cast<int64_t>(bytes), false, false).substr(0, kSizeTextMax);
}

template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

std::string AliasOf(const PartitionRecord& r) { return AnsiToUtf8(std::string_view(r.alias, strnlen(r.alias, sizeof r.alias))); }

uint32_t AddressOfText(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return 0;
  return address.s_addr;  // network order, as the mount table keeps it
}

// The letter a remote mount of the table gives this record of a remote disk, or 0.
uint8_t RemoteMountedLetter(const driver::MountTable& mounts, const DiskHeader& disk, const PartitionRecord& r,
                            const std::string& serverAddress) {
  const uint32_t address = AddressOfText(serverAddress);
  if (address == 0) return 0;
  for (uint32_t i = 0; i < driver::kDriveCount; ++i) {
    if (!(mounts.mask & (1u << i))) continue;
    if (mounts.remoteAddress[i] != address || mounts.diskNumber[i] != disk.diskNumber) continue;
    if (mounts.regionStart[i] == MountedRegionStart(disk, r)) return static_cast<uint8_t>('A' + i);
  }
  return 0;
}

uint32_t FreePercent(uint64_t total, uint64_t freeBytes) {
  if (total == 0) return 0;
  if (freeBytes + kFullSlackBytes >= total) return 100;
  return static_cast<uint32_t>(freeBytes * 100 / total);
}

// Fills the texts and the selection's display fields of one cell.
void FillCell(const DiskHeader& disk, PartitionRecord* r, const RowSource& source, CellModel* cell,
              bool* holdsSystem) {
  std::string sizeText = SizeText(r->partitionLength);
  std::string freeText;
  std::string fileSystem;
  uint32_t freePercent = 0;
  const uint32_t style = disk.partitionStyle;
  *holdsSystem = false;

  if (source.remote) {
    // The server filled the secure fields; the letter is ours, from a remote mount.
    r->driveLetter = source.mounts ? RemoteMountedLetter(*source.mounts, disk, *r, source.serverAddress) : 0;
    if (r->secureVolume) {
      std::string alias = AliasOf(*r);
      if (r->driveLetter) {
        char head[8];
        std::snprintf(head, sizeof head, "(%c:)", r->driveLetter);
        cell->title = head + alias + " ";
      } else {
        cell->title = alias;
      }
      cell->status = alias.empty() ? GetMessageText(kMsgSecretPartition) : alias;
    } else {
      cell->title = GetMessageText(kMsgRemoteCaption);
    }
    cell->secondLine = sizeText;
  } else {
    if (r->partitionNumber != 0 && source.readSecureFields && IsSecureCandidate(style, *r))
      source.readSecureFields(disk, r);
    LabelContext labels = source.labels;
    const uint8_t letter = r->driveLetter;
    VolumeFacts facts;
    if (letter != 0 && letter != kWholeDiskLetter) {
      facts = source.volumeFacts ? source.volumeFacts(static_cast<char>(letter)) : ReadVolumeFacts(static_cast<char>(letter));
      labels.volumeLabel = facts.infoRead ? facts.label : std::string();
    }
    RecordLabels label = LabelRecord(disk, *r, labels);
    cell->title = label.title;
    cell->status = label.status;
    *holdsSystem = label.holdsSystemVolume;
    if (r->secureVolume) {
      std::string alias = AliasOf(*r);
      if (letter == 0) cell->title = alias.empty() ? GetMessageText(kMsgSecurePartition) : alias;
      if (!alias.empty() && letter == 0) cell->status = alias;
    }
    if (letter == 0) {
      if (disk.dynamic) {
        sizeText = freeText = "0 KB";
        freePercent = 0;
      } else if (label.drawnFull) {
        freeText = IsFreeRegion(style, *r) ? sizeText : std::string();
        freePercent = 100;
      }
      cell->secondLine = sizeText;
    } else {
      fileSystem = facts.infoRead ? facts.fileSystem.substr(0, kFileSystemMax) : std::string("RAW");
      r->ntfs = fileSystem == "NTFS" ? 1 : 0;
      cell->secondLine = sizeText + " " + fileSystem;
      if (!facts.spaceRead) {
        freeText = sizeText;
        freePercent = 100;
        cell->secondLine = sizeText + " RAW";
      } else {
        sizeText = SizeText(facts.totalBytes);
        freeText = SizeText(facts.freeBytes);
        freePercent = FreePercent(facts.totalBytes, facts.freeBytes);
      }
    }
  }

  if (disk.dynamic) cell->kind = CellKind::kDynamic;
  else if (r->secureVolume) cell->kind = CellKind::kSecure;
  else if (!source.remote && (IsFreeRegion(style, *r) || (style == kStyleGpt && !source.labels.vistaOrLater)))
    cell->kind = CellKind::kUnallocated;
  else if (r->logical) cell->kind = CellKind::kLogical;
  else cell->kind = CellKind::kBasic;
  cell->dynamicDisk = disk.dynamic != 0;

  VolumeSelection& s = cell->selection;
  CopyText(s.fileSystemName, fileSystem);
  CopyText(s.sizeText, sizeText);
  CopyText(s.freeText, freeText);
  s.freePercent = freePercent;
}

void SetRemoteFields(VolumeSelection* s, const RowSource& source) {
  s->remote = source.remote ? 1 : 0;
  CopyText(s->serverAddress, source.remote ? source.serverAddress : std::string());
  s->serverPort = source.remote ? source.serverPort : 0;
}

}  // namespace

VolumeFacts ReadVolumeFacts(char letter) {
  VolumeFacts facts;
  std::unique_ptr<Volume> volume;
  if (Volume::Open(letter, &volume) != ERROR_SUCCESS) return facts;
  VolumeInformation info;
  if (volume->GetInformation(&info) == ERROR_SUCCESS && info.kind != FileSystemKind::kRaw) {
    facts.infoRead = true;
    facts.fileSystem = info.fileSystemName;
    facts.label = info.label;
  }
  FreeSpace space;
  if (volume->GetFreeSpace(&space) == ERROR_SUCCESS) {
    facts.spaceRead = true;
    facts.totalBytes = space.totalBytes;
    facts.freeBytes = space.totalFreeBytes;
  }
  return facts;
}

std::vector<char> LocalMountsOfDisk(const driver::MountTable& mounts, uint32_t diskNumber) {
  std::vector<char> letters;
  for (uint32_t i = 0; i < driver::kDriveCount; ++i) {
    if (!(mounts.mask & (1u << i))) continue;
    if (mounts.diskNumber[i] == diskNumber && mounts.remoteAddress[i] == 0 && mounts.remotePort[i] == 0)
      letters.push_back(static_cast<char>('A' + i));
  }
  return letters;
}

std::unique_ptr<RowModel> BuildRow(const DiskRecord& disk, const RowSource& source) {
  auto row = std::make_unique<RowModel>();
  row->disk = disk;
  DiskRecord& d = row->disk;
  const DiskHeader& h = d.header;
  const uint32_t count = std::min<uint32_t>(d.recordCount, kMaxPartitionRecords);
  SortPartitionRecords(d.records, count, kSortByStart);

  row->remote = source.remote;
  row->serverAddress = source.serverAddress.substr(0, kServerAddressMax);
  row->serverPort = source.serverPort;
  row->caption = GetMessageText(source.remote ? kMsgRemoteCaption : kMsgDiskCaption) + " " + std::to_string(h.diskNumber);
  row->deviceName.assign(d.deviceName, strnlen(d.deviceName, 32));
  row->status = DiskStatusLabel(h);
  row->kindText = h.shortTable ? BusTypeName(h.busType) : PartitionStyleName(h.partitionStyle) + " " + BusTypeName(h.busType);
  row->sizeText = SizeText(h.diskSizeBytes);

  RowSource cellSource = source;
  cellSource.serverAddress = row->serverAddress;
  for (uint32_t i = 0; i < count; ++i) {
    auto cell = std::make_unique<CellModel>();
    PartitionRecord& r = d.records[i];
    bool holdsSystem = false;
    FillCell(h, &r, cellSource, cell.get(), &holdsSystem);
    if (!IsFreeRegion(h.partitionStyle, r) || source.remote) (r.logical ? row->logicalCount : row->primarySlots)++;
    if (holdsSystem) row->holdsSystem = true;
    VolumeSelection& s = cell->selection;
    VolumeSelection base = MakeSelection(d, -1, source.labels);
    s.disk = base.disk;
    s.record = r;
    s.holdsSystemVolume = holdsSystem ? 1 : 0;
    SetRemoteFields(&s, source);
    row->cells.push_back(std::move(cell));
  }
  if (row->logicalCount) ++row->primarySlots;

  // The whole disk also holds the system when the letters on it include the system volume.
  VolumeSelection whole = MakeSelection(d, -1, source.labels);
  if (whole.holdsSystemVolume) row->holdsSystem = true;
  row->whole = whole;
  row->whole.holdsSystemVolume = row->holdsSystem ? 1 : 0;
  SetRemoteFields(&row->whole, source);
  for (VolumeSelection* s : [&] {
         std::vector<VolumeSelection*> all{&row->whole};
         for (auto& c : row->cells) all.push_back(&c->selection);
         return all;
       }()) {
    s->primarySlotsInUse = row->primarySlots;
    s->logicalPartitionCount = row->logicalCount;
    s->deviceNameText = row->deviceName.c_str();
  }
  row->whole.titleText = row->caption.c_str();
  row->whole.statusText = row->status.c_str();
  for (auto& c : row->cells) {
    c->selection.titleText = c->title.c_str();
    c->selection.statusText = c->status.c_str();
    c->selection.cell = c.get();
  }
  return row;
}

std::vector<int> CellWidths(int rowWidth, const std::vector<uint64_t>& lengths, uint64_t diskSize, bool remote) {
  const int n = static_cast<int>(lengths.size());
  std::vector<int> widths(lengths.size(), 0);
  if (n == 0) return widths;
  const int64_t total = std::max(0, rowWidth - 102);
  auto share = [](int64_t width, uint64_t length, uint64_t size) -> int64_t {
    if (size == 0 || width <= 0) return 0;
    return static_cast<int64_t>(static_cast<__int128>(width) * length / size);
  };

  if (remote) {
    const int64_t minimum = std::max<int64_t>(5, (total - total / n) / n);
    int64_t width = total;
    uint64_t size = diskSize;
    for (int i = 0; i < n; ++i) {
      int64_t w = share(width, lengths[i], size);
      if (w < minimum) {
        w = minimum;
        width -= minimum;
        size -= std::min(size, lengths[i]);
      }
      widths[i] = static_cast<int>(w);
    }
    return widths;
  }

  const int64_t a = total / n;
  int64_t minimum = a >= 200 ? 150 : a >= 150 ? 115 : a >= 100 ? 90 : (a - n) / 10 * 10;
  minimum = std::max<int64_t>(minimum, 0);
  std::vector<int64_t> w(lengths.size());
  int64_t reserve = 0;
  for (int i = 0; i < n; ++i) {
    w[i] = share(total, lengths[i], diskSize);
    if (w[i] < minimum) {
      w[i] = minimum;
      reserve += minimum;
    }
  }
  int64_t rest = total - reserve;
  for (int i = 0; i < n; ++i) {
    if (w[i] <= minimum) continue;
    w[i] = share(rest, lengths[i], diskSize);
    if (w[i] < minimum) {
      w[i] = minimum;
      rest -= minimum;
    }
  }
  for (int i = 0; i < n; ++i) widths[i] = static_cast<int>(w[i]);
  return widths;
}

void LayoutCells(RowModel* row, int rowWidth) {
  std::vector<uint64_t> lengths;
  for (auto& c : row->cells) lengths.push_back(c->selection.record.partitionLength);
  std::vector<int> widths = CellWidths(rowWidth, lengths, row->disk.header.diskSizeBytes, row->remote);
  for (size_t i = 0; i < widths.size(); ++i) row->cells[i]->width = widths[i];
}

}  // namespace kelvara
