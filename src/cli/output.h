// How kelvaractl speaks: one shape for every failure, one JSON form of it for scripts, one line for
// a success that would otherwise be silent, and tables aligned by what a terminal shows.
//
// A failure reads "kelvaractl: <what failed>: <Korean system message> (error N)". The part before
// the colon is ours, in English; the Korean text is the system's (the catalogue's message, the
// Windows error text) and stands as it is, without a second, English copy. A driver-control result
// code is not a Windows error code, so it says "(driver result N)" after its meaning.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_error.h"

namespace kelvara::cli {

// Set once by main from the command line: --json (failures become JSON on standard output) and
// --quiet (no success line).
void SetJsonOutput(bool json);
bool JsonOutput();
void SetQuiet(bool quiet);

// Prints the failure; returns kExitFailed (1). code 0: no code, no system text.
int Fail(const std::string& what, WinError code = ERROR_SUCCESS);
// The same with the system's own message (a catalogue text) after what failed.
int FailWith(const std::string& what, const std::string& systemMessage, WinError code = ERROR_SUCCESS);
// A driver-control operation's result code, with its meaning: "<what>: <meaning> (driver result
// N)", or with the system's message "<what> (<meaning>): <message> (driver result N)".
int FailDriver(const std::string& what, int32_t result, const std::string& systemMessage = "");
// A failure found after the command printed its report, which tells it in JSON already: the
// line goes to standard error, never as a second JSON document.
int FailAfterReport(const std::string& what, WinError code = ERROR_SUCCESS);
// A usage error: the message and the command's usage on standard error (with --json also the
// message as JSON on standard output).
// Returns kExitUsage (2).
int FailUsage(const std::string& command, const std::string& message, const std::string& usage);
// A problem that does not end the command, in the failure's shape (never JSON).
void Warn(const std::string& what, WinError code = ERROR_SUCCESS);
// What a driver-control result code means, in English ("" for an unknown code).
std::string DriverResultMeaning(int32_t result);

// A JSON string of the text (invalid UTF-8 replaced), for output written by hand.
std::string JsonQuoted(std::string_view text);

// The one line that tells a success, on standard output unless --quiet.
void Done(const std::string& line);

// A progress line for long work, on standard error when it is a terminal, nothing on a pipe:
// "exporting 0:1048576: 42 %", rewritten in place and cleared when the work ends.
class Progress {
 public:
  explicit Progress(std::string what);
  ~Progress() { Finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Update(uint64_t done, uint64_t total);
  void Finish();

 private:
  std::string what_;
  bool shown_ = false;
  int percent_ = -1;
};

// Columns a terminal gives the UTF-8 text: East Asian wide characters (Hangul, CJK, full-width
// forms) count two, combining marks none.
size_t DisplayWidth(std::string_view utf8);
// Rows as a left-aligned table under the header, columns two spaces apart, by display width.
void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

}  // namespace kelvara::cli
