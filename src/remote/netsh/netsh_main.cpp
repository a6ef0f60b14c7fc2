// The netsh stand-in for the two firewall commands the remote server starts (see
// platform/firewall_command.h). A rule is recorded by its name under the firewall-rules key of
// the hive, in the form the Windows firewall keeps. Like netsh it prints "Ok." on success;
// anything it does not understand is an error (exit 1), which the server never looks at.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/firewall_command.h"
#include "platform/registry_hive.h"

namespace {

constexpr const char* kRulesKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";

int Fail(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvara;
  std::vector<std::string> args(argv + 1, argv + argc);
  FirewallCommand command;
  std::string why;
  if (!ParseFirewallCommand(args, &command, &why)) return Fail(why.c_str());
  std::shared_ptr<RegistryHive> hive;
  if (RegistryHive::OpenMachine(&hive)) return Fail("The firewall settings cannot be opened.");
  const std::string& name = command.name;

  if (command.add) {
    const std::string rule = FirewallRuleText(command);
    if (hive->CreateKey(RegRoot::LocalMachine, kRulesKey) ||
        hive->SetValue(RegRoot::LocalMachine, kRulesKey, name, REG_SZ, rule.c_str(), rule.size() + 1))
      return Fail("The rule cannot be stored.");
    std::printf("Ok.\n\n");
    return 0;
  }
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (hive->QueryValue(RegRoot::LocalMachine, kRulesKey, name, &type, &data) || type != REG_SZ)
    return Fail("No rules match the specified criteria.");
  std::string rule(data.begin(), data.end());
  rule = rule.c_str();
  if (command.hasProgram && FirewallRuleField(rule, "App") != command.program)
    return Fail("No rules match the specified criteria.");
  if (hive->DeleteValue(RegRoot::LocalMachine, kRulesKey, name)) return Fail("The rule cannot be deleted.");
  std::printf("\nDeleted 1 rule(s).\nOk.\n\n");
  return 0;
}
