/*
 * Builds a codec from the installation's key table: both Create forms meet in the one that copies
 * the table and expands an ARIA schedule for each direction. Encrypt and Decrypt then only read
 * these schedules, and ECB links no blocks, so a sector can be decoded by itself. The destructor
 * wipes table and schedules.
 */
#include "securevol/header_codec.h"

#include <cstring>
#include <new>

#include "platform/installation_settings.h"
#include "securevol/header_layout.h"

namespace kelvara {

const char* CipherName(uint8_t cipherId) {
  switch (cipherId) {
    case kCipherAria: return "ARIA";
    case kCipherAes: return "AES";
    case kCipherBlowfish: return "BLOWFISH";
    case kCipherAesNi: return "AES-NI";
    default: return "";
  }
}

std::unique_ptr<HeaderCodec> HeaderCodec::Create() {
  auto table = installation::HeaderKeyTable();
  auto codec = Create(table);
  // Wiped even when Create returned nullptr; a codec holds its own copy.
  SecureWipe(table.data(), table.size());
  return codec;
}

std::unique_ptr<HeaderCodec> HeaderCodec::Create(const std::array<uint8_t, 272>& table) {
  std::unique_ptr<HeaderCodec> codec(new (std::nothrow) HeaderCodec);
  if (!codec) return nullptr;
  memcpy(codec->table_, table.data(), sizeof codec->table_);
  AriaSetEncryptKey(codec->table_, 256, &codec->encrypt_);
  AriaSetDecryptKey(codec->table_, 256, &codec->decrypt_);
  return codec;
}

HeaderCodec::~HeaderCodec() {
  SecureWipe(table_, sizeof table_);
  SecureWipe(&encrypt_, sizeof encrypt_);
  SecureWipe(&decrypt_, sizeof decrypt_);
}

void HeaderCodec::Encrypt(uint8_t* buffer, size_t length) const { AriaCryptBlocks(encrypt_, buffer, length / 16); }

void HeaderCodec::Decrypt(uint8_t* buffer, size_t length) const { AriaCryptBlocks(decrypt_, buffer, length / 16); }

}  // namespace kelvara
