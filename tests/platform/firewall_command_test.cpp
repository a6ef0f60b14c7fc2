// The netsh stand-in's command lines: the two the remote server runs, refused otherwise with
// netsh's messages, and rules whose name and program read back from the stored form.
#include <gtest/gtest.h>

#include "platform/firewall_command.h"
#include "platform/process.h"

namespace kelvara {
namespace {

FirewallCommand Parse(const std::string& line, std::string* why) {
  FirewallCommand c;
  EXPECT_TRUE(ParseFirewallCommand(SplitArguments(line), &c, why)) << line << ": " << *why;
  return c;
}

TEST(FirewallCommand, TakesTheServersTwoCommandsInAnyCase) {
  std::string why;
  FirewallCommand add = Parse(R"(advfirewall firewall add rule name="Kelvara Remote" dir=in program="/opt/k/bin/k d" action=allow enable=yes)", &why);
  EXPECT_TRUE(add.add);
  EXPECT_EQ(add.name, "Kelvara Remote");
  EXPECT_TRUE(add.hasProgram);
  EXPECT_EQ(add.program, "/opt/k/bin/k d");
  EXPECT_EQ(FirewallRuleText(add), "v2.10|Action=Allow|Active=TRUE|Dir=In|App=/opt/k/bin/k d|Name=Kelvara Remote|");
  FirewallCommand del = Parse("ADVFIREWALL Firewall DELETE Rule NAME=x", &why);
  EXPECT_FALSE(del.add);
  EXPECT_FALSE(del.hasProgram);
  FirewallCommand block = Parse("advfirewall firewall add rule name=b action=BLOCK dir=out enable=no", &why);
  EXPECT_EQ(FirewallRuleText(block), "v2.10|Action=Block|Active=FALSE|Dir=Out|Name=b|");
}

TEST(FirewallCommand, RefusesOtherCommandsWithNetshsMessages) {
  const struct {
    const char* line;
    const char* why;
  } cases[] = {{"", "The following command was not found."},
               {"advfirewall firewall add", "The following command was not found."},
               {"advfirewall firewall show rule name=x", "The following command was not found."},
               {"advfirewall firewall add rule name=x action=maybe", "A specified value is not valid."},
               {"advfirewall firewall add rule name= action=allow", "A specified value is not valid."},
               {"advfirewall firewall add rule =x action=allow", "A specified value is not valid."},
               {"advfirewall firewall add rule name=x dir=both action=allow", "A specified value is not valid."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FirewallCommand command;
    std::string why;
    EXPECT_FALSE(ParseFirewallCommand(SplitArguments(c.line), &command, &why));
    EXPECT_EQ(why, c.why);
  }
}

// A '|' in a name or program would end its field in the stored rule: "program=a|b" was stored
// as App=a and its delete with the same program found no rule.
TEST(FirewallCommand, ValuesThatCouldNotBeReadBackFromTheRuleAreRefused) {
  for (const char* line : {"advfirewall firewall add rule name=x program=a|b action=allow",
                           "advfirewall firewall add rule name=x|App=y action=allow",
                           "advfirewall firewall delete rule name=x program=a|b"}) {
    SCOPED_TRACE(line);
    FirewallCommand command;
    std::string why;
    EXPECT_FALSE(ParseFirewallCommand(SplitArguments(line), &command, &why));
    EXPECT_EQ(why, "A specified value is not valid.");
  }
  std::string why;
  FirewallCommand add = Parse("advfirewall firewall add rule name=x program=/a=b action=allow", &why);
  const std::string rule = FirewallRuleText(add);
  EXPECT_EQ(FirewallRuleField(rule, "App"), "/a=b");
  EXPECT_EQ(FirewallRuleField(rule, "Name"), "x");
  EXPECT_EQ(FirewallRuleField(rule, "Missing"), "");
}

}  // namespace
}  // namespace kelvara
