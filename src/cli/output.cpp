/*
 * Turns the outcome of a command into text or JSON and into the exit code the command returns.
 * Fail, FailWith and FailDriver each work out a reason and end in Report, while FailUsage and Warn
 * write their own output. Two file-wide flags choose the form, so they must be set before the
 * first message for the choice to hold. JSON goes to standard output; plain failures, warnings and
 * progress go to standard error, which keeps a piped result readable by a script. Tables are
 * padded by terminal columns, not bytes, through DisplayWidth.
 */
#include "cli/output.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "driverctl/driver_protocol.h"

namespace kelvara::cli {

namespace {
// Read at the moment of printing, not stored with a message; FailAfterReport relies on this when
// it flips the flag around one call.
bool gJson = false;
bool gQuiet = false;

// Decides the suffix after the text and the JSON codeKind; kNone prints no number and leaves
// codeKind out.
enum class CodeKind { kNone, kWindows, kDriver };

// What failed, then why. A what that ends with a drive letter ("cannot log out D:") has its own
// colon, and the reason follows it after a space.
std::string WhatAndWhy(const std::string& what, const std::string& why) {
  // Without a reason the text stands alone, so no colon is left dangling.
  if (why.empty()) return what;
  return what + (what.ends_with(':') ? " " : ": ") + why;
}

// The one writer of a failure, in both forms.
int Report(const std::string& what, const std::string& message, CodeKind kind, int64_t code) {
  std::string text = WhatAndWhy(what, message);
  if (kind == CodeKind::kWindows) text += " (error " + std::to_string(code) + ")";
  if (kind == CodeKind::kDriver) text += " (driver result " + std::to_string(code) + ")";
  if (gJson) {
    // The error text already carries its "(error N)" suffix, so a script that shows only that
    // field loses nothing; code repeats the number for comparison.
    nlohmann::ordered_json j = {{"error", text}, {"code", kind == CodeKind::kNone ? 0 : code}};
    if (kind == CodeKind::kDriver) j["codeKind"] = "driver result";
    if (kind == CodeKind::kWindows) j["codeKind"] = "windows error";
    // An indent of -1 keeps the document on one line. The replace handler matters because dump
    // throws on invalid UTF-8 by default, and a failure message may hold a name in another
    // encoding.
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  } else {
    std::cerr << "kelvaractl: " << text << std::endl;
  }
  return kExitFailed;
}

// Joins both texts with one space, or returns whichever is not empty; code 0 skips the system
// lookup.
std::string WithSystemText(std::string message, WinError code) {
  std::string system = code ? SystemErrorText(code) : std::string();
  if (system.empty()) return message;
  return message.empty() ? system : message + " " + system;
}
}  // namespace

void SetJsonOutput(bool json) { gJson = json; }
bool JsonOutput() { return gJson; }
void SetQuiet(bool quiet) { gQuiet = quiet; }

int Fail(const std::string& what, WinError code) { return FailWith(what, "", code); }

int FailWith(const std::string& what, const std::string& systemMessage, WinError code) {
  return Report(what, WithSystemText(systemMessage, code), code ? CodeKind::kWindows : CodeKind::kNone, code);
}

// Turns JSON off around the call so that Report takes its standard error branch, then puts the
// earlier setting back.
int FailAfterReport(const std::string& what, WinError code) {
  const bool json = gJson;
  gJson = false;
  Fail(what, code);
  gJson = json;
  return kExitFailed;
}

// The meaning is the reason when there is no system message, and moves into parentheses after what
// failed when there is one. For an unknown code the meaning is empty and drops out, but the number
// is still printed.
int FailDriver(const std::string& what, int32_t result, const std::string& systemMessage) {
  const std::string meaning = DriverResultMeaning(result);
  if (systemMessage.empty()) return Report(what, meaning, CodeKind::kDriver, result);
  return Report(meaning.empty() ? what : what + " (" + meaning + ")", systemMessage, CodeKind::kDriver, result);
}

// Bypasses Report because the JSON needs the usage mark and the exit code is kExitUsage, which
// lets a script tell a mistyped command from a failed operation.
int FailUsage(const std::string& command, const std::string& message, const std::string& usage) {
  // A script that asked for JSON gets it; the person who typed the command still sees the usage.
  if (gJson)
    std::cout << nlohmann::ordered_json{{"error", command + ": " + message}, {"code", 0}, {"usage", true}}.dump(
                     -1, ' ', false, nlohmann::json::error_handler_t::replace)
              << std::endl;
  std::cerr << "kelvaractl " << command << ": " << message << "\n\n" << usage;
  return kExitUsage;
}

// Ignores --quiet as well, and returns nothing because the command goes on.
void Warn(const std::string& what, WinError code) {
  std::string text = WhatAndWhy(what, WithSystemText("", code));
  if (code) text += " (error " + std::to_string(code) + ")";
  std::cerr << "kelvaractl: " << text << std::endl;
}

std::string DriverResultMeaning(int32_t result) {
  using namespace driver;
  switch (result) {
    case kResultBadKeyBlock: return "the driver refused the key block";
    case kResultRequestFailed: return "the driver did not carry out the request";
    case kResultNoMemory: return "the driver ran out of memory";
    case kResultNoDevice: return "the driver does not answer, or no drive letter is free";
    case kResultBusy: return "the volume is in use";
    case kResultSeekFailed: return "the disk could not be read at the volume's place";
    case kResultWrongVersion: return "the driver's version does not match the library's";
    case kResultAlreadyMounted: return "the volume is logged in already";
    case kResultMissingArgument: return "the request lacks an argument";
    case kResultNotBound: return "the driver-control libraries are not loaded";
    case kResultBadCipher: return "the cipher is not served by this driver, or the disk is in use";
    case kResultDiskFailed: return "the disk failed";
    default: return "";
  }
}

std::string JsonQuoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Checks only the quiet flag, not JSON mode, so a command whose output must be a single JSON
// document has to skip this call itself.
void Done(const std::string& line) {
  if (!gQuiet) std::cout << line << "\n";
}

Progress::Progress(std::string what) : what_(std::move(what)) {
  shown_ = isatty(STDERR_FILENO) == 1;
  if (shown_) std::cerr << what_ << "…" << std::flush;
}

void Progress::Update(uint64_t done, uint64_t total) {
  // A total of zero would divide by zero below.
  if (!shown_ || total == 0) return;
  const int percent = static_cast<int>(done * 100 / total);
  // Repaints only when the whole percent changes, so frequent calls stay cheap. percent_ starts at
  // -1, which lets 0 % be drawn.
  if (percent == percent_) return;
  percent_ = percent;
  // The carriage return goes back to the first column and the escape sequence erases the rest of
  // the line, so a shorter text leaves no remains.
  std::cerr << "\r\033[K" << what_ << ": " << percent << " %" << std::flush;
}

// Clearing shown_ makes a second call, such as the destructor's, print nothing, and silences later
// updates.
void Progress::Finish() {
  if (shown_) std::cerr << "\r\033[K" << std::flush;
  shown_ = false;
}

size_t DisplayWidth(std::string_view utf8) {
  // Ranges of East Asian Wide and Fullwidth characters, and the zero-width marks among them.
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kWide[] = {{0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF},
                                    {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xA960, 0xA97F}, {0xAC00, 0xD7A3},
                                    {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},
                                    {0x1F300, 0x1F64F}, {0x20000, 0x3FFFD}};
  static constexpr Range kZero[] = {{0x0300, 0x036F}, {0x1160, 0x11FF}, {0x200B, 0x200F}, {0x20D0, 0x20FF},
                                    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}};
  auto in = [](char32_t c, const auto& ranges) {
    return std::any_of(std::begin(ranges), std::end(ranges), [c](const Range& r) { return c >= r.first && c <= r.last; });
  };
  size_t width = 0;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Keeps the payload bits of the lead byte. For 한 (ED 95 9C) the length is 3 and the mask 0x0F,
    // giving 0xD, then 0x355, then 0xD55C, which lies in the Hangul range and counts two.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    // The size check stops a sequence cut off at the end of the text from being read past it.
    for (size_t k = 1; k < length && i + k < utf8.size(); ++k) c = c << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += length;
    if (c < 0x20 || in(c, kZero)) continue;
    width += in(c, kWide) ? 2 : 1;
  }
  return width;
}

void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(header.size());
  for (size_t i = 0; i < header.size(); ++i) widths[i] = DisplayWidth(header[i]);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The last cell gets no padding, so lines carry no trailing spaces. In a column 5 wide, 한
      // takes 2 and is followed by 3 + 2 = 5 spaces.
      if (i + 1 < row.size()) line += std::string(widths[i] - std::min(widths[i], DisplayWidth(row[i])) + 2, ' ');
    }
    std::cout << line << "\n";
  };
  print(header);
  for (const auto& row : rows) print(row);
}

}  // namespace kelvara::cli
