// Work queued from the timer interrupt and from the tick's timer softirq runs later in a
// worker's task context, where it may sleep: never in the interrupt that queued it. Boot
// made the first workers as kthreadd's children; a delayed item runs from its timer.
#include <ombri/completion.h>
#include <ombri/hrtimer.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/mutex.h>
#include <ombri/preempt.h>
#include <ombri/timer.h>
#include <ombri/workqueue.h>
#include <ombri/kthread.h>
#include <ombri/sched.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/task.h>

#include "kthreadd_child.h"

namespace {

struct probe {
	struct work_struct work;
	struct completion done;
	volatile bool queued_in_irq, queued_in_softirq, ran_in_task, ran_with_irqs_on;
	volatile int ran_preempt_count;
	struct hrtimer hrt;
	struct timer_list timer;
};
probe p;
DEFINE_MUTEX(probe_mutex);

void probe_work(struct work_struct *work)
{
	(void)work;
	p.ran_in_task = in_task();
	p.ran_with_irqs_on = !irqs_disabled();
	p.ran_preempt_count = preempt_count();
	// What the real items do: take a sleeping lock.
	mutex_lock(&probe_mutex);
	mutex_unlock(&probe_mutex);
	complete(&p.done);
}

void reset_probe(void)
{
	INIT_WORK(&p.work, probe_work);
	init_completion(&p.done);
	p.queued_in_irq = p.queued_in_softirq = p.ran_in_task = p.ran_with_irqs_on = false;
	p.ran_preempt_count = -1;
}

void check_ran_in_task(struct ktest *t)
{
	// Generous: without instruction counting a busy host slows the guest's timers.
	KTEST_EXPECT(t, wait_for_completion_timeout(&p.done, 5 * HZ) != 0);
	// The item may still be finishing after its completion; it is reused next.
	flush_work(&p.work);
	KTEST_EXPECT(t, p.ran_in_task);
	KTEST_EXPECT(t, p.ran_with_irqs_on);
	KTEST_EXPECT_EQ(t, p.ran_preempt_count, 0);
}

enum hrtimer_restart queue_from_hrtimer(struct hrtimer *timer)
{
	(void)timer;
	p.queued_in_irq = in_irq();
	queue_work(system_wq, &p.work);
	return HRTIMER_NORESTART;
}

void work_queued_from_the_timer_interrupt_runs_in_task(struct ktest *t)
{
	reset_probe();
	hrtimer_init(&p.hrt, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p.hrt.function = queue_from_hrtimer;
	hrtimer_start(&p.hrt, 2 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
	check_ran_in_task(t);
	hrtimer_cancel(&p.hrt);
	KTEST_EXPECT(t, p.queued_in_irq);
}

void queue_from_timer(struct timer_list *timer)
{
	(void)timer;
	p.queued_in_softirq = in_serving_softirq();
	queue_work(system_wq, &p.work);
}

void work_queued_from_the_tick_softirq_runs_in_task(struct ktest *t)
{
	reset_probe();
	timer_setup(&p.timer, queue_from_timer, 0);
	mod_timer(&p.timer, jiffies + 1);
	check_ran_in_task(t);
	del_timer_sync(&p.timer);
	KTEST_EXPECT(t, p.queued_in_softirq);
}

void boot_made_the_first_workers(struct ktest *t)
{
	KTEST_EXPECT(t, kthreadd_child_named("kworker/0:0") != nullptr);
	KTEST_EXPECT(t, kthreadd_child_named("kworker/0:0H") != nullptr);
	// The unbound pool of the system queues got its first worker at boot too.
	bool unbound = false;
	for (int id = 0; id < 64 && !unbound; id++) {
		char name[16];
		snprintf(name, sizeof(name), "kworker/u%d:0", id);
		unbound = kthreadd_child_named(name) != nullptr;
	}
	KTEST_EXPECT(t, unbound);
	struct task_struct *w = kthreadd_child_named("kworker/0:0H");
	if (w)
		KTEST_EXPECT_EQ(t, task_nice(w), -20);
}

struct delayed_probe {
	struct delayed_work dwork;
	struct completion done;
	volatile unsigned long queued_at, ran_at;
	volatile bool in_worker;
} dp;

void delayed_fn(struct work_struct *work)
{
	(void)work;
	dp.ran_at = jiffies;
	dp.in_worker = (current->flags & PF_WQ_WORKER) && !strncmp(current->comm, "kworker/", 8);
	complete(&dp.done);
}

void a_delayed_item_runs_from_the_timer_in_a_worker(struct ktest *t)
{
	INIT_DELAYED_WORK(&dp.dwork, delayed_fn);
	init_completion(&dp.done);
	dp.queued_at = jiffies;
	KTEST_EXPECT(t, schedule_delayed_work(&dp.dwork, 5));
	KTEST_EXPECT(t, wait_for_completion_timeout(&dp.done, 5 * HZ) != 0);
	flush_delayed_work(&dp.dwork);
	KTEST_EXPECT(t, dp.ran_at - dp.queued_at >= 5);
	KTEST_EXPECT(t, dp.in_worker);
}

const struct ktest_case workqueue_cases[] = {
	KTEST_CASE(boot_made_the_first_workers),
	KTEST_CASE(a_delayed_item_runs_from_the_timer_in_a_worker),
	KTEST_CASE(work_queued_from_the_timer_interrupt_runs_in_task),
	KTEST_CASE(work_queued_from_the_tick_softirq_runs_in_task),
	{},
};

} // namespace

KTEST_SUITE(workqueue, workqueue_cases);
