// What the entry code leaves behind, checked on the real processor. The runner tells the
// test how the machine was started: ktest.boot_mode (the mode every CPU entered in),
// ktest.displacement (how far from its link address the loader put the image) and
// ktest.hyp_stub=1 (entered at EL2 without the host extensions, so the stub is live).
#include <asm/cpufeature.h>
#include <asm/boot.h>
#include <asm/id_fields.h>
#include <asm/page.h>
#include <asm/sysreg.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <ombri/memblock.h>
#include <asm/pgtable-prot.h>
#include <ombri/irqflags.h>
#include <ombri/ktest.h>
#include <libfdt.h>
#include <ombri/sched.h>

#include "../../tests/boot_id_cases.h"

__BEGIN_DECLS
extern u64 module_alloc_base;
__END_DECLS

namespace {

u64 displacement() { return ktest_param_ull("ktest.displacement", 0); }

void boot_cpu_mode_recorded(struct ktest *t)
{
	u64 mode = ktest_param_ull("ktest.boot_mode", BOOT_CPU_MODE_EL1);
	KTEST_EXPECT_EQ(t, __boot_cpu_mode[0], mode);
	KTEST_EXPECT_EQ(t, __boot_cpu_mode[1], mode);
	bool at_el2 = ((read_sysreg(CurrentEL) >> 2) & 3) == 2;
	bool vhe = ((read_sysreg(id_aa64mmfr1_el1) >> 8) & 0xf) != 0;
	// The kernel stays at EL2 exactly when it entered there and the host extensions exist.
	KTEST_EXPECT_EQ(t, at_el2, mode == BOOT_CPU_MODE_EL2 && vhe);
}

void early_values(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, vabits_actual, 39);
	KTEST_EXPECT_EQ(t, idmap_t0sz, 25);
	KTEST_EXPECT_EQ(t, idmap_ptrs_per_pgd, 512);
	KTEST_EXPECT_EQ(t, pen_release_hwid, INVALID_HWID);
	KTEST_EXPECT_EQ(t, __early_cpu_boot_status, 0);
	KTEST_EXPECT(t, boot_fdt_phys != 0);
	KTEST_EXPECT_EQ(t, boot_entry_registers[0], boot_fdt_phys);
	KTEST_EXPECT_EQ(t, boot_entry_registers[1], 0);
	KTEST_EXPECT_EQ(t, boot_entry_registers[2], 0);
	KTEST_EXPECT_EQ(t, boot_entry_registers[3], 0);
	KTEST_EXPECT_EQ(t, *end_of_stack(&init_task), STACK_END_MAGIC);
}

void mmu_registers(struct ktest *t)
{
	// Written out rather than taken from the macros head.S loads, so that a wrong bit in
	// those is seen here. Attributes: device nGnRnE, nGnRE, GRE, normal non-cacheable,
	// write-back, write-through.
	KTEST_EXPECT_EQ(t, read_sysreg(mair_el1), 0x0000BBFF440C0400UL);
	// M, C, SA, SA0, SED, I, DZE, UCT, nTWE, IESB, SPAN, UCI and the reserved-one bits; then
	// what the capabilities' enable steps change: PAN clears SPAN, a CPU whose own CTR_EL0
	// lacks the IDC the system shows clears UCT, address authentication sets EnIA, EnIB,
	// EnDA and EnDB.
	u64 sctlr = 0x34F4D91DUL;
	if (cpus_have_const_cap(ARM64_HAS_PAN))
		sctlr &= ~(1UL << 23);
	if (cpus_have_const_cap(ARM64_HAS_CACHE_IDC) && !(read_sysreg(ctr_el0) & (1UL << 28)))
		sctlr &= ~(1UL << 15);
	if (system_supports_address_auth())
		sctlr |= 1UL << 31 | 1UL << 30 | 1UL << 27 | 1UL << 13;
	KTEST_EXPECT_EQ(t, read_sysreg(sctlr_el1), sctlr);

	// 39-bit halves, write-back inner-shareable walks, 4 KiB granules, ASID from TTBR1,
	// 16-bit ASIDs, TBI0, NFD1; the physical size and the access flag from the CPU.
	u64 expect = 0x00400030B5593519UL;
	expect = (expect & ~(7UL << TCR_IPS_SHIFT)) | (arm64_id::tcr_ips(read_sysreg(id_aa64mmfr0_el1)) << TCR_IPS_SHIFT);
	if (read_sysreg(id_aa64mmfr1_el1) & 0xf)
		expect |= 1UL << 39;
	// Fujitsu A64FX (erratum 010001): the boot path clears NFD0 and NFD1.
	if ((read_cpuid_id() & ~(1U << 20)) == 0x460f0010)
		expect &= ~(3UL << 53);
	// Hardware dirty-bit management once the capability is on, except on Cortex-A55.
	if ((read_sysreg(id_aa64mmfr1_el1) & 0xf) >= 2 && (read_cpuid_id() & 0xff0ffff0) != 0x410fd050)
		expect |= 1UL << 40;
	KTEST_EXPECT_EQ(t, read_sysreg(tcr_el1), expect);
	KTEST_EXPECT_EQ(t, read_sysreg(tcr_el1) & 0x3f, 25);
	KTEST_EXPECT_EQ(t, (read_sysreg(tcr_el1) >> 16) & 0x3f, 25);
}

// The boot path's own routines, asked about registers of CPUs other than this one: the
// table the host test holds the C++ answers to, then every TGran4 and PARange value against
// those answers, with the other fields all clear and all set.
void mmfr0_decisions(struct ktest *t)
{
	for (const boot_id_case &c : boot_id_cases) {
		long status = boot_granule_status(c.mmfr0);
		u64 ips = boot_tcr_ips(c.mmfr0);
		if (status != c.status || ips != c.ips)
			ktest_fail(t, __FILE__, __LINE__, "%s: status %#lx, IPS %llu; expected %#lx, %llu", c.name,
				   status, (unsigned long long)ips, c.status, (unsigned long long)c.ips);
	}
	const u64 others_set[] = {0, ~0UL};
	for (u64 others : others_set) {
		for (u64 v = 0; v < 16; v++) {
			u64 tgran4 = (others & ~(0xfUL << ID_AA64MMFR0_TGRAN4_SHIFT)) | v << ID_AA64MMFR0_TGRAN4_SHIFT;
			u64 parange = (others & ~(0xfUL << ID_AA64MMFR0_PARANGE_SHIFT)) | v << ID_AA64MMFR0_PARANGE_SHIFT;
			if (boot_granule_status(tgran4) != arm64_id::granule_status(tgran4))
				ktest_fail(t, __FILE__, __LINE__, "ID_AA64MMFR0_EL1 %#llx: status %#lx",
					   (unsigned long long)tgran4, boot_granule_status(tgran4));
			if (boot_tcr_ips(parange) != arm64_id::tcr_ips(parange))
				ktest_fail(t, __FILE__, __LINE__, "ID_AA64MMFR0_EL1 %#llx: IPS %llu",
					   (unsigned long long)parange, (unsigned long long)boot_tcr_ips(parange));
		}
	}
	// This CPU got this far, so its own register says it has the granule.
	KTEST_EXPECT_EQ(t, boot_granule_status(read_sysreg(id_aa64mmfr0_el1)), 0);
}

void runs_at_link_address(struct ktest *t)
{
	u64 disp = displacement();
	KTEST_EXPECT_EQ(t, (u64)_text, KIMAGE_VADDR + TEXT_OFFSET + disp);
	KTEST_EXPECT_EQ(t, kimage_vaddr, KIMAGE_VADDR + disp);

	// The MMU's own translation of the image start agrees with the recorded offset.
	__asm__ __volatile__("at s1e1r, %0\n isb" :: "r"(_text));
	u64 par = read_sysreg(par_el1);
	KTEST_EXPECT_EQ(t, par & 1, 0);
	KTEST_EXPECT_EQ(t, par & 0x0000fffffffff000UL, (u64)_text - kimage_voffset);
	// By now the kernel runs on its final table.
	KTEST_EXPECT_EQ(t, read_sysreg(ttbr1_el1) & 0x0000fffffffff000UL, (u64)swapper_pg_dir - kimage_voffset);
}

// Pointers initialised at link time: each is an entry of the relocation table.
int reloc_a, reloc_b[4];
int *const reloc_table[] = {&reloc_a, &reloc_b[0], &reloc_b[3], nullptr, &reloc_a};
const char *const reloc_string = "relocated";

void relocations_applied(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, reloc_table[0], &reloc_a);
	KTEST_EXPECT_EQ(t, reloc_table[1], &reloc_b[0]);
	KTEST_EXPECT_EQ(t, reloc_table[2], &reloc_b[3]);
	KTEST_EXPECT_EQ(t, reloc_table[3], 0);
	KTEST_EXPECT_EQ(t, reloc_table[4], &reloc_a);
	KTEST_EXPECT(t, reloc_string[0] == 'r' && reloc_string[8] == 'd');
}

// Lies in the zero-initialised area; the runner fills that memory with a pattern first.
u8 bss_probe[8192];

void bss_zeroed(struct ktest *t)
{
	unsigned nonzero = 0;
	for (u8 b : bss_probe)
		nonzero += b != 0;
	KTEST_EXPECT_EQ(t, nonzero, 0);
}

void hyp_stub_calls(struct ktest *t)
{
	if (!ktest_param_ull("ktest.hyp_stub", 0)) {
		ktest_skip(t, "not entered at EL2 without the host extensions");
		return;
	}
	KTEST_EXPECT_EQ(t, __hyp_stub_call(7, 0), HVC_STUB_ERR);
	KTEST_EXPECT_EQ(t, __hyp_reset_vectors(), 0);
	KTEST_EXPECT_EQ(t, __hyp_set_vectors((u64)el2_stub_vectors - kimage_voffset), 0);
	KTEST_EXPECT_EQ(t, __hyp_stub_call(7, 0), HVC_STUB_ERR);
}

// The identity-mapped helpers run from their physical addresses, as their callers do.
template <typename Fn> Fn *via_idmap(Fn *fn)
{
	return (Fn *)((u64)fn - kimage_voffset);
}

void replace_ttbr1_from_idmap(struct ktest *t)
{
	u64 ttbr1 = read_sysreg(ttbr1_el1);
	cpu_install_idmap();
	via_idmap(idmap_cpu_replace_ttbr1)(ttbr1);
	cpu_uninstall_idmap();
	// Still running from the kernel map, and interrupts as masked as before.
	KTEST_EXPECT_EQ(t, read_sysreg(ttbr1_el1), ttbr1);
	KTEST_EXPECT_EQ(t, reloc_table[0], &reloc_a);
}

// The leaf descriptor the kernel table holds for va (0 when unmapped), with the MMU on.
u64 kernel_leaf(unsigned long va)
{
	u64 e = kernel_pgd[(va >> 30) & 511];
	for (int shift = 21; (e & 3) == 3 && shift >= 12; shift -= 9)
		e = ((u64 *)__va(e & PTE_ADDR_MASK))[(va >> shift) & 511];
	return e & 1 ? e : 0;
}

// The early kernel map's block attributes, asked of the boot's routine for other CPUs and
// displacements: the table the host test holds the C++ answer to.
void kernel_map_flags_decisions(struct ktest *t)
{
	for (const boot_ng_case &c : boot_ng_cases) {
		u64 flags = boot_kernel_map_flags(c.midr, c.displacement);
		u64 want = c.non_global ? 0xf11 : 0x711;
		if (flags != want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %#llx, expected %#llx", c.name, (unsigned long long)flags,
				   (unsigned long long)want);
	}
}

void nonglobal_walk_marks_kernel_mappings(struct ktest *t)
{
	// The image and its linear alias: both mapped whatever the firmware reserved.
	unsigned long text = (unsigned long)_text, linear = (unsigned long)__va(__pa_symbol(_text));
	// With isolation the boot has made them non-global already, and a randomised base
	// built them so from the start. The walk's rendezvous is spent in the first case, so it
	// is not run again.
	if (arm64_use_ng_mappings || arm64_kernel_use_ng_mappings()) {
		KTEST_EXPECT(t, kernel_leaf(text) & PTE_NG);
		KTEST_EXPECT(t, kernel_leaf(linear) & PTE_NG);
		return;
	}
	KTEST_EXPECT(t, kernel_leaf(text) && !(kernel_leaf(text) & PTE_NG));
	KTEST_EXPECT(t, kernel_leaf(linear) && !(kernel_leaf(linear) & PTE_NG));
	u64 top = kernel_pgd[(text >> 30) & 511];
	// One CPU: the rendezvous completes at once and CPU 0 walks the live kernel table. The
	// walk runs with the kernel's own mappings in flux, as its real caller does, with
	// interrupts masked.
	unsigned long flags;
	local_irq_save(flags);
	cpu_install_idmap();
	via_idmap(idmap_mark_kernel_nonglobal)(0, 1, (u64)swapper_pg_dir - kimage_voffset);
	cpu_uninstall_idmap();
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, idmap_nonglobal_flag, 0);
	KTEST_EXPECT(t, kernel_leaf(text) & PTE_NG);
	KTEST_EXPECT(t, kernel_leaf(linear) & PTE_NG);
	KTEST_EXPECT(t, kernel_leaf(linear + (1UL << 20)) & PTE_NG);
	// Table descriptors are walked through, not changed.
	KTEST_EXPECT_EQ(t, kernel_pgd[(text >> 30) & 511], top);
	// Re-arm it for another walk, through the identity map: the kernel maps its text read-only.
	cpu_install_idmap();
	*via_idmap(&idmap_nonglobal_flag) = 1;
	cpu_uninstall_idmap();
}

void resume_restores_context(struct ktest *t)
{
	u64 x18;
	__asm__ __volatile__("mov %0, x18" : "=r"(x18));
	u64 daif = read_sysreg(daif);
	u64 old_tpidr = read_sysreg(tpidr_el0);
	u64 ctx[13] = {
		0x0123456789abcdefUL, read_sysreg(tpidrro_el0), read_sysreg(contextidr_el1), read_sysreg(osdlr_el1),
		read_sysreg(cpacr_el1), read_sysreg(tcr_el1), read_sysreg(vbar_el1), read_sysreg(mdscr_el1),
		read_sysreg(oslsr_el1), read_sysreg(sctlr_el1), read_sysreg(tpidr_el1), read_sysreg(sp_el0), x18,
	};
	cpu_do_resume(ctx);
	write_sysreg(daif, daif);
	KTEST_EXPECT_EQ(t, read_sysreg(tpidr_el0), 0x0123456789abcdefUL);
	KTEST_EXPECT_EQ(t, ctx[12], 0);
	u64 now;
	__asm__ __volatile__("mov %0, x18" : "=r"(now));
	KTEST_EXPECT_EQ(t, now, x18);
	KTEST_EXPECT_EQ(t, read_sysreg(tcr_el1), ctx[5]);
	KTEST_EXPECT_EQ(t, read_sysreg(sctlr_el1), ctx[9]);
	write_sysreg(old_tpidr, tpidr_el0);
}

// With ktest.kaslr_seed=1 the runner passed an 8-byte seed: it must be gone from the tree.
void kaslr_seed_consumed(struct ktest *t)
{
	if (!ktest_param_ull("ktest.kaslr_seed", 0)) {
		ktest_skip(t, "no seed passed");
		return;
	}
	const void *fdt = fixmap_remap_fdt(boot_fdt_phys, nullptr, PAGE_KERNEL_RO);
	KTEST_EXPECT(t, fdt != nullptr);
	if (!fdt)
		return;
	int len = 0;
	const u8 *seed = (const u8 *)fdt_getprop(fdt, fdt_path_offset(fdt, "/chosen"), "kaslr-seed", &len);
	KTEST_EXPECT_EQ(t, len, 8);
	for (int i = 0; seed && i < len; i++)
		KTEST_EXPECT_EQ(t, seed[i], 0);
	// The module area lies below the image, within reach of it.
	KTEST_EXPECT(t, module_alloc_base >= MODULES_VADDR);
	KTEST_EXPECT(t, module_alloc_base < (u64)_etext);
	KTEST_EXPECT(t, (u64)_end - module_alloc_base <= (2UL << 30));
	if (displacement() >= MIN_KIMG_ALIGN)
		KTEST_EXPECT_EQ(t, module_alloc_base & 0xfff, 0);
}

const struct ktest_case head_cases[] = {
	KTEST_CASE(boot_cpu_mode_recorded),
	KTEST_CASE(early_values),
	KTEST_CASE(mmu_registers),
	KTEST_CASE(mmfr0_decisions),
	KTEST_CASE(kernel_map_flags_decisions),
	KTEST_CASE(runs_at_link_address),
	KTEST_CASE(relocations_applied),
	KTEST_CASE(bss_zeroed),
	KTEST_CASE(hyp_stub_calls),
	KTEST_CASE(replace_ttbr1_from_idmap),
	KTEST_CASE(nonglobal_walk_marks_kernel_mappings),
	KTEST_CASE(resume_restores_context),
	KTEST_CASE(kaslr_seed_consumed),
	{},
};

} // namespace

KTEST_SUITE(head, head_cases);
