/* CPU feature registers and capabilities: one system-wide sanitised copy of each ID
 * register, the capabilities decided from them, the ELF hwcaps user programs see and the
 * emulated user reads of the ID registers. The logic is portable (the host build tests it);
 * every register it reads of the running CPU goes through read_cpu_id_reg, which the image
 * answers with MRS and the host port from a table its tests fill. */
#ifndef ASM_ARM64_CPUFEATURE_H
#define ASM_ARM64_CPUFEATURE_H


/* Capability numbers (the bit of each in cpu_hwcaps). */
#define ARM64_WORKAROUND_CLEAN_CACHE 0
#define ARM64_WORKAROUND_DEVICE_LOAD_ACQUIRE 1
#define ARM64_WORKAROUND_845719 2
#define ARM64_HAS_SYSREG_GIC_CPUIF 3
#define ARM64_HAS_PAN 4
#define ARM64_HAS_LSE_ATOMICS 5
#define ARM64_WORKAROUND_CAVIUM_23154 6
#define ARM64_HAS_NO_HW_PREFETCH 8
#define ARM64_HAS_UAO 9
#define ARM64_ALT_PAN_NOT_UAO 10
#define ARM64_HAS_VIRT_HOST_EXTN 11
#define ARM64_WORKAROUND_CAVIUM_27456 12
#define ARM64_HAS_32BIT_EL0 13
#define ARM64_HARDEN_EL2_VECTORS 14
#define ARM64_HAS_CNP 15
#define ARM64_HAS_NO_FPSIMD 16
#define ARM64_WORKAROUND_REPEAT_TLBI 17
#define ARM64_WORKAROUND_BNQE_MORLAN_E1003 18
#define ARM64_WORKAROUND_858921 19
#define ARM64_WORKAROUND_CAVIUM_30115 20
#define ARM64_SVE 22
#define ARM64_UNMAP_KERNEL_AT_EL0 23
#define ARM64_HARDEN_BRANCH_PREDICTOR 24
#define ARM64_HAS_RAS_EXTN 25
#define ARM64_WORKAROUND_843419 26
#define ARM64_HAS_CACHE_IDC 27
#define ARM64_HAS_CACHE_DIC 28
#define ARM64_HW_DBM 29
#define ARM64_SSBD 30
#define ARM64_MISMATCHED_CACHE_TYPE 31
#define ARM64_HAS_STAGE2_FWB 32
#define ARM64_HAS_CRC32 33
#define ARM64_SSBS 34
#define ARM64_WORKAROUND_1418040 35
#define ARM64_HAS_SB 36
#define ARM64_WORKAROUND_1165522 37
#define ARM64_HAS_ADDRESS_AUTH_ARCH 38
#define ARM64_HAS_ADDRESS_AUTH_IMP_DEF 39
#define ARM64_HAS_GENERIC_AUTH_ARCH 40
#define ARM64_HAS_GENERIC_AUTH_IMP_DEF 41
#define ARM64_WORKAROUND_1463225 44
#define ARM64_WORKAROUND_CAVIUM_TX2_219_TVM 45
#define ARM64_WORKAROUND_CAVIUM_TX2_219_PRFM 46
#define ARM64_WORKAROUND_1542419 47
#define ARM64_HAS_AMU_EXTN 48
#define ARM64_SPECTRE_BHB 49
#define ARM64_WORKAROUND_1742098 50
#define ARM64_WORKAROUND_BNQE_MORLAN_E1041 51
#define ARM64_NCAPS 62

/* Where the system-wide value sits in a register's record (struct arm64_ftr_reg), for the
 * cache routines' read of the sanitised CTR_EL0. */
#define ARM64_FTR_SYSVAL 24

/* The entry code takes the capability numbers alone. */
#ifndef __ASSEMBLY__
#include <ombri/types.h>

/* Register encodings: op0 in bits 20:19, op1 18:16, CRn 15:12, CRm 11:8, op2 7:5. */
#define sys_reg(op0, op1, crn, crm, op2) \
	((u32)(op0) << 19 | (u32)(op1) << 16 | (u32)(crn) << 12 | (u32)(crm) << 8 | (u32)(op2) << 5)
#define sys_reg_Op0(id) (((id) >> 19) & 3)
#define sys_reg_Op1(id) (((id) >> 16) & 7)
#define sys_reg_CRn(id) (((id) >> 12) & 0xf)
#define sys_reg_CRm(id) (((id) >> 8) & 0xf)
#define sys_reg_Op2(id) (((id) >> 5) & 7)

#define SYS_MIDR_EL1 sys_reg(3, 0, 0, 0, 0)
#define SYS_MPIDR_EL1 sys_reg(3, 0, 0, 0, 5)
#define SYS_REVIDR_EL1 sys_reg(3, 0, 0, 0, 6)
#define SYS_ID_PFR0_EL1 sys_reg(3, 0, 0, 1, 0)
#define SYS_ID_PFR1_EL1 sys_reg(3, 0, 0, 1, 1)
#define SYS_ID_DFR0_EL1 sys_reg(3, 0, 0, 1, 2)
#define SYS_ID_MMFR0_EL1 sys_reg(3, 0, 0, 1, 4)
#define SYS_ID_MMFR1_EL1 sys_reg(3, 0, 0, 1, 5)
#define SYS_ID_MMFR2_EL1 sys_reg(3, 0, 0, 1, 6)
#define SYS_ID_MMFR3_EL1 sys_reg(3, 0, 0, 1, 7)
#define SYS_ID_ISAR0_EL1 sys_reg(3, 0, 0, 2, 0)
#define SYS_ID_ISAR1_EL1 sys_reg(3, 0, 0, 2, 1)
#define SYS_ID_ISAR2_EL1 sys_reg(3, 0, 0, 2, 2)
#define SYS_ID_ISAR3_EL1 sys_reg(3, 0, 0, 2, 3)
#define SYS_ID_ISAR4_EL1 sys_reg(3, 0, 0, 2, 4)
#define SYS_ID_ISAR5_EL1 sys_reg(3, 0, 0, 2, 5)
#define SYS_ID_MMFR4_EL1 sys_reg(3, 0, 0, 2, 6)
#define SYS_MVFR0_EL1 sys_reg(3, 0, 0, 3, 0)
#define SYS_MVFR1_EL1 sys_reg(3, 0, 0, 3, 1)
#define SYS_MVFR2_EL1 sys_reg(3, 0, 0, 3, 2)
#define SYS_ID_AA64PFR0_EL1 sys_reg(3, 0, 0, 4, 0)
#define SYS_ID_AA64PFR1_EL1 sys_reg(3, 0, 0, 4, 1)
#define SYS_ID_AA64ZFR0_EL1 sys_reg(3, 0, 0, 4, 4)
#define SYS_ID_AA64DFR0_EL1 sys_reg(3, 0, 0, 5, 0)
#define SYS_ID_AA64DFR1_EL1 sys_reg(3, 0, 0, 5, 1)
#define SYS_ID_AA64ISAR0_EL1 sys_reg(3, 0, 0, 6, 0)
#define SYS_ID_AA64ISAR1_EL1 sys_reg(3, 0, 0, 6, 1)
#define SYS_ID_AA64ISAR2_EL1 sys_reg(3, 0, 0, 6, 2)
#define SYS_ID_AA64MMFR0_EL1 sys_reg(3, 0, 0, 7, 0)
#define SYS_ID_AA64MMFR1_EL1 sys_reg(3, 0, 0, 7, 1)
#define SYS_ID_AA64MMFR2_EL1 sys_reg(3, 0, 0, 7, 2)
#define SYS_ZCR_EL1 sys_reg(3, 0, 1, 2, 0)
#define SYS_CLIDR_EL1 sys_reg(3, 1, 0, 0, 1)
#define SYS_CTR_EL0 sys_reg(3, 3, 0, 0, 1)
#define SYS_DCZID_EL0 sys_reg(3, 3, 0, 0, 7)
#define SYS_CNTFRQ_EL0 sys_reg(3, 3, 14, 0, 0)

enum ftr_type {
	FTR_EXACT,
	FTR_LOWER_SAFE,
	FTR_HIGHER_SAFE,
	FTR_HIGHER_OR_ZERO_SAFE,
};

struct arm64_ftr_bits {
	bool sign;
	bool visible;
	bool strict;
	enum ftr_type type;
	u8 shift;
	u8 width;
	s64 safe_val;
};

struct arm64_ftr_reg {
	const char *name;
	u64 strict_mask;
	u64 user_mask;
	u64 sys_val;
	u64 user_val;
	const struct arm64_ftr_bits *ftr_bits;
};
static_assert(__builtin_offsetof(struct arm64_ftr_reg, sys_val) == ARM64_FTR_SYSVAL, "the cache routines read it");

/* Capability types: the scopes, and what a CPU that comes late may differ in. */
#define ARM64_CPUCAP_SCOPE_LOCAL_CPU (1U << 0)
#define ARM64_CPUCAP_SCOPE_SYSTEM (1U << 1)
#define ARM64_CPUCAP_SCOPE_BOOT_CPU (1U << 2)
#define ARM64_CPUCAP_SCOPE_MASK 7U
#define SCOPE_LOCAL_CPU ARM64_CPUCAP_SCOPE_LOCAL_CPU
#define SCOPE_SYSTEM ARM64_CPUCAP_SCOPE_SYSTEM
#define SCOPE_BOOT_CPU ARM64_CPUCAP_SCOPE_BOOT_CPU
#define SCOPE_ALL ARM64_CPUCAP_SCOPE_MASK
#define ARM64_CPUCAP_PERMITTED_FOR_LATE_CPU (1U << 4)
#define ARM64_CPUCAP_OPTIONAL_FOR_LATE_CPU (1U << 5)
#define ARM64_CPUCAP_SYSTEM_FEATURE 0x12
#define ARM64_CPUCAP_LOCAL_CPU_ERRATUM 0x21
#define ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE 0x31
#define ARM64_CPUCAP_STRICT_BOOT_CPU_FEATURE 0x4
#define ARM64_CPUCAP_BOOT_RESTRICTED_CPU_LOCAL_FEATURE 0x21

/* How a hwcap row's bit is kept. */
enum {
	CAP_HWCAP = 1,
	CAP_COMPAT_HWCAP,
	CAP_COMPAT_HWCAP2,
};

struct midr_range {
	u32 model;
	u32 rv_min;
	u32 rv_max;
};

/* MIDR_EL1: the model is the implementer, architecture and part number; the variant (bits
 * 23:20) and revision (3:0) together are the "rv" a range bounds. */
#define MIDR_CPU_MODEL_MASK 0xff0ffff0U
#define MIDR_VARIANT_SHIFT 20
#define MIDR_CPU_VAR_REV(var, rev) (((u32)(var) << MIDR_VARIANT_SHIFT) | (u32)(rev))
#define MIDR_REVISION_MASK (MIDR_CPU_VAR_REV(0xf, 0xf))
#define MIDR_CORTEX_A35 0x410fd040U
#define MIDR_CORTEX_A53 0x410fd030U
#define MIDR_CORTEX_A55 0x410fd050U
#define MIDR_CORTEX_A57 0x410fd070U
#define MIDR_CORTEX_A72 0x410fd080U
#define MIDR_CORTEX_A73 0x410fd090U
#define MIDR_CORTEX_A75 0x410fd0a0U
#define MIDR_CORTEX_A76 0x410fd0b0U
#define MIDR_NEOVERSE_N1 0x410fd0c0U
#define MIDR_CORTEX_A77 0x410fd0d0U
#define MIDR_NEOVERSE_V1 0x410fd400U
#define MIDR_CORTEX_A78 0x410fd410U
#define MIDR_CORTEX_X1 0x410fd440U
#define MIDR_CORTEX_A710 0x410fd470U
#define MIDR_CORTEX_X2 0x410fd480U
#define MIDR_NEOVERSE_N2 0x410fd490U
#define MIDR_CORTEX_A78C 0x410fd4b0U
#define MIDR_BRAHMA_B53 0x420f1000U
#define MIDR_BRCM_VULCAN 0x420f5160U
#define MIDR_THUNDERX 0x430f0a10U
#define MIDR_THUNDERX_81XX 0x430f0a20U
#define MIDR_THUNDERX_83XX 0x430f0a30U
#define MIDR_CAVIUM_THUNDERX2 0x430f0af0U
#define MIDR_HISI_TSV110 0x480fd010U

static inline bool midr_is_cpu_model_range(u32 midr, u32 model, u32 rv_min, u32 rv_max)
{
	u32 rv = midr & MIDR_REVISION_MASK;
	return (midr & MIDR_CPU_MODEL_MASK) == model && rv >= rv_min && rv <= rv_max;
}

static inline bool is_midr_in_range(u32 midr, const struct midr_range *range)
{
	return midr_is_cpu_model_range(midr, range->model, range->rv_min, range->rv_max);
}

/* A list of ranges ends with model 0. */
static inline bool is_midr_in_range_list(u32 midr, const struct midr_range *ranges)
{
	for (; ranges->model; ranges++)
		if (is_midr_in_range(midr, ranges))
			return true;
	return false;
}

struct arm64_midr_revidr {
	u32 midr_rv;
	u32 revidr_mask;
};

struct arm64_cpu_capabilities {
	const char *desc;
	u16 capability;
	u16 type;
	bool (*matches)(const struct arm64_cpu_capabilities *caps, int scope);
	void (*cpu_enable)(const struct arm64_cpu_capabilities *cap);
	union {
		struct {
			struct midr_range midr_range;
			const struct arm64_midr_revidr *fixed_revs;
		};
		const struct midr_range *midr_range_list;
		struct {
			u32 sys_reg;
			u8 field_pos;
			u8 min_field_value;
			u8 hwcap_type;
			bool sign;
			unsigned long hwcap;
		};
	};
	const struct arm64_cpu_capabilities *match_list;
};

/* The registers one CPU reported when it came up. */
struct cpuinfo_arm64 {
	u32 reg_ctr;
	u32 reg_cntfrq;
	u32 reg_dczid;
	u32 reg_midr;
	u32 reg_revidr;
	u64 reg_id_aa64dfr0;
	u64 reg_id_aa64dfr1;
	u64 reg_id_aa64isar0;
	u64 reg_id_aa64isar1;
	u64 reg_id_aa64isar2;
	u64 reg_id_aa64mmfr0;
	u64 reg_id_aa64mmfr1;
	u64 reg_id_aa64mmfr2;
	u64 reg_id_aa64pfr0;
	u64 reg_id_aa64pfr1;
	u64 reg_id_aa64zfr0;
	u32 reg_id_dfr0;
	u32 reg_id_isar0;
	u32 reg_id_isar1;
	u32 reg_id_isar2;
	u32 reg_id_isar3;
	u32 reg_id_isar4;
	u32 reg_id_isar5;
	u32 reg_id_mmfr0;
	u32 reg_id_mmfr1;
	u32 reg_id_mmfr2;
	u32 reg_id_mmfr3;
	u32 reg_id_pfr0;
	u32 reg_id_pfr1;
	u32 reg_mvfr0;
	u32 reg_mvfr1;
	u32 reg_mvfr2;
	u64 reg_zcr;
};

/* ELF hwcap bits of 64-bit programs (AT_HWCAP low word, AT_HWCAP2 high word). */
#define KERNEL_HWCAP_FP 0
#define KERNEL_HWCAP_ASIMD 1
#define KERNEL_HWCAP_EVTSTRM 2
#define KERNEL_HWCAP_AES 3
#define KERNEL_HWCAP_PMULL 4
#define KERNEL_HWCAP_SHA1 5
#define KERNEL_HWCAP_SHA2 6
#define KERNEL_HWCAP_CRC32 7
#define KERNEL_HWCAP_ATOMICS 8
#define KERNEL_HWCAP_FPHP 9
#define KERNEL_HWCAP_ASIMDHP 10
#define KERNEL_HWCAP_CPUID 11
#define KERNEL_HWCAP_ASIMDRDM 12
#define KERNEL_HWCAP_JSCVT 13
#define KERNEL_HWCAP_FCMA 14
#define KERNEL_HWCAP_LRCPC 15
#define KERNEL_HWCAP_DCPOP 16
#define KERNEL_HWCAP_SHA3 17
#define KERNEL_HWCAP_SM3 18
#define KERNEL_HWCAP_SM4 19
#define KERNEL_HWCAP_ASIMDDP 20
#define KERNEL_HWCAP_SHA512 21
#define KERNEL_HWCAP_SVE 22
#define KERNEL_HWCAP_ASIMDFHM 23
#define KERNEL_HWCAP_DIT 24
#define KERNEL_HWCAP_USCAT 25
#define KERNEL_HWCAP_ILRCPC 26
#define KERNEL_HWCAP_FLAGM 27
#define KERNEL_HWCAP_SSBS 28
#define KERNEL_HWCAP_SB 29
#define KERNEL_HWCAP_PACA 30
#define KERNEL_HWCAP_PACG 31
#define KERNEL_HWCAP_DCPODP 32
#define KERNEL_HWCAP_SVE2 33
#define KERNEL_HWCAP_SVEAES 34
#define KERNEL_HWCAP_SVEPMULL 35
#define KERNEL_HWCAP_SVEBITPERM 36
#define KERNEL_HWCAP_SVESHA3 37
#define KERNEL_HWCAP_SVESM4 38
#define KERNEL_HWCAP_FLAGM2 39
#define KERNEL_HWCAP_FRINT 40

#define COMPAT_HWCAP_NEON (1U << 12)
#define COMPAT_HWCAP_VFPV3 (1U << 13)
#define COMPAT_HWCAP_VFPV4 (1U << 16)
#define COMPAT_HWCAP_VFP (1U << 6)
#define COMPAT_HWCAP_EVTSTRM (1U << 21)
#define COMPAT_HWCAP2_AES (1U << 0)
#define COMPAT_HWCAP2_PMULL (1U << 1)
#define COMPAT_HWCAP2_SHA1 (1U << 2)
#define COMPAT_HWCAP2_SHA2 (1U << 3)
#define COMPAT_HWCAP2_CRC32 (1U << 4)

struct pt_regs;
struct task_struct;

__BEGIN_DECLS
/* The running CPU's register of that encoding (the table's registers, MIDR, MPIDR, REVIDR,
 * CLIDR). */
u64 read_cpu_id_reg(u32 sys_id);

extern unsigned long cpu_hwcaps[];
extern unsigned long boot_capabilities[];
extern const struct arm64_cpu_capabilities *cpucap_table[ARM64_NCAPS];
extern struct arm64_ftr_reg arm64_ftr_reg_ctrel0;
extern u64 elf_hwcap_bits;
extern u32 compat_elf_hwcap;
extern u32 compat_elf_hwcap2;
extern bool caps_finalised;
/* Some CPU seen so far may leak kernel memory to user space by speculation (Meltdown). */
extern bool meltdown_unsafe_seen;
ssize_t cpu_show_meltdown(char *buf);
/* Kernel page-table isolation: forced on (1) or off (-1) by "kpti=" and the rules that
 * override it, 0 to follow the CPUs; whether the forcing was reported; whether the kernel's
 * own mappings were already made non-global. */
extern int kpti_forced;
extern bool kpti_reported;
extern bool arm64_use_ng_mappings;
/* The image runs at another address than it was linked for (a randomised base). */
bool kernel_image_displaced(void);
/* The running CPU's MIDR is one of those of Cavium erratum 27456 (its TLB may keep
 * non-global kernel entries wrongly). */
bool cpu_has_cavium_27456_midr(void);
/* "kpti=": a boolean sets kpti_forced; 0, or -EINVAL leaving it as it was. */
int parse_kpti(char *str);

void init_cpu_features(struct cpuinfo_arm64 *info);
void update_cpu_features(int cpu, struct cpuinfo_arm64 *info, struct cpuinfo_arm64 *boot);
u64 read_sanitised_ftr_reg(u32 id);
struct arm64_ftr_reg *get_arm64_ftr_reg(u32 sys_id);
void setup_cpu_features(void);
/* The late-CPU checks: 0 when the CPU may come online, else -EINVAL (it is to die). */
int verify_local_cpu_capabilities(void);
/* Each secondary CPU as it starts: before the capabilities are final it adds its local ones,
 * afterwards it is checked against them; -EINVAL means it must not come online. */
int check_local_cpu_capabilities(void);
bool cpus_have_cap(unsigned int num);
void cpu_set_feature(unsigned int num);
bool cpu_have_feature(unsigned int num);
unsigned long cpu_get_elf_hwcap(void);
unsigned long cpu_get_elf_hwcap2(void);
int do_emulate_mrs(struct pt_regs *regs, u32 sys_reg, u32 rt);
/* The effective CTR_EL0 of the running CPU: IDC reads 1 where CLIDR_EL1 shows that no
 * data-cache clean is needed for instruction coherence. */
u64 read_cpuid_effective_cachetype(void);

/* cpuinfo: each CPU's snapshot, and the boot CPU's copy the others are checked against. */
void cpuinfo_store_boot_cpu(void);
void cpuinfo_store_cpu(void);
struct cpuinfo_arm64 *cpuinfo_of(unsigned int cpu);
extern struct cpuinfo_arm64 boot_cpu_snapshot;
/* The text of the "cpuinfo" file as a reader of that ABI sees it; returns the length. */
size_t cpuinfo_show(char *buf, size_t size, bool compat);

/* Pointer authentication: loads a task's user keys into this CPU's key registers (the
 * host's model keeps them per CPU), and the key-reset prctl for the calling task, which
 * names the keys to renew by PR_PAC_* bits (0: all five) and loads them. */
void ptrauth_thread_switch(struct task_struct *next);
int ptrauth_prctl_reset_keys(struct task_struct *tsk, unsigned long arg);
__END_DECLS

__BEGIN_DECLS
/* Set once the system capabilities are final (setup_cpu_features): until then code that
 * will be patched for them may still run its unpatched form. */
extern bool arm64_const_caps_ready;
/* Whether the running CPU has the capability itself, as its entry's local match says; the
 * caller keeps the CPU (preemption off or interrupts masked). */
bool cpucap_this_cpu_matches(unsigned int num);
/* The feature and errata tables, each ended by an entry without a match. */
extern const struct arm64_cpu_capabilities arm64_features[];
extern const struct arm64_cpu_capabilities arm64_errata[];
/* CPUs that have an activity-monitor unit. */
extern struct cpumask amu_cpu_mask;

/* The enable steps that program the CPU, each run on every CPU that has the capability
 * (arch/arm64/kernel/cpufeature_enable.cpp). */
void cpu_enable_pan(const struct arm64_cpu_capabilities *cap);
void cpu_clear_disr(const struct arm64_cpu_capabilities *cap);
void cpu_emulate_effective_ctr(const struct arm64_cpu_capabilities *cap);
void cpu_enable_trap_ctr_access(const struct arm64_cpu_capabilities *cap);
void cpu_enable_cache_maint_trap(const struct arm64_cpu_capabilities *cap);
void cpu_enable_address_auth(const struct arm64_cpu_capabilities *cap);
void cpu_enable_hw_dbm(const struct arm64_cpu_capabilities *cap);
void cpu_copy_el2regs(const struct arm64_cpu_capabilities *cap);
void cpu_enable_ssbs(const struct arm64_cpu_capabilities *cap);
/* Isolation on this CPU: its user-entry vectors on the trampoline, and (once, by all CPUs
 * together) the kernel's mappings made non-global. */
void kpti_install_ng_mappings(const struct arm64_cpu_capabilities *cap);
/* The register-level checks and steps the matches and mitigations need of the running CPU. */
bool cpu_gic_sysreg_usable(void);
bool cpu_runs_at_el2(void);
bool cpus_booted_at_el2(void);
void cpu_set_pstate_ssbs(bool on);
__END_DECLS

/* The capability answers: the bitmap, decided once and never cleared. The host port plays
 * a CPU without optional features and answers errata from a table of its own
 * (arch/host/include/asm/cpufeature.h defines both answers before including this). */
#ifndef OMBRI_HOST
/* Read in place: with a constant number this is a load and a bit test, which the hot
 * paths (the system call, the thread switch) can afford where a call would not be. */
static inline bool cpus_have_const_cap(int num)
{
	if (num < 0 || num >= ARM64_NCAPS)
		return false;
	const unsigned int bits = 8 * sizeof(unsigned long);
	return (cpu_hwcaps[(unsigned int)num / bits] >> ((unsigned int)num % bits)) & 1;
}

static inline bool this_cpu_has_cap(int num)
{
	return num >= 0 && cpucap_this_cpu_matches((unsigned int)num);
}
#endif

static inline bool system_supports_32bit_el0(void) { return cpus_have_const_cap(ARM64_HAS_32BIT_EL0); }
static inline bool system_supports_fpsimd(void) { return !cpus_have_const_cap(ARM64_HAS_NO_FPSIMD); }
static inline bool system_supports_sve(void) { return cpus_have_const_cap(ARM64_SVE); }
static inline bool system_supports_cnp(void) { return cpus_have_const_cap(ARM64_HAS_CNP); }
static inline bool system_supports_address_auth(void)
{
	return cpus_have_const_cap(ARM64_HAS_ADDRESS_AUTH_ARCH) || cpus_have_const_cap(ARM64_HAS_ADDRESS_AUTH_IMP_DEF);
}
static inline bool system_supports_generic_auth(void)
{
	return cpus_have_const_cap(ARM64_HAS_GENERIC_AUTH_ARCH) || cpus_have_const_cap(ARM64_HAS_GENERIC_AUTH_IMP_DEF);
}

#endif /* __ASSEMBLY__ */

#endif
