/* The version note every executable and library of the build carries: owner "Kelvara", type 1,
   the four numbers of KELVARA_FILE_VERSION (major, minor, build, revision) as little-endian u32. */
	.section .note.kelvara.version,"a",@note
	.p2align 2
	.long 8            /* owner length, with its NUL */
	.long 16           /* description length */
	.long 1            /* type: file version */
	.asciz "Kelvara"
	.p2align 2
	.long KELVARA_FILE_VERSION_MAJOR, KELVARA_FILE_VERSION_MINOR
	.long KELVARA_FILE_VERSION_BUILD, KELVARA_FILE_VERSION_REVISION
	.p2align 2

	.section .note.GNU-stack,"",@progbits
