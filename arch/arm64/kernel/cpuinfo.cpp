// CPU identification: each CPU's snapshot of its ID registers as it comes up, the
// instruction-cache policy the cache maintenance follows, and the text of the "cpuinfo" file.
#include <asm/cachetype.h>
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <uapi/ombri/personality.h>
#include <ombri/bitops.h>
#include <ombri/cpuinfo.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/jiffies.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/smp.h>
#include <ombri/sprintf.h>

// Fills one cpuinfo_arm64 record per CPU from its ID registers and later prints from those
// records. cpuinfo_store_boot_cpu must come first: it fills CPU 0's record, copies it to
// boot_cpu_snapshot and starts the feature code from that copy. cpuinfo_store_cpu then records the
// CPU it runs on and passes the record on together with the same copy. Each snapshot also adds to
// the shared __icache_flags. cpuinfo_show formats the stored MIDR of the online CPUs, and the
// seq_file operations present its text as a single record.
DEFINE_PER_CPU(struct cpuinfo_arm64, cpu_data);
struct cpuinfo_arm64 boot_cpu_snapshot;
// Snapshots set bits here and clear none, so a single VPIPT or aliasing CPU decides the policy for
// the whole system.
unsigned long __icache_flags;

namespace {

// Indexed by the two-bit L1Ip field of CTR, so the order is the register's encoding.
const char *const icache_policy_str[4] = {"VPIPT", "RESERVED/UNKNOWN", "VIPT", "PIPT"};

// The index is the hwcap number that cpuinfo_show passes to cpu_have_feature: "fp" is 0 and
// "frint" is 40. A name put in the middle would relabel all that follow it.
const char *const hwcap_str[] = {
	"fp", "asimd", "evtstrm", "aes", "pmull", "sha1", "sha2", "crc32", "atomics", "fphp", "asimdhp",
	"cpuid", "asimdrdm", "jscvt", "fcma", "lrcpc", "dcpop", "sha3", "sm3", "sm4", "asimddp", "sha512",
	"sve", "asimdfhm", "dit", "uscat", "ilrcpc", "flagm", "ssbs", "sb", "paca", "pacg", "dcpodp",
	"sve2", "sveaes", "svepmull", "svebitperm", "svesha3", "svesm4", "flagm2", "frint",
};
// Catches a name added or dropped, but not two names swapped.
static_assert(sizeof(hwcap_str) / sizeof(hwcap_str[0]) == 41);

// The index is the bit in compat_elf_hwcap, from "swp" at bit 0 to "evtstrm" at bit 21; the table
// below does the same for compat_elf_hwcap2.
const char *const compat_hwcap_str[] = {
	"swp", "half", "thumb", "26bit", "fastmult", "fpa", "vfp", "edsp", "java", "iwmmxt", "crunch",
	"thumbee", "neon", "vfpv3", "vfpv3d16", "tls", "vfpv4", "idiva", "idivt", "vfpd32", "lpae",
	"evtstrm",
};
const char *const compat_hwcap2_str[] = {"aes", "pmull", "sha1", "sha2", "crc32"};

// L1Ip is bits 15:14 of CTR: a value ending in 0xc004 gives 3, PIPT, which sets no flag. Needs
// reg_ctr already filled in.
void cpuinfo_detect_icache_policy(struct cpuinfo_arm64 *info, unsigned int cpu)
{
	unsigned int l1ip = (info->reg_ctr >> 14) & 3;
	switch (l1ip) {
	case 3: // PIPT
		break;
	case 0: // VPIPT
		set_bit(ICACHEF_VPIPT, &__icache_flags);
		break;
	default: // VIPT, or a policy we do not know: treat it as aliasing
		set_bit(ICACHEF_ALIASING, &__icache_flags);
		break;
	}
	pr_info("Detected %s I-cache on CPU%d\n", icache_policy_str[l1ip], cpu);
}

// Has to run on the CPU being described, because the ID registers read are those of the executing
// CPU; the cpu argument only labels the log line.
void cpuinfo_snapshot(struct cpuinfo_arm64 *info, unsigned int cpu)
{
	info->reg_cntfrq = (u32)read_cpu_id_reg(SYS_CNTFRQ_EL0);
	info->reg_ctr = (u32)read_cpuid_effective_cachetype();
	info->reg_dczid = (u32)read_cpu_id_reg(SYS_DCZID_EL0);
	info->reg_midr = (u32)read_cpu_id_reg(SYS_MIDR_EL1);
	info->reg_revidr = (u32)read_cpu_id_reg(SYS_REVIDR_EL1);
	info->reg_id_aa64dfr0 = read_cpu_id_reg(SYS_ID_AA64DFR0_EL1);
	info->reg_id_aa64dfr1 = read_cpu_id_reg(SYS_ID_AA64DFR1_EL1);
	info->reg_id_aa64isar0 = read_cpu_id_reg(SYS_ID_AA64ISAR0_EL1);
	info->reg_id_aa64isar1 = read_cpu_id_reg(SYS_ID_AA64ISAR1_EL1);
	info->reg_id_aa64isar2 = read_cpu_id_reg(SYS_ID_AA64ISAR2_EL1);
	info->reg_id_aa64mmfr0 = read_cpu_id_reg(SYS_ID_AA64MMFR0_EL1);
	info->reg_id_aa64mmfr1 = read_cpu_id_reg(SYS_ID_AA64MMFR1_EL1);
	info->reg_id_aa64mmfr2 = read_cpu_id_reg(SYS_ID_AA64MMFR2_EL1);
	info->reg_id_aa64pfr0 = read_cpu_id_reg(SYS_ID_AA64PFR0_EL1);
	info->reg_id_aa64pfr1 = read_cpu_id_reg(SYS_ID_AA64PFR1_EL1);
	info->reg_id_aa64zfr0 = read_cpu_id_reg(SYS_ID_AA64ZFR0_EL1);

	// The AArch32 registers are UNKNOWN on a CPU without AArch32 at EL0.
	if ((info->reg_id_aa64pfr0 & 0xf) == 2) {
		// An EL0 field of 2 means AArch32 runs there beside AArch64. For any other value these
		// fields keep what they held, which is zero in a per-CPU record not yet written.
		info->reg_id_dfr0 = (u32)read_cpu_id_reg(SYS_ID_DFR0_EL1);
		info->reg_id_isar0 = (u32)read_cpu_id_reg(SYS_ID_ISAR0_EL1);
		info->reg_id_isar1 = (u32)read_cpu_id_reg(SYS_ID_ISAR1_EL1);
		info->reg_id_isar2 = (u32)read_cpu_id_reg(SYS_ID_ISAR2_EL1);
		info->reg_id_isar3 = (u32)read_cpu_id_reg(SYS_ID_ISAR3_EL1);
		info->reg_id_isar4 = (u32)read_cpu_id_reg(SYS_ID_ISAR4_EL1);
		info->reg_id_isar5 = (u32)read_cpu_id_reg(SYS_ID_ISAR5_EL1);
		info->reg_id_mmfr0 = (u32)read_cpu_id_reg(SYS_ID_MMFR0_EL1);
		info->reg_id_mmfr1 = (u32)read_cpu_id_reg(SYS_ID_MMFR1_EL1);
		info->reg_id_mmfr2 = (u32)read_cpu_id_reg(SYS_ID_MMFR2_EL1);
		info->reg_id_mmfr3 = (u32)read_cpu_id_reg(SYS_ID_MMFR3_EL1);
		info->reg_id_pfr0 = (u32)read_cpu_id_reg(SYS_ID_PFR0_EL1);
		info->reg_id_pfr1 = (u32)read_cpu_id_reg(SYS_ID_PFR1_EL1);
		info->reg_mvfr0 = (u32)read_cpu_id_reg(SYS_MVFR0_EL1);
		info->reg_mvfr1 = (u32)read_cpu_id_reg(SYS_MVFR1_EL1);
		info->reg_mvfr2 = (u32)read_cpu_id_reg(SYS_MVFR2_EL1);
	}
	// The largest vector length an SVE CPU accepts; reading it opens SVE to EL1 on this CPU.
	info->reg_zcr = ((info->reg_id_aa64pfr0 >> 32) & 0xf) ? read_zcr_features() : 0;
	cpuinfo_detect_icache_policy(info, cpu);
}

} // namespace

struct cpuinfo_arm64 *cpuinfo_of(unsigned int cpu)
{
	return &per_cpu(cpu_data, cpu);
}

void cpuinfo_store_boot_cpu(void)
{
	struct cpuinfo_arm64 *info = cpuinfo_of(0);
	cpuinfo_snapshot(info, 0);
	// A copy, because CPU 0's own record would be rewritten if cpuinfo_store_cpu ran there, while
	// the reference has to stay separate.
	boot_cpu_snapshot = *info;
	init_cpu_features(&boot_cpu_snapshot);
}

// The caller must not migrate: the record is chosen by the current CPU number and then filled from
// the current CPU's registers.
void cpuinfo_store_cpu(void)
{
	unsigned int cpu = smp_processor_id();
	struct cpuinfo_arm64 *info = cpuinfo_of(cpu);
	cpuinfo_snapshot(info, cpu);
	update_cpu_features((int)cpu, info, &boot_cpu_snapshot);
}

// scnprintf returns the characters actually stored, without the NUL, so n stays below a non-zero
// size and later calls add 0 once the buffer is full. A result of size - 1 can therefore mean cut
// text.
size_t cpuinfo_show(char *buf, size_t size, bool compat)
{
	size_t n = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		// Only the MIDR differs between the records; the features and BogoMIPS come from
		// system-wide values. A MIDR of 0x410fd034 prints implementer 0x41, variant 0x0, part
		// 0xd03 and revision 4.
		u32 midr = cpuinfo_of(cpu)->reg_midr;
		n += scnprintf(buf + n, size - n, "processor\t: %d\n", cpu);
		if (compat)
			n += scnprintf(buf + n, size - n, "model name\t: ARMv8 Processor rev %d (%s)\n", midr & 0xf, "v8l");
		// Integer arithmetic for two decimals: with HZ 250 and loops_per_jiffy 104100, 104100 /
		// 2000 gives 52 and 104100 / 20 % 100 gives 5, printed as 52.05.
		n += scnprintf(buf + n, size - n, "BogoMIPS\t: %lu.%02lu\n", loops_per_jiffy / (500000 / HZ),
			       (loops_per_jiffy / (5000 / HZ)) % 100);
		n += scnprintf(buf + n, size - n, "Features\t:");
		if (compat) {
			for (unsigned int j = 0; j < sizeof(compat_hwcap_str) / sizeof(compat_hwcap_str[0]); j++)
				if (compat_elf_hwcap & (1U << j))
					n += scnprintf(buf + n, size - n, " %s", compat_hwcap_str[j]);
			for (unsigned int j = 0; j < sizeof(compat_hwcap2_str) / sizeof(compat_hwcap2_str[0]); j++)
				if (compat_elf_hwcap2 & (1U << j))
					n += scnprintf(buf + n, size - n, " %s", compat_hwcap2_str[j]);
		} else {
			for (unsigned int j = 0; j < sizeof(hwcap_str) / sizeof(hwcap_str[0]); j++)
				if (cpu_have_feature(j))
					n += scnprintf(buf + n, size - n, " %s", hwcap_str[j]);
		}
		n += scnprintf(buf + n, size - n, "\n");
		n += scnprintf(buf + n, size - n, "CPU implementer\t: 0x%02x\n", midr >> 24);
		n += scnprintf(buf + n, size - n, "CPU architecture: 8\n");
		n += scnprintf(buf + n, size - n, "CPU variant\t: 0x%x\n", (midr >> 20) & 0xf);
		n += scnprintf(buf + n, size - n, "CPU part\t: 0x%03x\n", (midr >> 4) & 0xfff);
		n += scnprintf(buf + n, size - n, "CPU revision\t: %d\n\n", midr & 0xf);
	}
	return n;
}

// The "cpuinfo" file: one record that shows every online CPU, for the reader's ABI.
namespace {

// The cookie 1 is merely non-null, and c_show ignores it. Position 0 yields the record, any later
// one ends the file.
void *c_start(struct seq_file *, loff_t *pos)
{
	return *pos < 1 ? (void *)1 : nullptr;
}

// The position must move on even at the end, or the next read would start at 0 and print the text
// again.
void *c_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}

void c_stop(struct seq_file *, void *) {}

int c_show(struct seq_file *m, void *)
{
	char *buf;
	// With no room left nothing is formatted, and the test below turns that into an overflow too.
	// With room for 4096, a text of 4094 is committed, while 4095 counts as cut.
	size_t room = seq_get_buf(m, &buf);
	size_t n = room ? cpuinfo_show(buf, room, (current->personality & 0xff) == PER_OMBRI32) : 0;
	// A text that filled the room was cut: the overflow makes the reader retry larger.
	seq_commit(m, n + 1 < room ? (int)n : -1);
	// Zero even after an overflow, which is signalled through seq_commit and is not an error.
	return 0;
}

} // namespace

// Nothing to gather before the text: the frequencies are not part of it.
void arch_freq_prepare_all(void) {}

const struct seq_operations cpuinfo_seq_ops = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = c_show,
};
