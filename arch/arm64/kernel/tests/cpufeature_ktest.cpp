// User reads of the ID registers: a program at EL0 reads them with MRS, which the CPU traps
// (as an undefined instruction on cortex-a57/a76, as a system-register access on max), and
// gets the sanitised, user-visible values.
#include <asm/boot.h>
#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <asm/uaccess.h>
#include <ombri/uaccess.h>
#include <ombri/ktest.h>
#include <ombri/cpumask.h>
#include <ombri/cpu_device.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <uapi/ombri/personality.h>
#include <uapi/ombri/prctl.h>
#include <ombri/smp.h>

#include "../../../../fs/tests/exec_program.h"
#include "../../../../fs/tests/kernel_mount.h"
#include "../../../../fs/tests/text_contains.h"
#include "../../../../mm/tests/own_address_space.h"

// usr/cpufeature_calls.c reads the ID registers at EL0 into its results area.
KTEST_INCBIN(cpufeature_calls_a64, OMBRI_USR_DIR "/cpufeature_calls.a64.exec");

namespace {

struct model {
	u32 midr;
	u64 isar0, pfr0, mmfr0, ctr;
};

// What QEMU's models show a user program. cortex-a76's own CTR_EL0 has IDC 0 while its
// cache levels make the clean unnecessary: its reads trap and show the sanitised IDC 1.
const model models[] = {
	{0x414fd0b1, 0x0000100010211120, 0x110011, 0xff000000, 0x9444c004}, // cortex-a76
	{0x411fd070, 0x0000000000011120, 0x11, 0xff000000, 0x8444c004},     // cortex-a57
};

exec_program::results last;

template <typename T> T result(unsigned off) { return last.result<T>(off); }

void user_reads_of_id_registers(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, exec_program::run_image(&last, "/cpufeature_calls.a64", cpufeature_calls_a64,
						   cpufeature_calls_a64_end),
			0);
	u32 midr = read_cpuid_id();
	KTEST_EXPECT_EQ(t, result<u64>(24), 0x80000000ULL);
	KTEST_EXPECT_EQ(t, result<u64>(32), (u64)midr);
	KTEST_EXPECT_EQ(t, result<u64>(40), 0ULL);
	// EL0 and EL1 are shown as AArch64-only (their safe value), FP and ASIMD as they are.
	KTEST_EXPECT_EQ(t, result<u64>(8) & 0xff, 0x11ULL);
	for (const model &m : models) {
		if (m.midr != midr)
			continue;
		KTEST_EXPECT_EQ(t, result<u64>(0), m.isar0);
		KTEST_EXPECT_EQ(t, result<u64>(8), m.pfr0);
		KTEST_EXPECT_EQ(t, result<u64>(16), m.mmfr0);
		KTEST_EXPECT_EQ(t, result<u64>(48), m.ctr);
	}
}

// A plain kernel load of a mapped user page faults outside a user-access window (hardware
// PAN makes it a permission fault, TTBR0 switching leaves the page unmapped); the copy
// routines, inside one, read it.
void kernel_load_from_user_page_faults(struct ktest *t)
{
	constexpr u64 pattern = 0x0123456789abcdefULL;
	constexpr unsigned long page = 0x404000;
	own_address_space as;
	KTEST_EXPECT(t, as.mm != nullptr);
	if (!as.mm)
		return;
	KTEST_EXPECT_EQ(t, own_address_space::map_anon(page, PAGE_SIZE), (long)page);
	KTEST_EXPECT_EQ(t, put_user(pattern, (u64 __user *)page), 0);
	// With page faults off the handler takes the fixup at once: the page is mapped and its
	// area readable, so a fault that got as far as the area would be resolved and retried.
	u64 v = 0;
	pagefault_disable();
	int err = __fault_safe_load("ldr", "%x", page, &v);
	pagefault_enable();
	KTEST_EXPECT_EQ(t, err, -EFAULT);
	KTEST_EXPECT_EQ(t, v, 0ULL);
	u64 w = 0;
	KTEST_EXPECT_EQ(t, copy_from_user(&w, (const void __user *)page, sizeof(w)), 0UL);
	KTEST_EXPECT_EQ(t, w, pattern);
	if (cpus_have_const_cap(ARM64_HAS_PAN))
		KTEST_EXPECT_EQ(t, read_sysreg(S3_0_C4_C2_3), 1ULL << 22); // PSTATE.PAN
}

void record_vbar(void *info)
{
	((u64 *)info)[smp_processor_id()] = read_sysreg(vbar_el1);
}

// Entries from user space on a CPU whose branch history a user can train go through the
// loop table, its count patched to the CPU's; other CPUs keep the plain table. The user
// programs of this suite enter through whichever is in force.
void user_entries_clear_the_branch_history(struct ktest *t)
{
	static u64 vbar[NR_CPUS];
	unsigned int cpu;
	for_each_online_cpu(cpu)
		smp_call_function_single((int)cpu, record_vbar, vbar, 1);
	const u64 plain = (u64)vectors, loop = (u64)__bp_harden_el1_vectors + EL1_VECTOR_BHB_LOOP * 0x800;
	bool a76 = (read_cpuid_id() & 0xff0ffff0) == MIDR_CORTEX_A76;
	bool mitigated = arm64_get_spectre_bhb_state() == SPECTRE_MITIGATED;
	if (a76)
		KTEST_EXPECT(t, mitigated);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, vbar[cpu], mitigated ? loop : plain);
	if (!a76)
		return;
	// movz x30, #24, in the 64-bit slots after x30 is parked and first in the 32-bit ones.
	const u32 *table = (const u32 *)loop;
	KTEST_EXPECT_EQ(t, table[(8 * 0x80 + 4) / 4], 0xd280031eU);
	KTEST_EXPECT_EQ(t, table[12 * 0x80 / 4], 0xd280031eU);
	char buf[64];
	cpu_show_spectre_v2(buf);
	KTEST_EXPECT(t, !strcmp(buf, "Mitigation: CSV2, BHB\n"));
}

// The files a user's tools read: /proc/cpuinfo, a record per online CPU in the reader's ABI;
// the vulnerability reports under sysfs; the emulation modes under /proc/sys/abi.
void the_files_show_the_decisions(struct ktest *t)
{
	kernel_mount proc("proc"), sys("sysfs");
	KTEST_EXPECT(t, proc.mnt && sys.mnt);
	if (!proc.mnt || !sys.mnt)
		return;
	constexpr size_t size = 16384;
	char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	char *want = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	bool a76 = (read_cpuid_id() & 0xff0ffff0) == MIDR_CORTEX_A76;

	// Read in small pieces, so that the one record is handed out across many reads.
	long n = proc.read("cpuinfo", buf, size, 100);
	size_t len = cpuinfo_show(want, size, false);
	KTEST_EXPECT_EQ(t, n, (long)len);
	KTEST_EXPECT(t, !strcmp(buf, want));
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		char line[32];
		snprintf(line, sizeof(line), "processor\t: %u\n", cpu);
		KTEST_EXPECT(t, text_contains(buf, line));
	}
	if (a76)
		KTEST_EXPECT(t, text_contains(buf, "\nFeatures\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp "
					      "asimdhp cpuid asimdrdm lrcpc dcpop asimddp\n"));
	KTEST_EXPECT(t, !text_contains(buf, "model name"));
	unsigned int personality = current->personality;
	current->personality = PER_OMBRI32;
	proc.read("cpuinfo", buf, size);
	current->personality = personality;
	if (a76)
		KTEST_EXPECT(t, text_contains(buf, "processor\t: 0\nmodel name\t: ARMv8 Processor rev 1 (v8l)\n"));
	KTEST_EXPECT(t, text_contains(buf, " half thumb fastmult "));

	const struct {
		const char *file;
		ssize_t (*show)(char *);
	} reports[] = {
		{"devices/system/cpu/vulnerabilities/meltdown", cpu_show_meltdown},
		{"devices/system/cpu/vulnerabilities/spectre_v1", cpu_show_spectre_v1},
		{"devices/system/cpu/vulnerabilities/spectre_v2", cpu_show_spectre_v2},
		{"devices/system/cpu/vulnerabilities/spec_store_bypass", cpu_show_spec_store_bypass},
	};
	for (const auto &r : reports) {
		n = sys.read(r.file, buf, size);
		KTEST_EXPECT_EQ(t, n, (long)r.show(want));
		KTEST_EXPECT(t, !strcmp(buf, want));
	}
	sys.read("devices/system/cpu/vulnerabilities/spectre_v1", buf, size);
	KTEST_EXPECT(t, !strcmp(buf, "Mitigation: __user pointer sanitization\n"));
	// cortex-a76 has CSV3, cortex-a57 is on the immune list.
	sys.read("devices/system/cpu/vulnerabilities/meltdown", buf, size);
	if (a76 || (read_cpuid_id() & 0xff0ffff0) == MIDR_CORTEX_A57)
		KTEST_EXPECT(t, !strcmp(buf, "Not affected\n"));
	if (a76) {
		sys.read("devices/system/cpu/vulnerabilities/spectre_v2", buf, size);
		KTEST_EXPECT(t, !strcmp(buf, "Mitigation: CSV2, BHB\n"));
	}

	// "swp" has no hardware mode: 1 is its last value, 2 the first refused.
	proc.read("sys/abi/swp", buf, size);
	KTEST_EXPECT(t, !strcmp(buf, "0\n"));
	KTEST_EXPECT_EQ(t, proc.write("sys/abi/swp", "2\n", 2), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, proc.write("sys/abi/swp", "1\n", 2), 2L);
	proc.read("sys/abi/swp", buf, size);
	KTEST_EXPECT(t, !strcmp(buf, "1\n"));
	KTEST_EXPECT_EQ(t, proc.write("sys/abi/swp", "0\n", 2), 2L);
	proc.read("sys/abi/cp15_barrier", buf, size);
	KTEST_EXPECT(t, !strcmp(buf, "1\n"));
	kfree(buf);
	kfree(want);
}

// A key reset renews the named keys and loads them into the key registers at once; a CPU
// without pointer authentication refuses it.
void key_reset_loads_the_key_registers(struct ktest *t)
{
	if (!system_supports_address_auth() && !system_supports_generic_auth()) {
		KTEST_EXPECT_EQ(t, ptrauth_prctl_reset_keys(current, 0), -EINVAL);
		return;
	}
	struct ptrauth_keys *keys = &current->thread.keys_user;
	struct ptrauth_key apib = keys->apib;
	KTEST_EXPECT_EQ(t, ptrauth_prctl_reset_keys(current, PR_PAC_APIAKEY), 0);
	KTEST_EXPECT(t, keys->apib.lo == apib.lo && keys->apib.hi == apib.hi);
	if (system_supports_address_auth()) {
		KTEST_EXPECT_EQ(t, read_sysreg(s3_0_c2_c1_0), keys->apia.lo); // APIAKeyLo_EL1
		KTEST_EXPECT_EQ(t, read_sysreg(s3_0_c2_c1_1), keys->apia.hi);
	}
	KTEST_EXPECT_EQ(t, ptrauth_prctl_reset_keys(current, 0), 0);
	if (system_supports_generic_auth()) {
		KTEST_EXPECT_EQ(t, read_sysreg(s3_0_c2_c3_0), keys->apga.lo); // APGAKeyLo_EL1
		KTEST_EXPECT_EQ(t, read_sysreg(s3_0_c2_c3_1), keys->apga.hi);
	}
	KTEST_EXPECT_EQ(t, ptrauth_prctl_reset_keys(current, 1UL << 5), -EINVAL);
}

const struct ktest_case cpufeature_cases[] = {
	KTEST_CASE(user_reads_of_id_registers),
	KTEST_CASE(kernel_load_from_user_page_faults),
	KTEST_CASE(user_entries_clear_the_branch_history),
	KTEST_CASE(the_files_show_the_decisions),
	KTEST_CASE(key_reset_loads_the_key_registers),
	{},
};

} // namespace

KTEST_SUITE(cpufeature, cpufeature_cases);
