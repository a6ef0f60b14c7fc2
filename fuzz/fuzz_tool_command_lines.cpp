// Any bytes as the command line of one of the Windows tools the program runs, split as a process
// receives its arguments (SplitArguments): the first byte chooses FORMAT.COM (even) or netsh
// (odd). What a parser accepts must be a command it can carry out as given:
//   - FORMAT.COM: a letter, one of FAT/FAT32/NTFS, /Q and /X, a label the file system takes; and
//     the command line made again from the request parses to the same request.
//   - netsh: add or delete of a named rule; the rule an add stores gives back its name and
//     program, and its command line made again parses to the same command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firewall_command.h"
#include "platform/format_tool.h"
#include "platform/process.h"

using namespace kelvara;

namespace {

bool Same(const FormatRequest& a, const FormatRequest& b) {
  return a.letter == b.letter && a.fileSystem == b.fileSystem && a.hasLabel == b.hasLabel && a.label == b.label &&
         a.quick == b.quick && a.forceDismount == b.forceDismount && a.noConfirm == b.noConfirm;
}

bool Same(const FirewallCommand& a, const FirewallCommand& b) {
  return a.add == b.add && a.name == b.name && a.hasProgram == b.hasProgram && a.program == b.program &&
         a.inbound == b.inbound && a.allow == b.allow && a.enabled == b.enabled;
}

void Format(const std::vector<std::string>& args) {
  FormatRequest request;
  std::string why;
  if (!ParseFormatArguments(args, &request, &why)) {
    if (why.empty()) __builtin_trap();
    return;
  }
  if (request.fileSystem != "FAT" && request.fileSystem != "FAT32" && request.fileSystem != "NTFS") __builtin_trap();
  if (!request.quick || !request.forceDismount) __builtin_trap();
  if (request.hasLabel && !ValidVolumeLabel(request.label, request.fileSystem, &why)) __builtin_trap();
  std::vector<std::string> again{std::string(1, request.letter) + ":", "/FS:" + request.fileSystem};
  if (request.hasLabel) again.push_back("/V:" + request.label);
  again.insert(again.end(), {"/Q", "/X"});
  if (request.noConfirm) again.push_back("/Y");
  FormatRequest reparsed;
  if (!ParseFormatArguments(SplitArguments(JoinArguments(again)), &reparsed, &why) || !Same(request, reparsed))
    __builtin_trap();
}

void Netsh(const std::vector<std::string>& args) {
  FirewallCommand command;
  std::string why;
  if (!ParseFirewallCommand(args, &command, &why)) {
    if (why.empty()) __builtin_trap();
    return;
  }
  if (command.name.empty()) __builtin_trap();
  std::vector<std::string> again{"advfirewall", "firewall", command.add ? "add" : "delete", "rule",
                                 "name=" + command.name};
  if (command.hasProgram) again.push_back("program=" + command.program);
  if (command.add) {
    const std::string rule = FirewallRuleText(command);
    if (FirewallRuleField(rule, "Name") != command.name) __builtin_trap();
    if (command.hasProgram && FirewallRuleField(rule, "App") != command.program) __builtin_trap();
    again.insert(again.end(), {std::string("dir=") + (command.inbound ? "in" : "out"),
                               std::string("action=") + (command.allow ? "allow" : "block"),
                               std::string("enable=") + (command.enabled ? "yes" : "no")});
  }
  FirewallCommand reparsed;
  if (!ParseFirewallCommand(SplitArguments(JoinArguments(again)), &reparsed, &why) || !Same(command, reparsed))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  if (line.find('\0') != std::string_view::npos) return 0;  // no argument of a process holds a NUL
  const std::vector<std::string> args = SplitArguments(line);
  if (data[0] % 2 == 0)
    Format(args);
  else
    Netsh(args);
  return 0;
}
