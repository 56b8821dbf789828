// The deprecated AArch32 instructions: their "abi" controls, and the SWP emulation fed
// through the undefined-instruction dispatch with a real 32-bit user frame and page (QEMU
// runs SWP, CP15 barriers and SETEND at EL0 itself, so a program would never trap).
#include <asm/armv8_deprecated.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/traps.h>
#include <ombri/ktest.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/wait.h>

#include "../../../../mm/tests/own_address_space.h"

namespace {

struct ctl_table *abi_row(const char *name)
{
	for (struct ctl_table *row = abi_table; row && row->procname; row++)
		if (!strcmp(row->procname, name))
			return row;
	return nullptr;
}

int write_mode(const char *name, const char *text)
{
	struct ctl_table *row = abi_row(name);
	if (!row)
		return -ENOENT;
	char buf[8];
	size_t len = strlen(text);
	memcpy(buf, text, len);
	loff_t pos = 0;
	return row->proc_handler(row, 1, buf, &len, &pos);
}

int read_mode(const char *name)
{
	struct ctl_table *row = abi_row(name);
	return row ? *(int *)row->data : -1;
}

u64 cp15ben[NR_CPUS];
void read_cp15ben(void *)
{
	cp15ben[smp_processor_id()] = (read_sysreg(sctlr_el1) >> 5) & 1;
}

bool cp15ben_on_every_cpu(u64 want)
{
	on_each_cpu(read_cp15ben, nullptr, 1);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cp15ben[cpu] != want)
			return false;
	return true;
}

void abi_controls(struct ktest *t)
{
	// swp is obsolete: undefined by default, emulation at most.
	KTEST_EXPECT_EQ(t, read_mode("swp"), 0);
	KTEST_EXPECT_EQ(t, write_mode("swp", "2"), -EINVAL);
	KTEST_EXPECT_EQ(t, read_mode("swp"), 0);
	KTEST_EXPECT_EQ(t, write_mode("swp", "1"), 0);
	KTEST_EXPECT_EQ(t, write_mode("swp", "0"), 0);

	// cp15_barrier: emulated by default, the hardware on request, on every CPU.
	KTEST_EXPECT_EQ(t, read_mode("cp15_barrier"), 1);
	KTEST_EXPECT(t, cp15ben_on_every_cpu(0));
	KTEST_EXPECT_EQ(t, write_mode("cp15_barrier", "2"), 0);
	KTEST_EXPECT(t, cp15ben_on_every_cpu(1));
	KTEST_EXPECT_EQ(t, write_mode("cp15_barrier", "3"), -EINVAL);
	KTEST_EXPECT_EQ(t, write_mode("cp15_barrier", "1"), 0);
	KTEST_EXPECT(t, cp15ben_on_every_cpu(0));
}

// What the child saw after its swap.
struct swp_result {
	int rc;
	u64 pc, r0;
	bool signalled, segv;
	u32 word;
} swp_seen[3];

// SWP, SWPB and SWPNE r0, r2, [r1]; the last runs with Z set, so its condition fails.
constexpr u32 swp_insns[3] = {0xe1010092, 0xe1410092, 0x11010092};

// The instruction's page and the data page of the child's address space.
constexpr unsigned long USER_CODE = 0x400000, USER_DATA = USER_CODE + PAGE_SIZE;

// One SWP in the child's own 32-bit user frame, at the data page's address plus 2.
int swp_child(void *arg)
{
	unsigned which = (unsigned)(unsigned long)arg;
	swp_result &r = swp_seen[which];
	{
		own_address_space as;
		if (!as.mm || own_address_space::map_anon(USER_CODE, 2 * PAGE_SIZE) != (long)USER_CODE ||
		    put_user(swp_insns[which], (u32 __user *)USER_CODE) || put_user(0x44332211u, (u32 __user *)USER_DATA))
			do_exit(ENOMEM << 8);

		struct pt_regs *regs = current_pt_regs();
		memset(regs, 0, sizeof(*regs));
		regs->pstate = PSR_AA32_MODE_USR | (which == 2 ? 1UL << 30 : 0);
		regs->pc = USER_CODE;
		regs->regs[0] = 0x5a5a5a5a;
		regs->regs[1] = USER_DATA + 2;
		regs->regs[2] = 0xaabbccdd;
		r.rc = arm64_call_undef_hook(regs);
		r.pc = regs->pc;
		r.r0 = regs->regs[0];
		r.signalled = signal_pending(current);
		r.segv = sigismember(&current->pending.signal, SIGSEGV);
		if (get_user(r.word, (u32 __user *)USER_DATA))
			r.word = 0;
	}
	do_exit(0);
}

void swp_forms(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, write_mode("swp", "1"), 0);
	int status[3] = {-1, -1, -1};
	for (unsigned which = 0; which < 3; which++) {
		memset(&swp_seen[which], 0, sizeof(swp_seen[which]));
		pid_t pid = kernel_thread(swp_child, (void *)(unsigned long)which, SIGCHLD);
		struct waitid_info info = {};
		KTEST_EXPECT_EQ(t, waitid_common(P_PID, pid, &info, WEXITED, nullptr), pid);
		status[which] = info.cause == CLD_EXITED ? info.status << 8 : -1;
	}
	// The word form is misaligned: SIGSEGV is forced on the program there, memory untouched.
	// (The child calls the hook itself rather than trapping from user space, so it exits
	// before the return to user space would deliver the signal.)
	KTEST_EXPECT(t, swp_seen[0].signalled && swp_seen[0].segv);
	KTEST_EXPECT_EQ(t, swp_seen[0].word, 0x44332211U);
	// The byte form swaps byte 2: the old 0x33 out, 0xdd in, the PC past it.
	KTEST_EXPECT_EQ(t, status[1], 0);
	KTEST_EXPECT_EQ(t, swp_seen[1].rc, 0);
	KTEST_EXPECT(t, !swp_seen[1].signalled);
	KTEST_EXPECT_EQ(t, swp_seen[1].pc, USER_CODE + 4);
	KTEST_EXPECT_EQ(t, swp_seen[1].r0, 0x33ULL);
	KTEST_EXPECT_EQ(t, swp_seen[1].word, 0x44dd2211U);
	// A failed condition: nothing swapped, the PC past it all the same.
	KTEST_EXPECT_EQ(t, status[2], 0);
	KTEST_EXPECT_EQ(t, swp_seen[2].pc, USER_CODE + 4);
	KTEST_EXPECT_EQ(t, swp_seen[2].r0, 0x5a5a5a5aULL);
	KTEST_EXPECT_EQ(t, swp_seen[2].word, 0x44332211U);
	KTEST_EXPECT_EQ(t, write_mode("swp", "0"), 0);
}

const struct ktest_case armv8_deprecated_cases[] = {
	KTEST_CASE(abi_controls),
	KTEST_CASE(swp_forms),
	{},
};

} // namespace

KTEST_SUITE(armv8_deprecated, armv8_deprecated_cases);
