// The CPU-time clocks: a thread's or a process's consumed CPU time, read by clock id (the
// caller's own through CLOCK_PROCESS_CPUTIME_ID and CLOCK_THREAD_CPUTIME_ID, any task's
// through a pid-encoded negative id). Timers on these clocks and the interval timers come
// with the signal work, which delivers what they send.
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/kernel_stat.h>
#include <ombri/pid.h>
#include <ombri/posix-timers.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>

namespace {

constexpr clockid_t PROCESS_CLOCK = MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED);
constexpr clockid_t THREAD_CLOCK = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED);
static_assert(PROCESS_CLOCK == -6 && THREAD_CLOCK == -2, "the caller's own scheduler clocks");

// The task a clock id names, under RCU: pid 0 is the caller (its thread, or its process's
// leader); another thread must belong to the caller's group, another process must be named
// by its leader. Anything else names no clock.
struct task_struct *lookup_task(const pid_t pid, bool thread)
{
	if (!pid)
		return thread ? current : current->group_leader;
	struct task_struct *p = find_task_by_vpid(pid);
	if (!p)
		return nullptr;
	if (thread)
		return same_thread_group(p, current) ? p : nullptr;
	return has_group_leader_pid(p) ? p : nullptr;
}

struct task_struct *get_task_for_clock(const clockid_t clock)
{
	if (CPUCLOCK_WHICH(clock) >= CPUCLOCK_MAX)
		return nullptr;
	return lookup_task(CPUCLOCK_PID(clock), CPUCLOCK_PERTHREAD(clock));
}

u64 cpu_clock_sample(const clockid_t clkid, struct task_struct *p)
{
	switch (CPUCLOCK_WHICH(clkid)) {
	case CPUCLOCK_PROF:
		return p->utime + p->stime;
	case CPUCLOCK_VIRT:
		return p->utime;
	default:
		return task_sched_runtime(p);
	}
}

u64 cpu_clock_sample_group(const clockid_t clkid, struct task_struct *p)
{
	struct task_cputime ct;
	// The caller's own share since its last tick is not in its run time yet: a process
	// that reads its clock twice must see its own work in between.
	if (CPUCLOCK_WHICH(clkid) == CPUCLOCK_SCHED && same_thread_group(current, p))
		(void)task_sched_runtime(current);
	thread_group_cputime(p, &ct);
	switch (CPUCLOCK_WHICH(clkid)) {
	case CPUCLOCK_PROF:
		return ct.utime + ct.stime;
	case CPUCLOCK_VIRT:
		return ct.utime;
	default:
		return ct.sum_exec_runtime;
	}
}

int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec64 *tp)
{
	rcu_read_lock();
	struct task_struct *p = get_task_for_clock(which_clock);
	rcu_read_unlock();
	if (!p)
		return -EINVAL;
	// The scheduler's run time is kept to the nanosecond; user and system time move in
	// whole ticks.
	*tp = ns_to_timespec64(CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED ? 1 : TICK_NSEC);
	return 0;
}

int posix_cpu_clock_get(const clockid_t which_clock, struct timespec64 *tp)
{
	rcu_read_lock();
	struct task_struct *p = get_task_for_clock(which_clock);
	if (!p) {
		rcu_read_unlock();
		return -EINVAL;
	}
	u64 t = CPUCLOCK_PERTHREAD(which_clock) ? cpu_clock_sample(which_clock, p)
						 : cpu_clock_sample_group(which_clock, p);
	rcu_read_unlock();
	*tp = ns_to_timespec64((s64)t);
	return 0;
}

int process_cpu_clock_getres(const clockid_t, struct timespec64 *tp)
{
	return posix_cpu_clock_getres(PROCESS_CLOCK, tp);
}

int process_cpu_clock_get(const clockid_t, struct timespec64 *tp)
{
	return posix_cpu_clock_get(PROCESS_CLOCK, tp);
}

int thread_cpu_clock_getres(const clockid_t, struct timespec64 *tp)
{
	return posix_cpu_clock_getres(THREAD_CLOCK, tp);
}

int thread_cpu_clock_get(const clockid_t, struct timespec64 *tp)
{
	return posix_cpu_clock_get(THREAD_CLOCK, tp);
}

} // namespace

// CPU time cannot be set: no set slot.
const struct k_clock clock_posix_cpu = {
	.getres = posix_cpu_clock_getres,
	.get = posix_cpu_clock_get,
};

const struct k_clock clock_process = {
	.getres = process_cpu_clock_getres,
	.get = process_cpu_clock_get,
};

const struct k_clock clock_thread = {
	.getres = thread_cpu_clock_getres,
	.get = thread_cpu_clock_get,
};
