// kelvaractl shrink: the headless form of the shrink command, on the same code as the shrink
// library: how far a lettered NTFS volume can shrink, and shrinking it by a number of MB so that
// the space behind it becomes unallocated.
#include <algorithm>
#include <cctype>
#include <iostream>

#include "cli/cli.h"
#include "platform/mount_manager.h"
#include "shrink/volume_shrink.h"

namespace kelvara::cli {
namespace {

const char* kShrinkUsage =
    "usage: kelvaractl shrink X: --query [--json]\n"
    "       kelvaractl shrink X: --by SIZE [--yes]\n"
    "  --query  how many MB the NTFS volume of drive X: can give up at its end\n"
    "  --by     shrink it by SIZE (a plain number is MB; K/M/G/T suffixes, whole MB), at most\n"
    "           by the maximum; the volume is dismounted meanwhile and mounted again after\n";

constexpr uint64_t kMiB = uint64_t{1} << 20;

uint64_t ParseMegabytes(const std::string& text) {
  bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
  if (plain) {
    if (text.size() > 13) throw UsageError{"size '" + text + "' is too large"};
    return std::stoull(text);
  }
  uint64_t bytes = ParseSize(text);
  if (bytes % kMiB) throw UsageError{"size '" + text + "' is not a whole number of MB"};
  return bytes / kMiB;
}

// The outcome of a call that did not find a volume or did not succeed, as kelvaractl reports it.
int Report(char letter, const shrink::ShrinkOutcome& o) {
  std::string what = o.detail.empty() ? std::string("drive ") + letter + ": cannot be shrunk" : o.detail;
  if (o.stage != kShrinkStageNone) what += " (stage " + std::to_string(o.stage) + ")";
  return Fail(what, o.error);
}

std::string Json(char letter, const shrink::ShrinkOutcome& o) {
  return std::string("{\"letter\":\"") + letter + "\",\"volumeMB\":" + std::to_string(o.volumeBytes / kMiB) +
         ",\"maxShrinkMB\":" + std::to_string(o.maximumBytes / kMiB) + "}";
}

int Shrink(Args& args) {
  bool query = args.Flag("--query");
  bool json = args.Flag("--json");
  bool yes = args.Flag("--yes");
  auto by = args.Value("--by");
  auto pos = args.Finish(1, 1);
  char letter = ParseDriveLetter(pos[0]);
  if (query == by.has_value()) throw UsageError{"give either --query or --by SIZE"};
  if (json && !query) throw UsageError{"--json goes with --query"};
  uint64_t megabytes = by ? ParseMegabytes(*by) : 0;
  // The letter may belong to a volume that appeared since the last scan.
  if (letter >= 'C' && letter <= 'Z' && !(GetLogicalDrives() & (1u << (letter - 'A')))) ScanVolumes();

  if (query) {
    shrink::ShrinkOutcome o = shrink::QueryShrink(letter);
    if (!o.found || !o.maximumKnown) return Report(letter, o);
    if (json) std::cout << Json(letter, o) << "\n";
    else
      std::cout << letter << ": " << o.volumeBytes / kMiB << " MB; it can shrink by " << o.maximumBytes / kMiB
                << " MB\n";
    return kExitOk;
  }

  if (megabytes == 0) {
    shrink::ShrinkOutcome o = shrink::ShrinkByMegabytes(letter, 0);
    if (!o.found || o.stage != kShrinkStageNone) return Report(letter, o);
    std::cout << letter << ": nothing to do (0 MB)\n";
    return kExitOk;
  }
  if (!Confirm(std::string("Shrink drive ") + letter + ": by " + std::to_string(megabytes) +
                   " MB? It is dismounted while ntfsresize runs.",
               yes))
    return Fail("not confirmed (use --yes)");
  shrink::ShrinkOutcome o;
  {
    Progress progress(std::string("shrinking ") + letter + ": by " + std::to_string(megabytes) + " MB");
    o = shrink::ShrinkByMegabytes(letter, megabytes);
  }
  if (!o.found || o.stage != kShrinkStageNone) return Report(letter, o);
  if (o.shrunkBytes == 0) {
    std::cout << letter << ": nothing can be reclaimed; the volume was not changed\n";
    return kExitOk;
  }
  std::cout << letter << ": shrunk by " << o.shrunkBytes / kMiB << " MB to " << (o.volumeBytes - o.shrunkBytes) / kMiB
            << " MB; the space behind it is unallocated\n";
  if (o.error) return Fail(o.detail, o.error);
  return kExitOk;
}

}  // namespace

static CommandRegistrar shrinkRegistrar{{"shrink", "shrink an NTFS volume to free space behind it", kShrinkUsage, Shrink}};

}  // namespace kelvara::cli
