// Softirqs and tasklets: the deferred-interrupt vectors, the loop that runs them at
// interrupt exit, when bottom halves are enabled again or in the CPU's ksoftirqd, the
// bookkeeping of interrupt entry and exit, and the tasklet lists two of the vectors run.
#include <ombri/softirq.h>
#include <ombri/bottom_half.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/hardirq.h>
#include <ombri/init.h>
#include <ombri/interrupt.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/kernel_stat.h>
#include <ombri/panic.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/smpboot.h>
#include <ombri/tick.h>
#include <trace/events/irq.h>

const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
DEFINE_PER_CPU(unsigned int, active_softirqs);
DEFINE_PER_CPU(struct task_struct *, ksoftirqd);

namespace {

struct softirq_action softirq_vec[NR_SOFTIRQS];

// A singly linked list appended at its tail: the tail is the address of the last `next`
// field, or of the head when the list is empty.
struct tasklet_head {
	struct tasklet_struct *head;
	struct tasklet_struct **tail;
};

DEFINE_PER_CPU(struct tasklet_head, tasklet_vec);
DEFINE_PER_CPU(struct tasklet_head, tasklet_hi_vec);

// The loop restarts while the current jiffy lasts (2 ms, rounded up to one 4 ms jiffy) and
// at most this often; what is left then goes to ksoftirqd.
constexpr unsigned long max_softirq_time = 1;
constexpr unsigned int max_softirq_restart = 10;

// Interrupts are off, so ksoftirqd's state cannot change under us on this CPU.
void wakeup_softirqd(void)
{
	struct task_struct *tsk = __this_cpu_read(ksoftirqd);
	if (tsk && tsk->state != TASK_RUNNING)
		wake_up_process(tsk);
}

// The vectors that may run long wait for ksoftirqd while a real-time task has the CPU.
unsigned int softirq_deferred_for_rt(unsigned int pending)
{
	return cpupri_check_rt() ? pending & LONG_SOFTIRQ_MASK : 0;
}

void account_irq_time(void)
{
	irqtime_account_irq(current);
}

void tasklet_list_init(struct tasklet_head *list)
{
	list->head = nullptr;
	list->tail = &list->head;
}

// Interrupts are off. A list that softirq_init has not set up yet is empty.
void tasklet_append(struct tasklet_head *list, struct tasklet_struct *t)
{
	if (!list->tail)
		tasklet_list_init(list);
	t->next = nullptr;
	*list->tail = t;
	list->tail = &t->next;
}

void tasklet_queue(struct tasklet_head *list, struct tasklet_struct *t, unsigned int nr)
{
	unsigned long flags;
	local_irq_save(flags);
	tasklet_append(this_cpu_ptr(list), t);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

void tasklet_action_common(struct tasklet_head *tl_head, unsigned int softirq_nr)
{
	local_irq_disable();
	struct tasklet_struct *list = tl_head->head;
	tasklet_list_init(tl_head);
	local_irq_enable();

	while (list) {
		struct tasklet_struct *t = list;
		list = list->next;
		if (tasklet_trylock(t)) {
			if (!atomic_read(&t->count)) {
				// Cleared before the call, so the tasklet may be scheduled again while
				// it runs.
				if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
					BUG();
				trace_tasklet_entry((void *)t->func);
				t->func(t->data);
				trace_tasklet_exit((void *)t->func);
				tasklet_unlock(t);
				continue;
			}
			tasklet_unlock(t);
		}
		// Running on another CPU, or disabled: it stays queued and comes round again.
		local_irq_disable();
		tasklet_append(tl_head, t);
		__raise_softirq_irqoff(softirq_nr);
		local_irq_enable();
	}
}

void tasklet_action(struct softirq_action *) { tasklet_action_common(this_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ); }

void tasklet_hi_action(struct softirq_action *)
{
	tasklet_action_common(this_cpu_ptr(&tasklet_hi_vec), HI_SOFTIRQ);
}

// Appends the dead CPU's list to this CPU's and raises its vector.
void tasklet_takeover(struct tasklet_head *dead, struct tasklet_head *here, unsigned int nr)
{
	if (dead->head) {
		if (!here->tail)
			tasklet_list_init(here);
		*here->tail = dead->head;
		here->tail = dead->tail;
		tasklet_list_init(dead);
	}
	raise_softirq_irqoff(nr);
}

int ksoftirqd_should_run(unsigned int cpu)
{
	(void)cpu;
	return local_softirq_pending() != 0;
}

void run_ksoftirqd(unsigned int cpu)
{
	(void)cpu;
	local_irq_disable();
	if (local_softirq_pending())
		__do_softirq();
	local_irq_enable();
}

struct smp_hotplug_thread softirq_threads = {
	.store = &ksoftirqd,
	.list = {},
	.thread_should_run = ksoftirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.create = nullptr,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.selfparking = false,
	.thread_comm = "ksoftirqd/%u",
};


} // namespace

void open_softirq(int nr, void (*action)(struct softirq_action *))
{
	softirq_vec[nr].action = action;
}

void __raise_softirq_irqoff(unsigned int nr)
{
	trace_softirq_raise(nr);
	or_softirq_pending(1U << nr);
}

void raise_softirq_irqoff(unsigned int nr)
{
	__raise_softirq_irqoff(nr);
	// An interrupt's exit, or the bottom-half enable of the code that disabled them, runs
	// it; from anywhere else only the thread will.
	if (!in_interrupt())
		wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
	unsigned long flags;
	local_irq_save(flags);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

void __do_softirq(void)
{
	unsigned long end = jiffies + max_softirq_time;
	unsigned int restarts = 0;
	unsigned long old_flags = current->flags;

	// Handlers may not dip into the reserves because the interrupted task could.
	current->flags &= ~PF_MEMALLOC;
	unsigned int pending = local_softirq_pending();
	unsigned int deferred = softirq_deferred_for_rt(pending);
	pending &= ~deferred;
	account_irq_time();
	preempt_count_add(SOFTIRQ_OFFSET);

	for (;;) {
		set_softirq_pending(deferred);
		__this_cpu_write(active_softirqs, pending);
		local_irq_enable();

		struct softirq_action *h = softirq_vec;
		for (unsigned int bits = pending; bits; bits &= bits - 1) {
			unsigned int vec_nr = (unsigned int)__builtin_ctz(bits);
			struct softirq_action *a = h + vec_nr;
			int prev_count = preempt_count();
			kstat_incr_softirqs_this_cpu(vec_nr);
			trace_softirq_entry(vec_nr);
			// A vector nobody opened has nothing to run.
			if (a->action)
				a->action(a);
			trace_softirq_exit(vec_nr);
			if (unlikely(prev_count != preempt_count())) {
				pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
				       vec_nr, softirq_to_name[vec_nr], (void *)a->action, (unsigned int)prev_count,
				       (unsigned int)preempt_count());
				preempt_count_set((unsigned int)prev_count);
			}
		}

		__this_cpu_write(active_softirqs, 0U);
		if (current == __this_cpu_read(ksoftirqd))
			rcu_softirq_qs();
		local_irq_disable();

		pending = local_softirq_pending();
		deferred = softirq_deferred_for_rt(pending);
		pending &= ~deferred;
		if (!pending || !time_before(jiffies, end) || need_resched() || restarts >= max_softirq_restart)
			break;
		restarts++;
	}
	if (pending | deferred)
		wakeup_softirqd();

	account_irq_time();
	preempt_count_sub(SOFTIRQ_OFFSET);
	WARN_ON_ONCE(in_interrupt());
	current->flags = (current->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
}

void do_softirq(void)
{
	if (in_interrupt())
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (local_softirq_pending())
		__do_softirq();
	local_irq_restore(flags);
}

void _local_bh_enable(void)
{
	WARN_ON_ONCE(in_irq());
	preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	(void)ip;
	WARN_ON_ONCE(in_irq());
	// Preemption stays off by one until the softirqs have run: they must run here.
	preempt_count_sub(cnt - 1);
	if (unlikely(!in_interrupt() && local_softirq_pending()))
		do_softirq();
	preempt_count_dec();
	preempt_check_resched();
}

void irq_enter(void)
{
	rcu_irq_enter();
	if (is_idle_task(current) && !in_interrupt()) {
		// The tick may raise softirqs while it catches up: they run at this interrupt's
		// exit, not on the way in.
		local_bh_disable();
		tick_irq_enter();
		_local_bh_enable();
	}
	account_irq_time();
	preempt_count_add(HARDIRQ_OFFSET);
}

void irq_exit(void)
{
	account_irq_time();
	preempt_count_sub(HARDIRQ_OFFSET);
	if (!in_interrupt() && local_softirq_pending()) {
		if (force_irqthreads)
			wakeup_softirqd();
		else
			__do_softirq();
	}
	if (is_idle_task(current) && !need_resched() && !in_irq())
		tick_nohz_irq_exit();
	rcu_irq_exit();
}

void __tasklet_schedule(struct tasklet_struct *t) { tasklet_queue(&tasklet_vec, t, TASKLET_SOFTIRQ); }

void __tasklet_hi_schedule(struct tasklet_struct *t) { tasklet_queue(&tasklet_hi_vec, t, HI_SOFTIRQ); }

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->data = data;
}

void tasklet_kill(struct tasklet_struct *t)
{
	if (in_interrupt())
		pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
	// Owning SCHED keeps it from being queued again; a queued one runs and gives it up.
	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
		do
			yield();
		while (test_bit(TASKLET_STATE_SCHED, &t->state));
	}
	tasklet_unlock_wait(t);
	clear_bit(TASKLET_STATE_SCHED, &t->state);
}

void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu)
{
	BUG_ON(cpu_online(cpu));
	BUG_ON(test_bit(TASKLET_STATE_RUN, &t->state));
	if (!test_bit(TASKLET_STATE_SCHED, &t->state))
		return;
	struct tasklet_head *list = &per_cpu(tasklet_vec, cpu);
	for (struct tasklet_struct **i = &list->head; *i; i = &(*i)->next) {
		if (*i == t) {
			*i = t->next;
			if (*i == nullptr)
				list->tail = i;
			return;
		}
	}
	BUG();
}

int softirq_takeover_tasklets(unsigned int cpu)
{
	local_irq_disable();
	tasklet_takeover(&per_cpu(tasklet_vec, cpu), this_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ);
	tasklet_takeover(&per_cpu(tasklet_hi_vec, cpu), this_cpu_ptr(&tasklet_hi_vec), HI_SOFTIRQ);
	local_irq_enable();
	// What the dead CPU had pending went with its owners' dead steps (its tasklets just now,
	// its timers before): bits left in its word would run empty vectors when it comes back,
	// and keep its idle tick from stopping with a warning about work that is not there.
	per_cpu(irq_stat, cpu).__softirq_pending = 0;
	return 0;
}

int __init spawn_ksoftirqd(void)
{
	if (smpboot_register_percpu_thread(&softirq_threads))
		panic("spawn_ksoftirqd: cannot start the softirq threads");
	return 0;
}
early_initcall(spawn_ksoftirqd);

void __init softirq_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		tasklet_list_init(&per_cpu(tasklet_vec, cpu));
		tasklet_list_init(&per_cpu(tasklet_hi_vec, cpu));
	}
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}
