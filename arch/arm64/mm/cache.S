/*
 * Cache maintenance by address range and by set/way. Range routines take (addr, len), work
 * on whole lines covering the range and end with a barrier.
 *
 * Line sizes come from CTR_EL0, unless the CPUs' cache types differ: a line size read on a
 * CPU with longer lines than another's would skip lines of the other, so the read becomes a
 * load of the system-wide value once that is known. Whether the data must be cleaned, and
 * the instruction cache invalidated, for code to be seen is the system's answer too
 * (ARM64_HAS_CACHE_IDC, ARM64_HAS_CACHE_DIC): code written on a CPU that needs no clean
 * must still be cleaned for one that does. Until the capabilities are final every step is
 * done.
 */
#include <asm/assembler.h>
#include <asm/alternative.h>

	.equ	ctr_sys_val_offset, ARM64_FTR_SYSVAL

	/* \reg = CTR_EL0, or the sanitised value of every CPU's. */
	.macro	read_ctr, reg
	alternative_insn "mrs \reg, ctr_el0; nop", "adrp \reg, arm64_ftr_reg_ctrel0 + ctr_sys_val_offset; ldr \reg, [\reg, #:lo12:arm64_ftr_reg_ctrel0 + ctr_sys_val_offset]", ARM64_MISMATCHED_CACHE_TYPE
	.endm

	/* \reg = the smallest data-cache line size in bytes. */
	.macro	dcache_line_size, reg, tmp
	read_ctr \tmp
	ubfx	\tmp, \tmp, #16, #4
	mov	\reg, #4
	lsl	\reg, \reg, \tmp
	.endm

	.macro	icache_line_size, reg, tmp
	read_ctr \tmp
	ubfx	\tmp, \tmp, #0, #4
	mov	\reg, #4
	lsl	\reg, \reg, \tmp
	.endm

	/* Apply "dc \op" to every line of [x0, x0 + x1). */
	.macro	dcache_by_line_op, op
	add	x1, x0, x1
	dcache_line_size x2, x3
	sub	x3, x2, #1
	bic	x0, x0, x3
.Lop\@:	dc	\op, x0
	add	x0, x0, x2
	cmp	x0, x1
	b.lo	.Lop\@
	.endm

	.text

/* __flush_dcache_area(addr, len): clean and invalidate to the point of coherency. */
ENTRY(__flush_dcache_area)
	dcache_by_line_op civac
	dsb	sy
	ret
END(__flush_dcache_area)

ENTRY(__dma_flush_area)
	dcache_by_line_op civac
	dsb	sy
	ret
END(__dma_flush_area)

/* __clean_dcache_area_pou(addr, len): clean to the point of unification, unless no CPU
 * needs that for instruction coherence (ARM64_HAS_CACHE_IDC); then only the stores are
 * made complete. */
ENTRY(__clean_dcache_area_pou)
	alternative_insn "nop", "b 1f", ARM64_HAS_CACHE_IDC
	dcache_by_line_op cvau
	dsb	ish
	ret
1:	dsb	ishst
	ret
END(__clean_dcache_area_pou)

/* __clean_dcache_area_poc(addr, len): clean to the point of coherency (the DMA clean). */
ENTRY(__clean_dcache_area_poc)
	dcache_by_line_op cvac
	dsb	sy
	ret
END(__clean_dcache_area_poc)

/* __clean_dcache_area_pop(addr, len): clean to the point of persistence where the CPU has
 * DC CVAP (ID_AA64ISAR1_EL1.DPB), else to the point of coherency. */
ENTRY(__clean_dcache_area_pop)
	mrs	x2, id_aa64isar1_el1
	ubfx	x2, x2, #0, #4
	cbz	x2, __clean_dcache_area_poc
	add	x1, x0, x1
	dcache_line_size x2, x3
	sub	x3, x2, #1
	bic	x0, x0, x3
1:	sys	#3, c7, c12, #1, x0		// DC CVAP
	add	x0, x0, x2
	cmp	x0, x1
	b.lo	1b
	dsb	sy
	ret
END(__clean_dcache_area_pop)

/* __inval_dcache_area(addr, len): invalidate to the point of coherency. Lines only partly
 * inside the range are cleaned and invalidated, so that the data around it survives. The
 * whole lines left are tested before each invalidation: a range inside one line, or an
 * empty one, must not invalidate the line at its start, which holds other data. */
ENTRY(__inval_dcache_area)
	add	x1, x1, x0
	dcache_line_size x2, x3
	sub	x3, x2, #1
	tst	x1, x3
	bic	x1, x1, x3
	b.eq	1f
	dc	civac, x1
1:	tst	x0, x3
	bic	x0, x0, x3
	b.eq	3f
	dc	civac, x0
2:	add	x0, x0, x2
3:	cmp	x0, x1
	b.hs	4f
	dc	ivac, x0
	b	2b
4:	dsb	sy
	ret
END(__inval_dcache_area)

/* __dma_map_area(addr, len, dir): before the device reads or writes the buffer. */
ENTRY(__dma_map_area)
	cmp	w2, #2				// DMA_FROM_DEVICE
	b.eq	__dma_flush_area
	b	__clean_dcache_area_poc
END(__dma_map_area)

/* __dma_unmap_area(addr, len, dir): after the device wrote the buffer. */
ENTRY(__dma_unmap_area)
	cmp	w2, #1				// DMA_TO_DEVICE: the device only read it
	b.ne	__inval_dcache_area
	ret
END(__dma_unmap_area)

/* __flush_icache_range(start, end) on kernel addresses: make written code visible to
 * instruction fetch. Without the clean (ARM64_HAS_CACHE_IDC) the code's stores must still
 * be complete before the instruction cache is invalidated or the pipeline refetched, or the
 * fetch can see the old bytes: a DSB stands in for the clean's own. */
ENTRY(__flush_icache_range)
	alternative_insn "nop", "b 2f", ARM64_HAS_CACHE_IDC
	dcache_line_size x2, x3
	sub	x3, x2, #1
	bic	x4, x0, x3
1:	dc	cvau, x4
	add	x4, x4, x2
	cmp	x4, x1
	b.lo	1b
2:	dsb	ish
	alternative_insn "nop", "b 4f", ARM64_HAS_CACHE_DIC
	icache_line_size x2, x3
	sub	x3, x2, #1
	bic	x4, x0, x3
3:	ic	ivau, x4
	add	x4, x4, x2
	cmp	x4, x1
	b.lo	3b
	dsb	ish
4:	isb
	mov	x0, #0
	ret
END(__flush_icache_range)

/* flush_cache_all: clean and invalidate every data or unified level by set/way, then the
 * instruction caches. Only for paths where the other CPUs are quiet. */
ENTRY(flush_cache_all)
	dmb	sy
	mrs	x0, clidr_el1
	ubfx	x3, x0, #24, #3			// level of coherency
	lsl	x3, x3, #1
	cbz	x3, 5f
	mov	x10, #0				// level << 1
1:	add	x2, x10, x10, lsr #1		// 3 x level
	lsr	x1, x0, x2
	and	x1, x1, #7			// cache type at this level
	cmp	x1, #2
	b.lt	4f				// none, or instructions only
	mrs	x9, daif
	msr	daifset, #2
	msr	csselr_el1, x10
	isb
	mrs	x1, ccsidr_el1
	msr	daif, x9
	and	x2, x1, #7
	add	x2, x2, #4			// line-size shift
	ubfx	x4, x1, #3, #10			// highest way
	clz	w5, w4				// way shift
	ubfx	x7, x1, #13, #15		// highest set
2:	mov	x9, x4
3:	lsl	x6, x9, x5
	orr	x11, x10, x6
	lsl	x6, x7, x2
	orr	x11, x11, x6
	dc	cisw, x11
	subs	x9, x9, #1
	b.ge	3b
	subs	x7, x7, #1
	b.ge	2b
4:	add	x10, x10, #2
	cmp	x3, x10
	b.gt	1b
5:	msr	csselr_el1, xzr
	dsb	sy
	isb
	ic	ialluis
	dsb	ish
	isb
	ret
END(flush_cache_all)

/* cpu_do_suspend(ctx): what cpu_do_resume restores, in its order. */
ENTRY(cpu_do_suspend)
	mrs	x2, tpidr_el0
	mrs	x3, tpidrro_el0
	mrs	x4, contextidr_el1
	mrs	x5, osdlr_el1
	mrs	x6, cpacr_el1
	mrs	x7, tcr_el1
	mrs	x8, vbar_el1
	mrs	x9, mdscr_el1
	mrs	x10, oslsr_el1
	mrs	x11, sctlr_el1
	mrs	x12, tpidr_el1
	mrs	x13, sp_el0
	stp	x2, x3, [x0]
	stp	x4, x5, [x0, #16]
	stp	x6, x7, [x0, #32]
	stp	x8, x9, [x0, #48]
	stp	x10, x11, [x0, #64]
	stp	x12, x13, [x0, #80]
	str	x18, [x0, #96]
	ret
END(cpu_do_suspend)
