/*
 * Turns a split firewall command line into a checked FirewallCommand, and converts between such a
 * command and the bar-separated text of a stored rule. Parsing first fixes the four leading words,
 * then collects the options in a map, so their order does not matter. The writer and the field
 * reader share one convention: each field stands between two bars, which is why the parser refuses
 * bars in values.
 */
#include "platform/firewall_command.h"

#include <map>

namespace kelvara {

namespace {

// Changes ASCII letters only, independent of the locale; other bytes, such as those of UTF-8 text,
// pass through.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// key=value arguments (the value's quotes were removed by the command-line splitting).
bool ParseOptions(const std::vector<std::string>& args, size_t from, std::map<std::string, std::string>* out) {
  for (size_t i = from; i < args.size(); ++i) {
    // Splits at the first equals sign, so "name=a=b" gives the value "a=b". A key given twice
    // keeps its last value.
    size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) return false;
    (*out)[Lower(args[i].substr(0, eq))] = args[i].substr(eq + 1);
  }
  return true;
}

}  // namespace

bool ParseFirewallCommand(const std::vector<std::string>& args, FirewallCommand* command, std::string* why) {
  auto fail = [why](const char* text) {
    *why = text;
    return false;
  };
  if (args.size() < 4 || Lower(args[0]) != "advfirewall" || Lower(args[1]) != "firewall" || Lower(args[3]) != "rule")
    return fail("The following command was not found.");
  const std::string verb = Lower(args[2]);
  std::map<std::string, std::string> o;
  // The lookup yields an empty string for an absent key, so a missing name and an empty one are
  // refused alike.
  if (!ParseOptions(args, 4, &o) || o["name"].empty()) return fail("A specified value is not valid.");
  FirewallCommand c;
  c.name = o["name"];
  c.hasProgram = o.count("program") != 0;
  if (c.hasProgram) c.program = o["program"];
  if (c.name.find('|') != std::string::npos || c.program.find('|') != std::string::npos)
    return fail("A specified value is not valid.");
  if (verb == "add") {
    c.add = true;
    const std::string dir = Lower(o.count("dir") ? o["dir"] : "in");
    // Unlike dir and enable, action has no default: left out, it is empty and fails the check
    // below.
    const std::string action = Lower(o["action"]);
    const std::string enable = Lower(o.count("enable") ? o["enable"] : "yes");
    if ((dir != "in" && dir != "out") || (action != "allow" && action != "block") || (enable != "yes" && enable != "no"))
      return fail("A specified value is not valid.");
    c.inbound = dir == "in";
    c.allow = action == "allow";
    c.enabled = enable == "yes";
  } else if (verb != "delete") {
    return fail("The following command was not found.");
  }
  *command = c;
  return true;
}

std::string FirewallRuleText(const FirewallCommand& c) {
  std::string rule = "v2.10|Action=" + std::string(c.allow ? "Allow" : "Block") +
                     "|Active=" + (c.enabled ? "TRUE" : "FALSE") + "|Dir=" + (c.inbound ? "In" : "Out");
  if (c.hasProgram) rule += "|App=" + c.program;
  rule += "|Name=" + c.name + "|";
  return rule;
}

std::string FirewallRuleField(const std::string& rule, const std::string& name) {
  // The leading bar ties the match to the start of a field. For "Action" in "v2.10|Action=Allow|",
  // the key is found at 5, the value starts at 13 and the next bar is at 18, which gives "Allow".
  const std::string key = "|" + name + "=";
  size_t at = rule.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return rule.substr(at, rule.find('|', at) - at);
}

}  // namespace kelvara
