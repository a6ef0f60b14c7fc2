// The boot-record templates, assembled from the real-mode source below with the program. Every
// address in the code is a difference of labels of its own section plus the place the code runs
// at (0x0600 after relocation), so the assembler resolves all of it and the bytes need no
// relocation.
#include "disk/boot_records.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
// Set only where the assembler understands x86 code; LoadBootRecordTemplate tests it before naming
// the two symbols, which do not exist on other hosts.
#define KELVARA_HAVE_BOOT_RECORDS 1

#if defined(__x86_64__)
// The macro switches the assembler to 16-bit code, and .popsection restores the section but not
// that mode. Without this directive the compiler's own code after the block would be assembled as
// 16-bit.
#define KELVARA_HOST_CODE ".code64\n"
#else
#define KELVARA_HOST_CODE ".code32\n"
#endif

// kelvara_boot NAME, TPM: one 512-byte boot record in section .rodata.NAME at symbol NAME.
asm(R"(
.macro kelvara_boot name, tpm
  .pushsection .rodata.\name, "a", @progbits
  .globl \name
  .hidden \name
  .type \name, @object
  .size \name, 512
  .code16
\name:
  cli
  xor %ax, %ax
  mov %ax, %ss
  mov $0x7c00, %sp
  mov %ax, %ds
  mov %ax, %es
  sti
  cld
  # Move out of the way of the sector we load: 0:7C00 -> 0:0600.
  mov $0x7c00, %si
  mov $0x0600, %di
  mov $0x100, %cx
  rep movsw
  ljmp $0, $(\name\()_low - \name + 0x600)
\name\()_low:
  mov %dl, \name\()_drive - \name + 0x600
  # Exactly one entry may be active (0x80); any status other than 0 and 0x80 is invalid.
  mov $(0x600 + 0x1be), %si
  mov $4, %cx
  xor %bx, %bx
\name\()_scan:
  mov (%si), %al
  cmp $0x80, %al
  jne 1f
  test %bx, %bx
  jnz \name\()_invalid
  mov %si, %bx
  jmp 2f
1:
  test %al, %al
  jnz \name\()_invalid
2:
  add $16, %si
  loop \name\()_scan
  test %bx, %bx
  jnz \name\()_load
  # Nothing to start from this disk: let the BIOS try the next boot device.
  int $0x18
  jmp \name\()_halt
\name\()_load:
  mov %bx, %bp
  mov $5, %di
\name\()_retry:
  mov \name\()_drive - \name + 0x600, %dl
  mov $0x41, %ah
  mov $0x55aa, %bx
  int $0x13
  jc \name\()_chs
  cmp $0xaa55, %bx
  jne \name\()_chs
  test $1, %cx
  jz \name\()_chs
  # Extended read of one sector at the entry's first LBA into 0:7C00.
  mov 8(%bp), %ax
  mov %ax, \name\()_dap - \name + 0x600 + 8
  mov 10(%bp), %ax
  mov %ax, \name\()_dap - \name + 0x600 + 10
  mov $(\name\()_dap - \name + 0x600), %si
  mov \name\()_drive - \name + 0x600, %dl
  mov $0x42, %ah
  int $0x13
  jnc \name\()_loaded
  jmp \name\()_reset
\name\()_chs:
  mov $0x0201, %ax
  mov $0x7c00, %bx
  mov 1(%bp), %dh
  mov 2(%bp), %cx
  mov \name\()_drive - \name + 0x600, %dl
  int $0x13
  jnc \name\()_loaded
\name\()_reset:
  xor %ah, %ah
  mov \name\()_drive - \name + 0x600, %dl
  int $0x13
  dec %di
  jnz \name\()_retry
  mov $1, %al
  jmp \name\()_fail
\name\()_loaded:
  cmpw $0xaa55, 0x7dfe
  je \name\()_start
  mov $2, %al
  jmp \name\()_fail
\name\()_start:
  .if \tpm
  # Measure the loaded sector into PCR 8 when a TCG BIOS is present.
  push %bp
  mov $0xbb00, %ax
  int $0x1a
  test %eax, %eax
  jnz 3f
  cmp $0x41504354, %ebx
  jne 3f
  mov $0xbb07, %eax
  mov $0x41504354, %ebx
  mov $0x200, %ecx
  mov $8, %edx
  xor %esi, %esi
  xor %edi, %edi
  mov $0x7c00, %di
  int $0x1a
3:
  pop %bp
  xor %ax, %ax
  mov %ax, %ds
  mov %ax, %es
  .endif
  mov %bp, %si
  mov \name\()_drive - \name + 0x600, %dl
  ljmp $0, $0x7c00
\name\()_invalid:
  xor %al, %al
\name\()_fail:
  # AL: message number; its offset - 0x100 sits at 0x1B5 + AL.
  xor %ah, %ah
  mov %ax, %bx
  mov 0x7b5(%bx), %al
  xor %ah, %ah
  add $0x700, %ax
  mov %ax, %si
\name\()_print:
  lodsb
  test %al, %al
  jz \name\()_halt
  mov $0x0e, %ah
  mov $0x0007, %bx
  int $0x10
  jmp \name\()_print
\name\()_halt:
  hlt
  jmp \name\()_halt
\name\()_drive:
  .byte 0x80
\name\()_dap:
  .byte 0x10, 0
  .word 1, 0x7c00, 0
  .long 0, 0
  .org 0x160
\name\()_m0:
  .asciz "Invalid partition table"
\name\()_m1:
  .asciz "Error loading operating system"
\name\()_m2:
  .asciz "Missing operating system"
  .org 0x1b5
  .byte \name\()_m0 - \name - 0x100, \name\()_m1 - \name - 0x100, \name\()_m2 - \name - 0x100
  .if \tpm
  .long 0
  .word 0
  .byte 0x00, 0x00, 0x02, 0x00, 0xee, 0xff, 0xff, 0xff
  .long 1, 0xffffffff
  .else
  .long 0x4b4c5652
  .endif
  .org 0x1fe
  .byte 0x55, 0xaa
)" KELVARA_HOST_CODE R"(
  .popsection
.endm
  kelvara_boot kelvara_boot_record_mbr, 0
  kelvara_boot kelvara_boot_record_gpt, 1
  .purgem kelvara_boot
)");

extern "C" {
// C linkage and hidden visibility match the names and the .hidden directive in the macro. The
// layout is fixed by .org, so code that grows past 0x160 fails to assemble. Message bytes start at
// 0x1B5: the first text sits at 0x160 and is stored as 0x60, and the code adds 0x700 to get 0x760,
// its address after the move to 0x600.
extern const unsigned char kelvara_boot_record_mbr[512] __attribute__((visibility("hidden")));
// Built with tpm set, so it also measures the loaded sector and carries a partition entry of type
// 0xEE that starts at LBA 1, the protective entry of a GPT disk. That entry's status is 0x00, so
// as it stands the scan finds nothing active and reaches int 0x18.
extern const unsigned char kelvara_boot_record_gpt[512] __attribute__((visibility("hidden")));
}
#endif

namespace kelvara {

// Callers must check the result: false means the buffer was left untouched, be it for an unknown
// id, a null buffer or a host without the templates. The buffer must have room for kBootRecordSize
// bytes.
bool LoadBootRecordTemplate(uint32_t resourceId, uint8_t* buffer512) {
#if defined(KELVARA_HAVE_BOOT_RECORDS)
  const unsigned char* source = resourceId == kBootRecordMbr   ? kelvara_boot_record_mbr
                                : resourceId == kBootRecordGpt ? kelvara_boot_record_gpt
                                                               : nullptr;
  if (!source || !buffer512) return false;
  // Copies the partition table area along with the code. The MBR template's table is all zero, so
  // a caller that wants to keep a disk's entries has to put them in after this call.
  std::memcpy(buffer512, source, kBootRecordSize);
  return true;
#else
  (void)resourceId;
  (void)buffer512;
  // There is no substitute record on other processors, so every id is refused here.
  return false;
#endif
}

}  // namespace kelvara
