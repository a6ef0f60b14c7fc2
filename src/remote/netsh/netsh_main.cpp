// The netsh stand-in for the two firewall commands the remote server starts:
//   netsh advfirewall firewall add rule name="N" dir=in program="P" action=allow enable=yes
//   netsh advfirewall firewall delete rule name="N" program="P"
// A rule is recorded by its name under the firewall-rules key of the hive, in the form the
// Windows firewall keeps ("v2.10|Action=Allow|Active=TRUE|Dir=In|App=P|Name=N|"). Like netsh it
// prints "Ok." on success; anything it does not understand is an error (exit 1), which the
// server never looks at.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/registry_hive.h"

namespace {

constexpr const char* kRulesKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// key=value arguments (the value's quotes were removed by the command-line splitting).
bool ParseOptions(const std::vector<std::string>& args, size_t from, std::map<std::string, std::string>* out) {
  for (size_t i = from; i < args.size(); ++i) {
    size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) return false;
    (*out)[Lower(args[i].substr(0, eq))] = args[i].substr(eq + 1);
  }
  return true;
}

std::string Field(const std::string& rule, const std::string& name) {
  const std::string key = "|" + name + "=";
  size_t at = rule.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return rule.substr(at, rule.find('|', at) - at);
}

int Fail(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvara;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4 || Lower(args[0]) != "advfirewall" || Lower(args[1]) != "firewall" || Lower(args[3]) != "rule")
    return Fail("The following command was not found.");
  const std::string verb = Lower(args[2]);
  std::map<std::string, std::string> o;
  if (!ParseOptions(args, 4, &o) || o["name"].empty()) return Fail("A specified value is not valid.");
  std::shared_ptr<RegistryHive> hive;
  if (RegistryHive::OpenMachine(&hive)) return Fail("The firewall settings cannot be opened.");
  const std::string& name = o["name"];

  if (verb == "add") {
    const std::string dir = Lower(o.count("dir") ? o["dir"] : "in");
    const std::string action = Lower(o["action"]);
    const std::string enable = Lower(o.count("enable") ? o["enable"] : "yes");
    if ((dir != "in" && dir != "out") || (action != "allow" && action != "block") || (enable != "yes" && enable != "no"))
      return Fail("A specified value is not valid.");
    std::string rule = "v2.10|Action=" + std::string(action == "allow" ? "Allow" : "Block") +
                       "|Active=" + (enable == "yes" ? "TRUE" : "FALSE") + "|Dir=" + (dir == "in" ? "In" : "Out");
    if (o.count("program")) rule += "|App=" + o["program"];
    rule += "|Name=" + name + "|";
    if (hive->CreateKey(RegRoot::LocalMachine, kRulesKey) ||
        hive->SetValue(RegRoot::LocalMachine, kRulesKey, name, REG_SZ, rule.c_str(), rule.size() + 1))
      return Fail("The rule cannot be stored.");
    std::printf("Ok.\n\n");
    return 0;
  }
  if (verb == "delete") {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (hive->QueryValue(RegRoot::LocalMachine, kRulesKey, name, &type, &data) || type != REG_SZ)
      return Fail("No rules match the specified criteria.");
    std::string rule(data.begin(), data.end());
    rule = rule.c_str();
    if (o.count("program") && Field(rule, "App") != o["program"]) return Fail("No rules match the specified criteria.");
    if (hive->DeleteValue(RegRoot::LocalMachine, kRulesKey, name)) return Fail("The rule cannot be deleted.");
    std::printf("\nDeleted 1 rule(s).\nOk.\n\n");
    return 0;
  }
  return Fail("The following command was not found.");
}
