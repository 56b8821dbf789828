// CPU hotplug on the real processor (four CPUs): a CPU taken down through the firmware hands
// its timers, tasklets and tasks to the survivors while the work bound to it goes on
// unbound, comes back through the firmware's CPU_ON, survives many cycles under load, and
// the freeze for suspend takes every other CPU down and brings them back.
#include <ombri/completion.h>
#include <ombri/cpu.h>
#include <ombri/clockchips.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/hrtimer.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irqdesc.h>
#include <ombri/irqdomain.h>
#include <ombri/of.h>
#include <ombri/of_irq.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/printk.h>
#include <ombri/task.h>
#include <ombri/tick_device.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/timer.h>
#include <ombri/workqueue.h>

#include "kthreadd_child.h"

namespace {

constexpr unsigned int victim = 2;

template <typename F> bool wait_until(F cond, unsigned int ms)
{
	unsigned long end = jiffies + msecs_to_jiffies(ms);
	while (!cond()) {
		if (time_after(jiffies, end))
			return false;
		msleep(1);
	}
	return true;
}

// Every CPU back online after a case, whatever it did.
void all_online(struct ktest *t)
{
	unsigned int cpu;
	for_each_present_cpu(cpu)
		if (!cpu_online(cpu))
			KTEST_EXPECT_EQ(t, cpu_up(cpu), 0);
}

// A thread that counts as fast as it can, yielding now and then, on whatever CPU it is
// allowed to run on.
struct counter {
	struct task_struct *task;
	volatile unsigned long count;
};

int count_fn(void *data)
{
	counter *c = static_cast<counter *>(data);
	while (!kthread_should_stop()) {
		c->count = c->count + 1;
		if (!(c->count & 255))
			cond_resched();
	}
	return 0;
}

struct task_struct *start_thread(int (*fn)(void *), void *data, const char *name)
{
	struct task_struct *p = kthread_create(fn, data, "%s", name);
	if (!IS_ERR(p))
		wake_up_process(p);
	return p;
}

bool counter_progresses(counter *c)
{
	unsigned long before = c->count;
	return wait_until([c, before] { return c->count > before + 1000; }, 2000);
}

struct held_by_victim {
	struct timer_list timer;
	volatile int timer_cpu;
	struct hrtimer hrt;
	volatile int hrt_cpu;
	struct tasklet_struct tasklet;
	volatile int tasklet_cpu;
	struct work_struct work;
	struct completion work_started, work_go, work_done;
	volatile int work_cpu_before, work_cpu_after;
};
held_by_victim h;

void note_timer(struct timer_list *) { h.timer_cpu = (int)smp_processor_id(); }

enum hrtimer_restart note_hrtimer(struct hrtimer *)
{
	h.hrt_cpu = (int)smp_processor_id();
	return HRTIMER_NORESTART;
}

void note_tasklet(unsigned long) { h.tasklet_cpu = (int)smp_processor_id(); }

void bound_work(struct work_struct *)
{
	// Where the work runs is what is measured: once its CPU is down, its worker is unbound
	// and may run anywhere.
	h.work_cpu_before = (int)raw_smp_processor_id();
	complete(&h.work_started);
	wait_for_completion(&h.work_go);
	h.work_cpu_after = (int)raw_smp_processor_id();
	complete(&h.work_done);
}

// On the victim, in a call-function interrupt: a timer and an hrtimer that expire a second
// from now, and a tasklet that stays queued there while it is disabled.
void arm_on_victim(void *)
{
	h.timer.expires = jiffies + msecs_to_jiffies(2000);
	add_timer_on(&h.timer, (int)victim);
	hrtimer_start(&h.hrt, ns_to_ktime(2000 * NSEC_PER_MSEC), HRTIMER_MODE_REL);
	tasklet_schedule(&h.tasklet);
}

struct task_struct *kthreadd_child(const char *fmt, unsigned int cpu)
{
	char name[TASK_COMM_LEN];
	snprintf(name, sizeof(name), fmt, cpu);
	return kthreadd_child_named(name);
}

// The per-CPU threads of every CPU: its stopper, softirq thread and hotplug thread live on it
// and outlive a cycle (parked while it is away), and its pool keeps its first worker.
void every_cpu_keeps_its_threads_through_a_cycle(struct ktest *t)
{
	const char *const bound[] = {"migration/%u", "ksoftirqd/%u", "cpuhp/%u"};
	struct task_struct *before[NR_CPUS][3] = {};
	unsigned int cpu;
	KTEST_EXPECT_EQ(t, num_online_cpus(), 4);
	for_each_online_cpu(cpu) {
		for (unsigned int i = 0; i < 3; i++) {
			before[cpu][i] = kthreadd_child(bound[i], cpu);
			KTEST_EXPECT(t, before[cpu][i] != nullptr);
			if (before[cpu][i])
				KTEST_EXPECT_EQ(t, task_cpu(before[cpu][i]), cpu);
		}
		KTEST_EXPECT(t, kthreadd_child("kworker/%u:0", cpu) != nullptr);
	}
	KTEST_EXPECT_EQ(t, cpu_down(3), 0);
	KTEST_EXPECT_EQ(t, cpu_up(3), 0);
	for (unsigned int i = 0; i < 3; i++) {
		struct task_struct *p = kthreadd_child(bound[i], 3);
		KTEST_EXPECT(t, p != nullptr && p == before[3][i]);
		if (p)
			KTEST_EXPECT_EQ(t, task_cpu(p), 3);
	}
	KTEST_EXPECT(t, kthreadd_child("kworker/%u:0", 3) != nullptr);
	all_online(t);
}

void offlining_moves_timers_tasklets_and_tasks(struct ktest *t)
{
	h.timer_cpu = -1;
	h.hrt_cpu = -1;
	h.tasklet_cpu = -1;
	h.work_cpu_before = -1;
	h.work_cpu_after = -1;
	timer_setup(&h.timer, note_timer, 0);
	hrtimer_init(&h.hrt, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	h.hrt.function = note_hrtimer;
	tasklet_init(&h.tasklet, note_tasklet, 0);
	tasklet_disable(&h.tasklet);
	init_completion(&h.work_started);
	init_completion(&h.work_go);
	init_completion(&h.work_done);
	INIT_WORK(&h.work, bound_work);

	// A task that runs on the victim but may run anywhere.
	counter c = {};
	c.task = kthread_create(count_fn, &c, "hp_count");
	KTEST_EXPECT(t, !IS_ERR(c.task));
	if (IS_ERR(c.task))
		return;
	set_cpus_allowed_ptr(c.task, cpumask_of(victim));
	wake_up_process(c.task);
	KTEST_EXPECT(t, counter_progresses(&c));
	KTEST_EXPECT_EQ(t, task_cpu(c.task), victim);
	set_cpus_allowed_ptr(c.task, cpu_possible_mask);

	KTEST_EXPECT(t, queue_work_on((int)victim, system_wq, &h.work));
	wait_for_completion(&h.work_started);
	KTEST_EXPECT_EQ(t, h.work_cpu_before, (int)victim);

	// Armed last, two seconds ahead: a loaded host must not let them fire before the CPU
	// has gone.
	KTEST_EXPECT_EQ(t, smp_call_function_single((int)victim, arm_on_victim, nullptr, 1), 0);
	KTEST_EXPECT_EQ(t, cpu_down(victim), 0);
	KTEST_EXPECT(t, !cpu_online(victim));
	KTEST_EXPECT_EQ(t, cpuhp_cpu_state(victim), CPUHP_OFFLINE);

	// The task went on elsewhere.
	KTEST_EXPECT(t, counter_progresses(&c));
	KTEST_EXPECT(t, task_cpu(c.task) != victim);
	// The work item bound to the victim finishes on a survivor.
	complete(&h.work_go);
	wait_for_completion(&h.work_done);
	KTEST_EXPECT(t, h.work_cpu_after >= 0 && h.work_cpu_after != (int)victim);
	// The tasklet was waiting on the victim's list: it runs once enabled, elsewhere.
	KTEST_EXPECT_EQ(t, h.tasklet_cpu, -1);
	tasklet_enable(&h.tasklet);
	KTEST_EXPECT(t, wait_until([] { return h.tasklet_cpu >= 0; }, 1000));
	KTEST_EXPECT(t, h.tasklet_cpu != (int)victim);
	// Both timers had not expired when the CPU went: they fire on time, elsewhere.
	KTEST_EXPECT(t, wait_until([] { return h.timer_cpu >= 0 && h.hrt_cpu >= 0; }, 5000));
	KTEST_EXPECT(t, h.timer_cpu != (int)victim);
	KTEST_EXPECT(t, h.hrt_cpu != (int)victim);

	// Back again: the CPU boots through the firmware and takes tasks.
	KTEST_EXPECT_EQ(t, cpu_up(victim), 0);
	KTEST_EXPECT(t, cpu_online(victim));
	KTEST_EXPECT_EQ(t, cpuhp_cpu_state(victim), CPUHP_ONLINE);
	set_cpus_allowed_ptr(c.task, cpumask_of(victim));
	KTEST_EXPECT(t, counter_progresses(&c));
	KTEST_EXPECT_EQ(t, task_cpu(c.task), victim);
	kthread_stop(c.task);
	del_timer_sync(&h.timer);
	hrtimer_cancel(&h.hrt);
	tasklet_kill(&h.tasklet);
	all_online(t);
}

// A shared peripheral interrupt of the serial port's controller that no device uses (the
// port's own line, SPI 1, moved up to SPI 104), requested here: only started lines move with
// their CPU, and nothing raises this one. 0 when the machine has no such port.
unsigned int movable_line(void)
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "arm,pl011");
	if (!np)
		return 0;
	struct of_phandle_args args;
	int err = of_irq_parse_one(np, 0, &args);
	of_node_put(np);
	if (err || args.args_count < 3)
		return 0;
	args.args[1] = 104;
	args.args[2] = IRQ_TYPE_EDGE_RISING;
	return irq_create_of_mapping(&args);
}

irqreturn_t unused_line(int, void *) { return IRQ_HANDLED; }

void offlining_moves_the_lines_aimed_at_the_cpu(struct ktest *t)
{
	unsigned int irq = movable_line();
	KTEST_EXPECT(t, irq != 0);
	if (!irq)
		return;
	static int cookie;
	KTEST_EXPECT_EQ(t, request_irq(irq, unused_line, 0, "hotplug-line", &cookie), 0);
	struct irq_data *d = &irq_to_desc((unsigned int)irq)->irq_data;
	KTEST_EXPECT_EQ(t, irq_set_affinity((unsigned int)irq, cpumask_of(victim)), 0);
	KTEST_EXPECT(t, cpumask_test_cpu(victim, irq_data_get_effective_affinity_mask(d)));
	KTEST_EXPECT_EQ(t, cpu_down(victim), 0);
	// Aimed at one online CPU now: its only CPU is gone, so any online one will do.
	const struct cpumask *eff = irq_data_get_effective_affinity_mask(d);
	KTEST_EXPECT(t, !cpumask_test_cpu(victim, eff));
	KTEST_EXPECT_EQ(t, cpumask_weight(eff), 1);
	KTEST_EXPECT(t, cpumask_subset(eff, cpu_online_mask));
	KTEST_EXPECT_EQ(t, cpu_up(victim), 0);
	KTEST_EXPECT_EQ(t, irq_set_affinity((unsigned int)irq, cpu_online_mask), 0);
	free_irq(irq, &cookie);
	irq_dispose_mapping(irq);
	all_online(t);
}

void the_last_online_cpu_stays(struct ktest *t)
{
	// Any CPU will do: the pin below moves the task there if it moved meanwhile.
	const unsigned int here = raw_smp_processor_id();
	unsigned int cpu;
	// Pinned, so that the CPUs taken down are the others.
	set_cpus_allowed_ptr(current, cpumask_of(here));
	for_each_online_cpu(cpu)
		if (cpu != here)
			KTEST_EXPECT_EQ(t, cpu_down(cpu), 0);
	KTEST_EXPECT_EQ(t, num_online_cpus(), 1);
	KTEST_EXPECT_EQ(t, cpu_down(here), -EBUSY);
	KTEST_EXPECT(t, cpu_online(here));
	// With one more up, an offline CPU asked down again stays down and says so.
	unsigned int other = here == 0 ? 1 : 0, third = here == 2 || other == 2 ? 3 : 2;
	KTEST_EXPECT_EQ(t, cpu_up(other), 0);
	KTEST_EXPECT_EQ(t, cpu_down(third), 0);
	KTEST_EXPECT(t, !cpu_online(third));
	all_online(t);
	KTEST_EXPECT_EQ(t, num_online_cpus(), num_present_cpus());
	set_cpus_allowed_ptr(current, cpu_possible_mask);
}

// Load for the cycles: counting threads, a sleeper, a timer that re-arms itself every tick,
// and a work item that queues itself again.
struct load {
	counter counters[3];
	struct task_struct *sleeper;
	volatile unsigned long naps;
	struct timer_list timer;
	volatile unsigned long timer_runs;
	struct work_struct work;
	volatile unsigned long work_runs;
	volatile bool stopping;
};
load ld;

int sleep_fn(void *)
{
	while (!kthread_should_stop()) {
		msleep(1);
		ld.naps = ld.naps + 1;
	}
	return 0;
}

void load_timer_fn(struct timer_list *timer)
{
	ld.timer_runs = ld.timer_runs + 1;
	if (!READ_ONCE(ld.stopping))
		mod_timer(timer, jiffies + 1);
}

void load_work_fn(struct work_struct *work)
{
	ld.work_runs = ld.work_runs + 1;
	if (!READ_ONCE(ld.stopping))
		queue_work(system_wq, work);
}

void a_hundred_cycles_under_load(struct ktest *t)
{
	ld = {};
	for (counter &c : ld.counters) {
		c.task = start_thread(count_fn, &c, "hp_load");
		KTEST_EXPECT(t, !IS_ERR(c.task));
	}
	ld.sleeper = start_thread(sleep_fn, nullptr, "hp_nap");
	KTEST_EXPECT(t, !IS_ERR(ld.sleeper));
	timer_setup(&ld.timer, load_timer_fn, 0);
	mod_timer(&ld.timer, jiffies + 1);
	INIT_WORK(&ld.work, load_work_fn);
	queue_work(system_wq, &ld.work);

	int failures = 0;
	for (unsigned int i = 0; i < 100; i++) {
		unsigned int cpu = 1 + i % 3;
		if (cpu_down(cpu) || cpu_online(cpu) || cpu_up(cpu) || !cpu_online(cpu))
			failures++;
	}
	KTEST_EXPECT_EQ(t, failures, 0);
	// Everything still moves.
	unsigned long naps = ld.naps, timer_runs = ld.timer_runs, work_runs = ld.work_runs;
	for (counter &c : ld.counters)
		KTEST_EXPECT(t, counter_progresses(&c));
	KTEST_EXPECT(t, wait_until([naps, timer_runs, work_runs] {
		return ld.naps > naps && ld.timer_runs > timer_runs && ld.work_runs > work_runs;
	}, 2000));

	WRITE_ONCE(ld.stopping, true);
	del_timer_sync(&ld.timer);
	cancel_work_sync(&ld.work);
	kthread_stop(ld.sleeper);
	for (counter &c : ld.counters)
		kthread_stop(c.task);
	all_online(t);
}

void freezing_takes_the_others_down_and_thaw_brings_them_back(struct ktest *t)
{
	const unsigned int present = num_present_cpus();
	KTEST_EXPECT_EQ(t, freeze_secondary_cpus(0), 0);
	KTEST_EXPECT_EQ(t, num_online_cpus(), 1);
	KTEST_EXPECT(t, cpu_online(0));
	// While frozen nothing brings a CPU up behind the suspend's back.
	KTEST_EXPECT_EQ(t, cpu_up(1), -EBUSY);
	enable_nonboot_cpus();
	KTEST_EXPECT_EQ(t, num_online_cpus(), present);
	// And hotplug works again.
	KTEST_EXPECT_EQ(t, cpu_down(1), 0);
	KTEST_EXPECT_EQ(t, cpu_up(1), 0);
	all_online(t);
}

// A tick device changes only on its own CPU: asked from CPU 0, the unbind of CPU 2's timer
// runs there and finds no replacement; an offline CPU leaves the request unanswered.
void unbinding_another_cpus_tick_device_runs_there(struct ktest *t)
{
	struct clock_event_device *dev = tick_get_device(victim)->device;
	KTEST_EXPECT(t, dev != nullptr);
	KTEST_EXPECT_EQ(t, clockevents_unbind_device(dev, victim), -EBUSY);
	KTEST_EXPECT_EQ(t, tick_get_device(victim)->device, dev);
	KTEST_EXPECT_EQ(t, cpu_down(victim), 0);
	KTEST_EXPECT_EQ(t, clockevents_unbind_device(dev, victim), -ENODEV);
	KTEST_EXPECT_EQ(t, cpu_up(victim), 0);
	all_online(t);
}

const struct ktest_case cpu_hotplug_cases[] = {
	KTEST_CASE(every_cpu_keeps_its_threads_through_a_cycle),
	KTEST_CASE(offlining_moves_timers_tasklets_and_tasks),
	KTEST_CASE(offlining_moves_the_lines_aimed_at_the_cpu),
	KTEST_CASE(the_last_online_cpu_stays),
	KTEST_CASE(a_hundred_cycles_under_load),
	KTEST_CASE(unbinding_another_cpus_tick_device_runs_there),
	KTEST_CASE(freezing_takes_the_others_down_and_thaw_brings_them_back),
	{},
};

} // namespace

KTEST_SUITE(cpu_hotplug, cpu_hotplug_cases);
