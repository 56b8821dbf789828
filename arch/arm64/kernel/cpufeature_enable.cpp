// The capability steps that program the running CPU itself: its system control register,
// translation control, PSTATE bits and the registers a capability's match must look at.
// Each runs on every CPU that takes the capability, under stop-machine for the system ones.
#include <asm/arch_gicv3.h>
#include <asm/barrier.h>
#include <asm/boot.h>
#include <ombri/smp.h>
#include <ombri/percpu.h>
#include <ombri/cpumask.h>
#include <asm/mmu_context.h>
#include <asm/memory.h>
#include <asm/cpufeature.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <asm/tlbflush.h>
#include <ombri/bug.h>
#include <ombri/preempt.h>

namespace {

constexpr u64 SCTLR_EL1_UCT = 1ULL << 15;
constexpr u64 SCTLR_EL1_SPAN = 1ULL << 23;
constexpr u64 SCTLR_EL1_UCI = 1ULL << 26;
constexpr u64 SCTLR_EL1_ENIA = 1ULL << 31, SCTLR_EL1_ENIB = 1ULL << 30, SCTLR_EL1_ENDA = 1ULL << 27,
	      SCTLR_EL1_ENDB = 1ULL << 13;
constexpr u64 SCTLR_EL1_DSSBS = 1ULL << 44;
constexpr u64 TCR_HD = 1ULL << 40;
constexpr u64 ICC_SRE_EL1_SRE = 1;

void sctlr_clear_set(u64 clear, u64 set)
{
	u64 old = read_sysreg(sctlr_el1), val = (old & ~clear) | set;
	if (val != old) {
		write_sysreg(val, sctlr_el1);
		isb();
	}
}

} // namespace

void cpu_enable_pan(const struct arm64_cpu_capabilities *)
{
	// PSTATE.PAN is the state of this context only: set from an interrupt it would be lost
	// at the interrupt's return.
	WARN_ON_ONCE(in_interrupt());
	// With SPAN clear, every exception into the kernel sets PAN itself.
	sctlr_clear_set(SCTLR_EL1_SPAN, 0);
	__asm__ __volatile__(".inst 0xd500419f" ::: "memory"); // msr pan, #1
}

void cpu_clear_disr(const struct arm64_cpu_capabilities *)
{
	// A deferred error left from before the kernel owned the CPU is not ours to report.
	write_sysreg(0, S3_0_C12_C1_1); // DISR_EL1
	isb();
}

void cpu_emulate_effective_ctr(const struct arm64_cpu_capabilities *)
{
	// The CPU's own CTR_EL0 does not say what the system promises (IDC): user reads trap
	// and are answered with the sanitised value.
	if (!((read_sysreg(ctr_el0) >> 28) & 1))
		sctlr_clear_set(SCTLR_EL1_UCT, 0);
}

void cpu_enable_trap_ctr_access(const struct arm64_cpu_capabilities *)
{
	sctlr_clear_set(SCTLR_EL1_UCT, 0);
}

void cpu_enable_cache_maint_trap(const struct arm64_cpu_capabilities *)
{
	sctlr_clear_set(SCTLR_EL1_UCI, 0);
}

void cpu_enable_address_auth(const struct arm64_cpu_capabilities *)
{
	sctlr_clear_set(0, SCTLR_EL1_ENIA | SCTLR_EL1_ENIB | SCTLR_EL1_ENDA | SCTLR_EL1_ENDB);
}

void cpu_enable_hw_dbm(const struct arm64_cpu_capabilities *)
{
	write_sysreg(read_sysreg(tcr_el1) | TCR_HD, tcr_el1);
	isb();
	// Entries cached before the switch were fetched for software dirty tracking.
	__asm__ __volatile__("dsb nshst\n\ttlbi vmalle1\n\tdsb nsh\n\tisb" ::: "memory");
}

void cpu_copy_el2regs(const struct arm64_cpu_capabilities *)
{
	write_sysreg(read_sysreg(tpidr_el1), tpidr_el2);
}

void cpu_enable_ssbs(const struct arm64_cpu_capabilities *)
{
	if (arm64_get_ssbd_state() == ARM64_SSBD_FORCE_DISABLE) {
		sctlr_clear_set(0, SCTLR_EL1_DSSBS);
		arm64_set_ssbd_mitigation(false);
	} else {
		arm64_set_ssbd_mitigation(true);
	}
}

void cpu_set_pstate_ssbs(bool on)
{
	if (on)
		__asm__ __volatile__(".inst 0xd503413f" ::: "memory"); // msr ssbs, #1
	else
		__asm__ __volatile__(".inst 0xd503403f" ::: "memory"); // msr ssbs, #0
}

bool cpu_gic_sysreg_usable(void)
{
	u64 sre = gic_read_sre();
	if (sre & ICC_SRE_EL1_SRE)
		return true;
	// A higher exception level that keeps the interface to itself leaves the bit stuck at 0.
	gic_write_sre(sre | ICC_SRE_EL1_SRE);
	return gic_read_sre() & ICC_SRE_EL1_SRE;
}

bool cpu_runs_at_el2(void)
{
	return read_sysreg(CurrentEL) == (2 << 2);
}

bool cpus_booted_at_el2(void)
{
	return __boot_cpu_mode[0] == BOOT_CPU_MODE_EL2 && __boot_cpu_mode[1] == BOOT_CPU_MODE_EL2;
}

bool kernel_image_displaced(void)
{
	return kimage_vaddr != KIMAGE_VADDR;
}

void kpti_install_ng_mappings(const struct arm64_cpu_capabilities *)
{
	int cpu = smp_processor_id();
	// User space now enters through the trampoline: the table a mitigation chose for this
	// CPU moves to its copy there, and a CPU without one takes the trampoline's plain table.
	const char *v = __this_cpu_read(this_cpu_vector);
	unsigned long hardened = (unsigned long)__bp_harden_el1_vectors;
	enum arm64_bp_harden_el1_vectors slot = EL1_VECTOR_KPTI;
	if ((unsigned long)v >= hardened && (unsigned long)v < hardened + 3 * BP_HARDEN_VECTOR_SIZE)
		slot = (enum arm64_bp_harden_el1_vectors)(((unsigned long)v - hardened) / BP_HARDEN_VECTOR_SIZE);
	else if ((unsigned long)v >= TRAMP_VALIAS && (unsigned long)v < TRAMP_VALIAS + 4 * BP_HARDEN_VECTOR_SIZE)
		slot = (enum arm64_bp_harden_el1_vectors)(((unsigned long)v - TRAMP_VALIAS) / BP_HARDEN_VECTOR_SIZE);
	this_cpu_set_vectors(slot);

	// A randomised base made every kernel mapping non-global from the first tables on.
	if (arm64_use_ng_mappings || (kernel_image_displaced() && !cpus_have_cap(ARM64_WORKAROUND_CAVIUM_27456)))
		return;
	// Global kernel entries would stay in the TLB while user code runs: every CPU takes part
	// in the walk that marks them non-global, CPU 0 walking with its MMU off while the others
	// wait off the kernel's tables.
	typedef void(remap_fn)(int cpu, int num_cpus, phys_addr_t swapper);
	remap_fn *remap = (remap_fn *)__pa_symbol(idmap_mark_kernel_nonglobal);
	cpu_install_idmap();
	remap(cpu, (int)num_online_cpus(), __pa_symbol(swapper_pg_dir));
	cpu_uninstall_idmap();
	if (!cpu)
		arm64_use_ng_mappings = true;
}
