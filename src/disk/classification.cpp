/*
 * Turns the raw fields of disk and partition records into names, yes/no classifications, label
 * texts and, last, the command flags. The type predicates feed LabelRecord; MakeSelection runs
 * LabelRecord over a disk's records to count slots and to learn whether the system lives there;
 * ComputeActionFlags then judges that selection with a small context. Its counts and system flag
 * must therefore be filled in before the flags are computed. Apart from constant tables, nothing
 * is kept between calls.
 */
#include "disk/classification.h"

#include <cstring>
#include <vector>

#include "disk/inventory.h"
#include "platform/drive_layout.h"
#include "platform/message_catalogue.h"
#include "platform/system_info.h"

namespace kelvara {

namespace {

// Message ids of the disk map's labels.
enum : uint32_t {
  kMsgUnallocated = 12, kMsgSystemReserved = 20, kMsgSystem = 21, kMsgBoot = 22, kMsgPagingFile = 23,
  kMsgPrimary = 24, kMsgLogical = 25, kMsgGptProtective = 26, kMsgDynamic = 27, kMsgNotInitialised = 28,
  kMsgOffline = 29, kMsgSecurePartition = 30, kMsgSecretPartition = 31,
};

struct GptTypeNameEntry {
  Guid type;
  const char* name;
};

// The table is built by the first call and kept for the life of the process; the names point at
// string literals, so entries can be copied freely.
const std::vector<GptTypeNameEntry>& GptTypeNames() {
  // The catalogue keeps the registry text of each GUID; it is turned into bytes for comparison.
  static const std::vector<GptTypeNameEntry> kNames = [] {
    static const std::pair<const char*, const char*> kText[] = {
        {"{00000000-0000-0000-0000-000000000000}", "Unused partition"},
        {"{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}", "System partition"},
        {"{e3c9e316-0b5c-4db8-817d-f92df00215ae}", "Reserved partition"},
        {"{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}", "Data partition"},
        {"{5808c8aa-7e8f-42e0-85d2-e1e90434cfb3}", "Meta data partition"},
        {"{af9b60a0-1431-4f62-bc68-3311714a69ad}", "LDM data partition"},
        {"{de94bba4-06d1-4d40-a16a-bfd50179d6ac}", "Recovery partition"},
        {"{db97dba9-0840-4bae-97f0-ffb9a327c7e1}", "Cluster partition"},
    };
    std::vector<GptTypeNameEntry> out;
    for (const auto& [text, name] : kText) {
      GptTypeNameEntry e{{}, name};
      // A row whose text does not parse is dropped, so it can never match a record through
      // half-filled bytes.
      if (ParseGuid(text, &e.type)) out.push_back(e);
    }
    return out;
  }();
  return kNames;
}

bool TypeIs(const PartitionRecord& r, const Guid& g) { return std::memcmp(r.GptType(), g.bytes.data(), 16) == 0; }

// Adds a part to a comma-separated list. Empty parts are skipped, so callers may pass a missing
// name without leaving a stray ", ": "" then "A" gives "A", then "" changes nothing, then "B"
// gives "A, B".
void Join(std::string* text, const std::string& part) {
  if (part.empty()) return;
  if (!text->empty()) *text += ", ";
  *text += part;
}

}  // namespace

std::string PartitionStyleName(uint32_t style) {
  switch (style) {
    case kStyleMbr: return "MBR";
    case kStyleGpt: return "GPT";
    case kStyleRaw: return "RAW";
    default: return "None";
  }
}

std::string BusTypeName(uint32_t busType) {
  static const char* kNames[] = {"Unknow", "SCSI", "ATAPI", "ATA", "1394", "SSA", "FIBRE", "USB", "RAID", "iSCSI",
                                 "SAS", "SATA", "SD", "MMC", "Virtual", "FBVirtual", "Spaces", "Nvme", "SCM", "Ufs"};
  // The bus type is the index into the 20 names: 7 gives "USB", 19 gives "Ufs", and 20 or more
  // falls back to the text of index 0. A new name must go at the end, or the later ones shift.
  return busType < std::size(kNames) ? kNames[busType] : "Unknow";
}

std::string GptTypeName(uint32_t style, const PartitionRecord& record) {
  if (style != kStyleGpt) return {};
  for (const auto& e : GptTypeNames())
    if (TypeIs(record, e.type)) return e.name;
  return {};
}

// Free means type 0 on MBR and the default GUID on GPT. For other styles the answer is false, so a
// RAW disk has no free region and ComputeActionFlags withholds the new-volume command there.
bool IsFreeRegion(uint32_t style, const PartitionRecord& record) {
  if (style == kStyleMbr) return record.MbrType() == 0;
  if (style == kStyleGpt) return TypeIs(record, Guid{});
  return false;
}

// Takes no style, so the caller must already know that the record comes from an MBR table.
bool IsExtendedEntry(const PartitionRecord& record) { return IsMbrExtendedType(record.MbrType()); }

bool IsDynamicEntry(uint32_t style, const PartitionRecord& record) {
  if (style == kStyleMbr) return record.MbrType() == kDynamicDiskMark;
  if (style == kStyleGpt) return TypeIs(record, kGptTypeLdmMetadata) || TypeIs(record, kGptTypeLdmData);
  return false;
}

bool IsEfiSystemPartition(uint32_t style, const PartitionRecord& record) {
  return style == kStyleGpt && TypeIs(record, kGptTypeEfiSystem);
}

bool IsSecureCandidate(uint32_t style, const PartitionRecord& record) {
  if (style == kStyleMbr) return record.MbrType() == kMbrTypeSecureVolume;
  if (style == kStyleGpt) return TypeIs(record, kGptTypeBasicData) && (record.GptAttributes() & kSecureGptAttributes);
  return false;
}

// Leaves lettersOfDisk and volumeLabel empty because they belong to one disk or volume, not to the
// machine. While lettersOfDisk is empty, the tests against it find nothing.
LabelContext CurrentLabelContext() {
  LabelContext c;
  c.vistaOrLater = IsVistaOrLater();
  c.systemDriveLetter = SystemDriveLetter();
  c.pagingFileDriveLetter = PagingFileDriveLetter();
  return c;
}

std::string DiskStatusLabel(const DiskHeader& disk) {
  // A missing table outranks the offline state: a disk with both marks reads as not initialised.
  if (disk.noTable) return GetMessageText(kMsgNotInitialised);
  if (disk.offline) return GetMessageText(kMsgOffline);
  return {};
}

// A record without a letter goes through a chain in which the first matching case names it, and
// returns early; a lettered one collects its status from several independent facts.
// holdsSystemVolume is set along the way, and MakeSelection calls this function for that flag
// alone.
RecordLabels LabelRecord(const DiskHeader& disk, const PartitionRecord& r, const LabelContext& c) {
  RecordLabels out;
  const uint32_t style = disk.partitionStyle;
  // The dynamic mark is tested first, so on such a disk even a logical MBR record is shown as
  // dynamic.
  if (disk.dynamic) out.typeLabel = GetMessageText(kMsgDynamic);
  else if (style == kStyleMbr && r.logical) out.typeLabel = GetMessageText(kMsgLogical);
  else out.typeLabel = GetMessageText(kMsgPrimary);

  bool secure = r.secureVolume != 0;
  // The alias may fill its whole field without a terminating zero, so its length is bounded by the
  // field size.
  std::string alias(r.alias, strnlen(r.alias, sizeof r.alias));
  uint8_t letter = r.driveLetter;
  if (letter == 0 || letter == kWholeDiskLetter) {
    if (secure) {
      out.title = alias.empty() ? GetMessageText(kMsgSecurePartition) : alias;
      out.status = alias.empty() ? GetMessageText(kMsgSecretPartition) : alias;
    } else if (disk.dynamic) {
      out.title = out.status = GetMessageText(kMsgDynamic);
      // With no letter in the record itself, the letters of the whole disk decide, so each
      // unlettered, non-secure record of a dynamic system disk gets the system flag. A blank
      // letter means none is known and must not match.
      bool boot = c.systemDriveLetter != ' ' && c.lettersOfDisk.find(c.systemDriveLetter) != std::string::npos;
      bool paging = c.pagingFileDriveLetter != ' ' && c.lettersOfDisk.find(c.pagingFileDriveLetter) != std::string::npos;
      if (boot || paging) {
        // Drops the dynamic text set above; otherwise Join would append the boot and paging-file
        // words to it.
        out.status.clear();
        if (boot) Join(&out.status, GetMessageText(kMsgBoot));
        if (paging) Join(&out.status, GetMessageText(kMsgPagingFile));
        out.holdsSystemVolume = true;
      }
    } else if (style == kStyleGpt && !c.vistaOrLater) {
      // Comes before the free-region test, so on a system older than Vista even an unused GPT
      // region is shown as protective.
      out.title = out.status = GetMessageText(kMsgGptProtective);
      out.drawnFull = true;
    } else if (IsFreeRegion(style, r)) {
      out.title = GetMessageText(kMsgUnallocated);
      out.drawnFull = true;
    } else if (style == kStyleMbr && r.MbrBootIndicator()) {
      out.title = GetMessageText(kMsgSystemReserved);
      out.status = GetMessageText(kMsgSystem);
    } else {
      // The title stays empty here; on MBR the status does too, because GptTypeName returns
      // nothing for that style.
      out.status = GptTypeName(style, r);
    }
    return out;
  }

  out.title = std::string("(") + static_cast<char>(letter) + ":)" + c.volumeLabel;
  bool efi = IsEfiSystemPartition(style, r);
  if ((style == kStyleMbr && r.MbrBootIndicator()) || efi) Join(&out.status, GetMessageText(kMsgSystem));
  if (!secure) Join(&out.status, GptTypeName(style, r));
  // The comma operator keeps both the label and the flag under this one condition; splitting it
  // without braces would set the flag for every lettered volume.
  if (static_cast<char>(letter) == c.systemDriveLetter) Join(&out.status, GetMessageText(kMsgBoot)), out.holdsSystemVolume = true;
  if (static_cast<char>(letter) == c.pagingFileDriveLetter)
    Join(&out.status, GetMessageText(kMsgPagingFile)), out.holdsSystemVolume = true;
  if (efi) out.holdsSystemVolume = true;
  // Replaces the whole list collected so far, so a secure volume without an alias shows neither
  // the system nor the boot word. The flag holdsSystemVolume keeps its value.
  if (secure && alias.empty()) out.status = GetMessageText(kMsgSecretPartition);
  return out;
}

// Cuts one record, or the whole disk, out of a disk record and adds the counts that
// ComputeActionFlags needs for its limits.
VolumeSelection MakeSelection(const DiskRecord& disk, int recordIndex, const LabelContext& context) {
  VolumeSelection s;
  std::memset(&s, 0, sizeof s);
  s.disk = disk.header;
  uint32_t primaries = 0, logicals = 0;
  bool holdsSystem = false;
  uint32_t recordCount = disk.recordCount;  // a copy: packed fields do not bind to references
  // The stored count is capped at the size of the record array, so the loop and the index check
  // below stay inside it.
  uint32_t count = std::min(recordCount, kMaxPartitionRecords);
  for (uint32_t i = 0; i < count; ++i) {
    const PartitionRecord& r = disk.records[i];
    if (!IsFreeRegion(disk.header.partitionStyle, r)) (r.logical ? logicals : primaries)++;
    holdsSystem |= LabelRecord(disk.header, r, context).holdsSystemVolume;
  }
  // Example: three primary and two logical partitions give primaries = 3 and logicals = 2, then 4
  // slots in use, which is the point where ComputeActionFlags refuses another primary on a non-GPT
  // disk.
  if (logicals) ++primaries;  // the extended partition holds one slot
  // A disk whose letters include the system or paging-file volume holds the system even when no
  // record shows it (a file system over the whole disk, no partition table).
  for (char letter : {context.systemDriveLetter, context.pagingFileDriveLetter})
    if (letter != ' ' && context.lettersOfDisk.find(letter) != std::string::npos) holdsSystem = true;
  s.primarySlotsInUse = primaries;
  s.logicalPartitionCount = logicals;
  // An index past the last record is treated like a negative one and selects the whole disk. Its
  // record stays zeroed except for the marker letter.
  if (recordIndex < 0 || static_cast<uint32_t>(recordIndex) >= count) {
    s.record.driveLetter = kWholeDiskLetter;
    s.holdsSystemVolume = holdsSystem ? 1 : 0;
  } else {
    s.record = disk.records[recordIndex];
    // A single record answers only for itself, so a data partition beside the system partition is
    // not blocked by it; the whole-disk item above answers for all records.
    s.holdsSystemVolume = LabelRecord(disk.header, s.record, context).holdsSystemVolume ? 1 : 0;
  }
  return s;
}

ActionContext CurrentActionContext(bool shrinkQueryAvailable) {
  WindowsVersion v = GetWindowsVersion();
  // Version 6.0 is Vista and 6.1 is Windows 7.
  return {shrinkQueryAvailable, v.AtLeast(6, 0), v.AtLeast(6, 1)};
}

// The order of the steps is part of the rules. Steps 3, 4 and 6 can switch flags on; from step 7
// on, flags are only cleared, so a later rule can veto but never restore a command. A new rule
// that enables something has to stand before the vetoes.
ActionResult ComputeActionFlags(const VolumeSelection* selection, const ActionContext& context) {
  ActionResult result;
  auto& f = result.flags.flags;
  // 1. Nothing selected.
  if (!selection) return result;
  const VolumeSelection& s = *selection;
  const PartitionRecord& r = s.record;
  const uint32_t style = s.disk.partitionStyle;
  const bool secure = r.secureVolume != 0;
  const bool hasLetter = r.driveLetter != 0 && r.driveLetter != kWholeDiskLetter;

  // 2. A volume lent by a remote server: only its login and logout.
  if (s.remote) {
    // For a secure volume a letter means it is logged in. A remote item that is not secure keeps
    // all flags at zero.
    if (secure) {
      if (hasLetter) f[kActionLogout] = f[kActionExplore] = 1;
      else f[kActionLogin] = 1;
    }
    result.notifyToolbar = false;
    return result;
  }
  // 3. Whole disk: only initialisation; any record: everything but initialisation.
  if (s.IsWholeDisk()) {
    // The remaining flags are still zero from initialisation, so a whole disk can end up with at
    // most this command and safe removal.
    f[kActionInitialiseDisk] = (s.holdsSystemVolume || s.disk.offline) ? 0 : 1;
  } else {
    f.fill(1);
    f[kActionInitialiseDisk] = 0;
  }
  // 4.
  f[kActionSafeRemoval] = s.disk.busType == 7 ? 1 : 0;
  // 5. New volume only in unallocated space.
  if (!(IsFreeRegion(style, r) && r.partitionNumber == 0)) f[kActionNewVolume] = 0;
  // 6. Secure volume commands.
  if (secure) {
    // With a letter the volume is already open, so login makes no sense and deletion must wait for
    // logout. Without one there is nothing to log out of.
    if (hasLetter) f[kActionNewVolume] = f[kActionDeleteVolume] = f[kActionLogin] = 0;
    else f[kActionLogout] = f[kActionChangePassword] = 0;
    f[kActionSecureProperties] = 1;
    f[kActionShrinkVolume] = 0;
  } else {
    f[kActionLogin] = f[kActionLogout] = f[kActionChangePassword] = f[kActionSecureProperties] = 0;
  }
  // 7. Shrink needs the library, an NTFS volume and Windows 7.
  if (!(context.shrinkQueryAvailable && r.ntfs && context.windows7OrLater)) f[kActionShrinkVolume] = 0;
  // 8. Disks this system cannot partition.
  if ((style == kStyleMbr && s.disk.dynamic) || (style == kStyleGpt && (!context.vistaOrLater || s.disk.dynamic)))
    f[kActionNewVolume] = f[kActionDeleteVolume] = f[kActionExplore] = f[kActionFormat] = f[kActionProperties] = 0;
  // 9. Unallocated space has no volume to format, explore or show.
  if (r.partitionNumber == 0) {
    f[kActionFormat] = f[kActionExplore] = f[kActionProperties] = 0;
    if (!(r.logical && s.logicalPartitionCount == 0)) f[kActionDeleteVolume] = 0;
  }
  // 10. Without a letter there is no mounted volume.
  if (!hasLetter) f[kActionExplore] = f[kActionFormat] = f[kActionProperties] = f[kActionShrinkVolume] = 0;
  // 11.
  if (s.disk.shortTable || s.disk.noTable || s.disk.offline) f[kActionNewVolume] = f[kActionDeleteVolume] = 0;
  // 12.
  if (s.disk.empty) f[kActionFormat] = f[kActionDeleteVolume] = 0;
  // 13.
  if (s.holdsSystemVolume) f[kActionFormat] = f[kActionNewVolume] = f[kActionDeleteVolume] = 0;
  // 14.
  if (hasLetter && !s.disk.shortTable && !s.disk.noTable && !s.disk.empty && !s.holdsSystemVolume)
    f[kActionNewVolume] = 0;
  // 15. Partition count limits.
  if (style != kStyleGpt) {
    // An MBR table has four primary entries, and the extended partition already counts as one of
    // them in primarySlotsInUse.
    if (r.logical) f[kActionNewVolume] = f[kActionDeleteVolume] = 0;
    else if (s.primarySlotsInUse >= 4) f[kActionNewVolume] = 0;
  } else if (s.primarySlotsInUse >= 128) {
    f[kActionNewVolume] = 0;
  }
  return result;
}

}  // namespace kelvara
