// Helpers of the FAT tests: volumes made by mkfs.fat on a virtual disk (whole disk, no table),
// the outside readers (fsck.fat -n, mcopy/mdir/mtype of mtools), and a model of the expected tree
// that a random sequence of operations is applied to along with the volume.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fatfs/fat_layout.h"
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
    if (!n.dir) {
      std::ifstream in(it->path(), std::ios::binary);
      n.data.assign(std::istreambuf_iterator<char>(in), {});
    }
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

}  // namespace kelvara::testing
