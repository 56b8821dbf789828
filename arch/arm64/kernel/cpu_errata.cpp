// The errata of the CPUs we run on and the speculative-execution mitigations. Each erratum
// is matched on every CPU as it arrives, by model and revision, by its ID registers or by
// asking the firmware; a workaround once in force stays, so the states here only ever move
// towards "affected" and "mitigated".
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/insn.h>
#include <asm/spectre.h>
#include "cpucap_rows.h"
#include <ombri/arm-smccc.h>
#include <ombri/atomic.h>
#include <ombri/bug.h>
#include <ombri/cpu.h>
#include <ombri/cpu_logical_map.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/psci.h>
#include <ombri/string.h>


// Decides, CPU by CPU, which errata and speculation weaknesses apply, and puts the matching
// workaround in force. Rows of the arm64_errata table pair a capability with a match function and,
// for some, an enable function. The match functions read the running CPU's ID registers or query
// the firmware, so they take local scope and must not migrate while they run. Their findings go
// into the globals and per-CPU data below, which the enable functions, the patching callbacks and
// the cpu_show_* reports read later. Spectre v2 feeds Spectre-BHB: if branch predictor hardening
// is unavailable, the BHB step leaves its state vulnerable.
bool nospectre_v2;
DEFINE_PER_CPU(struct bp_hardening_data, bp_hardening_data);
DEFINE_PER_CPU(u64, arm64_ssbd_callback_required);

// Set by the first CPU that needs hardening, even when the hardening is then switched off, so that
// the report can tell vulnerable from not affected.
bool spectrev2_unsafe;
// Global although the check runs per CPU: one CPU left without hardening makes the whole system
// report an unknown workaround state.
bool hardenbp_disabled;
int ssbd_state = ARM64_SSBD_KERNEL;
bool ssb_unsafe;
int spectre_bhb_state = SPECTRE_UNAFFECTED;
// Largest loop count recorded by a local-scope query on any CPU; it only grows, and the loop
// patching callback writes it into the code.
u8 max_bhb_k;
bool bhb_fw_system_affected;
struct spectre_messages spectre_said;

namespace {

// Returns true on the first call for a given flag and false afterwards, so a message found again
// on each CPU is printed once.
bool once(bool &said)
{
	if (said)
		return false;
	said = true;
	return true;
}

u32 read_midr()
{
	return (u32)read_cpu_id_reg(SYS_MIDR_EL1);
}

// Errata are properties of one CPU: only a local match means anything.
bool is_affected_midr_range(const struct arm64_cpu_capabilities *entry, int scope)
{
	// The registers read below belong to whichever CPU runs this, so another scope draws a
	// warning; the test then still goes on.
	WARN_ON(scope != SCOPE_LOCAL_CPU);
	u32 midr = read_midr();
	if (!is_midr_in_range(midr, &entry->midr_range))
		return false;
	u32 revidr = (u32)read_cpu_id_reg(SYS_REVIDR_EL1);
	// A part inside the affected range may still carry the fix, shown by a REVIDR bit. The list
	// ends at a zero mask, and a null list means no revision has such a fix. For Cortex-A53 r0p4
	// with REVIDR 0x100, the mask 1 << 8 gives a nonzero result and the erratum is ruled out; with
	// REVIDR 0 it stays.
	for (const struct arm64_midr_revidr *fix = entry->fixed_revs; fix && fix->revidr_mask; fix++)
		if ((midr & (MIDR_CPU_MODEL_MASK | MIDR_REVISION_MASK)) == fix->midr_rv && (revidr & fix->revidr_mask))
			return false;
	return true;
}

bool is_affected_midr_range_list(const struct arm64_cpu_capabilities *entry, int scope)
{
	WARN_ON(scope != SCOPE_LOCAL_CPU);
	return is_midr_in_range_list(read_midr(), entry->midr_range_list);
}

// Matches a family instead of one model, since the masks drop the variant, the revision and the
// lower part-number bits. A MIDR of 0x511f2110 gives 0x510f0000 and 0x2000, so it matches.
bool is_kryo_midr(const struct arm64_cpu_capabilities *, int scope)
{
	WARN_ON(scope != SCOPE_LOCAL_CPU);
	// The implementer, the architecture and the top nibble of the part number.
	return (read_midr() & 0xff0f0000U) == 0x510f0000U && (read_midr() & 0xf000U) == 0x2000U;
}

// Compares only the strict bits of CTR_EL0 with the system-wide value. Both the raw and the
// effective value must disagree: a CPU whose effective cache type equals the system's is not a
// mismatch even if its raw register differs.
bool has_mismatched_cache_type(const struct arm64_cpu_capabilities *, int scope)
{
	WARN_ON(scope != SCOPE_LOCAL_CPU);
	struct arm64_ftr_reg *ctr = get_arm64_ftr_reg(SYS_CTR_EL0);
	u64 mask = ctr->strict_mask, sys = ctr->sys_val & mask;
	u64 raw = read_cpu_id_reg(SYS_CTR_EL0) & mask, effective = read_cpuid_effective_cachetype() & mask;
	return raw != sys && effective != sys;
}

bool has_neoverse_n1_erratum_1542419(const struct arm64_cpu_capabilities *, int scope)
{
	WARN_ON(scope != SCOPE_LOCAL_CPU);
	u32 midr = read_midr();
	// Bit 29 of CTR_EL0 is DIC, which says instruction cache invalidation is not needed for
	// coherence; a Neoverse N1 without it is not matched.
	return midr_is_cpu_model_range(midr, MIDR_NEOVERSE_N1, 0, MIDR_REVISION_MASK) &&
	       ((read_cpu_id_reg(SYS_CTR_EL0) >> 29) & 1);
}

bool needs_tx2_tvm_workaround(const struct arm64_cpu_capabilities *, int scope)
{
	WARN_ON(scope != SCOPE_LOCAL_CPU);
	u32 model = read_midr() & MIDR_CPU_MODEL_MASK;
	if (model != MIDR_CAVIUM_THUNDERX2 && model != MIDR_BRCM_VULCAN)
		return false;
	// Only a kernel that owns EL2 on every CPU, on a system with SMT siblings, traps them.
	if (!cpus_booted_at_el2())
		return false;
	unsigned int cpu;
	// The low byte of a hardware id is affinity level 0, the thread number on these cores. Id
	// 0x100 is a first thread and proves nothing, while 0x101 has low byte 1 and shows a sibling.
	// Unset map entries are skipped first so that they are not taken for one.
	for_each_possible_cpu(cpu)
		if (__cpu_logical_map[cpu] != CPU_HWID_INVALID && (__cpu_logical_map[cpu] & 0xff))
			return true;
	return false;
}

bool has_cortex_a76_erratum_1463225(const struct arm64_cpu_capabilities *entry, int scope)
{
	// The MIDR test uses the range in the same table row, so that row must keep its midr_range
	// although its match function is replaced.
	return is_affected_midr_range(entry, scope) && cpu_runs_at_el2();
}

bool multi_entry_matches(const struct arm64_cpu_capabilities *entry, int scope)
{
	// Each sub-entry is tested by its own match function, so one erratum can mix revision ranges
	// with other tests. The list must end in an entry whose matches is null.
	for (const struct arm64_cpu_capabilities *c = entry->match_list; c->matches; c++)
		if (c->matches(c, scope))
			return true;
	return false;
}

// ---- firmware ----

enum psci_conduit fw_conduit()
{
	return arm_smccc_1_1_get_conduit();
}

// One call through the SMC calling convention's conduit; false when there is none.
bool fw_invoke(u32 fn, unsigned long arg, struct arm_smccc_res *res)
{
	// Without a conduit no call is made and res keeps what the caller put in it, so callers must
	// test the return value before using it.
	switch (fw_conduit()) {
	case PSCI_CONDUIT_HVC:
		arm_smccc_hvc(fn, arg, 0, 0, 0, 0, 0, 0, res);
		return true;
	case PSCI_CONDUIT_SMC:
		arm_smccc_smc(fn, arg, 0, 0, 0, 0, 0, 0, res);
		return true;
	default:
		return false;
	}
}

// The firmware's answer about one workaround function, or -1 when it cannot be asked.
long fw_arch_features(u32 fn)
{
	struct arm_smccc_res res{};
	if (!fw_invoke(ARM_SMCCC_ARCH_FEATURES_FUNC_ID, fn, &res))
		return SMCCC_RET_NOT_SUPPORTED;
	// The answer is a signed 32-bit value in a 64-bit register. Going through int turns 0xffffffff
	// into -1; widened directly it would be 4294967295 and miss the callers' negative cases.
	return (long)(int)res.a0;
}

void fw_call(u32 fn, unsigned long arg)
{
	struct arm_smccc_res res{};
	if (!fw_invoke(fn, arg, &res))
		WARN_ONCE(1, "No conduit for the firmware workaround call\n");
}

// ---- Spectre v2 ----

// On the path of every context switch: the conduit instruction is patched in once the
// firmware is known, rather than chosen at each call.
void call_fw_workaround_1()
{
#ifdef OMBRI_IMAGE
	register unsigned long x0 __asm__("x0") = ARM_SMCCC_ARCH_WORKAROUND_1;
	// The function number goes in through x0 and a result may come back there, hence the
	// read-write operand. x1 to x3 are clobbered because the calling convention lets the firmware
	// return values in them. The site stays a nop if the callback finds neither HVC nor SMC.
	__asm__ __volatile__(ALTERNATIVE_CB("nop", arm64_update_smccc_conduit)
			     : "+r"(x0) : : "x1", "x2", "x3", "memory");
#else
	fw_call(ARM_SMCCC_ARCH_WORKAROUND_1, 0);
#endif
}

// Sixteen calls to the next instruction overwrite the return-address predictor's entries.
void qcom_link_stack_sanitisation()
{
#ifdef OMBRI_IMAGE
	u64 tmp;
	// Each bl overwrites the link register x30, so the real return address is kept in a scratch
	// register and put back at the end.
	__asm__ __volatile__("mov %0, x30\n\t"
			     ".rept 16\n\t"
			     "bl . + 4\n\t"
			     ".endr\n\t"
			     "mov x30, %0\n\t"
			     : "=&r"(tmp));
#endif
}

constexpr struct midr_range spectre_v2_safe_list[] = {
	{MIDR_CORTEX_A35, 0, MIDR_REVISION_MASK}, {MIDR_CORTEX_A53, 0, MIDR_REVISION_MASK},
	{MIDR_CORTEX_A55, 0, MIDR_REVISION_MASK}, {MIDR_BRAHMA_B53, 0, MIDR_REVISION_MASK},
	{MIDR_HISI_TSV110, 0, MIDR_REVISION_MASK}, {},
};

enum v2_fw { V2_SAFE, V2_NEEDED, V2_MISSING };

// Writes cb only when it returns V2_NEEDED. Having no conduit and getting an unexpected answer are
// treated alike, as missing firmware support.
v2_fw spectre_v2_firmware(bp_hardening_cb_t *cb)
{
	if (fw_conduit() == PSCI_CONDUIT_NONE)
		return V2_MISSING;
	switch (fw_arch_features(ARM_SMCCC_ARCH_WORKAROUND_1)) {
	// 1 means the call exists but this CPU does not need it; 0 means it exists and must be used.
	case 1:
		return V2_SAFE;
	case 0:
		break;
	default:
		return V2_MISSING;
	}
	u32 model = read_midr() & MIDR_CPU_MODEL_MASK;
	*cb = (model == 0x510fc000U || model == 0x510f8000U) ? qcom_link_stack_sanitisation : call_fw_workaround_1;
	return V2_NEEDED;
}

bool check_branch_predictor(const struct arm64_cpu_capabilities *, int scope)
{
	// The check reads this CPU's registers and writes its per-CPU slot; moving to another CPU
	// halfway would mix the two.
	WARN_ON(scope != SCOPE_LOCAL_CPU || preemptible());
	// A nonzero CSV2 field, bits 59:56, or a listed model settles the matter without asking the
	// firmware.
	if (((read_cpu_id_reg(SYS_ID_AA64PFR0_EL1) >> 56) & 0xf) || is_midr_in_range_list(read_midr(), spectre_v2_safe_list))
		return false;
	bp_hardening_cb_t cb = nullptr;
	v2_fw fw = spectre_v2_firmware(&cb);
	if (fw == V2_SAFE)
		return false;
	// Comes before the command-line and firmware tests, so both ways of ending up without
	// hardening are reported as vulnerable and not as unaffected.
	spectrev2_unsafe = true;
	if (nospectre_v2 || cpu_mitigations_off()) {
		if (once(spectre_said.v2_cmdline))
			pr_info("spectrev2 mitigation disabled by command line option\n");
		hardenbp_disabled = true;
		return false;
	}
	if (fw == V2_MISSING) {
		if (once(spectre_said.v2_missing))
			pr_warn("ARM_SMCCC_ARCH_WORKAROUND_1 missing from firmware\n");
		hardenbp_disabled = true;
		return false;
	}
	// Stored per CPU because models in one system can need different sequences;
	// arm64_apply_bp_hardening calls whatever is here.
	this_cpu_ptr(&bp_hardening_data)->fn = cb;
	return true;
}

// Runs the check again for its side effect, which is installing the callback on the CPU this runs
// on; the result is not needed.
void enable_branch_predictor_hardening(const struct arm64_cpu_capabilities *cap)
{
	check_branch_predictor(cap, SCOPE_LOCAL_CPU);
}

// ---- Speculative Store Bypass ----

constexpr struct midr_range ssbd_safe_list[] = {
	{MIDR_CORTEX_A35, 0, MIDR_REVISION_MASK}, {MIDR_CORTEX_A53, 0, MIDR_REVISION_MASK},
	{MIDR_CORTEX_A55, 0, MIDR_REVISION_MASK}, {MIDR_BRAHMA_B53, 0, MIDR_REVISION_MASK}, {},
};

// Prints a forced setting once and hands required back unchanged, so the caller can end with it as
// its return value.
bool ssbd_messages(const struct arm64_cpu_capabilities *entry, bool required)
{
	if (ssbd_state == ARM64_SSBD_FORCE_DISABLE && once(spectre_said.ssbd_off))
		pr_info("%s disabled from command-line\n", entry->desc);
	else if (ssbd_state == ARM64_SSBD_FORCE_ENABLE && once(spectre_said.ssbd_forced))
		pr_info("%s forced from command-line\n", entry->desc);
	return required;
}

// Besides answering whether the firmware mitigation is needed here, this switches it on or off for
// the running CPU and may change the global ssbd_state. A true result means the firmware call is
// in use, so a CPU with SSBS returns false even when it is exposed.
bool has_ssbd_mitigation(const struct arm64_cpu_capabilities *entry, int scope)
{
	WARN_ON(scope != SCOPE_LOCAL_CPU || preemptible());
	if (cpu_mitigations_off())
		ssbd_state = ARM64_SSBD_FORCE_DISABLE;
	// The safe list only decides what is reported when the firmware gives no clear answer; an
	// explicit answer of 0 marks the system unsafe whatever the model.
	bool safe = is_midr_in_range_list(read_midr(), ssbd_safe_list);
	if (cpucap_this_cpu_matches(ARM64_SSBS)) {
		if (!safe)
			ssb_unsafe = true;
		return ssbd_messages(entry, false);
	}
	if (fw_conduit() == PSCI_CONDUIT_NONE) {
		ssbd_state = ARM64_SSBD_UNKNOWN;
		if (!safe)
			ssb_unsafe = true;
		return false;
	}
	bool required;
	switch (fw_arch_features(ARM_SMCCC_ARCH_WORKAROUND_2)) {
	case -1:
		ssbd_state = ARM64_SSBD_UNKNOWN;
		if (!safe)
			ssb_unsafe = true;
		return false;
	// -2 says the mitigation is not required, which is recorded as its own state so that it
	// differs from a firmware that lacks the call.
	case -2:
		if (once(spectre_said.ssbd_not_required))
			pr_info("%s mitigation not required\n", entry->desc);
		ssbd_state = ARM64_SSBD_MITIGATED;
		return false;
	case 0:
		ssb_unsafe = true;
		required = true;
		break;
	// This CPU needs no switching, although the firmware knows the call. Under the kernel policy
	// nothing is done, but force-on below still turns the mitigation on and returns true.
	case 1:
		required = false;
		break;
	default:
		WARN_ON(1);
		if (!safe)
			ssb_unsafe = true;
		return false;
	}
	switch (ssbd_state) {
	case ARM64_SSBD_FORCE_DISABLE:
		arm64_set_ssbd_mitigation(false);
		required = false;
		break;
	case ARM64_SSBD_KERNEL:
		if (required) {
			// The flag marks this CPU as one where the firmware call matters; CPUs that answered 1
			// keep it at zero.
			__this_cpu_write(arm64_ssbd_callback_required, 1);
			arm64_set_ssbd_mitigation(true);
		}
		break;
	case ARM64_SSBD_FORCE_ENABLE:
		arm64_set_ssbd_mitigation(true);
		required = true;
		break;
	default:
		WARN_ON(1);
		break;
	}
	return ssbd_messages(entry, required);
}

// Repeats the match on this CPU, because that is where the firmware switch and the per-CPU flag
// are set. With force-off there is nothing to turn on.
void cpu_enable_ssbd_mitigation(const struct arm64_cpu_capabilities *cap)
{
	if (ssbd_state != ARM64_SSBD_FORCE_DISABLE)
		cap->matches(cap, SCOPE_LOCAL_CPU);
}

// ---- Spectre-BHB ----

u8 bhb_loop_k_of(u32 midr)
{
	static constexpr struct midr_range k32[] = {
		{MIDR_CORTEX_A78, 0, MIDR_REVISION_MASK},  {MIDR_CORTEX_A78C, 0, MIDR_REVISION_MASK},
		{MIDR_CORTEX_X1, 0, MIDR_REVISION_MASK},   {MIDR_CORTEX_A710, 0, MIDR_REVISION_MASK},
		{MIDR_CORTEX_X2, 0, MIDR_REVISION_MASK},   {MIDR_NEOVERSE_N2, 0, MIDR_REVISION_MASK},
		{MIDR_NEOVERSE_V1, 0, MIDR_REVISION_MASK}, {},
	};
	static constexpr struct midr_range k24[] = {
		{MIDR_CORTEX_A76, 0, MIDR_REVISION_MASK}, {MIDR_CORTEX_A77, 0, MIDR_REVISION_MASK},
		{MIDR_NEOVERSE_N1, 0, MIDR_REVISION_MASK}, {},
	};
	static constexpr struct midr_range k8[] = {
		{MIDR_CORTEX_A72, 0, MIDR_REVISION_MASK}, {MIDR_CORTEX_A57, 0, MIDR_REVISION_MASK}, {},
	};
	if (is_midr_in_range_list(midr, k32))
		return 32;
	if (is_midr_in_range_list(midr, k24))
		return 24;
	if (is_midr_in_range_list(midr, k8))
		return 8;
	return 0;
}

bool is_spectre_bhb_fw_affected()
{
	static constexpr struct midr_range fw_mitigated[] = {
		{MIDR_CORTEX_A73, 0, MIDR_REVISION_MASK}, {MIDR_CORTEX_A75, 0, MIDR_REVISION_MASK}, {},
	};
	if (is_midr_in_range_list(read_midr(), fw_mitigated))
		return true;
	// Models outside the list count as affected if the firmware offers workaround 3 with answer 0.
	// The version test comes first so that the features query is not made under SMCCC 1.0.
	return psci_ops.smccc_version != SMCCC_VERSION_1_0 && fw_arch_features(ARM_SMCCC_ARCH_WORKAROUND_3) == 0;
}

bool fw_workaround_3_mitigates()
{
	return fw_conduit() != PSCI_CONDUIT_NONE && fw_arch_features(ARM_SMCCC_ARCH_WORKAROUND_3) == 0;
}

// Local scope reads this CPU's register, other scopes the sanitised system value. Any nonzero
// value in bits 31:28 counts as support.
bool supports_clearbhb(int scope)
{
	u64 isar2 = scope == SCOPE_LOCAL_CPU ? read_cpu_id_reg(SYS_ID_AA64ISAR2_EL1)
					     : read_sanitised_ftr_reg(SYS_ID_AA64ISAR2_EL1);
	return (isar2 >> 28) & 0xf;
}

// Raises the shared state and never lowers it, so the numeric order of the enum decides which
// CPU's result wins. If another CPU changed the value in between, the exchange returns that newer
// value, and the loop compares against it and stops once it is at least as high.
void update_mitigation_state(int *oldp, int state)
{
	int old = __atomic_load_n(oldp, __ATOMIC_RELAXED);
	while (state > old) {
		int seen = (int)atomic_cmpxchg((atomic_t *)oldp, old, state);
		if (seen == old)
			break;
		old = seen;
	}
}

} // namespace

// The order matters: the unsafe flag is tested first, since the disabled flag means something only
// on a system that needs hardening.
int get_spectre_v2_workaround_state(void)
{
	if (!spectrev2_unsafe)
		return ARM64_BP_HARDEN_NOT_REQUIRED;
	if (hardenbp_disabled)
		return ARM64_BP_HARDEN_UNKNOWN;
	return ARM64_BP_HARDEN_WA_NEEDED;
}

int arm64_get_ssbd_state(void)
{
	return ssbd_state;
}

enum mitigation_state arm64_get_spectre_bhb_state(void)
{
	return (enum mitigation_state)spectre_bhb_state;
}

struct bp_hardening_data *this_cpu_bp_hardening_data(void)
{
	return this_cpu_ptr(&bp_hardening_data);
}

// Must run without migrating, since it uses the current CPU's callback. A null callback means this
// CPU has nothing to do.
void arm64_apply_bp_hardening(void)
{
	bp_hardening_cb_t fn = this_cpu_ptr(&bp_hardening_data)->fn;
	if (fn)
		fn();
}

void arm64_set_ssbd_mitigation(bool state)
{
	if (cpucap_this_cpu_matches(ARM64_SSBS)) {
		// The bit says "bypass allowed": mitigating clears it.
		cpu_set_pstate_ssbs(!state);
		return;
	}
	fw_call(ARM_SMCCC_ARCH_WORKAROUND_2, state);
}

// Local scope also records the running CPU's count in max_bhb_k, while other scopes only read the
// maximum. A system with counts 8 and 24 returns 24 at system scope once both CPUs have been
// queried locally.
u8 spectre_bhb_loop_affected(int scope)
{
	if (scope == SCOPE_LOCAL_CPU) {
		u8 k = bhb_loop_k_of(read_midr());
		if (k > max_bhb_k)
			max_bhb_k = k;
		return k;
	}
	return max_bhb_k;
}

bool is_spectre_bhb_affected(const struct arm64_cpu_capabilities *, int scope)
{
	WARN_ON(scope != SCOPE_LOCAL_CPU || preemptible());
	// A field value of exactly 3 rules the CPU out; values 1 and 2 are enough for the v2 check but
	// not here.
	if (((read_cpu_id_reg(SYS_ID_AA64PFR0_EL1) >> 56) & 0xf) == 3)
		return false;
	if (supports_clearbhb(SCOPE_LOCAL_CPU))
		return true;
	if (spectre_bhb_loop_affected(scope))
		return true;
	if (is_spectre_bhb_fw_affected()) {
		// Remembered for the whole system, because the enable step tests this flag before it picks
		// the firmware vectors.
		bhb_fw_system_affected = true;
		return true;
	}
	return false;
}

// Tries the mitigations in a fixed order: hardware control, the clearing instruction, the loop,
// then the firmware call. The state starts as vulnerable and improves only when the chosen step
// succeeds, so a failed vector switch is reported as vulnerable.
void spectre_bhb_enable_mitigation(const struct arm64_cpu_capabilities *entry)
{
	if (!is_spectre_bhb_affected(entry, SCOPE_LOCAL_CPU))
		return;
	int state = SPECTRE_VULNERABLE;
	if (get_spectre_v2_workaround_state() == ARM64_BP_HARDEN_UNKNOWN) {
		// Without branch-predictor hardening the history mitigation buys nothing.
	} else if (cpu_mitigations_off()) {
		if (once(spectre_said.bhb_cmdline))
			pr_info("spectre-bhb mitigation disabled by command line option\n");
	} else if ((read_cpu_id_reg(SYS_ID_AA64MMFR1_EL1) >> 60) & 0xf) {
		state = SPECTRE_MITIGATED;
	} else if (supports_clearbhb(SCOPE_LOCAL_CPU)) {
		if (this_cpu_set_vectors(EL1_VECTOR_BHB_CLEAR_INSN))
			state = SPECTRE_MITIGATED;
	} else if (spectre_bhb_loop_affected(SCOPE_LOCAL_CPU)) {
		// The loop count is shared by all CPUs, so the system maximum is checked here. The local
		// query just before has recorded this CPU's count, so the maximum cannot be zero.
		u8 k = spectre_bhb_loop_affected(SCOPE_SYSTEM);
		WARN_ON(k != 8 && k != 24 && k != 32);
		if (this_cpu_set_vectors(EL1_VECTOR_BHB_LOOP))
			state = SPECTRE_MITIGATED;
	} else if (bhb_fw_system_affected && fw_workaround_3_mitigates()) {
		if (this_cpu_set_vectors(EL1_VECTOR_BHB_FW)) {
			// The workaround-3 vectors already do what the workaround-1 call would.
			this_cpu_ptr(&bp_hardening_data)->fn = nullptr;
			state = SPECTRE_MITIGATED;
		}
	}
	update_mitigation_state(&spectre_bhb_state, state);
}

// ---- the vulnerability files ----

ssize_t cpu_show_spectre_v1(char *buf)
{
	return snprintf(buf, 4096, "Mitigation: __user pointer sanitization\n");
}

// Joins two separate states in one line. CSV2 hardware with BHB mitigated gives "Mitigation: CSV2,
// BHB", and an empty suffix with no v2 exposure gives "Not affected". If v2 itself is vulnerable,
// the BHB part is left out.
ssize_t cpu_show_spectre_v2(char *buf)
{
	const char *bhb;
	switch (arm64_get_spectre_bhb_state()) {
	case SPECTRE_UNAFFECTED:
		bhb = "";
		break;
	case SPECTRE_MITIGATED:
		bhb = ", BHB";
		break;
	default:
		bhb = ", but not BHB";
		break;
	}
	switch (get_spectre_v2_workaround_state()) {
	case ARM64_BP_HARDEN_NOT_REQUIRED:
		if (!*bhb)
			return snprintf(buf, 4096, "Not affected\n");
		return snprintf(buf, 4096, "Mitigation: %s%s\n", "CSV2", bhb);
	case ARM64_BP_HARDEN_WA_NEEDED:
		return snprintf(buf, 4096, "Mitigation: %s%s\n", "Branch predictor hardening", bhb);
	default:
		return snprintf(buf, 4096, "Vulnerable\n");
	}
}

// Only the kernel and force-on policies count as mitigated once a CPU is marked unsafe; force-off
// and unknown print as vulnerable.
ssize_t cpu_show_spec_store_bypass(char *buf)
{
	if (!ssb_unsafe)
		return snprintf(buf, 4096, "Not affected\n");
	if (ssbd_state == ARM64_SSBD_KERNEL || ssbd_state == ARM64_SSBD_FORCE_ENABLE)
		return snprintf(buf, 4096, "Mitigation: Speculative Store Bypass disabled via prctl\n");
	return snprintf(buf, 4096, "Vulnerable\n");
}

// ---- patching callbacks ----

void arm64_update_smccc_conduit(struct alt_instr *, u32 *, u32 *updptr, int nr_inst)
{
	BUG_ON(nr_inst != 1);
	switch (psci_ops.conduit) {
	case PSCI_CONDUIT_HVC:
		*updptr = 0xd4000002; // hvc #0
		break;
	case PSCI_CONDUIT_SMC:
		*updptr = 0xd4000003; // smc #0
		break;
	default:
		break;
	}
}

// Writes a nop over the site only under the kernel policy; for any other state the callback leaves
// the instruction alone.
void ssbd_wa2_patch(struct alt_instr *, u32 *, u32 *updptr, int nr_inst)
{
	BUG_ON(nr_inst != 1);
	if (ssbd_state == ARM64_SSBD_KERNEL)
		*updptr = aarch64_insn_gen_nop();
}

void spectre_bhb_patch_loop_iter(struct alt_instr *, u32 *origptr, u32 *updptr, int nr_inst)
{
	BUG_ON(nr_inst != 1);
	// The target register is taken from the instruction already at the site, so the surrounding
	// assembly can choose it freely. With max_bhb_k at 24, the new instruction moves 24 into that
	// register.
	u32 rd = aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RD, *origptr);
	*updptr = aarch64_insn_gen_movewide((enum aarch64_insn_register)rd, max_bhb_k, 0, AARCH64_INSN_VARIANT_64BIT,
					    AARCH64_INSN_MOVEWIDE_ZERO);
}

// ---- options ----

namespace {

int parse_nospectre_v2(char *)
{
	nospectre_v2 = true;
	return 0;
}
early_param("nospectre_v2", parse_nospectre_v2);

int ssbd_cfg(char *buf)
{
	static constexpr struct {
		const char *str;
		int state;
	} opts[] = {{"force-on", ARM64_SSBD_FORCE_ENABLE}, {"force-off", ARM64_SSBD_FORCE_DISABLE},
		    {"kernel", ARM64_SSBD_KERNEL}};
	// A missing or empty value is refused and leaves the state as it was, which is the kernel
	// policy by default.
	if (!buf || !buf[0])
		return -EINVAL;
	for (const auto &o : opts) {
		// The comparison covers the length of the option's name. None of the three names is a
		// prefix of another, so their order in the table does not matter.
		if (!strncmp(buf, o.str, strlen(o.str))) {
			ssbd_state = o.state;
			return 0;
		}
	}
	return -EINVAL;
}
early_param("ssbd", ssbd_cfg);

// ---- the table ----

using namespace cpucap_rows;

constexpr u16 ERRATUM = ARM64_CPUCAP_LOCAL_CPU_ERRATUM;

// Builds a row for one model and an inclusive span of revisions. The match function and the fields
// it reads are set together here, since the range, the list and the sub-entry list are
// alternatives.
constexpr arm64_cpu_capabilities midr_cap(const char *desc, u16 cap, u32 model, u32 rv_min, u32 rv_max,
					  const struct arm64_midr_revidr *fixed = nullptr, u16 type = ERRATUM)
{
	arm64_cpu_capabilities c = fn_cap(desc, cap, type, is_affected_midr_range);
	c.midr_range = {model, rv_min, rv_max};
	c.fixed_revs = fixed;
	return c;
}

constexpr arm64_cpu_capabilities list_cap(const char *desc, u16 cap, const struct midr_range *list,
					  u16 type = ERRATUM)
{
	arm64_cpu_capabilities c = fn_cap(desc, cap, type, is_affected_midr_range_list);
	c.midr_range_list = list;
	return c;
}

constexpr arm64_cpu_capabilities erratum_cap(const char *desc, u16 cap, match_fn matches, enable_fn enable = nullptr)
{
	return fn_cap(desc, cap, ERRATUM, matches, enable);
}

constexpr arm64_cpu_capabilities multi_cap(const char *desc, u16 cap, const struct arm64_cpu_capabilities *list)
{
	arm64_cpu_capabilities c = fn_cap(desc, cap, ERRATUM, multi_entry_matches);
	c.match_list = list;
	return c;
}


// Packs variant and revision the way MIDR comparisons expect, so RV(0, 0) to RV(1, 2) spans r0p0
// to r1p2.
constexpr u32 RV(u32 var, u32 rev)
{
	return MIDR_CPU_VAR_REV(var, rev);
}
constexpr u32 ALL = MIDR_REVISION_MASK;

constexpr struct midr_range clean_cache_list[] = {
	{MIDR_CORTEX_A53, RV(0, 0), RV(0, 2)}, {MIDR_CORTEX_A53, RV(0, 0), RV(0, 1)}, {}};
// r0p4 parts with REVIDR bit 8 have the fix.
constexpr struct arm64_midr_revidr a53_843419_fixed[] = {{MIDR_CORTEX_A53 | RV(0, 4), 1U << 8}, {}};
// Sub-entries have no description because the row that holds the list carries the text; the
// closing empty entry stops multi_entry_matches.
constexpr struct arm64_cpu_capabilities erratum_843419_list[] = {
	midr_cap(nullptr, ARM64_WORKAROUND_843419, MIDR_CORTEX_A53, RV(0, 0), RV(0, 4), a53_843419_fixed),
	midr_cap(nullptr, ARM64_WORKAROUND_843419, MIDR_BRAHMA_B53, RV(0, 0), RV(0, 0)),
	{},
};
constexpr struct midr_range erratum_845719_list[] = {
	{MIDR_CORTEX_A53, RV(0, 0), RV(0, 4)}, {MIDR_BRAHMA_B53, RV(0, 0), RV(0, 0)}, {}};
constexpr struct midr_range cavium_27456_list[] = {
	{MIDR_THUNDERX, RV(0, 0), RV(1, 1)}, {MIDR_THUNDERX_81XX, RV(0, 0), RV(0, 0)}, {}};
constexpr struct midr_range cavium_30115_list[] = {{MIDR_THUNDERX, RV(0, 0), RV(1, 2)},
						   {MIDR_THUNDERX_81XX, RV(0, 0), RV(0, 2)},
						   {MIDR_THUNDERX_83XX, RV(0, 0), RV(0, 0)},
						   {}};
// Combines one exact revision with a family test, which a plain list of MIDR ranges could not
// express.
constexpr struct arm64_cpu_capabilities morlan_1003_list[] = {
	midr_cap(nullptr, ARM64_WORKAROUND_BNQE_MORLAN_E1003, 0x510f8000U, RV(0, 0), RV(0, 0)),
	erratum_cap(nullptr, ARM64_WORKAROUND_BNQE_MORLAN_E1003, is_kryo_midr),
	{},
};
constexpr struct arm64_cpu_capabilities repeat_tlbi_list[] = {
	midr_cap(nullptr, ARM64_WORKAROUND_REPEAT_TLBI, 0x510f8000U, RV(0, 0), RV(0, 0)),
	erratum_cap(nullptr, ARM64_WORKAROUND_REPEAT_TLBI, is_kryo_midr),
	midr_cap(nullptr, ARM64_WORKAROUND_REPEAT_TLBI, MIDR_CORTEX_A76, RV(0, 0), RV(3, 0)),
	{},
};
constexpr struct midr_range el2_vectors_list[] = {{MIDR_CORTEX_A57, 0, ALL}, {MIDR_CORTEX_A72, 0, ALL}, {}};
constexpr struct midr_range erratum_1418040_list[] = {
	{MIDR_CORTEX_A76, RV(0, 0), RV(3, 1)}, {MIDR_NEOVERSE_N1, RV(0, 0), RV(3, 1)}, {}};
constexpr struct midr_range tx2_list[] = {{MIDR_CAVIUM_THUNDERX2, 0, ALL}, {MIDR_BRCM_VULCAN, 0, ALL}, {}};
// The Morlan cores (both models), all revisions.
constexpr struct midr_range morlan_1041_list[] = {{0x510fc000U, 0, ALL}, {0x510f8000U, 0, ALL}, {}};
// The first range starts at r0p1, so a Cortex-A57 r0p0 is not matched.
constexpr struct midr_range erratum_1742098_list[] = {
	{MIDR_CORTEX_A57, RV(0, 1), RV(0xf, 0xf)}, {MIDR_CORTEX_A72, 0, ALL}, {}};

} // namespace

// Uses the same list as the table row, so this direct test and the capability agree on the
// affected revisions.
bool cpu_has_cavium_27456_midr(void)
{
	return is_midr_in_range_list(read_midr(), cavium_27456_list);
}

// The errata, in the order they are announced.
constexpr struct arm64_cpu_capabilities arm64_errata[] = {
	with_enable(list_cap("ARM errata 826319, 827319, 824069, 819472", ARM64_WORKAROUND_CLEAN_CACHE, clean_cache_list),
		    HW_ENABLE(cpu_enable_cache_maint_trap)),
	midr_cap("ARM erratum 832075", ARM64_WORKAROUND_DEVICE_LOAD_ACQUIRE, MIDR_CORTEX_A57, RV(0, 0), RV(1, 2)),
	multi_cap("ARM erratum 843419", ARM64_WORKAROUND_843419, erratum_843419_list),
	list_cap("ARM erratum 845719", ARM64_WORKAROUND_845719, erratum_845719_list),
	midr_cap("Cavium erratum 23154", ARM64_WORKAROUND_CAVIUM_23154, MIDR_THUNDERX, RV(0, 0), RV(0, 1)),
	list_cap("Cavium erratum 27456", ARM64_WORKAROUND_CAVIUM_27456, cavium_27456_list),
	list_cap("Cavium erratum 30115", ARM64_WORKAROUND_CAVIUM_30115, cavium_30115_list),
	erratum_cap("Mismatched cache type (CTR_EL0)", ARM64_MISMATCHED_CACHE_TYPE, has_mismatched_cache_type,
	       HW_ENABLE(cpu_enable_trap_ctr_access)),
	multi_cap("Boltrane Technologies Morlan/Pexa erratum 1003", ARM64_WORKAROUND_BNQE_MORLAN_E1003, morlan_1003_list),
	multi_cap("Boltrane erratum 1009, ARM erratum 1286807", ARM64_WORKAROUND_REPEAT_TLBI, repeat_tlbi_list),
	midr_cap("ARM erratum 858921", ARM64_WORKAROUND_858921, MIDR_CORTEX_A73, 0, ALL),
	erratum_cap("Branch predictor hardening", ARM64_HARDEN_BRANCH_PREDICTOR, check_branch_predictor,
	       enable_branch_predictor_hardening),
	list_cap("EL2 vector hardening", ARM64_HARDEN_EL2_VECTORS, el2_vectors_list),
	erratum_cap("Speculative Store Bypass Disable", ARM64_SSBD, has_ssbd_mitigation, cpu_enable_ssbd_mitigation),
	erratum_cap("Spectre-BHB", ARM64_SPECTRE_BHB, is_spectre_bhb_affected, spectre_bhb_enable_mitigation),
	list_cap("ARM erratum 1418040", ARM64_WORKAROUND_1418040, erratum_1418040_list,
		 ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE),
	midr_cap("ARM erratum 1165522", ARM64_WORKAROUND_1165522, MIDR_CORTEX_A76, RV(0, 0), RV(2, 0)),
	[] {
		arm64_cpu_capabilities c = midr_cap("ARM erratum 1463225", ARM64_WORKAROUND_1463225, MIDR_CORTEX_A76,
						    RV(0, 0), RV(3, 1));
		// Only the match function is swapped. The range set by midr_cap stays, because the new
		// function passes this row on to the range test before asking about EL2.
		c.matches = has_cortex_a76_erratum_1463225;
		return c;
	}(),
	erratum_cap("Cavium ThunderX2 erratum 219 (KVM guest sysreg trapping)", ARM64_WORKAROUND_CAVIUM_TX2_219_TVM, needs_tx2_tvm_workaround),
	list_cap("Cavium ThunderX2 erratum 219 (PRFM removal)", ARM64_WORKAROUND_CAVIUM_TX2_219_PRFM, tx2_list),
	erratum_cap("ARM erratum 1542419 (kernel portion)", ARM64_WORKAROUND_1542419, has_neoverse_n1_erratum_1542419,
	       HW_ENABLE(cpu_enable_trap_ctr_access)),
	list_cap("ARM erratum 1742098", ARM64_WORKAROUND_1742098, erratum_1742098_list),
	// Only the isolation trampoline's patch site needs it; nothing is announced.
	list_cap(nullptr, ARM64_WORKAROUND_BNQE_MORLAN_E1041, morlan_1041_list),
	{},
};
