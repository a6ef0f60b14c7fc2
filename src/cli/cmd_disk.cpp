// kelvaractl disk add|list|attach|detach|remove: the machine's physical drives and its virtual disks.
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli.h"
#include "platform/disk_lock.h"
#include "platform/mount_manager.h"
#include "platform/physical_drive.h"
#include "platform/virtual_disk.h"

namespace kelvara::cli {
namespace {

const char* kAddUsage =
    "usage: kelvaractl disk add --size SIZE [--sector 512|4096] [--bus usb|sata|nvme|…]\n"
    "                           [--vendor V] [--product P] [--number N] [--fixed|--removable]\n"
    "  A new virtual disk. It reports fixed media (the default) or removable media (such disks\n"
    "  are not in the disk map).\n";
const char* kListUsage = "usage: kelvaractl disk list [--json]\n  The machine's physical drives, virtual and real.\n";
const char* kAttachUsage = "usage: kelvaractl disk attach N\n  Attaches the virtual disk N again.\n";
const char* kDetachUsage = "usage: kelvaractl disk detach N\n  Detaches the virtual disk N (what eject does).\n";
const char* kRemoveUsage =
    "usage: kelvaractl disk remove N [--yes]\n"
    "  Deletes the virtual disk N: its image and its description, with every volume on it. Asks\n"
    "  first on a terminal unless --yes; refused while one of its volumes is mounted or logged in.\n";

// Divides by 1024 until the value is below it or TB is reached: 1536 gives "1.5 KB", 512 gives
// "512 B" without a decimal.
std::string SizeText(uint64_t bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) v /= 1024, ++u;
  std::ostringstream s;
  s.precision(u ? 1 : 0);
  s << std::fixed << v << " " << units[u];
  return s.str();
}

// Works in three stages: take the options, check the values against each other, then create.
// Nothing is written before the last stage, so a refused command leaves no trace.
int Add(Args& args) {
  VirtualDiskSpec spec;
  auto size = args.Value("--size");
  if (!size) throw UsageError{"--size is required"};
  spec.sizeBytes = ParseSize(*size);
  // The limit here only bounds the parsing; the test for 512 or 4096 follows once all the options
  // are read.
  if (auto sector = args.Value("--sector")) spec.bytesPerSector = ParseUnsigned(*sector, 65536);
  if (auto bus = args.Value("--bus"); bus && !ParseBusType(*bus, &spec.busType))
    throw UsageError{"unknown bus type '" + *bus + "'"};
  if (auto v = args.Value("--vendor")) spec.vendor = *v;
  if (auto p = args.Value("--product")) spec.product = *p;
  // -1 stands for no number given; Create then reports the number in use through its last
  // argument.
  int number = -1;
  if (auto n = args.Value("--number")) number = static_cast<int>(ParseDiskNumber(*n));
  // Both flags are taken before they are compared, so neither is left for Finish to call unknown.
  // With neither given the disk is fixed.
  bool fixed = args.Flag("--fixed");
  spec.removable = args.Flag("--removable");
  if (fixed && spec.removable) throw UsageError{"--fixed and --removable exclude each other"};
  // No positionals are allowed, so a stray word or a misspelt option stops the command here.
  args.Finish(0, 0);
  if (spec.bytesPerSector != 512 && spec.bytesPerSector != 4096)
    return Fail("bytes per sector must be 512 or 4096", ERROR_INVALID_PARAMETER);
  if (spec.sizeBytes < kMinVirtualDiskSize || spec.sizeBytes > kMaxVirtualDiskSize)
    return Fail("a virtual disk must be between 1 MiB and 8 TiB", ERROR_INVALID_PARAMETER);
  // 1049088 bytes pass with 512-byte sectors (2049 of them) but not with 4096, where 512 bytes are
  // left over.
  if (spec.sizeBytes % spec.bytesPerSector)
    return Fail("the size must be a whole number of sectors", ERROR_INVALID_PARAMETER);
  uint32_t created = 0;
  if (WinError err = VirtualDisks(MachineRoot::Current()).Create(spec, number, &created))
    return Fail(err == ERROR_ALREADY_EXISTS ? "disk " + std::to_string(number) + " already exists"
                                            : "cannot create the virtual disk", err);
  // Names the number that Create returned, as the requested one may be -1.
  Done("disk " + std::to_string(created) + ": " + SizeText(spec.sizeBytes) + " virtual " +
       BusTypeKeyword(spec.busType) + " disk");
  return kExitOk;
}

// Walks the drives once and builds the table rows and the JSON side by side, then walks the
// virtual disks' descriptions for those that need a warning. Only one of the two outputs is
// printed, but the warnings come in either case.
int List(Args& args) {
  bool json = args.Flag("--json");
  args.Finish(0, 0);
  VirtualDisks disks(MachineRoot::Current());
  std::vector<std::vector<std::string>> rows;
  nlohmann::ordered_json jsonOut = nlohmann::ordered_json::array();
  for (uint32_t n : ListPhysicalDrives()) {
    std::unique_ptr<PhysicalDrive> drive;
    if (WinError err = PhysicalDrive::Open(n, kDriveRead, &drive)) {
      Warn("disk " + std::to_string(n) + " cannot be opened", err);
      // One drive that does not open costs its own row, not the whole list.
      continue;
    }
    auto g = drive->Geometry();
    auto s = drive->Storage();
    auto a = drive->Attributes();
    std::string flags = std::string(s.removable ? "removable" : "fixed") + (a.offline ? ",offline" : "") +
                        (a.readOnly ? ",read-only" : "");
    // Table cells are texts made for reading, while the JSON below keeps raw numbers and booleans;
    // a new field has to be added to both.
    rows.push_back({std::to_string(n), SizeText(g.sizeBytes), std::to_string(g.bytesPerSector),
                    BusTypeKeyword(s.busType), s.vendor, s.product, flags});
    jsonOut.push_back({{"number", n}, {"sizeBytes", g.sizeBytes}, {"bytesPerSector", g.bytesPerSector},
                       {"busType", s.busType}, {"busName", BusTypeKeyword(s.busType)}, {"vendor", s.vendor},
                       {"product", s.product}, {"removable", s.removable}, {"offline", a.offline},
                       {"readOnly", a.readOnly}});
  }
  // Descriptions that cannot be read are reported, not silently dropped.
  for (uint32_t n : disks.Numbers()) {
    VirtualDiskSpec spec;
    std::string why;
    // ERROR_FILE_NOT_FOUND is kept out of this test so that it reaches the next branch and is
    // reported as incomplete rather than unusable.
    if (WinError err = disks.Load(n, &spec, &why); err == ERROR_INVALID_DATA || (err && !why.empty() && err != ERROR_FILE_NOT_FOUND))
      Warn("virtual disk " + std::to_string(n) + " is unusable: " + why);
    else if (err == ERROR_FILE_NOT_FOUND)
      Warn("virtual disk " + std::to_string(n) + " is incomplete: " + why);
    else if (!spec.attached)
      Warn("virtual disk " + std::to_string(n) + " is detached ('kelvaractl disk attach " + std::to_string(n) + "')");
  }
  if (json) {
    // Vendor and product texts may hold bytes that are not valid UTF-8; the replace handler
    // substitutes them where dump would otherwise throw. With no drives this prints an empty
    // array, not the sentence below.
    std::cout << jsonOut.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return kExitOk;
  }
  if (rows.empty()) {
    std::cout << "no physical drives\n";
    return kExitOk;
  }
  PrintTable({"DISK", "SIZE", "SECTOR", "BUS", "VENDOR", "PRODUCT", "FLAGS"}, rows);
  return kExitOk;
}

// Serves both attach and detach. Finish(1, 1) guarantees exactly one positional, so pos[0] exists.
int SetAttached(Args& args, bool attached) {
  auto pos = args.Finish(1, 1);
  uint32_t n = ParseDiskNumber(pos[0]);
  if (WinError err = VirtualDisks(MachineRoot::Current()).SetAttached(n, attached))
    return Fail("no virtual disk " + std::to_string(n), err);
  Done("disk " + std::to_string(n) + (attached ? " attached" : " detached"));
  return kExitOk;
}

// Why disk n cannot go now, naming the letter of a volume on it that is logged in or mounted; empty
// when nothing holds it.
std::string DiskInUse(uint32_t n) {
  // Secure volumes are looked at before ordinary mounts because the two need different advice: log
  // out of the one, dismount the other.
  const std::string disk = "disk " + std::to_string(n);
  driver::MountTable table{};
  if (ReadDriverMounts(&table))
    for (uint32_t i = 0; i < driver::kDriveCount; ++i)
      if ((table.mask & (1u << i)) && table.diskNumber[i] == n && table.remoteAddress[i] == 0) {
        // Bit i of the mask stands for the letter 'A' + i, so bit 4 is "E:". Entries with a remote
        // address are passed over and do not hold a disk of this machine.
        const std::string letter = std::string(1, static_cast<char>('A' + i)) + ":";
        return "a secure volume of " + disk + " is logged in as " + letter + " (log out first: kelvaractl logout " +
               letter + ")";
      }
  // A letter counts only when it lies on a disk, on this disk, and is mounted at the moment; a
  // letter that is merely assigned does not hold the disk.
  for (const auto& status : ListLetterStatus())
    if (status.onDisk && status.extent.diskNumber == n && status.mounted) {
      const std::string letter = std::string(1, status.letter) + ":";
      return "a volume of " + disk + " is mounted as " + letter + " (dismount it first: kelvaractl mountmgr dismount " +
             letter + ")";
    }
  return {};
}

// The order matters: refuse what cannot go, ask, lock, check again, then delete. Until the
// deleting loop nothing on disk has been changed by this function, so each earlier return leaves
// the virtual disk as it was.
int Remove(Args& args) {
  bool yes = args.Flag("--yes");
  auto pos = args.Finish(1, 1);
  uint32_t n = ParseDiskNumber(pos[0]);
  const std::string disk = "disk " + std::to_string(n);
  VirtualDisks disks(MachineRoot::Current());
  auto numbers = disks.Numbers();
  // Real drives share the numbering, so the number has to be among the virtual disks before
  // anything is deleted.
  if (std::find(numbers.begin(), numbers.end(), n) == numbers.end())
    return Fail(disk + " is not a virtual disk", ERROR_FILE_NOT_FOUND);
  // Checked before the question, so that nobody is asked to confirm a removal that would be
  // refused anyway.
  if (std::string busy = DiskInUse(n); !busy.empty()) return Fail("cannot remove " + disk + ": " + busy, ERROR_BUSY);
  VirtualDiskSpec spec;
  // The size only informs the question. A description that does not load leaves it out and does
  // not stop the removal, so a damaged disk can still be removed.
  std::string sizeText = disks.Load(n, &spec) == ERROR_SUCCESS ? ", " + SizeText(spec.sizeBytes) : "";
  if (!Confirm("Remove virtual " + disk + sizeText + "? Its image and every volume on it are deleted.", yes))
    return Fail(disk + " was not removed (not confirmed)");

  // No writer of the disk's table or headers is at work while it goes, and none that comes later
  // finds half of it: the write lock, then the image to itself (nobody else may have it open).
  DiskWriteLock lock(n);
  // Checked again under the lock, since a volume may have been mounted or logged in while the
  // question waited for its answer.
  if (std::string busy = DiskInUse(n); !busy.empty()) return Fail("cannot remove " + disk + ": " + busy, ERROR_BUSY);
  // Stays open until the function returns, so the exclusive hold covers the deletion as well.
  std::unique_ptr<PhysicalDrive> drive;
  WinError opened = OpenVirtualDrive(MachineRoot::Current(), n, kDriveRead, kShareNone, &drive);
  // Only a sharing violation stops the removal. Other errors are let through, because a disk whose
  // description is already gone may not open and must still be removable.
  if (opened == ERROR_SHARING_VIOLATION)
    return Fail("cannot remove " + disk + ": another program has it open", ERROR_SHARING_VIOLATION);
  // The description goes first: without it the disk is no drive, and a leftover image is listed
  // as incomplete and removed by the next try.
  std::error_code ec;
  // Removing a file that does not exist sets no error, so a second try passes over the description
  // that the first one deleted and goes on to the image.
  for (const auto& path : {disks.SidecarPath(n), disks.ImagePath(n)})
    if (std::filesystem::remove(path, ec); ec)
      return Fail("cannot delete " + path.string(), WinErrorFromErrno(ec.value()));
  // A note of an unfinished new volume belongs to this disk, not to the next disk of its number.
  DiskWriteLock::ForgetUncoveredHeader(n);
  Done(disk + " removed");
  return kExitOk;
}

// Subcommand() takes the first word out, so each function sees only its own options and
// positionals.
int Run(Args& args) {
  std::string sub = args.Subcommand();
  if (sub == "list") return List(args);
  if (sub == "add") return Add(args);
  if (sub == "attach") return SetAttached(args, true);
  if (sub == "detach") return SetAttached(args, false);
  if (sub == "remove") return Remove(args);
  // Thrown rather than returned, so that it is handled as a usage error like those of the argument
  // parser.
  throw UsageError{"unknown subcommand '" + sub + "'"};
}

}  // namespace

// The command's own usage is left empty, so UsageText joins the five below in this order. A new
// subcommand needs an entry here for its help and a branch in Run to work.
static CommandRegistrar registrar{{"disk", "create, list, attach, detach and remove virtual disks", "", Run,
                                    {{"add", kAddUsage},
                                     {"list", kListUsage},
                                     {"attach", kAttachUsage},
                                     {"detach", kDetachUsage},
                                     {"remove", kRemoveUsage}}}};

}  // namespace kelvara::cli
