// Replaced tracepoint probe arrays on the host's simulated CPUs, with real grace periods: an
// array is freed only once every walk that may be on it has ended. A walk with preemption
// off holds it through RCU's grace periods; a reader of the tracepoint domain, as the
// idle-context form takes, holds it after RCU's are over; the idle-context form makes RCU
// watch the idle CPU while its probes run. A free too early shows as a use after free of the
// walk (the probe after the one that holds it) or as the watched block's kfree.
#include "rcu_log.h"

#include <atomic>

#include "rcu_machine.h"

#include <ombri/completion.h>
#include <ombri/srcu.h>
#include <ombri/tracepoint.h>
#include <trace/events/kmem.h>

DECLARE_TRACE(gp_hook, TP_PROTO(int v), TP_ARGS(v));
DEFINE_TRACE(gp_hook, TP_PROTO(int v), TP_ARGS(v));

namespace {

using namespace rcu_machine;

std::atomic<const void *> watched;
std::atomic<bool> freed;
void note_free(void *, unsigned long, const void *ptr)
{
	if (ptr && ptr == watched.load())
		freed = true;
}

// Keeps its walk inside until let go, taking the CPU's interrupts where they are on.
std::atomic<bool> in_probe, let_go, watching_inside;
std::atomic<int> fired;
void holding_probe(void *, int)
{
	watching_inside = rcu_is_watching();
	in_probe = true;
	while (!let_go.load()) {
		cpu_relax();
		if (!irqs_disabled())
			host_irq_window();
	}
}
void second_probe(void *, int) { fired++; }

// Registry changes run on CPU 3, which the walkers leave free.
void on_cpu3(void (*fn)(void))
{
	sim_task t;
	t.start(3, fn);
	ASSERT_TRUE(t.finish());
}

// A task on CPU 3 made now that runs fn once let go. What a test needs while a walker or a
// reader holds its CPU is made before the hold: making a task takes kthreadd, which may be
// queued on the held CPU (placed there, or preempted there by the holder as it woke) and
// would wait there as long as the hold lasts.
class prepared_on_cpu3 {
public:
	explicit prepared_on_cpu3(void (*fn)(void)) : fn_(fn)
	{
		init_completion(&go_);
		task_.start(3, [this] {
			wait_for_completion(&go_);
			fn_();
		});
	}
	// A test that stopped early still lets it go, so that it ends.
	~prepared_on_cpu3() { complete(&go_); }
	sim_task &let_run()
	{
		complete(&go_);
		return task_;
	}

private:
	void (*fn_)(void);
	struct completion go_;
	sim_task task_;
};

// Readers of the tracepoint domain on every CPU now.
long domain_readers(void)
{
	long n = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct srcu_data *sdp = per_cpu_ptr(tracepoint_srcu.sda, cpu);
		for (int i = 0; i < 2; i++)
			n += (long)(READ_ONCE(sdp->srcu_lock_count[i]) - READ_ONCE(sdp->srcu_unlock_count[i]));
	}
	return n;
}

class TracepointGp : public ::testing::Test {
protected:
	void SetUp() override
	{
		ready_step();
		// The boot's post-core step: from here on replaced arrays are retired.
		release_early_probes();
		in_probe = let_go = watching_inside = freed = false;
		fired = 0;
		watched = nullptr;
		on_cpu3([] {
			ASSERT_EQ(register_trace_kfree(note_free, nullptr), 0);
			ASSERT_EQ(register_trace_prio_gp_hook(holding_probe, nullptr, 20), 0);
			ASSERT_EQ(register_trace_gp_hook(second_probe, nullptr), 0);
		});
	}
	void TearDown() override
	{
		let_go = true;
		sim_task t;
		t.start(3, [] {
			unregister_trace_gp_hook(NULL, NULL);
			unregister_trace_kfree(note_free, nullptr);
			rcu_barrier();
			srcu_barrier(&tracepoint_srcu);
		});
		EXPECT_TRUE(finish_rcu_ticking(t));
	}
	static void wait_for_rcu_callbacks(void) { rcu_barrier(); }
	static void unregister_second(void) { ASSERT_EQ(unregister_trace_gp_hook(second_probe, nullptr), 0); }
	// Replaces the array the walk is on: its block is the one watched. The change was made
	// (unregister_second) before the walk held its CPU.
	static void retire_the_array(prepared_on_cpu3 &change)
	{
		watched = (const char *)READ_ONCE(__tracepoint_gp_hook.funcs) - sizeof(struct rcu_head);
		ASSERT_TRUE(change.let_run().finish());
	}
	// Jiffies on the CPUs in `cpus`, with the grace periods that the tick drives.
	static void jiffies_pass(int n, unsigned long cpus)
	{
		for (int i = 0; i < n; i++)
			rcu_jiffy(cpus);
	}
};

TEST_F(TracepointGp, WalkWithPreemptionOffHoldsTheArrayThroughGracePeriods)
{
	prepared_on_cpu3 change(unregister_second);
	sim_task walker;
	walker.start(1, [] { trace_gp_hook(1); });
	ASSERT_TRUE(wait_until([] { return in_probe.load(); }));
	retire_the_array(change);
	jiffies_pass(60, 0xf);
	EXPECT_FALSE(freed.load()) << "freed under a walk with preemption off";
	let_go = true;
	ASSERT_TRUE(walker.finish());
	EXPECT_EQ(fired.load(), 1) << "the walk did not go on to the probe after";
	EXPECT_TRUE(tick_until([] { return freed.load(); }));
}

TEST_F(TracepointGp, ReaderOfTheTracepointDomainHoldsTheArrayAfterRcusGracePeriods)
{
	static std::atomic<bool> inside, release;
	inside = release = false;
	prepared_on_cpu3 change(unregister_second);
	// RCU's stage is over once a barrier is: its callback has handed the block on.
	prepared_on_cpu3 rcu_stage(wait_for_rcu_callbacks);
	sim_task reader;
	reader.start(1, [] {
		int idx = srcu_read_lock(&tracepoint_srcu);
		inside = true;
		while (!release.load()) {
			cpu_relax();
			host_irq_window();
		}
		srcu_read_unlock(&tracepoint_srcu, idx);
	});
	ASSERT_TRUE(wait_until([] { return inside.load(); }));
	retire_the_array(change);
	ASSERT_TRUE(finish_rcu_ticking(rcu_stage.let_run()));
	jiffies_pass(30, 0xf);
	EXPECT_FALSE(freed.load()) << "freed under a reader of the tracepoint domain";
	release = true;
	ASSERT_TRUE(reader.finish());
	EXPECT_TRUE(tick_until([] { return freed.load(); }));
}

TEST_F(TracepointGp, IdleContextFormWatchesTheCpuAndHoldsTheDomain)
{
	static std::atomic<bool> watching_after;
	watching_after = true;
	prepared_on_cpu3 change(unregister_second);
	sim_task idle;
	idle.start(2, [] {
		local_irq_disable();
		rcu_idle_enter();
		trace_gp_hook_rcuidle(1);
		watching_after = rcu_is_watching();
		rcu_idle_exit();
		local_irq_enable();
	});
	ASSERT_TRUE(wait_until([] { return in_probe.load(); }));
	EXPECT_TRUE(watching_inside.load()) << "probes ran on a CPU RCU was not watching";
	EXPECT_EQ(domain_readers(), 1);
	retire_the_array(change);
	// CPU 2 has its interrupts off: it takes no tick.
	jiffies_pass(60, 0xb);
	EXPECT_FALSE(freed.load()) << "freed under an idle-context walk";
	let_go = true;
	ASSERT_TRUE(idle.finish());
	EXPECT_FALSE(watching_after.load());
	EXPECT_EQ(domain_readers(), 0);
	EXPECT_EQ(fired.load(), 1);
	EXPECT_TRUE(tick_until([] { return freed.load(); }));
}

TEST_F(TracepointGp, IdleContextFormInAnNmiWarnsOnceAndCallsNothing)
{
	let_go = true;
	rcu_log log;
	sim_task t;
	t.start(2, [] {
		preempt_count_add(NMI_OFFSET);
		trace_gp_hook_rcuidle(1);
		trace_gp_hook_rcuidle(2);
		preempt_count_sub(NMI_OFFSET);
	});
	ASSERT_TRUE(t.finish());
	EXPECT_FALSE(in_probe.load());
	EXPECT_EQ(fired.load(), 0);
	int warnings = 0;
	for (const std::string &l : log.lines())
		warnings += l.find("WARNING: CPU:") != std::string::npos;
	EXPECT_EQ(warnings, 1);
}

} // namespace
