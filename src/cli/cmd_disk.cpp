// kelvaractl disk add|list|attach|detach: the machine's physical drives and its virtual disks.
#include <iostream>
#include <sstream>

#include "cli/cli.h"
#include "platform/physical_drive.h"
#include "platform/virtual_disk.h"

namespace kelvara::cli {
namespace {

const char* kUsage =
    "usage: kelvaractl disk add --size SIZE [--sector 512|4096] [--bus usb|sata|nvme|…]\n"
    "                           [--vendor V] [--product P] [--number N] [--fixed|--removable]\n"
    "  the disk reports fixed media (the default) or removable media (such disks are not in the disk map)\n"
    "       kelvaractl disk list [--json]\n"
    "       kelvaractl disk attach N | disk detach N\n";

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

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (static_cast<unsigned char>(c) < 0x20) { char b[8]; snprintf(b, sizeof b, "\\u%04x", c); out += b; }
    else out += c;
  }
  return out;
}

int Add(Args& args) {
  VirtualDiskSpec spec;
  auto size = args.Value("--size");
  if (!size) throw UsageError{"--size is required"};
  spec.sizeBytes = ParseSize(*size);
  if (auto sector = args.Value("--sector")) spec.bytesPerSector = ParseUnsigned(*sector, 65536);
  if (auto bus = args.Value("--bus"); bus && !ParseBusType(*bus, &spec.busType))
    throw UsageError{"unknown bus type '" + *bus + "'"};
  if (auto v = args.Value("--vendor")) spec.vendor = *v;
  if (auto p = args.Value("--product")) spec.product = *p;
  int number = -1;
  if (auto n = args.Value("--number")) number = static_cast<int>(ParseDiskNumber(*n));
  bool fixed = args.Flag("--fixed");
  spec.removable = args.Flag("--removable");
  if (fixed && spec.removable) throw UsageError{"--fixed and --removable exclude each other"};
  args.Finish(0, 0);
  if (spec.bytesPerSector != 512 && spec.bytesPerSector != 4096)
    return Fail("bytes per sector must be 512 or 4096", ERROR_INVALID_PARAMETER);
  if (spec.sizeBytes < kMinVirtualDiskSize || spec.sizeBytes > kMaxVirtualDiskSize)
    return Fail("a virtual disk must be between 1 MiB and 8 TiB", ERROR_INVALID_PARAMETER);
  if (spec.sizeBytes % spec.bytesPerSector)
    return Fail("the size must be a whole number of sectors", ERROR_INVALID_PARAMETER);
  uint32_t created = 0;
  if (WinError err = VirtualDisks(MachineRoot::Current()).Create(spec, number, &created))
    return Fail(err == ERROR_ALREADY_EXISTS ? "disk " + std::to_string(number) + " already exists"
                                            : "cannot create the virtual disk", err);
  std::cout << "disk " << created << ": " << SizeText(spec.sizeBytes) << " virtual " << BusTypeKeyword(spec.busType)
            << " disk\n";
  return kExitOk;
}

int List(Args& args) {
  bool json = args.Flag("--json");
  args.Finish(0, 0);
  VirtualDisks disks(MachineRoot::Current());
  std::vector<std::vector<std::string>> rows;
  std::string jsonOut = "[";
  for (uint32_t n : ListPhysicalDrives()) {
    std::unique_ptr<PhysicalDrive> drive;
    if (WinError err = PhysicalDrive::Open(n, kDriveRead, &drive)) {
      std::cerr << "kelvaractl: disk " << n << " cannot be opened (error " << err << ")\n";
      continue;
    }
    auto g = drive->Geometry();
    auto s = drive->Storage();
    auto a = drive->Attributes();
    std::string flags = std::string(s.removable ? "removable" : "fixed") + (a.offline ? ",offline" : "") +
                        (a.readOnly ? ",read-only" : "");
    rows.push_back({std::to_string(n), SizeText(g.sizeBytes), std::to_string(g.bytesPerSector),
                    BusTypeKeyword(s.busType), s.vendor, s.product, flags});
    if (jsonOut.size() > 1) jsonOut += ",";
    jsonOut += "{\"number\":" + std::to_string(n) + ",\"sizeBytes\":" + std::to_string(g.sizeBytes) +
               ",\"bytesPerSector\":" + std::to_string(g.bytesPerSector) + ",\"busType\":" +
               std::to_string(s.busType) + ",\"vendor\":\"" + JsonEscape(s.vendor) + "\",\"product\":\"" +
               JsonEscape(s.product) + "\",\"removable\":" + (s.removable ? "true" : "false") +
               ",\"offline\":" + (a.offline ? "true" : "false") + ",\"readOnly\":" + (a.readOnly ? "true" : "false") + "}";
  }
  // Descriptions that cannot be read are reported, not silently dropped.
  for (uint32_t n : disks.Numbers()) {
    VirtualDiskSpec spec;
    std::string why;
    if (WinError err = disks.Load(n, &spec, &why); err == ERROR_INVALID_DATA || (err && !why.empty() && err != ERROR_FILE_NOT_FOUND))
      std::cerr << "kelvaractl: virtual disk " << n << " is unusable: " << why << "\n";
    else if (err == ERROR_FILE_NOT_FOUND)
      std::cerr << "kelvaractl: virtual disk " << n << " is incomplete: " << why << "\n";
    else if (!spec.attached)
      std::cerr << "kelvaractl: virtual disk " << n << " is detached ('kelvaractl disk attach " << n << "')\n";
  }
  if (json) {
    std::cout << jsonOut << "]\n";
    return kExitOk;
  }
  if (rows.empty()) {
    std::cout << "no physical drives\n";
    return kExitOk;
  }
  PrintTable({"DISK", "SIZE", "SECTOR", "BUS", "VENDOR", "PRODUCT", "FLAGS"}, rows);
  return kExitOk;
}

int SetAttached(Args& args, bool attached) {
  auto pos = args.Finish(1, 1);
  uint32_t n = ParseDiskNumber(pos[0]);
  if (WinError err = VirtualDisks(MachineRoot::Current()).SetAttached(n, attached))
    return Fail("no virtual disk " + std::to_string(n), err);
  std::cout << "disk " << n << (attached ? " attached" : " detached") << "\n";
  return kExitOk;
}

int Run(Args& args) {
  std::string sub = args.Subcommand();
  if (sub == "list") return List(args);
  if (sub == "add") return Add(args);
  if (sub == "attach") return SetAttached(args, true);
  if (sub == "detach") return SetAttached(args, false);
  throw UsageError{"unknown subcommand '" + sub + "'"};
}

}  // namespace

static CommandRegistrar registrar{{"disk", "create, list, attach and detach virtual disks", kUsage, Run}};

}  // namespace kelvara::cli
