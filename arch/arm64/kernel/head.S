/*
 * The first code that runs: the Image header (which is also a DOS stub pointing at a PE/COFF
 * header, so UEFI firmware can start the same file), the primary entry, the exception-level
 * set-up, the early page tables, the MMU switch, self-relocation and the jump to start_kernel.
 * The identity-mapped part also serves secondary CPUs and resume.
 *
 * Registers kept across the primary path:
 *   x21 device tree (physical), x23 displacement of the image from its link address,
 *   x24 displacement already applied by relocation, x28 return address in the table builder.
 */
#include <asm/assembler.h>
#include <asm/boot.h>
#include <asm/id_fields.h>
#include <asm/page.h>

#include <ombri/task_offsets.h>

/* ------------------------------------------------------------------------------------ */
	.section ".head.text", "ax"
	.globl	_head
_head:
	.long	0x91005a4d			// "MZ", and as code: add x13, x18, #0x16
	b	image_primary_entry		// code1
	.quad	TEXT_OFFSET			// text_offset
	.quad	__image_size			// image_size
	.quad	0xa				// flags: LE, 4 KiB pages, base anywhere
	.quad	0				// res2
	.quad	0				// res3
	.quad	0				// res4
	.ascii	"ARMd"				// magic
	.long	pe_header - _head		// offset of the PE signature

pe_header:
	.ascii	"PE"
	.short	0
coff_header:
	.short	0xaa64				// Machine: AArch64
	.short	2				// NumberOfSections
	.long	0				// TimeDateStamp
	.long	0				// PointerToSymbolTable
	.long	0				// NumberOfSymbols
	.short	section_table - optional_header	// SizeOfOptionalHeader
	.short	0x206				// executable, no line numbers, no debug info
optional_header:
	.short	0x20b				// PE32+
	.byte	0x02, 0x14			// linker version 2.20
	.long	__pe_text_size			// SizeOfCode
	.long	__pe_data_vsize			// SizeOfInitializedData
	.long	0				// SizeOfUninitializedData
	.long	__pe_entry_offset		// AddressOfEntryPoint
	.long	0x1000				// BaseOfCode
extra_header:
	.quad	0				// ImageBase
	.long	0x1000				// SectionAlignment
	.long	0x200				// FileAlignment
	.short	0, 0				// operating-system version
	.short	0, 0				// image version
	.short	0, 0				// subsystem version
	.long	0				// reserved version word (zero)
	.long	__image_size			// SizeOfImage
	.long	0x1000				// SizeOfHeaders
	.long	0				// CheckSum
	.short	10				// Subsystem: EFI application
	.short	0				// DllCharacteristics
	.quad	0				// SizeOfStackReserve
	.quad	0				// SizeOfStackCommit
	.quad	0				// SizeOfHeapReserve
	.quad	0				// SizeOfHeapCommit
	.long	0				// LoaderFlags
	.long	6				// NumberOfRvaAndSizes
	.quad	0, 0, 0, 0, 0, 0		// the six data directories, all empty

section_table:
	.ascii	".text\0\0\0"
	.long	__pe_text_size			// VirtualSize
	.long	0x1000				// VirtualAddress
	.long	__pe_text_size			// SizeOfRawData
	.long	0x1000				// PointerToRawData
	.long	0				// PointerToRelocations
	.long	0				// PointerToLineNumbers
	.short	0				// NumberOfRelocations
	.short	0				// NumberOfLineNumbers
	.long	0x60000020			// code, executable, readable

	.ascii	".data\0\0\0"
	.long	__pe_data_vsize			// VirtualSize
	.long	__pe_data_offset		// VirtualAddress
	.long	__pe_data_rawsize		// SizeOfRawData
	.long	__pe_data_offset		// PointerToRawData
	.long	0
	.long	0
	.short	0
	.short	0
	.long	0xc0000040			// initialised data, readable, writable

/* ------------------------------------------------------------------------------------ */
	.section ".init.head.text", "ax"

ENTRY(image_primary_entry)
	bl	boot_save_entry_registers
	bl	boot_init_exception_level
	adrp	x23, _text
	sub	x23, x23, #TEXT_OFFSET
	and	x23, x23, #(MIN_KIMG_ALIGN - 1)
	bl	boot_record_cpu_mode
	bl	boot_create_early_page_tables
	bl	boot_cpu_setup_mmu_registers
	b	boot_primary_switch
END(image_primary_entry)

LOCAL_FUNC(boot_save_entry_registers)
	mov	x21, x0
	adr_l	x4, boot_entry_registers
	stp	x21, x1, [x4]
	stp	x2, x3, [x4, #16]
	dmb	sy
	add	x5, x4, #32
	dcache_inval_range x4, x5, x6, x7
	ret
END(boot_save_entry_registers)

/*
 * Page tables, built with the MMU off. x28 holds our return address while the mapping
 * routine runs.
 */
LOCAL_FUNC(boot_create_early_page_tables)
	mov	x28, x30

	adr_l	x0, init_pg_dir
	adr_l	x1, _end
	bl	boot_clear_tables
	/* The identity map lives in the read-only area; clear it too before use. */
	adr_l	x0, idmap_pg_dir
	add	x1, x0, #(IDMAP_DIR_PAGES * PAGE_SIZE)
	bl	boot_clear_tables

	mov	x0, #VA_BITS
	adr_l	x1, vabits_actual
	str	x0, [x1]
	dmb	sy
	dc	ivac, x1

	/* Identity map of the identity-mapped text. */
	adr_l	x0, idmap_pg_dir
	adr_l	x3, __idmap_text_start
	adr_l	x6, __idmap_text_end
	clz	x5, x6
	cmp	x5, #IDMAP_T0SZ_DEFAULT
	b.ge	2f
	/* The text lies above 2^39: one more level, and a smaller T0SZ. */
	adr_l	x6, idmap_t0sz
	str	x5, [x6]
	dmb	sy
	dc	ivac, x6
	lsr	x6, x3, #39
	and	x6, x6, #511
	add	x7, x0, #PAGE_SIZE
	orr	x7, x7, #3
	str	x7, [x0, x6, lsl #3]
	add	x0, x0, #PAGE_SIZE
2:	ldr_l	x5, idmap_ptrs_per_pgd
	mov	x1, x3				// VS = PA
	adr_l	x2, __idmap_text_end
	sub	x2, x2, #1			// VE, inclusive
	mov	x4, #SWAPPER_MM_MMUFLAGS
	bl	boot_map_range

	/* Kernel map: _text's link address plus the displacement, onto _text's physical. */
	mrs	x0, midr_el1
	mov	x1, x23
	bl	boot_kernel_map_flags
	mov	x4, x0
	adr_l	x0, init_pg_dir
	ldr	x1, =(KIMAGE_VADDR + TEXT_OFFSET)
	add	x1, x1, x23
	adr_l	x3, _text
	adr_l	x6, _end
	sub	x6, x6, x3
	add	x2, x1, x6
	sub	x2, x2, #1
	mov	x5, #512
	bl	boot_map_range

	/* Speculative fills may have brought stale lines in while the MMU was off. */
	dmb	sy
	adr_l	x0, idmap_pg_dir
	add	x1, x0, #(IDMAP_DIR_PAGES * PAGE_SIZE)
	dcache_inval_range x0, x1, x2, x3
	adr_l	x0, init_pg_dir
	adr_l	x1, _end
	dcache_inval_range x0, x1, x2, x3

	mov	x30, x28
	ret
END(boot_create_early_page_tables)

/* boot_clear_tables: x0 start, x1 end (64-byte multiples). Drops stale lines first, since
 * the MMU is off, then zeroes 64 bytes per step. Clobbers x0-x3. */
LOCAL_FUNC(boot_clear_tables)
	dcache_inval_range x0, x1, x2, x3
1:	stp	xzr, xzr, [x0], #16
	stp	xzr, xzr, [x0], #16
	stp	xzr, xzr, [x0], #16
	stp	xzr, xzr, [x0], #16
	cmp	x0, x1
	b.lo	1b
	ret
END(boot_clear_tables)

/*
 * boot_map_range: x0 table page T, x1 virtual start, x2 virtual end (inclusive),
 * x3 physical start, x4 block flags, x5 root entries. The root's entries point at the pages
 * that follow T; their entries are 2 MiB blocks. Clobbers x0-x13.
 */
LOCAL_FUNC(boot_map_range)
	sub	x5, x5, #1
	lsr	x6, x1, #30
	and	x6, x6, x5			// first root entry
	lsr	x7, x2, #30
	and	x7, x7, x5			// last root entry
	sub	x13, x7, x6			// extra root entries
	add	x8, x0, #PAGE_SIZE
1:	orr	x10, x8, #3
	str	x10, [x0, x6, lsl #3]
	add	x8, x8, #PAGE_SIZE
	add	x6, x6, #1
	cmp	x6, x7
	b.ls	1b

	add	x0, x0, #PAGE_SIZE
	lsr	x6, x1, #21
	and	x6, x6, #511			// first block entry
	lsr	x7, x2, #21
	and	x7, x7, #511
	add	x7, x7, x13, lsl #9		// last, running across the table pages
	bic	x3, x3, #(SWAPPER_BLOCK_SIZE - 1)
	orr	x3, x3, x4
1:	str	x3, [x0, x6, lsl #3]
	add	x3, x3, #SWAPPER_BLOCK_SIZE
	add	x6, x6, #1
	cmp	x6, x7
	b.ls	1b
	ret
END(boot_map_range)

/*
 * Runs at virtual addresses on the boot stack. x0 = physical base of the image.
 * Returns to boot_primary_switch only when a randomised offset was just chosen.
 */
LOCAL_FUNC(boot_primary_switched)
	adr_l	x4, init_thread_union
	add	sp, x4, #THREAD_SIZE
	adr_l	x5, init_task
	msr	sp_el0, x5
	msr	tpidr_el1, xzr			// per-CPU data: the boot copy until the areas exist
	adr_l	x8, vectors
	msr	vbar_el1, x8
	isb
	stp	x29, x30, [sp, #-16]!
	mov	x29, sp
	adr_l	x18, init_shadow_call_stack

	str_l	x21, boot_fdt_phys, x5
	ldr_l	x4, kimage_vaddr
	sub	x4, x4, x0
	str_l	x4, kimage_voffset, x5

	adr_l	x0, __bss_start
	adr_l	x1, __bss_stop
1:	cmp	x0, x1
	b.hs	2f
	str	xzr, [x0], #8
	b	1b
2:	dsb	ishst

	tst	x23, #~(MIN_KIMG_ALIGN - 1)
	b.ne	3f
	mov	x0, x21
	bl	kaslr_early_seed_offset
	cbz	x0, 3f
	orr	x23, x23, x0
	ldp	x29, x30, [sp], #16
	ret
3:	ldp	x29, x30, [sp], #16
	mov	x29, #0
	mov	x30, #0
	b	start_kernel
END(boot_primary_switched)

/* ------------------------------------------------------------------------------------ */
	.section ".idmap.text", "ax"
	.balign	8
	.globl	kimage_vaddr
kimage_vaddr:
	.quad	_text - TEXT_OFFSET
__rela_offset_word:
	.quad	__rela_offset
__rela_size_word:
	.quad	__rela_size
__relr_offset_word:
	.quad	__relr_offset
__relr_size_word:
	.quad	__relr_size

/* The non-global walk's rendezvous word: CPUs reach it through the identity map while their
 * kernel map is switched off, so it lives in the identity-mapped text. */
	.balign	4
	.globl	idmap_nonglobal_flag
idmap_nonglobal_flag:
	.long	1

/*
 * Every CPU: select SP_ELx, and leave EL2 for EL1 unless the Virtualization Host
 * Extensions let the kernel stay at EL2. Returns the boot mode in w0.
 */
ENTRY(boot_init_exception_level)
	msr	SPsel, #1
	mrs	x0, CurrentEL
	cmp	x0, #(2 << 2)
	b.eq	1f
	ldr	x0, =INIT_SCTLR_EL1_MMU_OFF
	msr	sctlr_el1, x0
	isb
	mov	w0, #BOOT_CPU_MODE_EL1
	ret

1:	ldr	x0, =INIT_SCTLR_EL2_MMU_OFF
	msr	sctlr_el2, x0
	isb
	mrs	x2, id_aa64mmfr1_el1
	ubfx	x2, x2, #8, #4			// VH
	ldr	x0, =HCR_HOST_NVHE_FLAGS
	cbz	x2, 2f
	ldr	x0, =HCR_HOST_VHE_FLAGS
2:	msr	hcr_el2, x0
	isb

	cbnz	x2, 3f
	mrs	x0, cnthctl_el2
	orr	x0, x0, #3			// EL1 may use the physical counter and timer
	msr	cnthctl_el2, x0
3:	msr	cntvoff_el2, xzr

	mrs	x0, id_aa64pfr0_el1
	ubfx	x0, x0, #24, #4			// GIC system registers
	cbz	x0, 4f
	mrs	x0, S3_4_C12_C9_5		// ICC_SRE_EL2
	orr	x0, x0, #1			// SRE
	orr	x0, x0, #(1 << 3)		// Enable: EL1 may use it
	msr	S3_4_C12_C9_5, x0
	isb
	mrs	x0, S3_4_C12_C9_5
	tbz	x0, #0, 4f
	msr	S3_4_C12_C11_0, xzr		// ICH_HCR_EL2
4:
	mrs	x0, midr_el1
	mrs	x1, mpidr_el1
	msr	vpidr_el2, x0
	msr	vmpidr_el2, x1
	msr	hstr_el2, xzr

	/* Debug and performance monitors: give EL1 all counters and the profiling buffer. */
	mrs	x1, id_aa64dfr0_el1
	sbfx	x0, x1, #8, #4			// PMUVer
	cmp	x0, #1
	mov	x3, xzr
	b.lt	5f
	mrs	x3, pmcr_el0
	ubfx	x3, x3, #11, #5			// HPMN = PMCR_EL0.N
5:	ubfx	x0, x1, #32, #4			// PMSVer
	cbz	x0, 7f
	cbz	x2, 6f
	orr	x3, x3, #(1 << 14)		// VHE: trap the profiling registers
	b	7f
6:	mrs	x1, S3_0_C9_C10_7		// PMBIDR_EL1
	tbnz	x1, #4, 7f			// owned by a higher level
	mov	x1, #0x50
	msr	S3_4_C9_C9_0, x1		// PMSCR_EL2
	orr	x3, x3, #(3 << 12)		// profiling buffer owned by EL1
7:	msr	mdcr_el2, x3

	mrs	x1, id_aa64mmfr1_el1
	ubfx	x0, x1, #16, #4			// LORegions
	cbz	x0, 8f
	msr	S3_0_C10_C4_3, xzr		// LORC_EL1
8:	msr	vttbr_el2, xzr

	cbz	x2, 9f
	mov	w0, #BOOT_CPU_MODE_EL2		// VHE: stay at EL2
	ret

9:	ldr	x0, =INIT_SCTLR_EL1_MMU_OFF
	msr	sctlr_el1, x0
	mov	x0, #CPTR_EL2_DEFAULT
	mrs	x1, id_aa64pfr0_el1
	ubfx	x1, x1, #32, #4			// SVE
	cbz	x1, 10f
	bic	x0, x0, #(1 << 8)		// TZ: no SVE traps
	msr	cptr_el2, x0
	isb
	mov	x1, #0x1ff			// largest vector length for EL1
	msr	S3_4_C1_C2_0, x1		// ZCR_EL2
10:	msr	cptr_el2, x0
	adr_l	x0, el2_stub_vectors
	msr	vbar_el2, x0
	mov	x0, #SPSR_EL2_TO_EL1
	msr	spsr_el2, x0
	msr	elr_el2, x30
	mov	w0, #BOOT_CPU_MODE_EL2
	eret
END(boot_init_exception_level)

/* w0: the mode this CPU booted in. */
LOCAL_FUNC(boot_record_cpu_mode)
	adr_l	x1, __boot_cpu_mode
	cmp	w0, #BOOT_CPU_MODE_EL2
	b.ne	1f
	add	x1, x1, #4
1:	str	w0, [x1]
	dmb	sy
	dc	ivac, x1
	ret
END(boot_record_cpu_mode)

/*
 * Every CPU, before its MMU goes on: the translation and memory-attribute registers.
 * Returns the SCTLR_EL1 value to run with in x0.
 */
ENTRY(boot_cpu_setup_mmu_registers)
	tlbi	vmalle1
	dsb	nsh
	mov	x1, #CPACR_EL1_FPEN
	msr	cpacr_el1, x1
	mov	x1, #MDSCR_EL1_TDCC
	msr	mdscr_el1, x1
	isb
	msr	daifclr, #8			// debug exceptions

	mrs	x1, id_aa64dfr0_el1
	sbfx	x1, x1, #8, #4
	cmp	x1, #1
	b.lt	1f
	msr	pmuserenr_el0, xzr
1:	mrs	x1, id_aa64pfr0_el1
	ubfx	x1, x1, #44, #4			// activity monitors
	cbz	x1, 2f
	msr	S3_3_C13_C2_3, xzr		// AMUSERENR_EL0
2:
	ldr	x1, =MAIR_EL1_SET
	msr	mair_el1, x1

	ldr	x10, =TCR_EL1_SET
	mrs	x9, midr_el1
	bic	x9, x9, #(1 << 20)
	ldr	x1, =0x460f0010			// Fujitsu A64FX, erratum 010001
	cmp	x9, x1
	b.ne	3f
	bic	x10, x10, #(3 << 53)		// NFD1, NFD0
3:	ldr_l	x9, idmap_t0sz
	bfi	x10, x9, #0, #6
	mov	x7, x30
	mrs	x0, id_aa64mmfr0_el1
	bl	boot_tcr_ips
	mov	x30, x7
	bfi	x10, x0, #TCR_IPS_SHIFT, #3
	mrs	x9, id_aa64mmfr1_el1
	and	x9, x9, #0xf			// HAFDBS
	cbz	x9, 4f
	orr	x10, x10, #(1 << 39)		// hardware access flag
4:	msr	tcr_el1, x10
	ldr	x0, =INIT_SCTLR_EL1_MMU_ON
	ret
END(boot_cpu_setup_mmu_registers)

/*
 * The two decisions the boot path takes from ID_AA64MMFR0_EL1 (in x0), kept apart so that
 * the in-kernel tests can ask them about registers no CPU at hand has. Leaves: they clobber
 * x0 and x1 only and touch no memory, as the MMU may be off.
 *
 * boot_granule_status: 0 when the CPU has 4 KiB pages, else the early status of a CPU stuck
 * without them. TGran4 is a signed field: 0 and the positive values have the granule (1
 * adds 52-bit addresses, which this kernel does not use), only the negative ones (0xF)
 * mean it is missing.
 */
ENTRY(boot_granule_status)
	sbfx	x0, x0, #ID_AA64MMFR0_TGRAN4_SHIFT, #4
	cmp	x0, #ID_AA64MMFR0_TGRAN_SUPPORTED_MIN
	mov	x0, #(CPU_STUCK_IN_KERNEL | CPU_STUCK_REASON_NO_GRAN)
	csel	x0, xzr, x0, ge
	ret
END(boot_granule_status)

/*
 * boot_tcr_ips: TCR_EL1.IPS, the output address size: what the CPU's PARange reports, but
 * no more than the 48 bits that 4 KiB-page descriptors hold without the 52-bit format
 * (TCR_EL1.DS stays clear). Sizes up to 48 bits are encoded alike in both registers.
 */
ENTRY(boot_tcr_ips)
	ubfx	x0, x0, #ID_AA64MMFR0_PARANGE_SHIFT, #4
	mov	x1, #ID_AA64MMFR0_PARANGE_48
	cmp	x0, x1
	csel	x0, x0, x1, ls
	ret
END(boot_tcr_ips)

/*
 * boot_kernel_map_flags: x0 MIDR_EL1, x1 the image's displacement (x23). The early block
 * attributes of the kernel map: non-global once the base is randomised, since isolation
 * follows a randomised base, except on the CPUs of Cavium erratum 27456 (ThunderX r0p0 to
 * r1p1, ThunderX 81xx r0p0), whose TLB must not hold non-global kernel entries. Touches
 * x0-x3 only.
 */
ENTRY(boot_kernel_map_flags)
	mov	x2, x0
	mov	x0, #SWAPPER_MM_MMUFLAGS
	tst	x1, #~(MIN_KIMG_ALIGN - 1)
	b.eq	2f
	mov	x3, #0xfff0
	movk	x3, #0xff0f, lsl #16
	and	x1, x2, x3			// implementer, architecture, part number
	mov	x3, #0x000f
	movk	x3, #0x00f0, lsl #16
	and	x2, x2, x3			// variant and revision
	mov	x3, #0x0a10
	movk	x3, #0x430f, lsl #16
	cmp	x1, x3
	b.ne	1f
	mov	x3, #0x0001
	movk	x3, #0x0010, lsl #16
	cmp	x2, x3
	b.ls	2f
	b	3f
1:	add	x3, x3, #0x10
	cmp	x1, x3
	b.ne	3f
	cbz	x2, 2f
3:	orr	x0, x0, #(1 << 11)		// nG
2:	ret
END(boot_kernel_map_flags)

/* x0: SCTLR_EL1 for MMU-on, x1: TTBR1_EL1. */
ENTRY(boot_enable_mmu)
	mov	x4, x0
	mov	x5, x30
	mrs	x0, id_aa64mmfr0_el1
	bl	boot_granule_status
	mov	x30, x5
	cbnz	x0, boot_no_granule_support
	mov	x0, x4
	adr_l	x2, __early_cpu_boot_status
	str	xzr, [x2]
	dmb	sy
	dc	ivac, x2
	adrp	x2, idmap_pg_dir
	msr	ttbr0_el1, x2
	msr	ttbr1_el1, x1
	isb
	msr	sctlr_el1, x0
	isb
	ic	iallu
	dsb	nsh
	isb
	ret
END(boot_enable_mmu)

/* x0: the status boot_granule_status gave, for the CPU bring-up code to report. */
LOCAL_FUNC(boot_no_granule_support)
	adr_l	x1, __early_cpu_boot_status
	str	x0, [x1]
	dmb	sy
	dc	ivac, x1
1:	wfe
	wfi
	b	1b
END(boot_no_granule_support)

/*
 * Apply the image's relocations for the displacement x23 (x24: what is already applied).
 * Runs with the MMU on, from the identity map, writing through the kernel map.
 */
LOCAL_FUNC(boot_apply_relocations)
	ldr	x9, =KIMAGE_VADDR
	add	x9, x9, x23			// base
	adr	x10, __rela_offset_word
	ldr	x11, [x10]
	ldr	x12, [x10, #8]			// RELA size
	add	x11, x11, x9			// RELA start
	add	x12, x12, x11			// RELA end
0:	cmp	x11, x12
	b.hs	1f
	ldp	x13, x14, [x11], #24		// r_offset, r_info
	ldr	x15, [x11, #-8]			// r_addend
	cmp	w14, #0x403			// R_AARCH64_RELATIVE
	b.ne	0b
	add	x15, x15, x23
	str	x15, [x13, x23]
	b	0b

1:	sub	x15, x23, x24			// delta still to apply
	cbz	x15, 6f
	mov	x24, x23
	adr	x10, __relr_offset_word
	ldr	x11, [x10]
	ldr	x12, [x10, #8]			// RELR size
	add	x11, x11, x9
	add	x12, x12, x11
	mov	x13, #0				// running pointer
2:	cmp	x11, x12
	b.hs	6f
	ldr	x14, [x11], #8
	tbnz	x14, #0, 3f
	add	x13, x14, x23			// an address
	ldr	x16, [x13]
	add	x16, x16, x15
	str	x16, [x13], #8
	b	2b
3:	mov	x16, x13			// a bitmap of the next 63 words
	lsr	x14, x14, #1
4:	cbz	x14, 5f
	tbz	x14, #0, 41f
	ldr	x17, [x16]
	add	x17, x17, x15
	str	x17, [x16]
41:	add	x16, x16, #8
	lsr	x14, x14, #1
	b	4b
5:	add	x13, x13, #(63 * 8)
	b	2b
6:	ret
END(boot_apply_relocations)

LOCAL_FUNC(boot_primary_switch)
	mov	x19, x0				// SCTLR for MMU on
	mrs	x20, sctlr_el1			// and off
	adrp	x1, init_pg_dir
	bl	boot_enable_mmu
	mov	x24, #0
	bl	boot_apply_relocations
	ldr	x8, =boot_primary_switched
	adrp	x0, _text
	sub	x0, x0, #TEXT_OFFSET
	blr	x8

	/* A randomised offset: rebuild the maps at the new address and relocate again. */
	isb
	msr	sctlr_el1, x20
	isb
	bl	boot_create_early_page_tables
	tlbi	vmalle1
	dsb	nsh
	isb
	msr	sctlr_el1, x19
	isb
	ic	iallu
	dsb	nsh
	isb
	bl	boot_apply_relocations
	ldr	x8, =boot_primary_switched
	adrp	x0, _text
	sub	x0, x0, #TEXT_OFFSET
	br	x8
END(boot_primary_switch)

/* ------------------------------------------------------------------------------------ */
/* Secondary CPUs. */

ENTRY(boot_secondary_holding_pen)
	bl	boot_init_exception_level
	bl	boot_record_cpu_mode
	mrs	x0, mpidr_el1
	ldr	x1, =MPIDR_HWID_BITMASK
	and	x0, x0, x1
	adr_l	x3, pen_release_hwid
1:	ldr	x4, [x3]
	cmp	x4, x0
	b.eq	boot_secondary_startup
	wfe
	b	1b
END(boot_secondary_holding_pen)

ENTRY(secondary_entry)
	bl	boot_init_exception_level
	bl	boot_record_cpu_mode
	b	boot_secondary_startup
END(secondary_entry)

LOCAL_FUNC(boot_secondary_startup)
	bl	boot_cpu_setup_mmu_registers
	adrp	x1, swapper_pg_dir
	bl	boot_enable_mmu
	ldr	x8, =boot_secondary_switched
	br	x8
END(boot_secondary_startup)

/* ------------------------------------------------------------------------------------ */
/* Resume and identity-mapped helpers. */

ENTRY(cpu_resume)
	bl	boot_init_exception_level
	bl	boot_cpu_setup_mmu_registers
	adrp	x1, swapper_pg_dir
	bl	boot_enable_mmu
	ldr	x8, =_cpu_resume
	br	x8
END(cpu_resume)

/* x0: the new TTBR1_EL1 value. */
ENTRY(idmap_cpu_replace_ttbr1)
	mrs	x2, daif
	msr	daifset, #0xf
	adrp	x1, reserved_pg_dir
	msr	ttbr1_el1, x1
	isb
	tlbi	vmalle1
	dsb	nsh
	isb
	msr	ttbr1_el1, x0
	isb
	msr	daif, x2
	ret
END(idmap_cpu_replace_ttbr1)

/*
 * x0 cpu, x1 num_cpus, x2 physical swapper_pg_dir. Every CPU but 0 parks on the zero
 * page while CPU 0, with its MMU off, sets nG on every valid kernel mapping.
 */
/* Set nG on the valid entry \e read from [\p], writing it back past the caches. */
	.macro	mark_nonglobal, e, p, done
	tbnz	\e, #11, \done
	orr	\e, \e, #(1 << 11)
	str	\e, [\p]
	dc	civac, \p
	.endm

ENTRY(idmap_mark_kernel_nonglobal)
	adr_l	x5, idmap_nonglobal_flag
	cbnz	w0, 20f

	/* CPU 0: wait for the others. */
1:	ldar	w6, [x5]
	cmp	w6, w1
	b.eq	2f
	wfe
	b	1b
2:	mrs	x17, sctlr_el1
	bic	x6, x17, #1
	msr	sctlr_el1, x6
	isb
	mov	x10, x2				// root table
	mov	x11, #0
3:	add	x12, x10, x11, lsl #3
	dc	cvac, x12
	dsb	sy
	ldr	x13, [x12]
	tbz	x13, #0, 8f			// invalid
	tbz	x13, #1, 7f			// root block
	ubfx	x14, x13, #12, #36
	lsl	x14, x14, #12			// level-2 table
	mov	x15, #0
4:	add	x16, x14, x15, lsl #3
	dc	cvac, x16
	dsb	sy
	ldr	x6, [x16]
	tbz	x6, #0, 6f
	tbz	x6, #1, 5f			// level-2 block
	ubfx	x7, x6, #12, #36
	lsl	x7, x7, #12			// page table
	mov	x8, #0
41:	add	x9, x7, x8, lsl #3
	dc	cvac, x9
	dsb	sy
	ldr	x3, [x9]
	tbz	x3, #0, 42f
	mark_nonglobal x3, x9, 42f
42:	add	x8, x8, #1
	cmp	x8, #512
	b.lo	41b
	b	6f
5:	mark_nonglobal x6, x16, 6f
6:	add	x15, x15, #1
	cmp	x15, #512
	b.lo	4b
	b	8f
7:	mark_nonglobal x13, x12, 8f
8:	add	x11, x11, #1
	cmp	x11, #512
	b.lo	3b

	dsb	sy
	tlbi	vmalle1is
	dsb	ish
	msr	sctlr_el1, x17
	isb
	ic	iallu
	dsb	nsh
	isb
	stlr	wzr, [x5]
	sev
	ret

	/* The others: off the kernel tables until CPU 0 is done. */
20:	mrs	x17, ttbr1_el1
	adrp	x6, reserved_pg_dir
	msr	ttbr1_el1, x6
	isb
	tlbi	vmalle1
	dsb	nsh
	isb
21:	ldaxr	w6, [x5]
	add	w6, w6, #1
	stlxr	w7, w6, [x5]
	cbnz	w7, 21b
	sev
22:	ldar	w6, [x5]
	cbz	w6, 23f
	wfe
	b	22b
23:	msr	ttbr1_el1, x17
	isb
	tlbi	vmalle1
	dsb	nsh
	isb
	ret
END(idmap_mark_kernel_nonglobal)

	.ltorg

/* ------------------------------------------------------------------------------------ */
	.text

LOCAL_FUNC(boot_secondary_switched)
	adr_l	x5, vectors
	msr	vbar_el1, x5
	isb
	adr_l	x0, secondary_data
	ldr	x1, [x0]			// stack
	cbz	x1, boot_secondary_too_slow
	mov	sp, x1
	ldr	x2, [x0, #8]			// task
	cbz	x2, boot_secondary_too_slow
	msr	sp_el0, x2
	ldr	x18, [x2, #TI_SCS_SP]
	str	xzr, [x2, #TI_SCS_SP]
	mov	x29, #0
	mov	x30, #0
	b	secondary_start_kernel
END(boot_secondary_switched)

LOCAL_FUNC(boot_secondary_too_slow)
1:	wfe
	wfi
	b	1b
END(boot_secondary_too_slow)

/*
 * ctx: TPIDR_EL0, TPIDRRO_EL0, CONTEXTIDR_EL1, OSDLR_EL1, CPACR_EL1, TCR_EL1, VBAR_EL1,
 * MDSCR_EL1, OSLSR_EL1, SCTLR_EL1, TPIDR_EL1, SP_EL0, shadow-call-stack pointer.
 */
ENTRY(cpu_do_resume)
	ldp	x2, x3, [x0]
	ldp	x4, x5, [x0, #16]
	ldp	x6, x8, [x0, #32]
	ldp	x9, x10, [x0, #48]
	ldp	x11, x12, [x0, #64]
	ldp	x13, x14, [x0, #80]
	ldr	x18, [x0, #96]
	str	xzr, [x0, #96]
	msr	tpidr_el0, x2
	msr	tpidrro_el0, x3
	msr	contextidr_el1, x4
	msr	cpacr_el1, x6
	mrs	x7, tcr_el1
	bfi	x8, x7, #0, #6			// keep the current T0SZ
	msr	tcr_el1, x8
	msr	daifset, #0xf
	msr	vbar_el1, x9
	msr	mdscr_el1, x10
	msr	tpidr_el1, x13
	msr	sp_el0, x14
	msr	osdlr_el1, x5
	ubfx	x11, x11, #1, #1		// the saved OS lock state
	msr	oslar_el1, x11
	mrs	x1, id_aa64dfr0_el1
	sbfx	x1, x1, #8, #4
	cmp	x1, #1
	b.lt	1f
	msr	pmuserenr_el0, xzr
1:	mrs	x1, id_aa64pfr0_el1
	ubfx	x1, x1, #44, #4
	cbz	x1, 2f
	msr	S3_3_C13_C2_3, xzr
2:	msr	sctlr_el1, x12
	isb
	ret
END(cpu_do_resume)
