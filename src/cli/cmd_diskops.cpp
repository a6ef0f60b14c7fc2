// kelvaractl init | create | delete | eject: the disk operations of the GUI, on the same entries,
// dialog models and workers, with the driver binding and the secure-volume header behind them.
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>

#include "cli/cli.h"
#include "disk/delete_volume.h"
#include "disk/disk_op_selection.h"
#include "disk/initialise_disk.h"
#include "disk/inventory.h"
#include "disk/new_volume.h"
#include "disk/safe_removal.h"
#include "driverctl/driver_binding.h"
#include "driverctl/driver_protocol.h"
#include "login/login_services.h"
#include "platform/message_catalogue.h"
#include "platform/mount_manager.h"
#include "securevol/ansi_text.h"

namespace kelvara::cli {
namespace {

// The usage texts are written by hand beside the parsers below, so a new or renamed option has to
// be changed in both places.
const char* kInitUsage = "usage: kelvaractl init N --mbr|--gpt [--yes]\n";
const char* kCreateUsage =
    "usage: kelvaractl create N [--at OFF] --size SIZE --secure|--simple [--cipher aria|aes-ni|blowfish]\n"
    "                         [--alias TEXT] [--password-stdin] [--yes]\n"
    "  SIZE is in MB unless it has a suffix (K, M, G, T): 20, 20M, 1G. The first free region\n"
    "  is taken unless --at names the start of a free region as `list` shows it.\n";
const char* kDeleteUsage = "usage: kelvaractl delete DISK:START|DISK:#N [--yes]\n";
const char* kEjectUsage = "usage: kelvaractl eject N [--yes]\n";

// A catalogue text on one line: its line breaks become spaces, none at either end.
std::string OneLine(const std::string& text) {
  std::string line;
  for (char c : text) {
    // A run of breaks gives one space, and breaks before the first character give none:
    // "\nA\n\nB\n" becomes "A B ", and the loop below takes off the last space.
    if (c != '\n') line += c;
    else if (!line.empty() && line.back() != ' ') line += ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The frame as a console: the pending error becomes the command's failure.
class ConsoleSink : public FrameSink {
 public:
  // Turns the two eject codes into the three-way state that Eject reads once the removal has
  // returned; other codes are ignored and leave the state as it was.
  void PostFrameCommand(uint32_t code) override {
    if (code == kFrameEjectSucceeded) ejected = 1;
    if (code == kFrameEjectVetoed) ejected = 0;
  }
  // Balloon texts are dropped, because each command prints its own closing line when it has
  // succeeded.
  void SetPendingBalloon(const std::string&) override {}
  // Only the latest error is kept, and nothing is printed here: Finish reports it later, and takes
  // an empty text to mean that no error came.
  void SetPendingError(const PendingError& e) override { error = e; }
  void SetFrameFlag(FrameFlag, bool) override {}
  // Goes to the error stream so that the standard output carries only the command's result.
  void SetBusyText(uint32_t id) override { std::cerr << GetMessageText(id) << "\n"; }
  void WaitForBusyPopup() override {}

  PendingError error;
  int ejected = -1;  // -1: no eject was tried
};

// The main window as a console: questions on the terminal (or --yes), the selection kept for
// its re-checks.
class ConsoleHost : public DiskOpHost {
 public:
  // what: what failed when the workers report an error ("cannot initialise disk 1").
  ConsoleHost(const VolumeSelection& selection, bool yes, std::string failureText)
      : what(std::move(failureText)), selection_(selection), yes_(yes) {}
  // Answers yes for every command, so a check of rights has to be made outside the host, as Create
  // does with MissingMountRights before it builds one.
  bool IsAdminMode() override { return true; }
  // The target passed in is ignored; the snapshot taken at construction is what gets compared. The
  // namespace prefix is needed, as this member would otherwise hide the free function of the same
  // name. The outdated mark is never taken back, so Finish can tell a changed disk from a
  // cancelled command.
  bool IsSelectionCurrent(const DiskOpTarget&) override {
    bool current = kelvara::IsSelectionCurrent(selection_);
    if (!current) outdated = true;
    return current;
  }
  bool AskYesNo(const std::string& text, const std::string&) override { return Confirm(text, yes_); }
  // Prints at once and marks the host as failed, which makes Finish return the exit code without a
  // second message.
  void ShowError(const std::string& text, const std::string&, WinError code) override {
    FailWith(what, OneLine(text), code);
    failed = true;
  }
  // The busy popup as a progress line on a terminal (nothing on a pipe), in busy's words when
  // the command gave some.
  void RunWorker(const std::function<void()>& worker, uint32_t busyText, uint32_t) override {
    // The worker runs on the calling thread, so its work is done when this method returns; the
    // progress object lives just as long and ends with the scope.
    Progress progress(busy.empty() ? OneLine(GetMessageText(busyText)) : busy);
    worker();
  }
  const std::string what;
  // Set by a command before it starts the operation; left empty, the catalogue text for the
  // worker's busy id is shown instead.
  std::string busy;
  bool outdated = false;
  bool failed = false;

 private:
  // A copy, so the re-checks compare against the state the user was asked about, whatever the
  // caller does with its own selection.
  VolumeSelection selection_;
  bool yes_;
};

// The services of the program: the platform's, the driver binding and the header writer.
DiskOpServices ProgramServices() { return BindingDiskOpServices(std::make_shared<driver::DriverBinding>()); }

// Turns the three places an outcome can sit in into one exit code. The host's failure comes first
// because it is already printed, then the sink's pending error, and only then the return value of
// the operation. An operation that reports that it ran has therefore still failed if it left an
// error in the sink.
int Finish(const ConsoleHost& host, const ConsoleSink& sink, bool ran) {
  if (host.failed) return kExitFailed;
  if (!sink.error.text.empty()) {
    return FailWith(host.what, OneLine(sink.error.text), sink.error.errorCode);
  }
  if (!ran) {
    // Both cases mean that the operation did not run; the outdated mark separates a disk that no
    // longer matches the selection from a question answered with no.
    if (host.outdated) return Fail("the disk changed while the command ran; nothing was written", ERROR_INVALID_DATA);
    return Fail("cancelled; nothing was written");
  }
  return kExitOk;
}

// The enable flags of the main commands (the classification's ActionIndex).
constexpr int kActionNewVolume = 0;
constexpr int kActionDeleteVolume = 1;

std::string DiskText(uint32_t disk) { return "disk " + std::to_string(disk); }

int Init(Args& args) {
  // The options are taken out before Finish is called, and pos[0] is read without a test because
  // Finish(1, 1) demands exactly one positional.
  bool mbr = args.Flag("--mbr"), gpt = args.Flag("--gpt"), yes = args.Flag("--yes");
  auto pos = args.Finish(1, 1);
  // Equal flags cover both mistakes at once: neither given and both given.
  if (mbr == gpt) throw UsageError{"give exactly one of --mbr and --gpt"};
  uint32_t disk = ParseDiskNumber(pos[0]);
  VolumeSelection selection;
  if (!SelectDiskItem(disk, SelectWhat::kWholeDisk, 0, &selection))
    return Fail(DiskText(disk) + " is not listed", ERROR_FILE_NOT_FOUND);
  DiskOpTarget target = TargetFromSelection(selection);
  // These refusals come before the question, so nobody is asked to confirm an erase that would
  // then be turned down.
  if (target.holdsSystemVolume) return Fail(DiskText(disk) + " holds the system or paging-file volume", ERROR_ACCESS_DENIED);
  if (selection.disk.offline) return Fail(DiskText(disk) + " is offline", ERROR_NOT_READY);
  ConsoleHost host(selection, yes, "cannot initialise " + DiskText(disk));
  host.busy = "initialising " + DiskText(disk) + " as " + (gpt ? "GPT" : "MBR");
  ConsoleSink sink;
  DiskOpServices services = ProgramServices();
  // The lambda plays the part of the dialog: it sets the model, asks the question and returns
  // whether to go on. A false from it ends the operation, which Finish then reports as cancelled
  // or outdated.
  bool ran = StartInitialiseDisk(
      target, host,
      [&](InitialiseDiskDialogModel& m) {
        if (gpt) {
          m.SelectGpt();
          // If the model still stands on MBR after SelectGpt, the dialog ends before the question,
          // so a confirmed GPT can't turn into an MBR.
          if (m.MbrSelected()) return false;
        } else {
          m.SelectMbr();
        }
        m.SetConfirmed(Confirm("All data on " + DiskText(disk) + " (" + FormatByteSize(int64_t(m.DiskSize()), true, false) +
                                   ") will be erased. Initialise it as " + (gpt ? "GPT" : "MBR") + "?",
                               yes));
        // The answer is only fed into the model; whether the operation may start is the model's
        // decision, by the same rule that enables the dialog's button.
        return m.InitialiseEnabled();
      },
      services, sink);
  int rc = Finish(host, sink, ran);
  if (rc == kExitOk) Done(DiskText(disk) + ": initialised as " + (gpt ? "GPT" : "MBR"));
  return rc;
}

// Matches the lower-case spellings exactly. Anything else is a usage error, thrown before Create
// has looked at a disk or asked for a password.
uint8_t ParseCipherName(const std::string& name) {
  if (name == "aria") return kNewVolumeAria;
  if (name == "aes-ni" || name == "aesni") return kNewVolumeAesNi;
  if (name == "blowfish") return kNewVolumeBlowfish;
  throw UsageError{"unknown cipher '" + name + "' (aria, aes-ni or blowfish)"};
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per
// character: a Hangul syllable such as EA B0 80 has three bytes and counts as 1.
size_t CodePoints(const std::string& utf8) {
  size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Works in stages whose order matters: all usage errors first, then the mount rights, then the
// choice of the region, then the password, and only then the shared operation. A mistake on the
// command line is thus reported before a secret is typed or a disk is read.
int Create(Args& args) {
  auto at = args.Value("--at");
  auto size = args.Value("--size");
  bool secure = args.Flag("--secure"), simple = args.Flag("--simple");
  auto cipherName = args.Value("--cipher");
  auto alias = args.Value("--alias");
  bool fromStdin = args.Flag("--password-stdin");
  bool yes = args.Flag("--yes");
  auto pos = args.Finish(1, 1);
  if (secure == simple) throw UsageError{"give exactly one of --secure and --simple"};
  if (!size) throw UsageError{"--size MB is required"};
  // The dialog takes whole megabytes; the command takes any size that is one.
  const uint64_t sizeBytes = ParseSize(*size, kMiB);
  // A bare 20 is read with the unit kMiB as 20971520 bytes, passes this test and reaches the
  // dialog's size field as the text "20". A size with a remainder is refused, since the dialog has
  // no way to express it and rounding would give a volume nobody asked for.
  if (sizeBytes % kMiB != 0) throw UsageError{"a volume's size is whole megabytes, not '" + *size + "'"};
  const std::string sizeMegabytes = std::to_string(sizeBytes / kMiB);
  // Options that a simple volume has no use for are refused instead of ignored, so that nobody
  // believes a volume is protected by the password they passed.
  if (simple && (cipherName || alias || fromStdin)) throw UsageError{"--cipher, --alias and a password are for --secure"};
  uint8_t cipher = ParseCipherName(cipherName.value_or("aes-ni"));
  // The limit is on characters, so the UTF-8 text is measured in code points and not in bytes; a
  // Korean alias would otherwise hit it at a third of the length.
  if (alias && CodePoints(*alias) > kMaxAliasChars) throw UsageError{"an alias has at most 64 characters"};
  uint32_t disk = ParseDiskNumber(pos[0]);
  // A secure volume is mounted once it is written; without the right to mount, nothing is written.
  if (secure)
    if (auto missing = MissingMountRights()) return Fail("create --secure " + *missing, ERROR_ACCESS_DENIED);

  VolumeSelection selection;
  // The start is parsed without the kMiB unit that --size gets, so a bare number after --at does
  // not mean megabytes.
  bool found = at ? SelectDiskItem(disk, SelectWhat::kRecordAt, ParseSize(*at), &selection)
                  : SelectDiskItem(disk, SelectWhat::kFirstFreeRegion, 0, &selection);
  if (!found) return Fail(at ? "no free region starts at " + *at + " on " + DiskText(disk)
                             : DiskText(disk) + " has no free region of 10 MiB or more",
                          ERROR_NOT_FOUND);
  // Tested before the general refusal below to give the precise reason. A region inside an
  // extended partition (logical) is left out because logical volumes take none of the four primary
  // slots.
  if (!IsActionOffered(selection, kActionNewVolume) && selection.disk.partitionStyle == kStyleMbr &&
      !selection.record.logical && selection.primarySlotsInUse >= 4)
    return FailWith("an MBR disk has four primary partitions at most", OneLine(GetMessageText(327)));
  if (!IsActionOffered(selection, kActionNewVolume))
    return Fail("a new volume cannot be made there (not a free region of an initialised disk)", ERROR_INVALID_PARAMETER);
  DiskOpTarget region = TargetFromSelection(selection);

  std::string password, confirmation, ansiAlias;
  if (secure) {
    // Read from standard input, the password is its own confirmation, as there is nobody to ask
    // twice. On a terminal the two entries are not compared here; both go to the dialog model.
    auto first = ReadSecret("password for the new volume: ", fromStdin);
    if (!first) return Fail(NoSecretText(fromStdin), ERROR_INVALID_PARAMETER);
    std::string second = *first;
    if (!fromStdin) {
      auto again = ReadSecret("the same password again: ", false);
      if (!again) return Fail(NoSecretText(false), ERROR_INVALID_PARAMETER);
      second = *again;
    }
    // The result is looked at only after the two UTF-8 strings have been overwritten, so a failed
    // conversion doesn't skip that step.
    bool ok = Utf8ToAnsi(*first, &password) && Utf8ToAnsi(second, &confirmation);
    OverwriteSecret(*first);
    OverwriteSecret(second);
    if (!ok) return Fail("the password cannot be written in the Korean code page (CP949)", ERROR_INVALID_PARAMETER);
    // Without --alias the catalogue text 337 becomes the alias, and it goes through the same
    // conversion as one that was typed.
    if (!Utf8ToAnsi(alias.value_or(GetMessageText(337)), &ansiAlias))
      return Fail("the alias cannot be written in the Korean code page (CP949)", ERROR_INVALID_PARAMETER);
  }

  ConsoleHost host(selection, yes, "cannot create the volume on " + DiskText(disk));
  ConsoleSink sink;
  DiskOpServices services = ProgramServices();
  // Carries the model's message out of the lambda, whose own return value can only say yes or no.
  std::string refused;
  bool ran = StartNewVolume(
      region, host,
      [&](NewVolumeDialogModel& m) {
        m.SelectSecure(secure);
        m.sizeText = sizeMegabytes;
        if (secure) {
          // The model takes a position in its cipher list and not the kNewVolume constant: aria is
          // 0, aes-ni 1 and blowfish 2.
          m.SetCipherIndex(cipher == kNewVolumeAria ? 0 : cipher == kNewVolumeBlowfish ? 2 : 1);
          m.alias = ansiAlias;
          m.password = password;
          m.confirmation = confirmation;
        }
        // The disk is compared again at this moment, since the password prompts may have taken
        // long enough for it to change; the model receives the answer as an argument.
        auto outcome = m.Create(host.IsSelectionCurrent(region), services.logicalDrives());
        if (outcome.action != NewVolumeDialogModel::Action::kClose) {
          if (outcome.messageId) refused = outcome.message;
          return false;
        }
        return true;
      },
      services, sink);
  // Done as soon as the operation returns, ahead of every return below.
  OverwriteSecret(password);
  OverwriteSecret(confirmation);
  // Reported before Finish is asked, because Finish sees only an operation that did not run and
  // would call the refusal a cancellation.
  if (!refused.empty()) return FailWith("the new volume was refused", OneLine(refused), ERROR_INVALID_PARAMETER);
  int rc = Finish(host, sink, ran);
  if (rc == kExitOk) {
    // The printed start is computed and not read back: one MiB past the region's start, rounded
    // down to a sector. A region at 32256 with sectors of 4096 bytes gives 1080832 / 4096 = 263,
    // so 1077248. The line has to follow the rule by which the volume is placed, or the text names
    // a wrong start.
    uint64_t start = (region.start + kMiB) / region.bytesPerSector * region.bytesPerSector;
    Done(std::string(secure ? "secure" : "simple") + " volume " + std::to_string(disk) + ":" + std::to_string(start) + " created");
  }
  return rc;
}

// Which partition a question is about, so that nobody confirms a number that has shifted:
// "partition #2 of disk 1 (start 22020096, 20 MB, E:, alias \"x\")".
std::string PartitionText(const VolumeSelection& s) {
  const PartitionRecord& r = s.record;
  std::string text = "partition #" + std::to_string(r.partitionNumber) + " of " + DiskText(s.disk.diskNumber) +
                     " (start " + std::to_string(r.startingOffset) + ", " +
                     FormatByteSize(int64_t(r.partitionLength), true, false);
  // Both 0 and 0xFF count as no letter and leave it out of the text.
  if (r.driveLetter && r.driveLetter != 0xFF) text += std::string(", ") + static_cast<char>(r.driveLetter) + ":";
  if (r.secureVolume) text += ", secure volume \"" + AnsiToUtf8(r.alias) + "\"";
  return text + ")";
}

// Both forms of the reference end up as a start offset, so #N and START share every check from the
// selection onwards.
int Delete(Args& args) {
  bool yes = args.Flag("--yes");
  auto pos = args.Finish(1, 1);
  const std::string& ref = pos[0];
  auto colon = ref.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == ref.size())
    throw UsageError{"expected DISK:START or DISK:#N, not '" + ref + "'"};
  uint32_t disk = ParseDiskNumber(ref.substr(0, colon));
  std::string rest = ref.substr(colon + 1);
  uint64_t start = 0;
  if (rest[0] == '#') {
    uint32_t number = ParseUnsigned(rest.substr(1), 1024);
    std::unique_ptr<PhysicalDrive> drive;
    if (WinError err = PhysicalDrive::Open(disk, kDriveRead, &drive)) return Fail("cannot open " + DiskText(disk), err);
    DriveLayout layout;
    if (WinError err = GetDriveLayout(*drive, &layout)) return Fail("cannot read the partition table", err);
    bool found = false;
    // The number is looked up in the partition table as it is now and turned into the offset that
    // the selection below is searched by.
    for (const auto& e : layout.entries)
      if (e.partitionNumber == number) start = e.startingOffset, found = true;
    if (!found) return Fail("no partition #" + std::to_string(number) + " on " + DiskText(disk), ERROR_NOT_FOUND);
  } else {
    start = ParseSize(rest);
  }
  VolumeSelection selection;
  // A free region also has a record with a start, but its partition number is 0, so naming one is
  // answered like a start where nothing begins.
  if (!SelectDiskItem(disk, SelectWhat::kRecordAt, start, &selection) || selection.record.partitionNumber == 0)
    return Fail("no partition starts at " + rest + " on " + DiskText(disk), ERROR_NOT_FOUND);
  DiskOpTarget target = TargetFromSelection(selection);
  // A logged-in secure volume is not deleted under its driver.
  DiskOpServices services = ProgramServices();
  std::vector<MountedSecureVolume> mounted;
  // A mount belongs to this partition if its region starts inside the half-open range from start
  // to start + length. With a start of 22020096 and a length of 20971520 the range ends before
  // 42991616, so a region beginning there belongs to the next partition. Entries with a remote
  // address are passed over.
  if (services.readMountTable && services.readMountTable(&mounted))
    for (const auto& m : mounted)
      if (m.diskNumber == disk && m.remoteAddress == 0 && m.regionStart >= target.start &&
          m.regionStart < target.start + target.length)
        return Fail(std::string("the volume is logged in as ") + m.letter + ": (log out first)", ERROR_BUSY);
  // Nor is an ordinary volume deleted under its mounted file system.
  const char letter = static_cast<char>(selection.record.driveLetter);
  // A letter of 0 has nothing to be matched with, and secure volumes are left to the driver's
  // mount table above.
  if (letter && !selection.record.secureVolume)
    for (const auto& status : ListLetterStatus())
      if (status.letter == letter && status.mounted)
        return Fail(std::string("the volume is mounted as ") + letter + ": (dismount it first: kelvaractl mountmgr dismount " +
                        letter + ":)",
                    ERROR_BUSY);
  // Comes after the two busy checks, so that a volume in use gets the message that says how to
  // release it.
  if (!IsActionOffered(selection, kActionDeleteVolume))
    return Fail("this volume cannot be deleted (system volume, logical or dynamic partition)", ERROR_ACCESS_DENIED);
  ConsoleHost host(selection, yes, "cannot delete " + PartitionText(selection));
  ConsoleSink sink;
  bool ran = StartDeleteVolume(
      target, host,
      [&](DeleteConfirmationModel& m) {
        m.SetConfirmed(Confirm("Delete " + PartitionText(selection) + "? Its data is lost.", yes));
        return m.AcceptEnabled();
      },
      services, sink);
  int rc = Finish(host, sink, ran);
  // The text is built from the selection made before the deletion, so it can still describe the
  // partition that is now gone.
  if (rc == kExitOk) Done(PartitionText(selection) + " deleted");
  return rc;
}

int Eject(Args& args) {
  bool yes = args.Flag("--yes");
  auto pos = args.Finish(1, 1);
  uint32_t disk = ParseDiskNumber(pos[0]);
  VolumeSelection selection;
  if (!SelectDiskItem(disk, SelectWhat::kWholeDisk, 0, &selection))
    return Fail(DiskText(disk) + " is not listed", ERROR_FILE_NOT_FOUND);
  DiskOpTarget target = TargetFromSelection(selection);
  if (target.busType != kBusUsb) return Fail(DiskText(disk) + " is not a USB disk", ERROR_NOT_SUPPORTED);
  ConsoleHost host(selection, yes, "cannot remove " + DiskText(disk) + " safely");
  ConsoleSink sink;
  // Unlike the other commands this one passes no dialog lambda, and it reads the outcome itself
  // instead of calling Finish: a false return here means that secure volumes are still logged in,
  // and a true one says nothing yet about the device, for which the sink's state is needed.
  bool ran = StartSafeRemoval(target, host, ProgramServices(), sink);
  if (host.failed) return kExitFailed;
  if (!ran) return Fail("cancelled: " + DiskText(disk) + " still has logged-in secure volumes", ERROR_BUSY);
  // 0 is a veto, and the state still at -1 means that neither eject code arrived; only 1 gets past
  // both tests to the success text.
  if (sink.ejected == 0) {
    return FailWith("the disk cannot be removed now", OneLine(GetMessageText(502)), ERROR_BUSY);
  }
  if (sink.ejected < 0) return Fail("no device was found for " + DiskText(disk), ERROR_FILE_NOT_FOUND);
  Done(OneLine(GetMessageText(501)));
  return kExitOk;
}

// Nothing in this namespace calls the command functions directly; these objects hand them over
// during static initialisation. The usage pointers are constant-initialised, so they already hold
// their texts when the constructors run.
CommandRegistrar init{{"init", "initialise a disk as MBR or GPT (erases it)", kInitUsage, Init}};
CommandRegistrar create{{"create", "new secure or simple volume in free space", kCreateUsage, Create}};
CommandRegistrar del{{"delete", "delete a volume's partition entry", kDeleteUsage, Delete}};
CommandRegistrar eject{{"eject", "safe removal of a USB disk", kEjectUsage, Eject}};

}  // namespace
}  // namespace kelvara::cli
