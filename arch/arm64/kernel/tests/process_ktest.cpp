// Processes at EL0: usr/process_calls.c holds bare routines that make children with clone,
// vfork and threads, wait for them and exit; each runs as a real process through exec, and
// the test reads the results area after reaping it.
#include <asm/cpufeature.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/mm_struct.h>
#include <ombri/pid_namespace.h>
#include <ombri/rcupdate.h>
#include <ombri/signal_struct.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <uapi/ombri/wait.h>

#include "../../../../fs/tests/exec_bench.h"
#include "../../../../fs/tests/exec_program.h"
#include "../../../../usr/call_loops_modes.h"
#include "../../../../usr/process_calls_modes.h"

KTEST_INCBIN(process_call_loops, OMBRI_USR_DIR "/call_loops.a64.exec");
KTEST_INCBIN(process_calls_a64, OMBRI_USR_DIR "/process_calls.a64.exec");
KTEST_INCBIN(process_calls_a32, OMBRI_USR_DIR "/process_calls.a32.exec");

namespace {

exec_program::results last;

template <typename T> T result(unsigned off) { return last.result<T>(off); }

// One run of a routine of the program in the chosen ABI: its wait status, or -1.
int run(unsigned routine, u64 arg = 0, bool aarch32 = false)
{
	if (aarch32)
		return exec_program::run_image(&last, "/process_calls.a32", process_calls_a32, process_calls_a32_end,
					       USER_ROUTINE_MODE(routine, arg));
	return exec_program::run_image(&last, "/process_calls.a64", process_calls_a64, process_calls_a64_end,
				       USER_ROUTINE_MODE(routine, arg));
}

void exit_and_undefined_children(struct ktest *t)
{
	struct Case {
		u64 mode;
		int status, cause, value;
	} cases[] = {{0, 0x300, CLD_EXITED, 3}, {1, 4, CLD_KILLED, 4}};
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, run(P_WAIT, c.mode), 0);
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
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	KTEST_EXPECT_EQ(t, run(P_EXIT3, 0, true), 0x300);
	KTEST_EXPECT_EQ(t, run(P_UDF, 0, true), SIGILL);

	// A 32-bit vfork: the parent resumes after its child's exit and leaves it to pid 1,
	// which reaps it here.
	KTEST_EXPECT_EQ(t, run(P_VFORK, 0, true), 0);
	KTEST_EXPECT_EQ(t, result<u32>(4), 2u);
	struct waitid_info info = {};
	KTEST_EXPECT(t, waitid_common(P_ALL, 0, &info, WEXITED, nullptr) > 0);
	KTEST_EXPECT_EQ(t, info.cause, CLD_EXITED);
	KTEST_EXPECT_EQ(t, info.status, 5);
}

void vfork_parent_waits_for_the_exit(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, run(P_VFORK), 0);
	// The child had finished (mark 2) before the parent ran on.
	KTEST_EXPECT_EQ(t, result<u32>(20), 2);
	KTEST_EXPECT_EQ(t, result<int>(24), 0x500);
}

void threads_clear_tid_and_exit_group(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, run(P_THREADS), 0x700);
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
	// The grandchild outlives its parent, which the run reaps; pid 1 reaps the orphan.
	KTEST_EXPECT_EQ(t, run(P_ORPHAN), 0);
	struct waitid_info info = {};
	pid_t got = (pid_t)waitid_common(P_ALL, 0, &info, WEXITED, nullptr);
	KTEST_EXPECT(t, got > 0);
	KTEST_EXPECT_EQ(t, got, result<int>(56));
	KTEST_EXPECT_EQ(t, info.status, 9);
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

// Address spaces that CPUs only borrow: the kernel thread or idle task a CPU runs keeps the
// space of the last process it switched from until the CPU switches to another process, so
// how many there are depends on where the processes happened to run, not on what they left.
long lent_mms()
{
	struct mm_struct *seen[64];
	long n = 0;
	auto note = [&](struct task_struct *p) {
		struct mm_struct *mm = __atomic_load_n(&p->active_mm, __ATOMIC_RELAXED);
		if (p->mm || !mm || mm == &init_mm)
			return;
		for (long i = 0; i < n; i++)
			if (seen[i] == mm)
				return;
		if (n < (long)ARRAY_SIZE(seen))
			seen[n++] = mm;
	};
	read_lock(&tasklist_lock);
	struct task_struct *p;
	list_for_each_entry(p, &init_task.tasks, tasks) if (p->flags & PF_KTHREAD) note(p);
	read_unlock(&tasklist_lock);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		struct task_struct *idle = cpu_possible(cpu) ? idle_thread_get(cpu) : nullptr;
		if (idle && !IS_ERR(idle))
			note(idle);
	}
	return n;
}

// What user processes hold.
counts now()
{
	long k = kernel_threads();
	return {task_struct_count() - k, signal_struct_count() - k, sighand_struct_count() - k,
		mm_struct_count() - lent_mms(),
		(long)(init_pid_ns.pid_allocated & ~PIDNS_ADDING) - k, (long)nr_threads - k};
}

// A reaped task's record (and its group's) goes with the task's last switch, which can come
// after the parent's wait returned: the parent may run first once the exit wakes it, and the
// record itself is freed after a grace period. So a count is taken when the last exits have
// settled: the frees already queued have run (a loaded host stretches grace periods, and the
// first count must not hold the previous case's dying tasks).
counts settled(const counts *want)
{
	rcu_barrier();
	counts c = now();
	for (int i = 0; i < 100 && (!want || c.tasks != want->tasks || c.signals != want->signals || c.mms != want->mms);
	     i++) {
		msleep(1);
		rcu_barrier();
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
	KTEST_EXPECT_EQ(t, run(P_EXIT0), 0);
	counts before = settled(nullptr);
	KTEST_EXPECT_EQ(t, run(P_CYCLES, 1000), 0);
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
		KTEST_EXPECT_EQ(t, run(P_NPROC, c.uid), 0);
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
	KTEST_EXPECT_EQ(t, run(P_IDS), 0);
	pid_t parent = last.pid;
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
	pmu_cpu_pin pin;
	pmu_count_instructions();
	constexpr const char *path = "/process_calls.a64";
	const char *start = process_calls_a64, *end = process_calls_a64_end;
	u64 svc = exec_bench::per_op("/call_loops.a64", process_call_loops, process_call_loops_end, L_EMPTY, 5000);
	u64 vfork = exec_bench::per_op(path, start, end, P_BENCH_VFORK, 200);
	u64 thread = exec_bench::per_op(path, start, end, P_BENCH_THREAD, 200);
	printk("# process round trips: vfork+exit+wait4 %llu instructions, thread create+exit %llu, empty system call %llu\n",
	       (unsigned long long)vfork, (unsigned long long)thread, (unsigned long long)svc);
	KTEST_EXPECT(t, svc > 0 && vfork > svc && thread > svc);
}

const struct ktest_case process_bench_cases[] = {KTEST_CASE(process_round_trips), {}};

} // namespace

KTEST_SUITE(process, process_cases);
KTEST_SUITE(process_bench, process_bench_cases);
