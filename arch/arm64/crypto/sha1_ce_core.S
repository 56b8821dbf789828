// The SHA-1 core with the SHA instructions. (a, b, c, d) is v0 and e travels in s1/s2, one
// holding this group's e while SHA1H computes the next from a. SHA1C, SHA1P and SHA1M are
// the four-round steps of the choose, parity and majority functions; SHA1SU0/SU1 extend
// the schedule. Kernel-mode NEON owns every vector register, v8-v15 included.
#include <asm/assembler.h>
#include "sha_ce_macros.h"

	.arch	armv8-a+crypto
	.text

// Four rounds: op with constant k from message register w, e in ein, next e to eout; with
// ext, w becomes the words four groups on (from w1, w2, w3).
.macro	rounds4 op, w, k, ein, eout, w1, w2, w3, ext
	add	v3.4s, \w\().4s, \k\().4s
	sha1h	\eout, s0
	\op	q0, \ein, v3.4s
	.if	\ext
	sha1su0	\w\().4s, \w1\().4s, \w2\().4s
	sha1su1	\w\().4s, \w3\().4s
	.endif
.endm

.macro	load_constants
	mov	w9, #0x7999
	movk	w9, #0x5a82, lsl #16
	dup	v16.4s, w9
	mov	w9, #0xeba1
	movk	w9, #0x6ed9, lsl #16
	dup	v17.4s, w9
	mov	w9, #0xbcdc
	movk	w9, #0x8f1b, lsl #16
	dup	v18.4s, w9
	mov	w9, #0xc1d6
	movk	w9, #0xca62, lsl #16
	dup	v19.4s, w9
.endm

.macro	load_state
	ld1	{v0.4s}, [x19]
	ldr	s1, [x19, #16]
.endm

.macro	store_state
	st1	{v0.4s}, [x19]
	str	s1, [x19, #16]
.endm

// void sha1ce_block_transform(struct sha1ce_desc_state *sst, const u8 *src, int blocks)
//
// The finalize flag and the yield between blocks work as in the SHA-256 core.
ENTRY(sha1ce_block_transform)
	stp	x29, x30, [sp, #-48]!
	mov	x29, sp
	stp	x19, x20, [sp, #16]
	stp	x21, x22, [sp, #32]
	mov	x19, x0
	mov	x20, x1
	mov	w21, w2
	adrp	x9, sha1_ce_offsetof_finalize
	ldr	w9, [x9, :lo12:sha1_ce_offsetof_finalize]
	ldr	w22, [x19, x9]
	cbz	w21, 3f
0:	load_constants
	load_state

1:	ld1	{v4.16b-v7.16b}, [x20], #64
	rev32	v4.16b, v4.16b
	rev32	v5.16b, v5.16b
	rev32	v6.16b, v6.16b
	rev32	v7.16b, v7.16b
	sub	w21, w21, #1

2:	mov	v8.16b, v0.16b
	mov	v9.16b, v1.16b
	rounds4	sha1c, v4, v16, s1, s2, v5, v6, v7, 1
	rounds4	sha1c, v5, v16, s2, s1, v6, v7, v4, 1
	rounds4	sha1c, v6, v16, s1, s2, v7, v4, v5, 1
	rounds4	sha1c, v7, v16, s2, s1, v4, v5, v6, 1
	rounds4	sha1c, v4, v16, s1, s2, v5, v6, v7, 1
	rounds4	sha1p, v5, v17, s2, s1, v6, v7, v4, 1
	rounds4	sha1p, v6, v17, s1, s2, v7, v4, v5, 1
	rounds4	sha1p, v7, v17, s2, s1, v4, v5, v6, 1
	rounds4	sha1p, v4, v17, s1, s2, v5, v6, v7, 1
	rounds4	sha1p, v5, v17, s2, s1, v6, v7, v4, 1
	rounds4	sha1m, v6, v18, s1, s2, v7, v4, v5, 1
	rounds4	sha1m, v7, v18, s2, s1, v4, v5, v6, 1
	rounds4	sha1m, v4, v18, s1, s2, v5, v6, v7, 1
	rounds4	sha1m, v5, v18, s2, s1, v6, v7, v4, 1
	rounds4	sha1m, v6, v18, s1, s2, v7, v4, v5, 1
	rounds4	sha1p, v7, v19, s2, s1, v4, v5, v6, 1
	rounds4	sha1p, v4, v19, s1, s2, v5, v6, v7, 0
	rounds4	sha1p, v5, v19, s2, s1, v6, v7, v4, 0
	rounds4	sha1p, v6, v19, s1, s2, v7, v4, v5, 0
	rounds4	sha1p, v7, v19, s2, s1, v4, v5, v6, 0
	add	v0.4s, v0.4s, v8.4s
	add	v1.2s, v1.2s, v9.2s

	cbz	w21, 4f
	sha_ce_unless_resched 1b
	store_state
	bl	kernel_neon_end
	bl	kernel_neon_begin
	b	0b

3:	load_constants
	load_state
4:	cbz	w22, 5f
	mov	w22, #0
	sha_ce_pad_block sha1_ce_offsetof_count
	b	2b

5:	store_state
	ldp	x19, x20, [sp, #16]
	ldp	x21, x22, [sp, #32]
	ldp	x29, x30, [sp], #48
	ret
END(sha1ce_block_transform)
