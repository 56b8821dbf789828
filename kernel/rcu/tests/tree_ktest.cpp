// Tree RCU in the running kernel, on the real tick: callbacks queued on every CPU run after
// a grace period, a normal grace period leaves idle CPUs alone, a reader preempted by the
// tick inside its section holds the grace period that began before it (and only that one),
// rcu_barrier waits for every CPU's callbacks, and the callbacks of a CPU taken offline run
// on a survivor. The suite runs before the boot's end, when every synchronous grace period
// is still expedited: it asks for normal ones.
#include <ombri/atomic.h>
#include <ombri/completion.h>
#include <ombri/cpu.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/interrupt.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/smp_ipi.h>
#include <ombri/string.h>

#include "../rcu.h"
#include "../tasks.h"
#include "../tree.h"

namespace {

struct stamped_cb {
	struct rcu_head head;
	unsigned long snap;
	unsigned long ran_at;
	int ran_on;
	// Where the core ran it: in a softirq, or in which task.
	bool in_softirq;
	struct task_struct *runner;
	struct completion done;
};
stamped_cb cbs[NR_CPUS];

void stamped_fn(struct rcu_head *head)
{
	stamped_cb *c = container_of(head, stamped_cb, head);
	c->ran_at = rcu_get_gp_seq();
	c->ran_on = (int)smp_processor_id();
	c->in_softirq = in_serving_softirq();
	c->runner = current;
	complete(&c->done);
}

// On each CPU, from its call interrupt.
void queue_here(void *unused)
{
	stamped_cb *c = &cbs[smp_processor_id()];
	c->snap = get_state_synchronize_rcu();
	call_rcu(&c->head, stamped_fn);
}

void queue_on_every_cpu(void)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		init_completion(&cbs[cpu].done);
		cbs[cpu].ran_on = -1;
		smp_call_function_single((int)cpu, queue_here, nullptr, 1);
	}
}

void call_rcu_from_every_cpu_runs_after_a_grace_period(struct ktest *t)
{
	queue_on_every_cpu();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		KTEST_EXPECT(t, wait_for_completion_timeout(&cbs[cpu].done, 10 * HZ) != 0);
		KTEST_EXPECT(t, ULONG_CMP_GE(cbs[cpu].ran_at, cbs[cpu].snap));
		// Callbacks run on the CPU that queued them.
		KTEST_EXPECT_EQ(t, cbs[cpu].ran_on, (int)cpu);
	}
}

// With rcutree.use_softirq=0 every CPU has its core thread "rcuc/<cpu>", and callbacks run
// there rather than in a softirq; by default they run from the softirq. "ktest.rcuc=1"
// says which the runner asked for.
void core_runs_where_use_softirq_says(struct ktest *t)
{
	bool threads = ktest_param_ull("ktest.rcuc", 0) != 0;
	KTEST_EXPECT_EQ(t, use_softirq, !threads);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct task_struct *th = per_cpu_ptr(&rcu_data, cpu)->rcu_cpu_thread_task;
		if (!threads) {
			KTEST_EXPECT(t, th == nullptr);
			continue;
		}
		char want[16];
		snprintf(want, sizeof(want), "rcuc/%u", cpu);
		KTEST_EXPECT(t, th != nullptr);
		if (th && strcmp(th->comm, want))
			ktest_fail(t, __FILE__, __LINE__, "CPU %u's core thread is \"%s\"", cpu, th->comm);
	}
	queue_on_every_cpu();
	for_each_online_cpu(cpu) {
		KTEST_EXPECT(t, wait_for_completion_timeout(&cbs[cpu].done, 10 * HZ) != 0);
		if (!threads) {
			KTEST_EXPECT(t, cbs[cpu].in_softirq || !strncmp(cbs[cpu].runner->comm, "ksoftirqd/", 10));
		} else {
			KTEST_EXPECT(t, !cbs[cpu].in_softirq);
			KTEST_EXPECT(t, cbs[cpu].runner == per_cpu_ptr(&rcu_data, cpu)->rcu_cpu_thread_task);
		}
	}
}

unsigned long ipis_of_others(void)
{
	unsigned long n = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu == 0)
			continue;
		for (int i = 0; i < NR_IPI; i++)
			n += per_cpu(irq_stat, cpu).ipi_irqs[i];
	}
	return n;
}

void synchronize_rcu_leaves_idle_cpus_alone(struct ktest *t)
{
	// The core threads are tasks: two of them runnable on the loaded CPU 0 make its tick
	// kick an idle CPU to balance, which is the scheduler's doing, not RCU's.
	if (!use_softirq) {
		ktest_skip(t, "the core runs in rcuc threads");
		return;
	}
	// The waiter and the grace-period thread on CPU 0: the other CPUs have nothing to do.
	struct task_struct *gp = READ_ONCE(rcu_state.gp_kthread);
	KTEST_EXPECT(t, gp != nullptr);
	if (!gp)
		return;
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(0)), 0);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(gp, cpumask_of(0)), 0);
	rcu_unexpedite_gp();
	synchronize_rcu();
	// Several grace periods: a first one may still find a CPU on its way to idle.
	unsigned long least = ULONG_MAX;
	for (int i = 0; i < 5; i++) {
		msleep(20);
		unsigned long before = ipis_of_others();
		unsigned long gps = rcu_get_gp_seq();
		synchronize_rcu();
		KTEST_EXPECT(t, ULONG_CMP_LT(gps, rcu_get_gp_seq()));
		unsigned long sent = ipis_of_others() - before;
		if (sent < least)
			least = sent;
	}
	rcu_expedite_gp();
	KTEST_EXPECT_EQ(t, least, 0UL);
	set_cpus_allowed_ptr(gp, cpu_possible_mask);
	set_cpus_allowed_ptr(current, cpu_possible_mask);
}

// A reader on CPU 1 that stays inside until released, and a busy task there that the tick
// switches to, preempting the reader inside its section.
struct held_reader {
	struct completion inside;
	atomic_t preempted;
	atomic_t release;
};
held_reader readers[2];

int reader_fn(void *arg)
{
	held_reader *r = static_cast<held_reader *>(arg);
	rcu_read_lock();
	complete(&r->inside);
	while (!atomic_read(&r->release)) {
		if (READ_ONCE(current->rcu_read_unlock_special.b.blocked))
			atomic_set(&r->preempted, 1);
		cpu_relax();
	}
	rcu_read_unlock();
	return 0;
}

atomic_t competitors_stop;
int competitor_fn(void *arg)
{
	while (!atomic_read(&competitors_stop))
		cpu_relax();
	return 0;
}

struct completion synced;
int updater_fn(void *arg)
{
	synchronize_rcu();
	complete(&synced);
	return 0;
}

bool start_on(struct ktest *t, int (*fn)(void *), void *arg, unsigned int cpu, const char *name)
{
	struct task_struct *task = kthread_create_on_cpu(fn, arg, cpu, name);
	if (IS_ERR(task)) {
		ktest_fail(t, __FILE__, __LINE__, "cannot start %s", name);
		return false;
	}
	wake_up_process(task);
	return true;
}

bool start_reader(struct ktest *t, held_reader *r, unsigned int cpu)
{
	init_completion(&r->inside);
	atomic_set(&r->preempted, 0);
	atomic_set(&r->release, 0);
	if (!start_on(t, reader_fn, r, cpu, "rcu_reader/%u") || !start_on(t, competitor_fn, nullptr, cpu, "rcu_busy/%u"))
		return false;
	KTEST_EXPECT(t, wait_for_completion_timeout(&r->inside, 5 * HZ) != 0);
	// The tick hands the CPU to the busy task within its slices.
	unsigned long end = jiffies + 5 * HZ;
	while (!atomic_read(&r->preempted) && time_before(jiffies, end))
		msleep(1);
	KTEST_EXPECT(t, atomic_read(&r->preempted));
	return true;
}

void preempted_reader_holds_only_the_grace_period_before_it(struct ktest *t)
{
	if (num_online_cpus() < 3) {
		ktest_fail(t, __FILE__, __LINE__, "needs three CPUs");
		return;
	}
	rcu_unexpedite_gp();
	atomic_set(&competitors_stop, 0);

	// Before: the grace period waits for the reader.
	if (!start_reader(t, &readers[0], 1))
		goto out;
	init_completion(&synced);
	if (!start_on(t, updater_fn, nullptr, 0, "rcu_updater/%u"))
		goto out;
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&synced, HZ / 2), 0UL);
	atomic_set(&readers[0].release, 1);
	KTEST_EXPECT(t, wait_for_completion_timeout(&synced, 5 * HZ) != 0);

	// After: a reader on CPU 1 that began once CPU 1 had reported does not hold it; one on
	// CPU 2 from before keeps the grace period open meanwhile. Nothing runs or is asked for
	// first, so the updater's grace period is the next one.
	{
		struct rcu_node *root = rcu_get_root();
		unsigned long end = jiffies + 5 * HZ;
		while ((rcu_gp_in_progress() || READ_ONCE(root->gp_seq_needed) != READ_ONCE(root->gp_seq)) &&
		       time_before(jiffies, end))
			msleep(1);
	}
	if (!start_reader(t, &readers[0], 2))
		goto out;
	init_completion(&synced);
	if (!start_on(t, updater_fn, nullptr, 0, "rcu_updater/%u"))
		goto out;
	// The grace period in progress is watched, not the updater's: a callback queued just
	// before the updater's (an exiting task's) may have asked for it first, and the updater
	// then waits for the one after it, which the reader on CPU 1 may well hold.
	unsigned long gp_end;
	{
		struct rcu_cpu_data *rdp1 = per_cpu_ptr(&rcu_data, 1);
		unsigned long end = jiffies + 5 * HZ;
		while (!(rcu_gp_in_progress() && READ_ONCE(rcu_state.gp_state) == RCU_GP_WAIT_FQS &&
			 READ_ONCE(per_cpu_ptr(&rcu_data, 2)->mynode->gp_tasks) &&
			 !(READ_ONCE(rdp1->mynode->qsmask) & rdp1->grpmask)) &&
		       time_before(jiffies, end))
			msleep(1);
		KTEST_EXPECT(t, time_before(jiffies, end));
		gp_end = rcu_seq_endval(&rcu_state.gp_seq);
	}
	if (!start_reader(t, &readers[1], 1))
		goto out;
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&synced, HZ / 4), 0UL);
	KTEST_EXPECT(t, !rcu_seq_done(&rcu_state.gp_seq, gp_end));
	atomic_set(&readers[0].release, 1);
	{
		unsigned long end = jiffies + 5 * HZ;
		while (!rcu_seq_done(&rcu_state.gp_seq, gp_end) && time_before(jiffies, end))
			msleep(1);
		KTEST_EXPECT(t, rcu_seq_done(&rcu_state.gp_seq, gp_end));
	}
	atomic_set(&readers[1].release, 1);
	KTEST_EXPECT(t, wait_for_completion_timeout(&synced, 5 * HZ) != 0);
out:
	atomic_set(&readers[0].release, 1);
	atomic_set(&readers[1].release, 1);
	atomic_set(&competitors_stop, 1);
	rcu_expedite_gp();
	msleep(50);
}

atomic_t barrier_runs;
struct rcu_head barrier_heads[NR_CPUS];
void barrier_cb(struct rcu_head *head) { atomic_inc(&barrier_runs); }
void queue_barrier_cb(void *unused) { call_rcu(&barrier_heads[smp_processor_id()], barrier_cb); }

void rcu_barrier_waits_for_every_cpu(struct ktest *t)
{
	atomic_set(&barrier_runs, 0);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		smp_call_function_single((int)cpu, queue_barrier_cb, nullptr, 1);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, atomic_read(&barrier_runs), (int)num_online_cpus());
}

// A callback queued on a CPU as it goes down, where it can no longer invoke it: from a
// teardown step of the starting range, which runs on the dying CPU with interrupts off. The
// callbacks move to a survivor when the CPU is dead, and run there.
struct rcu_head orphan_head;
struct completion orphan_done;
int orphan_ran_on = -1;
int orphan_queued_on = -1;

void orphan_cb(struct rcu_head *head)
{
	orphan_ran_on = (int)raw_smp_processor_id();
	complete(&orphan_done);
}

int queue_orphan(unsigned int cpu)
{
	orphan_queued_on = (int)raw_smp_processor_id();
	call_rcu(&orphan_head, orphan_cb);
	return 0;
}

// A starting-range slot nothing else uses.
constexpr enum cpuhp_state orphan_state = (enum cpuhp_state)(CPUHP_AP_DUMMY_TIMER_STARTING - 1);

void callbacks_of_an_offlined_cpu_run_on_a_survivor(struct ktest *t)
{
	if (num_online_cpus() < 4) {
		ktest_skip(t, "needs 4 CPUs");
		return;
	}
	init_completion(&orphan_done);
	orphan_ran_on = orphan_queued_on = -1;
	if (cpuhp_setup_state_nocalls(orphan_state, "test/rcu_orphan:dying", nullptr, queue_orphan)) {
		ktest_fail(t, __FILE__, __LINE__, "the hotplug slot is taken");
		return;
	}
	KTEST_EXPECT_EQ(t, cpu_down(3), 0);
	KTEST_EXPECT_EQ(t, orphan_queued_on, 3);
	KTEST_EXPECT(t, wait_for_completion_timeout(&orphan_done, 10 * HZ) != 0);
	KTEST_EXPECT(t, orphan_ran_on >= 0 && orphan_ran_on != 3);
	KTEST_EXPECT(t, !cpu_online(3));
	cpuhp_remove_state_nocalls(orphan_state);
	KTEST_EXPECT_EQ(t, cpu_up(3), 0);
}

void grace_period_threads_run(struct ktest *t)
{
	struct task_struct *gp = READ_ONCE(rcu_state.gp_kthread);
	KTEST_EXPECT(t, gp != nullptr);
	KTEST_EXPECT(t, gp && !strcmp(gp->comm, "rcu_preempt"));
	KTEST_EXPECT(t, rcu_tasks_kthread_ptr != nullptr);
	// The name as far as a task's name goes.
	KTEST_EXPECT(t, rcu_tasks_kthread_ptr &&
			    !strncmp(rcu_tasks_kthread_ptr->comm, "rcu_tasks_kthread", sizeof(rcu_tasks_kthread_ptr->comm) - 1));
}

const struct ktest_case rcu_tree_cases[] = {
	KTEST_CASE(grace_period_threads_run),
	KTEST_CASE(call_rcu_from_every_cpu_runs_after_a_grace_period),
	KTEST_CASE(core_runs_where_use_softirq_says),
	KTEST_CASE(synchronize_rcu_leaves_idle_cpus_alone),
	KTEST_CASE(preempted_reader_holds_only_the_grace_period_before_it),
	KTEST_CASE(rcu_barrier_waits_for_every_cpu),
	KTEST_CASE(callbacks_of_an_offlined_cpu_run_on_a_survivor),
	{},
};

} // namespace

KTEST_SUITE(rcu_tree, rcu_tree_cases);
