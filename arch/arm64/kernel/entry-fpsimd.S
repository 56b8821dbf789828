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

// q0..q31 in pairs at the start of a user_fpsimd_state.
.macro fpsimd_qregs op
	\op	q0, q1, [x0, #32 * 0]
	\op	q2, q3, [x0, #32 * 1]
	\op	q4, q5, [x0, #32 * 2]
	\op	q6, q7, [x0, #32 * 3]
	\op	q8, q9, [x0, #32 * 4]
	\op	q10, q11, [x0, #32 * 5]
	\op	q12, q13, [x0, #32 * 6]
	\op	q14, q15, [x0, #32 * 7]
	\op	q16, q17, [x0, #32 * 8]
	\op	q18, q19, [x0, #32 * 9]
	\op	q20, q21, [x0, #32 * 10]
	\op	q22, q23, [x0, #32 * 11]
	\op	q24, q25, [x0, #32 * 12]
	\op	q26, q27, [x0, #32 * 13]
	\op	q28, q29, [x0, #32 * 14]
	\op	q30, q31, [x0, #32 * 15]
.endm

// fpsimd_save_state(state): q0..q31 to vregs, then FPSR and FPCR.
ENTRY(fpsimd_save_state)
	fpsimd_qregs stp
	mrs	x8, fpsr
	str	w8, [x0, #512]
	mrs	x8, fpcr
	str	w8, [x0, #516]
	ret
END(fpsimd_save_state)

// fpsimd_load_state(state): the reverse. FPCR is written only when it changes: the write
// may be slow, and the value rarely changes.
ENTRY(fpsimd_load_state)
	fpsimd_qregs ldp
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
