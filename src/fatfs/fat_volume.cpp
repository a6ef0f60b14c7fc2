// The FAT file system: nodes for the entries of every directory read so far, each directory held
// as its bytes in memory (the truth; changed sectors are written at once), each file's cluster
// chain cached as a list once walked, and the FAT in memory (fat_table.cpp).
#include "fatfs/fat_volume.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "fatfs/fat_names.h"
#include "fatfs/fat_table.h"
#include "platform/fuse_block_file.h"
#include "securevol/ansi_text.h"

namespace kelvara::fatfs {

namespace {

// A directory holds at most 65536 entries.
constexpr uint64_t kMaxDirectoryBytes = 65536ull * kDirEntryBytes;
constexpr size_t kMaxLongNameEntries = 20;  // 20 × 13 units ≥ 255

struct Node {
  uint64_t id = 0;
  Node* parent = nullptr;
  bool isDir = false;
  bool isRoot = false;
  bool fixedRoot = false;  // FAT12/16 root: its own region, no chain
  std::string name;
  std::u16string folded;
  DirEntry entry;
  uint32_t slotFirst = 0, slotCount = 0;  // its entries in the parent; the short entry is the last
  bool entryDirty = false;
  bool unlinked = false;
  bool damaged = false;
  uint64_t lookups = 0;
  uint32_t opens = 0;
  // The cluster chain, once walked.
  bool chainKnown = false;
  std::vector<uint32_t> chain;
  // Directories: the bytes and the entries read from them.
  bool loaded = false;
  std::vector<uint8_t> bytes;
  std::unordered_map<std::u16string, Node*> byName;
  std::map<uint32_t, Node*> bySlot;  // by the slot of the short entry
  std::set<std::string> shortNames;
  uint32_t ShortSlot() const { return slotFirst + slotCount - 1; }
};

void Log(const std::string& what) { std::fprintf(stderr, "kelvara-fatfs: %s\n", what.c_str()); }

struct timespec Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace

struct FatVolume::State {
  SectorBackend* backend = nullptr;
  std::unique_ptr<BlockFileIo> io;
  FatGeometry g;
  FatTable fat;
  bool readOnly = false;
  bool closed = false;
  uint32_t nextFreeHint = 2;
  std::string label;
  uint64_t nextId = kRootNode + 1;
  std::unordered_map<uint64_t, std::unique_ptr<Node>> nodes;
  Node* root = nullptr;
  std::set<Node*> dirtyEntries;

  // ---- sector I/O ------------------------------------------------------------------------------

  WinError ReadBytes(uint64_t offset, void* out, uint64_t length) {
    auto* p = static_cast<uint8_t*>(out);
    for (uint64_t done = 0; done < length;) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - done, 8u << 20));
      ssize_t n = io->Read(offset + done, p + done, chunk);
      if (n != static_cast<ssize_t>(chunk)) return ERROR_READ_FAULT;
      done += chunk;
    }
    return ERROR_SUCCESS;
  }
  WinError WriteBytes(uint64_t offset, const void* in, uint64_t length) {
    if (readOnly) return ERROR_WRITE_PROTECT;
    const auto* p = static_cast<const uint8_t*>(in);
    for (uint64_t done = 0; done < length;) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - done, 8u << 20));
      ssize_t n = io->Write(offset + done, p + done, chunk);
      if (n != static_cast<ssize_t>(chunk)) return ERROR_WRITE_FAULT;
      done += chunk;
    }
    return ERROR_SUCCESS;
  }
  WinError ZeroBytes(uint64_t offset, uint64_t length) {
    static const std::vector<uint8_t> zeros(1u << 20, 0);
    for (uint64_t done = 0; done < length;) {
      uint64_t chunk = std::min<uint64_t>(length - done, zeros.size());
      if (WinError err = WriteBytes(offset + done, zeros.data(), chunk)) return err;
      done += chunk;
    }
    return ERROR_SUCCESS;
  }

  // ---- chains ----------------------------------------------------------------------------------

  void MarkDamaged(Node* n, const std::string& why) {
    if (!n->damaged) Log("'" + n->name + "': " + why);
    n->damaged = true;
  }

  // Walks the chain once; a link out of the volume, a free or bad cluster inside the chain, or a
  // loop (more links than clusters) makes the node damaged.
  WinError EnsureChain(Node* n) {
    if (n->damaged) return ERROR_FILE_CORRUPT;
    if (n->chainKnown || n->fixedRoot) return ERROR_SUCCESS;
    n->chain.clear();
    uint32_t c = n->isRoot ? g.rootCluster : n->entry.firstCluster;
    uint64_t limit = n->isDir ? kMaxDirectoryBytes / g.bytesPerCluster + 1 : g.clusterCount;
    while (c != 0) {
      if (c < 2 || c > g.MaxCluster()) {
        MarkDamaged(n, "cluster " + std::to_string(c) + " outside the volume");
        return ERROR_FILE_CORRUPT;
      }
      if (n->chain.size() >= limit) {
        MarkDamaged(n, "cluster chain loops or is too long");
        return ERROR_FILE_CORRUPT;
      }
      n->chain.push_back(c);
      uint32_t next = fat.Next(c);
      if (next == kChainEnd) break;
      if (next == kClusterFree || next == kClusterBad || next == kClusterCorrupt) {
        MarkDamaged(n, "cluster chain runs into a free, bad or invalid cluster after " + std::to_string(c));
        return ERROR_FILE_CORRUPT;
      }
      c = next;
    }
    if (!n->isDir && static_cast<uint64_t>(n->chain.size()) * g.bytesPerCluster < n->entry.size) {
      MarkDamaged(n, "file longer than its clusters");
      return ERROR_FILE_CORRUPT;
    }
    n->chainKnown = true;
    return ERROR_SUCCESS;
  }

  // Adds `count` clusters to the chain (in the FAT in memory), preferring those right after its
  // last one; nothing changes when there are not enough free clusters.
  WinError Grow(Node* n, uint64_t count, bool zero) {
    if (count == 0) return ERROR_SUCCESS;
    if (count > fat.FreeCount()) return ERROR_DISK_FULL;
    uint32_t from = n->chain.empty() ? nextFreeHint : n->chain.back() + 1;
    std::vector<uint32_t> added;
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t c = fat.FindFree(from);
      if (c == 0) break;
      fat.SetNext(c, kChainEnd);
      added.push_back(c);
      from = c + 1;
    }
    if (added.size() != count) {
      for (uint32_t c : added) fat.SetNext(c, kClusterFree);
      return ERROR_DISK_FULL;
    }
    if (zero) {
      for (size_t i = 0; i < added.size();) {
        size_t run = 1;
        while (i + run < added.size() && added[i + run] == added[i] + run) ++run;
        if (WinError err = ZeroBytes(g.ClusterByteOffset(added[i]), static_cast<uint64_t>(run) * g.bytesPerCluster)) {
          for (uint32_t c : added) fat.SetNext(c, kClusterFree);
          return err;
        }
        i += run;
      }
    }
    for (size_t i = 0; i + 1 < added.size(); ++i) fat.SetNext(added[i], added[i + 1]);
    if (!n->chain.empty()) fat.SetNext(n->chain.back(), added.front());
    else if (!n->isRoot) n->entry.firstCluster = added.front();
    n->chain.insert(n->chain.end(), added.begin(), added.end());
    nextFreeHint = added.back() + 1 > g.MaxCluster() ? 2 : added.back() + 1;
    return ERROR_SUCCESS;
  }

  // Keeps the first `keep` clusters of the chain and frees the rest (in the FAT in memory).
  void Shrink(Node* n, uint64_t keep) {
    if (keep >= n->chain.size()) return;
    for (size_t i = keep; i < n->chain.size(); ++i) fat.SetNext(n->chain[i], kClusterFree);
    n->chain.resize(keep);
    if (keep > 0) fat.SetNext(n->chain.back(), kChainEnd);
    else if (!n->isRoot) n->entry.firstCluster = 0;
  }

  // The file `id` and how much of [offset, offset + size) it holds (0 at or past its end).
  WinError FileSpan(uint64_t id, uint64_t offset, size_t size, Node** node, uint64_t* length) {
    *length = 0;
    Node* n;
    if (WinError err = NodeOf(id, &n)) return err;
    if (n->isDir) return ERROR_DIRECTORY;
    if (WinError err = EnsureChain(n)) return err;
    *node = n;
    if (offset < n->entry.size) *length = std::min<uint64_t>(size, n->entry.size - offset);
    return ERROR_SUCCESS;
  }

  // [offset, offset + length) of a file's data into out, run by run.
  WinError ReadFileBytes(Node* n, uint64_t offset, uint64_t length, uint8_t* out) {
    return ForRuns(n, offset, length,
                   [&](uint64_t at, uint64_t off, uint64_t len) { return ReadBytes(at, out + off, len); });
  }

  // After a read: the access date changes once a day at most, one entry write per file and day.
  void Accessed(Node* n) {
    if (readOnly || n->unlinked) return;
    uint16_t today = StampOf(Now()).date;
    if (n->entry.accessDate != today) {
      n->entry.accessDate = today;
      EntryChanged(n);
    }
  }

  // Calls span(byteOffset on the volume, offset in the file part, length) for the runs of
  // contiguous clusters covering [offset, offset + length) of the node's data.
  template <typename Span>
  WinError ForRuns(Node* n, uint64_t offset, uint64_t length, Span&& span) {
    const uint64_t cb = g.bytesPerCluster;
    uint64_t done = 0;
    while (done < length) {
      uint64_t pos = offset + done;
      uint64_t index = pos / cb;
      if (index >= n->chain.size()) return ERROR_FILE_CORRUPT;
      uint64_t runEnd = index + 1;
      while (runEnd < n->chain.size() && n->chain[runEnd] == n->chain[runEnd - 1] + 1 &&
             (runEnd - index) * cb < (8u << 20))
        ++runEnd;
      uint64_t within = pos - index * cb;
      uint64_t take = std::min<uint64_t>(length - done, (runEnd - index) * cb - within);
      if (WinError err = span(g.ClusterByteOffset(n->chain[index]) + within, done, take)) return err;
      done += take;
    }
    return ERROR_SUCCESS;
  }

  // ---- directories -----------------------------------------------------------------------------

  // Byte offset on the volume of byte `at` of a directory.
  bool DirByteOffset(Node* dir, uint64_t at, uint64_t* out) {
    if (dir->fixedRoot) {
      *out = g.firstRootSector * g.bytesPerSector + at;
      return at < static_cast<uint64_t>(g.rootDirSectors) * g.bytesPerSector;
    }
    uint64_t index = at / g.bytesPerCluster;
    if (index >= dir->chain.size()) return false;
    *out = g.ClusterByteOffset(dir->chain[index]) + at % g.bytesPerCluster;
    return true;
  }

  // Writes the sectors of a directory that hold bytes [first, end).
  WinError WriteDirBytes(Node* dir, uint64_t first, uint64_t end) {
    const uint64_t ss = g.bytesPerSector;
    for (uint64_t s = first / ss * ss; s < end; s += ss) {
      uint64_t at;
      if (!DirByteOffset(dir, s, &at)) return ERROR_FILE_CORRUPT;
      if (WinError err = WriteBytes(at, dir->bytes.data() + s, ss)) return err;
    }
    return ERROR_SUCCESS;
  }

  Node* NewNode() {
    auto node = std::make_unique<Node>();
    node->id = nextId++;
    Node* raw = node.get();
    nodes.emplace(raw->id, std::move(node));
    return raw;
  }

  void Attach(Node* dir, Node* child) {
    child->parent = dir;
    dir->byName[child->folded] = child;
    dir->bySlot[child->ShortSlot()] = child;
    dir->shortNames.insert(child->entry.name);
  }
  void Detach(Node* dir, Node* child) {
    auto it = dir->byName.find(child->folded);
    if (it != dir->byName.end() && it->second == child) dir->byName.erase(it);
    dir->bySlot.erase(child->ShortSlot());
    dir->shortNames.erase(child->entry.name);
  }

  // Reads a directory's entries once. Long-name entries count only when their sequence is whole
  // and their checksum matches the short entry that follows; otherwise the short name stands.
  WinError LoadDirectory(Node* dir) {
    if (dir->loaded) return ERROR_SUCCESS;
    if (WinError err = EnsureChain(dir)) return err;
    uint64_t length = dir->fixedRoot ? static_cast<uint64_t>(g.rootDirSectors) * g.bytesPerSector
                                     : static_cast<uint64_t>(dir->chain.size()) * g.bytesPerCluster;
    dir->bytes.assign(length, 0);
    if (dir->fixedRoot) {
      if (WinError err = ReadBytes(g.firstRootSector * g.bytesPerSector, dir->bytes.data(), length)) return err;
    } else {
      WinError err = ForRuns(dir, 0, length, [&](uint64_t at, uint64_t off, uint64_t n) {
        return ReadBytes(at, dir->bytes.data() + off, n);
      });
      if (err) return err;
    }
    uint32_t slots = static_cast<uint32_t>(length / kDirEntryBytes);
    std::u16string units;
    int expect = 0;  // the sequence number the next long-name entry must carry; 0: none under way
    uint8_t checksum = 0;
    uint32_t seqStart = 0;
    bool ended = false;
    for (uint32_t i = 0; i < slots; ++i) {
      uint8_t* raw = dir->bytes.data() + static_cast<size_t>(i) * kDirEntryBytes;
      if (ended || raw[0] == kEntryEnd) {
        // Everything after the end mark is free: what lies there must not come back to life once
        // the mark is overwritten.
        ended = true;
        std::memset(raw, 0, kDirEntryBytes);
        continue;
      }
      if (raw[0] == kEntryFree) {
        expect = 0;
        continue;
      }
      if ((raw[11] & 0x3F) == kAttrLongName) {
        LongNameEntry l = DecodeLongNameEntry(raw);
        int order = l.order & 0x3F;
        if ((l.order & 0x40) && order >= 1 && order <= static_cast<int>(kMaxLongNameEntries)) {
          units.assign(static_cast<size_t>(order) * 13, u'\0');
          checksum = l.checksum;
          seqStart = i;
          expect = order;
        } else if (expect == 0 || order != expect - 1 || l.checksum != checksum) {
          expect = 0;
          continue;
        } else {
          expect = order;
        }
        std::copy(l.units, l.units + 13, units.begin() + (order - 1) * 13);
        continue;
      }
      DirEntry e = DecodeDirEntry(raw);
      bool longName = expect == 1 && checksum == ShortNameChecksum(raw);
      uint32_t first = longName ? seqStart : i;
      expect = 0;
      if (e.attributes & kAttrVolumeId) {
        if (dir->isRoot && !(e.attributes & kAttrDirectory) && label.empty()) {
          std::string t = e.name;
          while (!t.empty() && t.back() == ' ') t.pop_back();
          AnsiToUtf8(t, &label);
        }
        continue;
      }
      if (e.name.compare(0, 2, ".\x20") == 0 || e.name.compare(0, 2, "..") == 0) continue;
      std::string name;
      if (longName) {
        std::u16string u = units;
        size_t stop = u.find(u'\0');
        if (stop != std::u16string::npos) u.resize(stop);
        if (u.empty() || !Utf16ToUtf8(u, &name) || name.find('/') != std::string::npos) name.clear();
      }
      if (name.empty()) {
        name = ShortNameToDisplay(e.name, e.caseFlags);
        first = i;
      }
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
      std::u16string wide;
      if (!Utf8ToUtf16(name, &wide)) continue;
      std::u16string folded = FoldCase(wide);
      if (dir->byName.count(folded)) {
        Log("duplicate name '" + name + "' in a directory; the second one is left out");
        continue;
      }
      Node* child = NewNode();
      child->name = name;
      child->folded = folded;
      child->entry = e;
      child->isDir = (e.attributes & kAttrDirectory) != 0;
      child->slotFirst = first;
      child->slotCount = i - first + 1;
      if (e.firstCluster != 0 && (e.firstCluster < 2 || e.firstCluster > g.MaxCluster()))
        MarkDamaged(child, "first cluster outside the volume");
      if (child->isDir && e.firstCluster == 0) MarkDamaged(child, "folder without clusters");
      Attach(dir, child);
    }
    dir->loaded = true;
    return ERROR_SUCCESS;
  }

  Node* Find(Node* dir, const std::string& name) {
    std::u16string wide;
    if (!Utf8ToUtf16(name, &wide)) return nullptr;
    auto it = dir->byName.find(FoldCase(wide));
    if (it != dir->byName.end()) return it->second;
    // An entry may be named by its short name, as on Windows.
    ShortName s;
    if (!DisplayToShortName(name, &s) || !dir->shortNames.count(s)) return nullptr;
    for (auto& [slot, child] : dir->bySlot)
      if (child->entry.name == s) return child;
    return nullptr;
  }

  WinError DirectoryOf(uint64_t id, Node** out) {
    auto it = nodes.find(id);
    if (it == nodes.end()) return ERROR_FILE_NOT_FOUND;
    Node* n = it->second.get();
    if (!n->isDir) return ERROR_NOT_A_DIRECTORY;
    if (n->unlinked) return ERROR_FILE_NOT_FOUND;
    if (WinError err = LoadDirectory(n)) return err;
    *out = n;
    return ERROR_SUCCESS;
  }

  WinError NodeOf(uint64_t id, Node** out) {
    auto it = nodes.find(id);
    if (it == nodes.end()) return ERROR_FILE_NOT_FOUND;
    *out = it->second.get();
    return ERROR_SUCCESS;
  }

  // The entries (long-name entries and the short entry) that name `child` in a directory.
  std::vector<uint8_t> EncodeEntries(const std::u16string& longName, const ShortNameChoice& choice, DirEntry entry) {
    entry.name = choice.shortName;
    entry.caseFlags = choice.caseFlags;
    std::vector<uint8_t> out;
    if (choice.needsLongName) {
      size_t count = (longName.size() + 12) / 13;
      uint8_t sum = ShortNameChecksum(reinterpret_cast<const uint8_t*>(choice.shortName.data()));
      out.resize((count + 1) * kDirEntryBytes);
      for (size_t k = 0; k < count; ++k) {
        size_t order = count - k;  // the last part of the name comes first
        LongNameEntry l;
        l.order = static_cast<uint8_t>(order | (k == 0 ? 0x40 : 0));
        l.checksum = sum;
        for (size_t u = 0; u < 13; ++u) {
          size_t at = (order - 1) * 13 + u;
          l.units[u] = at < longName.size() ? longName[at] : at == longName.size() ? u'\0' : u'\xFFFF';
        }
        EncodeLongNameEntry(l, out.data() + k * kDirEntryBytes);
      }
    } else {
      out.resize(kDirEntryBytes);
    }
    EncodeDirEntry(entry, g.type, out.data() + out.size() - kDirEntryBytes);
    return out;
  }

  // Finds `count` consecutive free slots, growing the directory by a zeroed cluster when it has
  // none (the cluster is in the FAT on the volume before the caller writes the entries).
  WinError FindSlots(Node* dir, uint32_t count, uint32_t* first) {
    for (;;) {
      uint32_t slots = static_cast<uint32_t>(dir->bytes.size() / kDirEntryBytes);
      uint32_t run = 0;
      for (uint32_t i = 0; i < slots; ++i) {
        uint8_t b = dir->bytes[static_cast<size_t>(i) * kDirEntryBytes];
        // Slots 0 and 1 of a folder hold "." and "..".
        bool isFree = (b == kEntryFree || b == kEntryEnd) && !(!dir->isRoot && i < 2);
        run = isFree ? run + 1 : 0;
        if (run == count) {
          *first = i + 1 - count;
          return ERROR_SUCCESS;
        }
      }
      if (dir->fixedRoot) return ERROR_DISK_FULL;
      if (dir->bytes.size() + g.bytesPerCluster > kMaxDirectoryBytes) return ERROR_DISK_FULL;
      if (WinError err = Grow(dir, 1, true)) return err;
      if (WinError err = fat.Flush(io.get())) return err;
      dir->bytes.resize(dir->bytes.size() + g.bytesPerCluster, 0);
    }
  }

  // Writes a new name for `node` into `dir` (its entry data as in node->entry), and attaches it.
  WinError AddEntry(Node* dir, Node* node, const std::string& name) {
    std::u16string wide;
    if (!Utf8ToUtf16(name, &wide)) return ERROR_INVALID_NAME;
    ShortNameChoice choice;
    if (!MakeShortName(wide, [&](const ShortName& s) { return dir->shortNames.count(s) != 0; }, &choice))
      return ERROR_DISK_FULL;
    std::vector<uint8_t> encoded = EncodeEntries(wide, choice, node->entry);
    uint32_t count = static_cast<uint32_t>(encoded.size() / kDirEntryBytes), first = 0;
    if (WinError err = FindSlots(dir, count, &first)) return err;
    uint64_t at = static_cast<uint64_t>(first) * kDirEntryBytes;
    std::vector<uint8_t> before(dir->bytes.begin() + static_cast<long>(at),
                                dir->bytes.begin() + static_cast<long>(at + encoded.size()));
    std::memcpy(dir->bytes.data() + at, encoded.data(), encoded.size());
    if (WinError err = WriteDirBytes(dir, at, at + encoded.size())) {
      std::memcpy(dir->bytes.data() + at, before.data(), before.size());
      return err;
    }
    node->entry.name = choice.shortName;
    node->entry.caseFlags = choice.caseFlags;
    node->name = name;
    node->folded = FoldCase(wide);
    node->slotFirst = first;
    node->slotCount = count;
    Attach(dir, node);
    return ERROR_SUCCESS;
  }

  // Marks the entries of `node` free in its directory and writes them.
  WinError RemoveEntry(Node* node) {
    Node* dir = node->parent;
    uint64_t first = static_cast<uint64_t>(node->slotFirst) * kDirEntryBytes;
    uint64_t end = first + static_cast<uint64_t>(node->slotCount) * kDirEntryBytes;
    std::vector<uint8_t> before(dir->bytes.begin() + static_cast<long>(first), dir->bytes.begin() + static_cast<long>(end));
    for (uint64_t at = first; at < end; at += kDirEntryBytes) dir->bytes[at] = kEntryFree;
    if (WinError err = WriteDirBytes(dir, first, end)) {
      std::memcpy(dir->bytes.data() + first, before.data(), before.size());
      return err;
    }
    Detach(dir, node);
    dirtyEntries.erase(node);
    node->entryDirty = false;
    return ERROR_SUCCESS;
  }

  // The node's short entry into its directory's bytes, and onto the volume.
  WinError WriteEntry(Node* node) {
    node->entryDirty = false;
    dirtyEntries.erase(node);
    if (node->isRoot || node->unlinked || !node->parent) return ERROR_SUCCESS;
    uint64_t at = static_cast<uint64_t>(node->ShortSlot()) * kDirEntryBytes;
    EncodeDirEntry(node->entry, g.type, node->parent->bytes.data() + at);
    return WriteDirBytes(node->parent, at, at + kDirEntryBytes);
  }

  void EntryChanged(Node* node) {
    if (node->isRoot) return;
    node->entryDirty = true;
    dirtyEntries.insert(node);
  }

  // Data is on the volume already: the FAT goes next, then the entries that point into it.
  WinError SyncMetadata() {
    if (readOnly) return ERROR_SUCCESS;
    if (WinError err = fat.Flush(io.get())) return err;
    std::vector<Node*> pending(dirtyEntries.begin(), dirtyEntries.end());
    for (Node* n : pending)
      if (WinError err = WriteEntry(n)) return err;
    return ERROR_SUCCESS;
  }

  void Stamp(Node* n, bool write, bool access) {
    FatStamp s = StampOf(Now());
    if (write) {
      n->entry.writeDate = s.date;
      n->entry.writeTime = s.time;
      n->entry.attributes |= kAttrArchive;
    }
    if (access) n->entry.accessDate = s.date;
  }

  NodeInfo InfoOf(Node* n) {
    NodeInfo i;
    i.node = n->id;
    i.isDirectory = n->isDir;
    i.size = n->isDir ? (n->loaded ? n->bytes.size() : 0) : n->entry.size;
    i.attributes = n->entry.attributes;
    if (n->isRoot) {
      i.writeTime = i.accessTime = i.createTime = TimeOf(0, 0);
      return i;
    }
    i.writeTime = TimeOf(n->entry.writeDate, n->entry.writeTime);
    i.accessTime = TimeOf(n->entry.accessDate ? n->entry.accessDate : n->entry.writeDate, 0);
    i.createTime = TimeOf(n->entry.createDate, n->entry.createTime, n->entry.createTenths);
    return i;
  }

  // Frees an unlinked node's clusters once nobody has it open, and forgets it once the kernel
  // does too.
  WinError Reap(Node* n) {
    WinError result = ERROR_SUCCESS;
    if (n->unlinked && n->opens == 0 && !n->damaged) {
      if (EnsureChain(n) == ERROR_SUCCESS && !n->chain.empty()) {
        Shrink(n, 0);
        result = fat.Flush(io.get());
      }
    }
    if (n->unlinked && n->opens == 0 && n->lookups == 0) nodes.erase(n->id);
    return result;
  }

  WinError CheckWritable() { return readOnly ? ERROR_WRITE_PROTECT : ERROR_SUCCESS; }

  // Writes `length` bytes at `offset` of a file (the data from `in`, or zeros when null), growing
  // its chain as needed. The entry is updated in memory.
  WinError WriteData(Node* n, uint64_t offset, const uint8_t* in, uint64_t length) {
    uint64_t end = offset + length;
    uint64_t haveBytes = static_cast<uint64_t>(n->chain.size()) * g.bytesPerCluster;
    if (end > haveBytes) {
      uint64_t need = (end + g.bytesPerCluster - 1) / g.bytesPerCluster - n->chain.size();
      if (WinError err = Grow(n, need, false)) return err;
    }
    // Bytes between the old end and the write read as zeros: clusters past the end hold whatever
    // was there before.
    if (offset > n->entry.size) {
      WinError err = ForRuns(n, n->entry.size, offset - n->entry.size,
                             [&](uint64_t at, uint64_t, uint64_t len) { return ZeroBytes(at, len); });
      if (err) return err;
    }
    WinError err = ForRuns(n, offset, length, [&](uint64_t at, uint64_t off, uint64_t len) {
      return in ? WriteBytes(at, in + off, len) : ZeroBytes(at, len);
    });
    if (err) return err;
    if (end > n->entry.size) n->entry.size = static_cast<uint32_t>(end);
    Stamp(n, true, false);
    EntryChanged(n);
    return ERROR_SUCCESS;
  }

  DirEntry FreshEntry(uint8_t attributes) {
    DirEntry e;
    FatStamp s = StampOf(Now());
    e.attributes = attributes;
    e.createDate = e.writeDate = e.accessDate = s.date;
    e.createTime = e.writeTime = s.time;
    e.createTenths = s.tenths;
    return e;
  }

  WinError CheckNewName(Node* dir, const std::string& name) {
    if (!IsValidLongName(name)) return ERROR_INVALID_NAME;
    if (Find(dir, name)) return ERROR_ALREADY_EXISTS;
    return ERROR_SUCCESS;
  }

  bool IsEmptyDirectory(Node* dir) { return LoadDirectory(dir) == ERROR_SUCCESS && dir->byName.empty(); }
};

FatVolume::FatVolume() : s_(std::make_unique<State>()) {}

FatVolume::~FatVolume() { Close(); }

WinError FatVolume::Open(SectorBackend* backend, bool readOnly, std::unique_ptr<FatVolume>* out, std::string* why) {
  if (!backend) return ERROR_INVALID_PARAMETER;
  std::unique_ptr<FatVolume> v(new FatVolume);
  State& s = *v->s_;
  s.backend = backend;
  s.readOnly = readOnly || backend->ReadOnly();
  s.io = std::make_unique<BlockFileIo>(backend);
  std::vector<uint8_t> boot(std::max<uint32_t>(backend->SectorSize(), 512));
  if (backend->SizeBytes() < boot.size()) return ERROR_INVALID_DATA;
  if (WinError err = s.ReadBytes(0, boot.data(), boot.size())) return err;
  if (WinError err = DecodeBootSector(boot.data(), boot.size(), backend->SectorSize(), backend->SizeBytes(), &s.g, why))
    return err;
  if (WinError err = s.fat.Load(s.io.get(), s.g)) return err;
  if (s.g.fsInfoSector) {
    std::vector<uint8_t> info(s.g.bytesPerSector);
    FsInfo fs;
    if (s.ReadBytes(static_cast<uint64_t>(s.g.fsInfoSector) * s.g.bytesPerSector, info.data(), info.size()) ==
            ERROR_SUCCESS &&
        DecodeFsInfo(info.data(), info.size(), &fs) && fs.nextFree >= 2 && fs.nextFree <= s.g.MaxCluster())
      s.nextFreeHint = fs.nextFree;
  }
  auto root = std::make_unique<Node>();
  root->id = kRootNode;
  root->isDir = root->isRoot = true;
  root->fixedRoot = s.g.type != FatType::kFat32;
  root->name = "/";
  root->lookups = 1;
  s.root = root.get();
  s.nodes.emplace(kRootNode, std::move(root));
  if (WinError err = s.LoadDirectory(s.root)) {
    if (why) *why = "the root directory cannot be read";
    return err == ERROR_FILE_CORRUPT ? ERROR_INVALID_DATA : err;
  }
  if (s.label.empty()) {
    std::string t = s.g.bootLabel;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (t != "NO NAME") AnsiToUtf8(t, &s.label);
  }
  if (!s.readOnly) {
    s.fat.SetClean(false);
    if (WinError err = s.fat.Flush(s.io.get())) return err;
  }
  *out = std::move(v);
  return ERROR_SUCCESS;
}

WinError FatVolume::Close() {
  State& s = *s_;
  if (s.closed) return ERROR_SUCCESS;
  s.closed = true;
  if (s.readOnly) return ERROR_SUCCESS;
  WinError err = s.SyncMetadata();
  if (err == ERROR_SUCCESS && s.g.fsInfoSector) {
    std::vector<uint8_t> info(s.g.bytesPerSector);
    uint64_t at = static_cast<uint64_t>(s.g.fsInfoSector) * s.g.bytesPerSector;
    FsInfo fs;
    if (s.ReadBytes(at, info.data(), info.size()) == ERROR_SUCCESS && DecodeFsInfo(info.data(), info.size(), &fs)) {
      fs.freeCount = s.fat.FreeCount();
      fs.nextFree = s.nextFreeHint;
      EncodeFsInfo(fs, info.data());
      err = s.WriteBytes(at, info.data(), info.size());
    }
  }
  // Clean only when everything before made it onto the volume.
  if (err == ERROR_SUCCESS) {
    s.fat.SetClean(true);
    err = s.fat.Flush(s.io.get());
  }
  WinError flushed = s.backend->Flush();
  return err ? err : flushed;
}

FatType FatVolume::Type() const { return s_->g.type; }
bool FatVolume::ReadOnly() const { return s_->readOnly; }
std::string FatVolume::Label() const { return s_->label; }
uint32_t FatVolume::Serial() const { return s_->g.serial; }

VolumeStats FatVolume::Stats() const {
  VolumeStats st;
  st.clusterBytes = s_->g.bytesPerCluster;
  st.totalClusters = s_->g.clusterCount;
  st.freeClusters = s_->fat.FreeCount();
  return st;
}

WinError FatVolume::Lookup(uint64_t parent, const std::string& name, NodeInfo* out) {
  Node* dir;
  if (WinError err = s_->DirectoryOf(parent, &dir)) return err;
  Node* n = s_->Find(dir, name);
  if (!n) return ERROR_FILE_NOT_FOUND;
  ++n->lookups;
  *out = s_->InfoOf(n);
  return ERROR_SUCCESS;
}

void FatVolume::Forget(uint64_t id, uint64_t count) {
  Node* n;
  if (id == kRootNode || s_->NodeOf(id, &n)) return;
  n->lookups = count > n->lookups ? 0 : n->lookups - count;
  s_->Reap(n);
}

WinError FatVolume::GetInfo(uint64_t id, NodeInfo* out) {
  Node* n;
  if (WinError err = s_->NodeOf(id, &n)) return err;
  if (n->isDir && !n->unlinked) s_->LoadDirectory(n);
  *out = s_->InfoOf(n);
  return ERROR_SUCCESS;
}

WinError FatVolume::ReadDirectory(uint64_t directory, uint64_t offset, const EmitEntry& emit) {
  Node* dir;
  if (WinError err = s_->DirectoryOf(directory, &dir)) return err;
  if (offset < 1 && !emit(".", s_->InfoOf(dir), 1)) return ERROR_SUCCESS;
  if (offset < 2 && !emit("..", s_->InfoOf(dir->parent ? dir->parent : dir), 2)) return ERROR_SUCCESS;
  uint32_t fromSlot = offset < 2 ? 0 : static_cast<uint32_t>(offset - 2);
  for (auto it = dir->bySlot.lower_bound(fromSlot); it != dir->bySlot.end(); ++it)
    if (!emit(it->second->name, s_->InfoOf(it->second), it->first + 3)) break;
  return ERROR_SUCCESS;
}

WinError FatVolume::Create(uint64_t parent, const std::string& name, NodeInfo* out) {
  State& s = *s_;
  if (WinError err = s.CheckWritable()) return err;
  Node* dir;
  if (WinError err = s.DirectoryOf(parent, &dir)) return err;
  if (WinError err = s.CheckNewName(dir, name)) return err;
  Node* n = s.NewNode();
  n->entry = s.FreshEntry(kAttrArchive);
  n->chainKnown = true;
  if (WinError err = s.AddEntry(dir, n, name)) {
    s.nodes.erase(n->id);
    return err;
  }
  ++n->lookups;
  *out = s.InfoOf(n);
  return ERROR_SUCCESS;
}

WinError FatVolume::MakeDirectory(uint64_t parent, const std::string& name, NodeInfo* out) {
  State& s = *s_;
  if (WinError err = s.CheckWritable()) return err;
  Node* dir;
  if (WinError err = s.DirectoryOf(parent, &dir)) return err;
  if (WinError err = s.CheckNewName(dir, name)) return err;
  Node* n = s.NewNode();
  n->isDir = true;
  n->entry = s.FreshEntry(kAttrDirectory);
  n->chainKnown = true;
  // The folder's first cluster with "." and "..", then the FAT, then its entry in the parent.
  WinError err = s.Grow(n, 1, false);
  if (err == ERROR_SUCCESS) {
    n->bytes.assign(s.g.bytesPerCluster, 0);
    DirEntry dot = n->entry, dotdot = n->entry;
    dot.name = ".          ";
    dotdot.name = "..         ";
    dotdot.firstCluster = dir->isRoot ? 0 : dir->entry.firstCluster;
    EncodeDirEntry(dot, s.g.type, n->bytes.data());
    EncodeDirEntry(dotdot, s.g.type, n->bytes.data() + kDirEntryBytes);
    err = s.WriteBytes(s.g.ClusterByteOffset(n->chain[0]), n->bytes.data(), n->bytes.size());
    if (err == ERROR_SUCCESS) err = s.fat.Flush(s.io.get());
    n->loaded = true;
  }
  if (err == ERROR_SUCCESS) err = s.AddEntry(dir, n, name);
  if (err != ERROR_SUCCESS) {
    if (!n->chain.empty()) {
      s.Shrink(n, 0);
      s.fat.Flush(s.io.get());
    }
    s.nodes.erase(n->id);
    return err;
  }
  ++n->lookups;
  *out = s.InfoOf(n);
  return ERROR_SUCCESS;
}

WinError FatVolume::Unlink(uint64_t parent, const std::string& name) {
  State& s = *s_;
  if (WinError err = s.CheckWritable()) return err;
  Node* dir;
  if (WinError err = s.DirectoryOf(parent, &dir)) return err;
  Node* n = s.Find(dir, name);
  if (!n) return ERROR_FILE_NOT_FOUND;
  if (n->isDir) return ERROR_DIRECTORY;
  // The entry goes first: a crash then leaves clusters nobody owns, never a name on freed ones.
  if (WinError err = s.RemoveEntry(n)) return err;
  n->unlinked = true;
  return s.Reap(n);
}

WinError FatVolume::RemoveDirectory(uint64_t parent, const std::string& name) {
  State& s = *s_;
  if (WinError err = s.CheckWritable()) return err;
  Node* dir;
  if (WinError err = s.DirectoryOf(parent, &dir)) return err;
  Node* n = s.Find(dir, name);
  if (!n) return ERROR_FILE_NOT_FOUND;
  if (!n->isDir) return ERROR_NOT_A_DIRECTORY;
  if (WinError err = s.LoadDirectory(n)) return err;
  if (!n->byName.empty()) return ERROR_DIR_NOT_EMPTY;
  if (WinError err = s.RemoveEntry(n)) return err;
  n->unlinked = true;
  return s.Reap(n);
}

WinError FatVolume::Rename(uint64_t parent, const std::string& name, uint64_t newParent, const std::string& newName,
                           bool noReplace) {
  State& s = *s_;
  if (WinError err = s.CheckWritable()) return err;
  Node *from, *to;
  if (WinError err = s.DirectoryOf(parent, &from)) return err;
  if (WinError err = s.DirectoryOf(newParent, &to)) return err;
  Node* n = s.Find(from, name);
  if (!n) return ERROR_FILE_NOT_FOUND;
  if (!IsValidLongName(newName)) return ERROR_INVALID_NAME;
  if (n->isDir)
    for (Node* up = to; up; up = up->parent)
      if (up == n) return ERROR_INVALID_PARAMETER;  // into itself
  Node* target = s.Find(to, newName);
  if (target == n) {
    if (from == to && n->name == newName) return ERROR_SUCCESS;
    target = nullptr;  // a new spelling of the same entry
  }
  if (target) {
    if (noReplace) return ERROR_ALREADY_EXISTS;
    if (target->isDir && !n->isDir) return ERROR_DIRECTORY;
    if (!target->isDir && n->isDir) return ERROR_NOT_A_DIRECTORY;
    if (target->isDir && !s.IsEmptyDirectory(target)) return ERROR_DIR_NOT_EMPTY;
  }
  if (n->isDir && from != to)
    if (WinError err = s.LoadDirectory(n)) return err;
  // The entry is written anew below: the clusters it points to must be in the FAT on the volume.
  if (WinError err = s.SyncMetadata()) return err;
  if (target) {
    if (WinError err = s.RemoveEntry(target)) return err;
    target->unlinked = true;
    if (WinError err = s.Reap(target)) return err;
  }
  // The old name goes before the new one is written: a crash between the two loses the name (its
  // clusters are then lost ones), never gives two names to one chain.
  uint32_t oldFirst = n->slotFirst, oldCount = n->slotCount;
  std::string oldName = n->name;
  std::vector<uint8_t> oldBytes(from->bytes.begin() + static_cast<long>(oldFirst * kDirEntryBytes),
                                from->bytes.begin() + static_cast<long>((oldFirst + oldCount) * kDirEntryBytes));
  if (WinError err = s.RemoveEntry(n)) return err;
  if (WinError err = s.AddEntry(to, n, newName)) {
    // Put the old name back where it was.
    std::memcpy(from->bytes.data() + oldFirst * kDirEntryBytes, oldBytes.data(), oldBytes.size());
    n->slotFirst = oldFirst;
    n->slotCount = oldCount;
    n->name = oldName;
    std::u16string wide;
    Utf8ToUtf16(oldName, &wide);
    n->folded = FoldCase(wide);
    n->entry = DecodeDirEntry(oldBytes.data() + oldBytes.size() - kDirEntryBytes);
    s.WriteDirBytes(from, oldFirst * kDirEntryBytes, (oldFirst + oldCount) * kDirEntryBytes);
    s.Attach(from, n);
    return err;
  }
  if (n->isDir && from != to && n->bytes.size() >= 2 * kDirEntryBytes) {
    uint8_t* dotdot = n->bytes.data() + kDirEntryBytes;
    if (dotdot[0] == '.' && dotdot[1] == '.') {
      DirEntry e = DecodeDirEntry(dotdot);
      e.firstCluster = to->isRoot ? 0 : to->entry.firstCluster;
      EncodeDirEntry(e, s.g.type, dotdot);
      if (WinError err = s.WriteDirBytes(n, kDirEntryBytes, 2 * kDirEntryBytes)) return err;
    }
  }
  return ERROR_SUCCESS;
}

WinError FatVolume::OpenFile(uint64_t id) {
  Node* n;
  if (WinError err = s_->NodeOf(id, &n)) return err;
  if (n->isDir) return ERROR_DIRECTORY;
  if (WinError err = s_->EnsureChain(n)) return err;
  ++n->opens;
  return ERROR_SUCCESS;
}

WinError FatVolume::Release(uint64_t id) {
  State& s = *s_;
  Node* n;
  if (WinError err = s.NodeOf(id, &n)) return err;
  if (n->opens > 0) --n->opens;
  WinError err = s.SyncMetadata();
  WinError reaped = s.Reap(n);
  return err ? err : reaped;
}

WinError FatVolume::Read(uint64_t id, uint64_t offset, void* out, size_t size, size_t* done) {
  State& s = *s_;
  *done = 0;
  Node* n;
  uint64_t length = 0;
  if (WinError err = s.FileSpan(id, offset, size, &n, &length); err || length == 0) return err;
  if (WinError err = s.ReadFileBytes(n, offset, length, static_cast<uint8_t*>(out))) return err;
  *done = static_cast<size_t>(length);
  s.Accessed(n);
  return ERROR_SUCCESS;
}

WinError FatVolume::ReadAllocated(uint64_t id, uint64_t offset, size_t size, uint8_t** out, size_t* done) {
  State& s = *s_;
  *out = nullptr;
  *done = 0;
  Node* n;
  uint64_t length = 0;
  if (WinError err = s.FileSpan(id, offset, size, &n, &length); err || length == 0) return err;
  uint64_t runs = 0, volumeOffset = 0;
  if (WinError err = s.ForRuns(n, offset, length, [&](uint64_t at, uint64_t, uint64_t) {
        if (runs++ == 0) volumeOffset = at;
        return ERROR_SUCCESS;
      }))
    return err;
  if (runs == 1) {
    uint8_t* data = nullptr;
    ssize_t got = s.io->ReadAllocated(volumeOffset, static_cast<size_t>(length), &data);
    if (got != static_cast<ssize_t>(length)) {
      std::free(data);
      return ERROR_READ_FAULT;
    }
    *out = data;
  } else {
    auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    if (!data) return ERROR_NOT_ENOUGH_MEMORY;
    if (WinError err = s.ReadFileBytes(n, offset, length, data)) {
      std::free(data);
      return err;
    }
    *out = data;
  }
  *done = static_cast<size_t>(length);
  s.Accessed(n);
  return ERROR_SUCCESS;
}

WinError FatVolume::Write(uint64_t id, uint64_t offset, const void* in, size_t size, size_t* done) {
  State& s = *s_;
  *done = 0;
  if (WinError err = s.CheckWritable()) return err;
  Node* n;
  if (WinError err = s.NodeOf(id, &n)) return err;
  if (n->isDir) return ERROR_DIRECTORY;
  if (WinError err = s.EnsureChain(n)) return err;
  if (size == 0) return ERROR_SUCCESS;
  if (offset >= kMaxFileBytes || size > kMaxFileBytes - offset) return ERROR_FILE_TOO_LARGE;
  if (WinError err = s.WriteData(n, offset, static_cast<const uint8_t*>(in), size)) return err;
  *done = size;
  return ERROR_SUCCESS;
}

WinError FatVolume::Truncate(uint64_t id, uint64_t size) {
  State& s = *s_;
  if (WinError err = s.CheckWritable()) return err;
  Node* n;
  if (WinError err = s.NodeOf(id, &n)) return err;
  if (n->isDir) return ERROR_DIRECTORY;
  if (WinError err = s.EnsureChain(n)) return err;
  if (size > kMaxFileBytes) return ERROR_FILE_TOO_LARGE;
  if (size == n->entry.size) {
    s.Stamp(n, true, false);
    s.EntryChanged(n);
    return s.SyncMetadata();
  }
  if (size > n->entry.size) {
    // Growing: zeroed clusters, then the FAT, then the entry.
    if (WinError err = s.WriteData(n, n->entry.size, nullptr, size - n->entry.size)) return err;
    return s.SyncMetadata();
  }
  // Shrinking: the entry first (its size is then within the chain), then the freed clusters.
  uint64_t keep = (size + s.g.bytesPerCluster - 1) / s.g.bytesPerCluster;
  n->entry.size = static_cast<uint32_t>(size);
  if (keep == 0) n->entry.firstCluster = 0;
  s.Stamp(n, true, false);
  if (WinError err = s.fat.Flush(s.io.get())) return err;
  if (WinError err = s.WriteEntry(n)) return err;
  s.Shrink(n, keep);
  return s.SyncMetadata();
}

WinError FatVolume::SetTimes(uint64_t id, const struct timespec* access, const struct timespec* write) {
  State& s = *s_;
  if (WinError err = s.CheckWritable()) return err;
  Node* n;
  if (WinError err = s.NodeOf(id, &n)) return err;
  if (n->isRoot) return ERROR_SUCCESS;  // the root has no entry to keep times in
  if (access) n->entry.accessDate = StampOf(*access).date;
  if (write) {
    FatStamp st = StampOf(*write);
    n->entry.writeDate = st.date;
    n->entry.writeTime = st.time;
  }
  s.EntryChanged(n);
  return s.SyncMetadata();
}

WinError FatVolume::SetReadOnly(uint64_t id, bool readOnlyAttribute) {
  Node* n;
  if (WinError err = s_->NodeOf(id, &n)) return err;
  uint8_t attrs = readOnlyAttribute ? n->entry.attributes | kAttrReadOnly
                                    : n->entry.attributes & static_cast<uint8_t>(~kAttrReadOnly);
  return SetAttributes(id, attrs);
}

WinError FatVolume::SetAttributes(uint64_t id, uint8_t attributes) {
  State& s = *s_;
  if (WinError err = s.CheckWritable()) return err;
  Node* n;
  if (WinError err = s.NodeOf(id, &n)) return err;
  constexpr uint8_t kSettable = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
  if (n->isRoot) return (attributes & kSettable) == 0 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  uint8_t attrs = static_cast<uint8_t>((n->entry.attributes & ~kSettable) | (attributes & kSettable));
  if (attrs == n->entry.attributes) return ERROR_SUCCESS;
  n->entry.attributes = attrs;
  s.EntryChanged(n);
  return s.SyncMetadata();
}

WinError FatVolume::Sync(bool toMedium) {
  WinError err = s_->SyncMetadata();
  if (err == ERROR_SUCCESS && toMedium && !s_->readOnly) err = s_->backend->Flush();
  return err;
}

}  // namespace kelvara::fatfs
