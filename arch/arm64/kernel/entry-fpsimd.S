// The FP/SIMD and SVE register primitives. The kernel is built for the general registers
// only; these routines are the one place that names the FP/SIMD and SVE ones.
//
// An SVE buffer is laid out as user space sees the register block: Z0..Z31 (VL bytes each),
// then P0..P15 and FFR (VL/8 bytes each). The SVE routines take a pointer to the FFR slot,
// so that every register is within the signed immediate of the MUL VL addressing forms:
// Zn lies (n - 34) vector lengths below it and Pn (n - 16) predicate lengths below it.
#include <asm/assembler.h>

	.arch_extension fp
	.arch_extension simd
	.arch_extension sve

	.text

// fpsimd_save_state(state): q0..q31 to vregs, then FPSR and FPCR.
ENTRY(fpsimd_save_state)
	stp	q0, q1, [x0, #32 * 0]
	stp	q2, q3, [x0, #32 * 1]
	stp	q4, q5, [x0, #32 * 2]
	stp	q6, q7, [x0, #32 * 3]
	stp	q8, q9, [x0, #32 * 4]
	stp	q10, q11, [x0, #32 * 5]
	stp	q12, q13, [x0, #32 * 6]
	stp	q14, q15, [x0, #32 * 7]
	stp	q16, q17, [x0, #32 * 8]
	stp	q18, q19, [x0, #32 * 9]
	stp	q20, q21, [x0, #32 * 10]
	stp	q22, q23, [x0, #32 * 11]
	stp	q24, q25, [x0, #32 * 12]
	stp	q26, q27, [x0, #32 * 13]
	stp	q28, q29, [x0, #32 * 14]
	stp	q30, q31, [x0, #32 * 15]
	mrs	x8, fpsr
	str	w8, [x0, #512]
	mrs	x8, fpcr
	str	w8, [x0, #516]
	ret
END(fpsimd_save_state)

// fpsimd_load_state(state): the reverse. FPCR is written only when it changes: the write
// may be slow, and the value rarely changes.
ENTRY(fpsimd_load_state)
	ldp	q0, q1, [x0, #32 * 0]
	ldp	q2, q3, [x0, #32 * 1]
	ldp	q4, q5, [x0, #32 * 2]
	ldp	q6, q7, [x0, #32 * 3]
	ldp	q8, q9, [x0, #32 * 4]
	ldp	q10, q11, [x0, #32 * 5]
	ldp	q12, q13, [x0, #32 * 6]
	ldp	q14, q15, [x0, #32 * 7]
	ldp	q16, q17, [x0, #32 * 8]
	ldp	q18, q19, [x0, #32 * 9]
	ldp	q20, q21, [x0, #32 * 10]
	ldp	q22, q23, [x0, #32 * 11]
	ldp	q24, q25, [x0, #32 * 12]
	ldp	q26, q27, [x0, #32 * 13]
	ldp	q28, q29, [x0, #32 * 14]
	ldp	q30, q31, [x0, #32 * 15]
	ldr	w8, [x0, #512]
	msr	fpsr, x8
	ldr	w8, [x0, #516]
	mrs	x9, fpcr
	cmp	x8, x9
	b.eq	1f
	msr	fpcr, x8
1:	ret
END(fpsimd_load_state)

.macro sve_zregs op
	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	\op	z\n, [x0, #\n - 34, mul vl]
	.endr
.endm

.macro sve_pregs op
	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
	\op	p\n, [x0, #\n - 16, mul vl]
	.endr
.endm

// sve_save_state(ffr, fpsr): Z, P, FFR around the FFR slot, FPSR and FPCR to fpsr[0..1].
// FFR is read through P0, which is put back from the buffer afterwards.
ENTRY(sve_save_state)
	sve_zregs str
	sve_pregs str
	rdffr	p0.b
	str	p0, [x0]
	ldr	p0, [x0, #-16, mul vl]
	mrs	x8, fpsr
	str	w8, [x1]
	mrs	x8, fpcr
	str	w8, [x1, #4]
	ret
END(sve_save_state)

// sve_load_state(ffr, fpsr, vq_minus_1): set ZCR_EL1.LEN (only on a change: the write is
// self-synchronising but not free), then FFR through P0, P, Z, FPSR and FPCR.
ENTRY(sve_load_state)
	mrs	x9, s3_0_c1_c2_0		// ZCR_EL1
	bic	x10, x9, #0x1ff
	orr	x10, x10, x2
	cmp	x10, x9
	b.eq	1f
	msr	s3_0_c1_c2_0, x10
1:	ldr	p0, [x0]
	wrffr	p0.b
	sve_pregs ldr
	sve_zregs ldr
	ldr	w8, [x1]
	msr	fpsr, x8
	ldr	w8, [x1, #4]
	mrs	x9, fpcr
	cmp	x8, x9
	b.eq	2f
	msr	fpcr, x8
2:	ret
END(sve_load_state)

// sve_get_vl(): the current vector length in bytes.
ENTRY(sve_get_vl)
	rdvl	x0, #1
	ret
END(sve_get_vl)
