// Boots the MBR template in a PC emulator from a disk whose active partition holds a tiny volume
// boot record of our own: it checks what the MBR hands over (DL = boot drive, DS:SI = the active
// entry), writes a marker to the first serial port and switches the emulator off.
#include <gtest/gtest.h>

#include <cstring>

#include "disk/boot_records.h"
#include "diskops_support.h"

#if defined(__x86_64__) || defined(__i386__)
#if defined(__x86_64__)
#define TEST_HOST_CODE ".code64\n"
#else
#define TEST_HOST_CODE ".code32\n"
#endif
asm(R"(
  .pushsection .rodata.kelvara_test_vbr, "a", @progbits
  .globl kelvara_test_vbr
  .hidden kelvara_test_vbr
  .code16
kelvara_test_vbr:
  xor %ax, %ax
  mov %ax, %es
  cmp $0x80, %dl
  jne 1f
  cmpb $0x80, (%si)
  jne 1f
  cmpl $2048, 8(%si)
  jne 1f
  mov $(vbr_ok - kelvara_test_vbr + 0x7c00), %si
  jmp 2f
1:
  xor %ax, %ax
  mov %ax, %ds
  mov $(vbr_bad - kelvara_test_vbr + 0x7c00), %si
2:
  xor %ax, %ax
  mov %ax, %ds
  cld
  mov $0x3f8, %dx
3:
  lodsb
  test %al, %al
  jz 4f
  out %al, %dx
  jmp 3b
4:
  mov $0xf4, %dx
  mov $0x10, %al
  out %al, %dx
5:
  cli
  hlt
  jmp 5b
vbr_ok:
  .asciz "KELVARA-VBR-OK\n"
vbr_bad:
  .asciz "KELVARA-VBR-BAD\n"
  .org 0x1fe
  .byte 0x55, 0xaa
)" TEST_HOST_CODE R"(
  .popsection
)");
extern "C" const unsigned char kelvara_test_vbr[512] __attribute__((visibility("hidden")));
#endif

namespace kelvara::testing {
namespace {

using BootRecordBootTest = MachineRootTest;

void BootFromTemplate(const std::filesystem::path& root, uint32_t id, bool checkNoActiveEntry) {
#if !defined(__x86_64__) && !defined(__i386__)
  GTEST_SKIP() << "the boot templates are x86 code";
#else
  if (!HaveTool("qemu-system-i386")) GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
  if (!HaveTool("timeout")) GTEST_SKIP() << "timeout is not installed";
  std::vector<uint8_t> disk(4 << 20, 0);
  ASSERT_TRUE(LoadBootRecordTemplate(id, disk.data()));
  // One active partition in the second slot, from LBA 2048 over 4096 sectors (for the GPT
  // template in place of its protective entry: the same loader behind the TPM step).
  std::memset(disk.data() + 0x1BE, 0, 64);
  uint8_t* entry = disk.data() + 0x1BE + 16;
  const uint8_t bytes[16] = {0x80, 0x20, 0x21, 0x00, 0x07, 0x41, 0x62, 0x00, 0x00, 0x08, 0, 0, 0x00, 0x10, 0, 0};
  std::memcpy(entry, bytes, 16);
  std::memcpy(disk.data() + 2048 * 512, kelvara_test_vbr, 512);
  auto image = root / "boot.img";
  {
    std::ofstream out(image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
  }
  auto run = RunProcess({"timeout", "25", "qemu-system-i386", "-nodefaults", "-display", "none", "-no-reboot",
                         "-m", "16", "-drive", "file=" + image.string() + ",format=raw,if=ide", "-serial", "stdio",
                         "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"});
  EXPECT_NE(run.out.find("KELVARA-VBR-OK"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 33) << run.err;  // the boot record's own switch-off

  if (!checkNoActiveEntry) return;
  // Without an active entry the MBR starts nothing.
  disk[0x1BE + 16] = 0x00;
  {
    std::ofstream out(image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
  }
  auto none = RunProcess({"timeout", "6", "qemu-system-i386", "-nodefaults", "-display", "none", "-no-reboot", "-m",
                          "16", "-drive", "file=" + image.string() + ",format=raw,if=ide", "-serial", "stdio",
                          "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"});
  EXPECT_EQ(none.out.find("KELVARA-VBR"), std::string::npos) << none.out;
#endif
}

TEST_F(BootRecordBootTest, MbrTemplateStartsTheActivePartitionsBootRecord) {
  BootFromTemplate(RootPath(), kBootRecordMbr, true);
}

TEST_F(BootRecordBootTest, GptTemplateCodeStartsAnActiveEntryPastItsTpmStep) {
  BootFromTemplate(RootPath(), kBootRecordGpt, false);
}

}  // namespace
}  // namespace kelvara::testing
