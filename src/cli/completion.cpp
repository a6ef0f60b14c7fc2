// The candidates the bash completion offers, worked out by the tool so that the script stays a
// few lines: commands and subcommands from the registry; options, their values and the kind of
// each positional argument read from the command's own synopsis ("N" a disk, "DISK:START" a
// partition, "ALIAS" an alias, "E:" a letter in use, "E" a free one, "a|b|c" the words a, b, c);
// the disks, partitions, letters and aliases from the machine root, read as the commands read it
// but never prepared or changed. The output is one candidate a line, for the script to take as
// data: a candidate with a control character in it is left out.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "cli/cli.h"
#include "cli/volume_lookup.h"
#include "disk/inventory.h"
#include "platform/machine_root.h"
#include "platform/mount_manager.h"
#include "platform/virtual_disk.h"

namespace kelvara::cli {
namespace {

// What a command's synopsis lines say it takes.
struct Synopsis {
  std::vector<std::string> options;
  std::map<std::string, std::string> valueOf;          // option -> the placeholder of its value
  std::vector<std::vector<std::string>> positionals;  // by position, every line's placeholder
};

std::string StripBrackets(std::string t) {
  while (!t.empty() && t.front() == '[') t.erase(t.begin());
  while (!t.empty() && t.back() == ']') t.pop_back();
  return t;
}

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, by)) parts.push_back(part);
  return parts;
}

// The synopsis lines of a usage text are "usage: kelvaractl …", "       kelvaractl …" and the
// continuations of one ("                 [--alias TEXT] …"); the words of the command itself
// (commandWords of them) are skipped.
Synopsis ReadSynopsis(const std::string& usage, size_t commandWords) {
  Synopsis s;
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;) tokens.push_back(t);
    size_t first = 0;
    if (!tokens.empty() && tokens[0] == "usage:") first = 1;
    const size_t indent = line.find_first_not_of(' ');
    const bool continuation = indent != std::string::npos && indent >= 6 && line[indent] == '[';
    if (!continuation) {
      if (tokens.size() <= first || tokens[first] != "kelvaractl") continue;
      first += 1 + commandWords;
    }
    size_t position = 0;
    for (size_t i = first; i < tokens.size(); ++i) {
      const std::string& raw = tokens[i];
      if (raw[0] == '(') break;  // a remark
      const std::string t = StripBrackets(raw);
      if (t.empty() || t == "|") continue;
      if (t[0] == '-' || t[0] == '/') {
        std::string value;
        if (raw.back() != ']' && i + 1 < tokens.size() && !std::strchr("-[|(/", tokens[i + 1][0]))
          value = StripBrackets(tokens[++i]);
        if (t[0] == '/') continue;  // Windows switches (reg) are not completed
        for (const auto& option : Split(t, '|')) {
          if (option.rfind("-", 0) != 0) continue;
          s.options.push_back(option);
          if (!value.empty()) s.valueOf[option] = value;
        }
        continue;
      }
      if (s.positionals.size() <= position) s.positionals.resize(position + 1);
      s.positionals[position++].push_back(t);
    }
  }
  return s;
}

// The machine root's disks, partitions, letters and aliases, each read once when first asked.
class Machine {
 public:
  Machine() : trusted_(MachineRoot::Current().CheckPrivate() == ERROR_SUCCESS) {}

  std::vector<std::string> Disks() {
    std::set<uint32_t> numbers;
    if (trusted_) {
      for (uint32_t n : ListPhysicalDrives()) numbers.insert(n);
      for (uint32_t n : VirtualDisks(MachineRoot::Current()).Numbers()) numbers.insert(n);
    }
    std::vector<std::string> out;
    for (uint32_t n : numbers) out.push_back(std::to_string(n));
    return out;
  }

  std::vector<std::string> Partitions() {
    std::vector<std::string> out;
    if (!trusted_) return out;
    DiskInventory inventory;
    inventory.BuildVolumeExtentTable();
    auto record = std::make_unique<DiskRecord>();
    for (uint32_t n : ListPhysicalDrives()) {
      std::memset(record.get(), 0, sizeof(DiskRecord));
      if (!inventory.ReadDisk(n, record.get())) continue;
      for (uint32_t i = 0; i < record->recordCount && i < kMaxPartitionRecords; ++i)
        if (record->records[i].partitionNumber != 0)
          out.push_back(std::to_string(n) + ":" + std::to_string(record->records[i].startingOffset));
    }
    return out;
  }

  std::vector<std::string> Aliases() { return trusted_ ? SecureVolumeAliases() : std::vector<std::string>{}; }

  // "E:" for every letter in use, or "E" for every free one from D (A: and B: are never given).
  std::vector<std::string> Letters(bool used) {
    std::vector<std::string> out;
    if (!trusted_) return out;
    const uint32_t mask = GetLogicalDrives();
    for (char letter = used ? 'A' : 'D'; letter <= 'Z'; ++letter) {
      const bool inUse = mask & (1u << (letter - 'A'));
      if (used && inUse) out.push_back(std::string(1, letter) + ":");
      if (!used && !inUse) out.push_back(std::string(1, letter));
    }
    return out;
  }

 private:
  bool trusted_;  // a root others may write is not read (the commands refuse it too)
};

bool IsLetterPlaceholder(const std::string& p, bool withColon) {
  return p.size() == (withColon ? 2u : 1u) && std::isupper(static_cast<unsigned char>(p[0])) &&
         (!withColon || p[1] == ':');
}

// The candidates of one placeholder of the synopsis.
void Expand(const std::string& placeholder, Machine& machine, std::vector<std::string>* out) {
  const std::vector<std::string> pieces = Split(placeholder, '|');
  auto add = [out](const std::vector<std::string>& more) { out->insert(out->end(), more.begin(), more.end()); };
  for (const auto& piece : pieces) {
    if (piece == "N") add(machine.Disks());
    else if (piece == "DISK:START") add(machine.Partitions());
    else if (piece == "ALIAS") add(machine.Aliases());
    else if (IsLetterPlaceholder(piece, true)) add(machine.Letters(true));
    else if (IsLetterPlaceholder(piece, false)) add(machine.Letters(false));
    else if (pieces.size() > 1 && piece != "DISK:#N" && !piece.empty() &&
             std::all_of(piece.begin(), piece.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; }))
      out->push_back(piece);  // one of the words an alternation offers
  }
}

std::vector<std::string> Candidates(std::vector<std::string> words, const std::string& current) {
  std::vector<std::string> out;
  // The options before the command, as main takes them; --root names the root to read.
  size_t i = 0;
  while (i < words.size()) {
    if (words[i] == "--quiet") {
      ++i;
    } else if (words[i] == "--root") {
      if (i + 1 == words.size()) return out;  // the folder: the shell's own file completion
      setenv("KELVARA_ROOT", words[i + 1].c_str(), 1);
      i += 2;
    } else if (words[i].rfind("--root=", 0) == 0) {
      setenv("KELVARA_ROOT", words[i].substr(7).c_str(), 1);
      ++i;
    } else {
      break;
    }
  }
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
  const bool option = current.rfind("-", 0) == 0;
  if (words.empty()) {
    if (option) return {"--help", "--version", "--root", "--quiet"};
    for (const auto& c : Commands()) out.push_back(c.name);
    return out;
  }
  const Command* command = FindCommand(words[0]);
  if (!command) return out;
  size_t commandWords = 1;
  std::string subcommand;
  if (!command->subcommands.empty()) {
    if (words.size() == 1) {
      if (option) return {"--help"};
      for (const auto& s : command->subcommands) out.push_back(s.name);
      return out;
    }
    subcommand = words[1];
    if (!command->FindSubcommand(subcommand)) return out;
    commandWords = 2;
  }
  const Synopsis synopsis = ReadSynopsis(command->UsageText(subcommand), commandWords);
  const std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(commandWords), words.end());
  if (option) {
    for (const auto& o : synopsis.options)
      if (std::find(args.begin(), args.end(), o) == args.end()) out.push_back(o);
    out.push_back("--help");
    return out;
  }
  Machine machine;
  if (!args.empty())
    if (auto value = synopsis.valueOf.find(args.back()); value != synopsis.valueOf.end()) {
      Expand(value->second, machine, &out);
      return out;
    }
  size_t position = 0;
  for (size_t k = 0; k < args.size(); ++k) {
    if (args[k].rfind("-", 0) == 0) {
      if (synopsis.valueOf.count(args[k])) ++k;
      continue;
    }
    ++position;
  }
  if (position < synopsis.positionals.size())
    for (const auto& placeholder : synopsis.positionals[position]) Expand(placeholder, machine, &out);
  return out;
}

}  // namespace

int PrintCompletions(const std::vector<std::string>& input) {
  std::vector<std::string> words = input;
  if (!words.empty() && words[0] == "--") words.erase(words.begin());
  const std::string current = words.empty() ? std::string() : words.back();
  if (!words.empty()) words.pop_back();
  std::set<std::string> printed;
  for (const auto& candidate : Candidates(words, current)) {
    if (candidate.rfind(current, 0) != 0 || !printed.insert(candidate).second) continue;
    if (std::any_of(candidate.begin(), candidate.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; })) continue;
    std::cout << candidate << "\n";
  }
  return kExitOk;
}

}  // namespace kelvara::cli
