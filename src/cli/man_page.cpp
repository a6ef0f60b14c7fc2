// kelvaractl's manual page, written by the tool itself at build time from the texts its help
// prints: the top-level usage and options, and each registered command's summary and usage (every
// subcommand's), so that the page and `--help` never disagree. The roff is plain ASCII: anything
// else is a \[uXXXX] escape, which groff and man render without a preprocessor.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "cli/cli.h"
#include "install/installation.h"
#include "platform/file_version.h"

namespace kelvara::cli {
namespace {

// One line of text as roff: escapes for the characters roff reads itself, a \& before a leading
// control character, UTF-8 as Unicode escapes.
std::string RoffLine(std::string_view line) {
  std::string out;
  if (!line.empty() && (line[0] == '.' || line[0] == '\'')) out = "\\&";
  for (size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\e"; break;
        case '-': out += "\\-"; break;
        case '\'': out += "\\(aq"; break;
        case '`': out += "\\(ga"; break;
        case '^': out += "\\(ha"; break;
        case '~': out += "\\(ti"; break;
        default:
          if (c >= 0x20 || c == '\t') out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    char32_t code = length == 1 ? 0xFFFD : c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k)
      code = i + k < line.size() ? code << 6 | (static_cast<unsigned char>(line[i + k]) & 0x3F) : 0xFFFD;
    i += length;
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\[u%04X]", static_cast<unsigned>(code));
    out += escape;
  }
  return out;
}

// Text of several lines as roff lines.
std::string Roff(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out += RoffLine(line) + "\n";
  return out;
}

std::string ManPage() {
  FileVersion version;
  const std::string versionText =
      ReadFileVersion(install::RunningProgramFile(), &version) ? " " + version.ToString() : std::string();
  std::string page = ".TH KELVARACTL 1 \"\" \"Kelvara" + versionText + "\" \"User Commands\"\n";
  page += ".SH NAME\nkelvaractl \\- " + RoffLine(kToolSummary) + "\n";
  page += ".SH SYNOPSIS\n.nf\n" + Roff(kToolUsage) + ".fi\n";
  page += ".SH DESCRIPTION\n" + Roff(kToolOptionsText);
  page += ".PP\n" + RoffLine("'kelvaractl COMMAND --help' shows the usage of one command, as below.") + "\n";
  page += ".SH COMMANDS\n";
  for (const auto& c : Commands()) {
    page += ".SS " + RoffLine(c.name) + "\n" + RoffLine(c.summary) + ".\n.PP\n.nf\n" + Roff(c.UsageText()) + ".fi\n";
  }
  page += ".SH EXIT STATUS\n0 success; 1 the operation failed (the message says why, with the error or driver result\n"
          "code where there is one); 2 usage error.\n";
  page += ".SH ENVIRONMENT\n.TP\n.B KELVARA_ROOT\nThe machine root when \\-\\-root is not given.\n";
  return page;
}

}  // namespace

int WriteManPage(const std::string& file) {
  const std::string page = ManPage();
  if (file.empty()) {
    std::cout << page;
    return std::cout.flush() ? kExitOk : kExitFailed;
  }
  // Through a temporary file and a rename: the build never installs half a page.
  const std::string temporary = file + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("cannot write " + temporary, WinErrorFromErrno(errno));
  bool ok = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return Fail("cannot write " + file, WinErrorFromErrno(err));
  }
  return kExitOk;
}

}  // namespace kelvara::cli
