// The sanitised ID registers, capabilities, hwcaps, user reads of the ID registers and the
// cpuinfo text, fed with the registers of the CPU models we run on (QEMU's cortex-a76 and
// cortex-a57) and variations of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../../../lib/tests/console_text.h"
#include "boot_id_cases.h"
#include <asm/cachetype.h>
#include <asm/host.h>
#include <asm/cpufeature.h>
#include <asm/host_smccc.h>
#include <asm/insn.h>
#include <asm/pgtable-prot.h>
#include <asm/ptrace.h>
#include <asm/spectre.h>
#include <ombri/bitmap.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/psci.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/panic.h>
#include <ombri/smp.h>
#include <ombri/sched.h>
#include <ombri/sys.h>
#include <ombri/cpuinfo.h>
#include <ombri/seq_file.h>
#include <uapi/ombri/prctl.h>

extern bool ftr_variation_reported;

namespace {

using Regs = std::map<u32, u64>;

// QEMU 7.2's cortex-a76 (r4p1), as it reads at EL1.
const Regs a76 = {
	{SYS_MIDR_EL1, 0x414fd0b1},
	{SYS_REVIDR_EL1, 0},
	{SYS_MPIDR_EL1, 0x81000000},
	{SYS_CTR_EL0, 0x8444c004},
	{SYS_CLIDR_EL1, 0x82000023},
	{SYS_DCZID_EL0, 0x4},
	{SYS_CNTFRQ_EL0, 62500000},
	{SYS_ID_AA64PFR0_EL1, 0x1100000010112222},
	{SYS_ID_AA64PFR1_EL1, 0x10},
	{SYS_ID_AA64DFR0_EL1, 0x10305408},
	{SYS_ID_AA64ISAR0_EL1, 0x0000100010211120},
	{SYS_ID_AA64ISAR1_EL1, 0x0000000000100001},
	{SYS_ID_AA64MMFR0_EL1, 0x0000000000101122},
	{SYS_ID_AA64MMFR1_EL1, 0x0000000010212122},
	{SYS_ID_AA64MMFR2_EL1, 0x0000000000001011},
	{SYS_ID_PFR0_EL1, 0x10131},
	{SYS_ID_PFR1_EL1, 0x10011011},
	{SYS_ID_DFR0_EL1, 0x04010088},
	{SYS_ID_MMFR0_EL1, 0x10201105},
	{SYS_ID_ISAR0_EL1, 0x02101110},
	{SYS_ID_ISAR5_EL1, 0x01011121},
	{SYS_MVFR0_EL1, 0x10110222},
	{SYS_MVFR1_EL1, 0x13211111},
	{SYS_MVFR2_EL1, 0x43},
};

// QEMU 7.2's cortex-a57 (r1p0): no PAN, no LSE atomics, no UAO.
Regs a57()
{
	Regs r = a76;
	r[SYS_MIDR_EL1] = 0x411fd070;
	r[SYS_CTR_EL0] = 0x8444c004;
	r[SYS_CLIDR_EL1] = 0x0a200023;
	r[SYS_ID_AA64PFR0_EL1] = 0x00002222;
	r[SYS_ID_AA64PFR1_EL1] = 0;
	r[SYS_ID_AA64ISAR0_EL1] = 0x00011120;
	r[SYS_ID_AA64ISAR1_EL1] = 0;
	r[SYS_ID_AA64MMFR0_EL1] = 0x00001124;
	r[SYS_ID_AA64MMFR1_EL1] = 0;
	r[SYS_ID_AA64MMFR2_EL1] = 0;
	return r;
}

Regs running;
u64 read_running(u32 id)
{
	auto it = running.find(id);
	return it == running.end() ? 0 : it->second;
}

// The firmware's answers to the workaround queries (SMCCC_RET_NOT_SUPPORTED unless set)
// and the workaround calls it was given.
struct Firmware {
	long wa1 = -1, wa2 = -1, wa3 = -1;
	int wa1_calls = 0;
	std::vector<unsigned long> wa2_calls;
};
Firmware firmware;
void firmware_model(const struct host_smccc_call *call, struct arm_smccc_res *res, unsigned long *)
{
	switch ((u32)call->a[0]) {
	case ARM_SMCCC_ARCH_FEATURES_FUNC_ID:
		switch ((u32)call->a[1]) {
		case ARM_SMCCC_ARCH_WORKAROUND_1:
			res->a0 = (unsigned long)firmware.wa1;
			break;
		case ARM_SMCCC_ARCH_WORKAROUND_2:
			res->a0 = (unsigned long)firmware.wa2;
			break;
		case ARM_SMCCC_ARCH_WORKAROUND_3:
			res->a0 = (unsigned long)firmware.wa3;
			break;
		}
		break;
	case ARM_SMCCC_ARCH_WORKAROUND_1:
		firmware.wa1_calls++;
		res->a0 = 0;
		break;
	case ARM_SMCCC_ARCH_WORKAROUND_2:
		firmware.wa2_calls.push_back(call->a[1]);
		res->a0 = 0;
		break;
	}
}

// A fresh system: no register merged, no capability, no hwcap, no taint.
struct Cpufeature : ::testing::Test {
	void SetUp() override
	{
		host_id_reg_reader = read_running;
		bitmap_zero(cpu_hwcaps, ARM64_NCAPS);
		bitmap_zero(boot_capabilities, ARM64_NCAPS);
		for (auto &e : cpucap_table)
			e = nullptr;
		elf_hwcap_bits = 0;
		compat_elf_hwcap = 0x168096;
		compat_elf_hwcap2 = 0;
		caps_finalised = false;
		meltdown_unsafe_seen = false;
		kpti_forced = 0;
		kpti_reported = false;
		host_image_displaced = false;
		__icache_flags = 0;
		loops_per_jiffy = 0;
		ftr_variation_reported = false;
		nospectre_v2 = spectrev2_unsafe = hardenbp_disabled = ssb_unsafe = bhb_fw_system_affected = false;
		ssbd_state = ARM64_SSBD_KERNEL;
		spectre_bhb_state = SPECTRE_UNAFFECTED;
		max_bhb_k = 0;
		spectre_said = {};
		for (unsigned cpu = 0; cpu < 4; cpu++) {
			per_cpu(bp_hardening_data, cpu).fn = nullptr;
			host_cpu_vector_slot[cpu] = -1;
			host_cpu_pstate_ssbs[cpu] = false;
		}
		psci_ops.conduit = PSCI_CONDUIT_HVC;
		psci_ops.smccc_version = SMCCC_VERSION_1_1;
		firmware = {};
		host_smccc_firmware = firmware_model;
	}
	void TearDown() override
	{
		host_id_reg_reader = nullptr;
		host_smccc_firmware = nullptr;
		psci_ops.conduit = PSCI_CONDUIT_NONE;
	}

	static std::string show(ssize_t (*fn)(char *))
	{
		char buf[4096];
		ssize_t n = fn(buf);
		return std::string(buf, n > 0 ? (size_t)n : 0);
	}

	// The boot CPU comes up as `boot`, then each further CPU in turn; the log of it all.
	std::string boot_system(const Regs &boot, std::initializer_list<Regs> others = {})
	{
		testing::internal::CaptureStderr();
		running = boot;
		// Each CPU examines itself with preemption off, as it does when it starts.
		preempt_disable();
		cpuinfo_store_boot_cpu();
		preempt_enable();
		unsigned cpu = 1;
		for (const Regs &r : others) {
			running = r;
			set_cpu_online(cpu, true);
			host_play_cpu(cpu);
			preempt_disable();
			EXPECT_EQ(check_local_cpu_capabilities(), 0);
			cpuinfo_store_cpu();
			preempt_enable();
			cpu++;
		}
		host_play_cpu(0);
		running = boot;
		setup_cpu_features();
		return console_text::without_prefixes(testing::internal::GetCapturedStderr());
	}
};

TEST_F(Cpufeature, a76SanitisedValuesAndCapabilities)
{
	std::string log = boot_system(a76, {a76, a76, a76});
	// Bits outside every field read as 0; the effective CTR has IDC on (LoUU = LoUIS = 0).
	EXPECT_EQ(read_sanitised_ftr_reg(SYS_CTR_EL0), 0x9444c004u);
	EXPECT_EQ(read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1), 0x1100000010112222u);
	EXPECT_EQ(arm64_ftr_reg_ctrel0.sys_val, 0x9444c004u);

	const char *detected[] = {
		"Privileged Access Never", "LSE atomic instructions", "User Access Override", "32-bit EL0 Support",
		"RAS Extension Support", "Data cache clean to the PoU not required for I/D coherence",
		"CRC32 instructions", "Speculative Store Bypassing Safe (SSBS)", "Common not Private translations",
	};
	for (const char *d : detected)
		EXPECT_NE(log.find(std::string("CPU features: detected: ") + d + "\n"), std::string::npos) << d;
	EXPECT_EQ(log.find("Instruction cache invalidation not required"), std::string::npos);
	EXPECT_EQ(log.find("Scalable Vector Extension"), std::string::npos);
	EXPECT_EQ(log.find("emulated: Privileged Access Never"), std::string::npos);
	EXPECT_EQ(log.find("SANITY CHECK"), std::string::npos);
	EXPECT_EQ(log.find("Detected PIPT I-cache on CPU0\n") != std::string::npos, true) << log;
	EXPECT_NE(log.find("Detected PIPT I-cache on CPU3\n"), std::string::npos);
	EXPECT_FALSE(icache_is_aliasing());
	// A local feature is announced once, by the first CPU that has it.
	size_t first = log.find("detected: Speculative Store Bypassing Safe");
	EXPECT_EQ(log.find("detected: Speculative Store Bypassing Safe", first + 1), std::string::npos);

	for (unsigned cap : {ARM64_HAS_PAN, ARM64_HAS_LSE_ATOMICS, ARM64_HAS_UAO, ARM64_HAS_32BIT_EL0,
			     ARM64_HAS_RAS_EXTN, ARM64_HAS_CACHE_IDC, ARM64_HAS_CRC32, ARM64_SSBS, ARM64_HAS_CNP})
		EXPECT_TRUE(cpus_have_cap(cap)) << cap;
	for (int cap : {ARM64_ALT_PAN_NOT_UAO, ARM64_HAS_CACHE_DIC, ARM64_SVE, ARM64_HAS_NO_FPSIMD,
			     ARM64_HAS_ADDRESS_AUTH_ARCH, ARM64_HAS_GENERIC_AUTH_ARCH, ARM64_HAS_SB, 62, 1000})
		EXPECT_FALSE(cpus_have_cap((unsigned)cap)) << cap;
}

TEST_F(Cpufeature, a57EmulatesPanAndHasNoLse)
{
	std::string log = boot_system(a57(), {a57()});
	EXPECT_NE(log.find("CPU features: emulated: Privileged Access Never (PAN) using TTBR0_EL1 switching\n"),
		  std::string::npos);
	EXPECT_FALSE(cpus_have_cap(ARM64_HAS_PAN));
	EXPECT_FALSE(cpus_have_cap(ARM64_HAS_LSE_ATOMICS));
	EXPECT_FALSE(cpus_have_cap(ARM64_HAS_UAO));
	// CLIDR LoUIS 1: the a57 must clean to the PoU, so IDC stays off.
	EXPECT_FALSE(cpus_have_cap(ARM64_HAS_CACHE_IDC));
	EXPECT_TRUE(cpus_have_cap(ARM64_HAS_CRC32));
	EXPECT_EQ(read_sanitised_ftr_reg(SYS_CTR_EL0), 0x8444c004u);
}

// A user program's MRS of each register reads what the emulation returns.
TEST_F(Cpufeature, UserReadsOfIdRegisters)
{
	boot_system(a76, {a76});
	struct Case {
		const char *name;
		u32 reg;
		int rc;
		u64 val;
	};
	const Case cases[] = {
		{"ID_AA64ISAR0_EL1 (all visible)", SYS_ID_AA64ISAR0_EL1, 0, 0x0000100010211120},
		{"ID_AA64PFR0_EL1 (FP, ASIMD, safe EL0/EL1)", SYS_ID_AA64PFR0_EL1, 0, 0x110011},
		{"ID_AA64MMFR0_EL1 (hidden: TGRAN4/64 safe 0xF)", SYS_ID_AA64MMFR0_EL1, 0, 0xff000000},
		{"MPIDR_EL1 (RES1 only)", SYS_MPIDR_EL1, 0, 0x80000000},
		{"MIDR_EL1 (the real one)", SYS_MIDR_EL1, 0, 0x414fd0b1},
		{"REVIDR_EL1", SYS_REVIDR_EL1, 0, 0},
		{"ID_AA64PFR1_EL1 (SSBS visible)", SYS_ID_AA64PFR1_EL1, 0, 0x10},
		{"ID_AA64MMFR1_EL1 (all hidden)", SYS_ID_AA64MMFR1_EL1, 0, 0},
		{"unallocated CRm 4 register", sys_reg(3, 0, 0, 4, 7), 0, 0},
		{"unallocated CRm 7 register", sys_reg(3, 0, 0, 7, 7), 0, 0},
		{"CRm 0 register other than MIDR/MPIDR/REVIDR", sys_reg(3, 0, 0, 0, 1), -EINVAL, 0},
		{"CRm 3 (AArch32 media registers)", SYS_MVFR0_EL1, -EINVAL, 0},
		{"CRm 8 is past the space", sys_reg(3, 0, 0, 8, 0), -EINVAL, 0},
		{"op1 3 (CTR_EL0 goes its own way)", SYS_CTR_EL0, -EINVAL, 0},
		{"CRn 1", SYS_ZCR_EL1, -EINVAL, 0},
	};
	for (const Case &c : cases) {
		struct pt_regs regs = {};
		regs.regs[5] = 0x5a5a5a5a5a5a5a5a;
		regs.pc = 0x400000;
		EXPECT_EQ(do_emulate_mrs(&regs, c.reg, 5), c.rc) << c.name;
		if (c.rc == 0) {
			EXPECT_EQ(regs.regs[5], c.val) << c.name;
			EXPECT_EQ(regs.pc, 0x400004u) << c.name;
		} else {
			EXPECT_EQ(regs.regs[5], 0x5a5a5a5a5a5a5a5au) << c.name;
			EXPECT_EQ(regs.pc, 0x400000u) << c.name;
		}
	}
	// The zero register takes nothing; the instruction is still passed over.
	struct pt_regs regs = {};
	regs.pc = 0x1000;
	EXPECT_EQ(do_emulate_mrs(&regs, SYS_ID_AA64ISAR0_EL1, 31), 0);
	EXPECT_EQ(regs.pc, 0x1004u);
	for (u64 r : regs.regs)
		EXPECT_EQ(r, 0u);
}

// How two CPUs' fields merge, and which differences are reported.
TEST_F(Cpufeature, MergingAndSanityChecks)
{
	struct Case {
		const char *name;
		u32 reg;
		u64 boot, second;
		u64 sanitised;
		bool reported;
	};
	const Case cases[] = {
		{"ISAR0.AES 2 against 1: lower safe, strict", SYS_ID_AA64ISAR0_EL1, 0x0000100010211120,
		 0x0000100010211110, 0x0000100010211110, true},
		{"PFR0.EL2 differs: non-strict, silent", SYS_ID_AA64PFR0_EL1, 0x1100000010112222, 0x1100000010112022,
		 0x1100000010112022, false},
		{"MMFR0.PARANGE differs: non-strict, lower", SYS_ID_AA64MMFR0_EL1, 0x101125, 0x101122, 0x101122, false},
		{"CTR.CWG 4 and 0: higher-or-zero gives 0", SYS_CTR_EL0, 0x8444c004, 0x8044c004, 0x9044c004, true},
		{"CTR.CWG 3 and 4: higher-or-zero gives 4", SYS_CTR_EL0, 0x8344c004, 0x8444c004, 0x9444c004, true},
		{"CTR.L1Ip differs: exact, safe VIPT, non-strict", SYS_CTR_EL0, 0x8444c004, 0x84448004, 0x94448004,
		 false},
		{"ISAR2.CLEARBHB 0 against 1: higher safe", SYS_ID_AA64ISAR2_EL1, 0, 0x10000000, 0x10000000, true},
		{"DFR0.DEBUGVER differs: exact, safe 6", SYS_ID_AA64DFR0_EL1, 0x10305408, 0x10305409, 0x10305406,
		 true},
	};
	for (const Case &c : cases) {
		SetUp();
		Regs boot = a76, second = a76;
		boot[c.reg] = c.boot;
		second[c.reg] = c.second;
		std::string log = boot_system(boot, {second});
		EXPECT_EQ(read_sanitised_ftr_reg(c.reg), c.sanitised) << c.name;
		// The taint stays for the process's life: only the tainting cases can show it.
		if (c.reported)
			EXPECT_TRUE(test_taint(TAINT_CPU_OUT_OF_SPEC)) << c.name;
		EXPECT_EQ(log.find("CPU features: Unsupported CPU feature variation detected.\n") != std::string::npos,
			  c.reported)
			<< c.name;
	}
}

TEST_F(Cpufeature, LowerAesOnASecondCpuDropsPmull)
{
	Regs second = a76;
	second[SYS_ID_AA64ISAR0_EL1] = 0x0000100010211110;
	Regs third = second;
	std::string log = boot_system(a76, {second, third});
	EXPECT_NE(log.find("CPU features: SANITY CHECK: Unexpected variation in SYS_ID_AA64ISAR0_EL1. "
			   "Boot CPU: 0x00100010211120, CPU1: 0x00100010211110\n"),
		  std::string::npos)
		<< log;
	// The third CPU is compared with the boot CPU, not with the merged value.
	EXPECT_NE(log.find("Boot CPU: 0x00100010211120, CPU2: 0x00100010211110\n"), std::string::npos);
	size_t once = log.find("Unsupported CPU feature variation detected.");
	ASSERT_NE(once, std::string::npos);
	EXPECT_EQ(log.find("Unsupported CPU feature variation detected.", once + 1), std::string::npos);
	EXPECT_TRUE(test_taint(TAINT_CPU_OUT_OF_SPEC));
	EXPECT_TRUE(cpu_have_feature(KERNEL_HWCAP_AES));
	EXPECT_FALSE(cpu_have_feature(KERNEL_HWCAP_PMULL));
}

// A CPU that comes once the capabilities are final must have what the system decided on.
TEST_F(Cpufeature, LateCpuVerification)
{
	boot_system(a76, {a76});
	struct Case {
		const char *name;
		u32 reg;
		u64 val;
		int rc;
		const char *line;
	};
	const Case cases[] = {
		{"same CPU", 0, 0, 0, nullptr},
		{"no LSE atomics (system feature)", SYS_ID_AA64ISAR0_EL1, 0x0000100010011120, -EINVAL,
		 "CPU features: CPU2: Detected conflict for capability 5 (LSE atomic instructions), System: 1, CPU: 0\n"},
		{"no CnP (system feature)", SYS_ID_AA64MMFR2_EL1, 0x1010, -EINVAL,
		 "Detected conflict for capability 15 (Common not Private translations), System: 1, CPU: 0\n"},
		// System features are permitted on a late CPU: code chose the path without them.
		{"extra SVE the system lacks", SYS_ID_AA64PFR0_EL1, 0x1100000110112222, 0, nullptr},
		{"no SSBS (weak local feature: optional)", SYS_ID_AA64PFR1_EL1, 0, 0, nullptr},
		{"no asimddp hwcap", SYS_ID_AA64ISAR0_EL1, 0x0000000010211120, -EINVAL,
		 "CPU features: CPU2: missing HWCAP: asimddp\n"},
	};
	for (const Case &c : cases) {
		running = a76;
		if (c.reg)
			running[c.reg] = c.val;
		host_play_cpu(2);
		testing::internal::CaptureStderr();
		preempt_disable();
		EXPECT_EQ(check_local_cpu_capabilities(), c.rc) << c.name;
		preempt_enable();
		std::string log = console_text::without_prefixes(testing::internal::GetCapturedStderr());
		host_play_cpu(0);
		if (c.line)
			EXPECT_NE(log.find(c.line), std::string::npos) << c.name << "\n" << log;
		else
			EXPECT_EQ(log, "") << c.name;
	}
}

TEST_F(Cpufeature, FeatureBitsOutsideTheWordAreRefused)
{
	cpu_set_feature(40);
	EXPECT_TRUE(cpu_have_feature(40));
	EXPECT_EQ(cpu_get_elf_hwcap2(), 1u << 8);
	cpu_set_feature(63);
	EXPECT_EQ(elf_hwcap_bits, 1ULL << 40 | 1ULL << 63);
	testing::internal::CaptureStderr();
	cpu_set_feature(64);
	cpu_set_feature(65);
	EXPECT_FALSE(cpu_have_feature(64));
	std::string log = testing::internal::GetCapturedStderr();
	// A shift past the word would have set bits 0 and 1 on the hardware's reading of it.
	EXPECT_EQ(elf_hwcap_bits, 1ULL << 40 | 1ULL << 63);
	EXPECT_NE(log.find("WARNING: CPU:"), std::string::npos);
}

TEST_F(Cpufeature, CpuinfoText)
{
	unsigned int saved_nr_cpu_ids = nr_cpu_ids;
	nr_cpu_ids = 4;
	boot_system(a76, {a76, a76, a76});
	cpu_set_feature(KERNEL_HWCAP_EVTSTRM);
	compat_elf_hwcap |= COMPAT_HWCAP_EVTSTRM;
	char buf[4096];
	struct Lpj {
		unsigned long lpj;
		const char *bogomips;
	};
	// 500000 / HZ and 5000 / HZ at 250 Hz: 4,999,999 sits just below 2500.00.
	const Lpj lpjs[] = {{4999999, "BogoMIPS\t: 2499.99\n"}, {5000000, "BogoMIPS\t: 2500.00\n"},
			    {250000, "BogoMIPS\t: 125.00\n"}, {19, "BogoMIPS\t: 0.00\n"}, {20, "BogoMIPS\t: 0.01\n"}};
	for (const Lpj &l : lpjs) {
		loops_per_jiffy = l.lpj;
		cpuinfo_show(buf, sizeof(buf), false);
		EXPECT_NE(std::string(buf).find(l.bogomips), std::string::npos) << l.lpj;
	}
	loops_per_jiffy = 4999999;
	size_t n = cpuinfo_show(buf, sizeof(buf), false);
	std::string text(buf, n);
	const std::string record = "BogoMIPS\t: 2499.99\n"
				   "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid "
				   "asimdrdm lrcpc dcpop asimddp\n"
				   "CPU implementer\t: 0x41\n"
				   "CPU architecture: 8\n"
				   "CPU variant\t: 0x4\n"
				   "CPU part\t: 0xd0b\n"
				   "CPU revision\t: 1\n\n";
	EXPECT_EQ(text, "processor\t: 0\n" + record + "processor\t: 1\n" + record + "processor\t: 2\n" + record +
				"processor\t: 3\n" + record);

	n = cpuinfo_show(buf, sizeof(buf), true);
	text.assign(buf, n);
	EXPECT_EQ(text.substr(0, text.find("CPU implementer")),
		  "processor\t: 0\n"
		  "model name\t: ARMv8 Processor rev 1 (v8l)\n"
		  "BogoMIPS\t: 2499.99\n"
		  "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt lpae evtstrm aes pmull "
		  "sha1 sha2 crc32\n");
	nr_cpu_ids = saved_nr_cpu_ids;
}

// The 1742098 workaround takes the 32-bit aes bit away again, and only that one.
TEST_F(Cpufeature, CompatHwcapsFromTheAArch32Registers)
{
	boot_system(a76, {a76});
	EXPECT_EQ(compat_elf_hwcap2, COMPAT_HWCAP2_AES | COMPAT_HWCAP2_PMULL | COMPAT_HWCAP2_SHA1 |
					     COMPAT_HWCAP2_SHA2 | COMPAT_HWCAP2_CRC32);
	SetUp();
	Regs no32 = a76;
	no32[SYS_ID_AA64PFR0_EL1] = 0x1100000010111111; // EL0 AArch64 only
	boot_system(no32);
	EXPECT_FALSE(cpus_have_cap(ARM64_HAS_32BIT_EL0));
	EXPECT_EQ(compat_elf_hwcap, 0x168096u);
	EXPECT_EQ(compat_elf_hwcap2, 0u);
}

// IDC is effective when CLIDR shows no cache to clean to the PoC, or none to the PoU.
TEST_F(Cpufeature, EffectiveIdcFromClidr)
{
	struct Case {
		u64 clidr;
		u64 ctr;
	} cases[] = {
		{0x0a200023, 0x8444c004}, // LoUU 1, LoUIS 1, LoC 2: clean needed
		{0x0a000023, 0x8444c004}, // LoUU 1 alone still needs it
		{0x02200023, 0x8444c004}, // LoUIS 1 alone still needs it
		{0x02000023, 0x9444c004}, // LoUU = LoUIS = 0
		{0x28200023, 0x9444c004}, // LoC 0, though LoUU 5 and LoUIS 1
	};
	for (const Case &c : cases) {
		running = a57();
		running[SYS_CLIDR_EL1] = c.clidr;
		EXPECT_EQ(read_cpuid_effective_cachetype(), c.ctr) << std::hex << c.clidr;
	}
	running[SYS_CTR_EL0] = 0x9444c004; // IDC of its own: CLIDR is not asked
	running[SYS_CLIDR_EL1] = 0x0a200023;
	EXPECT_EQ(read_cpuid_effective_cachetype(), 0x9444c004u);
}

// The file's sequence: one record at position 0 that writes the whole text, or marks the
// buffer full for the reader to retry with a larger one. A text one byte short of the room
// fits; one that fills it may have been cut.
TEST_F(Cpufeature, CpuinfoSequence)
{
	unsigned int saved_nr_cpu_ids = nr_cpu_ids;
	nr_cpu_ids = 4;
	boot_system(a76, {a76, a76, a76});
	loops_per_jiffy = 4999999;
	static char text[4096], buf[4096];
	size_t len = cpuinfo_show(text, sizeof(text), false);
	ASSERT_GT(len, 100u);
	loff_t pos = 0;
	struct seq_file m = {};
	void *v = cpuinfo_seq_ops.start(&m, &pos);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(cpuinfo_seq_ops.next(&m, v, &pos), nullptr);
	EXPECT_EQ(pos, 1);
	EXPECT_EQ(cpuinfo_seq_ops.start(&m, &pos), nullptr);
	struct Room {
		size_t size;
		size_t count; // what the record leaves in the buffer
	} rooms[] = {{len + 2, len}, {len + 1, len + 1}, {len, len}, {100, 100}};
	for (const Room &r : rooms) {
		m = {};
		m.buf = buf;
		m.size = r.size;
		EXPECT_EQ(cpuinfo_seq_ops.show(&m, v), 0);
		EXPECT_EQ(m.count, r.count) << r.size;
		EXPECT_EQ(seq_has_overflowed(&m), r.count == r.size) << r.size;
		if (r.count == len && r.size > len)
			EXPECT_EQ(std::string(buf, m.count), std::string(text, len));
	}
	nr_cpu_ids = saved_nr_cpu_ids;
}

// Stage-2 forced write-back is sound only without a cache level before the PoU: a CPU
// whose CLIDR shows one (LoUU or LoUIS) warns as it enables the capability.
TEST_F(Cpufeature, ForcedWriteBackWarnsOverCachesBeforeThePoU)
{
	struct Case {
		u64 clidr;
		bool warns;
	} cases[] = {
		{0x02000023, false}, // LoUU = LoUIS = 0
		{0x0a000023, true},  // LoUU 1
		{0x02200023, true},  // LoUIS 1
		{0x0a200023, true},  // both
	};
	for (const Case &c : cases) {
		SetUp();
		Regs fwb = a76;
		fwb[SYS_ID_AA64MMFR2_EL1] |= 1ULL << 40;
		fwb[SYS_CLIDR_EL1] = c.clidr;
		std::string log = boot_system(fwb, {});
		EXPECT_TRUE(cpus_have_cap(ARM64_HAS_STAGE2_FWB)) << std::hex << c.clidr;
		EXPECT_EQ(log.find("WARNING: CPU:") != std::string::npos, c.warns) << std::hex << c.clidr << "\n" << log;
	}
}

TEST_F(Cpufeature, IcachePolicyFromEachCpu)
{
	Regs vipt = a76;
	vipt[SYS_CTR_EL0] = 0x84448004;
	std::string log = boot_system(a76, {vipt});
	EXPECT_NE(log.find("Detected VIPT I-cache on CPU1\n"), std::string::npos);
	EXPECT_TRUE(icache_is_aliasing());
	EXPECT_FALSE(icache_is_vpipt());
}

// ---- errata and speculative-execution mitigations ----

Regs with_midr(Regs r, u32 midr, u64 pfr0, u64 pfr1)
{
	r[SYS_MIDR_EL1] = midr;
	r[SYS_ID_AA64PFR0_EL1] = pfr0;
	r[SYS_ID_AA64PFR1_EL1] = pfr1;
	return r;
}

// cortex-a55 r1p0, without CSV2 or SSBS of its own: safe by model for both.
const Regs a55 = with_midr(a76, 0x411fd050, 0x0000000010112222, 0);
// cortex-a53 r0p4, as QEMU models it.
const Regs a53 = with_midr(a57(), 0x410fd034, 0x00002222, 0);

TEST_F(Cpufeature, ErrataOfEachModel)
{
	struct Case {
		const char *name;
		Regs regs;
		std::vector<const char *> errata;
	};
	Regs a53_fixed = a53;
	a53_fixed[SYS_REVIDR_EL1] = 1U << 8;
	Regs a57_r1p3 = a57();
	a57_r1p3[SYS_MIDR_EL1] = 0x411fd073;
	Regs a57_r0p0 = a57();
	a57_r0p0[SYS_MIDR_EL1] = 0x410fd070;
	Regs a76_r3p1 = a76;
	a76_r3p1[SYS_MIDR_EL1] = 0x413fd0b1;
	Regs a76_r3p2 = a76;
	a76_r3p2[SYS_MIDR_EL1] = 0x413fd0b2;
	const Case cases[] = {
		{"cortex-a57 r1p0", a57(), {"ARM erratum 832075", "EL2 vector hardening", "ARM erratum 1742098"}},
		// 832075 ends at r1p2; 1742098 starts at r0p1.
		{"cortex-a57 r1p3", a57_r1p3, {"EL2 vector hardening", "ARM erratum 1742098"}},
		{"cortex-a57 r0p0", a57_r0p0, {"ARM erratum 832075", "EL2 vector hardening"}},
		{"cortex-a53 r0p4", a53, {"ARM erratum 843419", "ARM erratum 845719"}},
		{"cortex-a53 r0p4 with the 843419 fix in REVIDR", a53_fixed, {"ARM erratum 845719"}},
		{"cortex-a76 r4p1", a76, {}},
		// 1418040 ends at r3p1, 1286807 at r3p0.
		{"cortex-a76 r3p1", a76_r3p1, {"ARM erratum 1418040"}},
		{"cortex-a76 r3p2", a76_r3p2, {}},
	};
	const char *all[] = {"ARM erratum 832075", "EL2 vector hardening", "ARM erratum 1742098",
			     "ARM erratum 843419", "ARM erratum 845719", "ARM erratum 1418040",
			     "ARM erratum 1286807", "ARM erratum 1165522", "ARM erratum 858921"};
	for (const Case &c : cases) {
		SetUp();
		std::string log = boot_system(c.regs, {c.regs});
		for (const char *e : all) {
			bool want = false;
			for (const char *w : c.errata)
				want |= !strcmp(w, e);
			std::string line = std::string("CPU features: detected: ") + e + "\n";
			size_t at = log.find(line);
			EXPECT_EQ(at != std::string::npos, want) << c.name << ": " << e << "\n" << log;
			// Announced by the first CPU only.
			if (at != std::string::npos)
				EXPECT_EQ(log.find(line, at + 1), std::string::npos) << c.name;
		}
	}
	// The compat aes hwcap goes with 1742098.
	SetUp();
	boot_system(a57(), {a57()});
	EXPECT_TRUE(cpus_have_cap(ARM64_WORKAROUND_1742098));
	EXPECT_FALSE(compat_elf_hwcap2 & COMPAT_HWCAP2_AES);
}

TEST_F(Cpufeature, VulnerabilityFiles)
{
	struct Case {
		const char *name;
		Regs regs;
		long wa1, wa2;
		bool nospectre;
		const char *v2, *ssb;
		int bhb_slot; // the vector slot CPU 0 was given, -1 for none
	};
	const Case cases[] = {
		{"cortex-a55: safe models", a55, -1, -1, false, "Not affected\n", "Not affected\n", -1},
		// Not a safe model: SSBS is its mitigation, which tasks control.
		{"cortex-a76: CSV2, BHB loop", a76, -1, -1, false, "Mitigation: CSV2, BHB\n",
		 "Mitigation: Speculative Store Bypass disabled via prctl\n", EL1_VECTOR_BHB_LOOP},
		{"cortex-a57: firmware hardening", a57(), 0, 0, false, "Mitigation: Branch predictor hardening, BHB\n",
		 "Mitigation: Speculative Store Bypass disabled via prctl\n", EL1_VECTOR_BHB_LOOP},
		{"cortex-a57: nospectre_v2", a57(), 0, 0, true, "Vulnerable\n",
		 "Mitigation: Speculative Store Bypass disabled via prctl\n", -1},
		{"cortex-a57: firmware without workaround 1", a57(), -1, -1, false, "Vulnerable\n", "Vulnerable\n", -1},
		// Safe by the firmware's word for v2, but its branch history still needs the loop.
		{"cortex-a57: firmware-safe, workaround 2 not required", a57(), 1, -2, false, "Mitigation: CSV2, BHB\n",
		 "Not affected\n", EL1_VECTOR_BHB_LOOP},
	};
	for (const Case &c : cases) {
		SetUp();
		firmware.wa1 = c.wa1;
		firmware.wa2 = c.wa2;
		nospectre_v2 = c.nospectre;
		std::string log = boot_system(c.regs, {c.regs});
		EXPECT_EQ(show(cpu_show_spectre_v2), c.v2) << c.name << "\n" << log;
		EXPECT_EQ(show(cpu_show_spec_store_bypass), c.ssb) << c.name << "\n" << log;
		EXPECT_EQ(host_cpu_vector_slot[0], c.bhb_slot) << c.name;
		EXPECT_EQ(show(cpu_show_spectre_v1), "Mitigation: __user pointer sanitization\n");
	}
}

// A CPU of another model, with the CSV3 field of PFR0 as given.
Regs model(u32 midr, u64 csv3)
{
	Regs r = a57();
	r[SYS_MIDR_EL1] = midr;
	r[SYS_ID_AA64PFR0_EL1] |= csv3 << 60;
	return r;
}

// The Meltdown report: a CPU on the immune list or with CSV3 is safe; one other CPU anywhere
// in the system makes the kernel unmap itself at EL0, which mitigates it.
TEST_F(Cpufeature, MeltdownReport)
{
	struct Case {
		const char *name;
		Regs boot, other;
		const char *text;
	} cases[] = {
		{"cortex-a57 r1p0", model(0x411fd070, 0), model(0x411fd070, 0), "Not affected\n"},
		{"cortex-a53 and a72", model(0x410fd034, 0), model(0x410fd083, 0), "Not affected\n"},
		{"cortex-a76 with CSV3 1", a76, a76, "Not affected\n"},
		{"cortex-a75 with CSV3 1", model(0x410fd0a1, 1), model(0x410fd0a1, 1), "Not affected\n"},
		{"cortex-a75 with CSV3 0", model(0x410fd0a1, 0), model(0x410fd0a1, 0), "Mitigation: PTI\n"},
		{"a second CPU only: cortex-a75", model(0x411fd070, 0), model(0x410fd0a1, 0), "Mitigation: PTI\n"},
		{"ThunderX2 and Vulcan", model(0x431f0af1, 0), model(0x420f5160, 0), "Not affected\n"},
	};
	for (const Case &c : cases) {
		SetUp();
		boot_system(c.boot, {c.other});
		EXPECT_EQ(show(cpu_show_meltdown), c.text) << c.name;
	}
}

// Kernel page-table isolation: on for a CPU that may leak the kernel by speculation, unless
// forced; forced by "kpti=", by the Cavium erratum (off, over the command line) or by a
// randomised base (on) when nothing forced it yet.
TEST_F(Cpufeature, PageTableIsolationDecision)
{
	const Regs a75 = model(0x410fd0a1, 0), thunderx = model(0x430f0a10, 0);
	const char *none = nullptr;
	struct Case {
		const char *name;
		Regs cpu;
		const char *option; // "kpti=" value, or null
		bool displaced;
		bool on;
		const char *message;
		const char *meltdown;
		bool non_global; // the kernel's mappings made from then on
	} cases[] = {
		{"a76, CSV3 1", a76, none, false, false, none, "Not affected\n", false},
		{"a57, an immune model", a57(), none, false, false, none, "Not affected\n", false},
		{"a75, CSV3 0", a75, none, false, true, none, "Mitigation: PTI\n", true},
		{"a75 with kpti=off", a75, "off", false, false, "OFF by kpti command line option", "Vulnerable\n", false},
		{"a75 with kpti=0", a75, "0", false, false, "OFF by kpti command line option", "Vulnerable\n", false},
		{"a76 with kpti=1", a76, "1", false, true, "ON by kpti command line option", "Not affected\n", true},
		{"a76 with a randomised base", a76, none, true, true, "ON by KASLR", "Not affected\n", true},
		// The randomised base keeps its non-global mappings without isolation.
		{"a75, randomised, kpti=off", a75, "off", true, false, "OFF by kpti command line option",
		 "Vulnerable\n", true},
		{"ThunderX, kpti=on", thunderx, "on", false, false, "OFF by ARM64_WORKAROUND_CAVIUM_27456",
		 "Vulnerable\n", false},
		// The erratum keeps a randomised base's mappings global.
		{"ThunderX, randomised", thunderx, none, true, false, "OFF by ARM64_WORKAROUND_CAVIUM_27456",
		 "Vulnerable\n", false},
		{"a75, a bad kpti= value", a75, "maybe", false, true, none, "Mitigation: PTI\n", true},
	};
	for (const Case &c : cases) {
		SetUp();
		if (c.option) {
			std::string v = c.option;
			int want = strcmp(c.option, "maybe") ? 0 : -EINVAL;
			EXPECT_EQ(parse_kpti(v.data()), want) << c.name;
		}
		host_image_displaced = c.displaced;
		std::string log = boot_system(c.cpu, {c.cpu});
		EXPECT_EQ(cpus_have_cap(ARM64_UNMAP_KERNEL_AT_EL0), c.on) << c.name << "\n" << log;
		size_t forced = log.find("CPU features: kernel page table isolation forced ");
		if (c.message) {
			EXPECT_NE(log.find(std::string("CPU features: kernel page table isolation forced ") + c.message + "\n"),
				  std::string::npos)
				<< c.name << "\n" << log;
			// Said once, though every CPU decides.
			EXPECT_EQ(log.find("CPU features: kernel page table isolation forced ", forced + 1), std::string::npos)
				<< c.name;
		} else {
			EXPECT_EQ(forced, std::string::npos) << c.name << "\n" << log;
		}
		EXPECT_EQ(log.find("CPU features: detected: Kernel page table isolation (KPTI)\n") != std::string::npos, c.on)
			<< c.name;
		EXPECT_EQ(show(cpu_show_meltdown), c.meltdown) << c.name;
		EXPECT_EQ(arm64_kernel_use_ng_mappings(), c.non_global) << c.name;
	}
	host_image_displaced = false;
	kpti_forced = 0;
}

// Before the capabilities are final (the first tables, the device tree's window) the answer
// comes from the running CPU's MIDR and the image's displacement: the table the boot's own
// routine is held to in the head suite.
TEST_F(Cpufeature, NonGlobalMappingsBeforeTheCapabilities)
{
	for (const boot_ng_case &c : boot_ng_cases) {
		running = {{SYS_MIDR_EL1, c.midr}};
		host_image_displaced = c.displacement >> 21;
		EXPECT_EQ(arm64_kernel_use_ng_mappings(), c.non_global) << c.name;
		// The protections the kernel maps with follow.
		EXPECT_EQ(PAGE_KERNEL & PTE_NG, c.non_global ? PTE_NG : 0) << c.name;
		EXPECT_EQ(PROT_DEVICE_nGnRE & PTE_NG, c.non_global ? PTE_NG : 0) << c.name;
		EXPECT_EQ(PROT_SECT_NORMAL & ~PTE_NG, 0x60000000000711ULL) << c.name;
	}
	host_image_displaced = false;
}

// Morlan erratum 1041 on both Morlan models, whatever their revision, and on nothing else:
// the trampoline's barrier after the table switch is patched out only there.
TEST_F(Cpufeature, MorlanErratum1041)
{
	const struct {
		u32 midr;
		bool affected;
	} cases[] = {
		{0x510fc000, true}, {0x512fc003, true}, {0x510f8000, true}, {0x510f8001, true},
		{0x510f2010, false}, // the Pexa family of erratum 1003
		{0x510f8010, false}, // another part number
		{0x414fd0b1, false}, {0x411fd070, false},
	};
	for (const auto &c : cases) {
		SetUp();
		Regs cpu = a76;
		cpu[SYS_MIDR_EL1] = c.midr;
		std::string log = boot_system(cpu, {cpu});
		EXPECT_EQ(cpus_have_cap(ARM64_WORKAROUND_BNQE_MORLAN_E1041), c.affected) << std::hex << c.midr;
		// Nothing announces it.
		EXPECT_EQ(log.find("1041"), std::string::npos) << log;
	}
}

TEST_F(Cpufeature, MitigationMessagesAndCalls)
{
	// The missing-firmware line once for the whole system.
	std::string log = boot_system(a57(), {a57(), a57()});
	size_t at = log.find("ARM_SMCCC_ARCH_WORKAROUND_1 missing from firmware\n");
	EXPECT_NE(at, std::string::npos) << log;
	EXPECT_EQ(log.find("ARM_SMCCC_ARCH_WORKAROUND_1 missing", at + 1), std::string::npos);

	// Hardening through the firmware: each CPU's callback makes the workaround call, and
	// the store-bypass mitigation is switched on through workaround 2.
	SetUp();
	firmware.wa1 = 0;
	firmware.wa2 = 0;
	boot_system(a57(), {a57()});
	EXPECT_EQ(get_spectre_v2_workaround_state(), ARM64_BP_HARDEN_WA_NEEDED);
	arm64_apply_bp_hardening();
	EXPECT_EQ(firmware.wa1_calls, 1);
	EXPECT_FALSE(firmware.wa2_calls.empty());
	for (unsigned long arg : firmware.wa2_calls)
		EXPECT_EQ(arg, 1UL);

	// Forced off: the line once, the mitigation off through the firmware.
	SetUp();
	firmware.wa2 = 0;
	ssbd_state = ARM64_SSBD_FORCE_DISABLE;
	log = boot_system(a57(), {a57()});
	at = log.find("Speculative Store Bypass Disable disabled from command-line\n");
	EXPECT_NE(at, std::string::npos) << log;
	EXPECT_EQ(log.find("Speculative Store Bypass Disable disabled from command-line\n", at + 1), std::string::npos)
		<< log;
	EXPECT_EQ(show(cpu_show_spec_store_bypass), "Vulnerable\n");

	// Not required: the line with the entry's name, the state mitigated.
	SetUp();
	firmware.wa2 = -2;
	log = boot_system(a57(), {a57()});
	EXPECT_NE(log.find("Speculative Store Bypass Disable mitigation not required\n"), std::string::npos);
	EXPECT_EQ(arm64_get_ssbd_state(), ARM64_SSBD_MITIGATED);
}

TEST_F(Cpufeature, PatchingCallbacksOfTheMitigations)
{
	boot_system(a76, {a76});
	EXPECT_EQ(max_bhb_k, 24);
	struct Case {
		const char *name;
		void (*cb)(struct alt_instr *, u32 *, u32 *, int);
		u32 site, want;
	};
	psci_ops.conduit = PSCI_CONDUIT_HVC;
	const Case cases[] = {
		// movz x18, #0 becomes movz x18, #24: the loop runs the system's count.
		{"BHB loop count", spectre_bhb_patch_loop_iter, 0xd2800012, 0xd2800312},
		{"BHB loop count, x3", spectre_bhb_patch_loop_iter, 0xd2800003, 0xd2800303},
		{"conduit over HVC", arm64_update_smccc_conduit, 0xd503201f, 0xd4000002},
		{"workaround 2 call dropped in the kernel state", ssbd_wa2_patch, 0xd4000002, 0xd503201f},
	};
	for (const Case &c : cases) {
		u32 site = c.site, upd = 0x5a5a5a5a;
		c.cb(nullptr, &site, &upd, 1);
		EXPECT_EQ(upd, c.want) << c.name;
	}
	psci_ops.conduit = PSCI_CONDUIT_SMC;
	u32 site = 0xd503201f, upd = 0x5a5a5a5a;
	arm64_update_smccc_conduit(nullptr, &site, &upd, 1);
	EXPECT_EQ(upd, 0xd4000003u);
	psci_ops.conduit = PSCI_CONDUIT_NONE;
	upd = 0x5a5a5a5a;
	arm64_update_smccc_conduit(nullptr, &site, &upd, 1);
	EXPECT_EQ(upd, 0x5a5a5a5au); // no conduit: the site stays as it is
	ssbd_state = ARM64_SSBD_FORCE_ENABLE;
	upd = 0x5a5a5a5a;
	ssbd_wa2_patch(nullptr, &site, &upd, 1);
	EXPECT_EQ(upd, 0x5a5a5a5au);
}

TEST_F(Cpufeature, ThisCpuHasCapAnswersForTheRunningCpu)
{
	boot_system(a76, {a57()});
	preempt_disable();
	// A local erratum of CPU 1 only.
	EXPECT_FALSE(cpucap_this_cpu_matches(ARM64_WORKAROUND_1742098));
	running = a57();
	EXPECT_TRUE(cpucap_this_cpu_matches(ARM64_WORKAROUND_1742098));
	EXPECT_FALSE(cpucap_this_cpu_matches(ARM64_NCAPS));
	EXPECT_FALSE(cpucap_this_cpu_matches(7)); // a number no entry has
	preempt_enable();
	running = a76;
}

// The key reset: which keys a request renews and loads, and what it refuses, with address
// authentication, generic authentication, both and neither.
TEST_F(Cpufeature, PointerAuthKeyReset)
{
	constexpr u64 addr = 1ULL << ARM64_HAS_ADDRESS_AUTH_ARCH, gen = 1ULL << ARM64_HAS_GENERIC_AUTH_IMP_DEF;
	struct Case {
		u64 caps;
		unsigned long arg;
		int rc;
		unsigned int renewed; // bits: apia apib apda apdb apga
	};
	const Case cases[] = {
		{0, 0, -EINVAL, 0},
		{0, PR_PAC_APIAKEY, -EINVAL, 0},
		{addr, 0, 0, 0x1f},
		{addr, PR_PAC_APIAKEY, 0, 0x01},
		{addr, PR_PAC_APDAKEY | PR_PAC_APDBKEY, 0, 0x0c},
		{addr, PR_PAC_APGAKEY, -EINVAL, 0},
		{addr, PR_PAC_APIAKEY | PR_PAC_APGAKEY, -EINVAL, 0},
		{addr, 1UL << 5, -EINVAL, 0},
		{gen, PR_PAC_APGAKEY, 0, 0x10},
		{gen, PR_PAC_APIBKEY, -EINVAL, 0},
		{gen, 0, 0, 0x1f},
		{addr | gen, 0x1f, 0, 0x1f},
		{addr | gen, 0x3f, -EINVAL, 0},
	};
	u64 saved_caps = host_system_caps;
	struct ptrauth_keys *keys = &current->thread.keys_user;
	struct ptrauth_keys *regs = &host_cpu_ptrauth_keys[raw_smp_processor_id()];
	for (const Case &c : cases) {
		host_system_caps = c.caps;
		memset(keys, 0x5a, sizeof(*keys));
		memset(regs, 0, sizeof(*regs));
		std::string name = "caps " + std::to_string(c.caps) + " arg " + std::to_string(c.arg);
		EXPECT_EQ(ptrauth_prctl_reset_keys(current, c.arg), c.rc) << name;
		const struct ptrauth_key *k = &keys->apia, *r = &regs->apia;
		for (unsigned int i = 0; i < 5; i++) {
			// Sixteen random bytes all equal to 0x5a would be a one in 2^128 chance.
			bool renewed = k[i].lo != 0x5a5a5a5a5a5a5a5aUL || k[i].hi != 0x5a5a5a5a5a5a5a5aUL;
			EXPECT_EQ(renewed, ((c.renewed >> i) & 1) != 0) << name << " key " << i;
			// Loaded where the system has that kind of key, untouched elsewhere.
			bool kind = i < 4 ? (c.caps & addr) : (c.caps & gen);
			bool loaded = c.rc == 0 && kind;
			EXPECT_EQ(r[i].lo, loaded ? k[i].lo : 0UL) << name << " key " << i;
			EXPECT_EQ(r[i].hi, loaded ? k[i].hi : 0UL) << name << " key " << i;
		}
	}
	// The prctl takes no further arguments.
	host_system_caps = addr;
	EXPECT_EQ(sys_prctl(PR_PAC_RESET_KEYS, PR_PAC_APIAKEY, 0, 0, 0), 0);
	EXPECT_EQ(sys_prctl(PR_PAC_RESET_KEYS, PR_PAC_APIAKEY, 1, 0, 0), -EINVAL);
	EXPECT_EQ(sys_prctl(PR_PAC_RESET_KEYS, PR_PAC_APGAKEY, 0, 0, 0), -EINVAL);
	host_system_caps = saved_caps;
}

} // namespace

