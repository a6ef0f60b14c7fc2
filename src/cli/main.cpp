// kelvaractl: every disk, volume, login and remote operation of Kelvara, headless.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "driverctl/driver_binding.h"
#include "install/deployment.h"
#include "platform/machine_root.h"
#include "platform/virtual_disk.h"
#include "web/web_service.h"

using namespace kelvara;
#include "securevol/secure_memory.h"
using namespace kelvara::cli;

namespace {
// Why this user cannot use a machine root: whose it is and what to do instead.
std::string MachineRootAccessText(const std::filesystem::path& root) {
  auto name = [](uid_t uid) {
    const passwd* pw = getpwuid(uid);
    return pw ? std::string(pw->pw_name) : "uid " + std::to_string(uid);
  };
  struct stat st {};
  if (MachineRoot(root).CheckPrivate() == ERROR_ACCESS_DENIED)
    return "the machine root " + root.string() +
           " may be written by other users, so its settings and disks cannot be trusted (chmod go-w it)";
  if (stat(root.c_str(), &st) == 0 && st.st_uid == geteuid())
    return "the machine root " + root.string() + " cannot be written by its owner " + name(st.st_uid) + " (check its mode)";
  std::string owner = stat(root.c_str(), &st) == 0 ? name(st.st_uid) : "another user";
  return "the machine root " + root.string() + " belongs to " + owner + "; " + name(geteuid()) +
         " cannot write it (run as " + owner + ", or name a root of your own with --root DIR)";
}

void PrintHelp() {
  std::cout << "usage: kelvaractl [--root DIR] COMMAND [ARGS] [OPTIONS]\n\n"
               "The machine root is DIR, else $KELVARA_ROOT, else the user's default.\n\ncommands:\n";
  for (const auto& c : Commands()) std::cout << "  " << c.name << std::string(c.name.size() < 12 ? 12 - c.name.size() : 1, ' ') << c.summary << "\n";
  std::cout << "\n'kelvaractl COMMAND --help' shows a command's usage.\n";
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  while (!args.empty() && args[0].rfind("--root", 0) == 0) {
    std::string dir;
    if (args[0] == "--root") {
      if (args.size() < 2) return std::cerr << "kelvaractl: --root needs a folder\n", kExitUsage;
      dir = args[1];
      args.erase(args.begin(), args.begin() + 2);
    } else if (args[0].rfind("--root=", 0) == 0) {
      dir = args[0].substr(7);
      args.erase(args.begin());
    } else {
      break;
    }
    setenv("KELVARA_ROOT", dir.c_str(), 1);
  }
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    PrintHelp();
    return args.empty() ? kExitUsage : kExitOk;
  }
  const Command* command = nullptr;
  for (const auto& c : Commands())
    if (c.name == args[0]) command = &c;
  if (!command) {
    std::cerr << "kelvaractl: unknown command '" << args[0] << "'\n";
    PrintHelp();
    return kExitUsage;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h" ||
                        (rest.size() > 1 && (rest[1] == "--help" || rest[1] == "-h")))) {
    std::cout << command->usage;
    return kExitOk;
  DisableCoreDumps();  // passwords, keys and the server's passwords pass through this process
  }

  // Every start makes sure the machine root exists; a fresh one gets its default virtual USB disk.
  MachineRoot root = MachineRoot::Current();
  if (WinError err = VirtualDisks(root).EnsureDefaultDisk()) {
    if (err == ERROR_ACCESS_DENIED) return Fail(MachineRootAccessText(root.Path()), err);
    return Fail("cannot prepare the machine root " + root.Path().string(), err);
  }

  // A command that binds the driver-control libraries and finds them missing from the working
  // folder deploys the driver package this program carries first, as `driver start` does.
  driver::DriverBinding::SetLibrarySupplier([] {
    install::DeployResult deployed = install::DeployEmbeddedPackage();
    if (deployed.error != ERROR_SUCCESS) Fail("the driver package cannot be deployed: " + deployed.detail, deployed.error);
  });

  // Headers record the web service's time once a request has reached it, else the local clock.
  web::InstallTrustedTimeSource();

  try {
    Args parsed(std::move(rest));
    return command->run(parsed);
  } catch (const UsageError& e) {
    std::cerr << "kelvaractl " << command->name << ": " << e.message << "\n\n" << command->usage;
    return kExitUsage;
  }
}
