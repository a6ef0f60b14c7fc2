// The wire format on its own: frame sizes, payload bounds per type, the block CRC, DiskEntry
// checks and the authentication's salt and proof against libcrypto.
#include <gtest/gtest.h>

#include <cstring>

#include "remote/remote_auth.h"
#include "remote/remote_protocol.h"
#include "remote_test_support.h"
#include "securevol/aria.h"

namespace kelvara {
namespace {

// A frame is a five-byte header, the type and then a little-endian 32-bit payload length, followed
// by the payload. With a 123-byte Hello that makes 128 bytes, and the nine bytes compared below
// end with the protocol version, lowest byte first.
TEST(RemoteProtocol, VersionsAndFramesAreTheBytesOnTheWire) {
  HelloWire hello{};
  hello.protocolVersion = kControlProtocolVersion;
  auto frame = MakeRemoteFrame(RemoteMessage::Hello, &hello, sizeof hello);
  ASSERT_EQ(frame.size(), 128u);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 9),
            (std::vector<uint8_t>{1, 123, 0, 0, 0, 0x36, 0x5F, 0x67, 0x78}));
  hello.protocolVersion = kDataProtocolVersion;
  // The control and data versions differ in their lowest byte, 0x36 against 0x37, which is the
  // first payload byte on the wire.
  EXPECT_EQ(testing::Bytes(hello)[0], 0x37);
  EXPECT_EQ(MakeRemoteFrame(RemoteMessage::ServerBusy), (std::vector<uint8_t>{23, 0, 0, 0, 0}));
}

// Most types have one exact length. WriteBlocks needs at least one byte after its 18 fixed bytes,
// so 18 is refused, while BlockData may carry none. DiskEntry must be 65 bytes plus a whole number
// of 465-byte records, up to 128, which is why 66 fails.
TEST(RemoteProtocol, PayloadLengthsAreBoundedByType) {
  struct Case {
    RemoteMessage type;
    uint32_t length;
    bool allowed;
  };
  // Data lengths are tested at this limit and one byte past it. The 0xFFFFFFFF case also catches a
  // bound check that would wrap around in 32 bits.
  const uint32_t block = kMaxBlockDataLength;
  const Case cases[] = {
      {RemoteMessage::Hello, 123, true},          {RemoteMessage::Hello, 122, false},
      {RemoteMessage::KeepAlive, 0, true},        {RemoteMessage::KeepAlive, 1, false},
      {RemoteMessage::ListVolumes, 0, true},      {RemoteMessage::ListVolumes, 4, false},
      {RemoteMessage::ReadHeader, 12, true},      {RemoteMessage::ReadHeader, 13, false},
      {RemoteMessage::HeaderData, 1036, true},    {RemoteMessage::HeaderData, 1035, false},
      {RemoteMessage::ReadBlocks, 18, true},      {RemoteMessage::ReadBlocks, 19, false},
      {RemoteMessage::WriteBlocks, 18, false},    {RemoteMessage::WriteBlocks, 19, true},
      {RemoteMessage::WriteBlocks, 18 + block, true}, {RemoteMessage::WriteBlocks, 19 + block, false},
      {RemoteMessage::WriteBlocks, 0xFFFFFFFF, false}, {RemoteMessage::BlockData, 18, true},
      {RemoteMessage::BlockData, 18 + block, true}, {RemoteMessage::BlockData, 19 + block, false},
      {RemoteMessage::WriteDone, 18, true},       {RemoteMessage::KeyExchange, 64, true},
      {RemoteMessage::KeyExchange, 63, false},    {RemoteMessage::AddressCheck, 52, true},
      {RemoteMessage::AddressCheck, 48, false},   {RemoteMessage::DiskEntry, 65, true},
      {RemoteMessage::DiskEntry, 65 + 465, true}, {RemoteMessage::DiskEntry, 65 + 128 * 465, true},
      {RemoteMessage::DiskEntry, 65 + 129 * 465, false}, {RemoteMessage::DiskEntry, 66, false},
      {RemoteMessage::DiskEntry, 64, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RemotePayloadLengthAllowed(static_cast<uint8_t>(c.type), c.length), c.allowed)
        << RemoteMessageName(static_cast<uint8_t>(c.type)) << " " << c.length;
  // Type numbers without a message are refused even with an empty payload, so a zero length alone
  // never makes a frame acceptable.
  for (uint8_t unused : {0, 4, 5, 9, 30, 255}) EXPECT_FALSE(RemotePayloadLengthAllowed(unused, 0)) << int(unused);
}

TEST(RemoteProtocol, BlockCrcIsXmodemOverTheFirstHalf) {
  EXPECT_EQ(Crc16Xmodem("123456789", 9), 0x31C3);  // the published check value
  EXPECT_EQ(Crc16Xmodem("", 0), 0);
  // Half of 1024 is 512, so byte 511 is the last one covered and byte 700 lies outside.
  std::vector<uint8_t> block(1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint16_t crc = BlockCrc(block.data(), block.size());
  EXPECT_EQ(crc, Crc16Xmodem(block.data(), 512));
  block[700] ^= 0xFF;  // the second half is not covered
  EXPECT_EQ(BlockCrc(block.data(), block.size()), crc);
  // The flip at 700 is still in place, but it left the CRC unchanged, so a difference here comes
  // from byte 511 alone.
  block[511] ^= 0x01;
  EXPECT_NE(BlockCrc(block.data(), block.size()), crc);
  EXPECT_EQ(BlockCrc("123456789x123456789", 19), Crc16Xmodem("123456789", 9));  // odd length rounds down
}

TEST(RemoteProtocol, CrcMatchesABitwiseReferenceAtEveryLengthAndAlignment) {
  // The reference works one bit at a time, highest bit first, with polynomial 0x1021, a zero start
  // value and no final inversion.
  auto bitwise = [](const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
      crc ^= static_cast<uint16_t>(p[i] << 8);
      for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
  };
  // The largest offset plus the largest length is 7 + 4990 = 4997, so no case reads past the
  // buffer. Raise this size when adding longer cases.
  std::vector<uint8_t> data(5000);
  uint32_t x = 12345;
  // A generator with a fixed seed gives the same bytes on every run, so a failing offset and
  // length can be reproduced.
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (size_t offset : {0, 1, 3, 7})
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255, 256, 257, 320, 383, 512, 4095, 4990})
      EXPECT_EQ(Crc16Xmodem(data.data() + offset, n), bitwise(data.data() + offset, n)) << offset << "+" << n;
}

TEST(RemoteProtocol, PasswordFieldIsCutAtThirtyTwoAndZeroFilled) {
  uint8_t field[32];
  MakePasswordField("abc", 3, field);
  EXPECT_EQ(std::memcmp(field, "abc\0\0\0", 6), 0);
  EXPECT_EQ(field[31], 0);
  std::string longer(40, 'x');
  longer[31] = 'y';
  // Of the 40 characters only indexes 0 to 31 are kept. The 'y' at 31 survives, so a full field
  // has no terminating zero.
  MakePasswordField(longer.data(), longer.size(), field);
  EXPECT_EQ(field[31], 'y');
}

// Clearing the whole record first gives unused entries and padding known values, which the memcmp
// checks on it depend on. Partition i starts at i + 1 MiB. The count must not exceed the record
// array, as nothing here checks it.
DiskRecord SampleRecord(uint32_t count) {
  DiskRecord r;
  std::memset(&r, 0, sizeof r);
  r.header.diskNumber = 3;
  r.header.diskSizeBytes = 64 << 20;
  r.header.bytesPerSector = 512;
  std::strcpy(r.deviceName, "Kelvara-Virtual");
  r.recordCount = count;
  for (uint32_t i = 0; i < count; ++i) {
    r.records[i].startingOffset = (i + 1) << 20;
    std::strcpy(r.records[i].alias, "alias");
  }
  return r;
}

TEST(RemoteProtocol, DiskEntryIsTheRecordCutAfterItsLastPartition) {
  DiskRecord r = SampleRecord(2);
  auto entry = EncodeDiskEntry(r);
  ASSERT_EQ(entry.size(), 65u + 2 * 465u);
  EXPECT_EQ(std::memcmp(entry.data(), &r, entry.size()), 0);
  // This record starts uninitialised, so comparing all of it below also requires the decoder to
  // clear the entries past the second partition.
  DiskRecord back;
  ASSERT_TRUE(DecodeDiskEntry(entry.data(), static_cast<uint32_t>(entry.size()), &back));
  EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
}

TEST(RemoteProtocol, MalformedDiskEntriesAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
  };
  const Case cases[] = {
      {"count larger than the payload", [](std::vector<uint8_t>& e) { testing::PutLe32(&e[61], 3); }},
      {"count above 128", [](std::vector<uint8_t>& e) { testing::PutLe32(&e[61], 129); }},
      {"sector size 0", [](std::vector<uint8_t>& e) { testing::PutLe32(&e[22], 0); }},
      {"sector size 520", [](std::vector<uint8_t>& e) { testing::PutLe32(&e[22], 520); }},
      {"sector size 256", [](std::vector<uint8_t>& e) { testing::PutLe32(&e[22], 256); }},
      {"disk size 0", [](std::vector<uint8_t>& e) { testing::PutLe64(&e[14], 0); }},
      {"disk number 128", [](std::vector<uint8_t>& e) { testing::PutLe32(&e[0], 128); }},
      {"device name unterminated", [](std::vector<uint8_t>& e) { std::memset(&e[28], 'A', 33); }},
      {"alias unterminated", [](std::vector<uint8_t>& e) { std::memset(&e[65 + 465 + 155], 'A', 257); }},
      {"volume id unterminated", [](std::vector<uint8_t>& e) { std::memset(&e[65 + 412], 'A', 33); }},
  };
  // Each case spoils a fresh valid entry, so the refusal can only come from that one change. The
  // 33- and 257-byte fills cover the whole text field, leaving no zero inside it.
  for (const Case& c : cases) {
    auto entry = EncodeDiskEntry(SampleRecord(2));
    c.spoil(entry);
    DiskRecord out;
    EXPECT_FALSE(DecodeDiskEntry(entry.data(), static_cast<uint32_t>(entry.size()), &out)) << c.what;
  }
  // One byte short is 994, which no longer matches the 995 bytes that a count of two requires.
  auto entry = EncodeDiskEntry(SampleRecord(2));
  DiskRecord out;
  EXPECT_FALSE(DecodeDiskEntry(entry.data(), static_cast<uint32_t>(entry.size() - 1), &out));
}

TEST(RemoteProtocol, DottedAddresses) {
  uint32_t a = 0;
  ASSERT_TRUE(ParseDottedAddress("192.0.2.17", &a));
  EXPECT_EQ(a, 0x110200C0u);  // first field in the lowest byte
  EXPECT_EQ(DottedAddress(a), "192.0.2.17");
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.x", " 1.2.3.4", "1..2.3", "1.2.3.4 "})
    EXPECT_FALSE(ParseDottedAddress(bad, &a)) << bad;
}

TEST(RemoteAuthentication, SaltComesFromTheTrueAria256EncryptionSchedule) {
  // The 272-byte image holds 17 round keys of 16 bytes, which is 68 words of four bytes.
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xA0 + i * 3);
  uint8_t image[272];
  SessionKeyImage(key, image);
  // Undo the word layout: each stored word is the big-endian reading of four round-key bytes,
  // least-significant byte first.
  uint8_t roundKeys[272];
  for (int w = 0; w < 68; ++w)
    for (int b = 0; b < 4; ++b) roundKeys[w * 4 + b] = image[w * 4 + 3 - b];
  // Those round keys must encrypt exactly like libcrypto's ARIA-256 under the same key.
  uint8_t block[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  uint8_t ours[16];
  AriaEncryptWithRoundKeys(roundKeys, block, ours);
  auto reference = testing::OpenSslAria256Ecb(key, block, 16);
  EXPECT_EQ(std::vector<uint8_t>(ours, ours + 16), reference);
  uint8_t salt[32];
  SessionSalt(key, salt);
  // The salt is image bytes 3 to 34, so it starts inside the first stored word and is taken from
  // the stored byte order, not from the reordered round keys.
  EXPECT_EQ(std::memcmp(salt, image + 3, 32), 0);
}

TEST(RemoteAuthentication, ProofIsPbkdf2ThenAriaUnderTheSessionKey) {
  uint8_t a[16], b[16];
  // The two halves have different contents, so joining them in the wrong order would change the
  // key and fail the comparison.
  for (int i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(i), b[i] = static_cast<uint8_t>(0xF0 - i);
  uint8_t key[32];
  std::memcpy(key, a, 16);
  std::memcpy(key + 16, b, 16);
  uint8_t salt[32];
  SessionSalt(key, salt);
  // The passwords are shorter than the field, exactly as long as it, and empty.
  for (std::string password : {std::string("secret"), std::string(32, 'p'), std::string()}) {
    uint8_t field[32], proof[32];
    MakePasswordField(password.data(), password.size(), field);
    ASSERT_TRUE(MakePasswordProof(a, b, field, proof));
    EXPECT_EQ(std::vector<uint8_t>(proof, proof + 32), testing::OpenSslProof(key, salt, password)) << password;
  }
}

}  // namespace
}  // namespace kelvara
