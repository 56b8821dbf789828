// Async calls on the host's machine of four CPUs, through the unbound system workqueue:
// cookies, waiting for a cookie, domains, the synchronous fallback when no entry can be
// had, and the bound on queued entries.
#include <gtest/gtest.h>
#include <atomic>

#include "../locking/tests/sleepers.h"

#include <asm/host.h>
#include <ombri/async.h>
#include <ombri/completion.h>
#include <ombri/preempt.h>
#include <ombri/workqueue.h>

namespace {

struct workers : testing::Environment {
	void SetUp() override { workqueue_init(); }
};
testing::Environment *const workers_env = testing::AddGlobalTestEnvironment(new workers);

// One call's view of itself.
struct call {
	struct completion *gate = nullptr;
	// Set once the fields below are written (before the gate): a test that sees it may
	// read them, though the call may still be waiting at its gate.
	std::atomic<bool> entered{false};
	std::atomic<bool> ran{false};
	std::atomic<bool> was_async{false};
	std::atomic<bool> async_in_irq{true};
	struct task_struct *ran_in = nullptr;
	async_cookie_t cookie = 0;
};

void record(void *data, async_cookie_t cookie)
{
	auto *c = static_cast<call *>(data);
	c->ran_in = current;
	c->cookie = cookie;
	c->was_async = current_is_async();
	// Not an async call's context, even on the call's own task.
	preempt_count_add(HARDIRQ_OFFSET);
	c->async_in_irq = current_is_async();
	preempt_count_sub(HARDIRQ_OFFSET);
	c->entered = true;
	if (c->gate)
		wait_for_completion(c->gate);
	c->ran = true;
}

// Fails the next kernel allocation made by one task.
std::atomic<struct task_struct *> fail_next_of{nullptr};
bool fail_marked(size_t)
{
	struct task_struct *me = current;
	return me && fail_next_of.compare_exchange_strong(me, nullptr);
}

TEST(Async, CookiesCountUpAndWaitingForOneWaitsForTheEarlierCalls)
{
	struct completion gate;
	init_completion(&gate);
	call a, b;
	a.gate = &gate;
	async_cookie_t ca = 0, cb = 0;
	sim_task scheduler;
	scheduler.start(1, [&] {
		ca = async_schedule(record, &a);
		cb = async_schedule(record, &b);
		// Nothing before a's cookie is in progress.
		async_synchronize_cookie(ca);
		EXPECT_FALSE(current_is_async());
	});
	ASSERT_TRUE(scheduler.finish());
	EXPECT_EQ(cb, ca + 1);
	ASSERT_TRUE(wait_until([&] { return a.entered.load(); }));
	EXPECT_TRUE(a.was_async.load());
	EXPECT_FALSE(a.async_in_irq.load());
	EXPECT_NE(a.ran_in, scheduler.task());
	EXPECT_EQ(a.cookie, ca);

	// b's cookie waits for a, which still waits for its gate.
	sim_task waiter;
	waiter.start(2, [&] { async_synchronize_cookie(cb); });
	settle();
	EXPECT_FALSE(waiter.done());
	complete(&gate);
	ASSERT_TRUE(waiter.finish());
	EXPECT_TRUE(a.ran.load());
	sim_task all;
	all.start(2, [] { async_synchronize_full(); });
	ASSERT_TRUE(all.finish());
	EXPECT_TRUE(b.ran.load());
	EXPECT_EQ(b.cookie, cb);
}

TEST(Async, WithoutAnEntryTheCallRunsInTheCallerAndStillTakesACookie)
{
	call before, failed, after;
	sim_task scheduler;
	bool (*saved)(size_t) = host_heap_fail;
	host_heap_fail = fail_marked;
	scheduler.start(1, [&] {
		before.cookie = async_schedule(record, &before);
		fail_next_of = current;
		failed.cookie = async_schedule(record, &failed);
		EXPECT_EQ(fail_next_of.load(), nullptr);
		// Already done when the schedule returns.
		EXPECT_TRUE(failed.ran.load());
		after.cookie = async_schedule(record, &after);
		async_synchronize_full();
	});
	ASSERT_TRUE(scheduler.finish());
	host_heap_fail = saved;
	EXPECT_EQ(failed.ran_in, scheduler.task());
	EXPECT_FALSE(failed.was_async.load());
	EXPECT_EQ(failed.cookie, before.cookie + 1);
	EXPECT_EQ(after.cookie, before.cookie + 2);
	EXPECT_NE(before.ran_in, scheduler.task());
	EXPECT_NE(after.ran_in, scheduler.task());
}

ASYNC_DOMAIN_EXCLUSIVE(exclusive_domain);
ASYNC_DOMAIN(registered_domain);

TEST(Async, OnlyRegisteredDomainsDelayTheFullSynchronisation)
{
	struct domain_case {
		const char *what;
		struct async_domain *domain;
		bool delays_full;
	} cases[] = {
		{"exclusive", &exclusive_domain, false},
		{"registered", &registered_domain, true},
	};
	for (const domain_case &dc : cases) {
		SCOPED_TRACE(dc.what);
		struct completion gate;
		init_completion(&gate);
		call c;
		c.gate = &gate;
		sim_task scheduler;
		scheduler.start(1, [&] { async_schedule_domain(record, &c, dc.domain); });
		ASSERT_TRUE(scheduler.finish());
		ASSERT_TRUE(wait_until([&] { return c.entered.load(); }));
		sim_task full, own;
		full.start(2, [] { async_synchronize_full(); });
		own.start(3, [&] { async_synchronize_full_domain(dc.domain); });
		settle();
		EXPECT_EQ(full.done(), !dc.delays_full);
		EXPECT_FALSE(own.done());
		complete(&gate);
		ASSERT_TRUE(own.finish());
		ASSERT_TRUE(full.finish());
		EXPECT_TRUE(c.ran.load());
	}
	// A registered domain with nothing pending is taken out quietly.
	sim_task unregister;
	unregister.start(1, [] { async_unregister_domain(&registered_domain); });
	ASSERT_TRUE(unregister.finish());
	EXPECT_EQ(registered_domain.registered, 0u);
}

TEST(Async, CallsBeyondTheQueuedBoundRunInTheCaller)
{
	// With one call at a time on the unbound queue and the first call holding it, the
	// others wait behind it: 32769 calls are queued in all, the next one runs at once.
	constexpr int queued = 32769;
	workqueue_set_max_active(system_unbound_wq, 1);
	struct completion gate;
	init_completion(&gate);
	call first;
	first.gate = &gate;
	static call rest[queued];
	sim_task scheduler;
	std::atomic<int> synchronous{-1};
	scheduler.start(1, [&] {
		async_schedule(record, &first);
		for (int i = 0; i < queued; i++) {
			async_schedule(record, &rest[i]);
			if (rest[i].ran_in == current && synchronous < 0)
				synchronous = i;
		}
	});
	ASSERT_TRUE(scheduler.finish());
	EXPECT_EQ(synchronous.load(), queued - 1);
	complete(&gate);
	workqueue_set_max_active(system_unbound_wq, WQ_MAX_ACTIVE);
	sim_task all;
	all.start(2, [] { async_synchronize_full(); });
	ASSERT_TRUE(all.finish());
	for (int i = 0; i < queued; i++)
		ASSERT_TRUE(rest[i].ran.load()) << i;
}

} // namespace
