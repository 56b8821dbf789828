// Per-CPU reference counts: the start modes, kill with its once-only misuse report, the
// order of a kill's events, gets after a kill, and resurrection. RCU is the early-boot form
// here, so a grace period ends at once and each switch completes inside its call.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../../mm/tests/page_alloc_fixture.h"
#include <asm/host.h>
#include <ombri/rcupdate.h>
#include <ombri/percpu-refcount.h>
#include <ombri/printk.h>

using namespace page_alloc_test;

namespace {

std::vector<std::string> events;
int released;
void release_fn(struct percpu_ref *) { released++; events.push_back("release"); }
void confirm_fn(struct percpu_ref *ref)
{
	events.push_back("confirm " + std::to_string(atomic_long_read(&ref->count)));
}

class PercpuRef : public slab_boot {
protected:
	void SetUp() override
	{
		slab_boot::SetUp();
		released = 0;
		events.clear();
	}
	static unsigned long sum(struct percpu_ref *r)
	{
		auto *pc = (unsigned long __percpu *)(r->percpu_count_ptr & ~3UL);
		unsigned long s = 0;
		for (unsigned c = 0; c < 4; c++)
			s += *per_cpu_ptr(pc, c);
		return s;
	}
};

TEST_F(PercpuRef, InitAtomicThenPercpu)
{
	struct percpu_ref r;
	ASSERT_EQ(0, percpu_ref_init(&r, release_fn, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL));
	EXPECT_EQ(1, atomic_long_read(&r.count));
	EXPECT_EQ((unsigned long)__PERCPU_REF_ATOMIC, r.percpu_count_ptr & 3);
	EXPECT_TRUE(r.allow_reinit);
	percpu_ref_get(&r);
	EXPECT_EQ(2, atomic_long_read(&r.count));
	percpu_ref_switch_to_percpu(&r);
	EXPECT_EQ(0u, r.percpu_count_ptr & 3);
	EXPECT_EQ((long)((1UL << 63) + 2), atomic_long_read(&r.count)) << "the bias over what was counted";
	host_cpu_id = 3;
	percpu_ref_get(&r);
	host_cpu_id = 0;
	percpu_ref_put(&r);
	EXPECT_EQ((unsigned long)(1 - 1), sum(&r)) << "CPU 3 +1, CPU 0 -1";
	EXPECT_FALSE(percpu_ref_is_zero(&r));
	// No scheduler runs here to wait in: the switch completes at the grace period's end,
	// which the barrier brings about.
	percpu_ref_switch_to_atomic(&r, nullptr);
	rcu_barrier();
	EXPECT_EQ(nullptr, r.confirm_switch);
	EXPECT_EQ(2, atomic_long_read(&r.count));
	percpu_ref_put(&r);
	percpu_ref_put(&r);
	EXPECT_EQ(1, released);
	EXPECT_TRUE(percpu_ref_is_zero(&r));
	percpu_ref_exit(&r);
	EXPECT_EQ((unsigned long)__PERCPU_REF_ATOMIC_DEAD, r.percpu_count_ptr);
}

TEST_F(PercpuRef, KillOrderAndGetsAfterIt)
{
	struct percpu_ref r;
	ASSERT_EQ(0, percpu_ref_init(&r, release_fn, 0, GFP_KERNEL));
	host_cpu_id = 1;
	percpu_ref_get(&r);
	percpu_ref_get(&r);
	host_cpu_id = 0;
	EXPECT_TRUE(percpu_ref_tryget_live(&r));
	percpu_ref_kill_and_confirm(&r, confirm_fn);
	rcu_barrier(); // the switch completes after a grace period
	// Confirmation comes after a grace period and sees the folded count: 3 gets + the
	// switch's own (the kill dropped the initial one meanwhile).
	EXPECT_EQ((std::vector<std::string>{ "confirm 4" }), events);
	EXPECT_EQ(3, atomic_long_read(&r.count)) << "the initial and the switch's references dropped";
	EXPECT_TRUE(percpu_ref_is_dying(&r));
	EXPECT_EQ((unsigned long)__PERCPU_REF_ATOMIC_DEAD, r.percpu_count_ptr) << "counters freed: no reinit";
	EXPECT_FALSE(percpu_ref_tryget_live(&r));
	EXPECT_TRUE(percpu_ref_tryget(&r));
	for (int i = 0; i < 4; i++)
		percpu_ref_put(&r);
	EXPECT_EQ(1, released);
	EXPECT_FALSE(percpu_ref_tryget(&r)) << "at zero";
	percpu_ref_exit(&r);
}

// Without re-initialisation a finished kill frees the counters, and the word reads dead:
// a later request for per-CPU mode leaves it atomic, counting on.
TEST_F(PercpuRef, WithoutReinitAKilledRefStaysAtomic)
{
	struct percpu_ref r;
	ASSERT_EQ(0, percpu_ref_init(&r, release_fn, 0, GFP_KERNEL));
	percpu_ref_get(&r);
	percpu_ref_kill(&r);
	rcu_barrier(); // the kill's switch completes after a grace period
	percpu_ref_switch_to_percpu(&r);
	EXPECT_EQ((unsigned long)__PERCPU_REF_ATOMIC_DEAD, r.percpu_count_ptr);
	EXPECT_EQ(1, atomic_long_read(&r.count));
	percpu_ref_get(&r);
	EXPECT_EQ(2, atomic_long_read(&r.count)) << "gets go to the shared count";
	percpu_ref_put(&r);
	percpu_ref_put(&r);
	EXPECT_EQ(1, released);
	percpu_ref_exit(&r);
}

TEST_F(PercpuRef, SecondKillIsReportedOnce)
{
	struct percpu_ref r;
	ASSERT_EQ(0, percpu_ref_init(&r, release_fn, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL));
	percpu_ref_get(&r);
	percpu_ref_get(&r);
	percpu_ref_kill(&r);
	rcu_barrier(); // its switch completes after a grace period
	testing::internal::CaptureStderr();
	percpu_ref_kill(&r);
	percpu_ref_kill(&r);
	pr_info("after the kills\n"); // the console catches up with what was logged under the lock
	std::string log = testing::internal::GetCapturedStderr();
	const std::string msg = "percpu_ref_kill_and_confirm called more than once on ";
	size_t at = log.find(msg);
	EXPECT_NE(std::string::npos, at) << log;
	EXPECT_EQ(at, log.rfind(msg)) << "once";
	// Each extra kill still drops the initial reference: two gets covered two of them.
	EXPECT_EQ(1, released);
	// Re-initialisable: back to per-CPU from zero.
	percpu_ref_reinit(&r);
	EXPECT_FALSE(percpu_ref_is_dying(&r));
	EXPECT_EQ(0u, r.percpu_count_ptr & 3);
	EXPECT_TRUE(percpu_ref_tryget_live(&r));
	percpu_ref_kill(&r);
	rcu_barrier();
	percpu_ref_put(&r);
	EXPECT_EQ(2, released);
	percpu_ref_exit(&r);
}

TEST_F(PercpuRef, BackToBackSwitchesConfirmInOrder)
{
	struct percpu_ref r;
	ASSERT_EQ(0, percpu_ref_init(&r, release_fn, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL));
	percpu_ref_switch_to_atomic(&r, confirm_fn);
	rcu_barrier(); // the first switch completes after a grace period
	percpu_ref_switch_to_atomic(&r, confirm_fn);
	EXPECT_EQ((std::vector<std::string>{ "confirm 2", "confirm 1" }), events) << "the second at once";
	EXPECT_EQ(nullptr, r.confirm_switch);
	percpu_ref_kill(&r);
	rcu_barrier();
	EXPECT_EQ(1, released);
	percpu_ref_exit(&r);
}

} // namespace
