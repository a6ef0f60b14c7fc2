// The remote protocol's wire format: the 5-byte frame header, every message type with its
// payload, and the bound each type puts on its payload length. Every length a peer sends is
// checked here against its type before a byte of payload is allocated or read, so a hostile
// peer cannot make either end allocate what it names (the wire allows 4 GiB).
//
// All numbers are little-endian; the structures are packed and their offsets are binding.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk_record.h"

namespace kelvara {

static_assert(std::endian::native == std::endian::little, "wire structures are little-endian");

inline constexpr uint32_t kControlProtocolVersion = 2020040502;  // 36 5F 67 78
inline constexpr uint32_t kDataProtocolVersion = 2020040503;     // 37 5F 67 78
inline constexpr uint16_t kDefaultRemotePort = 20000;
inline constexpr size_t kFrameHeaderSize = 5;
inline constexpr size_t kPasswordFieldSize = 32;
inline constexpr size_t kMaxAddressCheckInterfaces = 12;

// Block data is at most 1 MiB per message in either direction. The driver never asks for more
// in one request; a larger frame ends the connection.
inline constexpr uint32_t kMaxBlockDataLength = 1u << 20;

enum class RemoteMessage : uint8_t {
  Hello = 1,
  AddressAccepted = 2,
  KeepAlive = 3,
  ListVolumes = 10,
  DiskEntry = 11,
  ListEnd = 12,
  ReadHeader = 13,
  HeaderData = 14,
  HeaderFailed = 15,
  ReadBlocks = 16,
  BlockData = 17,
  ReadFailed = 18,
  WriteBlocks = 19,
  WriteDone = 20,
  WriteFailed = 21,
  VolumesChanged = 22,
  ServerBusy = 23,
  KeyExchange = 24,
  GrantReadWrite = 25,
  GrantReadOnly = 26,
  AccessDenied = 27,
  AddressCheck = 28,
  SamePc = 29,
};

#pragma pack(push, 1)

struct FrameHeaderWire {
  uint8_t type;
  uint32_t payloadLength;
};

struct HelloWire {
  uint32_t protocolVersion;
  int32_t diskNumber;       // 0..127; 0 on a control connection
  int32_t bytesPerSector;   // 0 on a control connection, a positive multiple of 512 on a data one
  uint64_t regionStart;     // byte offset on the physical disk (the key check sector)
  uint64_t regionLength;    // bytes
  uint8_t readOnly;         // requested (request) or granted (reply)
  uint8_t zero[94];
};

struct ReadHeaderWire {
  uint32_t diskNumber;
  uint64_t byteOffset;
};

struct HeaderDataWire {
  uint32_t diskNumber;
  uint64_t byteOffset;
  uint8_t firstSector[512];  // the secure header sector
  uint8_t thirdSector[512];  // the key block sector
};

// The first 18 bytes of ReadBlocks, BlockData, WriteBlocks and WriteDone.
struct BlockRequestWire {
  uint16_t crc;           // CRC-16 of the first half of the data (BlockData, WriteBlocks), else 0
  uint32_t diskNumber;
  uint64_t byteOffset;
  uint32_t dataLength;    // bytes, a multiple of the connection's sector size
};

struct KeyExchangeWire {
  uint8_t nonce[32];   // S from the server, C from the client
  uint8_t second[32];  // T from the server (unused), the proof from the client
};

struct AddressCheckWire {
  uint32_t targetAddress;                          // network order: what the client connected to
  uint32_t interfaces[kMaxAddressCheckInterfaces];  // the client's own addresses, unused slots 0
};

#pragma pack(pop)

static_assert(sizeof(FrameHeaderWire) == kFrameHeaderSize);
static_assert(offsetof(FrameHeaderWire, payloadLength) == 1);
static_assert(sizeof(HelloWire) == 123);
static_assert(offsetof(HelloWire, diskNumber) == 4 && offsetof(HelloWire, bytesPerSector) == 8);
static_assert(offsetof(HelloWire, regionStart) == 12 && offsetof(HelloWire, regionLength) == 20);
static_assert(offsetof(HelloWire, readOnly) == 28 && offsetof(HelloWire, zero) == 29);
static_assert(sizeof(ReadHeaderWire) == 12 && offsetof(ReadHeaderWire, byteOffset) == 4);
static_assert(sizeof(HeaderDataWire) == 1036);
static_assert(offsetof(HeaderDataWire, firstSector) == 12 && offsetof(HeaderDataWire, thirdSector) == 524);
static_assert(sizeof(BlockRequestWire) == 18);
static_assert(offsetof(BlockRequestWire, diskNumber) == 2 && offsetof(BlockRequestWire, byteOffset) == 6);
static_assert(offsetof(BlockRequestWire, dataLength) == 14);
static_assert(sizeof(KeyExchangeWire) == 64 && offsetof(KeyExchangeWire, second) == 32);
static_assert(sizeof(AddressCheckWire) == 52 && offsetof(AddressCheckWire, interfaces) == 4);

// A DiskEntry is the DiskRecord cut after its last PartitionRecord.
inline constexpr size_t kDiskPartSize = offsetof(DiskRecord, records);
inline constexpr size_t kPartitionRecordSize = sizeof(PartitionRecord);
inline constexpr size_t kMaxDiskEntryLength = sizeof(DiskRecord);
static_assert(kDiskPartSize == 65 && kPartitionRecordSize == 465);

// True when a payload of this length may follow a header of this type; false for every
// type the protocol does not know. The receiver checks this before it allocates or reads.
bool RemotePayloadLengthAllowed(uint8_t type, uint32_t payloadLength);
// The name of a message type ("Hello", …) for logs; "type N" for unknown ones.
std::string RemoteMessageName(uint8_t type);

// One whole frame: header and payload.
std::vector<uint8_t> MakeRemoteFrame(RemoteMessage type, const void* payload = nullptr, uint32_t length = 0);
// A frame whose payload is a block request followed by data.
std::vector<uint8_t> MakeBlockFrame(RemoteMessage type, const BlockRequestWire& request, const void* data,
                                    uint32_t dataLength);

// CRC-16/XMODEM (polynomial 0x1021, initial 0, MSB first, no reflection, no final XOR).
uint16_t Crc16Xmodem(const void* data, size_t length);
// The protocol's block check: the CRC over the first half (rounded down) of the data.
inline uint16_t BlockCrc(const void* data, size_t length) { return Crc16Xmodem(data, length / 2); }

// A password as the authentication carries it: its bytes (cut at 32), then zeros up to 32.
void MakePasswordField(const void* password, size_t length, uint8_t field[kPasswordFieldSize]);

// Checks a received DiskEntry before anything uses it: the length matches the record count
// (at most 128), the sector size is at least 512 and a multiple of 512, the disk size is not
// 0, the disk number is 0..127, and the device name and every record's alias and volume id
// are terminated inside their fields. On success the entry is copied into a zeroed record.
bool DecodeDiskEntry(const uint8_t* payload, uint32_t length, DiskRecord* record);
// The DiskEntry payload of a record: its disk part and its first recordCount records.
std::vector<uint8_t> EncodeDiskEntry(const DiskRecord& record);

// Dotted text of an address in network order ("%d.%d.%d.%d"); parsing gives false for any
// text that is not four decimal fields of 0..255.
std::string DottedAddress(uint32_t networkOrderAddress);
bool ParseDottedAddress(const std::string& text, uint32_t* networkOrderAddress);

}  // namespace kelvara
