/*
 * PLACEHOLDER exception vectors, until kernel entry and exit land (that work deletes this
 * file and traps_placeholder.cpp). Nothing is expected to trap yet: every exception is
 * reported with its syndrome and the machine stops.
 */
#include <asm/assembler.h>

	.text
	.balign	2048
	.globl	vectors
vectors:
	.irp	idx, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
	.balign	0x80
	mov	x0, #\idx
	b	vectors_unhandled
	.endr

LOCAL_FUNC(vectors_unhandled)
	mrs	x1, esr_el1
	mrs	x2, elr_el1
	mrs	x3, far_el1
	bl	arm64_unhandled_exception
1:	wfi
	b	1b
END(vectors_unhandled)
