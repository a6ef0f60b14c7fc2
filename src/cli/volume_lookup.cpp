/*
 * Resolves what a user typed for a secure volume into a VolumeSelection, or prints a refusal and
 * sets the exit status. Text with a disk number before its first colon is looked up by disk and
 * place; other text is taken as an alias and converted to the Korean code page first. When an
 * alias is not found, the disks are scanned for one that differs only in case, to improve the
 * message.
 */
#include "cli/volume_lookup.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "cli/cli.h"
#include "disk/classification.h"
#include "disk/inventory.h"
#include "disk/secure_volume_fields.h"
#include "login/login_target.h"
#include "securevol/ansi_text.h"

namespace kelvara::cli {

namespace {
// Accepts "3" and "disk3", but not "disk" alone.
bool IsDiskNumberText(const std::string& text) {
  std::string digits = text.rfind("disk", 0) == 0 ? text.substr(4) : text;
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
}

std::string Lowered(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

std::vector<std::string> SecureVolumeAliases() {
  DiskInventory inventory;
  inventory.BuildVolumeExtentTable();
  auto record = std::make_unique<DiskRecord>();
  std::vector<std::string> aliases;
  for (uint32_t n = 0; n <= kMaxDiskNumber; ++n) {
    std::memset(record.get(), 0, sizeof(DiskRecord));
    // A number that cannot be read is skipped, not taken as the end, so gaps in the numbering do
    // not hide later disks.
    if (!inventory.ReadDisk(n, record.get())) continue;
    for (uint32_t i = 0; i < record->recordCount && i < kMaxPartitionRecords; ++i) {
      PartitionRecord& r = record->records[i];
      // The alias is used only after FillSecureVolumeFields has succeeded for the record.
      if (!IsSecureCandidate(record->header.partitionStyle, r) || !FillSecureVolumeFields(record->header, &r)) continue;
      if (r.alias[0]) aliases.push_back(AnsiToUtf8(r.alias));
    }
  }
  return aliases;
}

std::string NoSuchAliasText(const std::string& alias) {
  std::string text = "no secure volume is called '" + alias + "'";
  for (const auto& known : SecureVolumeAliases())
    if (known != alias && Lowered(known) == Lowered(alias))
      return text + "; aliases are case-sensitive, and '" + known + "' is one";
  return text;
}

bool FindSecureVolume(const std::string& text, VolumeSelection* out, int* status) {
  std::memset(out, 0, sizeof *out);
  VolumeLookup found;
  auto colon = text.find(':');
  // "3:1048576" passes; "work:2" and "3:" do not and are tried as aliases.
  if (colon != std::string::npos && colon > 0 && colon + 1 < text.size() && IsDiskNumberText(text.substr(0, colon))) {
    uint32_t disk = ParseDiskNumber(text.substr(0, colon));
    std::string rest = text.substr(colon + 1);
    // "3:#2" passes start 0 and number 2; "3:1048576" passes the start and number 0.
    found = rest[0] == '#' ? SelectSecureVolume(disk, 0, ParseUnsigned(rest.substr(1), 1024), out)
                           : SelectSecureVolume(disk, ParseSize(rest), 0, out);
  } else {
    std::string alias;
    // main catches this and exits with the usage code, so *status stays unset.
    if (!Utf8ToAnsi(text, &alias)) throw UsageError{"the alias cannot be written in the Korean code page (CP949)"};
    found = SelectSecureVolumeByAlias(alias, out);
  }
  switch (found) {
    case VolumeLookup::kFound: return true;
    case VolumeLookup::kNoSuchRecord: *status = Fail("there is no partition at " + text, ERROR_FILE_NOT_FOUND); break;
    case VolumeLookup::kNotSecure: *status = Fail(text + " is not a secure volume", ERROR_INVALID_DATA); break;
    case VolumeLookup::kAliasNotFound: *status = Fail(NoSuchAliasText(text), ERROR_FILE_NOT_FOUND); break;
    case VolumeLookup::kAliasAmbiguous:
      *status = Fail("more than one secure volume is called '" + text + "'; name it by DISK:START", ERROR_INVALID_PARAMETER);
      break;
  }
  return false;
}

}  // namespace kelvara::cli
