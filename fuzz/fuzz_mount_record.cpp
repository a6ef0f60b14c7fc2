// Any bytes as a letter's mount record (<root>/run/mounts/<L>.json), for the one decoder that
// the unmount and the mount list read it with. A record it accepts is one that can be acted on:
// the letter asked for, process ids that are none (0) or a process, never negative (which a
// signal would take for a process group), and a saved FAT16 entry that is none (-1) or 16 bits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/mount_backends.h"

using namespace kelvara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (64u << 10)) return 0;
  const char letter = static_cast<char>('A' + data[0] % 26);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  MountRecord record;
  record.driver = "untouched";
  if (ParseMountRecord(text, letter, &record)) {
    if (record.letter != letter || record.driverPid < 0 || record.windowPid < 0) __builtin_trap();
    if (record.fat16EntryOne < -1 || record.fat16EntryOne > 0xFFFF) __builtin_trap();
    if (record.path != MountPathKind::kKernel && record.path != MountPathKind::kFuse) __builtin_trap();
  } else if (record.driver != "untouched") {
    __builtin_trap();  // a refused record must leave the caller's record as it was
  }
  return 0;
}
