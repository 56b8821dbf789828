// The CPU-time clocks: a thread's or a process's consumed CPU time, read by clock id (the
// caller's own through CLOCK_PROCESS_CPUTIME_ID and CLOCK_THREAD_CPUTIME_ID, any task's
// through a pid-encoded negative id), the timers on them, the process CPU interval timers
// and the CPU-time limits.
//
// Timers are queued on their target's bases (the thread's, or the process's for process
// clocks) under the target's signal-handler lock; the tick on the CPU running the task
// collects the due ones and fires them after dropping that lock, under each timer's own.
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/kernel_stat.h>
#include <ombri/pid.h>
#include <ombri/posix-timers.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <ombri/printk.h>
#include <ombri/signal.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/resource.h>
#include <asm/processor.h>
#include <trace/events/timer.h>

#include "posix_cpu_timers_internal.h"
#include "posix_timers_internal.h"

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

u64 cpu_clock_sample_group(const clockid_t clkid, struct task_struct *p, bool start)
{
	struct task_cputime ct;
	// The caller's own share since its last tick is not in its run time yet: a process
	// that reads its clock twice must see its own work in between.
	if (CPUCLOCK_WHICH(clkid) == CPUCLOCK_SCHED && same_thread_group(current, p))
		(void)task_sched_runtime(current);
	thread_group_cputime(p, &ct);
	// A process timer or limit is about to be armed: the tick must look at the process.
	if (start)
		WRITE_ONCE(p->signal->posix_cputimers.timers_active, 1);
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
						 : cpu_clock_sample_group(which_clock, p, false);
	rcu_read_unlock();
	*tp = ns_to_timespec64((s64)t);
	return 0;
}

// The CPU timer records.
u64 cpu_timer_getexpires(const struct cpu_timer *ctmr) { return (u64)ctmr->node.expires; }
void cpu_timer_setexpires(struct cpu_timer *ctmr, u64 exp) { ctmr->node.expires = (ktime_t)exp; }

bool cpu_timer_enqueue(struct timerqueue_head *head, struct cpu_timer *ctmr)
{
	ctmr->head = head;
	return timerqueue_add(head, &ctmr->node);
}

bool cpu_timer_dequeue(struct cpu_timer *ctmr)
{
	if (ctmr->head) {
		timerqueue_del(ctmr->head, &ctmr->node);
		ctmr->head = nullptr;
		return true;
	}
	return false;
}

// The three samples of a thread (for the tick: the scheduler's run time as accounted so far,
// without taking its run queue's lock).
void task_sample_cputime(struct task_struct *p, u64 *samples)
{
	samples[CPUCLOCK_PROF] = p->utime + p->stime;
	samples[CPUCLOCK_VIRT] = p->utime;
	samples[CPUCLOCK_SCHED] = p->se.sum_exec_runtime;
}

void proc_sample_cputime(struct task_struct *p, u64 *samples)
{
	struct task_cputime ct;
	thread_group_cputime(p, &ct);
	samples[CPUCLOCK_PROF] = ct.utime + ct.stime;
	samples[CPUCLOCK_VIRT] = ct.utime;
	samples[CPUCLOCK_SCHED] = ct.sum_exec_runtime;
}

bool task_cputimers_expired(const u64 *samples, const struct posix_cputimers *pct)
{
	for (unsigned int i = 0; i < CPUCLOCK_MAX; i++)
		if (samples[i] >= pct->bases[i].nextevt)
			return true;
	return false;
}

bool expiry_cache_is_inactive(const struct posix_cputimers *pct)
{
	for (unsigned int i = 0; i < CPUCLOCK_MAX; i++)
		if (pct->bases[i].nextevt != CPU_TIMER_NONE)
			return false;
	return true;
}

struct posix_cputimer_base *timer_base(struct k_itimer *timer, struct task_struct *tsk)
{
	unsigned int idx = CPUCLOCK_WHICH(timer->it_clock);
	if (CPUCLOCK_PERTHREAD(timer->it_clock))
		return tsk->posix_cputimers.bases + idx;
	return tsk->signal->posix_cputimers.bases + idx;
}

// Under the target's signal-handler lock: queue the timer and lower its base's cache.
void arm_timer(struct k_itimer *timer, struct task_struct *p)
{
	struct posix_cputimer_base *base = timer_base(timer, p);
	struct cpu_timer *ctmr = &timer->it.cpu;
	u64 newexp = cpu_timer_getexpires(ctmr);
	if (CPUCLOCK_PERTHREAD(timer->it_clock))
		WRITE_ONCE(p->posix_cputimers.timers_active, 1);
	else
		WRITE_ONCE(p->signal->posix_cputimers.timers_active, 1);
	if (!cpu_timer_enqueue(&base->tqhead, ctmr))
		return;
	if (newexp < base->nextevt)
		base->nextevt = newexp;
}

} // namespace

// Moves a periodic timer's expiry to the first interval boundary after `now`, counting
// every interval skipped as an overrun; doubling the step keeps this logarithmic.
u64 bump_cpu_timer(struct k_itimer *timer, u64 now)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	u64 expires = cpu_timer_getexpires(ctmr);
	if (!timer->it_interval || now < expires)
		return expires;
	u64 incr = (u64)timer->it_interval;
	u64 delta = now + incr - expires;
	int i;
	for (i = 0; incr < delta - incr; i++)
		incr <<= 1;
	for (; i >= 0; incr >>= 1, i--) {
		if (delta < incr)
			continue;
		cpu_timer_setexpires(ctmr, cpu_timer_getexpires(ctmr) + incr);
		timer->it_overrun += 1LL << i;
		delta -= incr;
	}
	return cpu_timer_getexpires(ctmr);
}

namespace {

void posix_cpu_timer_rearm(struct k_itimer *timer);

// Under the timer's lock, after the tick dropped the target's.
void cpu_timer_fire(struct k_itimer *timer)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
		// Nobody is told; reading the timer shows it has run out.
		cpu_timer_setexpires(ctmr, 0);
	} else if (unlikely(!timer->sigq)) {
		// clock_nanosleep's own timer: wake the sleeper.
		wake_up_process(timer->it_process);
		cpu_timer_setexpires(ctmr, 0);
	} else if (!timer->it_interval) {
		posix_timer_event(timer, 0);
		cpu_timer_setexpires(ctmr, 0);
	} else if (posix_timer_event(timer, ++timer->it_requeue_pending)) {
		// Ignored: no delivery will re-arm it, so it goes on at once.
		posix_cpu_timer_rearm(timer);
		++timer->it_requeue_pending;
	}
}

int posix_cpu_timer_create(struct k_itimer *new_timer)
{
	rcu_read_lock();
	struct task_struct *p = get_task_for_clock(new_timer->it_clock);
	if (!p) {
		rcu_read_unlock();
		return -EINVAL;
	}
	new_timer->kclock = &clock_posix_cpu;
	timerqueue_init(&new_timer->it.cpu.node);
	INIT_LIST_HEAD(&new_timer->it.cpu.elist);
	new_timer->it.cpu.task = get_task_struct(p);
	rcu_read_unlock();
	return 0;
}

int posix_cpu_timer_del(struct k_itimer *timer)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	struct task_struct *p = ctmr->task;
	if (WARN_ON_ONCE(!p))
		return -EINVAL;
	int ret = 0;
	unsigned long flags;
	struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
	if (unlikely(!sighand)) {
		// The target was reaped; its exit took the timer off its queue.
		WARN_ON_ONCE(ctmr->head || timerqueue_node_queued(&ctmr->node));
	} else {
		if (timer->it.cpu.firing)
			ret = TIMER_RETRY;
		else
			cpu_timer_dequeue(ctmr);
		spin_unlock_irqrestore(&sighand->siglock, flags);
	}
	if (!ret) {
		put_task_struct(p);
		ctmr->task = nullptr;
	}
	return ret;
}

u64 sample_for(struct k_itimer *timer, struct task_struct *p, bool start)
{
	clockid_t clkid = CPUCLOCK_WHICH(timer->it_clock);
	if (CPUCLOCK_PERTHREAD(timer->it_clock))
		return cpu_clock_sample(clkid, p);
	return cpu_clock_sample_group(clkid, p, start);
}

int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec64 *new_, struct itimerspec64 *old)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	struct task_struct *p = ctmr->task;
	if (WARN_ON_ONCE(!p))
		return -ESRCH;
	// Saturates at KTIME_MAX for huge values.
	u64 new_expires = (u64)timespec64_to_ktime(new_->it_value);
	unsigned long flags;
	struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
	if (unlikely(!sighand))
		return -ESRCH;
	u64 old_incr = (u64)timer->it_interval;
	u64 old_expires = cpu_timer_getexpires(ctmr);
	int ret = 0;
	if (unlikely(timer->it.cpu.firing)) {
		// The tick has it on its list: tell it not to fire, and let the caller retry.
		timer->it.cpu.firing = -1;
		ret = TIMER_RETRY;
	} else {
		cpu_timer_dequeue(ctmr);
	}
	u64 val = sample_for(timer, p, true);
	if (old) {
		if (old_expires == 0) {
			old->it_value = {0, 0};
		} else {
			u64 exp = bump_cpu_timer(timer, val);
			if (val < exp)
				old->it_value = ns_to_timespec64((s64)(exp - val));
			else
				old->it_value = {0, 1};
		}
	}
	if (unlikely(ret)) {
		spin_unlock_irqrestore(&sighand->siglock, flags);
		if (old)
			old->it_interval = ns_to_timespec64((s64)old_incr);
		return ret;
	}
	if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME))
		new_expires += val;
	cpu_timer_setexpires(ctmr, new_expires);
	if (new_expires != 0 && val < new_expires)
		arm_timer(timer, p);
	spin_unlock_irqrestore(&sighand->siglock, flags);
	timer->it_interval = timespec64_to_ktime(new_->it_interval);
	// A signal of the old setting still queued re-arms nothing.
	timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~REQUEUE_PENDING;
	timer->it_overrun_last = 0;
	timer->it_overrun = -1;
	// Already due: fire now rather than at the next tick.
	if (new_expires != 0 && !(val < new_expires))
		cpu_timer_fire(timer);
	if (old)
		old->it_interval = ns_to_timespec64((s64)old_incr);
	return 0;
}

void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec64 *itp)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	struct task_struct *p = ctmr->task;
	if (WARN_ON_ONCE(!p))
		return;
	itp->it_interval = ktime_to_timespec64(timer->it_interval);
	u64 expires = cpu_timer_getexpires(ctmr);
	if (!expires)
		return;
	u64 now;
	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		now = cpu_clock_sample(CPUCLOCK_WHICH(timer->it_clock), p);
	} else {
		unsigned long flags;
		struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
		if (unlikely(!sighand)) {
			// The process was reaped: the timer can never fire.
			cpu_timer_setexpires(ctmr, 0);
			return;
		}
		now = cpu_clock_sample_group(CPUCLOCK_WHICH(timer->it_clock), p, false);
		spin_unlock_irqrestore(&sighand->siglock, flags);
	}
	if (now < expires)
		itp->it_value = ns_to_timespec64((s64)(expires - now));
	else
		itp->it_value = {0, 1};
}

void posix_cpu_timer_rearm(struct k_itimer *timer)
{
	struct task_struct *p = timer->it.cpu.task;
	if (WARN_ON_ONCE(!p))
		return;
	unsigned long flags;
	struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
	if (unlikely(!sighand))
		return;
	// A thread on its way out, or a process whose last thread is, gets no new expiry.
	bool dying = CPUCLOCK_PERTHREAD(timer->it_clock) ? (p->flags & PF_EXITING) != 0
							  : (p->signal->nr_threads <= 1 && (p->flags & PF_EXITING));
	if (!dying) {
		bump_cpu_timer(timer, sample_for(timer, p, true));
		arm_timer(timer, p);
	}
	spin_unlock_irqrestore(&sighand->siglock, flags);
}

void posix_cpu_timer_wait_running(struct k_itimer *timer)
{
	(void)timer;
	cpu_relax();
}

} // namespace

// Up to MAX_COLLECTED - 1 due timers of one base go to the firing list per tick; the rest
// wait for the next ticks, so a flood of expiries cannot hold a CPU in its interrupt.
u64 collect_timerqueue(struct timerqueue_head *head, struct list_head *firing, u64 now)
{
	struct timerqueue_node *next;
	int i = 0;
	while ((next = timerqueue_getnext(head))) {
		struct cpu_timer *ctmr = container_of(next, struct cpu_timer, node);
		u64 expires = cpu_timer_getexpires(ctmr);
		if (++i == MAX_COLLECTED || now < expires)
			return expires;
		ctmr->firing = 1;
		cpu_timer_dequeue(ctmr);
		list_add_tail(&ctmr->elist, firing);
	}
	return CPU_TIMER_NONE;
}

namespace {

void collect_posix_cputimers(struct posix_cputimers *pct, const u64 *samples, struct list_head *firing)
{
	for (unsigned int i = 0; i < CPUCLOCK_MAX; i++)
		pct->bases[i].nextevt = collect_timerqueue(&pct->bases[i].tqhead, firing, samples[i]);
}

void watchdog_report(bool rt, bool hard, struct task_struct *tsk)
{
	if (print_fatal_signals)
		pr_info("%s Watchdog Timeout (%s): %s[%d]\n", rt ? "RT" : "CPU", hard ? "hard" : "soft", tsk->comm,
			task_pid_nr(tsk));
}

// A real-time thread's run time against RLIMIT_RTTIME: its ticks on the CPU since it last
// slept, 4 ms each.
bool check_rlimit_rttime(struct task_struct *tsk)
{
	unsigned long soft = task_rlimit(tsk, RLIMIT_RTTIME);
	if (soft == RLIM_INFINITY)
		return false;
	unsigned long rttime = tsk->rt.timeout * (USEC_PER_SEC / HZ);
	unsigned long hard = task_rlimit_max(tsk, RLIMIT_RTTIME);
	if (hard != RLIM_INFINITY && rttime >= hard) {
		watchdog_report(true, true, tsk);
		send_signal_locked(SIGKILL, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
		return true;
	}
	if (rttime >= soft) {
		tsk->signal->rlim[RLIMIT_RTTIME].rlim_cur = soft + USEC_PER_SEC;
		watchdog_report(true, false, tsk);
		send_signal_locked(SIGXCPU, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
	}
	return false;
}

void check_thread_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct posix_cputimers *pct = &tsk->posix_cputimers;
	if (!pct->timers_active)
		return;
	u64 samples[CPUCLOCK_MAX];
	task_sample_cputime(tsk, samples);
	collect_posix_cputimers(pct, samples, firing);
	if (check_rlimit_rttime(tsk))
		return;
	if (expiry_cache_is_inactive(pct))
		WRITE_ONCE(pct->timers_active, 0);
}

void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, u64 *expires, u64 cur_time, int signo)
{
	if (!it->expires)
		return;
	if (cur_time >= it->expires) {
		it->expires = it->incr ? it->expires + it->incr : 0;
		trace_itimer_expire(signo == SIGPROF ? ITIMER_PROF : ITIMER_VIRTUAL, task_tgid(tsk), cur_time);
		send_signal_locked(signo, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
	}
	if (it->expires && it->expires < *expires)
		*expires = it->expires;
}

void check_process_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct signal_struct *const sig = tsk->signal;
	struct posix_cputimers *pct = &sig->posix_cputimers;
	// One CPU at a time looks at the process; another finds expiry_active and leaves it.
	if (!READ_ONCE(pct->timers_active) || pct->expiry_active)
		return;
	pct->expiry_active = 1;
	u64 samples[CPUCLOCK_MAX];
	proc_sample_cputime(tsk, samples);
	collect_posix_cputimers(pct, samples, firing);
	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &pct->bases[CPUCLOCK_PROF].nextevt, samples[CPUCLOCK_PROF], SIGPROF);
	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &pct->bases[CPUCLOCK_VIRT].nextevt, samples[CPUCLOCK_VIRT], SIGVTALRM);
	unsigned long soft = task_rlimit(tsk, RLIMIT_CPU);
	if (soft != RLIM_INFINITY) {
		unsigned long hard = task_rlimit_max(tsk, RLIMIT_CPU);
		u64 ptime = samples[CPUCLOCK_PROF];
		u64 softns = (u64)soft * NSEC_PER_SEC;
		u64 hardns = (u64)hard * NSEC_PER_SEC;
		if (hard != RLIM_INFINITY && ptime >= hardns) {
			watchdog_report(false, true, tsk);
			send_signal_locked(SIGKILL, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
			pct->expiry_active = 0;
			return;
		}
		if (ptime >= softns) {
			// Another SIGXCPU a second later, up to the hard limit.
			if (soft < hard) {
				soft++;
				sig->rlim[RLIMIT_CPU].rlim_cur = soft;
			}
			watchdog_report(false, false, tsk);
			send_signal_locked(SIGXCPU, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
			softns += NSEC_PER_SEC;
		}
		if (softns < pct->bases[CPUCLOCK_PROF].nextevt)
			pct->bases[CPUCLOCK_PROF].nextevt = softns;
	}
	if (expiry_cache_is_inactive(pct))
		WRITE_ONCE(pct->timers_active, 0);
	pct->expiry_active = 0;
}

// The tick's quick look: whether any timer or limit of the task or its process may be due.
bool fastpath_timer_check(struct task_struct *tsk)
{
	// A deadline task that asked to be told of overruns ran out of budget.
	if (tsk->prio < 0 && tsk->dl.dl_overrun)
		return true;
	struct posix_cputimers *pct = &tsk->posix_cputimers;
	if (READ_ONCE(pct->timers_active)) {
		u64 samples[CPUCLOCK_MAX];
		task_sample_cputime(tsk, samples);
		if (task_cputimers_expired(samples, pct))
			return true;
	}
	pct = &tsk->signal->posix_cputimers;
	if (READ_ONCE(pct->timers_active) && !READ_ONCE(pct->expiry_active)) {
		u64 samples[CPUCLOCK_MAX];
		proc_sample_cputime(tsk, samples);
		if (task_cputimers_expired(samples, pct))
			return true;
	}
	return false;
}

void cleanup_timerqueue(struct timerqueue_head *head)
{
	struct timerqueue_node *node;
	while ((node = timerqueue_getnext(head))) {
		timerqueue_del(head, node);
		container_of(node, struct cpu_timer, node)->head = nullptr;
	}
}

void cleanup_timers(struct posix_cputimers *pct)
{
	for (unsigned int i = 0; i < CPUCLOCK_MAX; i++)
		cleanup_timerqueue(&pct->bases[i].tqhead);
}

// clock_nanosleep on a CPU clock: a timer of its own without a signal, which wakes the
// sleeper when the clock reaches the expiry.
int do_cpu_nanosleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	struct k_itimer timer;
	memset(&timer, 0, sizeof(timer));
	spin_lock_init(&timer.it_lock);
	timer.it_clock = which_clock;
	timer.it_overrun = -1;
	int error = posix_cpu_timer_create(&timer);
	if (error)
		return error;
	timer.it_process = current;
	struct itimerspec64 it;
	memset(&it, 0, sizeof(it));
	it.it_value = *rqtp;
	spin_lock_irq(&timer.it_lock);
	error = posix_cpu_timer_set(&timer, flags, &it, nullptr);
	if (error) {
		spin_unlock_irq(&timer.it_lock);
		posix_cpu_timer_del(&timer);
		return error;
	}
	while (!signal_pending(current)) {
		if (!cpu_timer_getexpires(&timer.it.cpu)) {
			// It fired and is off every queue: the deletion cannot need a retry.
			posix_cpu_timer_del(&timer);
			spin_unlock_irq(&timer.it_lock);
			return 0;
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock_irq(&timer.it_lock);
		schedule();
		spin_lock_irq(&timer.it_lock);
	}
	// A signal: stop the timer, reading what was left of it.
	u64 expires = cpu_timer_getexpires(&timer.it.cpu);
	static const struct itimerspec64 zero_it = {};
	struct itimerspec64 zero = zero_it;
	error = posix_cpu_timer_set(&timer, 0, &zero, &it);
	if (!error)
		posix_cpu_timer_del(&timer);
	spin_unlock_irq(&timer.it_lock);
	while (error == TIMER_RETRY) {
		spin_lock_irq(&timer.it_lock);
		error = posix_cpu_timer_del(&timer);
		spin_unlock_irq(&timer.it_lock);
	}
	if ((it.it_value.tv_sec | it.it_value.tv_nsec) == 0)
		return 0;
	struct restart_block *restart = &current->restart_block;
	restart->nanosleep.expires = expires;
	if (restart->nanosleep.type != TT_NONE)
		return nanosleep_copyout(restart, &it.it_value);
	return -ERESTART_RESTARTBLOCK;
}

long posix_cpu_nsleep_restart(struct restart_block *restart_block)
{
	clockid_t which_clock = restart_block->nanosleep.clockid;
	struct timespec64 t = ns_to_timespec64((s64)restart_block->nanosleep.expires);
	return do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t);
}

int posix_cpu_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	// A thread cannot sleep until its own CPU time moves: it uses none while asleep.
	if (CPUCLOCK_PERTHREAD(which_clock) &&
	    (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == task_pid_vnr(current)))
		return -EINVAL;
	int error = do_cpu_nanosleep(which_clock, flags, rqtp);
	if (error == -ERESTART_RESTARTBLOCK) {
		if (flags & TIMER_ABSTIME)
			return -ERESTARTNOHAND;
		struct restart_block *restart_block = &current->restart_block;
		restart_block->fn = posix_cpu_nsleep_restart;
		restart_block->nanosleep.clockid = which_clock;
	}
	return error;
}

int process_cpu_clock_getres(const clockid_t, struct timespec64 *tp)
{
	return posix_cpu_clock_getres(PROCESS_CLOCK, tp);
}

int process_cpu_clock_get(const clockid_t, struct timespec64 *tp)
{
	return posix_cpu_clock_get(PROCESS_CLOCK, tp);
}

int process_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = PROCESS_CLOCK;
	return posix_cpu_timer_create(timer);
}

int process_cpu_nsleep(const clockid_t, int flags, const struct timespec64 *rqtp)
{
	return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp);
}

int thread_cpu_clock_getres(const clockid_t, struct timespec64 *tp)
{
	return posix_cpu_clock_getres(THREAD_CLOCK, tp);
}

int thread_cpu_clock_get(const clockid_t, struct timespec64 *tp)
{
	return posix_cpu_clock_get(THREAD_CLOCK, tp);
}

int thread_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = THREAD_CLOCK;
	return posix_cpu_timer_create(timer);
}

} // namespace

u64 cpu_clock_sample_group_now(unsigned int clock_idx, struct task_struct *tsk)
{
	return cpu_clock_sample_group((clockid_t)clock_idx, tsk, false);
}

void run_posix_cpu_timers(void)
{
	struct task_struct *tsk = current;
	if (!fastpath_timer_check(tsk))
		return;
	LIST_HEAD(firing);
	unsigned long flags;
	struct sighand_struct *sighand = __lock_task_sighand(tsk, &flags);
	if (!sighand)
		return;
	if (tsk->prio < 0 && tsk->dl.dl_overrun) {
		tsk->dl.dl_overrun = 0;
		send_signal_locked(SIGXCPU, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
	}
	check_thread_timers(tsk, &firing);
	check_process_timers(tsk, &firing);
	spin_unlock_irqrestore(&sighand->siglock, flags);
	// Each timer under its own lock now; one that was set or deleted meanwhile has its
	// firing mark turned negative and is left alone.
	struct k_itimer *timer, *next;
	list_for_each_entry_safe(timer, next, &firing, it.cpu.elist) {
		spin_lock(&timer->it_lock);
		list_del_init(&timer->it.cpu.elist);
		int cpu_firing = timer->it.cpu.firing;
		timer->it.cpu.firing = 0;
		if (likely(cpu_firing >= 0))
			cpu_timer_fire(timer);
		spin_unlock(&timer->it_lock);
	}
}

void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, u64 *newval, u64 *oldval)
{
	if (WARN_ON_ONCE(clock_idx >= CPUCLOCK_SCHED))
		return;
	u64 *nextevt = &tsk->signal->posix_cputimers.bases[clock_idx].nextevt;
	u64 now = cpu_clock_sample_group((clockid_t)clock_idx, tsk, true);
	if (oldval) {
		// The old value relative to now; one already passed is a tick from firing.
		if (*oldval) {
			if (*oldval <= now)
				*oldval = TICK_NSEC;
			else
				*oldval -= now;
		}
		if (!*newval)
			return;
		*newval += now;
	}
	if (*newval < *nextevt)
		*nextevt = *newval;
}

void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new)
{
	u64 nsecs = (u64)rlim_new * NSEC_PER_SEC;
	spin_lock_irq(&task->sighand->siglock);
	set_process_cpu_timer(task, CPUCLOCK_PROF, &nsecs, nullptr);
	spin_unlock_irq(&task->sighand->siglock);
}

void posix_cputimers_group_init(struct posix_cputimers *pct, u64 cpu_limit)
{
	posix_cputimers_init(pct);
	if (cpu_limit != RLIM_INFINITY) {
		pct->bases[CPUCLOCK_PROF].nextevt = cpu_limit * NSEC_PER_SEC;
		pct->timers_active = 1;
	}
}

void posix_cpu_timers_exit(struct task_struct *tsk)
{
	cleanup_timers(&tsk->posix_cputimers);
}

void posix_cpu_timers_exit_group(struct task_struct *tsk)
{
	cleanup_timers(&tsk->signal->posix_cputimers);
}

const struct k_clock clock_posix_cpu = {
	.getres = posix_cpu_clock_getres,
	.get = posix_cpu_clock_get,
	.timer_create = posix_cpu_timer_create,
	.nanosleep = posix_cpu_nsleep,
	.timer_set = posix_cpu_timer_set,
	.timer_delete = posix_cpu_timer_del,
	.timer_get = posix_cpu_timer_get,
	.timer_rearm = posix_cpu_timer_rearm,
	.timer_wait_running = posix_cpu_timer_wait_running,
};

const struct k_clock clock_process = {
	.getres = process_cpu_clock_getres,
	.get = process_cpu_clock_get,
	.timer_create = process_cpu_timer_create,
	.nanosleep = process_cpu_nsleep,
};

// A thread cannot sleep on its own CPU clock: no nanosleep slot.
const struct k_clock clock_thread = {
	.getres = thread_cpu_clock_getres,
	.get = thread_cpu_clock_get,
	.timer_create = thread_cpu_timer_create,
};
