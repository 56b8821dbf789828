// The sanitised ID registers, capabilities, hwcaps, user reads of the ID registers and the
// cpuinfo text, fed with the registers of the CPU models we run on (QEMU's cortex-a76 and
// cortex-a57) and variations of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "../../../lib/tests/console_text.h"
#include <asm/cachetype.h>
#include <asm/host.h>
#include <asm/cpufeature.h>
#include <asm/ptrace.h>
#include <ombri/bitmap.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/panic.h>
#include <ombri/smp.h>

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
		__icache_flags = 0;
		loops_per_jiffy = 0;
		ftr_variation_reported = false;
	}
	void TearDown() override { host_id_reg_reader = nullptr; }

	// The boot CPU comes up as `boot`, then each further CPU in turn; the log of it all.
	std::string boot_system(const Regs &boot, std::initializer_list<Regs> others = {})
	{
		testing::internal::CaptureStderr();
		running = boot;
		cpuinfo_store_boot_cpu();
		unsigned cpu = 1;
		for (const Regs &r : others) {
			running = r;
			set_cpu_online(cpu, true);
			host_play_cpu(cpu);
			EXPECT_EQ(check_local_cpu_capabilities(), 0);
			cpuinfo_store_cpu();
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
		EXPECT_EQ(check_local_cpu_capabilities(), c.rc) << c.name;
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

TEST_F(Cpufeature, IcachePolicyFromEachCpu)
{
	Regs vipt = a76;
	vipt[SYS_CTR_EL0] = 0x84448004;
	std::string log = boot_system(a76, {vipt});
	EXPECT_NE(log.find("Detected VIPT I-cache on CPU1\n"), std::string::npos);
	EXPECT_TRUE(icache_is_aliasing());
	EXPECT_FALSE(icache_is_vpipt());
}

} // namespace
