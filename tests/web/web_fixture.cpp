/*
 * Writes the registry settings the web tests run under and wraps libcrypto's Ed25519 key
 * generation and signing. The setting helpers share one SetValue function, which opens the machine
 * hive and creates the key again for each value. SetUp has to run before them: it prepares the
 * machine root first, then points the settings at the running server, and a test may override them
 * afterwards. The key class does not depend on the fixture and owns one libcrypto key from
 * constructor to destructor.
 */
#include "web_fixture.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "platform/installation_settings.h"
#include "platform/registry_hive.h"
#include "platform/registry_store.h"
#include "web/web_service.h"

namespace kelvara::testing {

namespace {
// A failed assertion returns from this helper alone, so the calling setter carries on with its
// next statement.
void SetValue(const char* key, const char* name, uint32_t type, const void* data, size_t size) {
  std::shared_ptr<RegistryHive> hive;
  ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
  ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, key), ERROR_SUCCESS);
  ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, key, name, type, data, size), ERROR_SUCCESS);
}
}  // namespace

void WebTest::SetUp() {
  MachineRootTest::SetUp();
  // Requests to our own server must not go through a proxy the environment may name.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(v);
  // The reachable flag outlives a single test, so the reset lets each one start with it false.
  web::ResetForTesting();
  ASSERT_TRUE(server.Listening());
  PointAt("127.0.0.1", "127.0.0.1", server.Port());
}

void WebTest::SetStringSetting(const char* name, const std::string& value) {
  // The size counts the terminating NUL: "abc" is stored as 4 bytes.
  SetValue(installation::kKey, name, REG_SZ, value.c_str(), value.size() + 1);
}

void WebTest::SetDwordSetting(const char* name, uint32_t value) {
  SetValue(installation::kKey, name, REG_DWORD, &value, sizeof value);
}

void WebTest::SetBinarySetting(const char* name, const void* data, size_t size) {
  SetValue(installation::kKey, name, REG_BINARY, data, size);
}

void WebTest::PointAt(const std::string& host, const std::string& probeAddress, uint16_t port) {
  SetStringSetting("WebHost", host);
  SetStringSetting("WebProbeAddress", probeAddress);
  SetDwordSetting("WebPort", port);
}

void WebTest::SetAppPath(const std::string& path) {
  SetValue(kKelvaraKey, "AppPath", REG_SZ, path.c_str(), path.size() + 1);
}

TestSigningKey::TestSigningKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  // key_ stays null when a step fails, and the destructor's EVP_PKEY_free accepts null.
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1) key_ = key;
  EVP_PKEY_CTX_free(ctx);
}

TestSigningKey::~TestSigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::array<uint8_t, 32> TestSigningKey::PublicKey() const {
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), out.data(), &len);
  return out;
}

std::string TestSigningKey::Sign(const std::string& message) const {
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest is null and the whole message goes through one
  // EVP_DigestSign call. Any failure gives an empty string instead of 64 bytes.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok && len == 64 ? sig : std::string();
}

}  // namespace kelvara::testing
