// The secure volume properties dialog's model: what the header says about a selected secure
// volume (drive letter, capacity, creation time, cipher, ratio, mode), each value as marked-up
// text for the text renderer, and the alias edit field, which OK writes back to the header's
// alias sector. The values come from the partition record the disk map filled from the header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "disk/disk_record.h"
#include "platform/win_error.h"
#include "securevol/secure_header.h"

namespace kelvara {

// Catalogue ids of the dialog.
inline constexpr uint32_t kMsgPropertiesTitle = 400;  // "보안 볼륨 등록 정보"
inline constexpr uint32_t kMsgLabelDriveLetter = 401;
inline constexpr uint32_t kMsgLabelCapacity = 402;
inline constexpr uint32_t kMsgLabelCreated = 403;
inline constexpr uint32_t kMsgLabelCipher = 331;
inline constexpr uint32_t kMsgLabelRatio = 332;
inline constexpr uint32_t kMsgLabelMode = 333;
inline constexpr uint32_t kMsgLabelAlias = 334;
inline constexpr uint32_t kMsgRatioMinimum = 330;  // "최소"
inline constexpr uint32_t kMsgLoggedOut = 406;     // "로그아웃 상태 입니다."

// Every value is drawn with this tag in front: 9 points, bold, RGB 64, 65, 69.
inline constexpr char kPropertyValueMarkup[] = "<009,700,064,065,069>";
inline constexpr char kUnknownName[] = "Unknow";
inline constexpr char kOperatingModeText[] = "CBC(Cipher-Block Chaining)";
// The size text of the disk map keeps at most this many characters.
inline constexpr size_t kSizeTextChars = 11;

// "ARIA", "AES", "BLOWFISH", "AES-NI", else "Unknow".
std::string CipherDisplayName(uint8_t cipherId);
// "100 %", "75 %", "50 %", "25 %", "최소", else "Unknow".
std::string RatioDisplayName(uint8_t encryptionRatio);
// "YYYY-MM-DD hh:mm:ss" of an OLE Automation date; the zero date for one outside the calendar.
std::string CreationTimeText(double oleDate);
// The partition length as the disk map writes it.
std::string CapacityText(uint64_t lengthBytes);

// Cuts ANSI (CP949) text to at most maxBytes without splitting a double-byte character.
size_t AnsiPrefixLength(std::string_view ansi, size_t maxBytes);

struct PropertyRow {
  uint32_t label = 0;  // catalogue id of the label
  std::string value;   // marked-up value text
};

enum class PropertiesOutcome { kSaved, kCancelled };

struct PropertiesResult {
  PropertiesOutcome outcome = PropertiesOutcome::kCancelled;
  bool wrote = false;              // WriteVolumeAlias was called
  WinError error = ERROR_SUCCESS;  // of a failed write
};

class VolumePropertiesModel {
 public:
  // isCurrent re-reads the disk (IsSelectionCurrent when empty).
  explicit VolumePropertiesModel(const VolumeSelection& selection,
                                 std::function<bool(const VolumeSelection&)> isCurrent = nullptr);

  std::string Title() const;
  // Drive letter, capacity, created, cipher, ratio, mode, in the dialog's order.
  std::vector<PropertyRow> Rows() const;
  // Each value on its own (marked up).
  std::string DriveLetterValue() const;
  std::string CapacityValue() const;
  std::string CreatedValue() const;
  std::string CipherValue() const;
  std::string RatioValue() const;
  std::string ModeValue() const;
  // The stored alias as the edit field shows it (UTF-8).
  std::string StoredAlias() const;

  // The alias edit field (UTF-8); starts as the stored alias.
  std::string alias;

  // OK: writes the alias (cut to 256 bytes) when the record has a drive letter, the alias
  // changed and the disk is still as selected; saved on a successful write, every other case
  // closes as cancelled (no message).
  PropertiesResult Ok();

 private:
  VolumeSelection selection_;
  std::function<bool(const VolumeSelection&)> isCurrent_;
};

// The main window's side of the properties command.
class VolumePropertiesHost {
 public:
  virtual ~VolumePropertiesHost() = default;
  // Re-reads the disk: false when it no longer looks as it did when the item was selected.
  virtual bool IsSelectionCurrent(const VolumeSelection& selection) = 0;
  // Shows the dialog modally; returns when it is closed.
  virtual void ShowPropertiesDialog(VolumePropertiesModel& model) = 0;
  // Asks the main window to refresh the disk map.
  virtual void RequestRefresh() = 0;
};

// The properties command: opens the dialog only for a partition (not a whole disk) the disk map
// marks as a secure volume and whose disk is still current; asks for a refresh after it closes.
// False when the dialog was not opened.
bool RunVolumePropertiesCommand(const VolumeSelection& selection, VolumePropertiesHost& host);

}  // namespace kelvara
