// CPU-time accounting: each tick, or each measured interrupt interval, is charged to the
// CPU's time classes and to the running task.
#include "sched.h"

#include <ombri/taskstats.h>
#include <ombri/cgroup.h>
#include <ombri/kernel_stat.h>
#include <ombri/signal_struct.h>
#include <ombri/time64.h>

DEFINE_PER_CPU(struct kernel_stat, kstat);
DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);
DEFINE_PER_CPU(struct irq_time_record, cpu_irqtime);
bool irq_time_accounting_on;

namespace {
constexpr u64 tick_nsec = 4000000;

// Each category's time also goes to the task's groups: the CPU accounting controller's
// and the default hierarchy's.
void task_group_account_field(struct task_struct *p, int index, u64 cputime)
{
	cpuacct_account_field(p, index, cputime);
	cgroup_account_cputime_field(p, index, cputime);
}

// No hypervisor steal clock is read in this build.
u64 steal_account_process_time(void) { return 0; }

void account_tick_with_irq_time(struct task_struct *p, int user_tick, struct rq *rq, unsigned long ticks)
{
	u64 cputime = ticks * tick_nsec;
	struct irq_time_record *irqt = this_cpu_ptr(&cpu_irqtime);
	u64 other = steal_account_process_time() + irqt->tick_backlog;
	irqt->tick_backlog = 0;
	if (other >= cputime)
		return;
	cputime -= other;
	if (user_tick)
		account_user_time(p, cputime);
	else if (p == rq->idle_thread)
		account_idle_time(cputime);
	else if (p->flags & PF_VCPU)
		account_guest_time(p, cputime);
	else
		account_system_index_time(p, cputime, CPUTIME_SYSTEM);
}
} // namespace

// Run time a class accounted to its running task, for the task's groups.
void account_group_runtime(struct task_struct *p, u64 delta_exec)
{
	cgroup_account_cputime(p, delta_exec);
	cpuacct_charge(p, delta_exec);
}

u64 irq_time_total(int cpu)
{
	return __atomic_load_n(&per_cpu(cpu_irqtime, cpu).total, __ATOMIC_RELAXED);
}

void enable_sched_clock_irqtime(void) { irq_time_accounting_on = true; }
void disable_sched_clock_irqtime(void) { irq_time_accounting_on = false; }

void irqtime_account_irq(struct task_struct *curr)
{
	(void)curr;
	if (!irq_time_accounting_on)
		return;
	int cpu = (int)smp_processor_id();
	struct irq_time_record *irqt = this_cpu_ptr(&cpu_irqtime);
	u64 now = sched_clock_cpu(cpu);
	u64 delta = now - irqt->start_time;
	irqt->start_time = now;
	enum cpu_usage_stat index;
	if (hardirq_count())
		index = CPUTIME_IRQ;
	else if (in_serving_softirq())
		index = CPUTIME_SOFTIRQ;
	else
		return;
	kcpustat_this_cpu->cpustat[index] += delta;
	__atomic_store_n(&irqt->total, irqt->total + delta, __ATOMIC_RELAXED);
	irqt->tick_backlog += delta;
}

void account_user_time(struct task_struct *p, u64 cputime)
{
	p->utime += cputime;
	int index = task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER;
	kcpustat_this_cpu->cpustat[index] += cputime;
	task_group_account_field(p, index, cputime);
	acct_account_cputime(p);
}

void account_guest_time(struct task_struct *p, u64 cputime)
{
	u64 *cpustat = kcpustat_this_cpu->cpustat;
	p->utime += cputime;
	p->gtime += cputime;
	if (task_nice(p) > 0) {
		cpustat[CPUTIME_NICE] += cputime;
		cpustat[CPUTIME_GUEST_NICE] += cputime;
		task_group_account_field(p, CPUTIME_NICE, cputime);
	} else {
		cpustat[CPUTIME_USER] += cputime;
		cpustat[CPUTIME_GUEST] += cputime;
		task_group_account_field(p, CPUTIME_USER, cputime);
	}
}

void account_system_index_time(struct task_struct *p, u64 cputime, enum cpu_usage_stat index)
{
	p->stime += cputime;
	kcpustat_this_cpu->cpustat[index] += cputime;
	task_group_account_field(p, index, cputime);
	acct_account_cputime(p);
}

void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime)
{
	if ((p->flags & PF_VCPU) && irq_count() == hardirq_offset) {
		account_guest_time(p, cputime);
		return;
	}
	enum cpu_usage_stat index;
	if (hardirq_count() != hardirq_offset)
		index = CPUTIME_IRQ;
	else if (in_serving_softirq())
		index = CPUTIME_SOFTIRQ;
	else
		index = CPUTIME_SYSTEM;
	account_system_index_time(p, cputime, index);
}

void account_idle_time(u64 cputime)
{
	u64 *cpustat = kcpustat_this_cpu->cpustat;
	if (__atomic_load_n(&this_rq()->nr_io_waiters, __ATOMIC_RELAXED) > 0)
		cpustat[CPUTIME_IOWAIT] += cputime;
	else
		cpustat[CPUTIME_IDLE] += cputime;
}

void account_process_tick(struct task_struct *p, int user_tick)
{
	struct rq *rq = this_rq();
	if (irq_time_accounting_on) {
		account_tick_with_irq_time(p, user_tick, rq, 1);
		return;
	}
	u64 cputime = tick_nsec;
	u64 steal = steal_account_process_time();
	if (steal >= cputime)
		return;
	cputime -= steal;
	if (user_tick)
		account_user_time(p, cputime);
	else if (p != rq->idle_thread || irq_count() != HARDIRQ_OFFSET)
		account_system_time(p, HARDIRQ_OFFSET, cputime);
	else
		account_idle_time(cputime);
}

void account_idle_ticks(unsigned long ticks)
{
	if (irq_time_accounting_on) {
		account_tick_with_irq_time(current, 0, this_rq(), ticks);
		return;
	}
	u64 cputime = ticks * tick_nsec;
	u64 steal = steal_account_process_time();
	if (steal >= cputime)
		return;
	account_idle_time(cputime - steal);
}

// stime * rtime / total without overflow: the operands are scaled down together until
// the product fits in 64 bits.
static u64 scale_stime(u64 stime, u64 rtime, u64 total)
{
	for (;;) {
		if (stime > rtime) {
			u64 t = stime;
			stime = rtime;
			rtime = t;
		}
		if (total >> 32) {
			rtime >>= 1;
			total >>= 1;
			continue;
		}
		if (!(rtime >> 32))
			break;
		if (stime >> 31) {
			rtime >>= 1;
			total >>= 1;
			continue;
		}
		stime <<= 1;
		rtime >>= 1;
	}
	if (!total)
		return 0;
	return ((u64)(u32)stime * (u32)rtime) / (u32)total;
}

void cputime_adjust(u64 cur_stime, u64 cur_utime, u64 rtime, struct prev_cputime *prev, u64 *ut, u64 *st)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&prev->lock, flags);
	// The reported split never goes back, even when the samples swing.
	if (prev->stime + prev->utime < rtime) {
		u64 stime = cur_stime, utime = cur_utime;
		// All user time when no system time was sampled, all system time the other way round.
		if (stime != 0)
			stime = utime == 0 ? rtime : scale_stime(stime, rtime, stime + utime);
		if (stime < prev->stime)
			stime = prev->stime;
		utime = rtime - stime;
		if (utime < prev->utime) {
			utime = prev->utime;
			stime = rtime - utime;
		}
		prev->stime = stime;
		prev->utime = utime;
	}
	*ut = prev->utime;
	*st = prev->stime;
	raw_spin_unlock_irqrestore(&prev->lock, flags);
}

void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	cputime_adjust(p->stime, p->utime, p->se.sum_exec_runtime, &p->prev_cputime, ut, st);
}

void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct task_cputime cputime;
	thread_group_cputime(p, &cputime);
	cputime_adjust(cputime.stime, cputime.utime, cputime.sum_exec_runtime, &p->signal->prev_cputime, ut, st);
}

// The running task's share since its class last accounted it is not in sum_exec_runtime
// yet: a CPU-time clock read brings it up to date first, so two reads in a row never go
// back and a busy thread's clock moves between ticks.
u64 task_sched_runtime(struct task_struct *p)
{
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq(p, &rs);
	if (task_current(rq, p) && task_on_rq_queued(p)) {
		rq_clock_refresh(rq);
		p->sched_class->account_current(rq);
	}
	u64 ns = p->se.sum_exec_runtime;
	unlock_task_rq(rq, p, &rs);
	return ns;
}
