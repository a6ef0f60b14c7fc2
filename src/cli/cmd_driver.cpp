// kelvaractl driver start|stop|status, mount, dismount, mounts: the driver services and the
// low-level mount of a secure volume through the driver-control libraries (DriverBinding), as
// the program's login uses them.
#include <cstring>
#include <iostream>
#include <string>

#include "cli/cli.h"
#include "driverctl/driver_binding.h"
#include "install/deployment.h"
#include "platform/drive_layout.h"
#include "platform/machine_root.h"
#include "platform/mount_manager.h"
#include "platform/physical_drive.h"
#include "platform/service_manager.h"
#include "securevol/ansi_text.h"
#include "securevol/header_layout.h"
#include "securevol/secure_header.h"
#include "securevol/secure_memory.h"

namespace kelvara::cli {
namespace {

using driver::DriverBinding;
using driver::MountTable;

const char* kDriverStartUsage =
    "usage: kelvaractl driver start [--from DIR]\n"
    "  Deploys the driver package this program carries (the libraries NorvaultNI.dll and\n"
    "  Norvault.dll into the working folder, the drivers NorvaultNI.sys and Norvault.sys into the\n"
    "  drivers folder), then installs and starts both driver services (NorvaultNI, Norvault).\n"
    "  --from DIR (for tests) copies whichever of the four files DIR holds there instead.\n";
const char* kDriverStopUsage = "usage: kelvaractl driver stop\n  Stops both driver services (no volume may be mounted).\n";
const char* kDriverStatusUsage = "usage: kelvaractl driver status [--json]\n  State, process and version of each driver service.\n";
const char* kMountUsage =
    "usage: kelvaractl mount DISK:START|DISK:#N [--letter E] [--read-only] [--fixed] [--password-stdin]\n"
    "  START is the partition start (or a bare region's start) in bytes, suffixes K/M/G.\n";
const char* kDismountUsage = "usage: kelvaractl dismount E: | --all\n";
const char* kMountsUsage = "usage: kelvaractl mounts [--json]\n";

// The loops over both builds follow this order, so NorvaultNI comes first when files are copied,
// services are stopped and states are listed.
const driver::DriverBuild* const kBuilds[] = {&driver::kBuildNI, &driver::kBuildOld};

// The order is fixed by what each step needs: the folders must exist before files go into them,
// the files must be in place before the libraries are loaded, and the libraries must be bound
// before they can start the services.
int DriverStart(Args& args) {
  auto from = args.Value("--from");
  args.Finish(0, 0);
  MachineRoot root = MachineRoot::Current();
  root.EnsureLayout();
  std::filesystem::path workingFolder;
  std::string detail;
  // Needed with and without --from, since the libraries go into this folder.
  if (WinError err = install::PrepareWorkingFolder(&workingFolder, &detail))
    return Fail("the working folder cannot be used: " + detail, err);
  if (!from) {
    // As the program does at every start; a running driver keeps running from its old image.
    install::DeployResult deployed = install::DeployEmbeddedPackage();
    if (deployed.error != ERROR_SUCCESS) return Fail("the driver package cannot be deployed: " + deployed.detail, deployed.error);
  } else {
    // Unlinked and created anew, never written into: a running driver keeps its image.
    std::error_code ec;
    // Each build has two files with different targets: its library goes to the working folder and
    // its driver to the drivers folder.
    for (const auto* build : kBuilds) {
      for (const auto& [file, to] : {std::pair{std::filesystem::path(*from) / build->libraryFile, workingFolder},
                                     std::pair{std::filesystem::path(*from) / build->driverFile, root.DriversDir()}}) {
        // A file that DIR lacks is skipped without an error, so a folder holding only one build's
        // files replaces just those and leaves the others as they are. The error_code overload
        // keeps a failing test from throwing.
        if (std::filesystem::exists(file, ec) && !install::CopyFileReplacing(file, to / file.filename()))
          return Fail("cannot copy " + file.string() + " to " + to.string(), ERROR_ACCESS_DENIED);
      }
    }
  }
  DriverBinding binding;
  if (!binding.EnsureBound())
    return Fail("the driver-control libraries cannot be loaded from " + workingFolder.string(),
                static_cast<WinError>(driver::kResultNotBound));
  // Nothing is concluded from this call; the mount query after it shows whether the drivers
  // answer, and its code is the one reported.
  binding.StartServices();
  MountTable table;
  int32_t result = binding.QueryMounts(&table);
  if (result != 0) return FailDriver("the drivers did not start", result);
  std::cout << "NorvaultNI " << binding.VersionNI() << ", Norvault " << binding.VersionOld() << ": running\n";
  return kExitOk;
}

int DriverStop(Args& args) {
  args.Finish(0, 0);
  DriverBinding binding;
  // Only a table that was read and has a letter set in its mask ends the command here. If the
  // libraries don't load or the drivers don't answer, the command still goes on to the services.
  if (binding.EnsureBound()) {
    MountTable table;
    if (binding.QueryMounts(&table) == 0 && table.mask != 0)
      return Fail("volumes are still mounted; dismount them first (kelvaractl dismount --all)", ERROR_BUSY);
  }
  ServiceManager manager;
  int failed = 0;
  for (const auto* build : kBuilds) {
    ServiceStatus status;
    WinError err = manager.Stop(build->serviceName, &status);
    // A service that is not running or not installed is already in the wanted state, so a repeated
    // stop succeeds.
    if (err != ERROR_SUCCESS && err != ERROR_SERVICE_NOT_ACTIVE && err != ERROR_SERVICE_DOES_NOT_EXIST) {
      // Fail is called for its message alone; the loop goes on so that trouble with one service
      // doesn't keep the other running, and the count decides the exit code afterwards.
      Fail(std::string("cannot stop ") + build->serviceName, err);
      ++failed;
    }
  }
  if (failed) return kExitFailed;
  Done("driver services stopped");
  return kExitOk;
}

const char* StateName(uint32_t state) {
  switch (state) {
    case kServiceStopped: return "stopped";
    case kServiceStartPending: return "start pending";
    case kServiceStopPending: return "stop pending";
    case kServiceRunning: return "running";
    default: return "unknown";
  }
}

// One loop fills both the table rows and the JSON text, and the flag only picks which is printed.
// The table shows a missing process or version as "-", while the JSON keeps the number 0 so that
// the field's type stays the same.
int DriverStatus(Args& args) {
  bool json = args.Flag("--json");
  args.Finish(0, 0);
  ServiceManager manager;
  DriverBinding binding;
  std::vector<std::vector<std::string>> rows;
  std::string out = "[";
  for (const auto* build : kBuilds) {
    ServiceStatus status;
    // The status is read only where this is true, because a failed query need not have filled it
    // in.
    bool exists = manager.QueryStatus(build->serviceName, &status) == ERROR_SUCCESS;
    std::string state = exists ? StateName(status.state) : "not installed";
    uint32_t version = build == &driver::kBuildNI ? binding.VersionNI() : binding.VersionOld();
    rows.push_back({build->serviceName, state, exists && status.pid ? std::to_string(status.pid) : "-",
                    version ? std::to_string(version) : "-"});
    // More than the opening bracket in the text means that an element precedes this one and a
    // comma is due.
    if (out.size() > 1) out += ",";
    out += "{\"service\":\"" + std::string(build->serviceName) + "\",\"state\":\"" + state +
           "\",\"pid\":" + std::to_string(exists ? status.pid : 0) + ",\"version\":" + std::to_string(version) + "}";
  }
  if (json) std::cout << out << "]\n";
  else PrintTable({"SERVICE", "STATE", "PID", "VERSION"}, rows);
  return kExitOk;
}

int Driver(Args& args) {
  std::string sub = args.Subcommand();
  if (sub == "start") return DriverStart(args);
  if (sub == "stop") return DriverStop(args);
  if (sub == "status") return DriverStatus(args);
  throw UsageError{"unknown subcommand '" + sub + "'"};
}

// DISK:START or DISK:#N → where the secure volume is.
SecureVolumeLocation ParseLocation(const std::string& text, bool* partition) {
  // Fails in two ways that the caller must keep apart: a malformed reference or unknown partition
  // throws UsageError, and a disk that can't be opened throws the WinError itself, which Mount
  // catches.
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw UsageError{"expected DISK:START or DISK:#N, not '" + text + "'"};
  SecureVolumeLocation where;
  where.diskNumber = ParseDiskNumber(text.substr(0, colon));
  std::string rest = text.substr(colon + 1);
  std::unique_ptr<PhysicalDrive> drive;
  if (WinError err = PhysicalDrive::Open(where.diskNumber, kDriveRead, &drive)) throw err;
  where.bytesPerSector = drive->Geometry().bytesPerSector;
  DriveLayout layout;
  // An unreadable table is no failure yet: a bare region on a disk without partitions can still be
  // named by its start. Only the #N form depends on the table.
  bool haveLayout = GetDriveLayout(*drive, &layout) == ERROR_SUCCESS;
  const PartitionEntry* entry = nullptr;
  if (rest[0] == '#') {
    // Number 0 is never matched, because it marks entries that are not partitions.
    uint32_t number = ParseUnsigned(rest.substr(1), 1024);
    for (const auto& e : layout.entries)
      if (haveLayout && number && e.partitionNumber == number) entry = &e;
    if (!entry) throw UsageError{"disk " + std::to_string(where.diskNumber) + " has no partition " + rest};
  } else {
    where.partitionStartByte = ParseSize(rest);
    // A start that no partition has is accepted and leaves the entry null; the location then
    // describes a bare region.
    for (const auto& e : layout.entries)
      if (haveLayout && e.partitionNumber && e.startingOffset == where.partitionStartByte) entry = &e;
  }
  *partition = entry != nullptr;
  // Copied out field by field because the entry points into the local layout, which ends with this
  // function. For a bare region these fields keep the defaults of the type.
  if (entry) {
    where.partitionStyle = entry->style;
    where.partitionStartByte = entry->startingOffset;
    where.partitionLengthBytes = entry->partitionLength;
    where.mbrType = entry->mbr.partitionType;
    where.gptType = entry->gpt.partitionType;
    where.gptAttributes = entry->gpt.attributes;
  }
  return where;
}

// Takes a password to a mounted volume in four steps: find the location, open the header with the
// password, which fills the driver's key block, complete that block, and hand it to the driver.
// The rights are checked before the prompt, so nobody types a password in vain.
int Mount(Args& args) {
  char letter = ParseDriveLetter(args.Value("--letter").value_or("E"), LetterForm::kLetterOption);
  bool readOnly = args.Flag("--read-only");
  bool fixed = args.Flag("--fixed");
  bool fromStdin = args.Flag("--password-stdin");
  auto positionals = args.Finish(1, 1);
  if (auto missing = MissingMountRights()) return Fail("mount " + *missing, ERROR_ACCESS_DENIED);
  bool partition = false;
  SecureVolumeLocation where;
  try {
    where = ParseLocation(positionals[0], &partition);
  } catch (WinError err) {
    // The colon is certain to be there, since a reference without one has already left as a
    // UsageError; the text before it is the disk number.
    return Fail("cannot open disk " + positionals[0].substr(0, positionals[0].find(':')), err);
  }

  auto text = ReadSecret("Password: ", fromStdin);
  if (!text) return Fail(NoSecretText(fromStdin));
  SecureBuffer password(64 * 4 + 1);
  size_t written = 0;
  // The buffer is tested first, because one that could not be allocated must not be written to.
  bool converted = !password.Empty() && Utf8ToAnsi(*text, reinterpret_cast<char*>(password.Data()),
                                                   password.Size(), &written);
  // Wiped ahead of the check below, so that a password that can't be converted is wiped as well.
  SecureWipe(text->data(), text->size());
  if (!converted || written == 0) return Fail("the password cannot be used", ERROR_INVALID_PARAMETER);

  SecureHeaderInfo info;
  SecureBuffer block(sizeof(DriverKeyBlock));
  WinError err = ERROR_SUCCESS;
  char* pw = reinterpret_cast<char*>(password.Data());
  // The reader depends on whether the location matched a partition. Both put their results in the
  // same places: the volume's layout in info, the key material in the block and the reason for a
  // failure in err.
  int ok = partition ? ReadSecureHeader(where, pw, &info, block.Data(), &err)
                     : ReadSecureHeaderInRegion(where, pw, &info, block.Data(), &err);
  if (!ok) return Fail("the secure volume cannot be opened", err);
  // The rest of the driver key block, as login completes it.
  auto* dkb = block.As<DriverKeyBlock>();
  // These fields have to be set before the mount call, which receives the block as a whole.
  dkb->iterations = kPbkdf2Iterations;
  dkb->cipherId = info.cipherId;
  dkb->encryptionRatio = info.encryptionRatio;
  dkb->readOnly = readOnly ? 1 : 0;

  DriverBinding binding;
  uint32_t s = info.bytesPerSector;
  // The region given to the driver starts one sector before the data: with data at 1049088 and
  // sectors of 512 bytes it is 1048576. The search of the mount table below has to use the same
  // difference. The flag after the length is 1 unless --fixed was given.
  int32_t result = binding.MountVolume(where.diskNumber, letter, block.Data(), info.dataStartByte - s,
                                       info.dataLengthBytes, fixed ? 0 : 1, s);
  // The key block is of no use after the call, so it is wiped before the result is looked at and
  // the failure path is covered too.
  block.Wipe();
  if (result != 0) return FailDriver("the driver did not mount the volume" + DriverLogHint(), result);
  MountTable table;
  // The letter printed is the one found in the driver's table for this disk and region, not the
  // one asked for. If the table can't be read or has no such entry, the mount still counts as done
  // and only the word is printed.
  char mounted = 0;
  if (binding.QueryMounts(&table) == 0) {
    // Bit i of the mask stands for the letter 'A' + i, so bit 4 is E:. The shift binds tighter
    // than the &, which makes extra parentheses unnecessary.
    for (uint32_t i = 0; i < driver::kDriveCount; ++i)
      if ((table.mask >> i & 1) && table.diskNumber[i] == where.diskNumber &&
          table.regionStart[i] == info.dataStartByte - s)
        mounted = static_cast<char>('A' + i);
  }
  if (mounted) {
    std::cout << mounted << ": " << MachineRoot::Current().DriveMountPoint(mounted).string() << "\n";
  } else {
    std::cout << "mounted\n";
  }
  return kExitOk;
}

int Dismount(Args& args) {
  bool all = args.Flag("--all");
  // With --all a letter is refused, and without it exactly one is required, so the two forms can't
  // be mixed.
  auto positionals = args.Finish(all ? 0 : 1, all ? 0 : 1);
  DriverBinding binding;
  int32_t result = 0;
  if (all) {
    result = binding.DismountAll(0xFFFFFFFF);
    // DismountAll reports success as 1, whereas DismountDrive below reports it as 0; the two tests
    // must not be made alike.
    if (result == 1) return Done("every volume the drivers mounted is dismounted"), kExitOk;
    if (result == driver::kResultBusy) return FailDriver("volumes are in use and stay mounted", result);
    // A 0 means failure here but would read as success in a driver message, so it is replaced by
    // the no-device code.
    return FailDriver("the drivers are not available", result == 0 ? driver::kResultNoDevice : result);
  }
  char letter = ParseDriveLetter(positionals[0]);
  // The driver dismounts only what it mounted; an ordinary volume's letter is the mount manager's.
  for (const auto& status : ListLetterStatus())
    if (status.letter == letter && status.onDisk)
      return Fail(std::string(1, letter) + ": is an ordinary volume, not a secure volume the driver mounted; use: "
                  "kelvaractl mountmgr dismount " + letter + ":",
                  ERROR_INVALID_DRIVE);
  // Reached only for letters that the mount manager does not list as a volume on a disk.
  result = binding.DismountDrive(letter);
  if (result == 0) return Done(std::string(1, letter) + ": dismounted"), kExitOk;
  if (result == driver::kResultBusy) return FailDriver(std::string(1, letter) + ": is in use and stays mounted", result);
  return FailDriver(std::string("cannot dismount ") + letter + ":", result);
}

int Mounts(Args& args) {
  bool json = args.Flag("--json");
  args.Finish(0, 0);
  DriverBinding binding;
  MountTable table;
  uint32_t extra = 0;
  int32_t result = binding.QueryMounts(&table, &extra);
  if (result != 0) return FailDriver("the drivers are not available", result);
  std::vector<std::vector<std::string>> rows;
  std::string out = "[";
  for (uint32_t i = 0; i < driver::kDriveCount; ++i) {
    // Slots whose bit is clear hold no mount, so their array values are not read.
    if (!(table.mask >> i & 1)) continue;
    std::string letter(1, static_cast<char>('A' + i));
    // The idle time is not part of the table; it takes a separate query for each mounted letter.
    int32_t idle = binding.QueryDriveCounter(letter[0]);
    rows.push_back({letter + ":", std::to_string(table.diskNumber[i]), std::to_string(table.regionStart[i]),
                    std::to_string(table.secondValue[i]), table.readOnly[i] ? "yes" : "no", std::to_string(idle)});
    if (out.size() > 1) out += ",";
    out += "{\"letter\":\"" + letter + "\",\"disk\":" + std::to_string(table.diskNumber[i]) +
           ",\"regionStart\":" + std::to_string(table.regionStart[i]) +
           ",\"length\":" + std::to_string(table.secondValue[i]) +
           ",\"readOnly\":" + (table.readOnly[i] ? "true" : "false") + ",\"idleSeconds\":" + std::to_string(idle) + "}";
  }
  if (json) std::cout << out << "]\n";
  else PrintTable({"LETTER", "DISK", "REGION START", "LENGTH", "READ-ONLY", "IDLE S"}, rows);
  return kExitOk;
}

// The usage texts of this command hang on its subcommands, whose names have to match the
// comparisons in Driver.
CommandRegistrar driverCommand{{"driver", "start, stop or show the driver services", "", Driver,
                                 {{"start", kDriverStartUsage}, {"stop", kDriverStopUsage}, {"status", kDriverStatusUsage}}}};
CommandRegistrar mountCommand{{"mount", "mount a secure volume through the driver", kMountUsage, Mount}};
CommandRegistrar dismountCommand{{"dismount", "dismount a drive letter or all of them", kDismountUsage, Dismount}};
CommandRegistrar mountsCommand{{"mounts", "the drivers' merged mount table", kMountsUsage, Mounts}};

}  // namespace
}  // namespace kelvara::cli
