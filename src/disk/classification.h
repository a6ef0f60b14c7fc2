// The vocabulary of the disk engine: names of partition styles, bus types and GPT partition
// types; the predicates that classify a PartitionRecord; the labels the disk map shows for each
// kind of record; and the rules that decide which of the twelve main commands the current
// selection allows (ActionFlags). Pure lookup and comparison: nothing here touches a disk.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "disk/disk_record.h"
#include "securevol/secure_header.h"  // kMbrTypeSecureVolume

namespace kelvara {

// Secure-volume marks on a GPT disk (bit 0, bit 62 and bit 63), and the names the new-volume
// operation gives its entries.
inline constexpr uint64_t kSecureGptAttributes = 0xC000000000000001ull;
inline constexpr const char* kSecureGptName = "NORV Secret data partition";
inline constexpr const char* kSimpleGptName = "Basic data partition";
inline constexpr uint8_t kMbrTypeSimpleVolume = 0x07;

std::string PartitionStyleName(uint32_t style);
std::string BusTypeName(uint32_t busType);
// Empty for MBR records and for GPT types not in the catalogue.
std::string GptTypeName(uint32_t style, const PartitionRecord& record);

bool IsFreeRegion(uint32_t style, const PartitionRecord& record);
bool IsExtendedEntry(const PartitionRecord& record);
bool IsDynamicEntry(uint32_t style, const PartitionRecord& record);
bool IsEfiSystemPartition(uint32_t style, const PartitionRecord& record);
bool IsSecureCandidate(uint32_t style, const PartitionRecord& record);

// What the labels depend on beyond the records.
struct LabelContext {
  bool vistaOrLater = true;
  char systemDriveLetter = ' ';
  char pagingFileDriveLetter = ' ';
  std::string lettersOfDisk;      // LettersOfDisk of the record's disk
  std::string volumeLabel;        // of a lettered volume, when known
};
LabelContext CurrentLabelContext();  // Windows version, system and paging-file letters

struct RecordLabels {
  std::string typeLabel;  // "Primary", "Logical", "Dynamic"
  std::string title;
  std::string status;
  bool drawnFull = false;          // unallocated, GPT protective: the plain bar
  bool holdsSystemVolume = false;  // EFI system, boot or paging-file volume
};
// The disk-level status ("초기화 안됨", "오프라인") or "".
std::string DiskStatusLabel(const DiskHeader& disk);
RecordLabels LabelRecord(const DiskHeader& disk, const PartitionRecord& record, const LabelContext& context);

// A selection of the whole disk (recordIndex < 0) or of one record, with the counts and the
// system-volume flag the disk map adds. A whole disk also holds the system when the context's
// lettersOfDisk include the system or paging-file letter.
VolumeSelection MakeSelection(const DiskRecord& disk, int recordIndex, const LabelContext& context);

// The enable flags of the main commands, by index.
enum ActionIndex : int {
  kActionNewVolume = 0, kActionDeleteVolume = 1, kActionShrinkVolume = 2, kActionLogin = 3, kActionLogout = 4,
  kActionChangePassword = 5, kActionExplore = 6, kActionFormat = 7, kActionProperties = 8,
  kActionSecureProperties = 9, kActionInitialiseDisk = 10, kActionSafeRemoval = 11,
};
inline constexpr int kActionCount = 12;
struct ActionFlags {
  std::array<uint8_t, kActionCount> flags{};
  uint8_t operator[](int i) const { return flags[i]; }
};
static_assert(sizeof(ActionFlags) == 12);

struct ActionContext {
  bool shrinkQueryAvailable = false;  // the shrink library is loaded and gave out its query
  bool vistaOrLater = true;
  bool windows7OrLater = true;
};
ActionContext CurrentActionContext(bool shrinkQueryAvailable);

struct ActionResult {
  ActionFlags flags;
  bool notifyToolbar = true;  // false for a remote item
};
// selection null: nothing selected.
ActionResult ComputeActionFlags(const VolumeSelection* selection, const ActionContext& context);

}  // namespace kelvara
