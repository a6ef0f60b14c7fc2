// kelvaractl: every disk, volume, login and remote operation of Kelvara, headless.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "driverctl/driver_binding.h"
#include "install/deployment.h"
#include "install/installation.h"
#include "platform/file_version.h"
#include "platform/machine_root.h"
#include "platform/virtual_disk.h"
#include "securevol/secure_memory.h"
#include "web/web_service.h"

using namespace kelvara;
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

void PrintHelp(std::ostream& out) {
  out << kToolUsage << "\n" << kToolOptionsText << "\ncommands:\n";
  for (const auto& c : Commands()) out << "  " << c.name << std::string(c.name.size() < 12 ? 12 - c.name.size() : 1, ' ') << c.summary << "\n";
  out << "\n'kelvaractl COMMAND --help' shows a command's usage, 'kelvaractl --version' the versions.\n";
}

std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const auto& c : Commands()) names.push_back(c.name);
  return names;
}

std::string DidYouMean(const std::string& typed, const std::vector<std::string>& candidates) {
  std::string nearest = NearestWord(typed, candidates);
  return nearest.empty() ? "" : " (did you mean " + nearest + "?)";
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// The file versions of this tool and of the driver-control library deployed in the working folder.
int PrintVersion() {
  FileVersion version;
  std::cout << "kelvaractl "
            << (ReadFileVersion(install::RunningProgramFile(), &version) ? version.ToString() : "(unversioned)") << "\n";
  const std::filesystem::path library = install::WorkingFolderPath() / driver::kBuildNI.libraryFile;
  if (ReadFileVersion(library, &version))
    std::cout << driver::kBuildNI.libraryFile << " " << version.ToString() << " (" << library.string() << ")\n";
  else
    std::cout << driver::kBuildNI.libraryFile << " not deployed (" << library.string()
              << "; 'kelvaractl driver start' deploys it)\n";
  return kExitOk;
}
}  // namespace

int main(int argc, char** argv) {
  DisableCoreDumps();  // passwords, keys and the server's passwords pass through this process
  std::vector<std::string> args(argv + 1, argv + argc);
  // The build's man page and the shell's completion: before anything touches a machine root.
  if (!args.empty() && args[0] == "--man") {
    if (args.size() > 2) return std::cerr << "kelvaractl: --man takes one file at most\n", kExitUsage;
    return WriteManPage(args.size() == 2 ? args[1] : "");
  }
  if (!args.empty() && args[0] == "--complete") return PrintCompletions({args.begin() + 1, args.end()});
  while (!args.empty() && (args[0].rfind("--root", 0) == 0 || args[0] == "--quiet")) {
    std::string dir;
    if (args[0] == "--quiet") {
      SetQuiet(true);
      args.erase(args.begin());
      continue;
    }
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
  if (args.empty()) {
    PrintHelp(std::cerr);
    return kExitUsage;
  }
  if (IsHelp(args[0]) || args[0] == "help") {
    PrintHelp(std::cout);
    return kExitOk;
  }
  if (args[0] == "--version") return PrintVersion();
  const Command* command = FindCommand(args[0]);
  if (!command) {
    std::cerr << "kelvaractl: unknown command '" << args[0] << "'" << DidYouMean(args[0], CommandNames())
              << "; 'kelvaractl --help' lists the commands\n";
    return kExitUsage;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Options of every command: --quiet is taken here, --json stays for the command to read.
  if (auto quiet = std::find(rest.begin(), rest.end(), "--quiet"); quiet != rest.end()) {
    SetQuiet(true);
    rest.erase(quiet);
  }
  SetJsonOutput(std::find(rest.begin(), rest.end(), "--json") != rest.end());
  const std::string subcommand = !rest.empty() && rest[0].rfind("-", 0) != 0 ? rest[0] : "";
  if (std::any_of(rest.begin(), rest.end(), IsHelp)) {
    std::cout << command->UsageText(subcommand);
    return kExitOk;
  }
  if (!command->subcommands.empty() && !subcommand.empty() && !command->FindSubcommand(subcommand)) {
    std::vector<std::string> names;
    for (const auto& s : command->subcommands) names.push_back(s.name);
    return FailUsage(command->name, "unknown subcommand '" + subcommand + "'" + DidYouMean(subcommand, names),
                     command->UsageText());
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
    return FailUsage(command->name + (command->FindSubcommand(subcommand) ? " " + subcommand : ""), e.message,
                     command->UsageText(subcommand));
  }
}
