// Run queues, the class walk and the schedule path: the only place where a CPU stops one
// task and starts another.
#include <ombri/profile.h>
#include <ombri/blkdev.h>
#include "sched.h"

#include <ombri/topology.h>

#include <ombri/perf_event.h>
#include <ombri/psi.h>

#include <ombri/sched/signal.h>

#include <ombri/syscalls.h>
#include <ombri/workqueue.h>

#include <ombri/barrier.h>
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/smp.h>
#include <ombri/mm_struct.h>
#include <ombri/task.h>
#include <asm/switch_to.h>
#include <trace/events/sched.h>
#include <trace/hooks/sched.h>
#ifdef OMBRI_HOST
#include <asm/host.h>
#endif

DEFINE_PER_CPU(struct rq, runqueues);

// ---- Locking and the clock flags ----

static inline void rq_pin_lock(struct rq *rq, struct rq_lock_state *rs)
{
	rq->clock_update_flags &= (RQCF_SKIP_REQUESTED | RQCF_ACT_SKIP);
	rs->clock_update_flags = 0;
}

void rq_unpin_for_unlock(struct rq *rq, struct rq_lock_state *rs)
{
	if (rq->clock_update_flags > RQCF_ACT_SKIP)
		rs->clock_update_flags = RQCF_UPDATED;
}

void rq_repin_after_lock(struct rq *rq, struct rq_lock_state *rs)
{
	rq->clock_update_flags |= rs->clock_update_flags;
}

void lock_rq(struct rq *rq, struct rq_lock_state *rs)
{
	raw_spin_lock(&rq->queue_lock);
	rq_pin_lock(rq, rs);
}

void unlock_rq_only(struct rq *rq, struct rq_lock_state *rs)
{
	rq_unpin_for_unlock(rq, rs);
	raw_spin_unlock(&rq->queue_lock);
}

void lock_rq_irqsave(struct rq *rq, struct rq_lock_state *rs)
{
	raw_spin_lock_irqsave(&rq->queue_lock, rs->flags);
	rq_pin_lock(rq, rs);
}

void unlock_rq(struct rq *rq, struct rq_lock_state *rs)
{
	rq_unpin_for_unlock(rq, rs);
	raw_spin_unlock_irqrestore(&rq->queue_lock, rs->flags);
}

struct rq *lock_task_rq_only(struct task_struct *p, struct rq_lock_state *rs)
{
	for (;;) {
		struct rq *rq = task_rq(p);
		raw_spin_lock(&rq->queue_lock);
		// The CPU field is written after a barrier, so a change is seen here.
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
			rq_pin_lock(rq, rs);
			return rq;
		}
		raw_spin_unlock(&rq->queue_lock);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

// With pi_lock held the task cannot be woken onto another queue, only migrated, which the
// queue-only lock waits out.
struct rq *lock_task_rq(struct task_struct *p, struct rq_lock_state *rs)
{
	raw_spin_lock_irqsave(&p->pi_lock, rs->flags);
	return lock_task_rq_only(p, rs);
}

void unlock_task_rq(struct rq *rq, struct task_struct *p, struct rq_lock_state *rs)
{
	rq_unpin_for_unlock(rq, rs);
	raw_spin_unlock(&rq->queue_lock);
	raw_spin_unlock_irqrestore(&p->pi_lock, rs->flags);
}

// Address order keeps two CPUs that lock the same pair from waiting on each other.
void lock_two_rqs(struct rq *rq1, struct rq *rq2)
{
	BUG_ON(!irqs_disabled());
	if (rq1 == rq2) {
		raw_spin_lock(&rq1->queue_lock);
		return;
	}
	if (rq1 > rq2) {
		struct rq *t = rq1;
		rq1 = rq2;
		rq2 = t;
	}
	raw_spin_lock(&rq1->queue_lock);
	raw_spin_lock(&rq2->queue_lock);
}

void unlock_two_rqs(struct rq *rq1, struct rq *rq2)
{
	raw_spin_unlock(&rq1->queue_lock);
	if (rq1 != rq2)
		raw_spin_unlock(&rq2->queue_lock);
}

// ---- The run-queue clock ----

static void rq_clock_task_advance(struct rq *rq, s64 delta)
{
	u64 irq_total = irq_time_total(rq->cpu_id);
	s64 irq = (s64)(irq_total - rq->irq_time_seen);
	// Interrupt time beyond the elapsed time is left for the next update: the task
	// clock never runs backwards.
	if (irq > delta)
		irq = delta;
	rq->irq_time_seen += (u64)irq;
	rq->clock_task += (u64)(delta - irq);
	if (rq->curr == rq->idle_thread) {
		rq->clock_scaled = rq->clock_task;
	} else {
		// Frequency scaling arrives with the frequency hooks; until then the CPU runs at full scale.
		const u64 freq_scale = 1024;
		// The CPU's own capacity: what the fair class has left of it is another matter.
		rq->clock_scaled += ((((u64)(delta - irq)) * topology_get_cpu_scale(rq->cpu_id)) >> 10) * freq_scale >> 10;
	}
}

void rq_clock_refresh(struct rq *rq)
{
	if (rq->clock_update_flags & RQCF_ACT_SKIP)
		return;
	rq->clock_update_flags |= RQCF_UPDATED;
	s64 delta = (s64)(sched_clock_cpu(rq->cpu_id) - rq->clock);
	if (delta < 0)
		return;
	rq->clock += (u64)delta;
	rq_clock_task_advance(rq, delta);
}

noinline u64 rq_clock_warn_stale(struct rq *rq, const u64 *clock)
{
	WARN_ONCE(rq->clock_update_flags < RQCF_ACT_SKIP, "rq->clock_update_flags < RQCF_ACT_SKIP");
	return *clock;
}

void rq_clock_skip_next(struct rq *rq)
{
	rq->clock_update_flags |= RQCF_SKIP_REQUESTED;
}

// ---- Counts, weights, enqueue and dequeue ----

void set_load_weight(struct task_struct *p)
{
	int prio = p->static_prio - MAX_RT_PRIO;
	struct load_weight *load = &p->se.load;
	// An idle-policy task weighs as little as the table allows, below nice 19.
	if (p->policy == SCHED_IDLE) {
		load->weight = 3UL << SCHED_FIXEDPOINT_SHIFT;
		load->inv_weight = WMULT_CONST / 3;
	} else {
		load->weight = (unsigned long)sched_prio_to_weight[prio] << SCHED_FIXEDPOINT_SHIFT;
		load->inv_weight = sched_prio_to_wmult[prio];
	}
	p->se.runnable_weight = load->weight;
}

void rq_enqueue(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(flags & EQ_NOCLOCK))
		rq_clock_refresh(rq);
	if (!(flags & EQ_RESTORE)) {
		if (!p->sched_info.last_queued)
			p->sched_info.last_queued = rq_clock_read(rq);
		psi_enqueue(p, flags & EQ_WAKEUP);
	}
	p->sched_class->enqueue(rq, p, flags);
	p->wts.last_enqueued_ts = walt_clock();
	trace_sched_enq_deq_task(p, true, (unsigned int)cpumask_bits(&p->cpus_mask)[0]);
	trace_virelan_rvh_enqueue_task(rq, p);
}

void rq_dequeue(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(flags & DQ_NOCLOCK))
		rq_clock_refresh(rq);
	if (!(flags & DQ_SAVE)) {
		if (p->sched_info.last_queued) {
			u64 delta = rq_clock_read(rq) - p->sched_info.last_queued;
			p->sched_info.run_delay += delta;
			rq->queue_sched_info.run_delay += delta;
			p->sched_info.last_queued = 0;
		}
		psi_dequeue(p, flags & DQ_SLEEP);
	}
	p->sched_class->dequeue(rq, p, flags);
	trace_sched_enq_deq_task(p, false, (unsigned int)cpumask_bits(&p->cpus_mask)[0]);
	trace_virelan_rvh_dequeue_task(rq, p);
}

void rq_activate(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible--;
	rq_enqueue(rq, p, flags);
	__atomic_store_n(&p->on_rq, ON_RQ_QUEUED, __ATOMIC_RELAXED);
}

void rq_deactivate(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible++;
	rq_dequeue(rq, p, flags);
}

void resched_rq_current(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	if (test_tsk_need_resched(curr))
		return;
	set_ti_thread_flag(&curr->thread_info, TIF_NEED_RESCHED);
	if (rq->cpu_id == (int)smp_processor_id()) {
		set_preempt_need_resched();
		return;
	}
	// No idle loop polls the flag, so a remote CPU always needs the interrupt.
	smp_send_reschedule(rq->cpu_id);
}

void resched_cpu_queue(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_lock_state rs;
	lock_rq_irqsave(rq, &rs);
	resched_rq_current(rq);
	unlock_rq(rq, &rs);
}

void rq_check_preempt(struct rq *rq, struct task_struct *p, int wake_flags)
{
	if (p->sched_class == rq->curr->sched_class) {
		rq->curr->sched_class->check_preempt(rq, p, wake_flags);
	} else {
		for_each_class(c) {
			if (c == rq->curr->sched_class)
				break;
			if (c == p->sched_class) {
				resched_rq_current(rq);
				break;
			}
		}
	}
	// The schedule that follows at once need not read the clock again.
	if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr))
		rq_clock_skip_next(rq);
}

void put_prev_running(struct rq *rq, struct task_struct *prev)
{
	WARN_ON_ONCE(rq->curr != prev);
	prev->sched_class->put_prev(rq, prev, nullptr);
}

struct task_struct *pick_next_runnable(struct rq *rq, struct task_struct *prev, struct rq_lock_state *rs)
{
	struct task_struct *p;
	// The real-time and deadline activity up to the switch, running or not.
	pelt_update_rt_dl(rq, prev);
	if (likely((prev->sched_class == &idle_class || prev->sched_class == &fair_class) &&
		   rq->nr_running == rq->cfs.queued_tasks)) {
		p = fair_class.pick_next(rq, prev, rs);
		if (unlikely(p == RETRY_TASK))
			goto restart;
		if (!p)
			p = idle_class.pick_next(rq, prev, rs);
		return p;
	}
restart:
	for (const struct sched_class *c = prev->sched_class; c && c != &idle_class; c = c->next_lower)
		if (c->pull_before_pick(rq, prev, rs))
			break;
	put_prev_running(rq, prev);
	for_each_class(c) {
		p = c->pick_next(rq, nullptr, nullptr);
		if (p)
			return p;
	}
	// The idle class always has its task: an empty pick means the queue is corrupt.
	BUG();
}

// ---- The switch ----

static void prepare_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	u64 now = rq_clock_read(rq);
	if (prev != rq->idle_thread) {
		rq->run_time_total += now - prev->sched_info.last_arrival;
		if (prev->state == TASK_RUNNING && !prev->sched_info.last_queued)
			prev->sched_info.last_queued = now;
	}
	if (next != rq->idle_thread) {
		u64 delta = next->sched_info.last_queued ? now - next->sched_info.last_queued : 0;
		next->sched_info.run_delay += delta;
		next->sched_info.last_queued = 0;
		next->sched_info.last_arrival = now;
		next->sched_info.pcount++;
		rq->queue_sched_info.run_delay += delta;
		rq->queue_sched_info.pcount++;
	}
	__atomic_store_n(&next->on_cpu, 1, __ATOMIC_RELAXED);
}

static struct rq *finish_switch(struct task_struct *prev)
{
	struct rq *rq = this_rq();
	if (WARN_ONCE(preempt_count() != 2, "corrupted preempt_count: %s/%d/0x%x\n", current->comm, current->pid,
		      preempt_count()))
		preempt_count_set(2);
	// The borrowed address space the switch took off a kernel task, dropped once the
	// switch is over.
	struct mm_struct *lazy_mm = rq->prev_lazy_mm;
	rq->prev_lazy_mm = nullptr;
	long prev_state = prev->state;
	// The incoming task's events go on while the switch still holds the queue.
	perf_event_task_sched_in(prev, current);
	// From here another CPU may run prev.
	smp_store_release(&prev->on_cpu, 0);
	raw_spin_unlock(&rq->queue_lock);
	local_irq_enable();
	if (lazy_mm)
		mmdrop(lazy_mm);
	if (unlikely(prev_state == TASK_DEAD)) {
		if (prev->sched_class->task_exit)
			prev->sched_class->task_exit(prev);
		put_task_stack(prev);
		// The scheduler's own reference on the task.
		put_task_struct_rcu_user(prev);
	}
	return rq;
}

static struct rq *switch_context(struct rq *rq, struct task_struct *prev, struct task_struct *next,
				 struct rq_lock_state *rs)
{
	membarrier_switch_mm(rq, prev->active_mm, next->mm);
	if (!next->mm) {
		// A kernel task borrows the address space it finds, with a reference of its own
		// unless it takes over the one of a kernel task before it.
		next->active_mm = prev->active_mm;
		if (prev->mm) {
			if (next->active_mm)
				mmgrab(next->active_mm);
		} else {
			prev->active_mm = nullptr;
		}
	} else if (prev->active_mm != next->mm) {
		// The architecture's switch also stores the new table in thread_info.ttbr0, which
		// the entry code installs on CPUs without PAN; exec stores it the same way when it
		// replaces the address space.
		switch_mm_irqs_off(prev->active_mm, next->mm, next);
	}
	if (!prev->mm) {
		rq->prev_lazy_mm = prev->active_mm;
		prev->active_mm = nullptr;
	}
	rq->clock_update_flags &= ~(RQCF_ACT_SKIP | RQCF_SKIP_REQUESTED);
	rq_unpin_for_unlock(rq, rs);
	// The outgoing task's performance events leave the PMUs before the switch.
	perf_event_task_sched_out(prev, next);
	struct task_struct *last;
	switch_to(prev, next, last);
	barrier();
	return finish_switch(last);
}

void queue_balance(struct rq *rq, struct deferred_balance *w, void (*fn)(struct rq *))
{
	if (w->next || rq->deferred_balance_list == w)
		return;
	w->func = fn;
	w->next = rq->deferred_balance_list;
	rq->deferred_balance_list = w;
}

static void run_deferred_balance(struct rq *rq)
{
	struct rq_lock_state rs;
	lock_rq_irqsave(rq, &rs);
	struct deferred_balance *head = rq->deferred_balance_list;
	rq->deferred_balance_list = nullptr;
	while (head) {
		struct deferred_balance *next = head->next;
		head->next = nullptr;
		head->func(rq);
		head = next;
	}
	unlock_rq(rq, &rs);
}

void report_schedule_in_atomic(struct task_struct *prev)
{
	if (oops_in_progress)
		return;
	printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
	check_panic_on_warn("scheduling while atomic");
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

void schedule_core(bool preempt)
{
	struct rq *rq = this_rq();
	struct task_struct *prev = rq->curr;
	struct rq_lock_state rs = {0, 0};

	if (unlikely(preempt_count() != 1)) {
		report_schedule_in_atomic(prev);
		preempt_count_set(1);
	}
	// Schedule profiling counts who called into the scheduler.
	profile_hit(SCHED_PROFILING, __builtin_return_address(0));
	if (schedstat_enabled())
		rq->sched_count++;
	local_irq_disable();
	rcu_note_context_switch(preempt);
	lock_rq(rq, &rs);
	// Pairs with the barrier of the wake-up: either it sees us off the queue or we see
	// its TASK_RUNNING.
	smp_mb();
	rq->clock_update_flags <<= 1;
	rq_clock_refresh(rq);

	unsigned long *switch_count = &prev->nivcsw;
	long prev_state = prev->state;
	if (!preempt && prev_state) {
		if (signal_pending_state(prev_state, prev)) {
			prev->state = TASK_RUNNING;
		} else {
			rq_deactivate(rq, prev, DQ_SLEEP | DQ_NOCLOCK);
			__atomic_store_n(&prev->on_rq, 0, __ATOMIC_RELAXED);
			if (prev->in_iowait)
				__atomic_add_fetch(&rq->nr_io_waiters, 1, __ATOMIC_RELAXED);
		}
		switch_count = &prev->nvcsw;
	}

	struct task_struct *next = pick_next_runnable(rq, prev, &rs);
	clear_ti_thread_flag(&prev->thread_info, TIF_NEED_RESCHED);
	clear_preempt_need_resched();
	u64 wallclock = walt_clock();

	if (likely(prev != next)) {
		if (!prev->on_rq)
			prev->wts.last_sleep_ts = wallclock;
		walt_account_task_event(prev, rq, PUT_PREV_TASK, wallclock, 0);
		walt_account_task_event(next, rq, PICK_NEXT_TASK, wallclock, 0);
		rq->nr_switches++;
		rq->curr = next;
		++*switch_count;
		trace_sched_switch(preempt, prev, next);
		prepare_switch(rq, prev, next);
		rq = switch_context(rq, prev, next, &rs);
	} else {
		walt_account_task_event(prev, rq, TASK_UPDATE, wallclock, 0);
		rq->clock_update_flags &= ~(RQCF_ACT_SKIP | RQCF_SKIP_REQUESTED);
		rq_unpin_for_unlock(rq, &rs);
		raw_spin_unlock_irq(&rq->queue_lock);
	}
	if (unlikely(rq->deferred_balance_list))
		run_deferred_balance(rq);
}

// ---- Entry points ----

static void schedule_loop(bool preempt)
{
	do {
		preempt_disable();
		schedule_core(preempt);
		preempt_enable_no_resched();
	} while (need_resched());
}

__sched void schedule(void)
{
	// Before sched_init there is no queue to switch on: the caller only pauses, and
	// re-checks what it waits for (host tests run threads that are not tasks this way).
	if (unlikely(!scheduler_started)) {
#ifdef OMBRI_HOST
		// A moment off the host CPU, so that the threads playing the same CPU number
		// do not spin against each other.
		host_yield();
#else
		cpu_relax();
#endif
		__set_current_state(TASK_RUNNING);
		return;
	}
	struct task_struct *tsk = current;
	// A worker about to sleep lets its pool wake another, so queued items keep moving.
	if (tsk->state && (tsk->flags & PF_WQ_WORKER)) {
		preempt_disable();
		wq_sched_worker_blocks(tsk);
		preempt_enable_no_resched();
	}
	// A task about to sleep submits what its plug holds back first: what it waits for
	// may be among it.
	if (tsk->state)
		blk_schedule_flush_plug(tsk);
	schedule_loop(false);
	if (tsk->flags & PF_WQ_WORKER)
		wq_sched_worker_wakes(tsk);
}

void schedule_preempt_disabled(void)
{
	preempt_enable_no_resched();
	schedule();
	preempt_disable();
}

__sched void preempt_schedule(void)
{
	if (likely(preempt_count() || irqs_disabled()))
		return;
	schedule_loop(true);
}

__sched void preempt_schedule_irq(void)
{
	BUG_ON(preempt_count() || !irqs_disabled());
	do {
		preempt_disable();
		local_irq_enable();
		schedule_core(true);
		local_irq_disable();
		preempt_enable_no_resched();
	} while (need_resched());
}

void schedule_from_idle(void)
{
	WARN_ON_ONCE(current->state);
	do {
		schedule_core(false);
	} while (need_resched());
}

void schedule_tail(struct task_struct *prev)
{
	struct rq *rq = finish_switch(prev);
	if (unlikely(rq->deferred_balance_list))
		run_deferred_balance(rq);
	preempt_enable();
}

void do_task_dead(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&current->pi_lock, flags);
	current->state = TASK_DEAD;
	current->flags |= PF_NOFREEZE;
	raw_spin_unlock_irqrestore(&current->pi_lock, flags);
	schedule_core(false);
	BUG();
	for (;;)
		cpu_relax();
}

static void yield_current_cpu(void)
{
	local_irq_disable();
	struct rq *rq = this_rq();
	struct rq_lock_state rs = {0, 0};
	lock_rq(rq, &rs);
	if (schedstat_enabled())
		rq->yld_count++;
	current->sched_class->yield_current(rq);
	preempt_disable();
	rq_unpin_for_unlock(rq, &rs);
	raw_spin_unlock_irq(&rq->queue_lock);
	preempt_enable_no_resched();
	schedule();
}

SYSCALL_DEFINE0(sched_yield)
{
	yield_current_cpu();
	return 0;
}

__sched void yield(void)
{
	set_current_state(TASK_RUNNING);
	yield_current_cpu();
}

int yield_to(struct task_struct *p, bool preempt)
{
	unsigned long flags;
	struct rq *rq, *p_rq;
	int result = 0;
	local_irq_save(flags);
	rq = this_rq();
	for (;;) {
		p_rq = task_rq(p);
		if (rq->nr_running == 1 && p_rq->nr_running == 1) {
			local_irq_restore(flags);
			return -ESRCH;
		}
		lock_two_rqs(rq, p_rq);
		if (task_rq(p) == p_rq)
			break;
		unlock_two_rqs(rq, p_rq);
	}
	struct task_struct *curr = current;
	if (curr->sched_class->yield_to_target && curr->sched_class == p->sched_class && !task_curr(p) &&
	    p->state == TASK_RUNNING) {
		if (curr->sched_class->yield_to_target(rq, p, preempt)) {
			if (schedstat_enabled())
				rq->yld_count++;
			if (preempt && rq != p_rq)
				resched_rq_current(p_rq);
			result = 1;
		}
	}
	unlock_two_rqs(rq, p_rq);
	local_irq_restore(flags);
	if (result > 0)
		schedule();
	return result;
}

int io_schedule_prepare(void)
{
	int old = current->in_iowait;
	current->in_iowait = 1;
	blk_schedule_flush_plug(current);
	return old;
}

void io_schedule_finish(int token)
{
	current->in_iowait = token ? 1 : 0;
}

__sched void io_schedule(void)
{
	int token = io_schedule_prepare();
	schedule();
	io_schedule_finish(token);
}

__sched long io_schedule_timeout(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);
	io_schedule_finish(token);
	return ret;
}

int cond_resched(void)
{
	if (!should_resched(0) || !scheduler_started)
		return 0;
	schedule_loop(true);
	return 1;
}

int __cond_resched_lock(raw_spinlock_t *lock)
{
	bool resched = should_resched(PREEMPT_OFFSET);
	if (!raw_spin_is_contended(lock) && !resched)
		return 0;
	raw_spin_unlock(lock);
	if (resched)
		schedule_loop(true);
	else
		cpu_relax();
	raw_spin_lock(lock);
	return 1;
}

// ---- Queries ----

int task_curr(const struct task_struct *p)
{
	return cpu_curr(task_cpu(p)) == p;
}

unsigned long wait_task_inactive(struct task_struct *p, long match_state)
{
	unsigned long ncsw;
	for (;;) {
		// Still switching away on its CPU: it is about to be off it.
		while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE)) {
			if (match_state && READ_ONCE(p->state) != match_state)
				return 0;
			cpu_relax();
		}
		struct rq_lock_state rs;
		struct rq *rq = lock_task_rq(p, &rs);
		trace_sched_wait_task(p);
		bool running = __atomic_load_n(&p->on_cpu, __ATOMIC_RELAXED);
		bool queued = task_on_rq_queued(p);
		ncsw = 0;
		if (!match_state || p->state == match_state)
			ncsw = p->nvcsw | LONG_MIN;
		unlock_task_rq(rq, p, &rs);
		if (!ncsw)
			return 0;
		if (running)
			continue;
		// Queued, not running: it set its state and was preempted before it could switch
		// away, so it needs a CPU once more. An ordinary waiter's yield lets it run at once
		// where they share a CPU; a real-time or deadline waiter's yield would keep the CPU,
		// so that one sleeps a tick. The idle task cannot sleep: it only switches.
		if (queued) {
			if (is_idle_task(current)) {
				schedule();
			} else if (current->prio < MAX_RT_PRIO) {
				ktime_t to = TICK_NSEC;
				set_current_state(TASK_UNINTERRUPTIBLE);
				schedule_hrtimeout(&to, HRTIMER_MODE_REL);
			} else {
				yield();
			}
			continue;
		}
		return ncsw;
	}
}

bool is_idle_task(const struct task_struct *p)
{
	return p->flags & PF_IDLE;
}

struct task_struct *idle_task(int cpu)
{
	return cpu_rq(cpu)->idle_thread;
}

unsigned long nr_running(void)
{
	unsigned long sum = 0;
	int cpu;
	for_each_online_cpu(cpu)
		sum += cpu_rq(cpu)->nr_running;
	return sum;
}

unsigned long long nr_context_switches(void)
{
	unsigned long long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += cpu_rq(cpu)->nr_switches;
	return sum;
}

void kick_process(struct task_struct *p)
{
	preempt_disable();
	int cpu = (int)task_cpu(p);
	if (cpu != (int)smp_processor_id() && task_curr(p))
		smp_send_reschedule(cpu);
	preempt_enable();
}
