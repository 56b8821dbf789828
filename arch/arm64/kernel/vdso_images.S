// The two vDSO images, each on pages of its own: the kernel maps these pages into every
// process as they are, so an image starts on a page and the rest of its last page is zero.
	.section .rodata
	.balign	4096
	.globl	vdso_start, vdso_end
vdso_start:
	.incbin	OMBRI_VDSO_IMAGE
	.balign	4096
vdso_end:

	.globl	vdso32_start, vdso32_end
vdso32_start:
	.incbin	OMBRI_VDSO32_IMAGE
	.balign	4096
vdso32_end:

	// The 32-bit fixed-address routines, copied to the end of the vectors page at boot.
	.globl	__kuser_helper_start, __kuser_helper_end
	.balign	32
__kuser_helper_start:
	.incbin	OMBRI_KUSER32_IMAGE
__kuser_helper_end:
	.previous
