// Kernel page-table isolation on the running machine: the trampoline's tables and slots, the
// kernel's mappings made non-global, each CPU's user-entry table on the trampoline, and user
// programs (both widths) entering and leaving through it. Runs with isolation forced on
// ("kpti=1" or a randomised base) and, for the cases that say so, with it forced off.
#include <asm/boot.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/ioremap.h>
#include <asm/memory.h>
#include <asm/page.h>
#include <asm/pgtable-prot.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <ombri/cpumask.h>
#include <ombri/gfp.h>
#include <ombri/ktest.h>
#include <ombri/moduleloader.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/signal_struct.h>
#include <ombri/vmalloc.h>

#include "../../../../fs/tests/exec_program.h"
#include "../../../../usr/core_crash_slots.h"

extern "C" char tramp_exit_native[];
KTEST_INCBIN(kpti_crash_a64, OMBRI_USR_DIR "/core_crash.a64.exec");
KTEST_INCBIN(kpti_crash_a32, OMBRI_USR_DIR "/core_crash.a32.exec");

namespace {

constexpr u64 ADDR_MASK = 0x0000fffffffff000ULL;

// The leaf descriptor a top-level table (by physical address) holds for va; 0 if none.
u64 leaf_in(phys_addr_t pgd_phys, unsigned long va)
{
	u64 e = ((u64 *)__va(pgd_phys))[(va >> 30) & 511];
	for (int shift = 21; (e & 3) == 3 && shift >= 12; shift -= 9)
		e = ((u64 *)__va(e & ADDR_MASK))[(va >> shift) & 511];
	return e & 1 ? e : 0;
}

bool isolation_on() { return cpus_have_const_cap(ARM64_UNMAP_KERNEL_AT_EL0); }

void trampoline_tables(struct ktest *t)
{
	KTEST_EXPECT(t, isolation_on());
	if (!isolation_on())
		return;
	// The layout the entry's two-page step relies on.
	KTEST_EXPECT_EQ(t, (unsigned long)(swapper_pg_dir - tramp_pg_dir), 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, (unsigned long)(reserved_pg_dir - tramp_pg_dir), PAGE_SIZE);
	phys_addr_t tramp = __pa_symbol(tramp_pg_dir), swapper = __pa_symbol(swapper_pg_dir);
	phys_addr_t text = __pa_symbol(__entry_tramp_text_start);
	for (unsigned long i = 0; i < 3; i++) {
		unsigned long va = TRAMP_VALIAS + i * PAGE_SIZE;
		u64 user = leaf_in(tramp, va), kernel = leaf_in(swapper, va);
		// The same three pages in both tables, global, read-only, executable at EL1 only.
		KTEST_EXPECT_EQ(t, user & ADDR_MASK, text + i * PAGE_SIZE);
		KTEST_EXPECT_EQ(t, kernel & ADDR_MASK, text + i * PAGE_SIZE);
		KTEST_EXPECT_EQ(t, user & PTE_NG, 0ULL);
		KTEST_EXPECT_EQ(t, kernel & PTE_NG, 0ULL);
		KTEST_EXPECT(t, (user & PTE_RDONLY) && !(user & PTE_PXN) && !(user & PTE_USER));
	}
	// Nothing else of the kernel is there while user code runs: not the text, the data
	// page, the linear map or the page after the trampoline.
	KTEST_EXPECT_EQ(t, leaf_in(tramp, (unsigned long)_text), 0ULL);
	KTEST_EXPECT_EQ(t, leaf_in(tramp, TRAMP_DATA_VALIAS), 0ULL);
	KTEST_EXPECT_EQ(t, leaf_in(tramp, (unsigned long)__va(swapper)), 0ULL);
	KTEST_EXPECT_EQ(t, leaf_in(tramp, TRAMP_VALIAS + 3 * PAGE_SIZE), 0ULL);
	// The data page, read-only in the kernel's table: the vectors and the per-CPU table.
	u64 data = leaf_in(swapper, TRAMP_DATA_VALIAS);
	KTEST_EXPECT_EQ(t, data & ADDR_MASK, __pa_symbol(__entry_tramp_data_start));
	KTEST_EXPECT(t, data & PTE_RDONLY);
	const unsigned long *words = (const unsigned long *)TRAMP_DATA_VALIAS;
	KTEST_EXPECT_EQ(t, words[0], (unsigned long)vectors);
	KTEST_EXPECT_EQ(t, words[1], (unsigned long)&this_cpu_vector);
	// The kernel's own mappings became non-global: the image and its linear alias (by the
	// boot's walk, or from the first tables on under a randomised base).
	KTEST_EXPECT(t, arm64_use_ng_mappings || kernel_image_displaced());
	KTEST_EXPECT(t, leaf_in(swapper, (unsigned long)_text) & PTE_NG);
	KTEST_EXPECT(t, leaf_in(swapper, (unsigned long)__va(__pa_symbol(_text))) & PTE_NG);
	// Every CPU enters from user space by one of the four trampoline tables.
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		unsigned long v = (unsigned long)per_cpu(this_cpu_vector, cpu);
		KTEST_EXPECT(t, v >= TRAMP_VALIAS && v < TRAMP_VALIAS + 4 * BP_HARDEN_VECTOR_SIZE);
		KTEST_EXPECT_EQ(t, v % BP_HARDEN_VECTOR_SIZE, 0UL);
	}
}

// Kernel mappings made once the boot is over, one of each kind: a vmalloc area, device
// memory, the module area and a fixmap slot, each non-global exactly when the runner says
// the kernel's mappings are ("ktest.kernel_ng": isolation on, or a randomised base), and
// global otherwise.
void later_mappings_follow_the_kernel(struct ktest *t)
{
	unsigned long want = ktest_param_ull("ktest.kernel_ng", 2);
	KTEST_EXPECT(t, want <= 1);
	if (want > 1)
		return;
	u64 ng = want ? PTE_NG : 0;
	KTEST_EXPECT_EQ(t, arm64_kernel_use_ng_mappings(), want == 1);
	phys_addr_t swapper = __pa_symbol(swapper_pg_dir);
	const struct {
		const char *what;
		void *addr;
		u64 attr; // PTE_ATTRINDX
	} made[] = {
		{"vmalloc", vmalloc(3 * PAGE_SIZE), PTE_ATTRINDX(MT_NORMAL)},
		{"vmalloc_exec", vmalloc_exec(PAGE_SIZE), PTE_ATTRINDX(MT_NORMAL)},
		// QEMU's UART: only mapped, never touched here.
		{"ioremap", ioremap(0x09000000, PAGE_SIZE), PTE_ATTRINDX(MT_DEVICE_nGnRE)},
		{"ioremap_wc", ioremap_wc(0x09000000, PAGE_SIZE), PTE_ATTRINDX(MT_NORMAL_NC)},
		{"module_alloc", module_alloc(2 * PAGE_SIZE), PTE_ATTRINDX(MT_NORMAL)},
	};
	for (const auto &m : made) {
		KTEST_EXPECT(t, m.addr);
		if (!m.addr)
			continue;
		u64 e = leaf_in(swapper, (unsigned long)m.addr);
		if (!e || (e & PTE_NG) != ng || (e & PTE_ATTRINDX(7)) != m.attr)
			ktest_fail(t, __FILE__, __LINE__, "%s: entry %#llx, nG expected %d", m.what,
				   (unsigned long long)e, (int)want);
	}
	vfree(made[0].addr);
	vfree(made[1].addr);
	iounmap(made[2].addr);
	iounmap(made[3].addr);
	module_memfree(made[4].addr);

	// A boot-time ioremap slot, which nothing uses after the boot, with a page of ours.
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	KTEST_EXPECT(t, page);
	if (!page)
		return;
	*(volatile u64 *)page = 0x600dULL;
	const u64 prots[] = {FIXMAP_PAGE_NORMAL, FIXMAP_PAGE_RO};
	for (u64 prot : prots) {
		const volatile u64 *p = (const volatile u64 *)set_fixmap_offset(FIX_BTMAP_END, __pa(page), prot);
		u64 e = leaf_in(swapper, fix_to_virt(FIX_BTMAP_END));
		KTEST_EXPECT_EQ(t, e & ADDR_MASK, (u64)__pa(page));
		KTEST_EXPECT_EQ(t, e & PTE_NG, ng);
		KTEST_EXPECT_EQ(t, *p, 0x600dULL);
		__set_fixmap(FIX_BTMAP_END, 0, FIXMAP_PAGE_CLEAR);
	}
	free_page(page);
}

// The trampoline's patch sites as this CPU's capabilities left them, in every EL0 slot of
// the four tables: the barrier after the switch to the kernel's table (a no-op only on the
// Morlan cores of erratum 1041, which QEMU does not model) and the prefetch of the vectors'
// slot (a no-op with VHE, which the runner says with "ktest.vhe=1").
void trampoline_patched_for_these_cpus(struct ktest *t)
{
	constexpr u32 MSR_TTBR1_X30 = 0xd518203e, ISB = 0xd5033fdf, NOP = 0xd503201f;
	constexpr u32 LDR_X30_X30 = 0xf94003de; // ldr x30, [x30]
	const bool vhe = ktest_param_ull("ktest.vhe", 0);
	KTEST_EXPECT_EQ(t, cpus_have_const_cap(ARM64_HAS_VIRT_HOST_EXTN), vhe);
	KTEST_EXPECT(t, !cpus_have_const_cap(ARM64_WORKAROUND_BNQE_MORLAN_E1041));
	const u32 *text = (const u32 *)__entry_tramp_text_start;
	const u32 *end = (const u32 *)tramp_exit_native;
	int switches = 0, prefetches = 0;
	for (const u32 *p = text; p + 1 < end; p++) {
		if (*p == MSR_TTBR1_X30) {
			switches++;
			if (p[1] != ISB)
				ktest_fail(t, __FILE__, __LINE__, "after the switch at +%#lx: %08x",
					   (unsigned long)((p + 1 - text) * 4), p[1]);
		}
		if (*p == LDR_X30_X30) {
			prefetches++;
			// PRFM PLIL1STRM, [x30, #slot * 0x80]
			bool prfm = (p[1] & 0xffc003ff) == 0xf98003c9;
			if (vhe ? p[1] != NOP : !prfm)
				ktest_fail(t, __FILE__, __LINE__, "the prefetch at +%#lx: %08x",
					   (unsigned long)((p + 1 - text) * 4), p[1]);
		}
	}
	// Eight EL0 slots in each of the four tables.
	KTEST_EXPECT_EQ(t, switches, 32);
	KTEST_EXPECT_EQ(t, prefetches, 32);
}

void no_core(exec_program::run *)
{
	current->signal->rlim[RLIMIT_CORE].rlim_cur = 0;
	current->signal->rlim[RLIMIT_CORE].rlim_max = 0;
}

// A program of each width runs, makes system calls and faults; it enters and leaves the
// kernel through the trampoline. Back here, on the CPU it ran on (one CPU), the kernel's
// vectors are installed again, which only the trampoline's entry does: its exit left the
// trampoline's table in VBAR_EL1.
void user_programs_take_the_trampoline(struct ktest *t)
{
	const struct {
		const char *path, *start, *end;
	} programs[] = {
		{"/kpti_crash.a64", kpti_crash_a64, kpti_crash_a64_end},
		{"/kpti_crash.a32", kpti_crash_a32, kpti_crash_a32_end},
	};
	for (const auto &p : programs) {
		exec_program::run *r = static_cast<exec_program::run *>(kzalloc(sizeof(*r), GFP_KERNEL));
		KTEST_EXPECT(t, r);
		if (!r)
			return;
		r->image_argv[0] = p.path;
		r->image_argv[1] = "1"; // a second thread first
		r->path = p.path;
		r->argv = r->image_argv;
		r->prepare = no_core;
		bool ran = !exec_program::install(p.path, p.start, (size_t)(p.end - p.start)) &&
			   exec_program::execute(r) && !r->exec_error;
		KTEST_EXPECT(t, ran);
		if (ran) {
			// The threads ran, the fault was taken at the address the program stored to.
			KTEST_EXPECT_EQ(t, r->wait_status(), SIGSEGV);
			// A 32-bit program stores its long sign-extended.
			KTEST_EXPECT_EQ(t, (u32)r->slot(R_MMAP), (u32)CORE_AREA);
			KTEST_EXPECT(t, r->slot(R_THREAD) > 0);
			KTEST_EXPECT_EQ(t, r->slot(R_DONE), 0x600d);
		}
		kfree(r);
		unsigned long vbar = read_sysreg(vbar_el1);
		if (isolation_on())
			KTEST_EXPECT_EQ(t, vbar, (unsigned long)vectors);
		else
			KTEST_EXPECT(t, vbar < TRAMP_VALIAS || vbar >= TRAMP_VALIAS + 3 * PAGE_SIZE);
	}
}

// "kpti=0": nothing of the trampoline is in use, and each CPU keeps its own vectors.
void isolation_off(struct ktest *t)
{
	KTEST_EXPECT(t, !isolation_on());
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		unsigned long v = (unsigned long)per_cpu(this_cpu_vector, cpu);
		KTEST_EXPECT(t, v < TRAMP_VALIAS || v >= TRAMP_VALIAS + 3 * PAGE_SIZE);
	}
	KTEST_EXPECT(t, !arm64_use_ng_mappings);
}

const struct ktest_case kpti_cases[] = {
	KTEST_CASE(trampoline_tables),
	KTEST_CASE(later_mappings_follow_the_kernel),
	KTEST_CASE(trampoline_patched_for_these_cpus),
	KTEST_CASE(user_programs_take_the_trampoline),
	{},
};

const struct ktest_case kpti_off_cases[] = {
	KTEST_CASE(isolation_off),
	KTEST_CASE(later_mappings_follow_the_kernel),
	KTEST_CASE(user_programs_take_the_trampoline),
	{},
};

} // namespace

KTEST_SUITE(kpti, kpti_cases);
KTEST_SUITE(kpti_off, kpti_off_cases);
