// Processes at EL0: the EL0 starter (el0_program.h) turns a child of the test into a user
// process (until exec exists). The programs report through their stack page, which the test
// reads after reaping them.
#include <asm/boot.h>
#include <asm/cacheflush.h>
#include <asm/mmu_context.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/thread_info.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/irqflags.h>
#include <ombri/ktest.h>
#include <ombri/mm_struct.h>
#include <ombri/pid_namespace.h>
#include <ombri/signal_struct.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <uapi/ombri/wait.h>

#include "el0_program.h"
#include "pmu_count.h"

// The programs, position-independent: x19 holds the results area (the stack page's start)
// and x20 a mode the test chooses.
extern "C" char prog_wait[], prog_wait_end[], prog_vfork[], prog_vfork_end[], prog_threads[], prog_threads_end[],
	prog_orphan[], prog_orphan_end[], prog_cycles[], prog_cycles_end[], prog_exit0[], prog_exit0_end[],
	prog_bench_svc[], prog_bench_svc_end[], prog_bench_vfork[], prog_bench_vfork_end[], prog_bench_thread[],
	prog_bench_thread_end[], prog_nproc[], prog_nproc_end[], prog_ids[],
	prog_ids_end[];
__asm__(".text\n"
	".balign 4\n"
	// clone(CLONE_VM | SIGCHLD) a child that exits with 3 (mode 0) or runs an undefined
	// instruction (mode 1); waitid(P_PID, WEXITED | WNOWAIT) into +0x40, then wait4(-1) into
	// +8. Results: +0 child pid, +4 waitid's result, +12 wait4's.
	"prog_wait:\n"
	"	mov x0, #0x111\n"
	"	add x1, x19, #0x800\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x4, xzr\n"
	"	mov x8, #220\n"
	"	svc #0\n"
	"	cbz x0, 1f\n"
	"	str w0, [x19]\n"
	"	mov x1, x0\n"
	"	mov x0, #1\n"
	"	add x2, x19, #0x40\n"
	"	mov x3, #4\n"
	"	orr x3, x3, #0x1000000\n"
	"	mov x4, xzr\n"
	"	mov x8, #95\n"
	"	svc #0\n"
	"	str w0, [x19, #4]\n"
	"	mov x0, #-1\n"
	"	add x1, x19, #8\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x8, #260\n"
	"	svc #0\n"
	"	str w0, [x19, #12]\n"
	"	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"1:	cbnz x20, 2f\n"
	"	mov x0, #3\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"2:	.inst 0x00000001\n"
	"prog_wait_end:\n"
	// vfork (clone(CLONE_VM | CLONE_VFORK | SIGCHLD) on the same stack): the child marks +16
	// with 1, spins, marks 2 and exits with 5; the parent stores what it saw at +20 when it
	// resumed and wait4's status at +24.
	"prog_vfork:\n"
	"	mov x0, #0x4111\n"
	"	mov x1, xzr\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x4, xzr\n"
	"	mov x8, #220\n"
	"	svc #0\n"
	"	cbz x0, 1f\n"
	"	ldr w1, [x19, #16]\n"
	"	str w1, [x19, #20]\n"
	"	mov x0, #-1\n"
	"	add x1, x19, #24\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x8, #260\n"
	"	svc #0\n"
	"	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"1:	mov w1, #1\n"
	"	str w1, [x19, #16]\n"
	"	mov x9, #0x100000\n"
	"2:	subs x9, x9, #1\n"
	"	b.ne 2b\n"
	"	mov w1, #2\n"
	"	str w1, [x19, #16]\n"
	"	mov x0, #5\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_vfork_end:\n"
	// A thread with CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID stores its
	// TLS at +40 and exits; the parent waits for its tid word (+36) to be cleared, makes a
	// second thread that spins for ever and calls exit_group(7). +32 the parent's copy of
	// the tid, +48 clone's result.
	"prog_threads:\n"
	"	mov w1, #0xffff\n"
	"	str w1, [x19, #36]\n"
	"	mov x0, #0x0f00\n"
	"	movk x0, #0x3d, lsl #16\n"
	"	add x1, x19, #0xc00\n"
	"	add x2, x19, #32\n"
	"	mov x3, #0x1234\n"
	"	add x4, x19, #36\n"
	"	mov x8, #220\n"
	"	svc #0\n"
	"	cbz x0, 1f\n"
	"	str w0, [x19, #48]\n"
	"2:	ldr w1, [x19, #36]\n"
	"	cbnz w1, 2b\n"
	"	mov x0, #0x0f00\n"
	"	movk x0, #0x5, lsl #16\n"
	"	add x1, x19, #0xa00\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x4, xzr\n"
	"	mov x8, #220\n"
	"	svc #0\n"
	"	cbz x0, 3f\n"
	"	mov x0, #7\n"
	"	mov x8, #94\n"
	"	svc #0\n"
	"1:	mrs x1, tpidr_el0\n"
	"	str x1, [x19, #40]\n"
	"	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"3:	b 3b\n"
	"prog_threads_end:\n"
	// The parent makes a child that makes a grandchild and exits at once; the grandchild
	// spins, then exits with 9. +56 the grandchild's pid.
	"prog_orphan:\n"
	"	mov x0, #0x111\n"
	"	add x1, x19, #0x800\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x4, xzr\n"
	"	mov x8, #220\n"
	"	svc #0\n"
	"	cbz x0, 1f\n"
	"	mov x0, #-1\n"
	"	mov x1, xzr\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x8, #260\n"
	"	svc #0\n"
	"	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"1:	mov x0, #0x111\n"
	"	add x1, x19, #0x600\n"
	"	mov x8, #220\n"
	"	svc #0\n"
	"	cbz x0, 2f\n"
	"	str w0, [x19, #56]\n"
	"	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"2:	mov x9, #0x400000\n"
	"3:	subs x9, x9, #1\n"
	"	b.ne 3b\n"
	"	mov x0, #9\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_orphan_end:\n"
	// x20 cycles of a fork (its child has no mappings and dies of SIGSEGV) and a vfork
	// (its child exits with 0), each reaped with wait4; +72 the cycles whose status was
	// not the expected one.
	"prog_cycles:\n"
	"	mov x22, xzr\n"
	"1:	mov x0, #17\n"
	"	mov x1, xzr\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x4, xzr\n"
	"	mov x8, #220\n"
	"	svc #0\n"
	"	mov x0, #-1\n"
	"	add x1, x19, #64\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x8, #260\n"
	"	svc #0\n"
	"	ldr w1, [x19, #64]\n"
	"	cmp w1, #11\n"
	"	b.eq 2f\n"
	"	add x22, x22, #1\n"
	"2:	mov x0, #0x4111\n"
	"	mov x1, xzr\n"
	"	mov x8, #220\n"
	"	svc #0\n"
	"	cbz x0, 4f\n"
	"	mov x0, #-1\n"
	"	add x1, x19, #68\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x8, #260\n"
	"	svc #0\n"
	"	ldr w1, [x19, #68]\n"
	"	cbz w1, 3f\n"
	"	add x22, x22, #1\n"
	"3:	subs x20, x20, #1\n"
	"	b.ne 1b\n"
	"	str w22, [x19, #72]\n"
	"	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"4:	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_cycles_end:\n"
	// setresuid(x20, x20, x20) into +0x80; a CLONE_VM child that spins until +0x90 is set
	// (its pid at +0x84), then a second clone whose child exits at once (the result at
	// +0x88); then +0x90 is set, both children are reaped and the parent exits with 0.
	"prog_nproc:\n"
	"	mov x0, x20\n"
	"	mov x1, x20\n"
	"	mov x2, x20\n"
	"	mov x8, #147\n"
	"	svc #0\n"
	"	str w0, [x19, #0x80]\n"
	"	mov x0, #0x111\n"
	"	add x1, x19, #0x800\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x4, xzr\n"
	"	mov x8, #220\n"
	"	svc #0\n"
	"	cbz x0, 2f\n"
	"	str w0, [x19, #0x84]\n"
	"	mov x0, #0x111\n"
	"	add x1, x19, #0x600\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x4, xzr\n"
	"	mov x8, #220\n"
	"	svc #0\n"
	"	cbz x0, 3f\n"
	"	str w0, [x19, #0x88]\n"
	"	mov w1, #1\n"
	"	str w1, [x19, #0x90]\n"
	"	mov x0, #-1\n"
	"	mov x1, xzr\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x8, #260\n"
	"	svc #0\n"
	"	mov x0, #-1\n"
	"	mov x1, xzr\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x8, #260\n"
	"	svc #0\n"
	"	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"2:	ldr w1, [x19, #0x90]\n"
	"	cbz w1, 2b\n"
	"3:	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_nproc_end:\n"
	// A CLONE_VM child stores getpid, getppid, gettid, getsid(0) and getpgid(0) at +0xb0 on;
	// the parent stores clone's result at +0xa0 and its own getpid at +0xa4, reaps the child
	// and exits with 0.
	"prog_ids:\n"
	"	mov x0, #0x111\n"
	"	add x1, x19, #0x800\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x4, xzr\n"
	"	mov x8, #220\n"
	"	svc #0\n"
	"	cbz x0, 1f\n"
	"	str w0, [x19, #0xa0]\n"
	"	mov x8, #172\n"
	"	svc #0\n"
	"	str w0, [x19, #0xa4]\n"
	"	mov x0, #-1\n"
	"	mov x1, xzr\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x8, #260\n"
	"	svc #0\n"
	"	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"1:	mov x8, #172\n"
	"	svc #0\n"
	"	str w0, [x19, #0xb0]\n"
	"	mov x8, #173\n"
	"	svc #0\n"
	"	str w0, [x19, #0xb4]\n"
	"	mov x8, #178\n"
	"	svc #0\n"
	"	str w0, [x19, #0xb8]\n"
	"	mov x0, xzr\n"
	"	mov x8, #156\n"
	"	svc #0\n"
	"	str w0, [x19, #0xbc]\n"
	"	mov x0, xzr\n"
	"	mov x8, #155\n"
	"	svc #0\n"
	"	str w0, [x19, #0xc0]\n"
	"	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_ids_end:\n"
	"prog_exit0:\n"
	"	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_exit0_end:\n"
	// The benchmark's loops, x20 times: an empty system call; vfork + exit + wait4; a thread
	// create and exit (made with CLONE_VFORK, so that the parent sleeps until the thread is
	// gone instead of spinning on a tid word).
	"prog_bench_svc:\n"
	"1:	mov x8, #0xffff\n"
	"	svc #0\n"
	"	subs x20, x20, #1\n"
	"	b.ne 1b\n"
	"	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_bench_svc_end:\n"
	"prog_bench_vfork:\n"
	"1:	mov x0, #0x4111\n"
	"	mov x1, xzr\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x4, xzr\n"
	"	mov x8, #220\n"
	"	svc #0\n"
	"	cbz x0, 2f\n"
	"	mov x0, #-1\n"
	"	mov x1, xzr\n"
	"	mov x8, #260\n"
	"	svc #0\n"
	"	subs x20, x20, #1\n"
	"	b.ne 1b\n"
	"2:	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_bench_vfork_end:\n"
	"prog_bench_thread:\n"
	"1:	mov x0, #0x4f00\n"
	"	movk x0, #0x1, lsl #16\n"
	"	mov x1, xzr\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x4, xzr\n"
	"	mov x8, #220\n"
	"	svc #0\n"
	"	cbz x0, 2f\n"
	"	subs x20, x20, #1\n"
	"	b.ne 1b\n"
	"	mov x0, xzr\n"
	"	mov x8, #94\n"
	"	svc #0\n"
	"2:	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_bench_thread_end:\n");

namespace {

using namespace el0_program;

// 32-bit programs, hand-encoded A32; r4 holds the results area.
constexpr u32 A32_EXIT3[] = {0xe3a00003, 0xe3a07001, 0xef000000};
constexpr u32 A32_UDF[] = {0xe7f001f2};
// vfork: the child marks +0 with 1, spins, marks 2 and exits with 5; the parent stores what
// it saw at +4 and exits with 0, leaving its zombie child to pid 1.
constexpr u32 A32_VFORK[] = {0xe3a070be, 0xef000000, 0xe3500000, 0x0a000004, 0xe5941000, 0xe5841004, 0xe3a00000,
			     0xe3a07001, 0xef000000, 0xe3a01001, 0xe5841000, 0xe3a02601, 0xe2522001, 0x1afffffd,
			     0xe3a01002, 0xe5841000, 0xe3a00005, 0xe3a07001, 0xef000000};

void exit_and_undefined_children(struct ktest *t)
{
	struct Case {
		u64 mode;
		int status, cause, value;
	} cases[] = {{0, 0x300, CLD_EXITED, 3}, {1, 4, CLD_KILLED, 4}};
	for (const auto &c : cases) {
		pid_t parent = start_el0(prog_wait, prog_wait_end - prog_wait, false, c.mode);
		KTEST_EXPECT(t, parent > 0);
		int status = -1;
		KTEST_EXPECT_EQ(t, wait4_status(parent, &status), parent);
		KTEST_EXPECT_EQ(t, status, 0);
		int child = result<int>(0);
		KTEST_EXPECT(t, child > 0);
		KTEST_EXPECT_EQ(t, result<int>(4), 0);
		KTEST_EXPECT_EQ(t, result<int>(0x40), SIGCHLD);
		KTEST_EXPECT_EQ(t, result<int>(0x48), c.cause);
		KTEST_EXPECT_EQ(t, result<int>(0x50), child);
		KTEST_EXPECT_EQ(t, result<int>(0x58), c.value);
		// WNOWAIT left it for wait4.
		KTEST_EXPECT_EQ(t, result<int>(12), child);
		KTEST_EXPECT_EQ(t, result<int>(8), c.status);
	}
}

void compat_children(struct ktest *t)
{
	if (!has_aarch32_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	pid_t pid = start_el0(A32_EXIT3, sizeof(A32_EXIT3), true);
	struct waitid_info info = {};
	KTEST_EXPECT_EQ(t, waitid_common(P_PID, pid, &info, WEXITED | WNOWAIT, nullptr), pid);
	KTEST_EXPECT_EQ(t, info.cause, CLD_EXITED);
	KTEST_EXPECT_EQ(t, info.status, 3);
	int status = -1;
	KTEST_EXPECT_EQ(t, wait4_status(pid, &status), pid);
	KTEST_EXPECT_EQ(t, status, 0x300);

	pid = start_el0(A32_UDF, sizeof(A32_UDF), true);
	KTEST_EXPECT_EQ(t, waitid_common(P_PID, pid, &info, WEXITED | WNOWAIT, nullptr), pid);
	KTEST_EXPECT_EQ(t, info.cause, CLD_KILLED);
	KTEST_EXPECT_EQ(t, info.status, SIGILL);
	KTEST_EXPECT_EQ(t, wait4_status(pid, &status), pid);
	KTEST_EXPECT_EQ(t, status, SIGILL);

	// A 32-bit vfork: the parent resumes after its child's exit and leaves it to pid 1.
	pid = start_el0(A32_VFORK, sizeof(A32_VFORK), true);
	int seen = 0, zombie_status = -1;
	for (int i = 0; i < 2; i++) {
		info = {};
		pid_t got = (pid_t)waitid_common(P_ALL, 0, &info, WEXITED, nullptr);
		if (got == pid) {
			seen |= 1;
			KTEST_EXPECT_EQ(t, info.status, 0);
		} else if (got > 0) {
			seen |= 2;
			zombie_status = info.status;
		}
	}
	KTEST_EXPECT_EQ(t, seen, 3);
	KTEST_EXPECT_EQ(t, zombie_status, 5);
	KTEST_EXPECT_EQ(t, result<u32>(4), 2);
}

void vfork_parent_waits_for_the_exit(struct ktest *t)
{
	pid_t pid = start_el0(prog_vfork, prog_vfork_end - prog_vfork, false);
	int status = -1;
	KTEST_EXPECT_EQ(t, wait4_status(pid, &status), pid);
	KTEST_EXPECT_EQ(t, status, 0);
	// The child had finished (mark 2) before the parent ran on.
	KTEST_EXPECT_EQ(t, result<u32>(20), 2);
	KTEST_EXPECT_EQ(t, result<int>(24), 0x500);
}

void threads_clear_tid_and_exit_group(struct ktest *t)
{
	pid_t pid = start_el0(prog_threads, prog_threads_end - prog_threads, false);
	int status = -1;
	KTEST_EXPECT_EQ(t, wait4_status(pid, &status), pid);
	KTEST_EXPECT_EQ(t, status, 0x700);
	KTEST_EXPECT_EQ(t, result<u32>(36), 0);
	KTEST_EXPECT_EQ(t, result<u64>(40), 0x1234);
	KTEST_EXPECT(t, result<int>(48) > 0);
	KTEST_EXPECT_EQ(t, result<int>(32), result<int>(48));
	// Every thread is gone with its group.
	KTEST_EXPECT_EQ(t, find_task_by_vpid(result<int>(48)), nullptr);
}

void orphan_is_reaped_by_init(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, current->pid, 1);
	pid_t pid = start_el0(prog_orphan, prog_orphan_end - prog_orphan, false);
	int seen = 0, orphan_status = -1;
	for (int i = 0; i < 2; i++) {
		struct waitid_info info = {};
		pid_t got = (pid_t)waitid_common(P_ALL, 0, &info, WEXITED, nullptr);
		if (got == pid)
			seen |= 1;
		else if (got > 0 && got == result<int>(56)) {
			seen |= 2;
			orphan_status = info.status;
		}
	}
	KTEST_EXPECT_EQ(t, seen, 3);
	KTEST_EXPECT_EQ(t, orphan_status, 9);
	KTEST_EXPECT_EQ(t, kernel_wait4(-1, nullptr, WNOHANG, nullptr), -ECHILD);
}

struct counts {
	long tasks, signals, sighands, mms, pids, threads;
};

// Kernel threads come and go on their own (the workqueues start workers as load asks): each
// holds one task, signal and handler record, pid and thread, and no address space.
long kernel_threads()
{
	long n = 0;
	read_lock(&tasklist_lock);
	struct task_struct *p;
	list_for_each_entry(p, &init_task.tasks, tasks) n += !!(p->flags & PF_KTHREAD);
	read_unlock(&tasklist_lock);
	return n;
}

// What user processes hold.
counts now()
{
	long k = kernel_threads();
	return {task_struct_count() - k, signal_struct_count() - k, sighand_struct_count() - k, mm_struct_count(),
		(long)(init_pid_ns.pid_allocated & ~PIDNS_ADDING) - k, (long)nr_threads - k};
}

// A reaped task's record (and its group's) goes with the task's last switch, which can come
// after the parent's wait returned: the parent may run first once the exit wakes it. So a
// count is taken when the last exits have settled.
counts settled(const counts *want)
{
	counts c = now();
	for (int i = 0; i < 100 && (!want || c.tasks != want->tasks || c.signals != want->signals); i++) {
		msleep(1);
		c = now();
		if (!want && i >= 10)
			break;
	}
	return c;
}

void thousand_cycles_leave_nothing(struct ktest *t)
{
	// A first process, so that the address space a CPU keeps borrowing after the last user
	// process is of the same kind before and after.
	pid_t pid = start_el0(prog_exit0, prog_exit0_end - prog_exit0, false);
	struct waitid_info info = {};
	KTEST_EXPECT_EQ(t, waitid_common(P_PID, pid, &info, WEXITED, nullptr), pid);
	counts before = settled(nullptr);
	pid = start_el0(prog_cycles, prog_cycles_end - prog_cycles, false, 1000);
	KTEST_EXPECT_EQ(t, waitid_common(P_PID, pid, &info, WEXITED, nullptr), pid);
	KTEST_EXPECT_EQ(t, info.status, 0);
	KTEST_EXPECT_EQ(t, result<u32>(72), 0);
	counts after = settled(&before);
	KTEST_EXPECT_EQ(t, after.tasks, before.tasks);
	KTEST_EXPECT_EQ(t, after.signals, before.signals);
	KTEST_EXPECT_EQ(t, after.sighands, before.sighands);
	KTEST_EXPECT_EQ(t, after.mms, before.mms);
	KTEST_EXPECT_EQ(t, after.pids, before.pids);
	KTEST_EXPECT_EQ(t, after.threads, before.threads);
}

// Every possible CPU has an idle task from the boot: the boot task for CPU 0, a fork for the
// others, which carry the idle pid record and no number.
void idle_tasks_forked_at_boot(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, idle_thread_get(0), &init_task);
	for (unsigned int cpu = 1; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct task_struct *idle = idle_thread_get(cpu);
		KTEST_EXPECT(t, !IS_ERR(idle));
		if (IS_ERR(idle))
			continue;
		KTEST_EXPECT_EQ(t, idle->pid, 0);
		KTEST_EXPECT_EQ(t, idle->thread_pid, &init_struct_pid);
		KTEST_EXPECT_EQ(t, task_cpu(idle), cpu);
		KTEST_EXPECT(t, idle->flags & PF_IDLE);
	}
}


// With RLIMIT_NPROC 2 and one child alive, a user's next clone is refused; root's is not.
void user_process_limit(struct ktest *t)
{
	struct rlimit saved = current->signal->rlim[RLIMIT_NPROC];
	current->signal->rlim[RLIMIT_NPROC] = {2, 2};
	static const struct {
		u64 uid;
		bool refused;
	} cases[] = {{1000, true}, {0, false}};
	for (const auto &c : cases) {
		pid_t parent = start_el0(prog_nproc, prog_nproc_end - prog_nproc, false, c.uid);
		KTEST_EXPECT(t, parent > 0);
		int status = -1;
		KTEST_EXPECT_EQ(t, wait4_status(parent, &status), parent);
		KTEST_EXPECT_EQ(t, status, 0);
		KTEST_EXPECT_EQ(t, result<int>(0x80), 0);
		KTEST_EXPECT(t, result<int>(0x84) > 0);
		if (c.refused)
			KTEST_EXPECT_EQ(t, result<int>(0x88), -EAGAIN);
		else
			KTEST_EXPECT(t, result<int>(0x88) > 0);
	}
	current->signal->rlim[RLIMIT_NPROC] = saved;
}


// The ids a child reads agree with what clone returned and with its parent's.
void ids_agree_with_clone(struct ktest *t)
{
	pid_t parent = start_el0(prog_ids, prog_ids_end - prog_ids, false);
	KTEST_EXPECT(t, parent > 0);
	int status = -1;
	KTEST_EXPECT_EQ(t, wait4_status(parent, &status), parent);
	KTEST_EXPECT_EQ(t, status, 0);
	int child = result<int>(0xa0);
	KTEST_EXPECT(t, child > 0);
	KTEST_EXPECT_EQ(t, result<int>(0xa4), parent);
	KTEST_EXPECT_EQ(t, result<int>(0xb0), child);
	KTEST_EXPECT_EQ(t, result<int>(0xb4), parent);
	KTEST_EXPECT_EQ(t, result<int>(0xb8), child);
	KTEST_EXPECT_EQ(t, result<int>(0xbc), pid_vnr(current->signal->pids[PIDTYPE_SID]));
	KTEST_EXPECT_EQ(t, result<int>(0xc0), pid_vnr(current->signal->pids[PIDTYPE_PGID]));
}

const struct ktest_case process_cases[] = {
	KTEST_CASE(idle_tasks_forked_at_boot),
	KTEST_CASE(exit_and_undefined_children),
	KTEST_CASE(compat_children),
	KTEST_CASE(vfork_parent_waits_for_the_exit),
	KTEST_CASE(threads_clear_tid_and_exit_group),
	KTEST_CASE(orphan_is_reaped_by_init),
	KTEST_CASE(thousand_cycles_leave_nothing),
	KTEST_CASE(user_process_limit),
	KTEST_CASE(ids_agree_with_clone),
	{},
};

void process_round_trips(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_count_instructions();
	u64 svc = per_op(prog_bench_svc, prog_bench_svc_end, 5000);
	u64 vfork = per_op(prog_bench_vfork, prog_bench_vfork_end, 200);
	u64 thread = per_op(prog_bench_thread, prog_bench_thread_end, 200);
	printk("# process round trips: vfork+exit+wait4 %llu instructions, thread create+exit %llu, empty system call %llu\n",
	       (unsigned long long)vfork, (unsigned long long)thread, (unsigned long long)svc);
	KTEST_EXPECT(t, svc > 0 && vfork > svc && thread > svc);
}

const struct ktest_case process_bench_cases[] = {KTEST_CASE(process_round_trips), {}};

} // namespace

KTEST_SUITE(process, process_cases);
KTEST_SUITE(process_bench, process_bench_cases);
