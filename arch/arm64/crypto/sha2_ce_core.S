// The SHA-256 core with the SHA-2 instructions. The state is (a, b, c, d) in v0 and
// (e, f, g, h) in v1; each SHA256H/SHA256H2 pair runs four rounds from four message words
// plus their constants, and SHA256SU0/SU1 extend the schedule four words at a time. The 64
// round constants live in v16-v31 for the whole call. Kernel-mode NEON owns every vector
// register, so the callee-saved halves of v8-v15 need no care here.
#include <asm/assembler.h>
#include "sha_ce_macros.h"

	.arch	armv8-a+crypto
	.section .rodata
	.balign	64
sha256_ce_k:
	.word	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5
	.word	0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5
	.word	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3
	.word	0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174
	.word	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc
	.word	0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da
	.word	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7
	.word	0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967
	.word	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13
	.word	0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85
	.word	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3
	.word	0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070
	.word	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5
	.word	0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3
	.word	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208
	.word	0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2

	.text

// Four rounds from message register w plus constant register k; with ext, the schedule
// register w is then turned into the words four groups on (from w1, w2, w3).
.macro	rounds4 w, k, w1, w2, w3, ext
	add	v3.4s, \w\().4s, \k\().4s
	mov	v2.16b, v0.16b
	sha256h	q0, q1, v3.4s
	sha256h2 q1, q2, v3.4s
	.if	\ext
	sha256su0 \w\().4s, \w1\().4s
	sha256su1 \w\().4s, \w2\().4s, \w3\().4s
	.endif
.endm

.macro	load_constants
	adrp	x9, sha256_ce_k
	add	x9, x9, :lo12:sha256_ce_k
	ld1	{v16.4s-v19.4s}, [x9], #64
	ld1	{v20.4s-v23.4s}, [x9], #64
	ld1	{v24.4s-v27.4s}, [x9], #64
	ld1	{v28.4s-v31.4s}, [x9]
.endm

// void sha2ce_block_transform(struct sha2ce_desc_state *sst, const u8 *src, int blocks)
//
// With the finalize flag set, one more block follows the data: 0x80, zeros and the bit
// count of the whole message, read from the state. Between blocks a task holding exactly one
// preemption level with a reschedule pending stores the state and leaves its section.
ENTRY(sha2ce_block_transform)
	stp	x29, x30, [sp, #-48]!
	mov	x29, sp
	stp	x19, x20, [sp, #16]
	stp	x21, x22, [sp, #32]
	mov	x19, x0
	mov	x20, x1
	mov	w21, w2
	adrp	x9, sha2_ce_offsetof_finalize
	ldr	w9, [x9, :lo12:sha2_ce_offsetof_finalize]
	ldr	w22, [x19, x9]
	cbz	w21, 3f
0:	load_constants
	ld1	{v0.4s, v1.4s}, [x19]

1:	ld1	{v4.16b-v7.16b}, [x20], #64
	rev32	v4.16b, v4.16b
	rev32	v5.16b, v5.16b
	rev32	v6.16b, v6.16b
	rev32	v7.16b, v7.16b
	sub	w21, w21, #1

2:	mov	v8.16b, v0.16b
	mov	v9.16b, v1.16b
	rounds4	v4, v16, v5, v6, v7, 1
	rounds4	v5, v17, v6, v7, v4, 1
	rounds4	v6, v18, v7, v4, v5, 1
	rounds4	v7, v19, v4, v5, v6, 1
	rounds4	v4, v20, v5, v6, v7, 1
	rounds4	v5, v21, v6, v7, v4, 1
	rounds4	v6, v22, v7, v4, v5, 1
	rounds4	v7, v23, v4, v5, v6, 1
	rounds4	v4, v24, v5, v6, v7, 1
	rounds4	v5, v25, v6, v7, v4, 1
	rounds4	v6, v26, v7, v4, v5, 1
	rounds4	v7, v27, v4, v5, v6, 1
	rounds4	v4, v28, v5, v6, v7, 0
	rounds4	v5, v29, v6, v7, v4, 0
	rounds4	v6, v30, v7, v4, v5, 0
	rounds4	v7, v31, v4, v5, v6, 0
	add	v0.4s, v0.4s, v8.4s
	add	v1.4s, v1.4s, v9.4s

	cbz	w21, 4f
	sha_ce_unless_resched 1b
	st1	{v0.4s, v1.4s}, [x19]
	bl	kernel_neon_end
	bl	kernel_neon_begin
	b	0b

	// The padding block, already in message-word order.
3:	load_constants
	ld1	{v0.4s, v1.4s}, [x19]
4:	cbz	w22, 5f
	mov	w22, #0
	sha_ce_pad_block sha2_ce_offsetof_count
	b	2b

5:	st1	{v0.4s, v1.4s}, [x19]
	ldp	x19, x20, [sp, #16]
	ldp	x21, x22, [sp, #32]
	ldp	x29, x30, [sp], #48
	ret
END(sha2ce_block_transform)
