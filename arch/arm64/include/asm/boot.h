/* Constants of the boot path: image placement, the early maps and the boot CPU modes.
 * Shared by the assembly, the linker script and C (host tests of the boot path's decisions
 * include it too, hence the quoted include). */
#ifndef ASM_ARM64_BOOT_H
#define ASM_ARM64_BOOT_H

#include "const.h"

#define VA_BITS 39
#define TEXT_OFFSET _UL(0x80000)
#define KIMAGE_VADDR _UL(0xFFFFFFC010000000)
#define MIN_KIMG_ALIGN _UL(0x200000)
#define THREAD_SIZE _UL(16384)
/* Each CPU's stack for reporting a kernel stack overflow. */
#define OVERFLOW_STACK_SIZE 4096
#define IDMAP_T0SZ_DEFAULT 25

#define SWAPPER_BLOCK_SHIFT 21
#define SWAPPER_BLOCK_SIZE (_UL(1) << SWAPPER_BLOCK_SHIFT)
/* Early block attributes: block, attribute index 4 (normal write-back), inner shareable,
 * access flag. */
#define SWAPPER_MM_MMUFLAGS 0x711
#define IDMAP_DIR_PAGES 3
#define INIT_DIR_PAGES 3

#define BOOT_CPU_MODE_EL1 0xe11
#define BOOT_CPU_MODE_EL2 0xe12

#define CPU_STUCK_IN_KERNEL 2
#define CPU_STUCK_REASON_NO_GRAN (2 << 8)

#define MPIDR_HWID_BITMASK _UL(0xff00ffffff)
#define INVALID_HWID (~_UL(0))

#define HVC_SET_VECTORS 0
#define HVC_SOFT_RESTART 1
#define HVC_RESET_VECTORS 2
#define HVC_STUB_ERR 0xbadca11


/* Register values of the boot path. */
#define INIT_SCTLR_EL1_MMU_OFF 0x30500800
#define INIT_SCTLR_EL2_MMU_OFF 0x30c50830
#define INIT_SCTLR_EL1_MMU_ON 0x34f4d91d
#define HCR_HOST_NVHE_FLAGS 0x30080000000
#define HCR_HOST_VHE_FLAGS 0x488000000
#define MAIR_EL1_SET 0x0000bbff440c0400
#define TCR_EL1_SET 0x00400030b5593519
#define CPACR_EL1_FPEN 0x300000
#define MDSCR_EL1_TDCC 0x1000
#define CPTR_EL2_DEFAULT 0x33ff
#define SPSR_EL2_TO_EL1 0x3c5

#ifndef __ASSEMBLY__
#include <ombri/types.h>

struct secondary_data_rec {
	void *stack;
	void *task;
	long status;
};

__BEGIN_DECLS
extern u32 __boot_cpu_mode[2];
extern long __early_cpu_boot_status;
extern u64 pen_release_hwid;
extern u64 boot_entry_registers[4];
extern phys_addr_t boot_fdt_phys;
extern u64 kimage_voffset;
extern u64 kimage_vaddr;
extern u64 vabits_actual;
extern u64 idmap_t0sz;
extern u64 idmap_ptrs_per_pgd;
extern struct secondary_data_rec secondary_data;
extern u32 idmap_nonglobal_flag;

extern char _text[], _etext[], _edata[], _end[], __bss_start[], __bss_stop[];
extern char __idmap_text_start[], __idmap_text_end[], __inittext_begin[], __initdata_begin[];
extern char idmap_pg_dir[], tramp_pg_dir[], reserved_pg_dir[], swapper_pg_dir[], init_pg_dir[], init_pg_end[];
/* The isolation trampoline's text and data pages in the image. */
extern char __entry_tramp_text_start[], __entry_tramp_text_end[], __entry_tramp_data_start[];
extern char el2_stub_vectors[], vectors[];

void image_primary_entry(void);
void secondary_entry(void);
void boot_secondary_holding_pen(void);
void cpu_resume(void);
void cpu_do_resume(u64 *ctx);
void idmap_cpu_replace_ttbr1(phys_addr_t ttbr1);
void idmap_mark_kernel_nonglobal(int cpu, int num_cpus, phys_addr_t swapper);
u64 __hyp_set_vectors(phys_addr_t vector_base);
u64 __hyp_reset_vectors(void);
/* Raw HVC #0 to the EL2 stub with x0 = function, x1 = argument; returns x0. */
u64 __hyp_stub_call(u64 func, u64 arg);
u64 kaslr_early_seed_offset(phys_addr_t fdt);
/* The boot path's decisions from ID_AA64MMFR0_EL1 (identity-mapped leaves, no memory). */
long boot_granule_status(u64 mmfr0);
u64 boot_tcr_ips(u64 mmfr0);
/* The early kernel map's block attributes for a CPU of that MIDR_EL1 and an image moved by
 * that displacement: non-global when a randomised base will isolate the kernel. */
u64 boot_kernel_map_flags(u64 midr, u64 displacement);
__noreturn void start_kernel(void);
__END_DECLS
#endif

#endif
