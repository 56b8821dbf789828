// Per-CPU reference counts on the host's simulated machine of four CPUs, where a switch to
// atomic mode really waits for a grace period: gets and puts on every CPU across a kill
// count exactly, and an exit while a switch is still in flight leaves the counters to it.
#include "../../kernel/locking/tests/sleepers.h"
#include "../../mm/tests/page_alloc_fixture.h"

#include <atomic>
#include <string>

#include <ombri/completion.h>
#include <ombri/percpu-refcount.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>

using namespace page_alloc_test;

namespace {

struct percpu_ref ref;
std::atomic<int> released, holding, finals, finals_at_release, confirmed;
void release_fn(struct percpu_ref *)
{
	finals_at_release = finals.load();
	released++;
}
void confirm_fn(struct percpu_ref *) { confirmed++; }

// Waits for the callbacks queued so far; the grace periods may want the clock to move.
void rcu_callbacks_run()
{
	sim_task barrier;
	barrier.start(2, [] { rcu_barrier(); });
	EXPECT_TRUE(barrier.finish_ticking());
}

class PercpuRefSmp : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		host_mm_init(kBase, 64 << 20);
		kmem_cache_init();
		ASSERT_EQ(workqueue_init(), 0);
	}
	void SetUp() override { released = holding = finals = finals_at_release = confirmed = 0; }
};

TEST_F(PercpuRefSmp, GetsAndPutsOnEveryCpuAcrossAKillCountExactly)
{
	ASSERT_EQ(percpu_ref_init(&ref, release_fn, 0, GFP_KERNEL), 0);
	constexpr int kPairs = 20000;
	// CPU 0's task keeps this thread off CPU 0 until it is through: all start together.
	static DECLARE_COMPLETION(gate);
	reinit_completion(&gate);
	sim_task users[4];
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		users[cpu].start(cpu, [cpu] {
			wait_for_completion(&gate);
			// A reference of its own, held across the kill.
			EXPECT_TRUE(percpu_ref_tryget_live(&ref));
			holding++;
			for (int i = 0; i < kPairs; i++) {
				percpu_ref_get(&ref);
				percpu_ref_put(&ref);
				if (cpu == 0 && i == kPairs / 2) {
					while (holding.load() < 4)
						host_yield();
					percpu_ref_kill_and_confirm(&ref, confirm_fn);
				}
				if (i % 256 == 0)
					host_yield();
			}
			finals++;
			percpu_ref_put(&ref);
		});
	complete_all(&gate);
	for (auto &u : users)
		EXPECT_TRUE(u.finish());
	rcu_callbacks_run();
	EXPECT_EQ(confirmed.load(), 1);
	EXPECT_EQ(released.load(), 1);
	EXPECT_EQ(finals_at_release.load(), 4) << "released before every holder had put its reference";
	EXPECT_TRUE(percpu_ref_is_zero(&ref));
	EXPECT_EQ((unsigned long)__PERCPU_REF_ATOMIC_DEAD, ref.percpu_count_ptr) << "counters freed after the kill";
	percpu_ref_exit(&ref);
}

TEST_F(PercpuRefSmp, ExitDuringASwitchLeavesTheCountersToIt)
{
	ASSERT_EQ(percpu_ref_init(&ref, release_fn, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
	testing::internal::CaptureStderr();
	// A reader on CPU 2 holds the grace period, and so the switch, open meanwhile.
	static std::atomic<int> reading, done_with_exit;
	reading = done_with_exit = 0;
	sim_task reader, owner;
	reader.start(2, [] {
		rcu_read_lock();
		reading = 1;
		while (!done_with_exit.load())
			cpu_relax();
		rcu_read_unlock();
	});
	owner.start(1, [] {
		while (!reading.load())
			cpu_relax();
		percpu_ref_get(&ref);
		percpu_ref_switch_to_atomic(&ref, confirm_fn);
		EXPECT_NE(ref.confirm_switch, nullptr);
		percpu_ref_exit(&ref);
		EXPECT_NE(ref.percpu_count_ptr & ~3UL, 0u) << "kept for the switch to fold";
		EXPECT_EQ(confirmed.load(), 0);
		done_with_exit = 1;
	});
	EXPECT_TRUE(owner.finish());
	EXPECT_TRUE(reader.finish());
	rcu_callbacks_run();
	pr_info("after the switch\n"); // the console catches up with what was logged meanwhile
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
	EXPECT_EQ(confirmed.load(), 1);
	EXPECT_EQ((unsigned long)__PERCPU_REF_ATOMIC_DEAD, ref.percpu_count_ptr) << "freed once the switch was through";
	EXPECT_EQ(atomic_long_read(&ref.count), 2) << "the initial reference and the get, folded";
	percpu_ref_put(&ref);
	percpu_ref_put(&ref);
	EXPECT_EQ(released.load(), 1);
}

} // namespace
