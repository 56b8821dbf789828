// Tracing from real user programs of both ABIs (usr/ptrace_calls.c): a tracer that forks
// and traces itself as its tracee through exec, system-call stops, single steps, a hardware
// breakpoint and a watchpoint, an unclaimed breakpoint instruction, register writes that must be refused, an emulated call,
// the requests that must fail, and the events of its fork, clone, vfork and exit.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>
#include <asm/debug-monitors.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <trace/events/syscalls.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/ptrace_calls_slots.h"

KTEST_INCBIN(ptrace_calls_a64, OMBRI_USR_DIR "/ptrace_calls.a64.exec");
KTEST_INCBIN(ptrace_calls_a32, OMBRI_USR_DIR "/ptrace_calls.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/ptrace_calls.a32" : "/ptrace_calls.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(PT_DONE), 0x600d);
	// Debug architecture 6 (cortex-a57) or 8 (cortex-a76), six breakpoints, four watchpoints.
	s64 arch = debug_monitors_arch();
	s64 dbg_info = aarch32 ? (arch << 24) | 0x080406 : (arch << 8) | 6;
	const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{PT_EXEC_STOP, 5},
		{PT_ENTRY_X7, 0},
		{PT_EXIT_X7, 1},
		{PT_CHILD_X7, 0x77},
		{PT_SYSCALL_NR, aarch32 ? 20 : 172},
		{PT_INFO_SIZE, 80},
		{PT_STEP1, 4},
		{PT_STEP2, 4},
		{PT_DBG_INFO, dbg_info},
		{PT_BP_CODE, 4},
		{PT_BP_AT, 1},
		{PT_WP_CODE, 4},
		{PT_WP_AT, 1},
		{PT_WATCHED, 0x5a},
		{PT_FP_ROUND, 1},
		{PT_PSTATE_I, -EINVAL},
		{PT_PSTATE_KEPT, 1},
		{PT_PEEKUSR, -EIO},
		{PT_DETACH_65, -EIO},
		{PT_INTERRUPT, -EIO},
		{PT_SEIZE_ADDR, -EIO},
		{PT_SEIZE_OPT, -EINVAL},
		{PT_ATTACH_SELF, -EPERM},
		{PT_ATTACH_KTHREAD, -EPERM},
		{PT_SYSEMU_RESULT, 0x1234},
		{PT_BRK_CODE, 1},
		{PT_BRK_AT, 1},
		{PT_RUNNING, -ESRCH},
		{PT_FORK_EVENT, 1},
		{PT_CLONE_EVENT, 3},
		{PT_VFORK_EVENT, 2},
		{PT_VFORK_DONE_EVENT, 5},
		{PT_EXIT_EVENT, 6},
		{PT_EXIT_MSG, 0x300},
		{PT_EXIT_STATUS, 0x300},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld (0x%llx), expected %lld (0x%llx)",
				   aarch32 ? "a32" : "a64", a.slot, (long long)last.slot(a.slot),
				   (long long)last.slot(a.slot), (long long)a.want, (long long)a.want);
	// Every child is traced from birth: the event names it as the caller's call did, and it
	// stops before it runs, then ends as it chose.
	const unsigned events[] = {PT_FORK_EVENT, PT_CLONE_EVENT, PT_VFORK_EVENT};
	for (unsigned ev : events) {
		KTEST_EXPECT(t, last.slot(ev + PT_EV_PID) > 1);
		KTEST_EXPECT_EQ(t, last.slot(ev + PT_EV_MSG), last.slot(ev + PT_EV_PID));
		KTEST_EXPECT_EQ(t, last.slot(ev + PT_EV_CHILD_STOP), 19);
		KTEST_EXPECT_EQ(t, last.slot(ev + PT_EV_CHILD_EXIT), 0x300);
	}
	KTEST_EXPECT_EQ(t, last.slot(PT_VFORK_DONE_MSG), last.slot(PT_VFORK_EVENT + PT_EV_PID));
	KTEST_EXPECT(t, last.slot(PT_UNTRACED_PID) > 1);
	// A 64-bit tracer sees the SVE set where the system has SVE: a tracee that never ran SVE
	// code shows its FP/SIMD view, 16 + 528 bytes, at the default length; the masks of
	// pointer authentication are bits 54 to 39. A 32-bit tracer's view has neither.
	bool sve = !aarch32 && system_supports_sve(), pac = !aarch32 && system_supports_address_auth();
	KTEST_EXPECT_EQ(t, last.slot(PT_SVE_RESULT), sve ? 0 : -EINVAL);
	if (sve) {
		KTEST_EXPECT_EQ(t, last.slot(PT_SVE_VL), 64);
		KTEST_EXPECT_EQ(t, last.slot(PT_SVE_FLAGS), 0);
		KTEST_EXPECT_EQ(t, last.slot(PT_SVE_SIZE), 544);
		KTEST_EXPECT_EQ(t, last.slot(PT_SVE_LEN), 544);
	}
	KTEST_EXPECT_EQ(t, last.slot(PT_PAC_RESULT), pac ? 0 : -EINVAL);
	if (pac)
		KTEST_EXPECT_EQ(t, last.slot(PT_PAC_DATA), 0x007fff8000000000);
	if (aarch32) {
		printk("ktest: 32-bit user area: start_code 0x%llx start_data 0x%llx\n",
		       (long long)last.slot(PT_PEEK_CODE), (long long)last.slot(PT_PEEK_DATA));
		KTEST_EXPECT_EQ(t, last.slot(PT_PEEK_100), 0);
		KTEST_EXPECT_EQ(t, last.slot(PT_PEEK_CODE), 0x400000);
		KTEST_EXPECT(t, last.slot(PT_PEEK_DATA) > 0x400000);
	}
}

void tracer_64(struct ktest *t) { run_program(t, ptrace_calls_a64, ptrace_calls_a64_end, false); }

void tracer_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, ptrace_calls_a32, ptrace_calls_a32_end, true);
}

// The system-call events through the real entry path: the program's marked getpid (its
// first argument 0x99) enters with its number and arguments and leaves with the caller's pid.
struct syscall_seen {
	long nr;
	volatile int entered, exited;
	volatile long ret;
	volatile pid_t pid;
};

bool in_program(void)
{
	return !strncmp(current->comm, "ptrace_calls", 12);
}

void on_sys_enter(void *data, struct pt_regs *regs, long id)
{
	auto *seen = static_cast<syscall_seen *>(data);
	if (in_program() && id == seen->nr && regs->orig_x0 == 0x99) {
		seen->entered++;
		seen->pid = current->tgid;
	}
}

void on_sys_exit(void *data, struct pt_regs *regs, long ret)
{
	auto *seen = static_cast<syscall_seen *>(data);
	if (in_program() && regs->syscallno == seen->nr && regs->orig_x0 == 0x99) {
		seen->exited++;
		seen->ret = ret;
	}
}

void syscall_events(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	syscall_seen seen = {aarch32 ? 20 : 172, 0, 0, 0, 0};
	KTEST_EXPECT_EQ(t, register_trace_sys_enter(on_sys_enter, &seen), 0);
	KTEST_EXPECT_EQ(t, register_trace_sys_exit(on_sys_exit, &seen), 0);
	int status = exec_program::run_image(&last, aarch32 ? "/ptrace_calls.a32" : "/ptrace_calls.a64", start, end);
	unregister_trace_sys_enter(on_sys_enter, &seen);
	unregister_trace_sys_exit(on_sys_exit, &seen);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, seen.entered, 1);
	KTEST_EXPECT_EQ(t, seen.exited, 1);
	KTEST_EXPECT(t, seen.pid > 1);
	KTEST_EXPECT_EQ(t, seen.ret, (long)seen.pid);
	KTEST_EXPECT(t, !test_ti_thread_flag(&current->thread_info, TIF_SYSCALL_TRACEPOINT));
}

void syscall_events_64(struct ktest *t) { syscall_events(t, ptrace_calls_a64, ptrace_calls_a64_end, false); }

void syscall_events_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	syscall_events(t, ptrace_calls_a32, ptrace_calls_a32_end, true);
}

const struct ktest_case ptrace_calls_cases[] = {
	KTEST_CASE(tracer_64),
	KTEST_CASE(tracer_32),
	KTEST_CASE(syscall_events_64),
	KTEST_CASE(syscall_events_32),
	{},
};

} // namespace

KTEST_SUITE(ptrace_calls, ptrace_calls_cases);
