// Frame building, payload bounds, the block CRC and DiskEntry validation (see remote_protocol.h).
#include "remote/remote_protocol.h"

#include <array>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelvara {
namespace {

// The 256-entry table of the MSB-first CRC, and seven more derived from it, so that eight bytes
// go through the register at once (block data is up to 1 MiB per message, checked on both ends).
using CrcTables = std::array<std::array<uint16_t, 256>, 8>;
constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    t[0][i] = crc;
  }
  for (size_t k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i)
      t[k][i] = static_cast<uint16_t>((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
  return t;
}
constexpr CrcTables kCrcTables = MakeCrcTables();
constexpr const std::array<uint16_t, 256>& kCrcTable = kCrcTables[0];

bool Terminated(const char* field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

}  // namespace

bool RemotePayloadLengthAllowed(uint8_t type, uint32_t n) {
  switch (static_cast<RemoteMessage>(type)) {
    case RemoteMessage::Hello: return n == sizeof(HelloWire);
    case RemoteMessage::ReadHeader: return n == sizeof(ReadHeaderWire);
    case RemoteMessage::HeaderData: return n == sizeof(HeaderDataWire);
    case RemoteMessage::ReadBlocks:
    case RemoteMessage::WriteDone: return n == sizeof(BlockRequestWire);
    case RemoteMessage::BlockData: return n >= sizeof(BlockRequestWire) && n - sizeof(BlockRequestWire) <= kMaxBlockDataLength;
    case RemoteMessage::WriteBlocks: return n > sizeof(BlockRequestWire) && n - sizeof(BlockRequestWire) <= kMaxBlockDataLength;
    case RemoteMessage::KeyExchange: return n == sizeof(KeyExchangeWire);
    case RemoteMessage::AddressCheck: return n == sizeof(AddressCheckWire);
    case RemoteMessage::DiskEntry:
      return n >= kDiskPartSize && n <= kMaxDiskEntryLength && (n - kDiskPartSize) % kPartitionRecordSize == 0;
    case RemoteMessage::AddressAccepted:
    case RemoteMessage::KeepAlive:
    case RemoteMessage::ListVolumes:
    case RemoteMessage::ListEnd:
    case RemoteMessage::HeaderFailed:
    case RemoteMessage::ReadFailed:
    case RemoteMessage::WriteFailed:
    case RemoteMessage::VolumesChanged:
    case RemoteMessage::ServerBusy:
    case RemoteMessage::GrantReadWrite:
    case RemoteMessage::GrantReadOnly:
    case RemoteMessage::AccessDenied:
    case RemoteMessage::SamePc: return n == 0;
  }
  return false;
}

std::string RemoteMessageName(uint8_t type) {
  static const char* const kNames[30] = {
      nullptr,          "Hello",         "AddressAccepted", "KeepAlive",     nullptr,        nullptr,
      nullptr,          nullptr,         nullptr,           nullptr,         "ListVolumes",  "DiskEntry",
      "ListEnd",        "ReadHeader",    "HeaderData",      "HeaderFailed",  "ReadBlocks",   "BlockData",
      "ReadFailed",     "WriteBlocks",   "WriteDone",       "WriteFailed",   "VolumesChanged", "ServerBusy",
      "KeyExchange",    "GrantReadWrite", "GrantReadOnly",  "AccessDenied",  "AddressCheck", "SamePc"};
  if (type < 30 && kNames[type]) return kNames[type];
  return "type " + std::to_string(type);
}

std::vector<uint8_t> MakeRemoteFrame(RemoteMessage type, const void* payload, uint32_t length) {
  std::vector<uint8_t> frame(kFrameHeaderSize + length);
  FrameHeaderWire header{static_cast<uint8_t>(type), length};
  std::memcpy(frame.data(), &header, sizeof header);
  if (length) std::memcpy(frame.data() + kFrameHeaderSize, payload, length);
  return frame;
}

std::vector<uint8_t> MakeBlockFrame(RemoteMessage type, const BlockRequestWire& request, const void* data,
                                    uint32_t dataLength) {
  const uint32_t length = static_cast<uint32_t>(sizeof request) + dataLength;
  std::vector<uint8_t> frame(kFrameHeaderSize + length);
  FrameHeaderWire header{static_cast<uint8_t>(type), length};
  std::memcpy(frame.data(), &header, sizeof header);
  std::memcpy(frame.data() + kFrameHeaderSize, &request, sizeof request);
  if (dataLength) std::memcpy(frame.data() + kFrameHeaderSize + sizeof request, data, dataLength);
  return frame;
}

namespace {

// The CRC of a buffer continued from the state crc, eight bytes at a time through the tables.
uint16_t CrcTableDriven(uint16_t crc, const uint8_t* p, size_t length) {
  const auto& t = kCrcTables;
  for (; length >= 8; length -= 8, p += 8) {
    crc = static_cast<uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]] ^
                                t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
  }
  for (; length; --length, ++p) crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[(crc >> 8) ^ *p]);
  return crc;
}

#if defined(__x86_64__)
// Whole 64-byte stretches by carry-less multiplication. Each 16-byte block, read most significant
// byte first, is a 128-bit polynomial; four running sums are folded forward by x^512 (each half
// multiplied by x^(512+64) or x^512 mod P) and the next block added, then folded into one by
// x^128, multiplied by x^16 and reduced to the remainder: the CRC of the stretch. Constants are
// x^k mod P for P = x^16 + x^12 + x^5 + 1.
#define KELVARA_CRC_TARGET __attribute__((target("pclmul,ssse3")))

KELVARA_CRC_TARGET inline __m128i LoadBlock(const uint8_t* p, size_t i) {
  const __m128i swap = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + i), swap);
}

KELVARA_CRC_TARGET inline __m128i Fold(__m128i a, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

KELVARA_CRC_TARGET uint16_t CrcFolded(const uint8_t* p, size_t blocks64) {
  const __m128i by512 = _mm_set_epi64x(0x8832, 0x13FC);  // high half: x^576, low half: x^512
  const __m128i by128 = _mm_set_epi64x(0x650B, 0xAEFC);  // x^192, x^128
  const __m128i by16 = _mm_set_epi64x(0, 0xEB23);        // x^80
  __m128i a0 = LoadBlock(p, 0), a1 = LoadBlock(p, 1), a2 = LoadBlock(p, 2), a3 = LoadBlock(p, 3);
  for (size_t b = 1; b < blocks64; ++b) {
    const size_t i = 4 * b;
    a0 = _mm_xor_si128(Fold(a0, by512), LoadBlock(p, i));
    a1 = _mm_xor_si128(Fold(a1, by512), LoadBlock(p, i + 1));
    a2 = _mm_xor_si128(Fold(a2, by512), LoadBlock(p, i + 2));
    a3 = _mm_xor_si128(Fold(a3, by512), LoadBlock(p, i + 3));
  }
  __m128i a = _mm_xor_si128(Fold(a0, by128), a1);
  a = _mm_xor_si128(Fold(a, by128), a2);
  a = _mm_xor_si128(Fold(a, by128), a3);
  // T = A * x^16, below 80 bits: the high half times x^80 mod P, the low half shifted by 16.
  const __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(a, by16, 0x01), _mm_slli_si128(_mm_move_epi64(a), 2));
  const uint64_t low = static_cast<uint64_t>(_mm_cvtsi128_si64(t));
  const uint64_t high = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(t, t)));
  // T mod P: the top 64 bits through the tables (times x^16), plus the low 16 bits.
  const uint64_t top = high << 48 | low >> 16;
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(top >> (56 - 8 * i));
  return static_cast<uint16_t>(CrcTableDriven(0, bytes, 8) ^ (low & 0xFFFF));
}

bool HaveCarrylessMultiply() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return have;
}
#endif

}  // namespace

uint16_t Crc16Xmodem(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint16_t crc = 0;
#if defined(__x86_64__)
  if (length >= 256 && HaveCarrylessMultiply()) {
    const size_t blocks = length / 64;
    crc = CrcFolded(p, blocks);
    p += blocks * 64;
    length -= blocks * 64;
  }
#endif
  return CrcTableDriven(crc, p, length);
}

void MakePasswordField(const void* password, size_t length, uint8_t field[kPasswordFieldSize]) {
  std::memset(field, 0, kPasswordFieldSize);
  if (length > kPasswordFieldSize) length = kPasswordFieldSize;
  if (length) std::memcpy(field, password, length);
}

bool DecodeDiskEntry(const uint8_t* payload, uint32_t length, DiskRecord* record) {
  if (!RemotePayloadLengthAllowed(static_cast<uint8_t>(RemoteMessage::DiskEntry), length)) return false;
  uint32_t count;
  std::memcpy(&count, payload + offsetof(DiskRecord, recordCount), sizeof count);
  if (count > kMaxPartitionRecords || length != kDiskPartSize + count * kPartitionRecordSize) return false;
  std::memset(record, 0, sizeof *record);
  std::memcpy(record, payload, length);
  const DiskHeader& h = record->header;
  if (h.diskNumber > 127 || h.diskSizeBytes == 0 || h.bytesPerSector < 512 || h.bytesPerSector % 512) return false;
  if (!Terminated(record->deviceName, sizeof record->deviceName)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const PartitionRecord& r = record->records[i];
    if (!Terminated(r.alias, sizeof r.alias) || !Terminated(r.volumeId, sizeof r.volumeId)) return false;
  }
  return true;
}

std::vector<uint8_t> EncodeDiskEntry(const DiskRecord& record) {
  uint32_t count = record.recordCount > kMaxPartitionRecords ? kMaxPartitionRecords : record.recordCount;
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  std::vector<uint8_t> out(p, p + kDiskPartSize + count * kPartitionRecordSize);
  std::memcpy(out.data() + offsetof(DiskRecord, recordCount), &count, sizeof count);
  return out;
}

std::string DottedAddress(uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(a & 0xFF), static_cast<int>((a >> 8) & 0xFF),
                static_cast<int>((a >> 16) & 0xFF), static_cast<int>(a >> 24));
  return text;
}

bool ParseDottedAddress(const std::string& text, uint32_t* out) {
  uint32_t address = 0;
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    size_t digits = 0;
    uint32_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
      value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++pos, ++digits;
    }
    if (!digits || value > 255) return false;
    address |= value << (8 * field);
  }
  if (pos != text.size()) return false;
  *out = address;
  return true;
}

}  // namespace kelvara
