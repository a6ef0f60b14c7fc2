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

#include "platform/fuse_block_file.h"
#include "platform/machine_root.h"
#include "securevol/ansi_text.h"

namespace kelvara::cli {

namespace {
std::vector<Command>& Registry() {
  static std::vector<Command> commands;
  return commands;
}

bool SameSwitch(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}
}  // namespace

CommandRegistrar::CommandRegistrar(Command command) { Registry().push_back(std::move(command)); }

const std::vector<Command>& Commands() {
  auto& commands = Registry();
  std::sort(commands.begin(), commands.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return commands;
}

std::string Args::Subcommand() {
  if (tokens_.empty() || tokens_[0].rfind("-", 0) == 0) throw UsageError{"missing subcommand"};
  std::string sub = tokens_[0];
  tokens_.erase(tokens_.begin());
  return sub;
}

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
      std::string value = tokens_[i + 1];
      tokens_.erase(tokens_.begin() + i, tokens_.begin() + i + 2);
      return value;
    }
    if (tokens_[i].rfind(name + "=", 0) == 0) {
      std::string value = tokens_[i].substr(name.size() + 1);
      tokens_.erase(tokens_.begin() + i);
      return value;
    }
  }
  return std::nullopt;
}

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

std::vector<std::string> Args::Finish(size_t minCount, size_t maxCount) {
  for (const auto& t : tokens_)
    if (t.size() > 2 && t.rfind("--", 0) == 0) throw UsageError{"unknown option " + t};
  if (tokens_.size() < minCount) throw UsageError{"missing argument"};
  if (tokens_.size() > maxCount) throw UsageError{"unexpected argument " + tokens_[maxCount]};
  return tokens_;
}

uint64_t ParseSize(const std::string& text, uint64_t plainUnit) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) throw UsageError{"bad size '" + text + "'"};
  size_t pos = 0;
  unsigned long long value;
  try {
    value = std::stoull(text, &pos);
  } catch (...) {
    throw UsageError{"bad size '" + text + "'"};
  }
  std::string suffix = text.substr(pos);
  if (!suffix.empty() && (suffix.back() == 'B' || suffix.back() == 'b') && suffix.size() > 1) suffix.pop_back();
  unsigned shift = 0;
  if (suffix.empty()) shift = 0;
  else if (suffix == "K" || suffix == "k") shift = 10;
  else if (suffix == "M" || suffix == "m") shift = 20;
  else if (suffix == "G" || suffix == "g") shift = 30;
  else if (suffix == "T" || suffix == "t") shift = 40;
  else throw UsageError{"bad size suffix in '" + text + "'"};
  if (shift && value > (~0ull >> shift)) throw UsageError{"size '" + text + "' is too large"};
  if (suffix.empty()) {
    if (plainUnit > 1 && value > ~0ull / plainUnit) throw UsageError{"size '" + text + "' is too large"};
    return static_cast<uint64_t>(value) * plainUnit;
  }
  return static_cast<uint64_t>(value) << shift;
}

uint32_t ParseUnsigned(const std::string& text, uint32_t max) {
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    throw UsageError{"bad number '" + text + "'"};
  unsigned long long v = std::stoull(text);
  if (v > max) throw UsageError{"number '" + text + "' is out of range (0.." + std::to_string(max) + ")"};
  return static_cast<uint32_t>(v);
}

uint32_t ParseDiskNumber(const std::string& text) {
  std::string digits = text.rfind("disk", 0) == 0 ? text.substr(4) : text;
  return ParseUnsigned(digits, 127);
}

int Fail(const std::string& message, WinError code) {
  std::cerr << "kelvaractl: " << message;
  if (code != ERROR_SUCCESS) {
    std::string text = SystemErrorText(code);
    std::cerr << " (error " << code << (text.empty() ? "" : ": " + text) << ")";
  }
  std::cerr << "\n";
  return kExitFailed;
}

namespace {
// The terminal's settings while a prompt has echo off, so that a signal handler can put them
// back before the process ends: a Ctrl-C at a password prompt must not leave the shell blind.
termios gSavedTerminal{};
volatile sig_atomic_t gTerminalQuiet = 0;
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreTerminal() {
  if (gTerminalQuiet) tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTerminal);
  gTerminalQuiet = 0;
}

// Async-signal-safe: restores the terminal, then lets the signal do what it would have done.
void RestoreTerminalAndRaise(int signal) {
  RestoreTerminal();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

// Echo off for one prompt; the terminal comes back on every path out of the scope or the process.
class QuietTerminal {
 public:
  QuietTerminal() {
    if (tcgetattr(STDIN_FILENO, &gSavedTerminal) != 0) return;
    struct sigaction restore {};
    restore.sa_handler = RestoreTerminalAndRaise;
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i) sigaction(kRestoringSignals[i], &restore, &previous_[i]);
    termios quiet = gSavedTerminal;
    quiet.c_lflag &= ~ECHO;
    gTerminalQuiet = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    active_ = true;
  }
  ~QuietTerminal() {
    if (!active_) return;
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
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (!isatty(STDIN_FILENO)) return std::nullopt;
  std::cerr << prompt << std::flush;
  bool ok;
  {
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
  bool ok = !out->Empty() && Utf8ToAnsi(*text, reinterpret_cast<char*>(out->Data()), out->Size(), length);
  SecureWipe(text->data(), text->size());
  return ok;
}

std::string NoSecretText(bool fromStdin) {
  if (fromStdin) return "no password on standard input";
  if (!isatty(STDIN_FILENO)) return "no terminal to ask for the password (use --password-stdin)";
  return "no password given";
}

std::string DriverLogHint() {
  const std::filesystem::path log = MachineRoot::Current().RunDir() / "services" / "NorvaultNI.log";
  std::error_code ec;
  if (std::filesystem::file_size(log, ec) == 0 || ec) return {};
  return "; see " + log.string();
}

std::optional<std::string> MissingMountRights() {
  std::string why;
  if (FuseAvailable(&why)) return std::nullopt;
  return "needs root or access to /dev/fuse (" + why + ")" + DriverLogHint();
}

bool Confirm(const std::string& question, bool assumeYes) {
  if (assumeYes) return true;
  if (!isatty(STDIN_FILENO)) {
    std::cerr << "kelvaractl: " << question << " — not confirmed (no terminal; pass --yes)\n";
    return false;
  }
  std::cerr << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  // Widths count characters, not bytes, so Korean labels line up.
  auto width = [](const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  std::vector<size_t> widths(header.size());
  for (size_t i = 0; i < header.size(); ++i) widths[i] = width(header[i]);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - width(row[i]) + 2, ' ');
    }
    std::cout << line << "\n";
  };
  print(header);
  for (const auto& row : rows) print(row);
}

}  // namespace kelvara::cli
