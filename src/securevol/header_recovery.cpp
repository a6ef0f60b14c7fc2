// Judging and repairing the header sectors of a secure volume from their mirror copies. Each
// header sector has one judge (what a copy holds) and one rule decides, from the two copies'
// states, which copy is sound; the repair only writes what that rule proved.
#include "securevol/header_recovery.h"

#include <cmath>
#include <cstring>

#include "securevol/header_codec.h"
#include "securevol/key_blocks.h"
#include "securevol/secure_memory.h"

namespace kelvara {
namespace {

// The header sector has to come before the key block: CheckHeaderArea takes cipher and ratio from
// the kept header copy, and the password trial of the key block needs both. In the other order the
// trial would still lack its header and could not run.
constexpr uint32_t kJudgedSectors[] = {kSectorHeader, kSectorKeyCopy, kSectorKeyBlock, kSectorAlias,
                                       kSectorEncodedZero};
constexpr double kLastOleDate = 2958466.0;  // 10000-01-01

// An empty range counts as zero, which the callers rely on when a structure or text ends exactly
// at the end of the sector.
bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

uint64_t PrimaryOffset(const SecureVolumeLocation& where, uint32_t sector, uint32_t s) {
  // The cast widens the product to 64 bits before the multiplication. With 4096-byte sectors,
  // sector 3 lies 12288 bytes behind the partition start.
  return where.partitionStartByte + uint64_t(sector) * s;
}
uint64_t MirrorOffset(const SecureVolumeLocation& where, uint32_t sector, uint32_t s) {
  return PrimaryOffset(where, sector + kMirrorDistance, s);
}

// The fields of sector 1 the writer fixes: the zero ranges, cipher and ratio in range, a volume
// id of printable characters, a creation date inside the OLE range.
bool HeaderFieldsWellFormed(const uint8_t* plain, size_t length) {
  SecureHeaderDisk h;
  // Copied out rather than cast, so the sector buffer needs no particular alignment. The sector
  // must be at least as long as the structure, or the length left for the last test would wrap
  // around.
  memcpy(&h, plain, sizeof h);
  if (!AllZero(h.zero32, sizeof h.zero32) || !AllZero(h.zero144, sizeof h.zero144)) return false;
  if (h.cipherId < kCipherAria || h.cipherId > kCipherAesNi || h.encryptionRatio > kRatioMinimum) return false;
  // A space (0x20) is refused as well. Bytes from 0x80 up fail whether char is signed (they are
  // negative, below 0x21) or unsigned (they are above 0x7E).
  for (char c : h.volumeId)
    if (c < 0x21 || c > 0x7E) return false;
  double created;
  memcpy(&created, &h.creationTime, sizeof created);
  // Random bytes read as a double can be NaN or infinite, so finiteness is tested before the
  // range. Both ends are excluded: zero and the first day of the year 10000 fail.
  if (!std::isfinite(created) || created <= 0 || created >= kLastOleDate) return false;
  return AllZero(plain + sizeof h, length - sizeof h);
}

// The fields of a stored key block the writer fixes: both lengths 32, the cleared driver
// fields and the zeros behind byte 144.
bool KeyBlockWellFormed(const uint8_t* plain, size_t length) {
  KeyBlockDisk k;
  memcpy(&k, plain, sizeof k);
  const DriverKeyBlock& d = k.driver;
  // These are the values BuildKeyBlock and ClearDriverFields leave behind. The single zero bytes
  // sit in the gaps between fields: the wrapped key ends at byte 52 of the sector and its length
  // starts at 53, so byte 52, which is byte 36 of the driver block, must be 0.
  return d.wrappedKeyLength == kMasterKeyLength && d.saltLength == kSaltLength && d.zero36 == 0 && d.zero73 == 0 &&
         AllZero(d.passwordBlock, sizeof d.passwordBlock) && d.zero94 == 0 && d.passwordBlockLength == 0 &&
         AllZero(plain + sizeof k, length - sizeof k);
}

// An alias block: marker, text up to its first zero, zeros behind it to the end of the sector.
bool AliasWellFormed(const uint8_t* plain, size_t length) {
  // The search for the terminator stops at kMaxAliasBytes, so text of full length needs no zero of
  // its own. Anything nonzero behind the first zero then marks the block as garbled.
  size_t text = strnlen(reinterpret_cast<const char*>(plain + kHeaderMarkerLength), kMaxAliasBytes);
  size_t zerosFrom = kHeaderMarkerLength + text;
  return AllZero(plain + zerosFrom, length - zerosFrom);
}

// Both forms are kept because they answer different questions: the raw bytes show whether two
// copies agree and whether an alias sector was ever written, the decoded ones feed the field
// checks.
struct Copy {
  bool read = false;
  SecureBuffer raw;    // as stored
  SecureBuffer plain;  // through the header codec
};

// What the key block needs to be tried with the password.
struct PasswordTrial {
  const char* password = nullptr;
  // Null until CheckHeaderArea has kept a header copy. Until then Possible() is false and a key
  // block is judged by its fields alone.
  const SecureHeaderInfo* header = nullptr;  // cipher and ratio of the sound header sector
  const KeyCheckFn* keyCheck = nullptr;
  const SecureBuffer* keyCheckSector = nullptr;
  bool Possible() const {
    return password && *password && header && keyCheck && *keyCheck && keyCheckSector && !keyCheckSector->Empty();
  }
};

// A wrong magic settles the matter as damaged. Otherwise, without a possible trial, the fixed
// fields decide; with one, the block must first open the key check sector, and the fixed fields
// then only separate sound from malformed.
CopyState JudgeKeyBlock(const HeaderCodec& codec, const uint8_t* plain, uint32_t s, const PasswordTrial& trial) {
  KeyBlockDisk k;
  memcpy(&k, plain, sizeof k);
  CopyState state = CopyState::kDamaged;
  if (k.driver.magic == kKeyBlockMagic) {
    if (!trial.Possible()) {
      state = KeyBlockWellFormed(plain, s) ? CopyState::kSound : CopyState::kMalformed;
    } else {
      // The trial works on private copies, since each step changes its input: VerifyVolumePassword
      // overwrites the password and fills the password fields, and the key check decrypts its
      // sector in place. The originals are needed again for the other copy.
      SecureBuffer block(s), password(strnlen(trial.password, 64) + 1), check(s);
      bool opens = false;
      if (!block.Empty() && !password.Empty() && !check.Empty()) {
        memcpy(block.Data(), plain, s);
        memcpy(password.Data(), trial.password, password.Size() - 1);
        // Success means the check value matched and the password block now stands in the driver
        // fields. That alone does not prove the volume opens, so the key check sector is tried
        // next.
        if (VerifyVolumePassword(codec, reinterpret_cast<char*>(password.Data()), block.Data())) {
          // Completed as the login completes it before a mount.
          auto* d = reinterpret_cast<DriverKeyBlock*>(block.Data() + 16);
          // On disk these fields hold placeholders written by ClearDriverFields.
          // UnwrapDriverKeyBlock, for one, derives with the count found in the block, so the
          // stored count would yield a different key.
          d->iterations = kPbkdf2Iterations;
          d->cipherId = trial.header->cipherId;
          d->encryptionRatio = trial.header->encryptionRatio;
          d->readOnly = 0;
          memcpy(check.Data(), trial.keyCheckSector->Data(), s);
          opens = (*trial.keyCheck)(block.Data() + 16, check.Data(), s);
        }
      }
      // A garbled block among the cleared fields still opens: it stays second to a clean copy.
      if (!opens) state = CopyState::kLocked;
      else state = KeyBlockWellFormed(plain, s) ? CopyState::kSound : CopyState::kMalformed;
    }
  }
  SecureWipe(&k, sizeof k);
  return state;
}

CopyState Judge(uint32_t sector, const Copy& c, uint32_t s, const HeaderCodec& codec, const SecureVolumeLocation& where,
                const DiskGeometry& g, const PasswordTrial& trial) {
  // Must come first: after a failed read the buffers hold nothing that may be judged.
  if (!c.read) return CopyState::kUnreadable;
  const uint8_t* plain = c.plain.Data();
  switch (sector) {
    case kSectorHeader:
      // The reader's own decoder goes first, and its refusal means damaged. Only a copy it accepts
      // can be sound or malformed, which is what lets Decide prefer a clean copy to a garbled one
      // that still decodes.
      if (DecodeSecureHeader(plain, s, where, g, nullptr) != ERROR_SUCCESS) return CopyState::kDamaged;
      return HeaderFieldsWellFormed(plain, s) ? CopyState::kSound : CopyState::kMalformed;
    case kSectorKeyCopy: return CopyState::kNotChecked;
    case kSectorKeyBlock: return JudgeKeyBlock(codec, plain, s, trial);
    case kSectorAlias: {
      // Tested on the stored bytes, because a sector that was never written did not pass through
      // the codec and its zeros would not be zeros after decoding.
      if (AllZero(c.raw.Data(), s)) return CopyState::kEmpty;
      char alias[kMaxAliasBytes + 1];
      if (!DecodeAliasBlock(plain, s, alias)) return CopyState::kDamaged;
      return AliasWellFormed(plain, s) ? CopyState::kSound : CopyState::kMalformed;
    }
    // The remaining judged sector is the reserved one, whose decoded content is zeros throughout;
    // a single other byte makes the copy damaged.
    default: return AllZero(plain, s) ? CopyState::kSound : CopyState::kDamaged;
  }
}

// How much a copy proves: sound over malformed (taken by the reader, but garbled) over an alias
// sector never written; nothing for the rest.
int Weight(CopyState state) {
  // Only the order and the thresholds matter to Decide: at least 1 means usable, at least 2 means
  // real content. Locked, unreadable and damaged copies all weigh 0, so they can never be the
  // source of a repair.
  switch (state) {
    case CopyState::kSound: return 3;
    case CopyState::kMalformed: return 2;
    case CopyState::kEmpty: return 1;
    default: return 0;
  }
}

// The one rule that picks the sound copy of a sector. keyByPassword: the key block copies were
// tried with the password (else no key block copy is ever written).
SectorVerdict Decide(const HeaderSectorHealth& h, bool mirrored, bool keyByPassword) {
  const bool keyBlock = h.sector == kSectorKeyBlock;
  // No check can judge this sector, so only agreement is reported and a difference never leads to
  // a write.
  if (h.sector == kSectorKeyCopy)
    return !mirrored ? SectorVerdict::kNoMirror : h.copiesAgree ? SectorVerdict::kSound : SectorVerdict::kUnused;
  if (!mirrored) {
    if (Weight(h.primary) >= 1) return SectorVerdict::kNoMirror;
    return h.primary == CopyState::kLocked ? SectorVerdict::kWrongPassword : SectorVerdict::kBothDamaged;
  }
  // Identical copies leave nothing to choose between, so even a malformed pair is reported as
  // sound: neither copy could improve the other.
  if (h.copiesAgree) {
    if (Weight(h.primary) >= 1) return SectorVerdict::kSound;
    return h.primary == CopyState::kLocked ? SectorVerdict::kWrongPassword : SectorVerdict::kBothDamaged;
  }
  // A volume without an alias never wrote the alias mirror: whatever lies there is not its own.
  if (h.sector == kSectorAlias && h.primary == CopyState::kEmpty && Weight(h.mirror) < 2) return SectorVerdict::kSound;
  // The heavier copy wins. A damaged primary (0) beside a sound mirror (3) gives kRepairPrimary; a
  // sound primary (3) beside a malformed mirror (2) gives kRepairMirror.
  const int primary = Weight(h.primary), mirror = Weight(h.mirror);
  // Stays in force when both copies weigh the same but differ, for example two headers that both
  // pass every check (3 and 3), or two malformed key blocks that both open.
  SectorVerdict repair = SectorVerdict::kUncertain;
  if (primary > mirror) repair = SectorVerdict::kRepairMirror;
  else if (mirror > primary) repair = SectorVerdict::kRepairPrimary;
  // Two key blocks that both open the volume with this password: the primary is what readers use.
  else if (keyBlock && keyByPassword && primary == 3) repair = SectorVerdict::kRepairMirror;
  else if (primary == 0 && mirror == 0)
    return h.primary == CopyState::kLocked || h.mirror == CopyState::kLocked ? SectorVerdict::kWrongPassword
                                                                             : SectorVerdict::kBothDamaged;
  // Comes after the weighing so that it overrides a repair or a tie found from the fixed fields
  // alone. Two key block copies of weight 0 have already returned above, as a password could not
  // rescue either.
  if (keyBlock && !keyByPassword) return SectorVerdict::kNeedsPassword;
  return repair;
}

bool IsRepair(SectorVerdict v) { return v == SectorVerdict::kRepairPrimary || v == SectorVerdict::kRepairMirror; }

// The copy a verdict keeps: 0 primary, 1 mirror, -1 none.
int KeptCopy(SectorVerdict v) {
  switch (v) {
    case SectorVerdict::kSound:
    case SectorVerdict::kNoMirror:
    case SectorVerdict::kRepairMirror: return 0;
    case SectorVerdict::kRepairPrimary: return 1;
    default: return -1;
  }
}

// Entries are compared by position, which works because CheckHeaderArea appends the sectors in the
// order of kJudgedSectors.
bool SameFindings(const HeaderHealth& a, const HeaderHealth& b) {
  if (a.sectors.size() != b.sectors.size() || a.opens != b.opens || a.bytesPerSector != b.bytesPerSector) return false;
  for (size_t i = 0; i < a.sectors.size(); ++i) {
    const auto &x = a.sectors[i], &y = b.sectors[i];
    if (x.sector != y.sector || x.primary != y.primary || x.mirror != y.mirror || x.copiesAgree != y.copiesAgree ||
        x.verdict != y.verdict)
      return false;
  }
  return true;
}

}  // namespace

// The pointer refers into the sectors vector and is valid only while that vector is unchanged.
// Null when the sector was not judged.
const HeaderSectorHealth* HeaderHealth::Sector(uint32_t sector) const {
  for (const auto& s : sectors)
    if (s.sector == sector) return &s;
  return nullptr;
}

bool HeaderHealth::Sound() const {
  // Findings without sectors, such as a default object or a check that stopped early, must not
  // pass as healthy.
  if (sectors.empty()) return false;
  for (const auto& s : sectors)
    if (s.verdict != SectorVerdict::kSound && s.verdict != SectorVerdict::kNoMirror && s.verdict != SectorVerdict::kUnused)
      return false;
  // With a password given, intact sectors are not enough: a trial that failed or could not run
  // leaves opens false.
  return !passwordGiven || opens;
}

bool HeaderHealth::HasRepairs() const {
  for (const auto& s : sectors)
    if (IsRepair(s.verdict)) return true;
  return false;
}

const char* CopyStateText(CopyState state) {
  switch (state) {
    case CopyState::kSound: return "sound";
    case CopyState::kMalformed: return "garbled";
    case CopyState::kDamaged: return "damaged";
    case CopyState::kUnreadable: return "unreadable";
    case CopyState::kLocked: return "does not open";
    case CopyState::kEmpty: return "empty";
    case CopyState::kNotChecked: return "not checked";
    case CopyState::kAbsent: return "none";
  }
  return "";
}

const char* SectorVerdictText(SectorVerdict verdict) {
  switch (verdict) {
    case SectorVerdict::kSound: return "sound";
    case SectorVerdict::kNoMirror: return "sound (no mirror)";
    case SectorVerdict::kRepairPrimary: return "repair: mirror over primary";
    case SectorVerdict::kRepairMirror: return "repair: primary over mirror";
    case SectorVerdict::kUncertain: return "copies differ; no check tells which is right";
    case SectorVerdict::kBothDamaged: return "both copies damaged";
    case SectorVerdict::kNeedsPassword: return "copies differ; the password tells which is sound";
    case SectorVerdict::kWrongPassword: return "no copy opens with this password";
    case SectorVerdict::kUnused: return "copies differ (not used by readers)";
  }
  return "";
}

// Takes a plain number, so any sector outside the judged ones gets an empty string.
const char* HeaderSectorName(uint32_t sector) {
  switch (sector) {
    case kSectorHeader: return "header";
    case kSectorKeyCopy: return "key copy";
    case kSectorKeyBlock: return "key block";
    case kSectorAlias: return "alias";
    case kSectorEncodedZero: return "reserved";
  }
  return "";
}

WinError CheckHeaderArea(PhysicalDrive& disk, const SecureVolumeLocation& where, const char* password,
                         const KeyCheckFn& keyCheck, HeaderHealth* out) {
  *out = HeaderHealth{};
  const DiskGeometry g = disk.Geometry();
  const uint32_t s = g.bytesPerSector;
  // The partition start is compared with the disk size before it is subtracted from it; otherwise
  // a start beyond the end would wrap to a huge remainder and pass. A bytesPerSector of 0 in the
  // location means it was not stated and is not compared.
  if (!IsValidSectorSize(s) || (where.bytesPerSector && where.bytesPerSector != s) || where.partitionStartByte % s ||
      kHeaderAreaSize % s || where.partitionStartByte > g.sizeBytes || kHeaderAreaSize > g.sizeBytes - where.partitionStartByte)
    return ERROR_INVALID_PARAMETER;
  std::unique_ptr<HeaderCodec> codec = HeaderCodec::Create();
  if (!codec) return ERROR_NOT_ENOUGH_MEMORY;
  out->bytesPerSector = s;
  out->mirrored = s <= kMaxMirroredSectorSize;
  out->passwordGiven = password && *password;

  SecureBuffer keyCheckSector(s);
  if (keyCheckSector.Empty()) return ERROR_NOT_ENOUGH_MEMORY;
  // A failed read does not end the check. The emptied buffer makes PasswordTrial::Possible()
  // false, so the key block falls back to its fixed fields and differing copies end as
  // kNeedsPassword at best.
  if (disk.ReadExact(KeyCheckSectorOffset(where.partitionStartByte, s), keyCheckSector.Data(), s) != ERROR_SUCCESS)
    keyCheckSector = SecureBuffer();
  PasswordTrial trial{password, nullptr, &keyCheck, &keyCheckSector};

  for (uint32_t sector : kJudgedSectors) {
    Copy copies[2];
    HeaderSectorHealth h;
    h.sector = sector;
    const uint64_t offsets[2] = {PrimaryOffset(where, sector, s), MirrorOffset(where, sector, s)};
    // Without a mirror only the primary is read, and the mirror state keeps its default, kAbsent.
    for (int i = 0; i < (out->mirrored ? 2 : 1); ++i) {
      copies[i].raw = SecureBuffer(s);
      copies[i].plain = SecureBuffer(s);
      if (copies[i].raw.Empty() || copies[i].plain.Empty()) return ERROR_NOT_ENOUGH_MEMORY;
      // A read error is recorded as a finding about this copy instead of being returned, since an
      // unreadable primary is one of the cases the mirror can mend.
      copies[i].read = disk.ReadExact(offsets[i], copies[i].raw.Data(), s) == ERROR_SUCCESS;
      // Decrypt works in place, so it gets its own copy and the stored bytes survive for the
      // comparison.
      memcpy(copies[i].plain.Data(), copies[i].raw.Data(), s);
      codec->Decrypt(copies[i].plain.Data(), s);
    }
    h.primary = Judge(sector, copies[0], s, *codec, where, g, trial);
    if (out->mirrored) {
      h.mirror = Judge(sector, copies[1], s, *codec, where, g, trial);
      // Both reads must have succeeded, or two unreadable copies could count as agreeing.
      h.copiesAgree = copies[0].read && copies[1].read && memcmp(copies[0].raw.Data(), copies[1].raw.Data(), s) == 0;
    }
    // Evaluated anew for each sector because trial.header is filled in during this loop. It is
    // false for the header sector itself and becomes true later only if a header copy was kept.
    const bool keyByPassword = trial.Possible();
    h.verdict = Decide(h, out->mirrored, keyByPassword);
    const int kept = KeptCopy(h.verdict);
    // The header comes from the copy the verdict keeps, which may be the mirror, so a key block
    // can be tried even when the primary header is damaged. When the verdict keeps neither copy,
    // the trial stays impossible.
    if (sector == kSectorHeader && kept >= 0 &&
        DecodeSecureHeader(copies[kept].plain.Data(), s, where, g, &out->header) == ERROR_SUCCESS) {
      out->headerKnown = true;
      trial.header = &out->header;
    }
    if (sector == kSectorKeyBlock) {
      // With no kept copy this picks the mirror state, but the test for kept >= 0 below discards
      // it. Sound or malformed means opened only if the password was really tried, hence
      // keyByPassword.
      CopyState keptState = kept == 0 ? h.primary : h.mirror;
      out->opens = keyByPassword && kept >= 0 && (keptState == CopyState::kSound || keptState == CopyState::kMalformed);
    }
    out->sectors.push_back(h);
  }
  return ERROR_SUCCESS;
}

WinError RepairHeaderArea(PhysicalDrive& disk, const SecureVolumeLocation& where, const char* password,
                          const KeyCheckFn& keyCheck, const HeaderHealth& expected, uint32_t* written) {
  // Set before anything can fail, so every early return reports zero sectors written.
  if (written) *written = 0;
  HeaderHealth now;
  // The whole check is repeated, and the verdicts carried out below are those of this run, not the
  // ones passed in.
  if (WinError err = CheckHeaderArea(disk, where, password, keyCheck, &now)) return err;
  if (!SameFindings(now, expected)) return ERROR_INVALID_DATA;
  const uint32_t s = now.bytesPerSector;
  struct Write {
    uint64_t to;
    SecureBuffer bytes;
  };
  // Every source sector is read into memory before the first write, so a read error or lack of
  // memory here leaves the disk unchanged.
  std::vector<Write> writes;
  for (const auto& h : now.sectors) {
    if (!IsRepair(h.verdict)) continue;
    uint64_t primary = PrimaryOffset(where, h.sector, s), mirror = MirrorOffset(where, h.sector, s);
    bool fromMirror = h.verdict == SectorVerdict::kRepairPrimary;
    // The bytes go over as stored, without decoding. With 512-byte sectors and a mirror distance
    // of 14, kRepairPrimary for sector 3 reads at 17 * 512 = 8704 and writes at 3 * 512 = 1536,
    // both from the partition start.
    Write w{fromMirror ? primary : mirror, SecureBuffer(s)};
    if (w.bytes.Empty()) return ERROR_NOT_ENOUGH_MEMORY;
    if (WinError err = disk.ReadExact(fromMirror ? mirror : primary, w.bytes.Data(), s)) return err;
    writes.push_back(std::move(w));
  }
  for (auto& w : writes) {
    // A failure here stops at once; sectors already written stay written, and the count tells the
    // caller how many.
    if (WinError err = disk.WriteExact(w.to, w.bytes.Data(), s)) return err;
    if (written) ++*written;
  }
  if (writes.empty()) return ERROR_SUCCESS;
  if (WinError err = disk.Flush()) return err;
  SecureBuffer back(s);
  if (back.Empty()) return ERROR_NOT_ENOUGH_MEMORY;
  // Reading back starts only after all writes and the flush, and compares with the bytes still
  // held in memory. A difference is reported as ERROR_WRITE_FAULT.
  for (auto& w : writes) {
    if (WinError err = disk.ReadExact(w.to, back.Data(), s)) return err;
    if (memcmp(back.Data(), w.bytes.Data(), s) != 0) return ERROR_WRITE_FAULT;
  }
  return ERROR_SUCCESS;
}

WinError OpenDiskExclusively(uint32_t diskNumber, std::unique_ptr<PhysicalDrive>* out) {
  return PhysicalDrive::Open(diskNumber, kDriveReadWrite, kShareNone, out);
}

bool HeaderRepairableFromMirror(const SecureVolumeLocation& where, const char* password, const KeyCheckFn& keyCheck) {
  std::unique_ptr<PhysicalDrive> disk;
  // Opened for reading and shared, so the question can be asked while others have the disk open.
  // Any failure here or in the check simply answers false.
  if (PhysicalDrive::Open(where.diskNumber, kDriveRead, kShareReadWrite, &disk) != ERROR_SUCCESS) return false;
  HeaderHealth health;
  if (CheckHeaderArea(*disk, where, password, keyCheck, &health) != ERROR_SUCCESS) return false;
  const HeaderSectorHealth* header = health.Sector(kSectorHeader);
  const HeaderSectorHealth* keyBlock = health.Sector(kSectorKeyBlock);
  if (!header || !keyBlock || KeptCopy(header->verdict) < 0) return false;
  bool headerFromMirror = header->verdict == SectorVerdict::kRepairPrimary;
  // Without a password, differing key blocks never get a repair verdict, so only a header restored
  // from its mirror can count.
  if (!health.passwordGiven) return headerFromMirror;
  // Opening with the kept copies is not enough: at least one of them must be a mirror that
  // replaces its primary. If both kept copies are primaries, the mirrors hold no remedy.
  return health.opens && (headerFromMirror || keyBlock->verdict == SectorVerdict::kRepairPrimary);
}

}  // namespace kelvara
