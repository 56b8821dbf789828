/*
 * The one way into a UEFI runtime service. The firmware follows the procedure-call
 * standard but may treat x18 as its own, while the kernel keeps its shadow call stack
 * there: the wrapper saves x18 with the service's name, and should the firmware return
 * with another value it puts ours back before any instrumented code runs, then reports
 * the service by name and returns the status unchanged.
 *
 * x0: the service, x1: its name, x2-x6: up to five arguments.
 */
#include <asm/assembler.h>

ENTRY(__efi_rt_asm_wrapper)
	stp	x29, x30, [sp, #-32]!
	mov	x29, sp
	stp	x1, x18, [sp, #16]
	mov	x8, x0
	mov	x0, x2
	mov	x1, x3
	mov	x2, x4
	mov	x3, x5
	mov	x4, x6
	blr	x8

	ldp	x1, x2, [sp, #16]
	cmp	x2, x18
	ldp	x29, x30, [sp], #32
	b.ne	0f
	ret
0:	mov	x18, x2
	b	efi_handle_corrupted_x18	// status in x0, name in x1
END(__efi_rt_asm_wrapper)
