// Tree RCU on the host's four simulated CPUs, with the grace-period thread and the RCU core
// as kernel tasks and softirqs on the virtual clock: grace periods end and callbacks run as
// the test ticks, a reader preempted inside its section holds the grace periods that began
// before it, deferred reports are made at the next switch, tick or softirq, rcu_barrier
// waits on every CPU and shares a barrier between callers, and a dead CPU's callbacks run
// on a survivor.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "rcu_machine.h"
#include "../rcu.h"
#include "../rcu_segcblist.h"
#include "../tree.h"

#include <ombri/cpu.h>
#include <ombri/irqflags.h>
#include <ombri/kernel_stat.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/softirq.h>
#include <ombri/timer.h>
#include <trace/events/kmem.h>

namespace {

using namespace rcu_machine;

// What the grace-period machinery is doing, for a failure's message.
std::string gp_dump()
{
	char buf[256];
	struct rcu_node *root = rcu_get_root();
	std::string out;
	snprintf(buf, sizeof(buf), "gp_seq %lu state %u flags %#x root qsmask %#lx init %#lx next %#lx gp_tasks %d\n",
		 rcu_state.gp_seq, rcu_state.gp_state, rcu_state.gp_flags, root->qsmask, root->qsmaskinit,
		 root->qsmaskinitnext, root->gp_tasks != nullptr);
	out += buf;
	for (int cpu = 0; cpu < 4; cpu++) {
		struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		snprintf(buf, sizeof(buf), "cpu %d gp_seq %lu needed %lu no_qs %d needs_qs %d dynticks %d cbs %ld\n", cpu,
			 rdp->gp_seq, rdp->gp_seq_needed, rdp->cpu_no_qs.b.norm, rdp->core_needs_qs,
			 atomic_read(&rdp->dynticks), rcu_segcblist_n_cbs(&rdp->cblist));
		out += buf;
	}
	return out;
}

class TreeRcu : public ::testing::Test {
protected:
	void SetUp() override { machine_up(); }
};

// A preemption inside the current task's reader: the switch queues it on its leaf.
void preempt_inside(void)
{
	rcu_need_resched_current();
	preempt_disable();
	preempt_enable();
}

struct stamped_cb {
	struct rcu_head head;
	unsigned long snap = 0;
	std::atomic<unsigned long> ran_at{0};
	std::atomic<int> runs{0};
	std::atomic<int> ran_on{-1};
	static void fn(struct rcu_head *h)
	{
		auto *c = container_of(h, stamped_cb, head);
		// The leaf's view: a CPU runs callbacks once its leaf has seen their grace period
		// end, which the grace-period thread records there before the global sequence.
		c->ran_at = READ_ONCE(this_cpu_ptr(&rcu_data)->mynode->gp_seq);
		c->ran_on = (int)smp_processor_id();
		c->runs++;
	}
	void queue()
	{
		snap = get_state_synchronize_rcu();
		call_rcu(&head, fn);
	}
};

// One callback queued from each CPU: CPU 0's by the test's thread, the others by tasks.
stamped_cb every_cpu_cbs[4];
void queue_on_every_cpu(void)
{
	for (auto &c : every_cpu_cbs)
		c.runs = 0;
	every_cpu_cbs[0].queue();
	sim_task q[3];
	for (unsigned int cpu = 1; cpu < 4; cpu++)
		q[cpu - 1].start(cpu, [cpu] { every_cpu_cbs[cpu].queue(); });
	for (auto &t : q)
		ASSERT_TRUE(t.finish());
}

TEST_F(TreeRcu, CallbacksFromEveryCpuRunOnceAfterAGracePeriod)
{
	static stamped_cb (&cbs)[4] = every_cpu_cbs;
	queue_on_every_cpu();
	for (auto &c : cbs)
		EXPECT_EQ(c.runs.load(), 0) << "ran before any grace period";
	EXPECT_TRUE(tick_until([] {
		for (auto &c : cbs)
			if (c.runs.load() != 1)
				return false;
		return true;
	})) << gp_dump();
	for (auto &c : cbs) {
		EXPECT_EQ(c.runs.load(), 1);
		// The grace period it waited for had ended when it ran.
		EXPECT_TRUE(ULONG_CMP_GE(c.ran_at.load(), c.snap)) << c.ran_at.load() << " " << c.snap;
	}
}

// A reader on a CPU, preempted inside its section and left there until released.
struct reader {
	std::atomic<bool> inside{false}, release{false};
	sim_task task;
	void start(unsigned int cpu)
	{
		task.start(cpu, [this] {
			rcu_read_lock();
			preempt_inside();
			EXPECT_TRUE(current->rcu_read_unlock_special.b.blocked) << "not queued when preempted";
			inside = true;
			// Interrupts are taken where the task unmasks them: the ticks get in here.
			while (!release.load()) {
				local_irq_disable();
				local_irq_enable();
			}
			rcu_read_unlock();
		});
		ASSERT_TRUE(wait_until([this] { return inside.load(); }));
	}
	void unlock() { release = true; }
};

struct updater {
	std::atomic<bool> done{false};
	sim_task task;
	void start(unsigned int cpu)
	{
		task.start(cpu, [this] {
			synchronize_rcu();
			done = true;
		});
	}
};

TEST_F(TreeRcu, PreemptedReaderHoldsTheGracePeriodThatBeganBeforeItUntilItUnlocks)
{
	reader r;
	r.start(1);
	updater u;
	u.start(2);
	for (int i = 0; i < 60; i++)
		rcu_jiffy();
	EXPECT_FALSE(u.done.load()) << "synchronize_rcu returned under a preempted reader";
	EXPECT_TRUE(rcu_gp_in_progress());
	r.unlock();
	ASSERT_TRUE(r.task.finish());
	EXPECT_TRUE(tick_until([&] { return u.done.load(); }));
	ASSERT_TRUE(u.task.finish());
}

TEST_F(TreeRcu, ReaderRunningOnAnotherCpuHoldsSynchronizeRcu)
{
	static std::atomic<bool> in, release, out;
	in = release = out = false;
	sim_task r;
	r.start(1, [] {
		rcu_read_lock();
		in = true;
		while (!release.load()) {
			local_irq_disable();
			local_irq_enable();
		}
		out = true;
		rcu_read_unlock();
	});
	ASSERT_TRUE(wait_until([] { return in.load(); }));
	static std::atomic<bool> synced, out_when_synced;
	synced = out_when_synced = false;
	sim_task u;
	u.start(2, [] {
		synchronize_rcu();
		out_when_synced = out.load();
		synced = true;
	});
	for (int i = 0; i < 30; i++)
		rcu_jiffy();
	EXPECT_FALSE(synced.load());
	release = true;
	EXPECT_TRUE(tick_until([] { return synced.load(); })) << gp_dump();
	EXPECT_TRUE(out_when_synced.load()) << "the reader that began before had not ended";
	ASSERT_TRUE(r.finish() && u.finish());
}

TEST_F(TreeRcu, ReaderThatBeganAfterTheGracePeriodStartedDoesNotHoldIt)
{
	// Nothing runs or is asked for: the updater's grace period is the next one.
	struct rcu_node *root = rcu_get_root();
	ASSERT_TRUE(tick_until([&] { return !rcu_gp_in_progress() && root->gp_seq_needed == root->gp_seq; }))
		<< gp_dump();
	// The first reader keeps the grace period open while CPU 1 reports.
	reader first;
	first.start(3);
	updater u;
	u.start(2);
	struct rcu_cpu_data *rdp1 = per_cpu_ptr(&rcu_data, 1);
	ASSERT_TRUE(tick_until([&] {
		return rcu_gp_in_progress() && READ_ONCE(per_cpu_ptr(&rcu_data, 3)->mynode->gp_tasks) &&
		       !(READ_ONCE(rdp1->mynode->qsmask) & rdp1->grpmask) &&
		       READ_ONCE(rcu_state.gp_state) == RCU_GP_WAIT_FQS;
	}));
	reader late;
	late.start(1);
	EXPECT_FALSE(u.done.load());
	first.unlock();
	ASSERT_TRUE(first.task.finish());
	EXPECT_TRUE(tick_until([&] { return u.done.load(); })) << "a reader that came later held it";
	EXPECT_TRUE(late.inside.load());
	late.unlock();
	ASSERT_TRUE(late.task.finish());
	ASSERT_TRUE(u.task.finish());
}

TEST_F(TreeRcu, UnlockWithInterruptsOffDefersTheReportToTheNextSwitchTickOrSoftirq)
{
	const struct {
		const char *by;
		void (*report)(void);
	} reporters[] = {
		{"context switch",
		 [] {
			 local_irq_enable();
			 schedule();
		 }},
		{"tick",
		 [] {
			 rcu_clock_tick(0);
			 local_irq_enable();
		 }},
		{"softirq",
		 [] {
			 rcu_softirq_qs();
			 local_irq_enable();
		 }},
	};
	for (const auto &r : reporters) {
		SCOPED_TRACE(r.by);
		static std::atomic<bool> deferred, queued_after_unlock, cleared;
		static void (*report)(void);
		report = r.report;
		deferred = queued_after_unlock = cleared = false;
		sim_task t;
		t.start(1, [] {
			struct task_struct *me = current;
			rcu_read_lock();
			preempt_inside();
			local_irq_disable();
			rcu_read_unlock();
			deferred = me->rcu_read_unlock_special.b.deferred_qs;
			queued_after_unlock = me->rcu_blocked_node != nullptr;
			report();
			cleared = me->rcu_read_unlock_special.s == 0 && !me->rcu_blocked_node;
		});
		ASSERT_TRUE(t.finish());
		EXPECT_TRUE(deferred.load());
		EXPECT_TRUE(queued_after_unlock.load()) << "node locks were taken with interrupts off";
		EXPECT_TRUE(cleared.load());
	}
	struct rcu_node *rnp = per_cpu_ptr(&rcu_data, 1)->mynode;
	EXPECT_TRUE(list_empty(&rnp->blkd_tasks));
}

TEST_F(TreeRcu, BarrierWaitsForTheCallbacksOfEveryCpu)
{
	static stamped_cb (&cbs)[4] = every_cpu_cbs;
	queue_on_every_cpu();
	static std::atomic<bool> back;
	back = false;
	static std::atomic<int> seen;
	seen = -1;
	sim_task b;
	b.start(2, [] {
		rcu_barrier();
		int n = 0;
		for (auto &c : cbs)
			n += c.runs.load();
		seen = n;
		back = true;
	});
	for (int i = 0; i < 3; i++)
		tick_cpu0();
	EXPECT_TRUE(tick_until([] { return back.load(); }));
	ASSERT_TRUE(b.finish());
	EXPECT_EQ(seen.load(), 4) << "rcu_barrier returned before a CPU's callback ran";
}

TEST_F(TreeRcu, CallersArrivingDuringARunningBarrierShareTheNext)
{
	static stamped_cb cb;
	cb.runs = 0;
	sim_task q;
	q.start(1, [] { cb.queue(); });
	ASSERT_TRUE(q.finish());
	unsigned long before = rcu_state.barrier_sequence;
	static std::atomic<int> back;
	back = 0;
	sim_task a, b, c;
	a.start(1, [] {
		rcu_barrier();
		back++;
	});
	auto asleep = [](sim_task &t) {
		struct task_struct *p = t.task();
		return READ_ONCE(p->state) != TASK_RUNNING && !READ_ONCE(p->on_cpu);
	};
	// The first barrier runs and sleeps: it waits for the callback, which waits for the
	// clock. (While it still calls on the other CPUs, a caller spinning on its mutex there
	// would take no interrupt on the host.)
	ASSERT_TRUE(wait_until([&] { return rcu_seq_state(READ_ONCE(rcu_state.barrier_sequence)) == 1 && asleep(a); }));
	b.start(2, [] {
		rcu_barrier();
		back++;
	});
	c.start(3, [] {
		rcu_barrier();
		back++;
	});
	// Both have taken their snapshots and wait for the mutex the first one holds.
	ASSERT_TRUE(wait_until([&] { return asleep(b) && asleep(c); }));
	EXPECT_EQ(back.load(), 0);
	EXPECT_TRUE(tick_until([] { return back.load() == 3; }));
	ASSERT_TRUE(a.finish() && b.finish() && c.finish());
	// The first barrier and one more: the later two callers shared it.
	EXPECT_EQ(rcu_state.barrier_sequence, before + 8);
}

// Queued on CPU 3 by its own teardown, after the grace periods the walk waits for.
stamped_cb offline_cbs[8];
std::atomic<bool> offline_queued;
int queue_while_going(unsigned int cpu)
{
	if (cpu == 3 && !offline_queued.load()) {
		for (auto &c : offline_cbs)
			c.queue();
		offline_queued = true;
	}
	return 0;
}

TEST_F(TreeRcu, CallbacksOfACpuTakenOfflineRunOnASurvivor)
{
	static stamped_cb (&cbs)[8] = offline_cbs;
	for (auto &c : cbs) {
		c.runs = 0;
		c.ran_on = -1;
	}
	offline_queued = false;
	int state = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "rcu_test:online", nullptr, queue_while_going);
	ASSERT_GT(state, 0);
	struct rcu_cpu_data *rdp3 = per_cpu_ptr(&rcu_data, 3);
	static std::atomic<int> down;
	down = 1;
	sim_task ctl;
	ctl.start(2, [] { down = cpu_down(3); });
	// Once they are queued CPU 3 takes no tick: only a tick would raise its RCU core to run
	// them, while grace periods go on without it.
	ASSERT_TRUE(wait_until([&] {
		rcu_jiffy(offline_queued.load() ? 0x7 : 0xf);
		return ctl.done();
	}));
	ASSERT_FALSE(cpu_online(3));
	ASSERT_TRUE(offline_queued.load());
	EXPECT_FALSE(rcu_segcblist_is_enabled(&rdp3->cblist));
	EXPECT_EQ(rcu_segcblist_n_cbs(&rdp3->cblist), 0);
	EXPECT_TRUE(rcu_segcblist_empty(&rdp3->cblist));
	EXPECT_TRUE(tick_until([] {
		for (auto &c : cbs)
			if (c.runs.load() != 1)
				return false;
		return true;
	})) << gp_dump();
	for (auto &c : cbs)
		EXPECT_EQ(c.ran_on.load(), 2) << "not run by the survivor that took them";

	static std::atomic<int> up;
	up = 1;
	sim_task ctl2;
	ctl2.start(2, [] { up = cpu_up(3); });
	ASSERT_TRUE(finish_rcu_ticking(ctl2));
	EXPECT_EQ(up.load(), 0);
	EXPECT_TRUE(rcu_segcblist_is_enabled(&rdp3->cblist));
	// The CPU is back in the grace periods: one more ends with it.
	static stamped_cb after;
	after.runs = 0;
	sim_task q2;
	q2.start(3, [] { after.queue(); });
	ASSERT_TRUE(q2.finish());
	EXPECT_TRUE(tick_until([] { return after.runs.load() == 1; })) << gp_dump();
	cpuhp_remove_state_nocalls((enum cpuhp_state)state);
}

// A task record found by a reader stays until the reader is through, however soon the task
// exits and is reaped: a lock's spinner may be reading the owner it found a moment ago.
std::atomic<const void *> watched_task;
std::atomic<bool> task_freed;
void note_task_free(void *, unsigned long, const void *ptr)
{
	if (ptr && ptr == watched_task.load())
		task_freed = true;
}

TEST_F(TreeRcu, ExitedTaskRecordIsFreedOnlyAfterTheReaderThatFoundItUnlocks)
{
	static struct task_struct *victim;
	victim = pinned_task([](void *) { return 0; }, nullptr, 2, "rcu_victim/%u");
	ASSERT_NE(victim, nullptr);
	watched_task = victim;
	task_freed = false;
	sim_task reg;
	reg.start(3, [] { ASSERT_EQ(register_trace_kmem_cache_free(note_task_free, nullptr), 0); });
	ASSERT_TRUE(reg.finish());

	static std::atomic<bool> inside, release;
	static std::atomic<int> pid_after;
	inside = release = false;
	pid_after = 0;
	sim_task r;
	r.start(1, [] {
		rcu_read_lock();
		struct task_struct *p = READ_ONCE(victim);
		int pid = p->pid;
		inside = true;
		while (!release.load()) {
			local_irq_disable();
			local_irq_enable();
		}
		// Still the record it found (the address sanitizer would see a freed one).
		pid_after = READ_ONCE(p->pid) == pid ? pid : -1;
		rcu_read_unlock();
	});
	ASSERT_TRUE(wait_until([] { return inside.load(); }));
	int pid = victim->pid;
	// It runs and exits; the stop drops the reference its creator held.
	sim_task stop;
	stop.start(3, [] {
		wake_up_process(victim);
		kthread_stop(victim);
	});
	ASSERT_TRUE(stop.finish());
	// Exited and reaped: both of its owners have let it go, its free waits for a grace period.
	ASSERT_TRUE(tick_until([] { return READ_ONCE(victim->rcu_users) == 0; }));
	for (int i = 0; i < 60; i++)
		rcu_jiffy();
	EXPECT_FALSE(task_freed.load()) << "freed under a reader";
	release = true;
	ASSERT_TRUE(r.finish());
	EXPECT_EQ(pid_after.load(), pid);
	EXPECT_TRUE(tick_until([] { return task_freed.load(); })) << gp_dump();

	sim_task unreg;
	unreg.start(3, [] {
		unregister_trace_kmem_cache_free(note_task_free, nullptr);
		rcu_barrier();
	});
	ASSERT_TRUE(finish_rcu_ticking(unreg));
}

} // namespace
