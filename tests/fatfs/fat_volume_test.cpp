// The FAT file system in-process, on volumes made by mkfs.fat: random operation sequences against a
// model (every step compared), then fsck.fat and mtools read what it wrote; the name rules as a
// table; a full volume; damaged volumes that must fail one file, never the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "fat_test_support.h"
#include "fatfs/fat_layout.h"
#include "fatfs/fat_names.h"
#include "fatfs/fat_volume.h"
#include "platform/fuse_block_file.h"
#include "securevol/ansi_text.h"

namespace kelvara::testing {
namespace {

using fatfs::FatStamp;
using fatfs::FatVolume;
using fatfs::NodeInfo;

class FatVolumeTest : public MachineRootTest {
 protected:
  // A formatted virtual disk; its image path in image_.
  void MakeVolume(const FatImageSpec& spec) {
    disk_ = AddVirtualDisk(spec.sizeBytes, spec.sectorSize);
    image_ = RootPath() / "disks" / ("disk" + std::to_string(disk_) + ".img");
    std::string out;
    ASSERT_TRUE(FormatImage(image_, spec, &out)) << out;
    size_ = spec.sizeBytes;
  }
  void OpenVolume(bool readOnly = false) {
    ASSERT_EQ(DriveWindowBackend::Open(disk_, 0, size_, readOnly, &backend_), ERROR_SUCCESS);
    std::string why;
    ASSERT_EQ(FatVolume::Open(backend_.get(), readOnly, &volume_, &why), ERROR_SUCCESS) << why;
  }
  void CloseVolume() {
    if (volume_) {
      EXPECT_EQ(volume_->Close(), ERROR_SUCCESS);
    }
    volume_.reset();
    backend_.reset();
  }

  // The node of a path ("" = root), or 0.
  uint64_t NodeOf(const std::string& path) {
    uint64_t node = fatfs::kRootNode;
    std::filesystem::path p(path);
    for (const auto& part : p) {
      if (part.empty() || part == ".") continue;
      NodeInfo info;
      if (volume_->Lookup(node, part.string(), &info) != ERROR_SUCCESS) return 0;
      node = info.node;
    }
    return node;
  }
  static std::pair<std::string, std::string> Split(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::make_pair(std::string(), path)
                                      : std::make_pair(path.substr(0, slash), path.substr(slash + 1));
  }
  std::string ReadAll(uint64_t node) {
    NodeInfo info;
    EXPECT_EQ(volume_->GetInfo(node, &info), ERROR_SUCCESS);
    std::string data(info.size, '\0');
    size_t done = 0;
    EXPECT_EQ(volume_->Read(node, 0, data.data(), data.size(), &done), ERROR_SUCCESS);
    data.resize(done);
    return data;
  }
  // The whole tree as the volume lists it.
  void Walk(uint64_t dir, const std::string& prefix, Model* out) {
    std::vector<std::pair<std::string, NodeInfo>> entries;
    ASSERT_EQ(volume_->ReadDirectory(dir, 0,
                                     [&](const std::string& name, const NodeInfo& info, uint64_t) {
                                       if (name != "." && name != "..") entries.emplace_back(name, info);
                                       return true;
                                     }),
              ERROR_SUCCESS);
    for (const auto& [name, info] : entries) {
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      ModelNode n;
      n.dir = info.isDirectory;
      n.written = info.writeTime.tv_sec;
      if (n.dir) Walk(info.node, path, out);
      else n.data = ReadAll(info.node);
      (*out)[path] = n;
    }
  }

  uint32_t disk_ = 0;
  std::filesystem::path image_;
  uint64_t size_ = 0;
  std::unique_ptr<SectorBackend> backend_;
  std::unique_ptr<FatVolume> volume_;
};

class FatVolumeModelTest : public FatVolumeTest, public ::testing::WithParamInterface<FatImageSpec> {};

std::string FoldedKey(const std::string& path) {
  std::u16string w;
  fatfs::Utf8ToUtf16(path, &w);
  std::string out;
  fatfs::Utf16ToUtf8(fatfs::FoldCase(w), &out);
  return out;
}

// A random sequence of create, write at random offsets, truncate, rename (across folders,
// replacing), unlink, mkdir and rmdir, compared with the model after every step; then the
// volume is closed and read by fsck.fat and mcopy.
TEST_P(FatVolumeModelTest, RandomSequencesMatchTheModelAndTheOutsideReaders) {
  const FatImageSpec spec = GetParam();
  MakeVolume(spec);
  OpenVolume();
  const uint32_t seed = 20260321u + static_cast<uint32_t>(spec.sectorSize) + static_cast<uint32_t>(spec.type);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Model model;
  const uint32_t clusterBytes = volume_->Stats().clusterBytes;
  auto pick = [&](auto& container) { return std::next(container.begin(), static_cast<long>(rng() % container.size())); };
  auto dirs = [&] {
    std::vector<std::string> d{""};
    for (auto& [p, n] : model)
      if (n.dir) d.push_back(p);
    return d;
  };
  auto files = [&] {
    std::vector<std::string> f;
    for (auto& [p, n] : model)
      if (!n.dir) f.push_back(p);
    return f;
  };
  // A path whose name is not taken in any case in its folder.
  auto freshPath = [&](std::string* path) {
    std::vector<std::string> d = dirs();
    std::string parent = *pick(d);
    std::string name = *pick(ModelNames());
    std::string candidate = parent.empty() ? name : parent + "/" + name;
    for (auto& [p, n] : model)
      if (FoldedKey(p) == FoldedKey(candidate)) return false;
    *path = candidate;
    return true;
  };
  for (int step = 0; step < 160; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    int op = static_cast<int>(rng() % 10);
    std::vector<std::string> f = files();
    std::string path;
    if (op <= 1 && freshPath(&path)) {
      auto [parent, name] = Split(path);
      NodeInfo info;
      ASSERT_EQ(volume_->Create(NodeOf(parent), name, &info), ERROR_SUCCESS) << path;
      model[path] = ModelNode{false, "", time(nullptr)};
    } else if (op == 2 && freshPath(&path)) {
      auto [parent, name] = Split(path);
      NodeInfo info;
      ASSERT_EQ(volume_->MakeDirectory(NodeOf(parent), name, &info), ERROR_SUCCESS) << path;
      model[path] = ModelNode{true, "", 0};
    } else if (op <= 5 && !f.empty()) {
      path = *pick(f);
      ModelNode& n = model[path];
      size_t offset = rng() % (n.data.size() + 3 * clusterBytes);
      std::string bytes = RandomBytes(rng, 1 + rng() % (3 * clusterBytes));
      uint64_t node = NodeOf(path);
      ASSERT_EQ(volume_->OpenFile(node), ERROR_SUCCESS);
      size_t done = 0;
      ASSERT_EQ(volume_->Write(node, offset, bytes.data(), bytes.size(), &done), ERROR_SUCCESS) << path;
      ASSERT_EQ(volume_->Release(node), ERROR_SUCCESS);
      if (n.data.size() < offset + bytes.size()) n.data.resize(offset + bytes.size(), '\0');
      n.data.replace(offset, bytes.size(), bytes);
      n.written = time(nullptr);
    } else if (op == 6 && !f.empty()) {
      path = *pick(f);
      ModelNode& n = model[path];
      size_t length = rng() % (n.data.size() + 2 * clusterBytes);
      ASSERT_EQ(volume_->Truncate(NodeOf(path), length), ERROR_SUCCESS) << path;
      n.data.resize(length, '\0');
      n.written = time(nullptr);
    } else if (op == 7 && !model.empty()) {
      std::string from = pick(model)->first;
      std::string to;
      bool replace = !f.empty() && !model[from].dir && rng() % 3 == 0;
      if (replace) to = *pick(f);
      else if (!freshPath(&to)) continue;
      if (to == from || to.rfind(from + "/", 0) == 0) continue;
      auto [fromParent, fromName] = Split(from);
      auto [toParent, toName] = Split(to);
      ASSERT_EQ(volume_->Rename(NodeOf(fromParent), fromName, NodeOf(toParent), toName, false), ERROR_SUCCESS)
          << from << " -> " << to;
      Model moved;
      for (auto it = model.begin(); it != model.end();) {
        if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
          moved[to + it->first.substr(from.size())] = it->second;
          it = model.erase(it);
        } else {
          ++it;
        }
      }
      model.erase(to);
      for (auto& [p, n] : moved) model[p] = n;
    } else if (op == 8 && !f.empty()) {
      path = *pick(f);
      auto [parent, name] = Split(path);
      ASSERT_EQ(volume_->Unlink(NodeOf(parent), name), ERROR_SUCCESS) << path;
      model.erase(path);
    } else if (op == 9) {
      std::vector<std::string> d = dirs();
      path = *pick(d);
      if (path.empty()) continue;
      bool empty = true;
      for (auto& [p, n] : model) empty = empty && p.rfind(path + "/", 0) != 0;
      auto [parent, name] = Split(path);
      ASSERT_EQ(volume_->RemoveDirectory(NodeOf(parent), name), empty ? ERROR_SUCCESS : ERROR_DIR_NOT_EMPTY) << path;
      if (empty) model.erase(path);
    }
    Model seen;
    Walk(fatfs::kRootNode, "", &seen);
    std::string diff = CompareTrees(model, seen, true);
    ASSERT_TRUE(diff.empty()) << diff;
  }
  CloseVolume();

  std::string report;
  EXPECT_EQ(FsckImage(image_, &report), 0) << report;
  std::string error;
  Model outside = ReadWithMtools(image_, RootPath() / "mcopy", &error);
  EXPECT_TRUE(error.empty()) << error;
  std::string diff = CompareTrees(model, outside, true);
  EXPECT_TRUE(diff.empty()) << diff;

  // Opened again, the volume reads what it wrote.
  OpenVolume(true);
  Model again;
  Walk(fatfs::kRootNode, "", &again);
  diff = CompareTrees(model, again, true);
  EXPECT_TRUE(diff.empty()) << diff;
  EXPECT_EQ(volume_->Label(), "KELVARA-VOL");
  CloseVolume();
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatVolumeModelTest, ::testing::ValuesIn(FatImageSpecs()),
                         [](const auto& param) { return std::string(param.param.name); });

// The short names a long name's first four clashes leave taken: BASE~1.EXT .. BASE~4.EXT.
std::vector<std::string> FourTails(const std::string& base6, const std::string& ext3) {
  std::vector<std::string> taken;
  for (int n = 1; n <= 4; ++n) taken.push_back(base6 + "~" + std::to_string(n) + ext3);
  return taken;
}

// FAT keeps local time: a stamp made of a moment reads back as that moment, in zones with and
// without daylight saving, on both sides of each change (not in the hour that autumn repeats,
// whose wall-clock times name two moments).
TEST(FatTimes, StampsReadBackAsTheMomentTheyWereMadeOf) {
  const char* saved = getenv("TZ");
  std::string before = saved ? saved : "";
  for (const char* zone : {"UTC", "Asia/Seoul", "Europe/Berlin", "America/New_York", "Australia/Sydney"}) {
    setenv("TZ", zone, 1);
    tzset();
    int checked = 0;
    // From 2026-01-01 over two years, an odd step so every hour of the day comes round.
    for (time_t t = 1767225600; t < 1767225600 + 2 * 366 * 86400; t += 3 * 3600 + 14) {
      const time_t even = t - t % 2;
      auto wall = [](time_t at) {
        FatStamp s = fatfs::StampOf(timespec{at, 0});
        return std::pair(s.date, s.time);
      };
      const FatStamp s = fatfs::StampOf(timespec{even, 0});
      const auto here = std::pair(s.date, s.time);
      if (here == wall(even - 3600) || here == wall(even + 3600)) continue;
      ASSERT_EQ(fatfs::TimeOf(s.date, s.time, s.tenths).tv_sec, even) << zone << " at " << even;
      ++checked;
    }
    EXPECT_GT(checked, 5000) << zone;
  }
  if (saved) setenv("TZ", before.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// Short names the way Windows makes them, with the case flags and the need for long-name entries.
// From the fifth clash on Windows NT writes two characters, the four hex digits of its checksum
// of the long name and "~1": the expected names of those rows are ones Windows gave (a public
// question about a music folder listed in both forms, and a published example).
TEST(FatNames, ShortNamesAsWindowsMakesThem) {
  struct Case {
    const char* longName;
    std::vector<std::string> taken;
    const char* shortName;  // 11 bytes, UTF-8 of the CP949 text
    uint8_t caseFlags;
    bool needsLongName;
  } cases[] = {
      {"README.TXT", {}, "README  TXT", 0, false},
      {"readme.txt", {}, "README  TXT", fatfs::kCaseLowerBase | fatfs::kCaseLowerExtension, false},
      {"Readme.txt", {}, "README  TXT", 0, true},
      {"readme.TXT", {}, "README  TXT", fatfs::kCaseLowerBase, false},
      {"Makefile", {}, "MAKEFILE   ", 0, true},
      {"a long name.txt", {}, "ALONGN~1TXT", 0, true},
      {"a long name.txt", {"ALONGN~1TXT"}, "ALONGN~2TXT", 0, true},
      {"a long name.txt", {"ALONGN~1TXT", "ALONGN~2TXT", "ALONGN~3TXT"}, "ALONGN~4TXT", 0, true},
      {"data.tar.gz", {}, "DATATA~1GZ ", 0, true},
      {"file+plus.bin", {}, "FILE_P~1BIN", 0, true},
      {".profile", {}, "PROFIL~1   ", 0, true},
      {"x.html", {}, "X~1     HTM", 0, true},
      {"한글.txt", {}, "한글    TXT", fatfs::kCaseLowerExtension, true},
      {"보고서최종본.hwp", {}, "보고서~1HWP", 0, true},
      {"readme.txt", {"README  TXT"}, "README~1TXT", 0, true},
      {"αβγ.txt", {}, "ΑΒΓ  TXT", fatfs::kCaseLowerExtension, true},  // two bytes a letter, upper case in CP949 too
      {"SomeStuff.aspx", FourTails("SOMEST", "ASP"), "SOBC84~1ASP", 0, true},
      {"Rammstein & Tatu - Moscow.mp3", FourTails("RAMMST", "MP3"), "RA8E17~1MP3", 0, true},
      {"Rammstein - Asche zu Asche.mp3", FourTails("RAMMST", "MP3"), "RA23A6~1MP3", 0, true},
      {"Rammstein - Du Hast.mp3", FourTails("RAMMST", "MP3"), "RA0CAE~1MP3", 0, true},
      {"Rammstein - Haifisch.mp3", FourTails("RAMMST", "MP3"), "RA6BAA~1MP3", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.longName);
    std::u16string wide;
    ASSERT_TRUE(fatfs::Utf8ToUtf16(c.longName, &wide));
    fatfs::ShortNameChoice choice;
    std::vector<std::string> taken;
    for (const auto& t : c.taken) {
      std::string oem;
      ASSERT_TRUE(Utf8ToAnsi(t, &oem));
      taken.push_back(oem);
    }
    ASSERT_TRUE(fatfs::MakeShortName(
        wide, [&](const std::string& s) { return std::find(taken.begin(), taken.end(), s) != taken.end(); }, &choice));
    std::string expected;
    ASSERT_TRUE(Utf8ToAnsi(c.shortName, &expected));
    EXPECT_EQ(choice.shortName, expected);
    EXPECT_EQ(choice.caseFlags, c.caseFlags);
    EXPECT_EQ(choice.needsLongName, c.needsLongName);
  }
  // The hashed name taken too: its tail counts on.
  std::vector<std::string> taken = FourTails("SOMEST", "ASP");
  taken.push_back("SOBC84~1ASP");
  fatfs::ShortNameChoice choice;
  ASSERT_TRUE(fatfs::MakeShortName(
      u"SomeStuff.aspx", [&](const std::string& s) { return std::find(taken.begin(), taken.end(), s) != taken.end(); },
      &choice));
  EXPECT_EQ(choice.shortName, "SOBC84~2ASP");
}

// Names that differ only in case are one name, in every script Windows upcases; characters
// without a simple upper case stay themselves.
TEST(FatNames, CaseFoldsBeyondLatin1) {
  struct Pair {
    const char* a;
    const char* b;
    bool same;
  } pairs[] = {
      {"readme.txt", "README.TXT", true},
      {"résumé", "RÉSUMÉ", true},
      {"ÿ", "Ÿ", true},                        // Latin-1 small y with diaeresis: its capital is in Latin Extended-A
      {"αβγδ σς.txt", "ΑΒΓΔ ΣΣ.TXT", true},    // Greek, final sigma too
      {"ἀρχή", "ἈΡΧΉ", true},                   // Greek Extended
      {"привет мир", "ПРИВЕТ МИР", true},      // Cyrillic
      {"ґанок її", "ҐАНОК ЇЇ", true},           // Ukrainian letters
      {"ａｂｃ１２３", "ＡＢＣ１２３", true},   // full-width forms
      {"ⓐⓑ", "ⒶⒷ", true},                       // circled letters
      {"ǆ", "Ǆ", true},                         // a digraph with three cases
      {"ա", "Ա", true},                         // Armenian
      {"ß", "SS", false},                       // no simple upper case: stays itself
      {"ａ", "A", false},                       // full width is not ASCII
      {"한글", "한글", true},
      {"가", "각", false},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " / " + p.b);
    std::u16string a, b;
    ASSERT_TRUE(fatfs::Utf8ToUtf16(p.a, &a));
    ASSERT_TRUE(fatfs::Utf8ToUtf16(p.b, &b));
    EXPECT_EQ(fatfs::FoldCase(a) == fatfs::FoldCase(b), p.same);
  }
}

TEST(FatNames, NamesWindowsRefuses) {
  for (const char* bad : {"a<b", "a>b", "a:b", "a\"b", "a\\b", "a|b", "a?b", "a*b", "trailing.", "trailing ", "CON",
                          "con.txt", "LPT1", "com9.log", "NUL", ".", "..", "", "tab\there"})
    EXPECT_FALSE(fatfs::IsValidLongName(bad)) << bad;
  for (const char* good : {"CONSOLE", "com10", "a.b.c", " leading space", "한글", "résumé", "x"})
    EXPECT_TRUE(fatfs::IsValidLongName(good)) << good;
  EXPECT_FALSE(fatfs::IsValidLongName(std::string(256, 'a')));
  EXPECT_TRUE(fatfs::IsValidLongName(std::string(255, 'a')));
  EXPECT_FALSE(fatfs::IsValidLongName("\xC3\x28"));  // not UTF-8
}

TEST_F(FatVolumeTest, KoreanLongAndCaseOnlyDifferentNames) {
  MakeVolume(FatImageSpecs()[4]);
  OpenVolume();
  NodeInfo info;
  ASSERT_EQ(volume_->Create(fatfs::kRootNode, "한글 파일 이름.txt", &info), ERROR_SUCCESS);
  ASSERT_EQ(volume_->Create(fatfs::kRootNode, "Report.DOC", &info), ERROR_SUCCESS);
  EXPECT_EQ(volume_->Create(fatfs::kRootNode, "REPORT.doc", &info), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(volume_->Lookup(fatfs::kRootNode, "report.doc", &info), ERROR_SUCCESS);
  EXPECT_EQ(volume_->Create(fatfs::kRootNode, "bad:name", &info), ERROR_INVALID_NAME);
  EXPECT_EQ(volume_->MakeDirectory(fatfs::kRootNode, "AUX", &info), ERROR_INVALID_NAME);
  // Beyond Latin: Greek, Cyrillic and full-width names clash with their other case.
  for (auto [first, other] : {std::pair{"αβγ.txt", "ΑΒΓ.TXT"}, {"Привет.doc", "пРИВЕТ.DOC"}, {"ｆｕｌｌ", "ＦＵＬＬ"}}) {
    SCOPED_TRACE(first);
    ASSERT_EQ(volume_->Create(fatfs::kRootNode, first, &info), ERROR_SUCCESS);
    EXPECT_EQ(volume_->Create(fatfs::kRootNode, other, &info), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(volume_->MakeDirectory(fatfs::kRootNode, other, &info), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(volume_->Lookup(fatfs::kRootNode, other, &info), ERROR_SUCCESS);
  }
  // A new spelling of the same name.
  ASSERT_EQ(volume_->Rename(fatfs::kRootNode, "report.doc", fatfs::kRootNode, "report.doc", false), ERROR_SUCCESS);
  ASSERT_EQ(volume_->Rename(fatfs::kRootNode, "ΑΒΓ.txt", fatfs::kRootNode, "Αβγ.txt", false), ERROR_SUCCESS);
  std::string longName(255, 'n');
  ASSERT_EQ(volume_->Create(fatfs::kRootNode, longName, &info), ERROR_SUCCESS);
  CloseVolume();

  PrepareMtools();
  ProcessResult dir = RunProcess({"mdir", "-i", image_.string(), "::/"});
  EXPECT_NE(dir.out.find("한글 파일 이름.txt"), std::string::npos) << dir.out;
  EXPECT_NE(dir.out.find("report   doc"), std::string::npos) << "case kept in the flags: " << dir.out;
  EXPECT_NE(dir.out.find(longName), std::string::npos) << dir.out;
  EXPECT_EQ(dir.out.find("\n~1 "), std::string::npos) << "no nameless short names: " << dir.out;
  EXPECT_NE(dir.out.find("NNNNNN~1"), std::string::npos) << dir.out;
  EXPECT_NE(dir.out.find("Αβγ.txt"), std::string::npos) << dir.out;
  EXPECT_NE(dir.out.find("Привет.doc"), std::string::npos) << dir.out;
  EXPECT_EQ(dir.out.find("αβγ.txt"), std::string::npos) << "renamed in place: " << dir.out;
  std::string report;
  EXPECT_EQ(FsckImage(image_, &report), 0) << report;
}

// Four names that share their first six characters take ~1..~4; the fifth gets Windows' hashed
// form, and another reader shows it as the entry's short name.
TEST_F(FatVolumeTest, TheFifthClashGetsTheHashedShortNameMdirShows) {
  MakeVolume(FatImageSpecs()[2]);
  OpenVolume();
  NodeInfo info;
  for (const char* name : {"SomeStuff1.aspx", "SomeStuff2.aspx", "SomeStuff3.aspx", "SomeStuff4.aspx", "SomeStuff.aspx"})
    ASSERT_EQ(volume_->Create(fatfs::kRootNode, name, &info), ERROR_SUCCESS) << name;
  EXPECT_EQ(volume_->Lookup(fatfs::kRootNode, "SOBC84~1.ASP", &info), ERROR_SUCCESS) << "the short name names it too";
  CloseVolume();
  PrepareMtools();
  ProcessResult dir = RunProcess({"mdir", "-i", image_.string(), "::/"});
  for (const char* line : {"SOMEST~1 ASP", "SOMEST~4 ASP", "SOBC84~1 ASP"}) EXPECT_NE(dir.out.find(line), std::string::npos) << line << "\n" << dir.out;
  std::string report;
  EXPECT_EQ(FsckImage(image_, &report), 0) << report;
}

// A window onto the disk that asks for transfers in pieces, as the decrypting backend does: the
// volume's reads then go through the read-ahead of the next span.
class PiecedBackend final : public SectorBackend {
 public:
  explicit PiecedBackend(std::unique_ptr<SectorBackend> inner) : inner_(std::move(inner)) {}
  uint64_t SizeBytes() const override { return inner_->SizeBytes(); }
  uint32_t SectorSize() const override { return inner_->SectorSize(); }
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  WinError ReadSectors(uint64_t at, void* buffer, uint32_t length) override {
    return inner_->ReadSectors(at, buffer, length);
  }
  WinError WriteSectors(uint64_t at, const void* buffer, uint32_t length) override {
    return inner_->WriteSectors(at, buffer, length);
  }
  WinError Flush() override { return inner_->Flush(); }
  uint32_t ParallelPieceBytes() const override { return 4096; }

 private:
  std::unique_ptr<SectorBackend> inner_;
};

// Reads into buffers of the volume's own give what Read gives: from a file in one run of clusters
// (read ahead as it is read front to back) and from one in many, at every size and up to its end,
// and a write between two sequential reads is what the second one sees.
TEST_F(FatVolumeTest, AllocatedReadsMatchTheFileAndSeeWritesBetweenThem) {
  MakeVolume(FatImageSpecs()[3]);  // FAT16, 4096-byte sectors and clusters
  std::unique_ptr<SectorBackend> window;
  ASSERT_EQ(DriveWindowBackend::Open(disk_, 0, size_, false, &window), ERROR_SUCCESS);
  backend_ = std::make_unique<PiecedBackend>(std::move(window));
  std::string why;
  ASSERT_EQ(FatVolume::Open(backend_.get(), false, &volume_, &why), ERROR_SUCCESS) << why;

  // "whole" is written in one go; "a" and "b" a cluster at a time in turns, so their clusters
  // interleave. The sizes end inside a cluster.
  std::mt19937 rng(11);
  std::map<std::string, std::string> content = {{"whole", RandomBytes(rng, 600 * 1024 + 123)},
                                                {"a", RandomBytes(rng, 200 * 1024 + 7)},
                                                {"b", RandomBytes(rng, 150 * 1024 + 4000)}};
  std::map<std::string, uint64_t> node;
  for (const auto& [name, data] : content) {
    NodeInfo info;
    ASSERT_EQ(volume_->Create(fatfs::kRootNode, name, &info), ERROR_SUCCESS);
    node[name] = info.node;
  }
  size_t done = 0;
  ASSERT_EQ(volume_->Write(node["whole"], 0, content["whole"].data(), content["whole"].size(), &done), ERROR_SUCCESS);
  for (size_t at = 0; at < content["a"].size() || at < content["b"].size(); at += 4096)
    for (const char* name : {"a", "b"}) {
      const std::string& data = content[name];
      if (at >= data.size()) continue;
      size_t n = std::min<size_t>(4096, data.size() - at);
      ASSERT_EQ(volume_->Write(node[name], at, data.data() + at, n, &done), ERROR_SUCCESS);
    }

  auto readAllocated = [&](uint64_t file, uint64_t offset, size_t size) {
    uint8_t* data = nullptr;
    size_t got = 0;
    EXPECT_EQ(volume_->ReadAllocated(file, offset, size, &data, &got), ERROR_SUCCESS);
    std::string bytes(reinterpret_cast<const char*>(data), got);
    std::free(data);
    return bytes;
  };
  for (size_t chunk : {size_t{4096}, size_t{32 * 1024}, size_t{100000}})
    for (const auto& [name, data] : content) {
      std::string read;
      for (uint64_t at = 0;; at += chunk) {
        std::string part = readAllocated(node[name], at, chunk);
        if (part.empty()) break;
        read += part;
      }
      EXPECT_TRUE(read == data) << name << " in reads of " << chunk << ": " << read.size() << " of " << data.size();
    }

  // The third 64 KiB of "whole" is read ahead while the second is taken (the two go on one after
  // the other); it changes before it is taken.
  const size_t span = 64 * 1024;
  for (size_t at : {size_t{0}, span})
    EXPECT_TRUE(readAllocated(node["whole"], at, span) == content["whole"].substr(at, span));
  std::string changed = RandomBytes(rng, 5000);
  ASSERT_EQ(volume_->Write(node["whole"], 2 * span + 1000, changed.data(), changed.size(), &done), ERROR_SUCCESS);
  content["whole"].replace(2 * span + 1000, changed.size(), changed);
  EXPECT_TRUE(readAllocated(node["whole"], 2 * span, span) == content["whole"].substr(2 * span, span));

  for (const auto& [name, n] : node) ASSERT_EQ(volume_->Release(n), ERROR_SUCCESS);
  CloseVolume();
  std::string report;
  EXPECT_EQ(FsckImage(image_, &report), 0) << report;
}

// ENOSPC when the volume is full; what was written before stays intact.
TEST_F(FatVolumeTest, AFullVolumeRefusesAndStaysSound) {
  MakeVolume(FatImageSpecs()[0]);
  OpenVolume();
  NodeInfo info;
  ASSERT_EQ(volume_->Create(fatfs::kRootNode, "big.bin", &info), ERROR_SUCCESS);
  std::mt19937 rng(7);
  std::string chunk = RandomBytes(rng, 64 * 1024);
  std::string written;
  WinError err = ERROR_SUCCESS;
  while (err == ERROR_SUCCESS) {
    size_t done = 0;
    err = volume_->Write(info.node, written.size(), chunk.data(), chunk.size(), &done);
    if (err == ERROR_SUCCESS) written += chunk;
  }
  EXPECT_EQ(err, ERROR_DISK_FULL);
  EXPECT_EQ(volume_->Stats().freeClusters * volume_->Stats().clusterBytes < chunk.size(), true);
  ASSERT_EQ(volume_->Release(info.node), ERROR_SUCCESS);
  CloseVolume();
  std::string report;
  EXPECT_EQ(FsckImage(image_, &report), 0) << report;
  PrepareMtools();
  ProcessResult type = RunProcess({"mtype", "-i", image_.string(), "::/big.bin"});
  EXPECT_TRUE(type.out == written) << type.out.size() << " bytes vs " << written.size();
}

// What a damaged volume does: one file fails with ERROR_FILE_CORRUPT, the rest keeps working.
TEST_F(FatVolumeTest, DamagedChainsFailTheirFileOnly) {
  const FatImageSpec spec = FatImageSpecs()[2];  // FAT16, 512-byte sectors
  MakeVolume(spec);
  OpenVolume();
  NodeInfo loop, outside, good;
  std::string data(8192, 'x');
  size_t done;
  for (auto [name, info] : {std::pair{"loop.bin", &loop}, {"outside.bin", &outside}, {"good.bin", &good}}) {
    ASSERT_EQ(volume_->Create(fatfs::kRootNode, name, info), ERROR_SUCCESS);
    ASSERT_EQ(volume_->Write(info->node, 0, data.data(), data.size(), &done), ERROR_SUCCESS);
    ASSERT_EQ(volume_->Release(info->node), ERROR_SUCCESS);
  }
  CloseVolume();
  // Read the layout back to find the chains, then damage two of them in both FATs.
  std::fstream img(image_, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t boot[512];
  img.read(reinterpret_cast<char*>(boot), 512);
  fatfs::FatGeometry g;
  std::string why;
  ASSERT_EQ(fatfs::DecodeBootSector(boot, 512, 512, spec.sizeBytes, &g, &why), ERROR_SUCCESS) << why;
  std::vector<uint8_t> root(g.rootDirSectors * 512);
  img.seekg(static_cast<long>(g.firstRootSector * 512));
  img.read(reinterpret_cast<char*>(root.data()), static_cast<long>(root.size()));
  auto firstCluster = [&](const char* shortName) {
    for (size_t at = 0; at < root.size(); at += 32)
      if (std::memcmp(root.data() + at, shortName, 11) == 0) return fatfs::DecodeDirEntry(root.data() + at).firstCluster;
    return 0u;
  };
  uint32_t loopStart = firstCluster("LOOP    BIN"), outsideStart = firstCluster("OUTSIDE BIN");
  ASSERT_NE(loopStart, 0u);
  ASSERT_NE(outsideStart, 0u);
  for (uint32_t copy = 0; copy < g.fatCount; ++copy) {
    auto setEntry = [&](uint32_t cluster, uint16_t value) {
      img.seekp(static_cast<long>((g.reservedSectors + copy * g.sectorsPerFat) * 512 + cluster * 2));
      img.write(reinterpret_cast<const char*>(&value), 2);
    };
    setEntry(loopStart + 1, static_cast<uint16_t>(loopStart));  // the second cluster links back
    setEntry(outsideStart, 0xFFF0);                              // a cluster number past the volume
  }
  img.close();

  OpenVolume();
  std::string buffer(data.size(), '\0');
  EXPECT_EQ(volume_->Lookup(fatfs::kRootNode, "loop.bin", &loop), ERROR_SUCCESS);
  EXPECT_EQ(volume_->Read(loop.node, 0, buffer.data(), buffer.size(), &done), fatfs::ERROR_FILE_CORRUPT);
  EXPECT_EQ(volume_->Lookup(fatfs::kRootNode, "outside.bin", &outside), ERROR_SUCCESS);
  EXPECT_EQ(volume_->Read(outside.node, 0, buffer.data(), buffer.size(), &done), fatfs::ERROR_FILE_CORRUPT);
  EXPECT_EQ(volume_->Lookup(fatfs::kRootNode, "good.bin", &good), ERROR_SUCCESS);
  EXPECT_EQ(volume_->Read(good.node, 0, buffer.data(), buffer.size(), &done), ERROR_SUCCESS);
  EXPECT_EQ(buffer, data);
  CloseVolume();
}

// Boot sectors that do not describe one consistent FAT are refused at mount, each for its reason.
TEST_F(FatVolumeTest, InconsistentBootSectorsAreRefused) {
  const FatImageSpec spec = FatImageSpecs()[2];
  MakeVolume(spec);
  std::vector<uint8_t> good(512);
  {
    std::ifstream in(image_, std::ios::binary);
    in.read(reinterpret_cast<char*>(good.data()), 512);
  }
  struct Damage {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  } damages[] = {
      {"no signature", 510, {0, 0}},
      {"sector size 300", 11, {0x2C, 0x01}},
      {"3 sectors per cluster", 13, {3}},
      {"no FATs", 16, {0}},
      {"FAT of one sector", 22, {1, 0}},
      {"larger than the volume", 19, {0, 0}},  // with the 32-bit count below
      {"no reserved sectors", 14, {0, 0}},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> b = good;
    std::copy(d.bytes.begin(), d.bytes.end(), b.begin() + static_cast<long>(d.offset));
    if (std::string(d.what) == "larger than the volume") {
      uint32_t huge = static_cast<uint32_t>(spec.sizeBytes / 512 * 2);
      std::memcpy(b.data() + 32, &huge, 4);
    }
    fatfs::FatGeometry g;
    std::string why;
    EXPECT_EQ(fatfs::DecodeBootSector(b.data(), b.size(), 512, spec.sizeBytes, &g, &why), ERROR_INVALID_DATA);
    EXPECT_FALSE(why.empty());
  }
  fatfs::FatGeometry g;
  std::string why;
  EXPECT_EQ(fatfs::DecodeBootSector(good.data(), good.size(), 512, spec.sizeBytes, &g, &why), ERROR_SUCCESS) << why;
}

// The dirty bit is set while the volume is open for writing and cleared at a clean close; FSInfo
// keeps the free count.
TEST_F(FatVolumeTest, DirtyBitAndFsInfo) {
  MakeVolume(FatImageSpecs()[4]);
  OpenVolume();
  NodeInfo info;
  ASSERT_EQ(volume_->Create(fatfs::kRootNode, "f", &info), ERROR_SUCCESS);
  std::string data(100000, 'z');
  size_t done;
  ASSERT_EQ(volume_->Write(info.node, 0, data.data(), data.size(), &done), ERROR_SUCCESS);
  ASSERT_EQ(volume_->Release(info.node), ERROR_SUCCESS);
  uint64_t freeClusters = volume_->Stats().freeClusters;
  auto fatEntryOne = [&] {
    std::ifstream in(image_, std::ios::binary);
    uint8_t boot[512];
    in.read(reinterpret_cast<char*>(boot), 512);
    uint16_t reserved = static_cast<uint16_t>(boot[14] | boot[15] << 8);
    in.seekg(reserved * 512 + 4);
    uint32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), 4);
    return v;
  };
  EXPECT_EQ(fatEntryOne() & 0x08000000u, 0u) << "dirty while open";
  CloseVolume();
  EXPECT_NE(fatEntryOne() & 0x08000000u, 0u) << "clean after close";
  std::ifstream in(image_, std::ios::binary);
  in.seekg(512 + 488);
  uint32_t fsinfoFree = 0;
  in.read(reinterpret_cast<char*>(&fsinfoFree), 4);
  EXPECT_EQ(fsinfoFree, freeClusters);
  std::string report;
  EXPECT_EQ(FsckImage(image_, &report), 0) << report;
}

}  // namespace
}  // namespace kelvara::testing
