/*
 * The UEFI entry of the image, and the gate through which the stub calls the firmware.
 *
 * The firmware enters with its own x18 and may change x18 in any call; our compiled code
 * keeps its shadow call stack there. So the entry gives the stub a shadow stack of its own
 * and hands the firmware's x18 back on return, and every call into the firmware saves and
 * restores ours.
 */
#include <asm/assembler.h>
#include <asm/boot.h>

#define EFI_LOAD_ERROR_HI 0x8000
#define SCTLR_M (1 << 0)
#define SCTLR_C (1 << 2)

	/* Right behind the primary entry, and kept although only the PE header names it. */
	.section ".init.stub.text", "ax"

/* x0 = image handle, x1 = system table. */
ENTRY(stub_pe_entry)
	stp	x29, x30, [sp, #-32]!
	mov	x29, sp
	str	x18, [sp, #16]
	adr_l	x18, stub_shadow_call_stack

	adr_l	x2, _text
	str	x2, [sp, #24]
	add	x2, sp, #24
	bl	stub_main
	cmn	x0, #1
	b.eq	1f

	mov	x20, x0				// device tree
	ldr	x22, [sp, #24]			// where the kernel now lies
	adr_l	x3, image_primary_entry
	adr_l	x4, _text
	sub	x3, x3, x4
	add	x21, x22, x3			// its primary entry

	/* The kernel starts with caches off: everything it reads must be in memory. */
	adr_l	x4, _edata
	adr_l	x3, _text
	sub	x4, x4, x3
	add	x1, x22, x4
	dcache_clean_range x22, x1, x2, x3
	ic	ialluis
	/* This code keeps running while the MMU and the data cache go off. */
	adr_l	x0, stub_pe_entry
	adr_l	x1, stub_pe_entry_end
	dcache_clean_range x0, x1, x2, x3
	isb

	mrs	x0, CurrentEL
	cmp	x0, #(2 << 2)
	b.ne	2f
	mrs	x0, sctlr_el2
	bic	x0, x0, #SCTLR_M
	bic	x0, x0, #SCTLR_C
	msr	sctlr_el2, x0
	isb
	b	3f
2:	mrs	x0, sctlr_el1
	bic	x0, x0, #SCTLR_M
	bic	x0, x0, #SCTLR_C
	msr	sctlr_el1, x0
	isb
3:	mov	x0, x20
	mov	x1, xzr
	mov	x2, xzr
	mov	x3, xzr
	br	x21

1:	ldr	x18, [sp, #16]
	ldp	x29, x30, [sp], #32
	mov	x0, #1
	movk	x0, #EFI_LOAD_ERROR_HI, lsl #48
	ret
stub_pe_entry_end:
END(stub_pe_entry)

	.section ".init.text", "ax"

/* x0 = firmware function, x1 ... x7 = its arguments. */
ENTRY(stub_fw_call)
	stp	x29, x30, [sp, #-32]!
	mov	x29, sp
	str	x18, [sp, #16]
	mov	x16, x0
	mov	x0, x1
	mov	x1, x2
	mov	x2, x3
	mov	x3, x4
	mov	x4, x5
	mov	x5, x6
	mov	x6, x7
	blr	x16
	ldr	x18, [sp, #16]
	ldp	x29, x30, [sp], #32
	ret
END(stub_fw_call)

	.section ".init.data", "aw"
	.balign	8
/* Return addresses only: deep enough for the stub and the firmware's nesting of it. */
stub_shadow_call_stack:
	.space	2048
