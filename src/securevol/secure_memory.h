// Locked, self-wiping memory for key material. Master keys, derived keys, key schedules and
// sector buffers that hold plaintext live in SecureBuffer: the pages are locked with mlock (so
// they never reach swap), zeroed on allocation and wiped before they are released.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace kelvara {

// Zeroes memory in a way the compiler may not drop.
void SecureWipe(void* data, size_t length);
// Compares in time that depends only on the length.
bool ConstantTimeEqual(const void* a, const void* b, size_t length);
// Overwrites every character of a NUL-terminated password string with '?'.
void OverwritePassword(char* password);
// Turns core dumps off for this process (not dumpable, core size limit 0), so that a crash never
// writes its key material to a file. Every process that holds keys calls it at start; the first
// SecureBuffer calls it as well, for any process that comes to hold one.
void DisableCoreDumps();

class SecureBuffer {
 public:
  SecureBuffer() = default;
  // Zeroed, page-locked memory of the given size; empty (Data() == nullptr) when it cannot be had.
  explicit SecureBuffer(size_t size);
  ~SecureBuffer() { Release(); }
  SecureBuffer(SecureBuffer&& other) noexcept { *this = std::move(other); }
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;

  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }
  bool Empty() const { return data_ == nullptr; }
  // True when the pages could be locked (mlock may be refused by RLIMIT_MEMLOCK).
  bool Locked() const { return locked_; }
  void Wipe() { if (data_) SecureWipe(data_, size_); }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }

  template <typename T>
  T* As() { return reinterpret_cast<T*>(data_); }

 private:
  void Release();
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
  bool locked_ = false;
};

// Base for objects that hold key schedules: instances live in locked memory and are wiped when
// deleted. Only heap instances (new/delete, std::unique_ptr) get this protection.
struct LockedObject {
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
};

}  // namespace kelvara
