// kelvaractl reg query|add|delete: the machine's registry hive, with the syntax and output of the
// Windows reg command, so administrators and scripts can inspect and set every setting.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/cli.h"
#include "platform/registry_hive.h"
#include "platform/registry_store.h"

namespace kelvara::cli {
namespace {

// Reads and edits registry keys and values from the command line. Run picks Query, Add or Delete;
// each takes its switches, then the single key path, and checks syntax before it opens the hive,
// so a usage error never touches stored data. EncodeData turns typed text into stored bytes and
// DataText turns stored bytes back into text, so a change to one format usually needs the other
// changed too. Results go to standard output, questions and errors to standard error. Bad syntax
// throws UsageError, while a failed operation returns an exit code.
const char* kQueryUsage = "usage: kelvaractl reg query KEY [/v NAME]\n  KEY is HKLM\\... or HKEY_LOCAL_MACHINE\\... (HKCU likewise).\n";
const char* kAddUsage =
    "usage: kelvaractl reg add KEY [/v NAME] [/t REG_SZ|REG_DWORD|REG_BINARY|REG_MULTI_SZ|REG_QWORD|REG_EXPAND_SZ]\n"
    "                              [/s SEPARATOR] [/d DATA] [/f]\n"
    "  KEY is HKLM\\... or HKEY_LOCAL_MACHINE\\... (HKCU likewise).\n";
const char* kDeleteUsage = "usage: kelvaractl reg delete KEY [/v NAME] [/f]\n  KEY is HKLM\\... or HKEY_LOCAL_MACHINE\\... (HKCU likewise).\n";

constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.";
constexpr const char* kDone = "The operation completed successfully.";

struct TypeName {
  uint32_t type;
  const char* name;
};
// Serves both directions, printing in TypeText and parsing in ParseType. A type added here also
// needs a case in EncodeData, or add rejects it as unsupported; DataText would show it as hex.
constexpr TypeName kTypes[] = {{REG_SZ, "REG_SZ"},         {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
                               {REG_DWORD, "REG_DWORD"},   {REG_MULTI_SZ, "REG_MULTI_SZ"},   {REG_QWORD, "REG_QWORD"},
                               {REG_NONE, "REG_NONE"}};

// A type outside the table still prints, with its decimal number: 8 becomes REG_UNKNOWN(8).
std::string TypeText(uint32_t type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  return "REG_UNKNOWN(" + std::to_string(type) + ")";
}

// Uppercases its own copy, so reg_dword matches too. *type is written only on a match.
bool ParseType(std::string text, uint32_t* type) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& t : kTypes)
    if (text == t.name) return *type = t.type, true;
  return false;
}

// Two uppercase digits per byte without separators: bytes 0A FF give 0AFF, a form EncodeData takes
// back for REG_BINARY.
std::string Hex(const std::vector<uint8_t>& data) {
  std::string out;
  char b[3];
  for (uint8_t byte : data) snprintf(b, sizeof b, "%02X", byte), out += b;
  return out;
}

// Never fails: a number whose stored length is not 4 or 8 bytes, as its type requires, is shown as
// plain hex instead.
std::string DataText(uint32_t type, const std::vector<uint8_t>& data) {
  auto text = [&](size_t from, size_t to) { return std::string(data.begin() + from, data.begin() + to); };
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // Stops at the first zero byte or at the end of the data, so a value stored without a
      // terminator is still shown whole.
      size_t end = 0;
      while (end < data.size() && data[end]) ++end;
      return text(0, end);
    }
    case REG_DWORD:
      if (data.size() == 4) {
        // Stored low byte first: 10 27 00 00 prints as 0x2710. The top byte is widened to unsigned
        // before the shift, so it does not land in the sign bit of an int.
        uint32_t v = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
        char b[16];
        snprintf(b, sizeof b, "0x%x", v);
        return b;
      }
      return Hex(data);
    case REG_QWORD:
      if (data.size() == 8) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | data[i];
        char b[24];
        snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
        return b;
      }
      return Hex(data);
    case REG_MULTI_SZ: {
      std::string out;
      size_t start = 0;
      // For the bytes a 0 b 0 0, the zeros at 1 and 3 close "a" and "b"; the zero at 4 equals
      // start and ends the list.
      for (size_t i = 0; i < data.size(); ++i) {
        if (data[i]) continue;
        if (i == start) break;  // the empty string ends the list
        // This is a visible backslash and 0, not a zero byte; EncodeData splits on the same two
        // characters when no /s is given.
        if (!out.empty()) out += "\\0";
        out += text(start, i);
        start = i + 1;
      }
      return out;
    }
    default:
      return Hex(data);
  }
}

// Turns the command line's /d text into the stored bytes; false when it does not fit the type.
bool EncodeData(uint32_t type, const std::string& data, const std::string& separator, std::vector<uint8_t>* out,
                std::string* why) {
  // On failure *out may already hold part of the data, as with binary 12zz, so callers must not
  // use it after false.
  out->clear();
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      out->assign(data.begin(), data.end());
      out->push_back(0);
      return true;
    case REG_DWORD:
    case REG_QWORD: {
      const std::string text = data.empty() ? "0" : data;
      bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
      const std::string digits = hex ? text.substr(2) : text;
      // Sixteen hex digits fill 64 bits exactly. Twenty decimal digits can still exceed them,
      // which the loop checks. Leading zeros count towards the limit.
      if (digits.empty() || digits.size() > (hex ? 16u : 20u)) return *why = "bad number", false;
      unsigned long long v = 0;
      for (char c : digits) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : hex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                       : -1;
        if (d < 0) return *why = "bad number '" + text + "'", false;
        unsigned long long next = v * (hex ? 16 : 10) + d;
        // Detects wraparound by dividing back. For 18446744073709551616 the last step has v =
        // 1844674407370955161 and next wraps to 0; 0 / 10 is not v, so the number is refused.
        if (next / (hex ? 16 : 10) != v && v) return *why = "number too large", false;
        v = next;
      }
      // Without this test 4294967296 would be cut to its low four bytes and stored as 0.
      if (type == REG_DWORD && v > 0xffffffffull) return *why = "a REG_DWORD holds at most 0xffffffff", false;
      // Low byte first, as DataText reads it: 258 as a REG_DWORD becomes 02 01 00 00.
      for (int i = 0; i < (type == REG_DWORD ? 4 : 8); ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
      return true;
    }
    case REG_BINARY:
    case REG_NONE: {
      // Empty data passes and yields a value of zero bytes.
      if (data.size() % 2) return *why = "binary data needs an even number of hex digits", false;
      for (size_t i = 0; i < data.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(data[i])) || !std::isxdigit(static_cast<unsigned char>(data[i + 1])))
          return *why = "binary data must be hex digits", false;
        out->push_back(static_cast<uint8_t>(std::stoul(data.substr(i, 2), nullptr, 16)));
      }
      return true;
    }
    case REG_MULTI_SZ: {
      std::string sep = separator.empty() ? "\\0" : separator;
      size_t pos = 0;
      // data does not change in the loop, so the condition only lets empty input skip it; the
      // break after the last part ends it. With the default separator a\0b becomes a 0 b 0, plus
      // the closing zero below.
      while (!data.empty()) {
        size_t next = data.find(sep, pos);
        std::string part = data.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        // An empty part would read back as the end of the list and hide what follows. A trailing
        // separator leaves such a part, so it is refused too.
        if (part.empty()) return *why = "empty strings are not allowed in REG_MULTI_SZ", false;
        out->insert(out->end(), part.begin(), part.end());
        out->push_back(0);
        if (next == std::string::npos) break;
        pos = next + sep.size();
      }
      out->push_back(0);
      return true;
    }
  }
  return *why = "unsupported type", false;
}

// Callers return any nonzero result as their exit code, so success has to be zero.
int OpenHive(std::shared_ptr<RegistryHive>* hive) {
  if (WinError err = RegistryHive::OpenMachine(hive))
    return Fail("ERROR: the registry hive cannot be opened", err);
  return kExitOk;
}

// With no terminal and no /f the answer is no, so a script fails instead of waiting for input. End
// of input, or anything but the four accepted spellings, also means no.
bool AskYesNo(const std::string& question, bool force) {
  if (force) return true;
  if (!isatty(STDIN_FILENO)) {
    std::cerr << question << " — no terminal to answer; pass /f\n";
    return false;
  }
  std::cerr << question << " " << std::flush;
  std::string answer;
  return std::getline(std::cin, answer) && (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes");
}

void PrintValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
  std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << TypeText(type) << "    "
            << DataText(type, data) << "\n";
}

int Query(Args& args) {
  auto name = args.Switch("/v");
  auto pos = args.Finish(1, 1);
  RegRoot root;
  std::string subkey;
  if (!ParseRegPath(pos[0], &root, &subkey)) throw UsageError{"ERROR: Invalid key name."};
  std::shared_ptr<RegistryHive> hive;
  if (int rc = OpenHive(&hive)) return rc;
  // Checked first so that a missing key is an error and not an empty listing. The comma expression
  // prints the message, then returns kExitFailed.
  if (!hive->KeyExists(root, subkey)) return std::cerr << kNotFound << "\n", kExitFailed;
  // The root itself may be queried; its subkey is empty and gets no trailing backslash.
  std::string keyText = std::string(RegRootName(root)) + (subkey.empty() ? "" : "\\" + subkey);
  if (name) {
    uint32_t type;
    std::vector<uint8_t> data;
    if (hive->QueryValue(root, subkey, *name, &type, &data) != ERROR_SUCCESS)
      return std::cerr << kNotFound << "\n", kExitFailed;
    std::cout << "\n" << keyText << "\n";
    PrintValue(*name, type, data);
    std::cout << "\n";
    return kExitOk;
  }
  std::cout << "\n" << keyText << "\n";
  std::string valueName;
  uint32_t type;
  std::vector<uint8_t> data;
  // Any result other than success ends the listing, so a read error looks the same as the last
  // value.
  for (uint32_t i = 0; hive->EnumValue(root, subkey, i, &valueName, &type, &data) == ERROR_SUCCESS; ++i)
    PrintValue(valueName, type, data);
  std::cout << "\n";
  std::string child;
  // Only direct children are listed, each as a full path that can be given to query again.
  for (uint32_t i = 0; hive->EnumKey(root, subkey, i, &child) == ERROR_SUCCESS; ++i) std::cout << keyText << "\\" << child << "\n";
  return kExitOk;
}

// Without /v only the key is created: /t is still checked, but /d is ignored.
int Add(Args& args) {
  auto name = args.Switch("/v");
  auto typeText = args.Switch("/t");
  auto data = args.Switch("/d");
  auto separator = args.Switch("/s");
  bool force = args.SwitchFlag("/f");
  auto pos = args.Finish(1, 1);
  RegRoot root;
  std::string subkey;
  if (!ParseRegPath(pos[0], &root, &subkey) || subkey.empty()) throw UsageError{"ERROR: Invalid key name."};
  uint32_t type = REG_SZ;
  if (typeText && !ParseType(*typeText, &type)) throw UsageError{"ERROR: Invalid type '" + *typeText + "'."};
  std::vector<uint8_t> bytes;
  std::string why;
  // Encoded before the hive is opened, so bad data cannot leave a newly created key behind.
  if (name && !EncodeData(type, data.value_or(""), separator.value_or(""), &bytes, &why))
    throw UsageError{"ERROR: " + why};
  std::shared_ptr<RegistryHive> hive;
  if (int rc = OpenHive(&hive)) return rc;
  if (WinError err = hive->CreateKey(root, subkey)) return Fail("ERROR: cannot create the key", err);
  if (name) {
    // The null outputs ask only whether the value exists; the question is put only when it does.
    if (hive->QueryValue(root, subkey, *name, nullptr, nullptr) == ERROR_SUCCESS &&
        !AskYesNo("Value " + *name + " exists, overwrite(Yes/No)?", force))
      return std::cerr << "The operation was cancelled by the user.\n", kExitFailed;
    if (WinError err = hive->SetValue(root, subkey, *name, type, bytes.data(), bytes.size()))
      return Fail("ERROR: cannot set the value", err);
  }
  std::cout << kDone << "\n";
  return kExitOk;
}

int Delete(Args& args) {
  auto name = args.Switch("/v");
  bool force = args.SwitchFlag("/f");
  auto pos = args.Finish(1, 1);
  RegRoot root;
  std::string subkey;
  if (!ParseRegPath(pos[0], &root, &subkey) || subkey.empty()) throw UsageError{"ERROR: Invalid key name."};
  std::shared_ptr<RegistryHive> hive;
  if (int rc = OpenHive(&hive)) return rc;
  // Existence is tested before the question, so nobody is asked to confirm deleting something
  // absent.
  if (!hive->KeyExists(root, subkey)) return std::cerr << kNotFound << "\n", kExitFailed;
  if (name) {
    if (hive->QueryValue(root, subkey, *name, nullptr, nullptr) != ERROR_SUCCESS)
      return std::cerr << kNotFound << "\n", kExitFailed;
    if (!AskYesNo("Permanently delete the registry value " + *name + " (Yes/No)?", force))
      return std::cerr << "The operation was cancelled by the user.\n", kExitFailed;
    if (WinError err = hive->DeleteValue(root, subkey, *name)) return Fail("ERROR: cannot delete the value", err);
  } else {
    if (!AskYesNo("Permanently delete the registry key " + pos[0] + " (Yes/No)?", force))
      return std::cerr << "The operation was cancelled by the user.\n", kExitFailed;
    // DeleteKeyTree reports only success or failure here, so every failure is shown as access
    // denied.
    if (!RegistryStore().DeleteKeyTree(root, subkey)) return Fail("ERROR: cannot delete the key", ERROR_ACCESS_DENIED);
  }
  std::cout << kDone << "\n";
  return kExitOk;
}

int Run(Args& args) {
  std::string sub = args.Subcommand();
  for (auto& c : sub) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (sub == "query") return Query(args);
  if (sub == "add") return Add(args);
  if (sub == "delete") return Delete(args);
  throw UsageError{"unknown subcommand '" + sub + "'"};
}

}  // namespace

// Registers the command during static initialization. The usage pointers are set from literals,
// which happens before any constructor runs, so they are valid here.
static CommandRegistrar registrar{{"reg", "query and edit the registry hive (Windows reg syntax)", "", Run,
                                    {{"query", kQueryUsage}, {"add", kAddUsage}, {"delete", kDeleteUsage}}}};

}  // namespace kelvara::cli
