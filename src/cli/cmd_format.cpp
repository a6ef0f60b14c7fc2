// kelvaractl format: the headless form of the format command, running the same FORMAT.COM.
// kelvaractl mountmgr: the mount manager's scan, its letters with their mounts, and mounting or
// dismounting one letter.
#include <unistd.h>

#include <iostream>
#include <memory>

#include "cli/cli.h"
#include "disk/format_volume.h"
#include "driverctl/driver_protocol.h"
#include "platform/format_tool.h"
#include "platform/machine_root.h"
#include "platform/mount_backends.h"
#include "platform/mount_manager.h"
#include "platform/process.h"

namespace kelvara::cli {
namespace {

const char* kFormatUsage =
    "usage: kelvaractl format X: [--fs FAT|FAT32|NTFS] [--label L] [--yes] [--verbose]\n"
    "  Formats the volume of drive X: (quick format). Without --fs the file system follows the\n"
    "  volume's size (a logged-in secure volume's: its data area): up to 32 MiB FAT, up to 4 GiB\n"
    "  FAT32, above that NTFS. --verbose shows what the formatter and mkfs say.\n";

const char* kScanUsage = "usage: kelvaractl mountmgr scan\n  Gives letters to new volumes, drops stale ones, mounts.\n";
const char* kMountMgrListUsage = "usage: kelvaractl mountmgr list [--json]\n  The letters with their volumes and mounts.\n";
const char* kMountOneUsage = "usage: kelvaractl mountmgr mount X:\n  Mounts the file system of drive X: on its folder.\n";
const char* kDismountOneUsage = "usage: kelvaractl mountmgr dismount X:\n  Unmounts the file system of drive X:.\n";

// Settles the file system before anything else, because the question has to name it. The formatter
// is put in place and started only after a yes.
int Format(Args& args) {
  auto fs = args.Value("--fs");
  auto label = args.Value("--label");
  bool yes = args.Flag("--yes");
  bool verbose = args.Flag("--verbose");
  auto pos = args.Finish(1, 1);
  char letter = ParseDriveLetter(pos[0]);
  std::string fileSystem;
  if (fs) {
    // Lower-case names are accepted, so ntfs becomes NTFS. The cast to unsigned char is needed
    // because toupper is undefined for negative values, which a plain char may have.
    for (char c : *fs) fileSystem += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (fileSystem != "FAT" && fileSystem != "FAT32" && fileSystem != "NTFS")
      throw UsageError{"--fs takes FAT, FAT32 or NTFS"};
  }
  const std::string drive = std::string(1, letter) + ":";
  if (letter < 'C' || letter > 'Z') return Fail("drive " + drive + " is not a volume letter (C: to Z:)", ERROR_INVALID_DRIVE);

  // A logged-in secure volume is the driver's: its size is the data area the driver serves.
  driver::MountTable mounts{};
  // The check above leaves only C to Z, so the slot lies between 2 and 25 and the shift of the
  // mask stays in range; E: is slot 4.
  const uint32_t slot = static_cast<uint32_t>(letter - 'A');
  // The mask is looked at only if the table could be read; otherwise the letter is treated as an
  // ordinary volume.
  const bool served = ReadDriverMounts(&mounts) && (mounts.mask >> slot & 1);
  uint64_t sizeBytes = served ? mounts.secondValue[slot] : 0;
  if (!served) {
    std::unique_ptr<Volume> volume;
    WinError err = Volume::Open(letter, &volume);
    // A volume that has appeared since the last scan may have no letter yet, so one scan is made
    // and the open is tried once more.
    if (err == ERROR_FILE_NOT_FOUND) {
      ScanVolumes();
      err = Volume::Open(letter, &volume);
    }
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_INVALID_DRIVE || err == ERROR_PATH_NOT_FOUND)
      return Fail("no volume has the letter " + drive + " (a secure volume is formatted while it is logged in)", err);
    if (err) return Fail("drive " + drive + " cannot be opened", err);
    std::vector<VolumeDiskExtent> extents;
    // The size comes from the first extent. If the extents can't be read it stays 0, which matters
    // only when the file system has to be chosen from it.
    if (WinError xerr = volume->GetDiskExtents(&extents); !xerr && !extents.empty()) sizeBytes = extents[0].extentLength;
  }
  if (fileSystem.empty()) {
    // A size of 0 stands for unknown here, and guessing from it would pick the file system for the
    // smallest volumes.
    if (sizeBytes == 0) return Fail("the size of " + drive + " is not known; name the file system with --fs");
    fileSystem = FileSystemText(FileSystemForSize(sizeBytes));
  }
  if (!Confirm("Format drive " + drive + " as " + fileSystem + "? Everything on it is lost.", yes))
    return Fail("not confirmed (use --yes)");

  MachineRoot root = MachineRoot::Current();
  // A source that is not found is tolerated, since FORMAT.COM may already be in place; if it
  // isn't, starting the process below fails and reports that.
  if (WinError err = InstallPlatformTools(root); err && err != ERROR_FILE_NOT_FOUND)
    return Fail("FORMAT.COM cannot be placed in the system folder", err);
  ProcessStart start;
  start.program = "FORMAT.COM";
  // For E: with NTFS and the label DATA the finished list is E: /FS:NTFS /V:DATA /Q /X /Y.
  start.arguments = {drive, "/FS:" + fileSystem};
  if (label) start.arguments.push_back("/V:" + *label);
  start.arguments.insert(start.arguments.end(), {"/Q", "/X", "/Y"});
  start.currentFolder = root.SystemDir();
  // The formatter's and mkfs's chatter only with --verbose; without it, their last line is the
  // reason a failure gives.
  const std::filesystem::path output = root.RunDir() / ("format-" + std::to_string(getpid()) + ".log");
  // The process id in the file's name keeps two formats running at the same time from writing into
  // one log.
  if (!verbose) start.outputFile = output;
  Progress progress("formatting " + drive + " as " + fileSystem);
  pid_t pid = 0;
  if (WinError err = StartProcess(start, &pid)) return Fail("FORMAT.COM cannot be started", err);
  uint32_t code = 0;
  // Two results are kept apart: whether the wait itself worked, and the exit code, which means
  // something only if it did.
  WinError waited = WaitForProcess(pid, kWaitInfinite, &code);
  progress.Finish();
  // Has to be read before the log is removed below. With --verbose no log was written; the removal
  // then finds nothing, which is not an error.
  const std::string reason = verbose ? std::string() : FormatToolReason(output);
  std::error_code ec;
  std::filesystem::remove(output, ec);
  if (waited) return Fail("FORMAT.COM was lost", waited);
  if (code != 0)
    return FailWith("cannot format " + drive, reason.empty() ? "FORMAT.COM ended with exit code " + std::to_string(code)
                                                            : reason + " (FORMAT.COM exit code " + std::to_string(code) + ")");
  Done(drive + " formatted as " + fileSystem + (label ? " (label " + *label + ")" : ""));
  return kExitOk;
}

// Prints the same status list in two forms. An empty list gives [] in JSON, so a script can always
// parse the output, and a sentence instead of a bare header in the table form.
int List(Args& args) {
  bool json = args.Flag("--json");
  args.Finish(0, 0);
  auto letters = ListLetterStatus();
  if (json) {
    std::string out = "[";
    for (const auto& s : letters) {
      if (out.size() > 1) out += ",";
      // Labels, volume names and paths can hold quotes or backslashes, so they go through
      // JsonQuoted; the letter needs no escaping.
      out += "{\"letter\":\"" + std::string(1, s.letter) + "\",\"volume\":" + JsonQuoted(s.identity.Describe()) +
             ",\"fileSystem\":" + JsonQuoted(s.info.fileSystemName) + ",\"label\":" + JsonQuoted(s.info.label) +
             ",\"mounted\":" + (s.mounted ? "true" : "false") + ",\"mountPath\":" +
             JsonQuoted(s.mounted ? MountPathName(s.mount.path) : "") + ",\"driver\":" + JsonQuoted(s.mount.driver);
      // The disk, start and length are present only for volumes that lie on a disk, so a reader of
      // the JSON has to expect objects without them.
      if (s.onDisk)
        out += ",\"disk\":" + std::to_string(s.extent.diskNumber) + ",\"start\":" +
               std::to_string(s.extent.startingOffset) + ",\"length\":" + std::to_string(s.extent.extentLength);
      out += "}";
    }
    std::cout << out << "]\n";
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : letters)
    rows.push_back({std::string(1, s.letter) + ":", s.identity.Describe(), s.info.fileSystemName, s.info.label,
                    s.mounted ? std::string(MountPathName(s.mount.path)) + " (" + s.mount.driver + ")" : "-"});
  if (rows.empty()) {
    std::cout << "no drive letters\n";
    return kExitOk;
  }
  PrintTable({"LETTER", "VOLUME", "FS", "LABEL", "MOUNTED"}, rows);
  return kExitOk;
}

int Scan(Args& args) {
  args.Finish(0, 0);
  ScanReport report;
  // An error here means that the scan as a whole failed. Single volumes that could not be mounted
  // are in the report's failures instead.
  if (WinError err = ScanVolumes(&report)) return Fail("the scan failed", err);
  for (const auto& [letter, what] : report.dropped) std::cout << letter << ": dropped (" << what << " is gone)\n";
  for (const auto& [letter, what] : report.assigned) std::cout << letter << ": assigned to " << what << "\n";
  for (char letter : report.mounted) std::cout << letter << ": mounted\n";
  for (const auto& [letter, err] : report.failures) Warn(std::string(1, letter) + ": not mounted", err);
  // Tested after all lists are printed, so the user sees what did work even when the exit code
  // says that something did not.
  if (!report.failures.empty()) return kExitFailed;
  // The closing line appears only if nothing was printed above; otherwise the printed changes are
  // the result.
  if (report.dropped.empty() && report.assigned.empty() && report.mounted.empty())
    Done("every volume has its letter; nothing changed");
  return kExitOk;
}

// Serves both directions, since they share the parsing and the error cases; the flag picks the
// call and the wording. Two codes get a text of their own because the general one would not tell
// the user what to do about them.
int MountOne(Args& args, bool mount) {
  auto pos = args.Finish(1, 1);
  char letter = ParseDriveLetter(pos[0]);
  WinError err = mount ? MountLetter(letter) : DismountLetter(letter);
  if (err == ERROR_BUSY) return Fail(std::string(1, letter) + ": is in use (files are open on it)", err);
  if (err == kErrorUnrecognizedVolume) return Fail(std::string(1, letter) + ": has no file system (RAW)", err);
  if (err) return Fail(std::string(1, letter) + (mount ? ": cannot be mounted" : ": cannot be dismounted"), err);
  std::cout << letter << (mount ? ": mounted\n" : ": dismounted\n");
  return kExitOk;
}

// The subcommand is taken first, so that the handler's own Finish sees only its options and
// letter.
int MountMgr(Args& args) {
  std::string sub = args.Subcommand();
  if (sub == "scan") return Scan(args);
  if (sub == "list") return List(args);
  if (sub == "mount") return MountOne(args, true);
  if (sub == "dismount") return MountOne(args, false);
  throw UsageError{"unknown subcommand '" + sub + "'"};
}

}  // namespace

// These two stand outside the unnamed namespace, so static is what keeps their names local to this
// source file.
static CommandRegistrar formatRegistrar{{"format", "format a lettered volume (FAT, FAT32 or NTFS)", kFormatUsage, Format}};
static CommandRegistrar mountRegistrar{
    {"mountmgr", "drive letters and mounts of the listed disks' volumes", "", MountMgr,
     {{"scan", kScanUsage}, {"list", kMountMgrListUsage}, {"mount", kMountOneUsage}, {"dismount", kDismountOneUsage}}}};

}  // namespace kelvara::cli
