/*
 * Seals short texts with ProtectData and opens them with UnprotectData, using a key file under the
 * test's own machine root. The fixture's two helpers carry most of this traffic, while one test
 * opens a blob through libcrypto alone, so a mistake shared by sealing and opening would still
 * show. The key file comes into being with the first seal, so tests that inspect, remove or chmod
 * it seal something first. The last test concerns interface addresses and uses neither key nor
 * blob.
 */
#include "platform/protected_data.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "machine_root_fixture.h"
#include "platform/net_interfaces.h"

namespace kelvara {
namespace {

using testing::MachineRootTest;

class ProtectedDataTest : public MachineRootTest {
 protected:
  std::vector<uint8_t> Protect(const std::string& text) {
    std::vector<uint8_t> blob;
    EXPECT_EQ(ProtectData(Machine(), text.data(), text.size(), &blob), ERROR_SUCCESS);
    return blob;
  }
  // The text changes only on success, so a refusal leaves the caller's earlier value in place.
  // Sealed texts must fit the 256-byte buffer.
  WinError Unprotect(const std::vector<uint8_t>& blob, std::string* text) {
    char out[256];
    size_t length = 0;
    WinError err = UnprotectData(Machine(), blob.data(), blob.size(), out, sizeof out, &length);
    if (!err) text->assign(out, length);
    return err;
  }
};

TEST_F(ProtectedDataTest, RoundTripsAndHidesThePlainText) {
  // The last text gives its length of 3 explicitly, because its leading NUL would otherwise make
  // it an empty string.
  for (std::string secret : {std::string(), std::string("pw"), std::string(32, 'Z'), std::string("\x00\x01\xff", 3)}) {
    auto blob = Protect(secret);
    ASSERT_EQ(blob.size(), secret.size() + kProtectedOverhead);
    // std::search finds an empty text at begin(), and one or two bytes could turn up in the blob
    // by chance, so only longer texts are looked for.
    if (secret.size() > 2) {
      EXPECT_EQ(std::search(blob.begin(), blob.end(), secret.begin(), secret.end()), blob.end());
    }
    std::string back;
    ASSERT_EQ(Unprotect(blob, &back), ERROR_SUCCESS);
    EXPECT_EQ(back, secret);
  }
  // Two seals of the same text differ (fresh nonce).
  EXPECT_NE(Protect("same"), Protect("same"));
}

TEST_F(ProtectedDataTest, MachineKeyIsPrivateAndOpensWithStandardGcm) {
  auto blob = Protect("server password");
  const auto keyPath = Machine().MachineKeyFile();
  struct stat st {};
  ASSERT_EQ(stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // Independent opening with libcrypto's GCM straight from the documented layout.
  const std::vector<uint8_t> key = testing::ReadBinaryFile(keyPath);
  ASSERT_EQ(key.size(), 32u);
  ASSERT_EQ(std::string(blob.begin(), blob.begin() + 4), "KPD1");
  // The layout is 4 magic bytes, a 12-byte nonce, the ciphertext from offset 16 and a 16-byte tag.
  // The 15-byte password thus gives a blob of 47 bytes with its tag at offset 31.
  const size_t n = blob.size() - kProtectedOverhead;
  std::vector<uint8_t> plain(n + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  const char aad[] = "Kelvara machine-scope protected data";
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), blob.data() + 4), 1);
  // A null output buffer makes libcrypto take the input as associated data, which must go in
  // before the ciphertext. The - 1 leaves out the literal's NUL.
  ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(aad), sizeof aad - 1), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &len, blob.data() + 16, static_cast<int>(n)), 1);
  // The tag has to be set before the final call, which is where it is compared.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, blob.data() + blob.size() - 16), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + len, &len), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + n), "server password");
}

TEST_F(ProtectedDataTest, RefusesAlteredForeignAndMalformedBlobs) {
  auto blob = Protect("secret");
  std::string out;
  // One flipped bit for each part of the layout: magic, nonce, ciphertext and tag.
  for (size_t i : {size_t{0}, size_t{5}, size_t{17}, blob.size() - 1}) {
    auto bad = blob;
    bad[i] ^= 0x01;
    EXPECT_EQ(Unprotect(bad, &out), ERROR_INVALID_DATA) << "byte " << i;
  }
  EXPECT_EQ(Unprotect(std::vector<uint8_t>(blob.begin(), blob.begin() + 20), &out), ERROR_INVALID_DATA);
  char tiny[2];
  size_t length = 0;
  EXPECT_EQ(UnprotectData(Machine(), blob.data(), blob.size(), tiny, sizeof tiny, &length),
            ERROR_INSUFFICIENT_BUFFER);

  // Under another machine's key the blob does not open.
  std::filesystem::remove(Machine().MachineKeyFile());
  // Opening does not create a missing key. Only the seal that follows makes a new one.
  EXPECT_EQ(Unprotect(blob, &out), ERROR_FILE_NOT_FOUND);
  Protect("new key");
  EXPECT_EQ(Unprotect(blob, &out), ERROR_INVALID_DATA);
}

TEST_F(ProtectedDataTest, KeyReadableByOthersIsRefused) {
  auto blob = Protect("secret");
  ASSERT_EQ(chmod(Machine().MachineKeyFile().c_str(), 0644), 0);
  std::string out;
  EXPECT_EQ(Unprotect(blob, &out), ERROR_INVALID_DATA);
  std::vector<uint8_t> more;
  EXPECT_EQ(ProtectData(Machine(), "x", 1, &more), ERROR_INVALID_DATA);
}

TEST_F(ProtectedDataTest, ProcessesStartingTogetherShareOneKey) {
  // Several processes seal at once on a fresh root; every blob must open afterwards.
  constexpr int kProcesses = 6;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Children leave through _exit so that they do not run the test's teardown or the exit
    // handlers copied from the parent.
    if (pid == 0) {
      std::vector<uint8_t> blob;
      const std::string text = "child " + std::to_string(i);
      if (ProtectData(Machine(), text.data(), text.size(), &blob)) _exit(1);
      std::ofstream(RootPath() / ("blob" + std::to_string(i)), std::ios::binary)
          .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // If two children had each sealed under a key of their own, at least one blob would fail to open
  // here.
  for (int i = 0; i < kProcesses; ++i) {
    const std::vector<uint8_t> blob = testing::ReadBinaryFile(RootPath() / ("blob" + std::to_string(i)));
    std::string out;
    ASSERT_EQ(Unprotect(blob, &out), ERROR_SUCCESS) << i;
    EXPECT_EQ(out, "child " + std::to_string(i));
  }
}

TEST(InterfaceAddresses, SkipsLoopbackAndAnyAndKeepsAtMostTwelve) {
  auto list = ListInterfaceAddresses();
  EXPECT_LE(list.size(), kMaxInterfaceAddresses);
  for (uint32_t a : list) {
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, 0x0100007Fu);  // 127.0.0.1 in network order
  }
}

}  // namespace
}  // namespace kelvara
