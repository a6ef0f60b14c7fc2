// The driver's request handling on arbitrary device requests: the first 4 bytes are the request
// code, the next 2 the output length, the rest the input buffer. No mounter is attached, so a
// mount that passes every check is refused at the end; nothing touches a disk.
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/secure_volume_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvara::driver;
  if (size < 6) return 0;
  static SecureVolumeDriver driver(kBuildNI, nullptr);
  uint32_t code;
  uint16_t outLength;
  std::memcpy(&code, data, 4);
  std::memcpy(&outLength, data + 4, 2);
  // Steer most inputs to the real request codes.
  if ((code & 0xFFFFF000u) != 0x222000u) code = 0x222000u | (code & 0x3Cu);
  std::vector<uint8_t> in(data + 6, data + size);
  std::vector<uint8_t> out(outLength);
  uint32_t returned = 0;
  driver.Handle(code, in, &out, &returned);
  if (returned > out.size()) __builtin_trap();
  return 0;
}
