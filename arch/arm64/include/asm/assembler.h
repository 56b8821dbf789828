/* Helpers for the assembly files. */
#ifndef ASM_ARM64_ASSEMBLER_H
#define ASM_ARM64_ASSEMBLER_H

#ifdef __ASSEMBLY__

/* Address of a symbol, PC-relative: physical with the MMU off, virtual with it on. */
	.macro	adr_l, dst, sym
	adrp	\dst, \sym
	add	\dst, \dst, :lo12:\sym
	.endm

	.macro	ldr_l, dst, sym, tmp=
	.ifb	\tmp
	adrp	\dst, \sym
	ldr	\dst, [\dst, :lo12:\sym]
	.else
	adrp	\tmp, \sym
	ldr	\dst, [\tmp, :lo12:\sym]
	.endif
	.endm

	.macro	str_l, src, sym, tmp
	adrp	\tmp, \sym
	str	\src, [\tmp, :lo12:\sym]
	.endm

/* One data-cache operation (ivac, cvac, ...) on every line of [start, end), then DSB. */
	.macro	dcache_range, op, start, end, tmp1, tmp2
	mrs	\tmp1, ctr_el0
	ubfx	\tmp1, \tmp1, #16, #4
	mov	\tmp2, #4
	lsl	\tmp2, \tmp2, \tmp1
	sub	\tmp1, \tmp2, #1
	bic	\tmp1, \start, \tmp1
.Ldr\@:	dc	\op, \tmp1
	add	\tmp1, \tmp1, \tmp2
	cmp	\tmp1, \end
	b.lo	.Ldr\@
	dsb	sy
	.endm

/* Invalidate the data cache over [start, end): lines written or read with the MMU off. */
	.macro	dcache_inval_range, start, end, tmp1, tmp2
	dcache_range ivac, \start, \end, \tmp1, \tmp2
	.endm

/* Clean it to the point of coherency: for a reader with the MMU or the caches off. */
	.macro	dcache_clean_range, start, end, tmp1, tmp2
	dcache_range cvac, \start, \end, \tmp1, \tmp2
	.endm

#define ENTRY(name) .globl name; .type name, %function; .balign 4; name:
#define LOCAL_FUNC(name) .type name, %function; .balign 4; name:
#define END(name) .size name, . - name

#endif
#endif
