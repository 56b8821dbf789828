// The AES-instruction cores of the single-block cipher, the key expansion and the MACs.
// AESE is AddRoundKey, SubBytes and ShiftRows; AESMC is MixColumns; AESD and AESIMC are the
// inverse steps, which with the equivalent-inverse schedule give the same loop shape. The
// round keys are the library's little-endian words, which load as the key's bytes.
#include <asm/assembler.h>
#include <ombri/task_offsets.h>

	.arch	armv8-a+crypto
	.text

// void aesce_encrypt_block(const u32 *rk, u8 *out, const u8 *in, int rounds)
ENTRY(aesce_encrypt_block)
	ld1	{v0.16b}, [x2]
	ld1	{v1.4s}, [x0], #16
	sub	w3, w3, #1
1:	aese	v0.16b, v1.16b
	aesmc	v0.16b, v0.16b
	ld1	{v1.4s}, [x0], #16
	subs	w3, w3, #1
	b.ne	1b
	aese	v0.16b, v1.16b
	ld1	{v1.4s}, [x0]
	eor	v0.16b, v0.16b, v1.16b
	st1	{v0.16b}, [x1]
	ret
END(aesce_encrypt_block)

// void aesce_decrypt_block(const u32 *rk, u8 *out, const u8 *in, int rounds)
ENTRY(aesce_decrypt_block)
	ld1	{v0.16b}, [x2]
	ld1	{v1.4s}, [x0], #16
	sub	w3, w3, #1
1:	aesd	v0.16b, v1.16b
	aesimc	v0.16b, v0.16b
	ld1	{v1.4s}, [x0], #16
	subs	w3, w3, #1
	b.ne	1b
	aesd	v0.16b, v1.16b
	ld1	{v1.4s}, [x0]
	eor	v0.16b, v0.16b, v1.16b
	st1	{v0.16b}, [x1]
	ret
END(aesce_decrypt_block)

// u32 aesce_sub_word(u32 in): one AESE on a zero key with the word in every column, so that
// ShiftRows moves nothing and each byte comes back through the S-box in place.
ENTRY(aesce_sub_word)
	dup	v1.4s, w0
	movi	v0.16b, #0
	aese	v0.16b, v1.16b
	umov	w0, v0.s[0]
	ret
END(aesce_sub_word)

// void aesce_invert_round_key(u32 *out, const u32 *in)
ENTRY(aesce_invert_round_key)
	ld1	{v0.4s}, [x1]
	aesimc	v1.16b, v0.16b
	st1	{v1.4s}, [x0]
	ret
END(aesce_invert_round_key)

// Encrypts v0 with the schedule at x20 of w21 rounds; v1 and x9, w10 are scratch.
.macro	encrypt_dg
	mov	x9, x20
	ld1	{v1.4s}, [x9], #16
	sub	w10, w21, #1
8888:	aese	v0.16b, v1.16b
	aesmc	v0.16b, v0.16b
	ld1	{v1.4s}, [x9], #16
	subs	w10, w10, #1
	b.ne	8888b
	aese	v0.16b, v1.16b
	ld1	{v1.4s}, [x9]
	eor	v0.16b, v0.16b, v1.16b
.endm

// void aesce_mac_update_blocks(const u8 *in, const u32 *rk, int rounds, int blocks, u8 *dg,
//				 int enc_before, int enc_after)
//
// After every four blocks with more to come, a task holding exactly one preemption level
// with a reschedule pending (the preemption word reads 1: count 1, the inverted request
// bit clear) stores the value, leaves its section so the scheduler can run, and takes it
// up again: the registers are not its own in between, so everything is loaded anew.
ENTRY(aesce_mac_update_blocks)
	stp	x29, x30, [sp, #-64]!
	mov	x29, sp
	stp	x19, x20, [sp, #16]
	stp	x21, x22, [sp, #32]
	stp	x23, x24, [sp, #48]
	mov	x19, x0
	mov	x20, x1
	mov	w21, w2
	mov	w22, w3
	mov	x23, x4
	mov	w24, w6
	ld1	{v0.16b}, [x23]
	cbz	w5, 1f
	encrypt_dg
1:	cbz	w22, 4f
	mov	w11, #4
2:	ld1	{v2.16b}, [x19], #16
	eor	v0.16b, v0.16b, v2.16b
	subs	w22, w22, #1
	b.ne	3f
	cbz	w24, 4f
3:	encrypt_dg
	cbz	w22, 4f
	subs	w11, w11, #1
	b.ne	2b
	// A group of four is done and more input follows.
	mrs	x9, sp_el0
	ldr	x9, [x9, #TI_PREEMPT]
	cmp	x9, #1
	b.ne	1b
	st1	{v0.16b}, [x23]
	bl	kernel_neon_end
	bl	kernel_neon_begin
	ld1	{v0.16b}, [x23]
	b	1b
4:	st1	{v0.16b}, [x23]
	ldp	x19, x20, [sp, #16]
	ldp	x21, x22, [sp, #32]
	ldp	x23, x24, [sp, #48]
	ldp	x29, x30, [sp], #64
	ret
END(aesce_mac_update_blocks)
