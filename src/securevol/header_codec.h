// The header codec: ARIA-256 in ECB mode over whole header sectors, keyed by the first 32 bytes
// of the installation's header key table. The whole 272-byte table also serves, unexpanded, as
// the 17 round keys that turn a password into its password block.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "securevol/aria.h"
#include "securevol/secure_memory.h"

namespace kelvara {

class HeaderCodec : public LockedObject {
 public:
  // Reads the table from the installation settings (or takes the given one); nullptr when
  // memory runs out.
  static std::unique_ptr<HeaderCodec> Create();
  static std::unique_ptr<HeaderCodec> Create(const std::array<uint8_t, 272>& table);
  ~HeaderCodec();

  // In place, 16-byte block after block; a trailing part shorter than 16 bytes is left as is.
  void Encrypt(uint8_t* buffer, size_t length) const;
  void Decrypt(uint8_t* buffer, size_t length) const;
  const uint8_t* Table() const { return table_; }

 private:
  HeaderCodec() = default;
  uint8_t table_[272];
  AriaRoundKeys encrypt_;
  AriaRoundKeys decrypt_;
};

}  // namespace kelvara
