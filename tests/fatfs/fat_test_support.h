// Helpers of the FAT tests: volumes made by mkfs.fat on a virtual disk (whole disk, no table),
// the outside readers (fsck.fat -n, mcopy/mdir/mtype of mtools), and a model of the expected tree
// that a random sequence of operations is applied to along with the volume (in-process, or
// through a mounted folder with ordinary system calls: ShellOps).
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fatfs/fat_layout.h"
#include "fatfs/fat_names.h"
#include "machine_root_fixture.h"
#include "platform/virtual_disk.h"

namespace kelvara::testing {

struct FatImageSpec {
  fatfs::FatType type;
  uint32_t sectorSize;
  uint64_t sizeBytes;
  const char* name;
};

inline const std::vector<FatImageSpec>& FatImageSpecs() {
  static const std::vector<FatImageSpec> specs = {
      {fatfs::FatType::kFat12, 512, 4ull << 20, "Fat12_512"},
      {fatfs::FatType::kFat12, 4096, 8ull << 20, "Fat12_4096"},
      {fatfs::FatType::kFat16, 512, 24ull << 20, "Fat16_512"},
      {fatfs::FatType::kFat16, 4096, 64ull << 20, "Fat16_4096"},
      {fatfs::FatType::kFat32, 512, 48ull << 20, "Fat32_512"},
      {fatfs::FatType::kFat32, 4096, 300ull << 20, "Fat32_4096"},
  };
  return specs;
}

inline std::string SbinTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"})
    if (std::filesystem::exists(std::string(dir) + name)) return std::string(dir) + name;
  return name;
}

// mkfs.fat over the whole image, with the label "KELVARA-VOL".
inline bool FormatImage(const std::filesystem::path& image, const FatImageSpec& spec, std::string* out) {
  std::string bits = spec.type == fatfs::FatType::kFat12 ? "12" : spec.type == fatfs::FatType::kFat16 ? "16" : "32";
  std::vector<std::string> argv{SbinTool("mkfs.fat"), "-F", bits, "-S", std::to_string(spec.sectorSize), "-n",
                                "KELVARA-VOL"};
  if (spec.type == fatfs::FatType::kFat32) argv.insert(argv.end(), {"-s", "1"});
  argv.push_back(image.string());
  ProcessResult r = RunProcess(argv);
  *out = r.out + r.err;
  return r.exitCode == 0;
}

// fsck.fat -n: exit code 0 and its report.
inline int FsckImage(const std::filesystem::path& image, std::string* report) {
  ProcessResult r = RunProcess({SbinTool("fsck.fat"), "-n", image.string()});
  *report = r.out + r.err;
  return r.exitCode;
}

// The lines of an `fsck.fat -n` report beyond what a crash may leave (clusters nobody owns, the
// dirty bit, the FSInfo free count); empty when there are none. Its exit code is 1 for lost
// clusters too, so the lines decide.
inline std::string FindingsBeyondACrash(const std::string& report) {
  std::istringstream lines(report);
  std::string line, beyond;
  for (int n = 0; std::getline(lines, line); ++n) {
    if (n < 2 || line.empty() || line.find("Leaving filesystem unchanged") != std::string::npos) continue;
    bool allowed = line.find("lost cluster") != std::string::npos || line.find("Reclaim") != std::string::npos ||
                   line.find("Dirty bit") != std::string::npos || line.find("dirty bit") != std::string::npos ||
                   line.find("properly unmounted") != std::string::npos ||
                   line.find("files,") != std::string::npos || line.find("Free cluster summary") != std::string::npos ||
                   line.find("Auto-correcting") != std::string::npos ||
                   line.find("Automatically removing") != std::string::npos ||
                   line.find("Remove dirty") != std::string::npos;
    if (!allowed) beyond += line + "\n";
  }
  return beyond;
}

// mtools as a reader that knows nothing of ours: UTF-8 names, no geometry checks.
inline void PrepareMtools() {
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
}

// The expected tree: relative path → content (folders have no content and dir = true).
struct ModelNode {
  bool dir = false;
  std::string data;
  time_t written = 0;  // when the content last changed (FAT keeps it to 2 s, in local time)
};
using Model = std::map<std::string, ModelNode>;

// Reads a tree on a real file system into the same form (times from st_mtime).
inline Model ReadTree(const std::filesystem::path& top) {
  Model m;
  for (auto it = std::filesystem::recursive_directory_iterator(top); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    std::string rel = std::filesystem::relative(it->path(), top).string();
    ModelNode n;
    struct stat st {};
    ::stat(it->path().c_str(), &st);
    n.dir = S_ISDIR(st.st_mode);
    n.written = st.st_mtime;
    if (!n.dir) n.data = ReadTextFile(it->path());
    m[rel] = n;
  }
  return m;
}

// Differences in names, kinds and contents (and write times, to FAT's 2 seconds, when asked).
inline std::string CompareTrees(const Model& expected, const Model& actual, bool times) {
  std::string diff;
  for (const auto& [path, node] : expected) {
    auto it = actual.find(path);
    if (it == actual.end()) {
      diff += "missing: " + path + "\n";
      continue;
    }
    if (it->second.dir != node.dir) diff += "kind differs: " + path + "\n";
    if (!node.dir && it->second.data != node.data)
      diff += "content differs: " + path + " (" + std::to_string(it->second.data.size()) + " bytes, expected " +
              std::to_string(node.data.size()) + ")\n";
    if (times && !node.dir && (it->second.written > node.written + 1 || it->second.written < node.written - 2))
      diff += "write time differs: " + path + " " + std::to_string(it->second.written) + " vs " +
              std::to_string(node.written) + "\n";
  }
  for (const auto& [path, node] : actual)
    if (!expected.count(path)) diff += "unexpected: " + path + "\n";
  return diff;
}

// Copies the whole volume out with mcopy (times kept) and reads it back.
inline Model ReadWithMtools(const std::filesystem::path& image, const std::filesystem::path& scratch,
                            std::string* error) {
  PrepareMtools();
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch);
  ProcessResult list = RunProcess({"mdir", "-i", image.string(), "-b", "::/"});
  if (list.out.empty()) return {};  // an empty volume: nothing to copy
  ProcessResult r = RunProcess({"mcopy", "-s", "-m", "-n", "-i", image.string(), "::/*", scratch.string()});
  if (r.exitCode != 0) *error = r.out + r.err;
  return ReadTree(scratch);
}

// Names for the random sequences: short ones, long ones, Korean ones, ones that need a numeric
// tail, and names that differ from each other only in case are never both in one folder.
inline const std::vector<std::string>& ModelNames() {
  static const std::vector<std::string> names = {
      "A.TXT",        "readme.md",          "Makefile",    "한글 문서.txt",     "보고서_2026년_최종본.hwp",
      "data.tar.gz",  "a long file name with spaces.text", "x",   "NOTES",         "사진",
      "Program Files", "résumé.doc",        "file+plus=.bin", "UPPER.lower",    ".hidden",
      "twelve_chars.c", "twelve_chars.cpp", "twelve_chars.cxx", "twelve_chars.cc", "twelve_chars.h",
      "twelve_chars.hpp"};
  return names;
}

inline std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// One random operation on both trees through the ordinary system calls; the results (success or
// errno) must agree too.
struct ShellOps {
  std::mt19937& rng;
  std::filesystem::path fat, model;
  uint32_t clusterBytes;

  std::vector<std::string> List(bool dirs) {
    std::vector<std::string> out;
    if (dirs) out.push_back("");
    for (auto it = std::filesystem::recursive_directory_iterator(model);
         it != std::filesystem::recursive_directory_iterator(); ++it)
      if (it->is_directory() == dirs) out.push_back(std::filesystem::relative(it->path(), model).string());
    return out;
  }
  template <typename C>
  std::string Pick(const C& c) {
    return c[rng() % c.size()];
  }
  // A new path whose name no entry of its folder has in any case.
  bool Fresh(std::string* path) {
    std::string parent = Pick(List(true));
    std::string name = Pick(ModelNames());
    std::filesystem::path folder = model / parent;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      std::u16string a, b;
      fatfs::Utf8ToUtf16(e.path().filename().string(), &a);
      fatfs::Utf8ToUtf16(name, &b);
      if (fatfs::FoldCase(a) == fatfs::FoldCase(b)) return false;
    }
    *path = parent.empty() ? name : parent + "/" + name;
    return true;
  }
  // Runs op on both roots; "" when the outcomes agree.
  template <typename Op>
  std::string Both(const std::string& what, Op&& op) {
    errno = 0;
    int a = op(fat);
    int ea = a < 0 ? errno : 0;
    errno = 0;
    int b = op(model);
    int eb = b < 0 ? errno : 0;
    if ((a < 0) != (b < 0) || ea != eb)
      return what + ": mount " + std::to_string(a) + "/" + std::strerror(ea) + ", model " + std::to_string(b) + "/" +
             std::strerror(eb);
    return {};
  }
  std::string Step() {
    std::string path, to;
    std::vector<std::string> files = List(false);
    switch (rng() % 9) {
      case 0:
      case 1:
        if (!Fresh(&path)) return {};
        return Both("create " + path, [&](const std::filesystem::path& r) {
          int fd = ::open((r / path).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
          return fd < 0 ? -1 : ::close(fd);
        });
      case 2:
        if (!Fresh(&path)) return {};
        return Both("mkdir " + path, [&](const std::filesystem::path& r) { return ::mkdir((r / path).c_str(), 0755); });
      case 3:
      case 4: {
        if (files.empty()) return {};
        path = Pick(files);
        off_t offset = static_cast<off_t>(rng() % (std::filesystem::file_size(model / path) + 2 * clusterBytes));
        std::string bytes = RandomBytes(rng, 1 + rng() % (3 * clusterBytes));
        return Both("write " + path, [&](const std::filesystem::path& r) {
          int fd = ::open((r / path).c_str(), O_WRONLY);
          if (fd < 0) return -1;
          ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
          int closed = ::close(fd);
          return n == static_cast<ssize_t>(bytes.size()) && closed == 0 ? 0 : -1;
        });
      }
      case 5: {
        if (files.empty()) return {};
        path = Pick(files);
        off_t length = static_cast<off_t>(rng() % (std::filesystem::file_size(model / path) + 2 * clusterBytes));
        return Both("truncate " + path, [&](const std::filesystem::path& r) { return ::truncate((r / path).c_str(), length); });
      }
      case 6: {
        std::vector<std::string> all = List(false);
        for (auto& d : List(true))
          if (!d.empty()) all.push_back(d);
        if (all.empty()) return {};
        path = Pick(all);
        bool replace = !files.empty() && !std::filesystem::is_directory(model / path) && rng() % 3 == 0;
        if (replace) to = Pick(files);
        else if (!Fresh(&to)) return {};
        if (to == path || to.rfind(path + "/", 0) == 0) return {};
        return Both("rename " + path + " -> " + to, [&](const std::filesystem::path& r) {
          return ::rename((r / path).c_str(), (r / to).c_str());
        });
      }
      case 7:
        if (files.empty()) return {};
        path = Pick(files);
        return Both("unlink " + path, [&](const std::filesystem::path& r) { return ::unlink((r / path).c_str()); });
      default: {
        std::vector<std::string> dirs = List(true);
        path = Pick(dirs);
        if (path.empty()) return {};
        return Both("rmdir " + path, [&](const std::filesystem::path& r) { return ::rmdir((r / path).c_str()); });
      }
    }
  }
};

}  // namespace kelvara::testing
