// kelvaractl list [--json] | list --raw N | letters: the disk map as the GUI would label it, a
// disk's packed DiskRecord bytes, and the drive-letter table.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "disk/classification.h"
#include "disk/inventory.h"
#include "disk/secure_volume_fields.h"
#include "platform/drive_layout.h"
#include "platform/drive_letters.h"
#include "platform/hex_text.h"
#include "platform/message_catalogue.h"
#include "securevol/ansi_text.h"

namespace kelvara::cli {
namespace {

// RunList reads the disks one by one into a reused DiskRecord, completes it with secure-volume
// fields and the driver's letters, and only then derives labels, selections and offered actions
// from it. Each disk becomes a JSON object and a set of table rows side by side, and --json
// decides which is printed. With --raw it writes a single record's bytes and skips all of that.
// RunLetters instead joins the stored letter table with a snapshot of the volumes present now. The
// small helpers above them turn record fields into text shared by both output forms.
const char* kListUsage =
    "usage: kelvaractl list [--json]\n"
    "       kelvaractl list --raw N     (disk N's DiskRecord, 59585 bytes, on standard output)\n";
const char* kLettersUsage = "usage: kelvaractl letters [--json]\n";

// Allocated on the heap because a record is nearly 60 KB. The zeroing gives bytes that a reader
// does not fill a fixed value, which matters when --raw writes the whole structure out.
std::unique_ptr<DiskRecord> NewRecord() {
  auto record = std::make_unique<DiskRecord>();
  std::memset(record.get(), 0, sizeof(DiskRecord));
  return record;
}

// The field may use all 32 bytes with no terminator, hence the bounded length.
std::string DeviceName(const DiskRecord& d) { return std::string(d.deviceName, strnlen(d.deviceName, 32)); }

// The disk's second line on the map: style and bus, the bus alone for a short table.
std::string DiskKindText(const DiskHeader& h) {
  if (h.shortTable) return BusTypeName(h.busType);
  return PartitionStyleName(h.partitionStyle) + " " + BusTypeName(h.busType);
}

// Both 0 and the whole-disk marker count as having no letter and give empty text; the value 0x45
// gives "E:".
std::string LetterText(uint8_t letter) {
  if (letter == 0 || letter == kWholeDiskLetter) return "";
  return std::string(1, static_cast<char>(letter)) + ":";
}

// For MBR gives the type byte and the boot mark, so type 7 with the indicator set reads "0x07
// active". Every other style takes the GUID branch, so the caller leaves free regions out.
std::string TableEntryText(uint32_t style, const PartitionRecord& r) {
  char text[64];
  if (style == kStyleMbr) {
    std::snprintf(text, sizeof text, "0x%02X%s", r.MbrType(), r.MbrBootIndicator() ? " active" : "");
    return text;
  }
  Guid type;
  // Copied bytewise because the entry is raw bytes inside the record, with no alignment promised
  // for a Guid.
  std::memcpy(type.bytes.data(), r.GptType(), 16);
  return FormatGuid(type);
}

// The names of the main commands the selection offers (the enable flags of ActionIndex).
nlohmann::json ActionNames(const ActionFlags& actions) {
  // Indexed by the same number as the flags, so the order must follow ActionIndex. A name too many
  // does not compile, but one too few leaves a null pointer at the end; extend this list whenever
  // kActionCount grows.
  static constexpr const char* kNames[kActionCount] = {
      "newVolume",      "deleteVolume",     "shrinkVolume",   "login",          "logout",        "changePassword",
      "explore",        "format",           "properties",     "secureProperties", "initialiseDisk", "safeRemoval"};
  nlohmann::json names = nlohmann::json::array();
  for (int i = 0; i < kActionCount; ++i)
    if (actions.flags[i]) names.push_back(kNames[i]);
  return names;
}

// A letter alone is not enough, since ordinary partitions have one too. The answer holds only
// after the secure fields and the driver's letters have been put into the record.
bool LoggedIn(const PartitionRecord& r) { return r.secureVolume && r.driveLetter && r.driveLetter != kWholeDiskLetter; }

// A secure volume's alias and login: "\"vault\", logged in as E:" or "\"vault\", not logged in".
std::string SecureVolumeText(const PartitionRecord& r) {
  if (!r.secureVolume) return "";
  return "\"" + AnsiToUtf8(r.alias) + "\", " + (LoggedIn(r) ? "logged in as " + LetterText(r.driveLetter) : "not logged in");
}

nlohmann::json SecureVolumeJson(const PartitionRecord& r) {
  // Becomes JSON null, so the "secureVolume" key is present for ordinary partitions as well.
  if (!r.secureVolume) return nullptr;
  return {{"alias", AnsiToUtf8(r.alias)},
          {"volumeId", std::string(r.volumeId, strnlen(r.volumeId, sizeof r.volumeId))},
          {"loggedIn", LoggedIn(r)},
          {"driveLetter", LoggedIn(r) ? nlohmann::json(LetterText(r.driveLetter)) : nlohmann::json(nullptr)}};
}

int RunList(Args& args) {
  auto raw = args.Value("--raw");
  bool json = args.Flag("--json");
  args.Finish(0, 0);
  if (raw && json) throw UsageError{"--raw and --json do not go together"};

  if (raw) {
    uint32_t n = ParseDiskNumber(*raw);
    DiskInventory inventory;
    inventory.BuildVolumeExtentTable();
    auto record = NewRecord();
    // The record goes out just as ReadDisk left it, without the secure-volume fields and mounted
    // letters that the listing adds below.
    if (!inventory.ReadDisk(n, record.get())) return Fail("disk " + std::to_string(n) + " is not listed", ERROR_FILE_NOT_FOUND);
    const char* p = reinterpret_cast<const char*>(record.get());
    size_t left = sizeof(DiskRecord);
    while (left) {
      // write may accept only part of the data, so the loop advances by what was taken: if the
      // first call takes 4096 of 59585 bytes, 55489 remain. An interrupted call is repeated; a
      // result of 0 counts as failure, as it would otherwise loop forever. A failure midway leaves
      // a partial record on the output.
      ssize_t w = ::write(STDOUT_FILENO, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Fail("cannot write the record", LastWinError());
      p += w, left -= static_cast<size_t>(w);
    }
    return kExitOk;
  }

  DiskInventory inventory;
  inventory.BuildVolumeExtentTable();
  LabelContext baseContext = CurrentLabelContext();
  // Logged-in secure volumes show the letter the driver serves them under, as in the disk view.
  driver::MountTable mounts{};
  // Read once, so all disks are shown against the same mount state. Failure does not stop the
  // listing; the records then keep the letters they already have.
  const bool mountsRead = ReadDriverMounts(&mounts);
  nlohmann::json out = nlohmann::json::array();
  bool any = false;
  auto record = NewRecord();
  // The upper bound is inclusive, and a number that cannot be read is skipped, not taken as the
  // end, because disk numbers may have gaps.
  for (uint32_t n = 0; n <= kMaxDiskNumber; ++n) {
    // The buffer is shared by all passes; without this, data of the previous disk could show
    // through in the next one.
    std::memset(record.get(), 0, sizeof(DiskRecord));
    if (!inventory.ReadDisk(n, record.get())) continue;
    any = true;
    const DiskHeader& h = record->header;
    // This step and the mounted letters change the records, so both must precede the selections,
    // labels and login texts built from them.
    for (uint32_t i = 0; i < record->recordCount; ++i)
      if (IsSecureCandidate(h.partitionStyle, record->records[i])) FillSecureVolumeFields(h, &record->records[i]);
    if (mountsRead) ApplyMountedLetters(record.get(), mounts);
    // Copied afresh for each disk, because the letters set next belong to this disk alone.
    LabelContext context = baseContext;
    context.lettersOfDisk = inventory.LettersOfDisk(n);
    // Index -1 selects the disk itself; the record loop passes 0 and up for a single partition or
    // free region.
    VolumeSelection whole = MakeSelection(*record, -1, context);
    ActionResult wholeActions = ComputeActionFlags(&whole, CurrentActionContext(false));

    // The unary plus hands over a copy of a field's value. The record is packed, and the JSON
    // constructor would otherwise try to bind a reference to a possibly misaligned field.
    nlohmann::json disk = {
        {"number", n},
        {"style", +h.partitionStyle},
        {"styleName", PartitionStyleName(h.partitionStyle)},
        {"busType", +h.busType},
        {"busName", BusTypeName(h.busType)},
        {"deviceName", DeviceName(*record)},
        {"sizeBytes", +h.diskSizeBytes},
        {"sizeText", FormatByteSize(static_cast<int64_t>(h.diskSizeBytes), false, false)},
        {"bytesPerSector", +h.bytesPerSector},
        {"shortTable", h.shortTable != 0},
        {"noTable", h.noTable != 0},
        {"empty", h.empty != 0},
        {"dynamic", h.dynamic != 0},
        {"offline", h.offline != 0},
        {"readOnly", h.readOnly != 0},
        {"status", DiskStatusLabel(h)},
        {"holdsSystem", whole.holdsSystemVolume != 0},
        {"actions", ActionNames(wholeActions.flags)},
        {"records", nlohmann::json::array()},
    };
    std::vector<std::vector<std::string>> rows;
    for (uint32_t i = 0; i < record->recordCount; ++i) {
      const PartitionRecord& r = record->records[i];
      RecordLabels labels = LabelRecord(h, r, context);
      VolumeSelection selection = MakeSelection(*record, static_cast<int>(i), context);
      ActionResult actions = ComputeActionFlags(&selection, CurrentActionContext(false));
      std::string sizeText = FormatByteSize(static_cast<int64_t>(r.partitionLength), false, false);
      // Partition number 0 marks unallocated space. The table shows "-" and no entry for it, while
      // JSON keeps the 0 and the entry bytes.
      bool freeRegion = r.partitionNumber == 0;
      disk["records"].push_back({
          {"partitionNumber", +r.partitionNumber},
          {"startingOffset", +r.startingOffset},
          {"length", +r.partitionLength},
          {"sizeText", sizeText},
          {"logical", r.logical != 0},
          {"driveLetter", LetterText(r.driveLetter)},
          {"type", labels.typeLabel},
          {"title", labels.title},
          {"status", labels.status},
          {"tableEntry", HexBytes(r.tableEntry, h.partitionStyle == kStyleGpt ? 40 : 8)},
          {"secureCandidate", IsSecureCandidate(h.partitionStyle, r)},
          {"holdsSystem", labels.holdsSystemVolume},
          {"secureVolume", SecureVolumeJson(r)},
          {"actions", ActionNames(actions.flags)},
      });
      // The nine values must stay in the order of the PrintTable headings below.
      rows.push_back({freeRegion ? "-" : std::to_string(r.partitionNumber), labels.typeLabel,
                      std::to_string(r.startingOffset), sizeText, LetterText(r.driveLetter),
                      freeRegion ? "" : TableEntryText(h.partitionStyle, r), labels.title, labels.status,
                      SecureVolumeText(r)});
    }
    // Added only now because push_back stores a copy: records appended to "disk" later would be
    // lost. In JSON mode nothing is printed until the loop ends, so the output is one array.
    out.push_back(disk);
    if (json) continue;
    std::string status = DiskStatusLabel(h);
    std::cout << GetMessageText(11) << " " << n << "  " << DiskKindText(h) << "  " << DeviceName(*record) << "  "
              << FormatByteSize(static_cast<int64_t>(h.diskSizeBytes), false, false) << "  " << h.bytesPerSector
              << " B/sector" << (status.empty() ? "" : "  [" + status + "]")
              << (whole.holdsSystemVolume ? "  (holds the system)" : "") << (h.dynamic ? "  (dynamic)" : "")
              << (h.readOnly ? "  (read-only)" : "") << "\n";
    if (rows.empty()) {
      std::cout << "  (no records)\n\n";
      continue;
    }
    // The lambda is called on the spot and indents the first column by two spaces, matching the "
    // #" heading.
    PrintTable({"  #", "TYPE", "START", "SIZE", "LETTER", "ENTRY", "TITLE", "STATUS", "SECURE VOLUME"}, [&] {
      for (auto& row : rows) row[0] = "  " + row[0];
      return rows;
    }());
    std::cout << "\n";
  }
  if (json) {
    std::cout << out.dump(2) << "\n";
    return kExitOk;
  }
  // Text mode only: with no disks, JSON prints an empty array. Both cases exit with success.
  if (!any) std::cout << "no disks are listed (removable disks never are)\n";
  return kExitOk;
}

// The stored table leads the join: a stored letter with no volume is still listed, as absent,
// while a letter found only in the snapshot is not shown.
int RunLetters(Args& args) {
  bool json = args.Flag("--json");
  args.Finish(0, 0);
  DriveLetterSnapshot snapshot = DriveLetterSnapshot::Take();
  nlohmann::json out = nlohmann::json::array();
  std::vector<std::vector<std::string>> rows;
  for (const auto& entry : ReadDriveLetters()) {
    const DriveLetterSnapshot::Resolved* present = nullptr;
    for (const auto& r : snapshot.Entries())
      if (r.letter == entry.letter) present = &r;
    // Three cases: no snapshot entry, a volume that does not lie on a disk extent, and a disk
    // extent, which reads for example "disk 0".
    std::string where = !present ? "absent" : !present->onDisk ? "not a disk extent" : "disk " + std::to_string(present->extent.diskNumber);
    // GetDriveType: "no root dir" for a letter whose volume is absent.
    uint32_t type = present ? present->driveType : kDriveTypeNoRootDir;
    nlohmann::json item = {{"letter", std::string(1, entry.letter) + ":"}, {"volume", entry.identity.Describe()},
                           {"present", present != nullptr}, {"driveType", type},
                           {"driveTypeName", DriveTypeName(type)}};
    std::string start, length;
    // The extent is used only when the volume lies on a disk. Otherwise the JSON item lacks these
    // three keys, so its readers must treat them as optional, and the table's last two columns
    // stay blank.
    if (present && present->onDisk) {
      item["diskNumber"] = +present->extent.diskNumber;
      item["startingOffset"] = +present->extent.startingOffset;
      item["length"] = +present->extent.extentLength;
      start = std::to_string(present->extent.startingOffset);
      length = FormatByteSize(static_cast<int64_t>(present->extent.extentLength), false, false);
    }
    out.push_back(item);
    rows.push_back({std::string(1, entry.letter) + ":", entry.identity.Describe(), where, DriveTypeName(type), start,
                    length});
  }
  if (json) {
    std::cout << out.dump(2) << "\n";
  } else if (rows.empty()) {
    std::cout << "no drive letters\n";
  } else {
    PrintTable({"LETTER", "VOLUME", "WHERE", "TYPE", "START", "SIZE"}, rows);
  }
  return kExitOk;
}

}  // namespace

// The command is reachable only through this object's constructor; nothing else in the file refers
// to RunList.
static CommandRegistrar listRegistrar{{"list", "the disk map: disks, partitions, free space, labels", kListUsage, RunList}};
static CommandRegistrar lettersRegistrar{{"letters", "the drive-letter table", kLettersUsage, RunLetters}};

}  // namespace kelvara::cli
