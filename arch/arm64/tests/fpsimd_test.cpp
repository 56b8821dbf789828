// The FP/SIMD and SVE state code over the host port's register banks: lazy ownership across
// switches, migrations and kernel-mode NEON; the SVE trap, buffers and conversions; the
// vector-length maps as the CPU start-up builds them; the length requests and the default
// length control.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "../../../lib/tests/console_text.h"
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <asm/fpsimd_hw.h>
#include <asm/host.h>
#include <asm/neon.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <ombri/bitmap.h>
#include <ombri/errno.h>
#include <ombri/irqflags.h>
#include <ombri/preempt.h>
#include <ombri/ptrace.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/sysctl.h>

namespace {

// A cortex-a76 with SVE (ID_AA64PFR0_EL1.SVE = 1); the vector lengths are the banks'.
std::map<u32, u64> regs = {
	{SYS_MIDR_EL1, 0x414fd0b1},
	{SYS_CTR_EL0, 0x8444c004},
	{SYS_ID_AA64PFR0_EL1, 0x1100000110112222},
	{SYS_ID_AA64ISAR0_EL1, 0x0000100010211120},
	{SYS_ID_AA64MMFR0_EL1, 0x0000000000101122},
};
u64 read_model(u32 id)
{
	auto it = regs.find(id);
	return it == regs.end() ? 0 : it->second;
}

// Bit vq - 1 for each length in quadwords.
constexpr u32 vqs(std::initializer_list<unsigned> l)
{
	u32 m = 0;
	for (unsigned v : l)
		m |= 1U << (v - 1);
	return m;
}

constexpr unsigned CPUS = 3;

struct Fpsimd : ::testing::Test {
	task_struct idle[CPUS]{};    // each CPU's kernel thread: never has FP state of its own
	task_struct *on_cpu[CPUS]{}; // what each CPU runs
	task_struct a{}, b{};
	task_struct *saved_current = nullptr;

	void SetUp() override
	{
		saved_current = host_current;
		host_id_reg_reader = read_model;
		host_system_caps = 1ULL << ARM64_SVE;
		// A fresh system for boot(): nothing merged or decided yet.
		bitmap_zero(cpu_hwcaps, ARM64_NCAPS);
		bitmap_zero(boot_capabilities, ARM64_NCAPS);
		for (auto &e : cpucap_table)
			e = nullptr;
		elf_hwcap_bits = 0;
		caps_finalised = false;
		for (unsigned c = 0; c < CPUS; c++) {
			memset(host_fp_regs_of(c), 0, sizeof(struct host_fp_regs));
			make(&idle[c]);
			on_cpu[c] = &idle[c];
			per_cpu(fpsimd_last_owner, c) = {};
		}
		make(&a);
		make(&b);
	}
	void TearDown() override
	{
		for (task_struct *t : {&a, &b})
			kfree(t->thread.sve_state);
		host_current = saved_current;
		host_cpu_id = 0;
		host_id_reg_reader = nullptr;
		host_system_caps = 0;
	}

	void make(task_struct *t)
	{
		t->thread_info = init_task.thread_info;
		t->thread_info.flags = 0;
		t->thread_info.preempt_count = PREEMPT_ENABLED;
		t->thread.sve_vl = 16;
		fpsimd_flush_task_state(t);
	}

	// The CPUs come up with these lengths: the boot CPU, the others, then the system's set-up.
	std::string boot(std::initializer_list<u32> lengths)
	{
		testing::internal::CaptureStderr();
		unsigned c = 0;
		for (u32 l : lengths) {
			host_fp_regs_of(c)->sve_vqs = l;
			host_cpu_id = c;
			set_cpu_online(c, true);
			if (c == 0)
				cpuinfo_store_boot_cpu();
			else
				cpuinfo_store_cpu();
			c++;
		}
		host_cpu_id = 0;
		setup_cpu_features();
		return console_text::without_prefixes(testing::internal::GetCapturedStderr());
	}

	void play(unsigned cpu, task_struct *t)
	{
		host_cpu_id = cpu;
		host_current = t;
	}

	// The thread switch on a CPU, with preemption off as the scheduler has it.
	void switch_to(unsigned cpu, task_struct *next)
	{
		play(cpu, on_cpu[cpu]);
		preempt_disable();
		fpsimd_thread_switch(next);
		preempt_enable();
		on_cpu[cpu] = next;
		play(cpu, next);
	}

	// The task runs on the CPU and returns to user space, where it sets V0.
	void user_run(unsigned cpu, task_struct *t, u64 v0)
	{
		if (on_cpu[cpu] != t)
			switch_to(cpu, t);
		else
			play(cpu, t);
		if (test_thread_flag(TIF_FOREIGN_FPSTATE))
			fpsimd_restore_current_state();
		u64 *z0 = (u64 *)host_fp_regs_of(cpu)->z[0];
		z0[0] = v0;
	}

	u64 v0_in(unsigned cpu) { return *(u64 *)host_fp_regs_of(cpu)->z[0]; }
	u64 saved_v0(task_struct *t) { return (u64)t->thread.uw.fpsimd_state.vregs[0]; }
	unsigned loads(unsigned cpu) { return host_fp_regs_of(cpu)->fp_loads + host_fp_regs_of(cpu)->sve_loads; }
	bool foreign(task_struct *t) { return test_ti_thread_flag(&t->thread_info, TIF_FOREIGN_FPSTATE); }
};

TEST_F(Fpsimd, SwitchesSaveLiveStateAndReloadOnlyWhenAnotherOwnerCame)
{
	user_run(0, &a, 0xa1);
	EXPECT_EQ(loads(0), 1u);
	// A kernel thread in between: nothing is saved or loaded, a returns with its registers.
	switch_to(0, &idle[0]);
	EXPECT_EQ(host_fp_regs_of(0)->fp_saves, 1u);
	switch_to(0, &a);
	EXPECT_FALSE(foreign(&a));
	EXPECT_EQ(host_fp_regs_of(0)->fp_saves, 1u);
	user_run(0, &a, 0xa2);
	EXPECT_EQ(loads(0), 1u);

	// b takes the CPU: a's live value is saved, b gets its own, then a gets its own back.
	b.thread.uw.fpsimd_state.vregs[0] = 0xb0;
	user_run(0, &b, 0xb1);
	EXPECT_EQ(saved_v0(&a), 0xa2u);
	switch_to(0, &a);
	EXPECT_TRUE(foreign(&a));
	EXPECT_EQ(saved_v0(&b), 0xb1u);
	fpsimd_restore_current_state();
	EXPECT_EQ(v0_in(0), 0xa2u);
	EXPECT_EQ(loads(0), 3u);
}

TEST_F(Fpsimd, MigratedTaskReloadsWhereItsOldStateIsStale)
{
	user_run(0, &a, 0xa1);
	switch_to(0, &idle[0]);
	// a runs on CPU 1 and changes V0 there; CPU 0 still names a as its owner.
	user_run(1, &a, 0xa2);
	switch_to(1, &idle[1]);
	EXPECT_EQ(per_cpu(fpsimd_last_owner, 0).st, &a.thread.uw.fpsimd_state);
	// Back on CPU 0 with nobody there since: the CPU's registers hold the old value.
	switch_to(0, &a);
	EXPECT_TRUE(foreign(&a));
	fpsimd_restore_current_state();
	EXPECT_EQ(v0_in(0), 0xa2u);
	EXPECT_EQ(a.thread.fpsimd_cpu, 0u);
}

TEST_F(Fpsimd, KernelNeonSavesTheUserStateOnceAndItReturnsLazily)
{
	user_run(0, &a, 0xa1);
	kernel_neon_begin();
	EXPECT_FALSE(may_use_simd());
	EXPECT_EQ(saved_v0(&a), 0xa1u);
	*(u64 *)host_fp_regs_of(0)->z[0] = 0xdead; // the section's own use
	kernel_neon_end();
	EXPECT_TRUE(may_use_simd());
	EXPECT_TRUE(foreign(&a));
	EXPECT_EQ(per_cpu(fpsimd_last_owner, 0).st, nullptr);
	// A second section finds nothing live: no second save over the good copy.
	kernel_neon_begin();
	kernel_neon_end();
	EXPECT_EQ(host_fp_regs_of(0)->fp_saves, 1u);
	EXPECT_EQ(saved_v0(&a), 0xa1u);
	// A switch away saves nothing either: the registers are the section's, not a's.
	switch_to(0, &idle[0]);
	EXPECT_EQ(saved_v0(&a), 0xa1u);
	user_run(0, &a, 0xa2);
	EXPECT_EQ(loads(0), 2u);
}

TEST_F(Fpsimd, LowPowerEntryLeavesNoOwner)
{
	user_run(0, &a, 0xa1);
	preempt_disable();
	fpsimd_save_and_flush_cpu_state();
	preempt_enable();
	EXPECT_EQ(saved_v0(&a), 0xa1u);
	EXPECT_TRUE(foreign(&a));
	EXPECT_EQ(per_cpu(fpsimd_last_owner, 0).st, nullptr);
}

// A UEFI call where kernel-mode NEON may not be used (interrupts off) saves the registers
// in the CPU's own area and puts them back whole, the user's ownership untouched; where it
// may, the call is a kernel-mode NEON section.
TEST_F(Fpsimd, FirmwareCallsKeepTheRegisters)
{
	boot({vqs({1, 2, 4})});
	struct host_fp_regs *r = host_fp_regs_of(0);
	sve_kernel_enable(nullptr);
	for (bool sve : {false, true}) {
		host_system_caps = sve ? 1ULL << ARM64_SVE : 0;
		// The CPU runs at 32 bytes, below the system's 64.
		fpsimd_write_zcr(1);
		user_run(0, &a, 0xa1);
		for (unsigned i = 0; i < 32; i++)
			memset(r->z[i], 0x40 + i, 32);
		r->p[7][0] = 0x77;
		local_irq_disable();
		preempt_disable();
		__efi_fpsimd_begin();
		for (auto &z : r->z)
			memset(z, 0xff, sizeof(z));
		r->p[7][0] = 0;
		__efi_fpsimd_end();
		preempt_enable();
		local_irq_enable();
		EXPECT_EQ(r->z[0][0], 0x40) << sve;
		EXPECT_EQ(r->z[31][15], 0x40 + 31) << sve;
		EXPECT_EQ(r->z[9][31], sve ? 0x40 + 9 : 0) << sve; // beyond V only with SVE
		EXPECT_EQ(r->p[7][0], sve ? 0x77 : 0) << sve;
		EXPECT_FALSE(foreign(&a));
		EXPECT_EQ(per_cpu(fpsimd_last_owner, 0).st, &a.thread.uw.fpsimd_state);
	}
	preempt_disable();
	__efi_fpsimd_begin();
	EXPECT_TRUE(foreign(&a));
	__efi_fpsimd_end();
	preempt_enable();
	EXPECT_EQ(saved_v0(&a), 0x4040404040404040u);
}

// The lengths a system offers, and what a request for each gives.
TEST_F(Fpsimd, VectorLengthMapsAndRequests)
{
	std::string log = boot({vqs({1, 2, 4}), vqs({1, 2, 4})});
	EXPECT_NE(log.find("SVE: maximum available vector length 64 bytes per vector\n"), std::string::npos) << log;
	EXPECT_NE(log.find("SVE: default vector length 64 bytes per vector\n"), std::string::npos) << log;
	EXPECT_EQ(log.find("unvirtualisable"), std::string::npos) << log;
	EXPECT_EQ(sve_max_vl, 64u);

	struct {
		unsigned long vl, flags;
		int ret;
		unsigned int sve_vl, onexec;
	} cases[] = {
		{112, 0, 0, 64, 0},   // largest supported not above
		{48, 0, 0, 32, 0},
		{16, 0, 0, 16, 0},    // smallest valid
		{15, 0, -EINVAL, 16, 0},
		{100, 0, -EINVAL, 16, 0},
		{0, 0, -EINVAL, 16, 0},
		{8192, 0, 0, 64, 0},  // largest valid, clamped
		{8208, 0, -EINVAL, 16, 0},
		{512, 0, 0, 64, 0},
		{32, PR_SVE_SET_VL_ONEXEC, 0, 16, 32},  // later only
		{32, PR_SVE_VL_INHERIT, 0, 32, 32},
		{32, 1UL << 19, -EINVAL, 16, 0},
	};
	for (auto &c : cases) {
		a.thread.sve_vl = 16;
		a.thread.sve_vl_onexec = 0;
		EXPECT_EQ(sve_set_vector_length(&a, c.vl, c.flags), c.ret) << c.vl << " " << c.flags;
		EXPECT_EQ(a.thread.sve_vl, c.sve_vl) << c.vl;
		EXPECT_EQ(a.thread.sve_vl_onexec, c.onexec) << c.vl;
	}

	// A plain request also forgets an earlier length for exec.
	a.thread.sve_vl_onexec = 32;
	EXPECT_EQ(sve_set_vector_length(&a, 64, 0), 0);
	EXPECT_EQ(a.thread.sve_vl_onexec, 0u);
}

TEST_F(Fpsimd, LongVectorsAreClampedTo256AndDefaultStaysAt64)
{
	std::string log = boot({vqs({1, 2, 4, 8, 16, 32})});
	EXPECT_NE(log.find("SVE: maximum available vector length 512 bytes per vector\n"), std::string::npos) << log;
	EXPECT_NE(log.find("SVE: default vector length 64 bytes per vector\n"), std::string::npos) << log;
	EXPECT_EQ(sve_set_vector_length(&a, 512, 0), 0);
	EXPECT_EQ(a.thread.sve_vl, 256u);
}

TEST_F(Fpsimd, CpusDisagreeingOnLengths)
{
	// CPU 1 lacks 32-byte vectors: only 16 and 64 are common, and 16 is all a virtual
	// machine could be promised.
	std::string log = boot({vqs({1, 2, 4}), vqs({1, 4})});
	EXPECT_NE(log.find("SVE: unvirtualisable vector lengths present\n"), std::string::npos) << log;
	EXPECT_EQ(sve_max_vl, 64u);
	EXPECT_EQ(sve_max_virtualisable_vl, 16u);
	EXPECT_EQ(find_supported_vector_length(48), 16u);
	EXPECT_EQ(find_supported_vector_length(64), 64u);

	// A CPU that comes later must have every common length.
	testing::internal::CaptureStderr();
	host_fp_regs_of(2)->sve_vqs = vqs({1, 2});
	host_cpu_id = 2;
	sve_kernel_enable(nullptr);
	EXPECT_EQ(sve_verify_vq_map(), -EINVAL);
	host_fp_regs_of(2)->sve_vqs = vqs({1, 4, 8});
	EXPECT_EQ(sve_verify_vq_map(), 0);
	host_cpu_id = 0;
	std::string late = console_text::without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_EQ(late, "SVE: cpu2: Required vector length(s) missing\n");
}

// The first SVE instruction: the buffer holds the V registers in the Z registers' low halves,
// the task reloads as an SVE task with EL0 access open; a signal frame's view and a signal
// return keep the two views in step.
TEST_F(Fpsimd, FirstSveUseAndTheSignalViews)
{
	boot({vqs({1, 2, 4})});
	a.thread.sve_vl = 64;
	user_run(0, &a, 0x1111);
	struct pt_regs regs = {};
	sve_access_trap(0x19U << 26, &regs);
	ASSERT_NE(a.thread.sve_state, nullptr);
	EXPECT_TRUE(test_ti_thread_flag(&a.thread_info, TIF_SVE));
	EXPECT_TRUE(foreign(&a));
	EXPECT_EQ(sve_state_size(&a), 546u * 4);
	u8 *zs = (u8 *)a.thread.sve_state;
	EXPECT_EQ(*(u64 *)zs, 0x1111u);
	fpsimd_restore_current_state();
	EXPECT_EQ(host_fp_regs_of(0)->sve_loads, 1u);
	EXPECT_EQ(host_sve_effective_vl(host_fp_regs_of(0)), 64u);
	EXPECT_TRUE(fpsimd_read_cpacr() & CPACR_EL1_ZEN_EL0EN);

	// The user writes the whole of Z3; the signal frame's V3 is its low half.
	for (unsigned i = 0; i < 64; i++)
		host_fp_regs_of(0)->z[3][i] = (u8)(i + 1);
	fpsimd_signal_preserve_current_state();
	u8 v3[16];
	memcpy(v3, &a.thread.uw.fpsimd_state.vregs[3], 16);
	EXPECT_EQ(v3[0], 1);
	EXPECT_EQ(v3[15], 16);
	EXPECT_EQ(zs[__SVE_ZREG_OFFSET(4, 3) + 63], 64);

	// A signal return writes V3 and keeps Z3's upper bytes.
	struct user_fpsimd_state st = a.thread.uw.fpsimd_state;
	memset(&st.vregs[3], 0xee, 16);
	fpsimd_update_current_state(&st);
	EXPECT_FALSE(foreign(&a));
	EXPECT_EQ(host_fp_regs_of(0)->z[3][0], 0xee);
	EXPECT_EQ(host_fp_regs_of(0)->z[3][16], 17);
	EXPECT_EQ(host_fp_regs_of(0)->z[3][63], 64);

	// Switching away saves the SVE registers into the buffer.
	switch_to(0, &idle[0]);
	EXPECT_EQ(host_fp_regs_of(0)->sve_saves, 2u);
	EXPECT_EQ(zs[__SVE_ZREG_OFFSET(4, 3) + 16], 17);

	// Back with its registers live, a asks for a new length: that ends SVE use, and the V
	// registers are the Z registers' low halves as they were in the CPU.
	switch_to(0, &a);
	EXPECT_FALSE(foreign(&a));
	host_fp_regs_of(0)->z[5][0] = 0x55;
	EXPECT_EQ(sve_set_vector_length(&a, 32, 0), 0);
	EXPECT_FALSE(test_ti_thread_flag(&a.thread_info, TIF_SVE));
	EXPECT_EQ(a.thread.sve_state, nullptr);
	EXPECT_EQ((u8)a.thread.uw.fpsimd_state.vregs[5], 0x55);
	EXPECT_EQ(a.thread.sve_vl, 32u);
	fpsimd_restore_current_state();
	EXPECT_FALSE(fpsimd_read_cpacr() & CPACR_EL1_ZEN_EL0EN);
}

TEST_F(Fpsimd, ExecStartsFromZeroAtTheExecLength)
{
	boot({vqs({1, 2, 4})});
	a.thread.uw.fpsimd_state.vregs[7] = 7;
	user_run(0, &a, 0x1);
	struct pt_regs regs = {};
	sve_access_trap(0x19U << 26, &regs);
	struct {
		unsigned int onexec;
		bool inherit;
		unsigned int vl, onexec_after;
	} cases[] = {
		{0, false, 64, 0},  // the default
		{32, false, 32, 0}, // the asked-for length, once
		{32, true, 32, 32}, // and kept for the next exec
	};
	for (auto &c : cases) {
		play(0, &a);
		a.thread.sve_vl_onexec = c.onexec;
		if (c.inherit)
			set_ti_thread_flag(&a.thread_info, TIF_SVE_VL_INHERIT);
		else
			clear_ti_thread_flag(&a.thread_info, TIF_SVE_VL_INHERIT);
		fpsimd_flush_thread();
		EXPECT_EQ(a.thread.sve_vl, c.vl);
		EXPECT_EQ(a.thread.sve_vl_onexec, c.onexec_after);
		EXPECT_FALSE(test_ti_thread_flag(&a.thread_info, TIF_SVE));
		EXPECT_EQ(a.thread.sve_state, nullptr);
		EXPECT_TRUE(foreign(&a));
		EXPECT_EQ(saved_v0(&a), 0u);
		EXPECT_EQ((u64)a.thread.uw.fpsimd_state.vregs[7], 0u);
	}
}

TEST_F(Fpsimd, LengthRequestsOfTheRunningTask)
{
	boot({vqs({1, 2, 4})});
	play(0, &a);
	a.thread.sve_vl = 64;
	EXPECT_EQ(sve_get_current_vl(), 64);
	EXPECT_EQ(sve_set_current_vl(32 | PR_SVE_VL_INHERIT), (int)(32 | PR_SVE_VL_INHERIT));
	EXPECT_EQ(sve_set_current_vl(16 | PR_SVE_SET_VL_ONEXEC), 16);
	EXPECT_EQ(sve_get_current_vl(), 32);
	EXPECT_EQ(sve_set_current_vl(100), -EINVAL);
	EXPECT_EQ(a.thread.sve_vl, 32u);
	// Without SVE neither request exists.
	host_system_caps = 0;
	EXPECT_EQ(sve_get_current_vl(), -EINVAL);
	EXPECT_EQ(sve_set_current_vl(32), -EINVAL);
}

TEST_F(Fpsimd, DefaultLengthControl)
{
	boot({vqs({1, 2, 4})});
	auto rw = [](int write, const char *in, std::string *out) {
		char buf[32] = {};
		size_t len = write ? strlen(in) : sizeof(buf);
		if (write)
			memcpy(buf, in, len);
		loff_t pos = 0;
		int ret = sve_proc_do_default_vl(nullptr, write, buf, &len, &pos);
		if (out)
			*out = std::string(buf, len);
		return ret;
	};
	std::string shown;
	struct {
		const char *write;
		int ret;
		const char *after;
	} cases[] = {
		{"32\n", 0, "32\n"},
		{"48", 0, "32\n"},  // the largest supported not above
		{"100", -EINVAL, "32\n"},
		{"8208", -EINVAL, "32\n"},
		{"x", -EINVAL, "32\n"},
		{"-1", 0, "64\n"},  // the maximum
		{"16", 0, "16\n"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(rw(1, c.write, nullptr), c.ret) << c.write;
		EXPECT_EQ(rw(0, nullptr, &shown), 0);
		EXPECT_EQ(shown, c.after) << c.write;
	}
	// Exec takes the default.
	play(0, &a);
	fpsimd_flush_thread();
	EXPECT_EQ(a.thread.sve_vl, 16u);
}

// What a tracer reads and writes of a stopped SVE task through the FP/SIMD and SVE register
// sets: the header and layout, the FP/SIMD write reaching the Z registers, a change of length,
// the refusals; and the pointer-authentication masks.
TEST_F(Fpsimd, TracerRegisterSetsOfAnSveTask)
{
	boot({vqs({1, 2, 4})});
	play(0, &idle[0]); // the tracer: a is stopped, its state in memory
	a.thread.sve_vl = 64;
	ASSERT_EQ(sve_alloc(&a), 0);
	u8 *zs = (u8 *)a.thread.sve_state;
	for (size_t i = 0; i < 546 * 4; i++)
		zs[i] = (u8)(i * 7 + 1);
	set_ti_thread_flag(&a.thread_info, TIF_SVE);
	a.thread.uw.fpsimd_state.fpsr = 0x08000000;
	a.thread.uw.fpsimd_state.fpcr = 0x00c00000;

	// At 64 bytes: 2184 bytes of registers from 16, FPSR at 2208, FPCR at 2212, 2224 in all.
	static u8 set[300000];
	size_t len = sizeof(set);
	ASSERT_EQ(ptrace_regset_get(&a, NT_ARM_SVE, set, &len), 0);
	EXPECT_EQ(len, 2224u);
	struct user_sve_header h;
	memcpy(&h, set, sizeof(h));
	EXPECT_EQ(h.size, 2224u);
	EXPECT_EQ(h.max_size, 2224u) << "64 is the longest here";
	EXPECT_EQ(h.vl, 64);
	EXPECT_EQ(h.max_vl, 64);
	EXPECT_EQ(h.flags, SVE_PT_REGS_SVE);
	EXPECT_EQ(memcmp(set + 16, zs, 546 * 4), 0);
	u32 fpsr, fpcr;
	memcpy(&fpsr, set + 2208, 4);
	memcpy(&fpcr, set + 2212, 4);
	EXPECT_EQ(fpsr, 0x08000000u);
	EXPECT_EQ(fpcr, 0x00c00000u);
	EXPECT_EQ(ptrace_regset_size(&a, NT_ARM_SVE, true), 17474 * 16);

	// V0 written through the FP/SIMD set is Z0's low half from now on; the rest of Z0 is zero.
	u8 fp[528];
	len = sizeof(fp);
	ASSERT_EQ(ptrace_regset_get(&a, NT_PRFPREG, fp, &len), 0);
	EXPECT_EQ(memcmp(fp, zs, 16), 0) << "the V registers are the Z registers' low halves";
	memset(fp, 0x5a, 16);
	ASSERT_EQ(ptrace_regset_set(&a, NT_PRFPREG, fp, 16), 0);
	EXPECT_TRUE(test_ti_thread_flag(&a.thread_info, TIF_SVE));
	EXPECT_EQ(zs[0], 0x5a);
	EXPECT_EQ(zs[15], 0x5a);
	EXPECT_EQ(zs[16], 0);
	EXPECT_TRUE(foreign(&a)) << "reloaded before it runs";

	// Lengths the CPUs do not have, a header claiming more than the length holds, and a
	// flag outside the process-control set are refused; the task keeps its state.
	const struct {
		const char *what;
		u16 vl, flags;
		u32 size;
	} refused[] = {
		{"48 is no supported length", 48, SVE_PT_REGS_SVE, 0},
		{"112 rounds down to 64", 112, SVE_PT_REGS_SVE, 0},
		{"one byte past the set at 64", 64, SVE_PT_REGS_SVE, 2225},
		{"an unknown flag", 64, SVE_PT_REGS_SVE | 8, 0},
	};
	for (const auto &c : refused) {
		SCOPED_TRACE(c.what);
		memset(set, 0, 2224);
		h = {};
		h.vl = c.vl;
		h.flags = c.flags;
		h.size = c.size;
		memcpy(set, &h, sizeof(h));
		EXPECT_EQ(ptrace_regset_set(&a, NT_ARM_SVE, set, 2224), -EINVAL);
		EXPECT_EQ(a.thread.sve_vl, 64u);
		EXPECT_EQ(zs[0], 0x5a);
	}
	// Exactly the set's size at 64 is taken.
	len = sizeof(set);
	ASSERT_EQ(ptrace_regset_get(&a, NT_ARM_SVE, set, &len), 0);
	EXPECT_EQ(ptrace_regset_set(&a, NT_ARM_SVE, set, len), 0);
	EXPECT_EQ(a.thread.sve_state, zs);

	// A new length with SVE registers: 32 bytes, Z0 given, the rest as the task had it.
	memset(set, 0, sizeof(set));
	h = {};
	h.vl = 32;
	h.flags = SVE_PT_REGS_SVE;
	memcpy(set, &h, sizeof(h));
	for (int i = 0; i < 32; i++)
		set[16 + i] = (u8)(0xa0 + i);
	ASSERT_EQ(ptrace_regset_set(&a, NT_ARM_SVE, set, 16 + 32), 0);
	EXPECT_EQ(a.thread.sve_vl, 32u);
	EXPECT_TRUE(test_ti_thread_flag(&a.thread_info, TIF_SVE));
	u8 *z32 = (u8 *)a.thread.sve_state;
	ASSERT_NE(z32, nullptr);
	EXPECT_EQ(z32[0], 0xa0);
	EXPECT_EQ(z32[31], 0xbf);
	// Z1 began with byte 64 of the old buffer: 64 * 7 + 1.
	EXPECT_EQ(z32[__SVE_ZREG_OFFSET(2, 1)], 0xc1) << "Z1's low half kept over the length change";
	EXPECT_EQ(z32[__SVE_ZREG_OFFSET(2, 1) + 16], 0) << "and its new upper half zero";

	// The FP/SIMD form ends SVE use: V0 as given.
	memset(set, 0, sizeof(set));
	h = {};
	h.vl = 32;
	h.flags = SVE_PT_REGS_FPSIMD;
	memcpy(set, &h, sizeof(h));
	memset(set + 16, 0x33, 16);
	ASSERT_EQ(ptrace_regset_set(&a, NT_ARM_SVE, set, 32), 0);
	EXPECT_FALSE(test_ti_thread_flag(&a.thread_info, TIF_SVE));
	u8 v0[16];
	memcpy(v0, &a.thread.uw.fpsimd_state.vregs[0], 16);
	EXPECT_EQ(v0[0], 0x33);
	EXPECT_EQ(v0[15], 0x33);
	len = sizeof(set);
	ASSERT_EQ(ptrace_regset_get(&a, NT_ARM_SVE, set, &len), 0);
	EXPECT_EQ(len, 16u + 528);

	// Pointer authentication: bits 54 to 39 with 39-bit addresses, only where it exists, and
	// never written.
	struct user_pac_mask m = {};
	len = sizeof(m);
	EXPECT_EQ(ptrace_regset_get(&a, NT_ARM_PAC_MASK, &m, &len), -EINVAL);
	host_system_caps |= 1ULL << ARM64_HAS_ADDRESS_AUTH_ARCH;
	ASSERT_EQ(ptrace_regset_get(&a, NT_ARM_PAC_MASK, &m, &len), 0);
	EXPECT_EQ(len, 16u);
	EXPECT_EQ(m.data_mask, 0x007fff8000000000u);
	EXPECT_EQ(m.insn_mask, 0x007fff8000000000u);
	EXPECT_EQ(ptrace_regset_set(&a, NT_ARM_PAC_MASK, &m, sizeof(m)), -EINVAL);

	// Without SVE in the system the set is absent.
	host_system_caps = 0;
	len = sizeof(set);
	EXPECT_EQ(ptrace_regset_get(&a, NT_ARM_SVE, set, &len), -EINVAL);
}

TEST(FpsimdException, SignalCodeFromSyndrome)
{
	constexpr unsigned TFV = 1U << 23;
	struct {
		unsigned int esr;
		int code;
	} cases[] = {
		// FPE_FLTDIV 3, FLTOVF 4, FLTUND 5, FLTRES 6, FLTINV 7, FLTUNK 14
		{0x1f, 14}, // flags without the valid bit mean nothing
		{0, 14},
		{TFV, 14},
		{TFV | 0x1f, 7},
		{TFV | 0x1e, 3},
		{TFV | 0x1c, 4},
		{TFV | 0x18, 5},
		{TFV | 0x10, 6},
		{TFV | 0x80, 14}, // IDF is not one of them
	};
	for (auto &c : cases)
		EXPECT_EQ(fpsimd_exception_code(c.esr), c.code) << std::hex << c.esr;
}

} // namespace
