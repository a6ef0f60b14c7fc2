// AES-256-GCM sealing under the machine key (see protected_data.h). The key file is created
// atomically (a private temporary file linked into place), so processes that start at the same
// time agree on one key.
#include "platform/protected_data.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kelvara {
namespace {

// Leads a blob, and UnprotectData compares it before it loads a key, so foreign data is turned
// away early.
constexpr uint8_t kMagic[4] = {'K', 'P', 'D', '1'};
constexpr size_t kNonceLength = 12;
constexpr size_t kTagLength = 16;
// Goes into the tag but is not stored in the blob. Changing a character makes existing blobs fail
// to open.
constexpr char kAssociated[] = "Kelvara machine-scope protected data";

// getrandom may give fewer bytes than asked or be interrupted, so the loop goes on until length
// reaches 0. On false, part of out may already be filled.
bool FillRandom(uint8_t* out, size_t length) {
  while (length) {
    ssize_t n = getrandom(out, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Checks are made on the open descriptor, not on the path, so the file that is checked is the file
// that is read. O_NOFOLLOW refuses a symbolic link as the last path component. On an error after
// the open, key is wiped, so a partly read key does not stay behind.
WinError ReadKeyFile(const std::filesystem::path& path, uint8_t key[kMachineKeyLength]) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return LastWinError();
  struct stat st {};
  WinError err = ERROR_SUCCESS;
  if (fstat(fd, &st) != 0) {
    err = LastWinError();
  } else if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != geteuid() ||
             st.st_size != static_cast<off_t>(kMachineKeyLength)) {
    err = ERROR_INVALID_DATA;  // a key others could read, or not ours, protects nothing
  } else {
    size_t done = 0;
    while (done < kMachineKeyLength) {
      ssize_t n = read(fd, key + done, kMachineKeyLength - done);
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 means the file became shorter after fstat, which counts as invalid data.
      if (n <= 0) {
        err = n < 0 ? LastWinError() : ERROR_INVALID_DATA;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  close(fd);
  if (err) OPENSSL_cleanse(key, kMachineKeyLength);
  return err;
}

// The key is written under a temporary name next to the final one, because link() works only
// within one file system. It gets its real name only once it is complete and flushed, so a reader
// cannot find a half-written key. Success does not say whose key is in place, so the caller has to
// read the file back.
WinError CreateKeyFile(const std::filesystem::path& path) {
  std::string temp = path.string() + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return LastWinError();
  uint8_t key[kMachineKeyLength];
  WinError err = ERROR_SUCCESS;
  if (fchmod(fd, 0600) != 0) err = LastWinError();
  if (!err && !FillRandom(key, sizeof key)) err = ERROR_GEN_FAILURE;
  if (!err) {
    size_t done = 0;
    while (done < sizeof key) {
      ssize_t n = write(fd, key + done, sizeof key - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = LastWinError();
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  if (!err && fsync(fd) != 0) err = LastWinError();
  OPENSSL_cleanse(key, sizeof key);
  close(fd);
  // link() fails when another process won the race; its key then stands.
  if (!err && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) err = LastWinError();
  // Removes just the temporary name. After a successful link the key lives on under path.
  unlink(temp.c_str());
  return err;
}

// A key is made only when the file is missing and create is set. Any other read error is returned
// as it is, so an unsuitable key file is not replaced, which would make the blobs sealed under it
// unreadable.
WinError LoadMachineKey(const MachineRoot& root, bool create, uint8_t key[kMachineKeyLength]) {
  const auto path = root.MachineKeyFile();
  WinError err = ReadKeyFile(path, key);
  if (err != ERROR_FILE_NOT_FOUND || !create) return err;
  std::error_code ec;
  std::filesystem::create_directories(root.Path(), ec);
  if ((err = CreateKeyFile(path))) return err;
  // Read back from disk, since another process may have linked its key first.
  return ReadKeyFile(path, key);
}

// One GCM pass; false when libcrypto fails or (on opening) the tag does not match.
bool Gcm(bool seal, const uint8_t key[kMachineKeyLength], const uint8_t nonce[kNonceLength], const uint8_t* in,
         size_t length, uint8_t* out, uint8_t tag[kTagLength]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int n = 0;
  // The cipher is chosen first, then the nonce length is set, and only then are key and nonce
  // given, since the nonce is read with that length. The update without an output buffer feeds in
  // the associated data, less its closing NUL.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, seal ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const uint8_t*>(kAssociated),
                             sizeof kAssociated - 1) == 1;
  if (ok && length) ok = EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(length)) == 1;
  // On opening, the expected tag must be set before the final call, which compares it. On sealing,
  // the tag exists only after the final call.
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLength, tag) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + length, &n) == 1;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLength, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

// For 10 plain bytes the blob has 42: magic at 0 to 3, nonce at 4 to 15, cipher text at 16 to 25
// and tag at 26 to 41. *blob is replaced only on success.
WinError ProtectData(const MachineRoot& root, const void* data, size_t length, std::vector<uint8_t>* blob) {
  if (length > kMaxProtectedPlainLength || (length && !data)) return ERROR_INVALID_PARAMETER;
  uint8_t key[kMachineKeyLength];
  if (WinError err = LoadMachineKey(root, true, key)) return err;
  std::vector<uint8_t> out(kProtectedOverhead + length);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  uint8_t* nonce = out.data() + sizeof kMagic;
  // Every blob gets a fresh nonce, because GCM loses its protection when a nonce is used twice
  // under one key.
  bool ok = FillRandom(nonce, kNonceLength) &&
            Gcm(true, key, nonce, static_cast<const uint8_t*>(data), length, nonce + kNonceLength,
                out.data() + out.size() - kTagLength);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return ERROR_GEN_FAILURE;
  *blob = std::move(out);
  return ERROR_SUCCESS;
}

WinError UnprotectData(const MachineRoot& root, const uint8_t* blob, size_t blobLength, void* out, size_t capacity,
                       size_t* length) {
  if (!blob || blobLength < kProtectedOverhead || blobLength > kProtectedOverhead + kMaxProtectedPlainLength ||
      std::memcmp(blob, kMagic, sizeof kMagic) != 0)
    return ERROR_INVALID_DATA;
  // Cannot wrap below zero, as shorter blobs were refused above.
  const size_t plainLength = blobLength - kProtectedOverhead;
  if (plainLength > capacity) return ERROR_INSUFFICIENT_BUFFER;
  uint8_t key[kMachineKeyLength];
  // Opening does not create a key: a new one could not match an existing blob.
  if (WinError err = LoadMachineKey(root, false, key)) return err;
  const uint8_t* nonce = blob + sizeof kMagic;
  uint8_t tag[kTagLength];
  std::memcpy(tag, blob + blobLength - kTagLength, kTagLength);
  // Opened into a scratch buffer first, so a forged blob never reaches the caller's memory.
  std::vector<uint8_t> plain(plainLength + kTagLength);
  bool ok = Gcm(false, key, nonce, nonce + kNonceLength, plainLength, plain.data(), tag);
  OPENSSL_cleanse(key, sizeof key);
  if (ok) {
    if (plainLength) std::memcpy(out, plain.data(), plainLength);
    *length = plainLength;
  }
  // Wiped on both paths, since libcrypto writes plain text here before the tag has been checked.
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

}  // namespace kelvara
