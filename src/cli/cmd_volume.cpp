// kelvaractl volume create-raw|inspect|export: a secure volume on a bare region of a disk (no
// partition entry needed), headless. Passwords come from the terminal or --password-stdin only.
// volume check|repair|header-backup|header-restore: the header's health, its repair from the
// mirror copies, and header backup files (the logic lives in securevol/header_recovery.h and
// securevol/header_backup.h; here it is parsed and printed).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli.h"
#include "cli/volume_lookup.h"
#include "driverctl/driver_binding.h"
#include "driverctl/key_check.h"
#include "driverctl/sector_cipher.h"
#include "driverctl/volume_formatter.h"
#include "login/login_dialog.h"
#include "login/login_target.h"
#include "platform/disk_lock.h"
#include "platform/drive_layout.h"
#include "platform/installation_settings.h"
#include "platform/physical_drive.h"
#include "platform/trusted_time.h"
#include "securevol/ansi_text.h"
#include "securevol/header_backup.h"
#include "securevol/header_recovery.h"
#include "securevol/key_blocks.h"
#include "securevol/random_source.h"
#include "securevol/secure_header.h"
#include "securevol/secure_memory.h"

namespace kelvara::cli {
namespace {

// Carries out the volume subcommands on a secure volume named by its place on a disk or, for
// check, by its alias. Run picks a handler; apart from create-raw, which takes its region from
// options, a handler first turns the text into a VolumeRef, and that value carries the disk,
// location and sector size to the later calls. A password goes through the Password class; inspect
// and export then read the header twice, once for its fields and once to unlock the key block that
// CipherFor turns into a cipher. Repair and header-restore take the disk lock and open the disk
// exclusively before they compare anything, and ask before they write.
const char* kPlaces = "  OFF, LEN and START are byte offsets (suffixes K, M, G); DISK:#N names partition N.\n";
// The explicit std::string is needed because kPlaces is a pointer, not a literal, so the two texts
// cannot be joined by the compiler. These strings are built at start-up in the order they stand
// here, ahead of the registrar at the end that copies from them.
const std::string kCreateRawUsage = std::string(
    "usage: kelvaractl volume create-raw --disk N --start OFF --length LEN [--cipher aria|aes-ni|blowfish]\n"
    "                                    [--ratio 0-4] [--alias TEXT] [--id ID] [--password-stdin] [--yes]\n"
    "  A secure volume on a bare region (no partition entry).\n"
    "  Ratios: 0 = 100 %, 1 = 75 %, 2 = 50 %, 3 = 25 %, 4 = minimum.\n") + kPlaces;
const std::string kInspectUsage = std::string(
    "usage: kelvaractl volume inspect DISK:START [--password-stdin | --password] [--json]\n"
    "  Every header field; with the password, whether it opens the volume.\n") + kPlaces;
const std::string kExportUsage = std::string(
    "usage: kelvaractl volume export DISK:START --to FILE [--password-stdin] [--yes]\n"
    "  The decrypted data area into a new file.\n") + kPlaces;
const std::string kCheckUsage = std::string(
    "usage: kelvaractl volume check DISK:START|ALIAS [--password-stdin | --password] [--json]\n"
    "  Compares every header sector with its mirror copy 14 sectors on (exit 1 on a finding); with\n"
    "  the password it also tells which key block opens the volume.\n") + kPlaces;
const std::string kRepairUsage = std::string(
    "usage: kelvaractl volume repair DISK:START [--password-stdin | --password] [--yes]\n"
    "  Writes a sound copy over a damaged one, only where a check proves which is sound (the key\n"
    "  block needs the password), and asks first. It needs the disk to itself: log the volume out.\n") + kPlaces;
const std::string kHeaderBackupUsage = std::string(
    "usage: kelvaractl volume header-backup DISK:START --to FILE\n"
    "  Saves the header area (the first MiB, encrypted as stored) to a new file of mode 0600.\n") + kPlaces;
const std::string kHeaderRestoreUsage = std::string(
    "usage: kelvaractl volume header-restore DISK:START --from FILE [--yes] [--force]\n"
    "  Writes a header backup back onto the same partition (--force: even when the volume id on\n"
    "  the disk differs or cannot be read). A restored backup brings back the password that was\n"
    "  valid when the backup was made. It needs the disk to itself: log the volume out first.\n") + kPlaces;

// A password in the ANSI code page, in locked memory.
class Password {
 public:
  // Reads one line, converts it to the code page and accepts 1 to kMaxPasswordBytes bytes;
  // otherwise it returns false with the reason in *why. The UTF-8 text is wiped on each path once
  // it has been read, so afterwards the password stays only in buffer_.
  bool Read(bool fromStdin, bool confirm, std::string* why) {
    auto text = ReadSecret("Password: ", fromStdin);
    if (!text) {
      *why = NoSecretText(fromStdin);
      return false;
    }
    // The second prompt makes sense only on a terminal. With standard input the password is taken
    // from a single line, even when the caller asks for confirmation.
    if (confirm && !fromStdin) {
      auto again = ReadSecret("Password again: ", false);
      bool same = again && *again == *text;
      // The repeated entry is wiped before the result is looked at, so a mismatch leaves no copy
      // of it behind.
      if (again) SecureWipe(again->data(), again->size());
      if (!same) {
        SecureWipe(text->data(), text->size());
        *why = "the passwords differ";
        return false;
      }
    }
    // The buffer holds 257 bytes, far more than a valid password needs. A 17-byte password
    // therefore still converts and is refused below for its length, not as text the code page
    // cannot express.
    buffer_ = SecureBuffer(64 * 4 + 1);
    size_t n = 0;
    bool ok = !buffer_.Empty() && Utf8ToAnsi(*text, reinterpret_cast<char*>(buffer_.Data()), buffer_.Size(), &n);
    // The wipe comes before the check of ok, so a failed conversion also leaves no plain text.
    SecureWipe(text->data(), text->size());
    if (!ok) {
      *why = "the password cannot be written in the Korean code page (CP949)";
      return false;
    }
    if (n == 0) {
      *why = "the password is empty";
      return false;
    }
    // The limit counts bytes after conversion, not characters: nine Hangul syllables take 18 bytes
    // in CP949 and are refused, while sixteen ASCII letters just fit.
    if (n > kMaxPasswordBytes) {
      *why = "the password is longer than 16 bytes";
      return false;
    }
    return true;
  }
  // Holds the password only after Read has returned true. The pointer belongs to this object, so
  // the object must outlive each call that is given it.
  char* Data() { return reinterpret_cast<char*>(buffer_.Data()); }

 private:
  SecureBuffer buffer_;
};

// A resolved volume: the disk to open and the location that the header functions take. The
// partition flag decides which header reader ReadHeaderOf uses and whether ResolveVolume tests the
// entry's type.
struct VolumeRef {
  uint32_t disk = 0;
  SecureVolumeLocation where;
  bool partition = false;  // a partition entry starts there (else a bare region)
};

// Splits the text at the first colon and looks the place up in the disk's partition table.
// "0:1048576" gives disk 0 and that byte offset; "0:#2" gives the start of partition 2. It throws
// UsageError for bad text and a WinError when the disk cannot be opened, so callers have to catch
// the latter.
VolumeRef ParseVolumeRef(const std::string& text) {
  auto colon = text.find(':');
  // An empty part on either side is refused here, which is what lets rest[0] be read below without
  // another test.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw UsageError{"expected DISK:START or DISK:#N, not '" + text + "'"};
  VolumeRef ref;
  ref.disk = ParseDiskNumber(text.substr(0, colon));
  std::string rest = text.substr(colon + 1);
  std::unique_ptr<PhysicalDrive> drive;
  if (WinError err = PhysicalDrive::Open(ref.disk, kDriveRead, &drive)) throw err;
  DriveLayout layout;
  // An unreadable partition table is not an error, since a bare region needs none. A START offset
  // then simply counts as a bare region, while DISK:#N finds nothing and is refused.
  bool haveLayout = GetDriveLayout(*drive, &layout) == ERROR_SUCCESS;
  ref.where.diskNumber = ref.disk;
  ref.where.bytesPerSector = drive->Geometry().bytesPerSector;
  const PartitionEntry* entry = nullptr;
  if (rest[0] == '#') {
    // Number 0 matches no entry, because the loop asks for a non-zero number; "#0" ends in the
    // same error as a partition that does not exist.
    uint32_t number = ParseUnsigned(rest.substr(1), 1024);
    for (const auto& e : layout.entries)
      if (haveLayout && number && e.partitionNumber == number) entry = &e;
    if (!entry) throw UsageError{"disk " + std::to_string(ref.disk) + " has no partition " + rest};
  } else {
    // Only an offset equal to an entry's start makes this a partition. With a partition at
    // 1048576, the offset 1049088 lies inside it but is still treated as a bare region.
    ref.where.partitionStartByte = ParseSize(rest);
    for (const auto& e : layout.entries)
      if (haveLayout && e.partitionNumber && e.startingOffset == ref.where.partitionStartByte) entry = &e;
  }
  // The values are copied because entry points into layout, which ends with this function. For a
  // bare region the length, style and types keep the defaults of SecureVolumeLocation.
  if (entry) {
    ref.partition = true;
    ref.where.partitionStyle = entry->style;
    ref.where.partitionStartByte = entry->startingOffset;
    ref.where.partitionLengthBytes = entry->partitionLength;
    ref.where.mbrType = entry->mbr.partitionType;
    ref.where.gptType = entry->gpt.partitionType;
    ref.where.gptAttributes = entry->gpt.attributes;
  }
  return ref;
}

// Chooses the reader by whether a partition entry starts at the place. Callers use it in two ways:
// with a null password to fill info, and with a password and a null info to fill the 128-byte key
// block. Zero means failure, with the reason in *err.
int ReadHeaderOf(VolumeRef& ref, char* password, SecureHeaderInfo* info, uint8_t* dkb, WinError* err) {
  return ref.partition ? ReadSecureHeader(ref.where, password, info, dkb, err)
                       : ReadSecureHeaderInRegion(ref.where, password, info, dkb, err);
}

// Takes the lower-case name or the numeric id. Cipher 2 is recognised only so that it can be
// refused with its own message instead of being called unknown.
uint8_t ParseCipher(const std::string& name) {
  if (name == "aria" || name == "1") return kCipherAria;
  if (name == "aes-ni" || name == "aesni" || name == "4") return kCipherAesNi;
  if (name == "blowfish" || name == "3") return kCipherBlowfish;
  if (name == "aes" || name == "2")
    throw UsageError{"cipher 2 (AES) belongs to the old driver build; new volumes use aria, aes-ni or blowfish"};
  throw UsageError{"unknown cipher '" + name + "' (aria, aes-ni or blowfish)"};
}

// Formats an OLE Automation date, and gives "(invalid)" for a value that is no date, so a damaged
// creation time does not stop the rest of the report.
std::string TimeText(double oleDate) {
  SystemTime t;
  if (!OleDateToSystemTime(oleDate, &t)) return "(invalid)";
  char text[64];
  snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

// The sector cipher of an unlocked volume: the driver key block completed as login does.
std::unique_ptr<SectorCipher> CipherFor(const SecureHeaderInfo& info, uint8_t* dkb) {
  // The block must come from a header read that accepted the password. The unwrap call receives
  // nothing but the block and the output buffer, so iterations, cipher and ratio have to be
  // written into the block first. This changes the caller's copy, and the caller also has to wipe
  // it.
  auto* d = reinterpret_cast<DriverKeyBlock*>(dkb);
  d->iterations = kPbkdf2Iterations;
  d->cipherId = info.cipherId;
  d->encryptionRatio = info.encryptionRatio;
  SecureBuffer key(kMasterKeyLength);
  // Null covers both a key buffer that could not be allocated and a block that does not unwrap.
  // Inspect reports this as an invalid key check sector; Export stops.
  if (key.Empty() || UnwrapDriverKeyBlock(dkb, key.Data()) != DriverKeyResult::kOk) return nullptr;
  return SectorCipher::Create(info.cipherId, key.Data(), d->chaining, info.encryptionRatio, installation::SectorIvBase());
}

// Decrypts the key check sector: true when it carries the installation's pattern.
bool CheckKeySector(uint32_t disk, const SecureHeaderInfo& info, SectorCipher& cipher, uint64_t* fileTime) {
  // The key check sector is the last one before the data area: with data starting at byte 2097152
  // and 512-byte sectors it is read from 2096640. A disk that cannot be opened or read gives
  // false, just like a wrong pattern, and then leaves *fileTime untouched.
  std::unique_ptr<PhysicalDrive> drive;
  if (PhysicalDrive::Open(disk, kDriveRead, &drive)) return false;
  uint32_t s = info.bytesPerSector;
  SecureBuffer sector(s);
  if (sector.Empty() || drive->ReadExact(info.dataStartByte - s, sector.Data(), s)) return false;
  // This sector is decrypted under its own fixed number, not under its position on the disk as
  // Export does for data sectors.
  cipher.Decrypt(sector.Data(), s, s, SectorCipher::kKeyCheckSectorNumber);
  auto pattern = installation::KeyCheckPattern();
  *fileTime = 0;
  // The time is stored with its highest byte first, in bytes 76 to 83. Each step shifts the value
  // up by eight bits and adds the next byte, so a field ending in 01 02 after six zero bytes gives
  // 258. It is set even when the pattern at byte 64 does not match.
  for (int i = 0; i < 8; ++i) *fileTime = *fileTime << 8 | sector[76 + i];
  return memcmp(sector.Data() + 64, pattern.data(), 8) == 0;
}

std::string FileTimeText(uint64_t fileTime) {
  // A Windows file time counts 100 ns steps from 1601, and 11644473600 is the number of seconds
  // from there to 1970. The value 116444736000000000 thus becomes 0, shown as 1970-01-01 00:00:00.
  // The cast to a signed type comes before the subtraction, so earlier times turn negative instead
  // of wrapping.
  int64_t seconds = static_cast<int64_t>(fileTime / 10000000ull) - 11644473600ll;
  time_t t = static_cast<time_t>(seconds);
  tm parts;
  gmtime_r(&t, &parts);  // the stored value is already local time
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// Looks for a non-zero byte in the header area and the one sector after it, not in the whole
// region. With 512-byte sectors that is 1049088 bytes.
bool RegionLooksUsed(PhysicalDrive& drive, uint64_t start, uint32_t s) {
  std::vector<uint8_t> buffer(kHeaderAreaSize + s);
  uint32_t done = 0;
  if (drive.ReadAt(start, buffer.data(), static_cast<uint32_t>(buffer.size()), &done)) return false;
  // Stops at the count really read, because a short read leaves the rest of the buffer at its
  // initial zeros.
  for (uint32_t i = 0; i < done; ++i)
    if (buffer[i]) return true;
  return false;
}

// Takes and checks the arguments before the disk is opened, then tests the region against the
// disk, asks about existing data, and only then asks for the password. Nothing is written before
// CreateSecureHeader, so each earlier return leaves the disk as it was.
int CreateRaw(Args& args) {
  auto disk = args.Value("--disk");
  auto start = args.Value("--start");
  auto length = args.Value("--length");
  if (!disk || !start || !length) throw UsageError{"--disk, --start and --length are required"};
  uint32_t number = ParseDiskNumber(*disk);
  uint64_t startByte = ParseSize(*start), lengthBytes = ParseSize(*length);
  uint8_t cipher = ParseCipher(args.Value("--cipher").value_or("aria"));
  uint8_t ratio = 0;
  if (auto r = args.Value("--ratio")) ratio = static_cast<uint8_t>(ParseUnsigned(*r, 4));
  std::string aliasUtf8 = args.Value("--alias").value_or("");
  std::string id = args.Value("--id").value_or("");
  bool fromStdin = args.Flag("--password-stdin");
  bool yes = args.Flag("--yes");
  // Called after the last option has been taken, so that what is left over can be refused; a new
  // option must be read above this line.
  args.Finish(0, 0);
  if (!id.empty() && id.size() != kVolumeIdLength) throw UsageError{"a volume id has exactly 32 characters"};
  std::string alias;
  if (!Utf8ToAnsi(aliasUtf8, &alias)) return Fail("the alias cannot be written in the Korean code page (CP949)", ERROR_INVALID_PARAMETER);
  // The limit is on converted bytes: 128 Hangul syllables fill the 256 bytes exactly, and one more
  // is too long.
  if (alias.size() > kMaxAliasBytes) return Fail("the alias is longer than 256 bytes", ERROR_INVALID_PARAMETER);

  std::unique_ptr<PhysicalDrive> drive;
  if (WinError err = PhysicalDrive::Open(number, kDriveReadWrite, &drive))
    return Fail("cannot open disk " + std::to_string(number) + " for writing", err);
  DiskWriteLock lock(number);  // from the look at the region to the header's last write
  DiskGeometry g = drive->Geometry();
  if (startByte % g.bytesPerSector || lengthBytes % g.bytesPerSector)
    return Fail("start and length must be whole sectors of " + std::to_string(g.bytesPerSector) + " bytes", ERROR_INVALID_PARAMETER);
  // The start is compared with the disk size first, so the subtraction cannot wrap below zero.
  // Adding start and length instead could overflow for huge inputs. On a 10 MiB disk, start 8 MiB
  // with length 4 MiB fails because only 2 MiB remain.
  if (lengthBytes <= kHeaderAreaSize || startByte > g.sizeBytes || lengthBytes > g.sizeBytes - startByte)
    return Fail("the region must lie on the disk and be larger than the 1 MiB header area", ERROR_INVALID_PARAMETER);
  // The question is put only when something other than zeros was found; an all-zero start goes
  // straight on to the password.
  if (RegionLooksUsed(*drive, startByte, g.bytesPerSector) &&
      !Confirm("The region at " + std::to_string(startByte) + " on disk " + std::to_string(number) +
                   " holds data that will be overwritten. Continue?", yes))
    return kExitFailed;

  Password password;
  std::string why;
  // Confirmation is asked for here and not in the other subcommands, because a mistyped new
  // password would be unknown to its owner, whereas a mistyped existing one is merely rejected.
  if (!password.Read(fromStdin, true, &why)) return Fail(why, ERROR_INVALID_PARAMETER);
  // The length check above lets through either no id or one of exactly kVolumeIdLength characters,
  // so the copy fits and the extra zero byte still ends the text when it is printed.
  char volumeId[kVolumeIdLength + 1] = {};
  memcpy(volumeId, id.data(), id.size());
  WinError err = ERROR_SUCCESS;
  if (!CreateSecureHeader(number, drive.get(), g.sizeBytes, startByte, lengthBytes, alias, password.Data(), cipher, ratio,
                          g.bytesPerSector, &err, nullptr, volumeId,
                          driver::BoundFormatter(std::make_shared<driver::DriverBinding>())))
    return Fail("cannot create the secure volume", err);
  // The header area comes out of the requested length: a region of 10 MiB, 10485760 bytes, is
  // reported with 9437184 bytes of data area.
  std::cout << "secure volume on disk " << number << " at " << startByte << ": " << (lengthBytes - kHeaderAreaSize)
            << " bytes of data area, cipher " << CipherName(cipher) << ", ratio " << int(ratio) << ", id " << volumeId
            << "\n";
  return kExitOk;
}

// Prints what the header says even when the password is wrong, and lets the exit status tell the
// outcome. Without a password option it never tries to unlock anything.
int Inspect(Args& args) {
  bool fromStdin = args.Flag("--password-stdin");
  bool ask = args.Flag("--password");
  bool json = args.Flag("--json");
  auto pos = args.Finish(1, 1);
  VolumeRef ref;
  // Only the WinError from opening the disk is turned into a message here; a UsageError passes
  // through to the caller.
  try {
    ref = ParseVolumeRef(pos[0]);
  } catch (WinError err) {
    return Fail("cannot open disk", err);
  }
  Password password;
  bool withPassword = fromStdin || ask;
  std::string why;
  if (withPassword && !password.Read(fromStdin, false, &why)) return Fail(why, ERROR_INVALID_PARAMETER);

  SecureHeaderInfo info;
  WinError err = ERROR_SUCCESS;
  // Reading without the password first keeps "there is no header" apart from "the password is
  // wrong". It also supplies the info that CipherFor needs, since the second read does not return
  // it.
  if (!ReadHeaderOf(ref, nullptr, &info, nullptr, &err)) return Fail("no secure-volume header at " + pos[0], err);
  bool unlocked = false, keyCheck = false;
  uint64_t keyCheckTime = 0;
  if (withPassword) {
    uint8_t dkb[128] = {};
    unlocked = ReadHeaderOf(ref, password.Data(), nullptr, dkb, &err) == 1;
    if (unlocked) {
      // keyCheck stays false when no cipher could be made, so that case is reported in the same
      // way as a pattern that does not match.
      auto cipher = CipherFor(info, dkb);
      keyCheck = cipher && CheckKeySector(ref.disk, info, *cipher, &keyCheckTime);
    }
    // Wiped whether or not the password was accepted. The cipher is already gone by then, as it
    // lives only inside the inner block.
    SecureWipe(dkb, sizeof dkb);
  }
  // The conversion is also needed for the JSON form, because dump throws on strings that are not
  // valid UTF-8.
  std::string alias = AnsiToUtf8(info.alias);
  if (json) {
    nlohmann::json j = {
        {"disk", ref.disk},
        {"partitionEntry", ref.partition},
        {"signature", info.earlierSignature ? "earlier" : "current"},
        {"magic", info.magic},
        {"diskSizeBytes", info.diskSizeBytes},
        {"bytesPerSector", info.bytesPerSector},
        {"partitionStartByte", info.partitionStartByte},
        {"headerAreaBytes", info.headerAreaBytes},
        {"dataStartByte", info.dataStartByte},
        {"dataLengthBytes", info.dataLengthBytes},
        {"volumeId", info.volumeId},
        {"cipherId", info.cipherId},
        {"cipher", CipherName(info.cipherId)},
        {"encryptionRatio", info.encryptionRatio},
        {"creationTime", info.creationTime},
        {"creationTimeText", TimeText(info.creationTime)},
        {"alias", info.hasAlias ? nlohmann::json(alias) : nlohmann::json(nullptr)},
    };
    // The key check result is left out when the volume was not unlocked, so a script can tell "not
    // tested" from "invalid".
    if (withPassword) {
      j["passwordAccepted"] = unlocked;
      if (unlocked) j["keyCheckSector"] = keyCheck ? "valid" : "invalid";
    }
    std::cout << j.dump(2) << "\n";
  } else {
    std::vector<std::vector<std::string>> rows = {
        {"signature", info.earlierSignature ? "earlier form (~!)" : "current form (NI)"},
        {"magic", std::to_string(info.magic)},
        {"disk size", std::to_string(info.diskSizeBytes)},
        {"bytes per sector", std::to_string(info.bytesPerSector)},
        {"partition start", std::to_string(info.partitionStartByte)},
        {"header area", std::to_string(info.headerAreaBytes)},
        {"data area start", std::to_string(info.dataStartByte)},
        {"data area length", std::to_string(info.dataLengthBytes)},
        {"volume id", info.volumeId},
        {"cipher", std::to_string(info.cipherId) + " " + CipherName(info.cipherId)},
        {"encryption ratio", std::to_string(info.encryptionRatio)},
        {"created", TimeText(info.creationTime)},
        {"alias", info.hasAlias ? alias : "(none)"},
    };
    if (withPassword) {
      rows.push_back({"password", unlocked ? "accepted" : "wrong"});
      if (unlocked)
        rows.push_back({"key check sector", keyCheck ? "valid, written " + FileTimeText(keyCheckTime) : "does not match"});
    }
    PrintTable({"FIELD", "VALUE"}, rows);
  }
  // These returns come after the report. The second is reached only with an accepted password, so
  // its message always concerns the sector and not the password.
  if (withPassword && !unlocked) return FailAfterReport("the password does not open this volume", err);
  if (withPassword && !keyCheck) return FailAfterReport("the key check sector does not match the unlocked key", ERROR_INVALID_DATA);
  return kExitOk;
}

// Sets up the cipher before it creates the output, so a wrong password neither leaves an empty
// file nor truncates an existing one. The data is then read, decrypted and written in pieces of up
// to 1 MiB, each in the same locked buffer.
int Export(Args& args) {
  auto to = args.Value("--to");
  bool fromStdin = args.Flag("--password-stdin");
  bool yes = args.Flag("--yes");
  auto pos = args.Finish(1, 1);
  if (!to) throw UsageError{"--to FILE is required"};
  VolumeRef ref;
  try {
    ref = ParseVolumeRef(pos[0]);
  } catch (WinError err) {
    return Fail("cannot open disk", err);
  }
  Password password;
  std::string why;
  if (!password.Read(fromStdin, false, &why)) return Fail(why, ERROR_INVALID_PARAMETER);
  SecureHeaderInfo info;
  uint8_t dkb[128] = {};
  WinError err = ERROR_SUCCESS;
  if (!ReadHeaderOf(ref, nullptr, &info, nullptr, &err)) return Fail("no secure-volume header at " + pos[0], err);
  if (!ReadHeaderOf(ref, password.Data(), nullptr, dkb, &err)) return Fail("the password does not open this volume", err);
  auto cipher = CipherFor(info, dkb);
  SecureWipe(dkb, sizeof dkb);
  if (!cipher) return Fail("cannot set up the volume's cipher", ERROR_NOT_ENOUGH_MEMORY);

  // Without --yes, O_EXCL makes the open fail if the name exists, in one step with the creation.
  // With --yes, O_TRUNC drops the old contents; the copy loop depends on that, because it does not
  // write blocks of zeros.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (yes ? O_TRUNC : O_EXCL);
  int fd = open(to->c_str(), flags, 0600);  // decrypted contents: owner only
  if (fd < 0) {
    WinError openErr = LastWinError();
    return Fail(openErr == ERROR_FILE_EXISTS || openErr == ERROR_ALREADY_EXISTS
                    ? *to + " exists (pass --yes to overwrite it)"
                    : "cannot create " + *to,
                openErr);
  }
  std::unique_ptr<PhysicalDrive> drive;
  if (WinError openErr = PhysicalDrive::Open(ref.disk, kDriveRead, &drive)) {
    close(fd);
    return Fail("cannot open disk", openErr);
  }
  const uint32_t s = info.bytesPerSector;
  const uint32_t chunk = 1u << 20;
  SecureBuffer buffer(chunk);
  // Gives the file its full length at once. Ranges that are never written then read as zeros, and
  // a data area that ends in zeros still yields a file of the right size.
  if (buffer.Empty() || ftruncate(fd, static_cast<off_t>(info.dataLengthBytes)) != 0) {
    close(fd);
    return Fail("cannot prepare " + *to, buffer.Empty() ? ERROR_NOT_ENOUGH_MEMORY : LastWinError());
  }
  Progress progress("exporting " + pos[0]);
  for (uint64_t done = 0; done < info.dataLengthBytes;) {
    progress.Update(done, info.dataLengthBytes);
    // The last piece may be shorter: 2.5 MiB of data is copied as 1 MiB, 1 MiB and 0.5 MiB.
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, info.dataLengthBytes - done));
    uint64_t offset = info.dataStartByte + done;
    if (WinError readErr = drive->ReadExact(offset, buffer.Data(), n)) {
      close(fd);
      return Fail("cannot read the data area at " + std::to_string(offset), readErr);
    }
    // The sector number counts from the start of the disk, not of the data area. With data at byte
    // 2097152 and 512-byte sectors the first piece starts at number 4096, and the second at 6144.
    cipher->Decrypt(buffer.Data(), n, s, static_cast<uint32_t>(offset / s));
    bool allZero = true;
    for (uint32_t i = 0; i < n && allZero; ++i) allZero = buffer[i] == 0;
    // A piece that decrypts to nothing but zeros is skipped, which can leave a hole in the file.
    // The test has to follow decryption, as the stored bytes say nothing about the plain ones.
    if (!allZero) {
      for (uint32_t written = 0; written < n;) {
        // pwrite takes its position from done, because skipped pieces never move the file's own
        // offset. It may write less than asked, so the loop goes on from the bytes already
        // written.
        ssize_t w = pwrite(fd, buffer.Data() + written, n - written, static_cast<off_t>(done + written));
        // A call interrupted by a signal has written nothing and is simply repeated; it must not
        // count as a failed write.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          WinError writeErr = LastWinError();
          close(fd);
          return Fail("cannot write " + *to, writeErr);
        }
        written += static_cast<uint32_t>(w);
      }
    }
    done += n;
  }
  // Write errors may surface only when the data is flushed or the file is closed, so success is
  // reported only after both have worked.
  if (fsync(fd) != 0 || close(fd) != 0) return Fail("cannot write " + *to, LastWinError());
  progress.Finish();
  Done("exported " + std::to_string(info.dataLengthBytes) + " bytes of decrypted data area to " + *to);
  return kExitOk;
}

// DISK:START, DISK:#N, or (where allowed) the alias of a secure volume; a partition entry must be
// one that marks a secure volume. Returns -1 when resolved, else the exit status.
int ResolveVolume(const std::string& text, bool allowAlias, VolumeRef* ref) {
  // Text without a colon counts as an alias only where the caller allows it. Elsewhere it goes on
  // to ParseVolumeRef, which refuses it as bad usage.
  if (allowAlias && text.find(':') == std::string::npos) {
    std::string alias;
    if (!Utf8ToAnsi(text, &alias)) throw UsageError{"the alias cannot be written in the Korean code page (CP949)"};
    VolumeSelection selection;
    memset(&selection, 0, sizeof selection);
    // Several volumes may carry the same alias. None of them is picked; the user has to name the
    // place instead.
    switch (SelectSecureVolumeByAlias(alias, &selection)) {
      case VolumeLookup::kFound: break;
      case VolumeLookup::kAliasAmbiguous:
        return Fail("more than one secure volume is called '" + text + "'; name it by DISK:START", ERROR_INVALID_PARAMETER);
      default: return Fail(NoSuchAliasText(text) + " (a damaged header hides its alias: name it by DISK:START)", ERROR_FILE_NOT_FOUND);
    }
    ref->disk = selection.disk.diskNumber;
    ref->where = LocationOfSelection(selection);
    ref->partition = true;
    // Callers test for a status of 0 or more, so -1 cannot be mistaken for an exit status and *ref
    // may be used.
    return -1;
  }
  try {
    *ref = ParseVolumeRef(text);
  } catch (WinError err) {
    return Fail("cannot open disk", err);
  }
  // A bare region has no partition entry whose type could be tested, so it passes here and the
  // header functions have to judge it.
  if (ref->partition && !IsSecureVolumeEntry(ref->where))
    return Fail("the partition at " + text + " is not marked as a secure volume", ERROR_INVALID_PARAMETER);
  return -1;
}

// Prints one row per checked sector. Without mirror copies the mirror column says "none" and the
// agreement "-", so that a missing copy does not look like a damaged one.
void PrintHealth(const HeaderHealth& h, const std::string& name) {
  std::cout << "header area of " << name << ": sector size " << h.bytesPerSector << ", "
            << (h.mirrored ? "mirror copies 14 sectors on" : "no mirror copies (sectors above 32768 bytes)") << "\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : h.sectors)
    rows.push_back({std::to_string(s.sector), HeaderSectorName(s.sector), CopyStateText(s.primary),
                    h.mirrored ? CopyStateText(s.mirror) : "none", h.mirrored ? (s.copiesAgree ? "yes" : "no") : "-",
                    SectorVerdictText(s.verdict)});
  PrintTable({"SECTOR", "CONTENT", "PRIMARY", "MIRROR", "AGREE", "FINDING"}, rows);
  if (h.passwordGiven) std::cout << "password: " << (h.opens ? "opens the volume" : "does not open the volume") << "\n";
}

// The same findings as PrintHealth for scripts. The volume id appears only when the header is
// known and "opens" only when a password was given, so an absent key means "not known" and not
// "no".
nlohmann::json HealthJson(const HeaderHealth& h) {
  nlohmann::json sectors = nlohmann::json::array();
  for (const auto& s : h.sectors)
    sectors.push_back({{"sector", s.sector}, {"content", HeaderSectorName(s.sector)}, {"primary", CopyStateText(s.primary)},
                       {"mirror", h.mirrored ? nlohmann::json(CopyStateText(s.mirror)) : nlohmann::json(nullptr)},
                       {"agree", s.copiesAgree}, {"finding", SectorVerdictText(s.verdict)}});
  nlohmann::json j = {{"bytesPerSector", h.bytesPerSector}, {"mirrored", h.mirrored}, {"sound", h.Sound()},
                      {"repairable", h.HasRepairs()}, {"sectors", sectors}};
  if (h.headerKnown) j["volumeId"] = h.header.volumeId;
  if (h.passwordGiven) j["opens"] = h.opens;
  return j;
}

// Succeeds at once when neither option was given, leaving the Password unread. The same condition
// must then be passed to PasswordOrNull, so that an unread password goes on as null and not as an
// empty buffer.
bool ReadOptionalPassword(bool fromStdin, bool ask, Password* password, std::string* why) {
  return !(fromStdin || ask) || password->Read(fromStdin, false, why);
}
const char* PasswordOrNull(bool given, Password& password) { return given ? password.Data() : nullptr; }

// Only reads the disk. After the report it picks the most useful advice: first a repair that is
// possible now, then a check with the password, and last that nothing can be decided. All three
// give a failure status.
int Check(Args& args) {
  bool fromStdin = args.Flag("--password-stdin");
  bool ask = args.Flag("--password");
  bool json = args.Flag("--json");
  auto pos = args.Finish(1, 1);
  VolumeRef ref;
  if (int status = ResolveVolume(pos[0], true, &ref); status >= 0) return status;
  Password password;
  std::string why;
  if (!ReadOptionalPassword(fromStdin, ask, &password, &why)) return Fail(why, ERROR_INVALID_PARAMETER);
  std::unique_ptr<PhysicalDrive> drive;
  if (WinError err = PhysicalDrive::Open(ref.disk, kDriveRead, &drive)) return Fail("cannot open disk", err);
  HeaderHealth health;
  if (WinError err = CheckHeaderArea(*drive, ref.where, PasswordOrNull(fromStdin || ask, password), KeyCheckSectorOpens, &health))
    return Fail("cannot check the header at " + pos[0], err);
  if (json) std::cout << HealthJson(health).dump(2) << "\n";
  else PrintHealth(health, pos[0]);
  if (health.Sound()) return kExitOk;
  // The suggested command uses DISK:START even if the user gave an alias, because repair does not
  // take aliases. A volume at the first MiB of disk 0 becomes "0:1048576".
  std::string place = std::to_string(ref.disk) + ":" + std::to_string(ref.where.partitionStartByte);
  if (health.HasRepairs())
    return FailAfterReport("the header is damaged and can be repaired from its mirror copies: kelvaractl volume repair " + place,
                ERROR_INVALID_DATA);
  // Reached only when no sector can be repaired. Two key block copies that differ cannot be ranked
  // without trying the password on them, so this case gets its own advice.
  const HeaderSectorHealth* key = health.Sector(kSectorKeyBlock);
  if (key && key->verdict == SectorVerdict::kNeedsPassword)
    return FailAfterReport("the key block copies differ: check with the password (--password-stdin) to tell the sound one",
                ERROR_INVALID_DATA);
  return FailAfterReport("the header is not sound and no sector can be repaired with certainty", ERROR_INVALID_DATA);
}

// Checks, lists the planned writes, asks, writes and checks again. Up to the confirmation the disk
// is only read, so each earlier return leaves it unchanged.
int Repair(Args& args) {
  bool fromStdin = args.Flag("--password-stdin");
  bool ask = args.Flag("--password");
  bool yes = args.Flag("--yes");
  auto pos = args.Finish(1, 1);
  VolumeRef ref;
  if (int status = ResolveVolume(pos[0], false, &ref); status >= 0) return status;
  Password password;
  std::string why;
  if (!ReadOptionalPassword(fromStdin, ask, &password, &why)) return Fail(why, ERROR_INVALID_PARAMETER);
  const char* pw = PasswordOrNull(fromStdin || ask, password);
  // Taken before the first check and held to the end, so the findings and the writes fall under
  // one lock. As drive is declared later it is destroyed first, and the disk is closed before the
  // lock is released.
  DiskWriteLock lock(ref.disk);
  std::unique_ptr<PhysicalDrive> drive;
  if (WinError err = OpenDiskExclusively(ref.disk, &drive))
    return Fail("disk " + std::to_string(ref.disk) + " is in use (a logged-in volume or another program); log out first", err);
  HeaderHealth health;
  if (WinError err = CheckHeaderArea(*drive, ref.where, pw, KeyCheckSectorOpens, &health))
    return Fail("cannot check the header at " + pos[0], err);
  PrintHealth(health, pos[0]);
  if (!health.HasRepairs()) {
    // The comma operator prints the line and then yields kExitOk as the return value.
    if (health.Sound()) return std::cout << "nothing to repair\n", kExitOk;
    const HeaderSectorHealth* key = health.Sector(kSectorKeyBlock);
    // The advice to give a password is useful only if none was given; with one, the general
    // message below applies.
    if (key && key->verdict == SectorVerdict::kNeedsPassword && !pw)
      return Fail("the key block copies differ: give the password (--password-stdin) to tell the sound one; the disk was not changed",
                  ERROR_INVALID_DATA);
    return Fail("no sector can be repaired with certainty; the disk was not changed", ERROR_INVALID_DATA);
  }
  // Announces the direction of each copy before the question. With the mirror 14 sectors on, a bad
  // sector 2 is rewritten from sector 16, and a bad sector 16 from sector 2. Other verdicts print
  // nothing, as they lead to no write.
  for (const auto& s : health.sectors) {
    if (s.verdict == SectorVerdict::kRepairPrimary)
      std::cout << "will write the mirror (sector " << s.sector + kMirrorDistance << ") over the " << HeaderSectorName(s.sector)
                << " (sector " << s.sector << ")\n";
    if (s.verdict == SectorVerdict::kRepairMirror)
      std::cout << "will write the " << HeaderSectorName(s.sector) << " (sector " << s.sector << ") over its mirror (sector "
                << s.sector + kMirrorDistance << ")\n";
  }
  if (!Confirm("Write these sectors of disk " + std::to_string(ref.disk) + "?", yes)) return kExitFailed;
  uint32_t written = 0;
  // The findings shown to the user are handed over with the request, so a header that no longer
  // matches them is reported as changed instead of being repaired on old evidence.
  if (WinError err = RepairHeaderArea(*drive, ref.where, pw, KeyCheckSectorOpens, health, &written))
    return Fail(err == ERROR_INVALID_DATA ? "the header changed since it was checked; nothing was written"
                                          : "the repair failed after " + std::to_string(written) + " sector(s)",
                err);
  // The result is judged by a fresh check of the disk, not by the count of writes. It can still be
  // unsound after a successful repair, when another sector has no copy that can be proved right.
  HeaderHealth after;
  if (WinError err = CheckHeaderArea(*drive, ref.where, pw, KeyCheckSectorOpens, &after))
    return Fail("cannot check the repaired header", err);
  std::cout << "wrote and verified " << written << " sector(s)\n";
  if (!after.Sound()) {
    PrintHealth(after, pos[0]);
    return Fail("the header is still not sound where no check tells which copy is right", ERROR_INVALID_DATA);
  }
  return kExitOk;
}

// Needs no password, because the area is saved encrypted as it is stored. The disk is opened for
// reading only, and the file is written only after a backup could be made from it.
int HeaderBackupCommand(Args& args) {
  auto to = args.Value("--to");
  auto pos = args.Finish(1, 1);
  if (!to) throw UsageError{"--to FILE is required"};
  VolumeRef ref;
  if (int status = ResolveVolume(pos[0], false, &ref); status >= 0) return status;
  std::unique_ptr<PhysicalDrive> drive;
  if (WinError err = PhysicalDrive::Open(ref.disk, kDriveRead, &drive)) return Fail("cannot open disk", err);
  HeaderBackup backup;
  if (WinError err = MakeHeaderBackup(*drive, ref.where, &backup))
    return Fail(err == ERROR_INVALID_DATA ? "no copy of the header at " + pos[0] + " is sound; there is nothing to back up"
                                          : "cannot read the header area at " + pos[0],
                err);
  if (WinError err = WriteHeaderBackupFile(*to, backup))
    return Fail(err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS ? *to + " exists; a backup never replaces a file"
                                                                        : "cannot write " + *to,
                err);
  std::cout << "header area of " << pos[0] << " (volume id " << backup.volumeId << ") saved to " << *to << "\n"
            << "restoring it brings back the password that is valid now\n";
  return kExitOk;
}

// Reads and verifies the file before it looks at the disk, so a damaged backup is refused without
// locking anything. The fit test and the confirmation both precede the write.
int HeaderRestoreCommand(Args& args) {
  auto from = args.Value("--from");
  bool yes = args.Flag("--yes");
  bool force = args.Flag("--force");
  auto pos = args.Finish(1, 1);
  if (!from) throw UsageError{"--from FILE is required"};
  HeaderBackup backup;
  if (WinError err = ReadHeaderBackupFile(*from, &backup))
    return Fail(err == ERROR_CRC ? *from + " does not match its checksum" : err == ERROR_INVALID_DATA ? *from + " is not a header backup" : "cannot read " + *from, err);
  VolumeRef ref;
  if (int status = ResolveVolume(pos[0], false, &ref); status >= 0) return status;
  // Held from the comparison to the end of the restore, so the volume id compared is that of the
  // header being overwritten. It outlives drive, which is declared after it.
  DiskWriteLock lock(ref.disk);
  std::unique_ptr<PhysicalDrive> drive;
  if (WinError err = OpenDiskExclusively(ref.disk, &drive))
    return Fail("disk " + std::to_string(ref.disk) + " is in use (a logged-in volume or another program); log out first", err);
  char onDisk[kSignatureLength + 1] = {};
  // --force overrides only a different or unreadable volume id. A backup from another partition,
  // or one whose header does not read for this partition, is refused in any case.
  switch (CheckBackupFits(*drive, ref.where, backup, onDisk)) {
    case BackupFit::kFits: break;
    case BackupFit::kOtherPartition:
      return Fail("the backup belongs to another partition (start " + std::to_string(backup.partitionStartByte) + ", length " +
                      std::to_string(backup.partitionLengthBytes) + ", sector size " + std::to_string(backup.bytesPerSector) + ")",
                  ERROR_INVALID_PARAMETER);
    case BackupFit::kNotAHeader: return Fail("the backup's header does not read for this partition", ERROR_INVALID_DATA);
    case BackupFit::kOtherVolume:
      if (!force)
        return Fail(std::string("the volume on the disk is ") + onDisk + ", the backup is of " + backup.volumeId + " (--force restores it anyway)",
                    ERROR_INVALID_PARAMETER);
      break;
    case BackupFit::kNoHeaderOnDisk:
      if (!force)
        return Fail("no header on the disk reads, so its volume id cannot be compared with the backup's (--force restores it anyway)",
                    ERROR_INVALID_DATA);
      break;
  }
  time_t made = static_cast<time_t>(backup.createdUnixSeconds);
  // The initial text remains if the stored time cannot be converted, so the question below still
  // reads properly.
  char when[64] = "an unknown time";
  if (tm parts; localtime_r(&made, &parts)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &parts);
  if (!Confirm("Overwrite the header area of " + pos[0] + " with the backup of volume " + backup.volumeId + " made " + when +
                   "? The password valid then opens the volume again.",
               yes))
    return kExitFailed;
  // The force flag goes along, so the restore is told of the same decision that let the switch
  // above pass.
  if (WinError err = RestoreHeaderArea(*drive, ref.where, backup, force))
    return Fail(err == ERROR_WRITE_FAULT ? "the disk did not return the restored header area" : "cannot restore the header area", err);
  std::cout << "header area of " << pos[0] << " restored from " << *from << " and verified\n";
  return kExitOk;
}

// The subcommand is taken off first, so a handler sees only its own options and positions. Names
// must match exactly; anything else is a usage error.
int Run(Args& args) {
  std::string sub = args.Subcommand();
  if (sub == "create-raw") return CreateRaw(args);
  if (sub == "inspect") return Inspect(args);
  if (sub == "export") return Export(args);
  if (sub == "check") return Check(args);
  if (sub == "repair") return Repair(args);
  if (sub == "header-backup") return HeaderBackupCommand(args);
  if (sub == "header-restore") return HeaderRestoreCommand(args);
  throw UsageError{"unknown subcommand '" + sub + "'"};
}

}  // namespace

// Its constructor registers the command during start-up, before main runs. The names here only
// carry the help texts, while Run does the dispatching, so a new subcommand has to be added in
// both places.
static CommandRegistrar registrar{{"volume", "create, inspect, export, check and repair secure volumes; header backups", "", Run,
     {{"create-raw", kCreateRawUsage}, {"inspect", kInspectUsage}, {"export", kExportUsage}, {"check", kCheckUsage},
      {"repair", kRepairUsage}, {"header-backup", kHeaderBackupUsage}, {"header-restore", kHeaderRestoreUsage}}}};

}  // namespace kelvara::cli
