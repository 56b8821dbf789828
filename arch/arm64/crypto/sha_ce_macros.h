/* What the SHA-1 and SHA-256 instruction cores share: the padding block they append for a
 * whole-block message, and the check that lets the scheduler in between blocks. */
#ifndef ARM64_CRYPTO_SHA_CE_MACROS_H
#define ARM64_CRYPTO_SHA_CE_MACROS_H

#include <ombri/task_offsets.h>

// Message words v4-v7 of the block after the data: 0x80, zeros, and the bit count of the
// message, whose byte count the state at x19 holds at the offset the constant names.
.macro	sha_ce_pad_block offset_sym
	adrp	x9, \offset_sym
	ldr	w9, [x9, :lo12:\offset_sym]
	ldr	x10, [x19, x9]
	lsl	x10, x10, #3
	movi	v4.16b, #0
	movi	v5.16b, #0
	movi	v6.16b, #0
	movi	v7.16b, #0
	mov	w11, #0x80000000
	mov	v4.s[0], w11
	lsr	x11, x10, #32
	mov	v7.s[2], w11
	mov	v7.s[3], w10
.endm

// Branches to \cont unless the task holds exactly one preemption level with a reschedule
// pending (the preemption word reads 1: count 1, the inverted request bit clear).
.macro	sha_ce_unless_resched cont
	mrs	x9, sp_el0
	ldr	x9, [x9, #TI_PREEMPT]
	cmp	x9, #1
	b.ne	\cont
.endm

#endif
