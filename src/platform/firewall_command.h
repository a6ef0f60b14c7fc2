// The command lines of the netsh stand-in: the two firewall commands the remote server starts,
//   advfirewall firewall add rule name="N" dir=in program="P" action=allow enable=yes
//   advfirewall firewall delete rule name="N" program="P"
// (keywords in any case, options in any order), and the form the Windows firewall keeps a rule
// in, "v2.10|Action=Allow|Active=TRUE|Dir=In|App=P|Name=N|".
#pragma once
#include <string>
#include <vector>

namespace kelvara {

struct FirewallCommand {
  bool add = false;  // else delete
  std::string name;
  bool hasProgram = false;
  std::string program;
  bool inbound = true;
  bool allow = true;
  bool enabled = true;
};

// Parses netsh's arguments (without the program name). False with *why, the message netsh
// prints, for anything else than the command lines above; a value holding the rule form's
// separator '|' is refused, as it could not be read back from the rule.
bool ParseFirewallCommand(const std::vector<std::string>& args, FirewallCommand* command, std::string* why);
// The rule an add command stores.
std::string FirewallRuleText(const FirewallCommand& command);
// One field of a stored rule ("" when it has none).
std::string FirewallRuleField(const std::string& rule, const std::string& name);

}  // namespace kelvara
