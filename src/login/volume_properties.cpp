// The secure volume properties dialog's model (see volume_properties.h). Nothing here reads the
// header itself: the disk map has put the header's fields into the partition record, and only
// OK touches the disk, through the alias writer.
#include "login/volume_properties.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "disk/inventory.h"
#include "disk/secure_volume_fields.h"
#include "login/login_dialog.h"
#include "platform/disk_lock.h"
#include "platform/message_catalogue.h"
#include "platform/trusted_time.h"
#include "securevol/ansi_text.h"
#include "securevol/header_layout.h"

namespace kelvara {
namespace {

std::string Marked(const std::string& value) { return kPropertyValueMarkup + value; }

std::string RecordAlias(const PartitionRecord& record) {
  // The length is bounded because an alias may fill the field without a terminator.
  return std::string(record.alias, strnlen(record.alias, kMaxAliasBytes));
}

// A letter in A to Z is what counts as logged in here: without one the dialog shows the logged-out
// text and Ok writes nothing.
bool HasLetter(const PartitionRecord& record) { return record.driveLetter >= 'A' && record.driveLetter <= 'Z'; }

}  // namespace

std::string CipherDisplayName(uint8_t cipherId) {
  const char* name = CipherName(cipherId);
  // A null name and an empty one both fall back to the unknown text, so the row is not left blank.
  return name && *name ? name : kUnknownName;
}

// Codes 0 to 3 step down by 25 from 100, so code 2 gives 100 - 2 * 25 = 50 %. Code 4 has its
// wording in the catalogue.
std::string RatioDisplayName(uint8_t encryptionRatio) {
  switch (encryptionRatio) {
    case 0: return "100 %";
    case 1: return "75 %";
    case 2: return "50 %";
    case 3: return "25 %";
    case 4: return GetMessageText(kMsgRatioMinimum);
    default: return kUnknownName;
  }
}

std::string CreationTimeText(double oleDate) {
  SystemTime t;
  // A date that cannot be converted is shown as a default SystemTime, so the row still gets text
  // in the usual shape.
  if (!OleDateToSystemTime(oleDate, &t)) t = SystemTime{};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

std::string CapacityText(uint64_t lengthBytes) {
  std::string text = FormatByteSize(static_cast<int64_t>(lengthBytes), false, false);
  if (text.size() > kSizeTextChars) text.resize(kSizeTextChars);
  return text;
}

// Returns the longest prefix within maxBytes that does not split a two-byte character. With a
// limit of 16 and 15 ASCII bytes before a two-byte character, 15 + 2 exceeds 16 and the result is
// 15. A lead byte at the very end counts as one byte. The password code cuts its copies with this
// too.
size_t AnsiPrefixLength(std::string_view ansi, size_t maxBytes) {
  size_t i = 0;
  while (i < ansi.size()) {
    // A CP949 lead byte (0x81-0xFE) starts a two-byte character.
    size_t width = static_cast<uint8_t>(ansi[i]) >= 0x81 && i + 1 < ansi.size() ? 2 : 1;
    if (i + width > maxBytes) break;
    i += width;
  }
  return i;
}

VolumePropertiesModel::VolumePropertiesModel(const VolumeSelection& selection,
                                             std::function<bool(const VolumeSelection&)> isCurrent)
    : selection_(selection), isCurrent_(std::move(isCurrent)) {
  if (!isCurrent_) isCurrent_ = [](const VolumeSelection& s) { return IsSelectionCurrent(s); };
  // The edit text starts as the stored alias, so pressing OK without editing compares equal in Ok
  // and writes nothing, provided the text survives the conversion both ways.
  alias = StoredAlias();
}

std::string VolumePropertiesModel::Title() const { return GetMessageText(kMsgPropertiesTitle); }

std::string VolumePropertiesModel::DriveLetterValue() const {
  if (!HasLetter(selection_.record)) return Marked(GetMessageText(kMsgLoggedOut));
  char text[4];
  std::snprintf(text, sizeof text, "%c:", selection_.record.driveLetter);
  return Marked(text);
}

std::string VolumePropertiesModel::CapacityValue() const { return Marked(CapacityText(selection_.record.partitionLength)); }
std::string VolumePropertiesModel::CreatedValue() const { return Marked(CreationTimeText(selection_.record.creationTime)); }
std::string VolumePropertiesModel::CipherValue() const { return Marked(CipherDisplayName(selection_.record.cipherId)); }
std::string VolumePropertiesModel::RatioValue() const { return Marked(RatioDisplayName(selection_.record.encryptionRatio)); }
std::string VolumePropertiesModel::ModeValue() const { return Marked(kOperatingModeText); }

std::string VolumePropertiesModel::StoredAlias() const { return AnsiToUtf8(RecordAlias(selection_.record)); }

std::vector<PropertyRow> VolumePropertiesModel::Rows() const {
  return {
      {kMsgLabelDriveLetter, DriveLetterValue()}, {kMsgLabelCapacity, CapacityValue()},
      {kMsgLabelCreated, CreatedValue()},         {kMsgLabelCipher, CipherValue()},
      {kMsgLabelRatio, RatioValue()},             {kMsgLabelMode, ModeValue()},
  };
}

// Saves the edited alias if there is anything to save. Text with no ANSI form gives
// ERROR_INVALID_PARAMETER, while a logged-out volume, an unchanged alias or a changed disk returns
// the result untouched, with no error set.
PropertiesResult VolumePropertiesModel::Ok() {
  PropertiesResult result;
  std::string ansi;
  if (!Utf8ToAnsi(alias, &ansi)) {
    result.error = ERROR_INVALID_PARAMETER;
    return result;
  }
  // Cut before the comparison below, so an edit that only adds text beyond the limit counts as
  // unchanged.
  ansi.resize(AnsiPrefixLength(ansi, kMaxAliasBytes));
  // From the check of the disk to the header's write, no other program changes the disk.
  std::optional<DiskWriteLock> lock;
  // Only a local disk is locked. The optional keeps the lock until the function returns, which
  // covers both the check and the write.
  if (!selection_.remote) lock.emplace(selection_.disk.diskNumber);
  // The currency check stands last, so it runs only when there is a new alias to write, and it
  // runs under the lock.
  if (!HasLetter(selection_.record) || ansi == RecordAlias(selection_.record) || !isCurrent_(selection_))
    return result;
  // Set before the attempt, so it stays true when the writer fails; only kSaved tells that the
  // alias was stored.
  result.wrote = true;
  if (WriteVolumeAlias(LocationOfSelection(selection_), ansi, &result.error)) result.outcome = PropertiesOutcome::kSaved;
  return result;
}

// Returns true once the dialog has been shown, whether or not an alias was saved; false means that
// nothing was shown.
bool RunVolumePropertiesCommand(const VolumeSelection& selection, VolumePropertiesHost& host) {
  if (selection.IsWholeDisk() || !selection.record.partitionNumber || !selection.record.secureVolume) return false;
  if (!host.IsSelectionCurrent(selection)) return false;
  // The model asks the host again when OK is pressed, since the disk may change while the dialog
  // is open.
  VolumePropertiesModel model(selection, [&host](const VolumeSelection& s) { return host.IsSelectionCurrent(s); });
  // The model lives in this call, so the host must be finished with it when ShowPropertiesDialog
  // returns.
  host.ShowPropertiesDialog(model);
  host.RequestRefresh();
  return true;
}

}  // namespace kelvara
