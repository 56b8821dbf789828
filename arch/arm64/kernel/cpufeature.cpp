// The system-wide view of the CPUs' ID registers, the capabilities decided from it, the ELF
// hwcaps and the emulated user reads of the ID registers. Every CPU merges its registers into
// one sanitised copy that is safe for all of them together; a capability once set is never
// cleared, so code patched or switched for it stays right on every CPU that comes later.
#include <asm/cpufeature.h>
#include <asm/pgtable-prot.h>
#include <asm/fpsimd.h>
#include "cpucap_rows.h"
#include <asm/ptrace.h>
#include <ombri/bitmap.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/notifier.h>
#include <ombri/preempt.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/smp.h>
#include <ombri/sort.h>
#include <ombri/sprintf.h>
#include <ombri/stop_machine.h>

// Boot goes through three stages. init_cpu_features() seeds the register records from the boot
// CPU's snapshot, then detects capabilities and enables the boot-scope ones. A further CPU is
// merged by update_cpu_features() and judged by check_local_cpu_capabilities(), which adds local
// capabilities while the set is open and compares against it once caps_finalised is set.
// setup_cpu_features() closes the set: it decides the system-wide entries, runs their enable steps
// and derives the hwcap words. Match callbacks read the records, so merging has to come before
// detection. do_emulate_mrs() later answers user reads from the same records.
__BEGIN_DECLS
void arm64_skip_faulting_instruction(struct pt_regs *regs, unsigned long size);
__END_DECLS

#undef pr_fmt
#define pr_fmt(fmt) "CPU features: " fmt

DECLARE_BITMAP(cpu_hwcaps, ARM64_NCAPS);
// The part of cpu_hwcaps that was set during the boot CPU's own pass by entries with boot scope.
DECLARE_BITMAP(boot_capabilities, ARM64_NCAPS);
// Indexed by capability number and filled from the feature and errata tables; a number with no row
// stays null, so the walkers test for that.
const struct arm64_cpu_capabilities *cpucap_table[ARM64_NCAPS];
// One bit per KERNEL_HWCAP number. User space sees it as two 32-bit halves, through
// cpu_get_elf_hwcap() and cpu_get_elf_hwcap2().
u64 elf_hwcap_bits;
// Set in setup_cpu_features() after the enable steps and the hwcaps, so whoever sees it true finds
// the capability set complete.
bool arm64_const_caps_ready;
struct cpumask amu_cpu_mask;
// half, thumb, fastmult, edsp, tls, idiva, idivt, lpae: what every 64-bit CPU gives 32-bit code
u32 compat_elf_hwcap = 0x168096;
u32 compat_elf_hwcap2;
// Switches a new CPU from contributing capabilities to being checked against them. It is set while
// CPU hotplug is held off, so no CPU can arrive halfway through the change.
bool caps_finalised;
// Goes from false to true on the first CPU not known to be immune and never back;
// cpu_show_meltdown() reads it.
bool meltdown_unsafe_seen;

namespace {

// Field rows: F(strict, type, shift, width, safe), with the visible and signed forms.
constexpr arm64_ftr_bits ftr(bool sign, bool visible, bool strict, ftr_type type, u8 shift, u8 width, s64 safe)
{
	return {sign, visible, strict, type, shift, width, safe};
}
// A strict field that differs from the boot CPU's value is reported and taints the kernel; a
// non-strict one is merged silently.
constexpr bool S = true, NS = false; // strict / non-strict
// A visible field shows user space the merged value; a hidden one shows its fixed safe value
// instead.
constexpr bool V = true, H = false;  // visible / hidden
// The zero width of this row ends every walk over a field list, so each list must finish with it.
constexpr arm64_ftr_bits END = {};

// The common row: four bits, unsigned, hidden, strict, and the smaller value wins.
#define L4(shift) ftr(false, H, S, FTR_LOWER_SAFE, shift, 4, 0)

constexpr arm64_ftr_bits ftr_id_pfr0[] = {L4(12), L4(8), L4(4), L4(0), END};
constexpr arm64_ftr_bits ftr_generic_32bits[] = {L4(28), L4(24), L4(20), L4(16), L4(12), L4(8), L4(4), L4(0), END};
// The field at bit 24 is signed, so 0xf means -1 and loses against 0 when the lower value is
// taken. Read as unsigned, it would be 15 and win.
constexpr arm64_ftr_bits ftr_id_dfr0[] = {
	ftr(true, H, S, FTR_LOWER_SAFE, 24, 4, 0xf), L4(20), L4(16), L4(12), L4(8), L4(4), L4(0), END};
constexpr arm64_ftr_bits ftr_id_mmfr0[] = {
	ftr(true, H, S, FTR_LOWER_SAFE, 28, 4, 0xf), L4(24), ftr(false, H, NS, FTR_LOWER_SAFE, 20, 4, 0),
	L4(16), L4(12), ftr(true, H, S, FTR_LOWER_SAFE, 8, 4, 0xf), L4(4), L4(0), END};
constexpr arm64_ftr_bits ftr_id_isar5[] = {L4(24), L4(16), L4(12), L4(8), L4(4), L4(0), END};
constexpr arm64_ftr_bits ftr_id_mmfr4[] = {L4(4), END};
constexpr arm64_ftr_bits ftr_mvfr2[] = {L4(4), L4(0), END};

#define LV(shift) ftr(false, V, S, FTR_LOWER_SAFE, shift, 4, 0)
#define LNS(shift, safe) ftr(false, H, NS, FTR_LOWER_SAFE, shift, 4, safe)

// Of the hidden fields here, those at bits 4 and 0 have safe value 1 and the others 0, so the
// fixed part of a user read is 0x11 whatever the hardware reports.
constexpr arm64_ftr_bits ftr_id_aa64pfr0[] = {
	LNS(60, 0), LNS(56, 0), LV(48), LNS(44, 0), LV(32), L4(28), L4(24),
	ftr(true, V, S, FTR_LOWER_SAFE, 20, 4, 0xf), ftr(true, V, S, FTR_LOWER_SAFE, 16, 4, 0xf),
	LNS(12, 0), LNS(8, 0), LNS(4, 1), LNS(0, 1), END};
constexpr arm64_ftr_bits ftr_id_aa64pfr1[] = {LV(4), END};
constexpr arm64_ftr_bits ftr_id_aa64zfr0[] = {LV(40), LV(32), LV(16), LV(4), LV(0), END};
// The exact fields have no order between their values: CPUs that disagree get the safe value,
// which is 6 for the field at bit 0 and 0 for the other two.
constexpr arm64_ftr_bits ftr_id_aa64dfr0[] = {
	ftr(false, H, S, FTR_EXACT, 36, 28, 0), LNS(32, 0), L4(28), L4(20), L4(12),
	ftr(true, H, NS, FTR_EXACT, 8, 4, 0), ftr(false, H, S, FTR_EXACT, 0, 4, 6), END};
// A register with no known fields. Its merged value is zero, yet any difference from the boot CPU
// is still reported, since bits outside all fields count as strict.
constexpr arm64_ftr_bits ftr_raz[] = {END};
constexpr arm64_ftr_bits ftr_id_aa64isar0[] = {
	LV(52), LV(48), LV(44), LV(40), LV(36), LV(32), LV(28), LV(20), LV(16), LV(12), LV(8), LV(4), END};
constexpr arm64_ftr_bits ftr_id_aa64isar1[] = {
	LV(36), LV(32), LV(28), LV(24), LV(20), LV(16), LV(12), LV(8), LV(4), LV(0), END};
constexpr arm64_ftr_bits ftr_id_aa64isar2[] = {ftr(false, H, S, FTR_HIGHER_SAFE, 28, 4, 0), END};
constexpr arm64_ftr_bits ftr_id_aa64mmfr0[] = {
	ftr(true, H, NS, FTR_LOWER_SAFE, 28, 4, 0xf), ftr(true, H, NS, FTR_LOWER_SAFE, 24, 4, 0xf),
	LNS(20, 0), L4(16), LNS(12, 0), L4(8), L4(4), LNS(0, 0), END};
constexpr arm64_ftr_bits ftr_id_aa64mmfr1[] = {L4(20), L4(16), L4(12), L4(8), L4(4), L4(0), END};
constexpr arm64_ftr_bits ftr_id_aa64mmfr2[] = {L4(40), LV(32), L4(16), L4(12), L4(8), L4(4), L4(0), END};
constexpr arm64_ftr_bits ftr_zcr[] = {ftr(false, H, NS, FTR_LOWER_SAFE, 0, 9, 0), END};
// Mixed rules in one register: line sizes at bits 16 and 0 take the smaller value, so that
// maintenance loops step finely enough for each CPU, while the granules at bits 24 and 20 take the
// larger, with zero meaning unknown.
constexpr arm64_ftr_bits ftr_ctr[] = {
	ftr(false, V, S, FTR_EXACT, 31, 1, 1), ftr(false, V, S, FTR_LOWER_SAFE, 29, 1, 1),
	ftr(false, V, S, FTR_LOWER_SAFE, 28, 1, 1), ftr(false, V, S, FTR_HIGHER_OR_ZERO_SAFE, 24, 4, 0),
	ftr(false, V, S, FTR_HIGHER_OR_ZERO_SAFE, 20, 4, 0), ftr(false, V, S, FTR_LOWER_SAFE, 16, 4, 1),
	ftr(false, V, NS, FTR_EXACT, 14, 2, 2), ftr(false, V, S, FTR_LOWER_SAFE, 0, 4, 0), END};
constexpr arm64_ftr_bits ftr_dczid[] = {
	ftr(false, V, S, FTR_EXACT, 4, 1, 1), ftr(false, V, S, FTR_LOWER_SAFE, 0, 4, 0), END};
constexpr arm64_ftr_bits ftr_cntfrq[] = {ftr(false, H, S, FTR_EXACT, 0, 32, 0), END};

#undef L4
#undef LV
#undef LNS

#define FTR_REG(id, bits) {id, #id, bits}
// The constant half of a register record: its encoding, the name for warnings, and the field list
// that steers merging.
struct ftr_reg_def {
	u32 sys_id;
	const char *name;
	const arm64_ftr_bits *bits;
};

// In ascending encoding order: look-ups search it by halves.
constexpr ftr_reg_def ftr_reg_defs[] = {
	FTR_REG(SYS_ID_PFR0_EL1, ftr_id_pfr0),
	FTR_REG(SYS_ID_PFR1_EL1, ftr_generic_32bits),
	FTR_REG(SYS_ID_DFR0_EL1, ftr_id_dfr0),
	FTR_REG(SYS_ID_MMFR0_EL1, ftr_id_mmfr0),
	FTR_REG(SYS_ID_MMFR1_EL1, ftr_generic_32bits),
	FTR_REG(SYS_ID_MMFR2_EL1, ftr_generic_32bits),
	FTR_REG(SYS_ID_MMFR3_EL1, ftr_generic_32bits),
	FTR_REG(SYS_ID_ISAR0_EL1, ftr_generic_32bits),
	FTR_REG(SYS_ID_ISAR1_EL1, ftr_generic_32bits),
	FTR_REG(SYS_ID_ISAR2_EL1, ftr_generic_32bits),
	FTR_REG(SYS_ID_ISAR3_EL1, ftr_generic_32bits),
	FTR_REG(SYS_ID_ISAR4_EL1, ftr_generic_32bits),
	FTR_REG(SYS_ID_ISAR5_EL1, ftr_id_isar5),
	FTR_REG(SYS_ID_MMFR4_EL1, ftr_id_mmfr4),
	FTR_REG(SYS_MVFR0_EL1, ftr_generic_32bits),
	FTR_REG(SYS_MVFR1_EL1, ftr_generic_32bits),
	FTR_REG(SYS_MVFR2_EL1, ftr_mvfr2),
	FTR_REG(SYS_ID_AA64PFR0_EL1, ftr_id_aa64pfr0),
	FTR_REG(SYS_ID_AA64PFR1_EL1, ftr_id_aa64pfr1),
	FTR_REG(SYS_ID_AA64ZFR0_EL1, ftr_id_aa64zfr0),
	FTR_REG(SYS_ID_AA64DFR0_EL1, ftr_id_aa64dfr0),
	FTR_REG(SYS_ID_AA64DFR1_EL1, ftr_raz),
	FTR_REG(SYS_ID_AA64ISAR0_EL1, ftr_id_aa64isar0),
	FTR_REG(SYS_ID_AA64ISAR1_EL1, ftr_id_aa64isar1),
	FTR_REG(SYS_ID_AA64ISAR2_EL1, ftr_id_aa64isar2),
	FTR_REG(SYS_ID_AA64MMFR0_EL1, ftr_id_aa64mmfr0),
	FTR_REG(SYS_ID_AA64MMFR1_EL1, ftr_id_aa64mmfr1),
	FTR_REG(SYS_ID_AA64MMFR2_EL1, ftr_id_aa64mmfr2),
	FTR_REG(SYS_ZCR_EL1, ftr_zcr),
	FTR_REG(SYS_CTR_EL0, ftr_ctr),
	FTR_REG(SYS_DCZID_EL0, ftr_dczid),
	FTR_REG(SYS_CNTFRQ_EL0, ftr_cntfrq),
};
constexpr size_t NR_FTR_REGS = sizeof(ftr_reg_defs) / sizeof(ftr_reg_defs[0]);
// Guards the hand-counted CTR_INDEX below: adding or removing a row fails the build here, and the
// index must then be counted again.
static_assert(NR_FTR_REGS == 32);
// Position of the SYS_CTR_EL0 row in ftr_reg_defs, counted from zero. A wrong value would tie the
// exported record to another register.
constexpr size_t CTR_INDEX = 29;

// What the binary search runs over: an encoding and a pointer to its record, so that one record
// can live outside ftr_regs.
struct __ftr_reg_entry {
	u32 sys_id;
	struct arm64_ftr_reg *reg;
};

// Slot CTR_INDEX stays unused, because that register's record is arm64_ftr_reg_ctrel0.
struct arm64_ftr_reg ftr_regs[NR_FTR_REGS];
struct __ftr_reg_entry arm64_ftr_regs[NR_FTR_REGS];
bool ftr_regs_ready;

// The register records get their names and fields once, before the first look-up; CTR_EL0's
// record is the exported one that assembly reads directly.
void ftr_regs_prepare()
{
	// get_arm64_ftr_reg() calls this on each look-up, so later calls must cost no more than this
	// test. The flag is a plain bool without a lock: the first call has to finish before another
	// CPU looks anything up.
	if (ftr_regs_ready)
		return;
	for (size_t i = 0; i < NR_FTR_REGS; i++) {
		struct arm64_ftr_reg *reg = i == CTR_INDEX ? &arm64_ftr_reg_ctrel0 : &ftr_regs[i];
		reg->name = ftr_reg_defs[i].name;
		reg->ftr_bits = ftr_reg_defs[i].bits;
		arm64_ftr_regs[i] = {ftr_reg_defs[i].sys_id, reg};
	}
	ftr_regs_ready = true;
}

// The key is the encoding itself carried in the pointer, not an address, so id must never be
// dereferenced.
int search_cmp_ftr_reg(const void *id, const void *regp)
{
	return (int)(unsigned long)id - (int)((const struct __ftr_reg_entry *)regp)->sys_id;
}

u64 ftr_mask(const arm64_ftr_bits *f)
{
	// Width 64 has its own case because shifting a 64-bit value by 64 is undefined. Example: shift
	// 16 and width 4 give 0xf0000.
	return (f->width == 64 ? ~0ULL : ((1ULL << f->width) - 1)) << f->shift;
}

// Width must be between 1 and 63 here. Example: 0xf at bit 16, read with width 4, is 15 unsigned;
// signed, its top bit is set, the bits above are filled with ones and the result is -1.
s64 extract_field(u64 reg, unsigned shift, unsigned width, bool sign)
{
	u64 v = (reg >> shift) & ((1ULL << width) - 1);
	if (sign && (v >> (width - 1)))
		return (s64)(v | ~((1ULL << width) - 1));
	return (s64)v;
}

s64 ftr_value(const arm64_ftr_bits *f, u64 reg)
{
	return extract_field(reg, f->shift, f->width, f->sign);
}

u64 ftr_set_value(const arm64_ftr_bits *f, u64 reg, s64 val)
{
	u64 mask = ftr_mask(f);
	// The mask is applied after the shift, which cuts the sign extension off again: -1 at shift 16
	// and width 4 becomes 0xf0000 and leaves the neighbouring fields alone.
	return (reg & ~mask) | (((u64)val << f->shift) & mask);
}

// Picks the value that holds for both sides when a field differs. update_cpu_ftr_reg() calls it
// for unequal values only, so an exact field on which the CPUs agree keeps its real value.
s64 ftr_safe_value(const arm64_ftr_bits *f, s64 nw, s64 cur)
{
	switch (f->type) {
	case FTR_EXACT:
		return f->safe_val;
	case FTR_LOWER_SAFE:
		return nw < cur ? nw : cur;
	case FTR_HIGHER_OR_ZERO_SAFE:
		// Zero means unknown and wins over any size: 4 and 5 give 5, but 4 and 0 give 0. The
		// result stays zero afterwards, because cur is then zero in later merges.
		if (!cur || !nw)
			return 0;
		[[fallthrough]];
	case FTR_HIGHER_SAFE:
		return nw > cur ? nw : cur;
	}
	BUG();
}

// The look-up halves the table, so a misplaced row would make some registers impossible to find.
// Equal neighbours stop the boot too, as a duplicate would hide one of the two records.
void sort_ftr_regs_check()
{
	for (size_t i = 1; i < NR_FTR_REGS; i++)
		BUG_ON(arm64_ftr_regs[i].sys_id <= arm64_ftr_regs[i - 1].sys_id);
}

// Starts a record from the boot CPU's value and derives its masks from the field list. It
// overwrites sys_val, so it must run before any other CPU is merged into that register.
void ftr_reg_init(u32 sys_reg, u64 nw)
{
	struct arm64_ftr_reg *reg = get_arm64_ftr_reg(sys_reg);
	BUG_ON(!reg);
	// strict_mask starts full and loses the non-strict fields, so bits that no field describes
	// remain strict and a difference in them is noticed.
	u64 val = 0, strict_mask = ~0ULL, user_mask = 0, valid_mask = 0;
	reg->user_val = 0;
	for (const arm64_ftr_bits *f = reg->ftr_bits; f->width; f++) {
		u64 mask = ftr_mask(f);
		val = ftr_set_value(f, val, ftr_value(f, nw));
		valid_mask |= mask;
		if (!f->strict)
			strict_mask &= ~mask;
		if (f->visible)
			user_mask |= mask;
		else
			reg->user_val = ftr_set_value(f, reg->user_val, f->safe_val);
	}
	// Bits outside the known fields are dropped from the merged value, so a feature this kernel
	// has no row for reads as absent.
	reg->sys_val = val & valid_mask;
	reg->strict_mask = strict_mask;
	reg->user_mask = user_mask;
}

// Merges one CPU's value field by field. Example: the signed field at bit 16 holds 0 and the new
// CPU has 0xf, that is -1; the lower value wins and 0xf is stored, so the system counts as lacking
// the feature.
void update_cpu_ftr_reg(struct arm64_ftr_reg *reg, u64 nw)
{
	for (const arm64_ftr_bits *f = reg->ftr_bits; f->width; f++) {
		s64 cur = ftr_value(f, reg->sys_val), v = ftr_value(f, nw);
		if (cur == v)
			continue;
		reg->sys_val = ftr_set_value(f, reg->sys_val, ftr_safe_value(f, v, cur));
	}
}

// Merges first and judges afterwards, so the record is right even when a warning follows. Returns
// 1 for a strict difference, which the caller gathers into a taint.
int ftr_reg_check_update(u32 sys_id, int cpu, u64 val, u64 boot)
{
	struct arm64_ftr_reg *reg = get_arm64_ftr_reg(sys_id);
	BUG_ON(!reg);
	update_cpu_ftr_reg(reg, val);
	// Against the boot CPU's own value: a merged value would hide a third CPU's difference.
	if (!((boot ^ val) & reg->strict_mask))
		return 0;
	pr_warn("SANITY CHECK: Unexpected variation in %s. Boot CPU: %#016llx, CPU%d: %#016llx\n",
		reg->name, (unsigned long long)boot, cpu, (unsigned long long)val);
	return 1;
}

// True for the value 2 exactly, meaning that EL0 can run 32-bit code. It decides whether the
// 32-bit ID registers hold anything worth merging.
bool id_aa64pfr0_32bit_el0(u64 pfr0)
{
	return extract_field(pfr0, 0, 4, false) == 2;
}

// The registers of a snapshot in the order the boot CPU's are taken and the others merged.
struct reg_slot {
	u32 sys_id;
	// A lambda without captures converts to this plain function pointer, which keeps the tables
	// constant and widens narrower snapshot fields to 64 bits.
	u64 (*get)(const struct cpuinfo_arm64 *);
};
#define SLOT(id, field) {id, [](const struct cpuinfo_arm64 *i) -> u64 { return i->field; }}
// SYS_ZCR_EL1 is left out on purpose: it is handled separately, for CPUs whose ID register reports
// SVE.
constexpr reg_slot aa64_slots[] = {
	SLOT(SYS_CTR_EL0, reg_ctr), SLOT(SYS_DCZID_EL0, reg_dczid), SLOT(SYS_CNTFRQ_EL0, reg_cntfrq),
	SLOT(SYS_ID_AA64DFR0_EL1, reg_id_aa64dfr0), SLOT(SYS_ID_AA64DFR1_EL1, reg_id_aa64dfr1),
	SLOT(SYS_ID_AA64ISAR0_EL1, reg_id_aa64isar0), SLOT(SYS_ID_AA64ISAR1_EL1, reg_id_aa64isar1),
	SLOT(SYS_ID_AA64ISAR2_EL1, reg_id_aa64isar2), SLOT(SYS_ID_AA64MMFR0_EL1, reg_id_aa64mmfr0),
	SLOT(SYS_ID_AA64MMFR1_EL1, reg_id_aa64mmfr1), SLOT(SYS_ID_AA64MMFR2_EL1, reg_id_aa64mmfr2),
	SLOT(SYS_ID_AA64PFR0_EL1, reg_id_aa64pfr0), SLOT(SYS_ID_AA64PFR1_EL1, reg_id_aa64pfr1),
	SLOT(SYS_ID_AA64ZFR0_EL1, reg_id_aa64zfr0),
};
constexpr reg_slot aa32_slots[] = {
	SLOT(SYS_ID_DFR0_EL1, reg_id_dfr0), SLOT(SYS_ID_ISAR0_EL1, reg_id_isar0),
	SLOT(SYS_ID_ISAR1_EL1, reg_id_isar1), SLOT(SYS_ID_ISAR2_EL1, reg_id_isar2),
	SLOT(SYS_ID_ISAR3_EL1, reg_id_isar3), SLOT(SYS_ID_ISAR4_EL1, reg_id_isar4),
	SLOT(SYS_ID_ISAR5_EL1, reg_id_isar5), SLOT(SYS_ID_MMFR0_EL1, reg_id_mmfr0),
	SLOT(SYS_ID_MMFR1_EL1, reg_id_mmfr1), SLOT(SYS_ID_MMFR2_EL1, reg_id_mmfr2),
	SLOT(SYS_ID_MMFR3_EL1, reg_id_mmfr3), SLOT(SYS_ID_PFR0_EL1, reg_id_pfr0),
	SLOT(SYS_ID_PFR1_EL1, reg_id_pfr1), SLOT(SYS_MVFR0_EL1, reg_mvfr0),
	SLOT(SYS_MVFR1_EL1, reg_mvfr1), SLOT(SYS_MVFR2_EL1, reg_mvfr2),
};
#undef SLOT

// ---- capabilities ----

// The running CPU's own register, as a local-scope match reads it.
u64 read_local_reg(u32 sys_id)
{
	// The cache type register goes through the effective read, because a CPU may leave the IDC bit
	// clear although its cache levels imply it; a raw read would then find the capability missing.
	return sys_id == SYS_CTR_EL0 ? read_cpuid_effective_cachetype() : read_cpu_id_reg(sys_id);
}

u64 read_scoped_reg(u32 sys_id, int scope)
{
	// System scope answers for all CPUs merged so far, any other scope for the CPU running this
	// code, which therefore must not migrate during the match.
	return scope == SCOPE_SYSTEM ? read_sanitised_ftr_reg(sys_id) : read_local_reg(sys_id);
}

bool has_cpuid_feature(const struct arm64_cpu_capabilities *entry, int scope)
{
	u64 val = read_scoped_reg(entry->sys_reg, scope);
	// The sign decides what absent means: with a signed field, 0xf is -1 and fails a minimum of 0,
	// while as unsigned 15 it would pass.
	return extract_field(val, entry->field_pos, 4, entry->sign) >= (s64)entry->min_field_value;
}

bool has_useable_pan_not_uao(const struct arm64_cpu_capabilities *, int)
{
	// Reads decisions instead of registers, so both capabilities must be settled first.
	// cpucap_detect() walks in ascending number, which means they are visible here only if set in
	// an earlier pass or numbered lower.
	return cpus_have_cap(ARM64_HAS_PAN) && !cpus_have_cap(ARM64_HAS_UAO);
}

bool has_no_fpsimd(const struct arm64_cpu_capabilities *, int)
{
	return extract_field(read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1), 16, 4, true) < 0;
}

bool has_cache_idc(const struct arm64_cpu_capabilities *, int scope)
{
	return extract_field(read_scoped_reg(SYS_CTR_EL0, scope), 28, 1, false);
}

bool has_cache_dic(const struct arm64_cpu_capabilities *, int scope)
{
	return extract_field(read_scoped_reg(SYS_CTR_EL0, scope), 29, 1, false);
}

bool has_no_hw_prefetch(const struct arm64_cpu_capabilities *, int)
{
	// The mask drops variant (bits 20 to 23) and revision (bits 0 to 3). Example: 0x431f0a12
	// reduces to 0x430f0a10 with variant 1 and matches; 0x432f0a10 has variant 2 and does not.
	u32 midr = (u32)read_cpu_id_reg(SYS_MIDR_EL1);
	// Cavium ThunderX pass 1.x: variant 0 or 1, any revision.
	return (midr & 0xff0ffff0) == 0x430f0a10 && ((midr >> 20) & 0xf) <= 1;
}

// Builds a row whose match is a minimum on one 4-bit ID field. Set sign for fields where 0xf means
// absent; the default treats them as unsigned.
constexpr arm64_cpu_capabilities id_cap(const char *desc, u16 cap, u16 type, u32 reg, u8 pos, u8 min,
					bool sign = false)
{
	arm64_cpu_capabilities c = cpucap_rows::fn_cap(desc, cap, type, has_cpuid_feature);
	c.sys_reg = reg;
	c.field_pos = pos;
	c.min_field_value = min;
	c.hwcap_type = 0;
	c.sign = sign;
	c.hwcap = 0;
	return c;
}

using namespace cpucap_rows;

constexpr u16 SYSF = ARM64_CPUCAP_SYSTEM_FEATURE;

bool gic_cpuif_reported;

// The ID field alone is not enough: a higher exception level may keep the system registers from
// being used, so the CPU is asked as well.
bool has_useable_gicv3_cpuif(const struct arm64_cpu_capabilities *entry, int scope)
{
	if (!has_cpuid_feature(entry, scope))
		return false;
	if (cpu_gic_sysreg_usable())
		return true;
	// The match can run again for each CPU that comes up, so the flag limits the warning to one.
	if (!gic_cpuif_reported) {
		gic_cpuif_reported = true;
		pr_warn("%s present but disabled by higher exception level\n", entry->desc);
	}
	return false;
}

bool runs_at_el2(const struct arm64_cpu_capabilities *, int)
{
	return cpu_runs_at_el2();
}

// Every CPU takes the activity-monitor and dirty-bit entries; their enable steps look at the
// CPU itself, since only some CPUs of a system may have the unit.
bool runs_on_every_cpu(const struct arm64_cpu_capabilities *, int)
{
	return true;
}

bool hw_dbm_reported;

// Cortex-A55 reports the dirty-bit unit but must not use it.
bool cpu_can_use_dbm()
{
	// Both registers are read from the CPU itself and not from the merged copy, so one CPU without
	// the unit does not keep the others from using theirs.
	u32 midr = (u32)read_cpu_id_reg(SYS_MIDR_EL1);
	return extract_field(read_cpu_id_reg(SYS_ID_AA64MMFR1_EL1), 0, 4, false) >= 2 &&
	       !midr_is_cpu_model_range(midr, MIDR_CORTEX_A55, 0, MIDR_REVISION_MASK);
}

// True even on CPUs without the unit, so that the capability is set and its enable step gets to
// run on each CPU; cpu_enable_dbm_if_usable() then decides locally. Returning the real answer here
// would tie the outcome to the CPU that was asked.
bool has_hw_dbm(const struct arm64_cpu_capabilities *, int)
{
	if (cpu_can_use_dbm() && !hw_dbm_reported) {
		hw_dbm_reported = true;
		pr_info("detected: Hardware dirty bit management\n");
	}
	return true;
}

// Collects the CPUs that have the unit in amu_cpu_mask. It relies on running on the CPU concerned,
// for the register read as well as for the CPU number.
void cpu_amu_enable(const struct arm64_cpu_capabilities *)
{
	if (extract_field(read_cpu_id_reg(SYS_ID_AA64PFR0_EL1), 44, 4, false) >= 1) {
		pr_info("detected CPU%d: Activity Monitors Unit (AMU)\n", smp_processor_id());
		cpumask_set_cpu(smp_processor_id(), &amu_cpu_mask);
	}
}

void cpu_enable_dbm_if_usable(const struct arm64_cpu_capabilities *cap)
{
	if (cpu_can_use_dbm())
		cpu_enable_hw_dbm(cap);
}

// Speculative loads of kernel memory from user space (Meltdown): the CPUs known immune, and
// any that says so itself (CSV3).
constexpr u32 meltdown_safe_models[] = {
	MIDR_CORTEX_A35, MIDR_CORTEX_A53,     MIDR_CORTEX_A55,	   MIDR_CORTEX_A57,	    MIDR_CORTEX_A72,
	MIDR_CORTEX_A73, MIDR_BRCM_VULCAN,    MIDR_HISI_TSV110,	   MIDR_CAVIUM_THUNDERX2,
};

// Works from the snapshot, so it covers a CPU at registration, independently of whether the
// isolation match ever runs there.
void note_meltdown_safety(const struct cpuinfo_arm64 *info)
{
	// Variant and revision are masked off: immunity is a property of the model.
	u32 model = info->reg_midr & MIDR_CPU_MODEL_MASK;
	for (u32 safe : meltdown_safe_models)
		if (model == safe)
			return;
	if ((info->reg_id_aa64pfr0 >> 60) & 0xf)
		return;
	meltdown_unsafe_seen = true;
}

// Kernel page-table isolation: the kernel is unmapped while user code runs when this CPU
// could leak it by speculation, unless the command line, the Cavium erratum, a randomised
// base or "mitigations=off" decided otherwise.
bool unmap_kernel_at_el0(const struct arm64_cpu_capabilities *, int)
{
	u32 model = (u32)read_cpu_id_reg(SYS_MIDR_EL1) & MIDR_CPU_MODEL_MASK;
	bool meltdown_safe = false;
	for (u32 safe : meltdown_safe_models)
		if (model == safe)
			meltdown_safe = true;
	if (extract_field(read_cpu_id_reg(SYS_ID_AA64PFR0_EL1), 60, 4, false) >= 1)
		meltdown_safe = true;
	// Recorded before the overrides below, so the vulnerability report stays truthful even when
	// isolation is forced off.
	if (!meltdown_safe)
		meltdown_unsafe_seen = true;

	// The order below is the priority. The Cavium erratum overrides even "kpti=on"; the base and
	// "mitigations=off" act only while nothing is forced. Example: displaced kernel, no option,
	// "mitigations=off": the base sets kpti_forced to 1, the next test is skipped and isolation is
	// on, even on an immune CPU.
	const char *str = "kpti command line option";
	if (cpus_have_cap(ARM64_WORKAROUND_CAVIUM_27456)) {
		str = "ARM64_WORKAROUND_CAVIUM_27456";
		kpti_forced = -1;
	}
	// A randomised base is only worth keeping secret from user space if the kernel is not
	// there to be probed.
	if (kernel_image_displaced() && !kpti_forced) {
		str = "KASLR";
		kpti_forced = 1;
	}
	if (cpu_mitigations_off() && !kpti_forced) {
		str = "mitigations=off";
		kpti_forced = -1;
	}
	if (kpti_forced) {
		// kpti_forced keeps its value across calls, so later CPUs take this branch too; the flag
		// keeps the message to one.
		if (!kpti_reported) {
			kpti_reported = true;
			pr_info("kernel page table isolation forced %s by %s\n", kpti_forced > 0 ? "ON" : "OFF", str);
		}
		return kpti_forced > 0;
	}
	return !meltdown_safe;
}

// Forced write-back lets a hypervisor skip cleaning guest pages to the point of
// unification, which is sound only where no level of cache lies before it.
void cpu_has_fwb(const struct arm64_cpu_capabilities *)
{
	// LoUU sits in bits 27 to 29 and LoUIS in bits 21 to 23; a non-zero level in either means
	// there is a cache before the point of unification.
	u64 clidr = read_cpu_id_reg(SYS_CLIDR_EL1);
	WARN_ON(((clidr >> 27) & 7) || ((clidr >> 21) & 7)); // LoUU, LoUIS
}

} // namespace

// The empty row at the end has a null matches pointer, and that is what stops the walk in
// init_cpu_hwcaps_indirect_list(). The type of a row carries both the scope it is decided in and
// what a late CPU may lack or add. A row without a description is detected silently.
constexpr struct arm64_cpu_capabilities arm64_features[] = {
	with_match(id_cap("GIC system register CPU interface", ARM64_HAS_SYSREG_GIC_CPUIF,
			  ARM64_CPUCAP_STRICT_BOOT_CPU_FEATURE, SYS_ID_AA64PFR0_EL1, 24, 1),
		   has_useable_gicv3_cpuif),
	with_enable(id_cap("Privileged Access Never", ARM64_HAS_PAN, SYSF, SYS_ID_AA64MMFR1_EL1, 20, 1),
		    HW_ENABLE(cpu_enable_pan)),
	id_cap("LSE atomic instructions", ARM64_HAS_LSE_ATOMICS, SYSF, SYS_ID_AA64ISAR0_EL1, 20, 2),
	fn_cap("Software prefetching using PRFM", ARM64_HAS_NO_HW_PREFETCH, ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE,
	       has_no_hw_prefetch),
	id_cap("User Access Override", ARM64_HAS_UAO, SYSF, SYS_ID_AA64MMFR2_EL1, 4, 1),
	fn_cap(nullptr, ARM64_ALT_PAN_NOT_UAO, SYSF, has_useable_pan_not_uao),
	with_enable(fn_cap("Virtualization Host Extensions", ARM64_HAS_VIRT_HOST_EXTN,
			   ARM64_CPUCAP_STRICT_BOOT_CPU_FEATURE, runs_at_el2),
		    HW_ENABLE(cpu_copy_el2regs)),
	id_cap("32-bit EL0 Support", ARM64_HAS_32BIT_EL0, SYSF, SYS_ID_AA64PFR0_EL1, 0, 2),
	with_enable(fn_cap("Kernel page table isolation (KPTI)", ARM64_UNMAP_KERNEL_AT_EL0,
			   ARM64_CPUCAP_LOCAL_CPU_ERRATUM, unmap_kernel_at_el0),
		    HW_ENABLE(kpti_install_ng_mappings)),
	fn_cap(nullptr, ARM64_HAS_NO_FPSIMD, ARM64_CPUCAP_BOOT_RESTRICTED_CPU_LOCAL_FEATURE, has_no_fpsimd),
	id_cap("Scalable Vector Extension", ARM64_SVE, SYSF, SYS_ID_AA64PFR0_EL1, 32, 1),
	with_enable(id_cap("RAS Extension Support", ARM64_HAS_RAS_EXTN, SYSF, SYS_ID_AA64PFR0_EL1, 28, 1),
		    HW_ENABLE(cpu_clear_disr)),
	with_enable(fn_cap(nullptr, ARM64_HAS_AMU_EXTN, ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE, runs_on_every_cpu),
		    HW_ENABLE(cpu_amu_enable)),
	with_enable(fn_cap("Data cache clean to the PoU not required for I/D coherence", ARM64_HAS_CACHE_IDC, SYSF,
			   has_cache_idc),
		    HW_ENABLE(cpu_emulate_effective_ctr)),
	fn_cap("Instruction cache invalidation not required for I/D coherence", ARM64_HAS_CACHE_DIC, SYSF,
	       has_cache_dic),
	with_enable(id_cap("Stage-2 Force Write-Back", ARM64_HAS_STAGE2_FWB, SYSF, SYS_ID_AA64MMFR2_EL1, 40, 1),
		    cpu_has_fwb),
	with_enable(fn_cap(nullptr, ARM64_HW_DBM, ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE, has_hw_dbm),
		    HW_ENABLE(cpu_enable_dbm_if_usable)),
	id_cap("CRC32 instructions", ARM64_HAS_CRC32, SYSF, SYS_ID_AA64ISAR0_EL1, 16, 1),
	with_enable(id_cap("Speculative Store Bypassing Safe (SSBS)", ARM64_SSBS, ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE,
			   SYS_ID_AA64PFR1_EL1, 4, 1),
		    HW_ENABLE(cpu_enable_ssbs)),
	id_cap("Common not Private translations", ARM64_HAS_CNP, SYSF, SYS_ID_AA64MMFR2_EL1, 0, 1),
	id_cap("Speculation barrier (SB)", ARM64_HAS_SB, SYSF, SYS_ID_AA64ISAR1_EL1, 36, 1),
	with_enable(id_cap("Address authentication (architected algorithm)", ARM64_HAS_ADDRESS_AUTH_ARCH, SYSF,
			   SYS_ID_AA64ISAR1_EL1, 4, 1),
		    HW_ENABLE(cpu_enable_address_auth)),
	with_enable(id_cap("Address authentication (IMP DEF algorithm)", ARM64_HAS_ADDRESS_AUTH_IMP_DEF, SYSF,
			   SYS_ID_AA64ISAR1_EL1, 8, 1),
		    HW_ENABLE(cpu_enable_address_auth)),
	id_cap("Generic authentication (architected algorithm)", ARM64_HAS_GENERIC_AUTH_ARCH, SYSF,
	       SYS_ID_AA64ISAR1_EL1, 24, 1),
	id_cap("Generic authentication (IMP DEF algorithm)", ARM64_HAS_GENERIC_AUTH_IMP_DEF, SYSF,
	       SYS_ID_AA64ISAR1_EL1, 28, 1),
	{},
};

namespace {

// ---- ELF hwcaps ----

struct hwcap_row {
	const char *name;
	u32 reg;
	// Lowest bit of the 4-bit field in reg.
	u8 pos;
	// Several rows may share a field with different minimums: a value of 2 at bit 4 of ISAR0
	// grants both "aes" and "pmull", a value of 1 just "aes".
	u8 min;
	bool sign;
	// Selects the word that bit belongs to, and with it how bit is encoded.
	u8 type;
	// A bit number for CAP_HWCAP, but a ready mask for the two compat types, since
	// cap_set_elf_hwcap() shifts the one and ORs the others as they are.
	unsigned long bit;
	u32 reg2; // a second field that also grants the bit (pointer authentication), or 0
	u8 pos2;
};
#define HW(name, reg, pos, min, bit) {name, reg, pos, min, false, CAP_HWCAP, bit, 0, 0}
#define HWS(name, reg, pos, min, bit) {name, reg, pos, min, true, CAP_HWCAP, bit, 0, 0}

// "ssbs" asks for 2 where the kernel capability on the same field asks for 1, so a CPU reporting 1
// gives the kernel the feature without promising it to user programs.
constexpr hwcap_row arm64_elf_hwcaps[] = {
	HW("pmull", SYS_ID_AA64ISAR0_EL1, 4, 2, KERNEL_HWCAP_PMULL),
	HW("aes", SYS_ID_AA64ISAR0_EL1, 4, 1, KERNEL_HWCAP_AES),
	HW("sha1", SYS_ID_AA64ISAR0_EL1, 8, 1, KERNEL_HWCAP_SHA1),
	HW("sha2", SYS_ID_AA64ISAR0_EL1, 12, 1, KERNEL_HWCAP_SHA2),
	HW("sha512", SYS_ID_AA64ISAR0_EL1, 12, 2, KERNEL_HWCAP_SHA512),
	HW("crc32", SYS_ID_AA64ISAR0_EL1, 16, 1, KERNEL_HWCAP_CRC32),
	HW("atomics", SYS_ID_AA64ISAR0_EL1, 20, 2, KERNEL_HWCAP_ATOMICS),
	HW("asimdrdm", SYS_ID_AA64ISAR0_EL1, 28, 1, KERNEL_HWCAP_ASIMDRDM),
	HW("sha3", SYS_ID_AA64ISAR0_EL1, 32, 1, KERNEL_HWCAP_SHA3),
	HW("sm3", SYS_ID_AA64ISAR0_EL1, 36, 1, KERNEL_HWCAP_SM3),
	HW("sm4", SYS_ID_AA64ISAR0_EL1, 40, 1, KERNEL_HWCAP_SM4),
	HW("asimddp", SYS_ID_AA64ISAR0_EL1, 44, 1, KERNEL_HWCAP_ASIMDDP),
	HW("asimdfhm", SYS_ID_AA64ISAR0_EL1, 48, 1, KERNEL_HWCAP_ASIMDFHM),
	HW("flagm", SYS_ID_AA64ISAR0_EL1, 52, 1, KERNEL_HWCAP_FLAGM),
	HW("flagm2", SYS_ID_AA64ISAR0_EL1, 52, 2, KERNEL_HWCAP_FLAGM2),
	HWS("fp", SYS_ID_AA64PFR0_EL1, 16, 0, KERNEL_HWCAP_FP),
	HWS("fphp", SYS_ID_AA64PFR0_EL1, 16, 1, KERNEL_HWCAP_FPHP),
	HWS("asimd", SYS_ID_AA64PFR0_EL1, 20, 0, KERNEL_HWCAP_ASIMD),
	HWS("asimdhp", SYS_ID_AA64PFR0_EL1, 20, 1, KERNEL_HWCAP_ASIMDHP),
	HWS("dit", SYS_ID_AA64PFR0_EL1, 48, 1, KERNEL_HWCAP_DIT),
	HW("dcpop", SYS_ID_AA64ISAR1_EL1, 0, 1, KERNEL_HWCAP_DCPOP),
	HW("dcpodp", SYS_ID_AA64ISAR1_EL1, 0, 2, KERNEL_HWCAP_DCPODP),
	HW("jscvt", SYS_ID_AA64ISAR1_EL1, 12, 1, KERNEL_HWCAP_JSCVT),
	HW("fcma", SYS_ID_AA64ISAR1_EL1, 16, 1, KERNEL_HWCAP_FCMA),
	HW("lrcpc", SYS_ID_AA64ISAR1_EL1, 20, 1, KERNEL_HWCAP_LRCPC),
	HW("ilrcpc", SYS_ID_AA64ISAR1_EL1, 20, 2, KERNEL_HWCAP_ILRCPC),
	HW("frint", SYS_ID_AA64ISAR1_EL1, 32, 1, KERNEL_HWCAP_FRINT),
	HW("sb", SYS_ID_AA64ISAR1_EL1, 36, 1, KERNEL_HWCAP_SB),
	HW("uscat", SYS_ID_AA64MMFR2_EL1, 32, 1, KERNEL_HWCAP_USCAT),
	HW("sve", SYS_ID_AA64PFR0_EL1, 32, 1, KERNEL_HWCAP_SVE),
	HW("sve2", SYS_ID_AA64ZFR0_EL1, 0, 1, KERNEL_HWCAP_SVE2),
	HW("sveaes", SYS_ID_AA64ZFR0_EL1, 4, 1, KERNEL_HWCAP_SVEAES),
	HW("svepmull", SYS_ID_AA64ZFR0_EL1, 4, 2, KERNEL_HWCAP_SVEPMULL),
	HW("svebitperm", SYS_ID_AA64ZFR0_EL1, 16, 1, KERNEL_HWCAP_SVEBITPERM),
	HW("svesha3", SYS_ID_AA64ZFR0_EL1, 32, 1, KERNEL_HWCAP_SVESHA3),
	HW("svesm4", SYS_ID_AA64ZFR0_EL1, 40, 1, KERNEL_HWCAP_SVESM4),
	HW("ssbs", SYS_ID_AA64PFR1_EL1, 4, 2, KERNEL_HWCAP_SSBS),
	{"paca", SYS_ID_AA64ISAR1_EL1, 4, 1, false, CAP_HWCAP, KERNEL_HWCAP_PACA, SYS_ID_AA64ISAR1_EL1, 8},
	{"pacg", SYS_ID_AA64ISAR1_EL1, 24, 1, false, CAP_HWCAP, KERNEL_HWCAP_PACG, SYS_ID_AA64ISAR1_EL1, 28},
};
#undef HW
#undef HWS

#define C1(name, reg, pos, min, bit) {name, reg, pos, min, false, CAP_COMPAT_HWCAP, bit, 0, 0}
#define C2(name, reg, pos, min, bit) {name, reg, pos, min, false, CAP_COMPAT_HWCAP2, bit, 0, 0}
// Used only if the system can run 32-bit code; otherwise these registers are not merged and their
// records say nothing.
constexpr hwcap_row compat_elf_hwcaps[] = {
	// neon wants SIMDSP, SIMDInt and SIMDLS all present: the row reads all three below.
	C1("neon", SYS_MVFR1_EL1, 8, 1, COMPAT_HWCAP_NEON),
	C1("vfpv4", SYS_MVFR1_EL1, 28, 1, COMPAT_HWCAP_VFPV4),
	C1("vfp", SYS_MVFR0_EL1, 8, 2, COMPAT_HWCAP_VFP),
	C1("vfpv3", SYS_MVFR0_EL1, 8, 2, COMPAT_HWCAP_VFPV3),
	C2("pmull", SYS_ID_ISAR5_EL1, 4, 2, COMPAT_HWCAP2_PMULL),
	C2("aes", SYS_ID_ISAR5_EL1, 4, 1, COMPAT_HWCAP2_AES),
	C2("sha1", SYS_ID_ISAR5_EL1, 8, 1, COMPAT_HWCAP2_SHA1),
	C2("sha2", SYS_ID_ISAR5_EL1, 12, 1, COMPAT_HWCAP2_SHA2),
	C2("crc32", SYS_ID_ISAR5_EL1, 16, 1, COMPAT_HWCAP2_CRC32),
};
#undef C1
#undef C2

bool hwcap_matches(const hwcap_row *row, int scope)
{
	u64 val = read_scoped_reg(row->reg, scope);
	// The row's own position and minimum are not used for this bit. Example: 0x11100 has all three
	// fields at 1 and passes; 0x01100 lacks the one at bit 16 and fails.
	if (row->type == CAP_COMPAT_HWCAP && row->bit == COMPAT_HWCAP_NEON)
		return ((val >> 8) & 0xf) && ((val >> 12) & 0xf) && ((val >> 16) & 0xf);
	if (extract_field(val, row->pos, 4, row->sign) >= (s64)row->min)
		return true;
	// Either algorithm grants the bit, but each field is merged on its own: if one CPU has just
	// the first and another just the second, both merged fields are 0 and the system scope does
	// not match.
	return row->reg2 && extract_field(read_scoped_reg(row->reg2, scope), row->pos2, 4, false) >= (s64)row->min;
}

void cap_set_elf_hwcap(const hwcap_row *row)
{
	switch (row->type) {
	case CAP_HWCAP:
		cpu_set_feature((unsigned int)row->bit);
		break;
	case CAP_COMPAT_HWCAP:
		compat_elf_hwcap |= (u32)row->bit;
		break;
	case CAP_COMPAT_HWCAP2:
		compat_elf_hwcap2 |= (u32)row->bit;
		break;
	default:
		BUG();
	}
}

// Mirrors cap_set_elf_hwcap() case by case; a new row type has to be added to both, or it ends in
// BUG().
bool cpus_have_elf_hwcap(const hwcap_row *row)
{
	switch (row->type) {
	case CAP_HWCAP:
		return cpu_have_feature((unsigned int)row->bit);
	case CAP_COMPAT_HWCAP:
		return compat_elf_hwcap & row->bit;
	case CAP_COMPAT_HWCAP2:
		return compat_elf_hwcap2 & row->bit;
	default:
		BUG();
	}
}

// Asks the merged registers, so a program may rely on a bit on whichever CPU it runs.
void setup_elf_hwcaps(const hwcap_row *rows, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (hwcap_matches(&rows[i], SCOPE_SYSTEM))
			cap_set_elf_hwcap(&rows[i]);
}

// ---- detection, enabling, verification ----

void init_cpu_hwcaps_indirect_list()
{
	const struct arm64_cpu_capabilities *const tables[] = {arm64_features, arm64_errata};
	// The feature table goes first and an occupied slot is never replaced, so on a duplicate
	// number the feature row stays and the later one is dropped with a warning.
	for (const struct arm64_cpu_capabilities *table : tables)
		for (const struct arm64_cpu_capabilities *c = table; c->matches; c++)
			if (!WARN_ON(c->capability >= ARM64_NCAPS || cpucap_table[c->capability]))
				cpucap_table[c->capability] = c;
}

int cpucap_default_scope(const struct arm64_cpu_capabilities *cap)
{
	// The type word holds scope and policy bits together; this keeps the scope under which the row
	// is decided at boot.
	return cap->type & SCOPE_ALL;
}

// Decides rows whose scope is in the mask and sets bits without ever clearing one, so it can run
// again for each early CPU. A capability that is already set is not matched again.
void cpucap_detect(u16 scope_mask)
{
	scope_mask &= SCOPE_ALL;
	for (unsigned int i = 0; i < ARM64_NCAPS; i++) {
		const struct arm64_cpu_capabilities *caps = cpucap_table[i];
		if (!caps || !(caps->type & scope_mask) || cpus_have_cap(caps->capability) ||
		    !caps->matches(caps, cpucap_default_scope(caps)))
			continue;
		if (caps->desc)
			pr_info("detected: %s\n", caps->desc);
		if (caps->capability >= ARM64_NCAPS) {
			pr_warn("Attempt to set an illegal CPU capability (%d >= %d)\n", caps->capability, ARM64_NCAPS);
			continue;
		}
		__set_bit(caps->capability, cpu_hwcaps);
		// Both tests are needed: a local row found in the combined boot pass must not count as a
		// boot decision.
		if ((scope_mask & SCOPE_BOOT_CPU) && (caps->type & SCOPE_BOOT_CPU))
			set_bit(caps->capability, boot_capabilities);
	}
}

// Runs on each online CPU from stop_machine. The scope filter is needed because cpu_hwcaps also
// holds boot-scope capabilities, whose enable steps already ran on the boot CPU.
int cpu_enable_non_boot_scope_capabilities(void *)
{
	unsigned int i;
	for_each_set_bit(i, cpu_hwcaps, ARM64_NCAPS) {
		const struct arm64_cpu_capabilities *cap = cpucap_table[i];
		if (WARN_ON(!cap))
			continue;
		if (!(cap->type & (SCOPE_LOCAL_CPU | SCOPE_SYSTEM)))
			continue;
		if (cap->cpu_enable)
			cap->cpu_enable(cap);
	}
	return 0;
}

// Boot scope runs the enable steps right here on the calling CPU. Other scopes first just look
// whether there is any step to run, so that the machine is stopped once for all of them or not at
// all. The caller must hold the CPU hotplug lock in that second case.
void cpucap_enable(u16 scope_mask)
{
	scope_mask &= SCOPE_ALL;
	bool boot_scope = scope_mask & SCOPE_BOOT_CPU;
	bool any_enable = false;
	for (unsigned int i = 0; i < ARM64_NCAPS; i++) {
		const struct arm64_cpu_capabilities *caps = cpucap_table[i];
		if (!caps || !(caps->type & scope_mask) || !cpus_have_cap(i))
			continue;
		if (caps->cpu_enable) {
			any_enable = true;
			if (boot_scope)
				caps->cpu_enable(caps);
		}
	}
	// Every online CPU runs its enable steps with nothing else running, so that steps that
	// change PSTATE bits find them where they left them.
	if (!boot_scope && any_enable)
		stop_machine_cpuslocked(cpu_enable_non_boot_scope_capabilities, nullptr, cpu_online_mask);
}

// Compares the running CPU with decisions already taken. System has it and the CPU lacks it:
// refused unless the type makes it optional for late CPUs. CPU has it and the system does not:
// refused unless the type permits it, as with an erratum whose workaround was never applied. The
// first conflict ends the check.
bool cpucap_verify_local(u16 scope_mask)
{
	for (unsigned int i = 0; i < ARM64_NCAPS; i++) {
		const struct arm64_cpu_capabilities *caps = cpucap_table[i];
		if (!caps || !(caps->type & scope_mask))
			continue;
		// Local scope is forced here even for system-wide rows, since the question is about this
		// CPU and not about the merged registers.
		bool cpu_has = caps->matches(caps, SCOPE_LOCAL_CPU);
		bool system_has = cpus_have_cap(caps->capability);
		if (system_has) {
			if (!cpu_has && !(caps->type & ARM64_CPUCAP_OPTIONAL_FOR_LATE_CPU))
				goto conflict;
			if (cpu_has && caps->cpu_enable)
				caps->cpu_enable(caps);
		} else if (cpu_has && !(caps->type & ARM64_CPUCAP_PERMITTED_FOR_LATE_CPU)) {
			goto conflict;
		}
		continue;
	conflict:
		pr_crit("CPU%d: Detected conflict for capability %d (%s), System: %d, CPU: %d\n",
			smp_processor_id(), caps->capability, caps->desc ? caps->desc : "", system_has, cpu_has);
		return false;
	}
	return true;
}

// One-sided on purpose: a bit already promised to programs must hold on this CPU, while extra
// features are harmless because they were never advertised.
bool verify_local_elf_hwcaps(const hwcap_row *rows, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (cpus_have_elf_hwcap(&rows[i]) && !hwcap_matches(&rows[i], SCOPE_LOCAL_CPU)) {
			pr_crit("CPU%d: missing HWCAP: %s\n", smp_processor_id(), rows[i].name);
			return false;
		}
	}
	return true;
}

} // namespace

// Filled and merged like the other records, but under its own external name.
struct arm64_ftr_reg arm64_ftr_reg_ctrel0;
// The variation is reported once per boot, however many CPUs differ.
bool ftr_variation_reported;

struct arm64_ftr_reg *get_arm64_ftr_reg(u32 sys_id)
{
	// Makes the look-up work however early it is called, even before init_cpu_features().
	ftr_regs_prepare();
	const struct __ftr_reg_entry *ret = (const struct __ftr_reg_entry *)bsearch(
		(const void *)(unsigned long)sys_id, arm64_ftr_regs, NR_FTR_REGS, sizeof(arm64_ftr_regs[0]),
		search_cmp_ftr_reg);
	// Null means no record is kept. read_sanitised_ftr_reg() treats that as a fatal mistake,
	// emulate_id_reg() as a register reading zero.
	return ret ? ret->reg : nullptr;
}

u64 read_sanitised_ftr_reg(u32 id)
{
	struct arm64_ftr_reg *regp = get_arm64_ftr_reg(id);
	BUG_ON(!regp);
	// Reflects the CPUs merged so far, so an answer taken before the last CPU is up can still
	// change.
	return regp->sys_val;
}

bool cpus_have_cap(unsigned int num)
{
	// The range test comes first, so an out-of-range number gives false and never reads past the
	// bitmap.
	return num < ARM64_NCAPS && test_bit(num, cpu_hwcaps);
}

bool cpucap_this_cpu_matches(unsigned int num)
{
	// The answer is about one CPU: a caller that may move to another has no use for it.
	if (WARN_ON(preemptible()))
		return false;
	if (num >= ARM64_NCAPS || !cpucap_table[num])
		return false;
	const struct arm64_cpu_capabilities *cap = cpucap_table[num];
	return cap->matches(cap, SCOPE_LOCAL_CPU);
}

// Returns the CPU's cache type with IDC, bit 28, set where the cache hierarchy implies it, even
// though the hardware left it clear.
u64 read_cpuid_effective_cachetype(void)
{
	u64 ctr = read_cpu_id_reg(SYS_CTR_EL0);
	if (!(ctr & (1ULL << 28))) {
		u64 clidr = read_cpu_id_reg(SYS_CLIDR_EL1);
		u64 loc = (clidr >> 24) & 7, louis = (clidr >> 21) & 7, louu = (clidr >> 27) & 7;
		// No cleaning is needed if there is no level before the point of coherence, or if both
		// unification levels are 0. Example: loc 2, louis 0, louu 0 sets the bit; loc 2, louis 1,
		// louu 0 leaves it clear.
		if (!loc || (!louis && !louu))
			ctr |= 1ULL << 28;
	}
	return ctr;
}

void init_cpu_features(struct cpuinfo_arm64 *info)
{
	note_meltdown_safety(info);
	ftr_regs_prepare();
	sort_ftr_regs_check();
	for (const reg_slot &s : aa64_slots)
		ftr_reg_init(s.sys_id, s.get(info));
	// Without 32-bit EL0 on the boot CPU these records keep their zero state;
	// update_cpu_features() then skips them too, because the merged field can no longer be 2.
	if (id_aa64pfr0_32bit_el0(info->reg_id_aa64pfr0))
		for (const reg_slot &s : aa32_slots)
			ftr_reg_init(s.sys_id, s.get(info));
	// The vector-length map of SVE CPUs comes with the SVE register state.
	if (extract_field(info->reg_id_aa64pfr0, 32, 4, false)) {
		ftr_reg_init(SYS_ZCR_EL1, info->reg_zcr);
		sve_init_vq_map();
	}

	// The table must be filled before the first detection, and the records above before any match
	// reads them.
	init_cpu_hwcaps_indirect_list();
	// Local rows are detected already, but their enable steps wait for setup_cpu_features();
	// boot-scope ones are enabled at once, before other CPUs are measured against them.
	cpucap_detect(SCOPE_BOOT_CPU | SCOPE_LOCAL_CPU);
	cpucap_enable(SCOPE_BOOT_CPU);
}

void update_cpu_features(int cpu, struct cpuinfo_arm64 *info, struct cpuinfo_arm64 *boot)
{
	// Collects the result of each register instead of stopping at the first, so that the whole
	// record is merged and each differing register gets its own warning.
	int taint = 0;
	note_meltdown_safety(info);

	for (const reg_slot &s : aa64_slots)
		taint |= ftr_reg_check_update(s.sys_id, cpu, s.get(info), s.get(boot));
	// The loop above has already merged this CPU's PFR0, so the first test covers the earlier CPUs
	// and the second this one. Merging zeros from a CPU without 32-bit support would wrongly wipe
	// out the features.
	if (id_aa64pfr0_32bit_el0(read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1)) &&
	    id_aa64pfr0_32bit_el0(info->reg_id_aa64pfr0))
		for (const reg_slot &s : aa32_slots)
			taint |= ftr_reg_check_update(s.sys_id, cpu, s.get(info), s.get(boot));
	if (extract_field(info->reg_id_aa64pfr0, 32, 4, false)) {
		taint |= ftr_reg_check_update(SYS_ZCR_EL1, cpu, info->reg_zcr, boot->reg_zcr);
		// Once the lengths are settled, a CPU that comes later is checked against them.
		if (!caps_finalised)
			sve_update_vq_map();
	}

	if (taint) {
		if (!ftr_variation_reported) {
			ftr_variation_reported = true;
			pr_warn("Unsupported CPU feature variation detected.\n");
		}
		add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
	}
}

void setup_cpu_features(void)
{
	cpucap_detect(SCOPE_SYSTEM);
	// A CPU that comes up while the decisions are applied would miss both the enable pass
	// (it was not online for it) and the late check (the decisions were not final yet):
	// CPUs stay as they are until both are done.
	cpus_read_lock();
	// Local and system capabilities share one pass, so the online CPUs are stopped at most once.
	cpucap_enable(SCOPE_ALL & ~SCOPE_BOOT_CPU);

	// Has no row in the table, since it rests on no ID field: it tells programs that their ID
	// register reads are emulated.
	cpu_set_feature(KERNEL_HWCAP_CPUID);
	setup_elf_hwcaps(arm64_elf_hwcaps, sizeof(arm64_elf_hwcaps) / sizeof(arm64_elf_hwcaps[0]));
	if (cpus_have_cap(ARM64_HAS_32BIT_EL0))
		setup_elf_hwcaps(compat_elf_hwcaps, sizeof(compat_elf_hwcaps) / sizeof(compat_elf_hwcaps[0]));
	// Has to follow the table pass, which would set the bit again. Clearing it also exempts late
	// CPUs from the check for it, as only set bits are compared.
	if (cpus_have_cap(ARM64_WORKAROUND_1742098))
		compat_elf_hwcap2 &= ~COMPAT_HWCAP2_AES;

	arm64_const_caps_ready = true;

	if (!cpus_have_cap(ARM64_HAS_PAN))
		pr_info("emulated: Privileged Access Never (PAN) using TTBR0_EL1 switching\n");
	// From here on check_local_cpu_capabilities() compares CPUs instead of collecting from them,
	// so this must come after the last decision and before the lock is released.
	caps_finalised = true;
	cpus_read_unlock();
	sve_setup();

	// Looks at the running CPU's register, where 0 in bits 24 to 27 means that no granule is
	// given.
	if (!((read_cpu_id_reg(SYS_CTR_EL0) >> 24) & 0xf))
		pr_warn("No Cache Writeback Granule information, assuming %d\n", 128);
}

// buf must have room for 4096 bytes; the length written is returned. Immunity is tested first, so
// a system with isolation forced on by a displaced kernel still reports that it is not affected.
ssize_t cpu_show_meltdown(char *buf)
{
	if (!meltdown_unsafe_seen)
		return snprintf(buf, 4096, "Not affected\n");
	if (cpus_have_cap(ARM64_UNMAP_KERNEL_AT_EL0))
		return snprintf(buf, 4096, "Mitigation: PTI\n");
	return snprintf(buf, 4096, "Vulnerable\n");
}

// 0 leaves the choice to the CPU, 1 forces isolation on and -1 forces it off. Set by the command
// line or by unmap_kernel_at_el0(), and then kept for later CPUs.
int kpti_forced;
bool kpti_reported;
bool arm64_use_ng_mappings;

// Non-global kernel mappings while isolation is on; a randomised base makes them non-global
// from its first tables on, since isolation will follow it, except on CPUs whose TLB cannot
// hold non-global kernel entries safely (Cavium erratum 27456): by their MIDR until the
// capabilities are final, by the capability afterwards.
bool arm64_kernel_use_ng_mappings(void)
{
	// The decision itself comes first; the displaced base below is just a forecast for the time
	// before the capability is set.
	if (cpus_have_cap(ARM64_UNMAP_KERNEL_AT_EL0))
		return true;
	if (!kernel_image_displaced())
		return false;
	if (caps_finalised)
		return !cpus_have_cap(ARM64_WORKAROUND_CAVIUM_27456);
	return !cpu_has_cavium_27456_midr();
}

// "kpti=": a boolean; anything else is refused and changes nothing.
int __init parse_kpti(char *str)
{
	bool enabled;
	// A null string and an unreadable one both end here, before kpti_forced is touched.
	if (!str || kstrtobool(str, &enabled))
		return -EINVAL;
	kpti_forced = enabled ? 1 : -1;
	return 0;
}
early_param("kpti", parse_kpti);

// The full check for a CPU that arrives after the set is closed. The return value is the only
// outcome; the caller must keep a CPU that fails from running.
int verify_local_cpu_capabilities(void)
{
	// Boot scope is left out, as check_local_cpu_capabilities() has tested it just before.
	if (!cpucap_verify_local(SCOPE_ALL & ~SCOPE_BOOT_CPU))
		return -EINVAL;
	if (system_supports_sve()) {
		// The SVE capability's enable step (EL1 access), which the probe needs.
		sve_kernel_enable(nullptr);
		if (sve_verify_vq_map())
			return -EINVAL;
	}
	if (!verify_local_elf_hwcaps(arm64_elf_hwcaps, sizeof(arm64_elf_hwcaps) / sizeof(arm64_elf_hwcaps[0])))
		return -EINVAL;
	if (cpus_have_cap(ARM64_HAS_32BIT_EL0) &&
	    !verify_local_elf_hwcaps(compat_elf_hwcaps, sizeof(compat_elf_hwcaps) / sizeof(compat_elf_hwcaps[0])))
		return -EINVAL;
	return 0;
}

int check_local_cpu_capabilities(void)
{
	// The boot CPU's decisions bind every CPU: code was already chosen for them.
	if (!cpucap_verify_local(SCOPE_BOOT_CPU))
		return -EINVAL;
	// Before the set is closed, a new CPU may still add local capabilities such as errata; the
	// system-wide ones wait until setup_cpu_features() decides them from the merged registers.
	if (!caps_finalised) {
		cpucap_detect(SCOPE_LOCAL_CPU);
		return 0;
	}
	return verify_local_cpu_capabilities();
}

// A bit past the word would be a shift by 64 or more, which the language leaves undefined
// and the hardware turns into some other bit: warn and leave the word as it is.
void cpu_set_feature(unsigned int num)
{
	if (WARN_ON(num >= 64))
		return;
	elf_hwcap_bits |= 1ULL << num;
}

bool cpu_have_feature(unsigned int num)
{
	if (WARN_ON(num >= 64))
		return false;
	return (elf_hwcap_bits >> num) & 1;
}

unsigned long cpu_get_elf_hwcap(void)
{
	// Bits 0 to 31. The upper half comes from cpu_get_elf_hwcap2(), where bit 32 of the word
	// appears as bit 0.
	return (u32)elf_hwcap_bits;
}

unsigned long cpu_get_elf_hwcap2(void)
{
	return (u32)(elf_hwcap_bits >> 32);
}

// ---- user reads of the ID registers ----

namespace {

// Combines merged visible fields with fixed safe values for hidden ones. The two parts never
// overlap, since ftr_reg_init() puts each field in one or the other. It cannot fail.
int emulate_id_reg(u32 id, u64 *valp)
{
	struct arm64_ftr_reg *regp = get_arm64_ftr_reg(id);
	// Registers of the ID space we keep no record of are reserved and read as zero.
	if (!regp) {
		*valp = 0;
		return 0;
	}
	*valp = (regp->sys_val & regp->user_mask) | regp->user_val;
	return 0;
}

int emulate_sys_reg(u32 id, u64 *valp)
{
	// Limits emulation to the ID space at Op0 3, Op1 0, CRn 0; any other system register is
	// refused and *valp is left unset.
	if (sys_reg_Op0(id) != 3 || sys_reg_Op1(id) != 0 || sys_reg_CRn(id) != 0)
		return -EINVAL;
	u32 crm = sys_reg_CRm(id);
	if (crm == 0) {
		switch (id) {
		case SYS_MIDR_EL1:
			*valp = read_cpu_id_reg(SYS_MIDR_EL1);
			return 0;
		case SYS_MPIDR_EL1:
			// Which CPU a thread runs on is no business of the thread: only the RES1 bit.
			*valp = 0x80000000ULL;
			return 0;
		case SYS_REVIDR_EL1:
			*valp = 0;
			return 0;
		default:
			return -EINVAL;
		}
	}
	// CRm 1 to 3, the 32-bit ID registers, falls through to the error although records exist for
	// some of them: user space gets the 64-bit ones only.
	if (crm >= 4 && crm <= 7)
		return emulate_id_reg(id, valp);
	return -EINVAL;
}

} // namespace

// On refusal neither the registers nor the program counter change, and the error is passed on for
// the caller to deal with.
int do_emulate_mrs(struct pt_regs *regs, u32 sys_reg, u32 rt)
{
	u64 val;
	int rc = emulate_sys_reg(sys_reg, &val);
	if (rc)
		return rc;
	// Register number 31 means the zero register here, so the value is dropped; storing it would
	// write to an array slot that is not a general register.
	if (rt != 31)
		regs->regs[rt] = val;
	// Moves past the emulated instruction, four bytes long as all A64 instructions are; otherwise
	// the thread would trap on it forever.
	arm64_skip_faulting_instruction(regs, 4);
	return 0;
}

// ---- the panic report ----

namespace {

// Prints the capability bitmap with a panic, so the report shows which alternatives and
// workarounds were active. Returning 0 lets the remaining notifiers run.
int dump_cpu_hwcaps(struct notifier_block *, unsigned long, void *)
{
	pr_emerg("0x%*pb\n", ARM64_NCAPS, cpu_hwcaps);
	return 0;
}

// Linked into the panic chain by address, so it has to exist for as long as the kernel runs;
// static storage provides that.
struct notifier_block cpu_hwcaps_notifier = {.notifier_call = dump_cpu_hwcaps};

int register_cpu_hwcaps_dumper(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &cpu_hwcaps_notifier);
	return 0;
}
device_initcall(register_cpu_hwcaps_dumper);

} // namespace
