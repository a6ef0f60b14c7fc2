// kelvaractl web update|public-ip|time: the web services headless — the update check (and, with
// --apply, the signed update), this PC's public address, and the server-checked clock.
#include <cstdio>
#include <iostream>

#include "cli/cli.h"
#include "platform/installation_settings.h"
#include "web/web_service.h"

namespace kelvara::cli {
namespace {

// Completion reads this text too: ReadSynopsis skips "usage:", the program name and the two
// command words, then offers --apply and --json. A new flag has to appear on the synopsis line to
// be completed; the indented prose is passed over because it neither starts with the program name
// nor looks like a continuation.
const char* kUpdateUsage =
    "usage: kelvaractl web update [--apply] [--json]\n"
    "  Asks the web service for a version newer than this build; --apply downloads it, verifies\n"
    "  its signature against the publisher key, puts it in place of the program file (AppPath)\n"
    "  and starts it.\n";
const char* kPublicIpUsage = "usage: kelvaractl web public-ip [--json]\n  This PC's address as the web service sees it.\n";
const char* kTimeUsage =
    "usage: kelvaractl web time [--json]\n"
    "  The current time as the web service gives it (the local clock when it cannot).\n";

std::string ServiceName() {
  return installation::WebHost() + ":" + std::to_string(installation::WebPort());
}

// Works in stages, each ending the run early: probe, query, report, and only with --apply the
// launch. With --apply the output is plain text even if --json is given.
int Update(Args& args) {
  bool apply = args.Flag("--apply");
  bool json = args.Flag("--json");
  args.Finish(0, 0);
  if (!web::ProbeWebService())
    return Fail("the web service cannot be reached (probe " + installation::WebProbeAddress() + ":" +
                std::to_string(installation::WebPort()) + ")", ERROR_NOT_READY);
  std::string url = web::CheckForUpdate();
  // Checked before url is interpreted, since an empty url alone would otherwise be reported as "no
  // update" when the service had stopped answering.
  if (!web::IsWebServiceReachable()) return Fail("no answer from the web service at " + ServiceName(), ERROR_NOT_READY);
  if (json && !apply) {
    std::cout << "{\"build\":" << web::kProgramVersion << ",\"update\":" << (url.empty() ? "null" : JsonQuoted(url))
              << "}\n";
    return kExitOk;
  }
  if (url.empty()) {
    std::cout << "no update: build " << web::kProgramVersion << " is current\n";
    return kExitOk;
  }
  std::cout << "update available: " << url << "\n";
  if (!apply) return kExitOk;
  if (!web::LaunchUpdate(url, web::UpdateLaunch{}))
    return Fail("the update was not installed (no AppPath, download failed or signature refused)");
  std::cout << "the new version was verified, put in place and started\n";
  return kExitOk;
}

int PublicIp(Args& args) {
  bool json = args.Flag("--json");
  args.Finish(0, 0);
  web::PublicAddress result = web::QueryPublicAddress();
  if (json) {
    std::cout << "{\"ok\":" << (result.ok ? "true" : "false") << ",\"address\":" << JsonQuoted(result.address)
              << ",\"text\":" << JsonQuoted(result.text) << "}\n";
    // The JSON object is printed on failure as well, with "ok":false, so a script gets both a
    // parsable answer and a failing exit code.
    return result.ok ? kExitOk : kExitFailed;
  }
  if (!result.ok) return Fail(result.text.empty() ? "the web service gave an empty answer" : result.text);
  std::cout << result.text << "\n";
  return kExitOk;
}

int Time(Args& args) {
  bool json = args.Flag("--json");
  args.Finish(0, 0);
  // The result is dropped on purpose: an unreachable service is no error here, the local clock is
  // printed and the command still succeeds.
  web::ProbeWebService();  // the server is only asked when it is reachable
  web::TimeOrigin origin;
  SystemTime t = web::GetTrustedTime(&origin);
  char text[48];
  // Zero padding keeps the fields at fixed width, so March 5th, 9:07:02 gives "03-05 09:07:02"
  // after the year.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  const char* from = origin == web::TimeOrigin::Local ? "local" : "server";
  if (json) std::cout << "{\"time\":\"" << text << "\",\"origin\":\"" << from << "\"}\n";
  else std::cout << text << (origin == web::TimeOrigin::Local ? " (local clock)" : " (web service)") << "\n";
  return kExitOk;
}

int Run(Args& args) {
  std::string sub = args.Subcommand();
  if (sub == "update") return Update(args);
  if (sub == "public-ip") return PublicIp(args);
  if (sub == "time") return Time(args);
  throw UsageError{"unknown subcommand '" + sub + "'"};
}

}  // namespace

// Constructed during static initialisation, which enters the command in the registry. The
// subcommand names here must match the strings Run compares, as help and completion use this table
// while dispatch uses Run.
static CommandRegistrar registrar{{"web", "update check, public address and server time", "", Run,
                                    {{"update", kUpdateUsage}, {"public-ip", kPublicIpUsage}, {"time", kTimeUsage}}}};

}  // namespace kelvara::cli
