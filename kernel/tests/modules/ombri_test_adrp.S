// An ADRP at a page offset of 0xff8, where Cortex-A53 erratum 843419 forbids one: on such a
// CPU the loader makes it an ADR or sends it through a veneer. ombri_test_adrp returns the
// address of ombri_test_adrp_data either way.
	.section .text, "ax"
	.balign 4096
	.space 0xff8
	.globl ombri_test_adrp
	.type ombri_test_adrp, %function
ombri_test_adrp:
	adrp x0, ombri_test_adrp_data
	add x0, x0, :lo12:ombri_test_adrp_data
	ret
	.size ombri_test_adrp, . - ombri_test_adrp

	.section .data, "aw"
	.balign 8
	.globl ombri_test_adrp_data
ombri_test_adrp_data:
	.quad 0x0123456789abcdef
