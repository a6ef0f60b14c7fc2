/*
 * Keeps the table of registered commands and the helpers they share. Registrars fill the table,
 * FindCommand hands out pointers into it, and a command pulls its options out of Args one by one
 * before Finish checks what is left. The Parse functions turn texts into numbers or letters and
 * throw UsageError on bad input. Secrets are read with the terminal's echo off, while globals hold
 * the saved settings and a flag that the signal handler shares. The remaining helpers question the
 * driver and ask for confirmation.
 */
#include "cli/cli.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>

#include "driverctl/driver_binding.h"
#include "platform/fuse_block_file.h"
#include "platform/machine_root.h"
#include "securevol/ansi_text.h"

namespace kelvara::cli {

namespace {
// The function-local static is built on first use, so registrars in other source files may run in
// any order during static initialisation.
std::vector<Command>& Registry() {
  static std::vector<Command> commands;
  return commands;
}

// Lengths are compared first because std::equal walks b for as many characters as a has.
bool SameSwitch(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}
}  // namespace

// The extern declarations in the header give these constants external linkage; const pointers
// would otherwise stay local to this source file.
const char* const kToolUsage = "usage: kelvaractl [--root DIR] [--quiet] COMMAND [ARGS] [OPTIONS]\n";
const char* const kToolOptionsText =
    "The machine root is DIR, else $KELVARA_ROOT, else the user's default. --quiet leaves out the\n"
    "line that tells a success; --json (where a command takes it) makes failures JSON as well.\n";
const char* const kToolSummary = "every disk, volume, login and remote operation of Kelvara, headless";

CommandRegistrar::CommandRegistrar(Command command) { Registry().push_back(std::move(command)); }

const std::vector<Command>& Commands() {
  auto& commands = Registry();
  // Sorting in place at each call hides the order in which the registrars ran.
  std::sort(commands.begin(), commands.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return commands;
}

// Names match exactly, case included. The pointer leads into the registry's vector, so a later
// registration can invalidate it.
const Command* FindCommand(const std::string& name) {
  for (const auto& c : Commands())
    if (c.name == name) return &c;
  return nullptr;
}

const SubcommandHelp* Command::FindSubcommand(const std::string& subcommand) const {
  for (const auto& s : subcommands)
    if (s.name == subcommand) return &s;
  return nullptr;
}

// An unknown subcommand is no error here: it gets the command's own usage or, where that is empty,
// the usages of its subcommands joined in their order.
std::string Command::UsageText(const std::string& subcommand) const {
  if (const SubcommandHelp* sub = FindSubcommand(subcommand)) return sub->usage;
  if (!usage.empty()) return usage;
  std::string text;
  for (const auto& s : subcommands) text += s.usage;
  return text;
}

std::string NearestWord(const std::string& typed, const std::vector<std::string>& candidates) {
  // Edit distance with transpositions: "lsit" is one step from "list".
  auto distance = [](const std::string& a, const std::string& b) {
    // d[i][j] is the cost of turning the first i letters of a into the first j letters of b; the
    // extra row and column stand for the empty prefix.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
      for (size_t j = 1; j <= b.size(); ++j) {
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
        // Two swapped neighbours cost one edit: for "lsit" and "list" substitutions alone give 2,
        // and this step lowers it to 1.
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    return d[a.size()][b.size()];
  };
  std::string best;
  size_t bestDistance = 0;
  for (const auto& c : candidates) {
    size_t n = distance(typed, c);
    // The strict comparison keeps the earlier candidate on a tie.
    if (best.empty() || n < bestDistance) best = c, bestDistance = n;
  }
  // Near enough: at most two edits, and fewer than half the word's letters.
  if (best.empty() || bestDistance > 2 || bestDistance * 2 >= std::max(typed.size(), best.size())) return "";
  // "lsit" gets here for "list" (1 * 2 < 4), but a two-letter word with one wrong letter does not
  // (1 * 2 >= 2).
  return best;
}

std::string Args::Subcommand() {
  if (tokens_.empty() || tokens_[0].rfind("-", 0) == 0) throw UsageError{"missing subcommand"};
  std::string sub = tokens_[0];
  tokens_.erase(tokens_.begin());
  return sub;
}

// Takes out the first exact match; a second "--json" stays behind and makes Finish throw.
bool Args::Flag(const std::string& name) {
  auto it = std::find(tokens_.begin(), tokens_.end(), name);
  if (it == tokens_.end()) return false;
  tokens_.erase(it);
  return true;
}

std::optional<std::string> Args::Value(const std::string& name) {
  for (size_t i = 0; i < tokens_.size(); ++i) {
    if (tokens_[i] == name) {
      if (i + 1 >= tokens_.size()) throw UsageError{name + " needs a value"};
      // The next token is taken as it stands, even when it begins with a dash.
      std::string value = tokens_[i + 1];
      tokens_.erase(tokens_.begin() + i, tokens_.begin() + i + 2);
      return value;
    }
    // "--size=" with nothing after it gives an empty string, not an empty optional.
    if (tokens_[i].rfind(name + "=", 0) == 0) {
      std::string value = tokens_[i].substr(name.size() + 1);
      tokens_.erase(tokens_.begin() + i);
      return value;
    }
  }
  return std::nullopt;
}

// There is no "=" form here, and only the switch's name ignores case: the value comes back as
// typed.
std::optional<std::string> Args::Switch(const std::string& name) {
  for (size_t i = 0; i < tokens_.size(); ++i) {
    if (SameSwitch(tokens_[i], name)) {
      if (i + 1 >= tokens_.size()) throw UsageError{name + " needs a value"};
      std::string value = tokens_[i + 1];
      tokens_.erase(tokens_.begin() + i, tokens_.begin() + i + 2);
      return value;
    }
  }
  return std::nullopt;
}

bool Args::SwitchFlag(const std::string& name) {
  for (size_t i = 0; i < tokens_.size(); ++i) {
    if (SameSwitch(tokens_[i], name)) {
      tokens_.erase(tokens_.begin() + i);
      return true;
    }
  }
  return false;
}

// Call this after every option has been taken, since a leftover one is an error. A bare "--" and
// single-dash tokens such as "-1" count as positionals.
std::vector<std::string> Args::Finish(size_t minCount, size_t maxCount) {
  for (const auto& t : tokens_)
    if (t.size() > 2 && t.rfind("--", 0) == 0) throw UsageError{"unknown option " + t};
  if (tokens_.size() < minCount) throw UsageError{"missing argument"};
  if (tokens_.size() > maxCount) throw UsageError{"unexpected argument " + tokens_[maxCount]};
  return tokens_;
}

uint64_t ParseSize(const std::string& text, uint64_t plainUnit) {
  // The digit test is needed because stoull itself accepts leading blanks and a sign, and would
  // turn "-1" into a huge number.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) throw UsageError{"bad size '" + text + "'"};
  size_t pos = 0;
  unsigned long long value;
  try {
    value = std::stoull(text, &pos);
  } catch (...) {
    throw UsageError{"bad size '" + text + "'"};
  }
  std::string suffix = text.substr(pos);
  // "KB" is cut to "K"; a lone "B" is kept and then refused as an unknown suffix.
  if (!suffix.empty() && (suffix.back() == 'B' || suffix.back() == 'b') && suffix.size() > 1) suffix.pop_back();
  unsigned shift = 0;
  if (suffix.empty()) shift = 0;
  else if (suffix == "K" || suffix == "k") shift = 10;
  else if (suffix == "M" || suffix == "m") shift = 20;
  else if (suffix == "G" || suffix == "g") shift = 30;
  else if (suffix == "T" || suffix == "t") shift = 40;
  else throw UsageError{"bad size suffix in '" + text + "'"};
  // Tested before the shift, which would silently drop high bits: with T (shift 40) the largest
  // value is 16777215.
  if (shift && value > (~0ull >> shift)) throw UsageError{"size '" + text + "' is too large"};
  if (suffix.empty()) {
    if (plainUnit > 1 && value > ~0ull / plainUnit) throw UsageError{"size '" + text + "' is too large"};
    return static_cast<uint64_t>(value) * plainUnit;
  }
  return static_cast<uint64_t>(value) << shift;
}

uint32_t ParseUnsigned(const std::string& text, uint32_t max) {
  // At most ten digits always fit an unsigned long long, so the stoull below cannot throw.
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    throw UsageError{"bad number '" + text + "'"};
  unsigned long long v = std::stoull(text);
  if (v > max) throw UsageError{"number '" + text + "' is out of range (0.." + std::to_string(max) + ")"};
  return static_cast<uint32_t>(v);
}

// "disk5" and "5" both give 5; a bare "disk" leaves no digits and is refused, as is anything above
// 127.
uint32_t ParseDiskNumber(const std::string& text) {
  std::string digits = text.rfind("disk", 0) == 0 ? text.substr(4) : text;
  return ParseUnsigned(digits, 127);
}

char ParseDriveLetter(const std::string& text, LetterForm form) {
  const bool letter = !text.empty() && std::isalpha(static_cast<unsigned char>(text[0]));
  const bool bareAllowed = form == LetterForm::kLetterOption;
  // "e:" gives 'E' in both forms, while "e" alone passes only with kLetterOption.
  if (!letter || !((bareAllowed && text.size() == 1) || (text.size() == 2 && text[1] == ':')))
    throw UsageError{"expected a drive letter such as E:, not '" + text + "'"};
  return static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
}

namespace {
// The terminal's settings while a prompt has echo off, so that a signal handler can put them
// back before the process ends: a Ctrl-C at a password prompt must not leave the shell blind.
termios gSavedTerminal{};
volatile sig_atomic_t gTerminalQuiet = 0;
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreTerminal() {
  // The flag makes a second call do nothing, and keeps settings that were never saved from being
  // applied.
  if (gTerminalQuiet) tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTerminal);
  gTerminalQuiet = 0;
}

// Async-signal-safe: restores the terminal, then lets the signal do what it would have done.
void RestoreTerminalAndRaise(int signal) {
  RestoreTerminal();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  // The signal is blocked while its own handler runs, so the default action set above takes effect
  // once the handler returns.
  raise(signal);
}

// Echo off for one prompt; the terminal comes back on every path out of the scope or the process.
class QuietTerminal {
 public:
  QuietTerminal() {
    // Without readable terminal settings nothing is changed, and active_ stays false so that the
    // destructor does nothing either.
    if (tcgetattr(STDIN_FILENO, &gSavedTerminal) != 0) return;
    struct sigaction restore {};
    restore.sa_handler = RestoreTerminalAndRaise;
    // Handlers go in before echo goes off, so no signal in this list can end the process with echo
    // off and nobody to restore it.
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i) sigaction(kRestoringSignals[i], &restore, &previous_[i]);
    termios quiet = gSavedTerminal;
    quiet.c_lflag &= ~ECHO;
    // Raised before the change: a signal between the two lines merely sets again what is still in
    // force.
    gTerminalQuiet = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    active_ = true;
  }
  ~QuietTerminal() {
    if (!active_) return;
    // The terminal comes first; with the old handlers back earlier, a signal in between could end
    // the process with echo still off.
    RestoreTerminal();
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i) sigaction(kRestoringSignals[i], &previous_[i], nullptr);
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  bool active_ = false;
  struct sigaction previous_[std::size(kRestoringSignals)] {};
};
}  // namespace

std::optional<std::string> ReadSecret(const std::string& prompt, bool fromStdin) {
  std::string line;
  if (fromStdin) {
    if (!std::getline(std::cin, line)) return std::nullopt;
    // A line that ended in CRLF keeps its carriage return after getline, and that is no part of
    // the secret.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (!isatty(STDIN_FILENO)) return std::nullopt;
  // The prompt goes to standard error, so that standard output carries only results.
  std::cerr << prompt << std::flush;
  bool ok;
  {
    // The inner scope turns echo on again right after the read, before anything else is printed.
    QuietTerminal quiet;
    ok = static_cast<bool>(std::getline(std::cin, line));
  }
  std::cerr << "\n";
  if (!ok) return std::nullopt;
  return line;
}

bool ReadAnsiSecret(const std::string& prompt, bool fromStdin, SecureBuffer* out, size_t* length) {
  auto text = ReadSecret(prompt, fromStdin);
  if (!text) return false;
  *out = SecureBuffer(text->size() * 2 + 2);
  // The buffer was sized from the UTF-8 length; Empty() catches a buffer that was not obtained.
  bool ok = !out->Empty() && Utf8ToAnsi(*text, reinterpret_cast<char*>(out->Data()), out->Size(), length);
  // The plain text is wiped whether or not the conversion worked.
  SecureWipe(text->data(), text->size());
  return ok;
}

// Makes the same tests in the same order as ReadSecret, so the text fits the reason it failed.
std::string NoSecretText(bool fromStdin) {
  if (fromStdin) return "no password on standard input";
  if (!isatty(STDIN_FILENO)) return "no terminal to ask for the password (use --password-stdin)";
  return "no password given";
}

std::string DriverLogHint() {
  const std::filesystem::path log = MachineRoot::Current().RunDir() / "services" / "NorvaultNI.log";
  std::error_code ec;
  // On failure file_size returns a nonzero value and sets ec, so both tests are needed: a missing
  // log and an empty one each give no hint.
  if (std::filesystem::file_size(log, ec) == 0 || ec) return {};
  return "; see " + log.string();
}

std::optional<std::string> MissingMountRights() {
  std::string why;
  if (FuseAvailable(&why)) return std::nullopt;
  return "needs root or access to /dev/fuse (" + why + ")" + DriverLogHint();
}

bool ReadDriverMounts(driver::MountTable* table) {
  driver::DriverBinding binding;
  // The table is asked for only once the binding stands; a nonzero result from the query counts as
  // no answer.
  return binding.EnsureBound() && binding.QueryMounts(table) == 0;
}

bool Confirm(const std::string& question, bool assumeYes) {
  // Comes before the terminal test, so that --yes works in scripts.
  if (assumeYes) return true;
  if (!isatty(STDIN_FILENO)) {
    std::cerr << "kelvaractl: " << question << " — not confirmed (no terminal; pass --yes)\n";
    return false;
  }
  std::cerr << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  // Anything else means no, an empty line and "YES" included.
  return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace kelvara::cli
