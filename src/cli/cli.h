// kelvaractl's command framework: commands register themselves by name; each gets its own
// argument list and returns the exit status (0 success, 1 failed, 2 usage).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/output.h"
#include "driverctl/driver_protocol.h"
#include "platform/win_error.h"
#include "securevol/secure_memory.h"

namespace kelvara::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Thrown by argument parsing; main prints it with the command's usage and exits with 2.
struct UsageError {
  std::string message;
};

// The arguments of one command. Options are taken out first (Flag/Value); what remains are the
// positionals, and Finish() rejects any option nobody took.
class Args {
 public:
  explicit Args(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
  // The first token when it is not an option (a subcommand); UsageError when there is none.
  std::string Subcommand();
  bool Flag(const std::string& name);
  std::optional<std::string> Value(const std::string& name);
  // Windows-style switch with a value ("/v NAME"), case-insensitive.
  std::optional<std::string> Switch(const std::string& name);
  bool SwitchFlag(const std::string& name);
  // Remaining positionals; throws UsageError on a leftover "--option".
  std::vector<std::string> Finish(size_t minCount, size_t maxCount);

 private:
  std::vector<std::string> tokens_;
};

// One subcommand of a command group ("disk add") and its own usage text.
struct SubcommandHelp {
  std::string name;
  std::string usage;
};

struct Command {
  std::string name;     // "disk", "reg", …
  std::string summary;  // one line for the top-level help
  std::string usage;    // full usage text, shown by --help and on usage errors (empty: the subcommands')
  std::function<int(Args&)> run;
  std::vector<SubcommandHelp> subcommands;  // empty: the command takes no subcommand

  // The usage of the whole command, or of one subcommand when it has one of that name.
  std::string UsageText(const std::string& subcommand = "") const;
  const SubcommandHelp* FindSubcommand(const std::string& subcommand) const;
};

// Registers a command at static initialisation: `static CommandRegistrar reg{{...}};`.
struct CommandRegistrar {
  explicit CommandRegistrar(Command command);
};
const std::vector<Command>& Commands();
// The top-level help: the usage line, what it says of the machine root and the options every
// command takes, and the tool in a few words. The help, the man page and the completion share them.
extern const char* const kToolUsage;
extern const char* const kToolOptionsText;
extern const char* const kToolSummary;

// Hidden options of the build and the shell (no machine root is prepared for them):
// `--man [FILE]` writes the manual page in roff from the registered commands' usage texts;
// `--complete [--] WORD... CURRENT` prints the candidates for CURRENT, one a line, after the
// words before it (what the bash completion script asks).
int WriteManPage(const std::string& file);
int PrintCompletions(const std::vector<std::string>& words);
const Command* FindCommand(const std::string& name);
// The candidate nearest to a mistyped word, when it is near enough to be what was meant, else "".
std::string NearestWord(const std::string& typed, const std::vector<std::string>& candidates);

// Parsing helpers shared by the commands; they throw UsageError on bad input.
// Bytes; suffixes K, M, G, T (binary, an optional B after them); a plain number counts in
// plainUnit bytes (the unit the command names).
uint64_t ParseSize(const std::string& text, uint64_t plainUnit = 1);
uint32_t ParseDiskNumber(const std::string& text);  // "0" or "disk0"
uint32_t ParseUnsigned(const std::string& text, uint32_t max);
// A drive "E:" (either case) → 'E'. The value of a --letter option may leave out the colon.
enum class LetterForm { kDrive, kLetterOption };
char ParseDriveLetter(const std::string& text, LetterForm form = LetterForm::kDrive);

// A secret from the terminal without echo, or one line of standard input with --password-stdin.
// Empty optional when none could be read. Echo comes back on every way out, signals included.
std::optional<std::string> ReadSecret(const std::string& prompt, bool fromStdin);
// A secret as Korean-code-page (CP949) bytes in locked memory; false when none could be read or
// converted.
bool ReadAnsiSecret(const std::string& prompt, bool fromStdin, SecureBuffer* out, size_t* length);
// Why ReadSecret gave nothing: no line on standard input, no terminal, or an empty answer (Ctrl-D).
std::string NoSecretText(bool fromStdin);
// What this process lacks to mount a volume through the driver (FUSE), in one line ending in where
// the driver's log is; empty when nothing is missing. Commands that mount ask before they change
// anything, so that a missing right never leaves half a volume behind.
std::optional<std::string> MissingMountRights();
// "; see <the driver's log>" when the driver has written a log on this machine root, else empty:
// appended to every failure whose detail the driver logs.
std::string DriverLogHint();
// The drivers' mount table (both builds merged); false when the drivers do not answer.
bool ReadDriverMounts(driver::MountTable* table);
// Asks on a terminal unless assumeYes; false without a terminal and without --yes.
bool Confirm(const std::string& question, bool assumeYes);

}  // namespace kelvara::cli
