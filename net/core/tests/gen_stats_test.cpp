// Statistics of queueing objects as netlink attributes, and the rate estimators behind
// their rates: the nest and the flat form, a put that does not fit, the estimator's
// parameter limits, its sampling period, averages kept across a replacement, and
// convergence on a steady rate with the sampler run tick by tick.
#include <gtest/gtest.h>

#include "../../netlink/tests/netlink_fixture.h"

#include <map>

#include <ombri/gen_stats.h>
#include <ombri/jiffies.h>

namespace {

using sock_test::run_in_task;

// An estimator option attribute in a buffer of its own.
struct est_opt {
	alignas(4) u8 raw[8] = {};
	est_opt(int interval, int ewma_log, u16 len = 6)
	{
		struct nlattr a = {len, 1};
		memcpy(raw, &a, 4);
		raw[4] = (u8)(s8)interval;
		raw[5] = (u8)ewma_log;
	}
	struct nlattr *nla() { return (struct nlattr *)raw; }
};

using nl_test::attrs_of;
std::map<int, std::vector<u8>> attrs(const u8 *p, size_t n) { return attrs_of(p, n); }

TEST(GenStats, RatesAboveThirtyTwoBitsGetTheWideRecordToo)
{
	run_in_task([] {
		struct gnet_stats_basic_packed b = {0, 0};
		struct net_rate_estimator *est = nullptr;
		est_opt o(0, 2);
		ASSERT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, nullptr, o.nla()), 0);
		struct {
			u64 bps;
			u32 bps32;
			bool wide;
		} cases[] = {
			{5000000000ULL, 4294967295u, true},
			{4294967296ULL, 4294967295u, true},
			{4294967295ULL, 4294967295u, false},
			{1000, 1000, false},
		};
		for (auto &c : cases) {
			est->avg_bps = c.bps << 8;
			est->avg_pps = 7ULL << 8;
			struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
			struct gnet_dump d;
			spinlock_t lock;
			spin_lock_init(&lock);
			ASSERT_EQ(gnet_stats_start_copy(skb, 2, &lock, &d, TCA_STATS_PAD), 0);
			EXPECT_EQ(gnet_stats_copy_rate_est(&d, &est), 0);
			EXPECT_EQ(gnet_stats_finish_copy(&d), 0);
			EXPECT_FALSE(spin_is_locked(&lock));
			auto outer = attrs(skb->data, skb->len);
			ASSERT_EQ(outer.count(2), 1u);
			auto nest = attrs(outer[2].data(), outer[2].size());
			struct gnet_stats_rate_est r;
			ASSERT_EQ(nest[TCA_STATS_RATE_EST].size(), 8u);
			memcpy(&r, nest[TCA_STATS_RATE_EST].data(), 8);
			EXPECT_EQ(r.bps, c.bps32) << c.bps;
			EXPECT_EQ(r.pps, 7u);
			EXPECT_EQ(nest.count(TCA_STATS_RATE_EST64), c.wide ? 1u : 0u) << c.bps;
			if (c.wide) {
				struct gnet_stats_rate_est64 w;
				memcpy(&w, nest[TCA_STATS_RATE_EST64].data(), 16);
				EXPECT_EQ(w.bps, c.bps);
				EXPECT_EQ(w.pps, 7u);
			}
			kfree_skb(skb);
		}
		gen_kill_estimator(&est);
		EXPECT_FALSE(gen_estimator_active(&est));
		// No estimator: nothing written, no failure.
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		struct gnet_dump d;
		ASSERT_EQ(gnet_stats_start_copy(skb, 2, nullptr, &d, TCA_STATS_PAD), 0);
		EXPECT_EQ(gnet_stats_copy_rate_est(&d, &est), 0);
		EXPECT_EQ(gnet_stats_finish_copy(&d), 0);
		EXPECT_EQ(skb->len, 4u) << "an empty nest";
		kfree_skb(skb);
		rcu_barrier();
	});
}

TEST(GenStats, TheFlatFormAloneAndAFullBuffer)
{
	run_in_task([] {
		struct gnet_stats_basic_packed b = {123456789012ULL, 77};
		struct gnet_stats_queue q = {5, 6, 7, 8, 9};
		struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
		struct gnet_dump d;
		spinlock_t lock;
		spin_lock_init(&lock);
		ASSERT_EQ(gnet_stats_start_copy_compat(skb, 0, 3, 0, &lock, &d, 9), 0);
		EXPECT_TRUE(spin_is_locked(&lock));
		EXPECT_EQ(gnet_stats_copy_basic(nullptr, &d, nullptr, &b), 0);
		EXPECT_EQ(gnet_stats_copy_queue(&d, nullptr, &q, 11), 0);
		u32 app = 0xfeed;
		EXPECT_EQ(gnet_stats_copy_app(&d, &app, 4), 0);
		EXPECT_EQ(skb->len, 0u) << "nothing before the finish";
		EXPECT_EQ(gnet_stats_finish_copy(&d), 0);
		EXPECT_FALSE(spin_is_locked(&lock));
		auto a = attrs(skb->data, skb->len);
		ASSERT_EQ(a.size(), 1u);
		ASSERT_EQ(a[3].size(), 40u);
		struct tc_stats st;
		memcpy(&st, a[3].data(), 40);
		EXPECT_EQ(st.bytes, 123456789012ULL);
		EXPECT_EQ(st.packets, 77u);
		EXPECT_EQ(st.qlen, 11u);
		EXPECT_EQ(st.backlog, 6u);
		EXPECT_EQ(st.drops, 7u);
		EXPECT_EQ(st.overlimits, 9u);
		kfree_skb(skb);

		// The nest and its records: basic, queue, application block.
		skb = alloc_skb(512, GFP_KERNEL);
		ASSERT_EQ(gnet_stats_start_copy(skb, 2, &lock, &d, TCA_STATS_PAD), 0);
		EXPECT_EQ(gnet_stats_copy_basic(nullptr, &d, nullptr, &b), 0);
		EXPECT_EQ(gnet_stats_copy_queue(&d, nullptr, &q, 11), 0);
		EXPECT_EQ(gnet_stats_copy_app(&d, &app, 4), 0);
		EXPECT_EQ(gnet_stats_finish_copy(&d), 0);
		auto outer = attrs(skb->data, skb->len);
		auto nest = attrs(outer[2].data(), outer[2].size());
		EXPECT_EQ(nest[TCA_STATS_BASIC].size(), 16u);
		EXPECT_EQ(nest[TCA_STATS_QUEUE].size(), 20u);
		EXPECT_EQ(nest[TCA_STATS_APP].size(), 4u);
		u32 qlen;
		memcpy(&qlen, nest[TCA_STATS_QUEUE].data(), 4);
		EXPECT_EQ(qlen, 11u);
		kfree_skb(skb);

		// Room for the nest and nothing after: the put fails with the lock given back.
		skb = alloc_skb(0, GFP_KERNEL);
		skb_put(skb, (unsigned int)skb_tailroom(skb) - 8);
		ASSERT_EQ(gnet_stats_start_copy(skb, 2, &lock, &d, TCA_STATS_PAD), 0);
		EXPECT_EQ(gnet_stats_copy_basic(nullptr, &d, nullptr, &b), -1);
		EXPECT_FALSE(spin_is_locked(&lock));
		kfree_skb(skb);
	});
}

TEST(GenEstimator, ParameterLimitsAndSamplingPeriods)
{
	run_in_task([] {
		struct gnet_stats_basic_packed b = {0, 0};
		struct {
			int interval, ewma;
			int err;
			unsigned long period;
		} cases[] = {
			{4, 2, -EINVAL, 0}, {-3, 2, -EINVAL, 0}, {0, 0, -EINVAL, 0}, {0, 31, -EINVAL, 0},
			{3, 2, 0, 1984},    {-2, 2, 0, 62},      {0, 1, 0, 248},     {0, 30, 0, 248},
		};
		for (auto &c : cases) {
			struct net_rate_estimator *est = nullptr;
			est_opt o(c.interval, c.ewma);
			unsigned long before = jiffies;
			EXPECT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, nullptr, o.nla()), c.err)
				<< c.interval << " " << c.ewma;
			unsigned long after = jiffies;
			if (c.err) {
				EXPECT_EQ(est, nullptr);
				continue;
			}
			EXPECT_GE(est->next_jiffies, before + c.period);
			EXPECT_LE(est->next_jiffies, after + c.period);
			EXPECT_EQ(est->timer.expires, est->next_jiffies);
			gen_kill_estimator(&est);
		}
		// A payload shorter than the two bytes.
		struct net_rate_estimator *est = nullptr;
		est_opt shortopt(0, 2, 5);
		EXPECT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, nullptr, shortopt.nla()), -EINVAL);
		rcu_barrier();
	});
}

// One sample, taken now by hand instead of by the timer.
void sample(struct net_rate_estimator *est)
{
	del_timer_sync(&est->timer);
	est->timer.function(&est->timer);
}

TEST(GenEstimator, SteadyRateConvergesAndSurvivesReplacement)
{
	run_in_task([] {
		struct gnet_stats_basic_packed b = {0, 0};
		spinlock_t lock;
		spin_lock_init(&lock);
		struct net_rate_estimator *est = nullptr;
		est_opt o(0, 2);
		ASSERT_EQ(gen_new_estimator(&b, nullptr, &est, &lock, nullptr, o.nla()), 0);
		struct gnet_stats_rate_est64 r;
		for (int i = 0; i < 200; i++) {
			b.bytes += 1000;
			b.packets += 10;
			sample(est);
		}
		ASSERT_TRUE(gen_estimator_read(&est, &r));
		EXPECT_EQ(r.bps, 1000u);
		EXPECT_EQ(r.pps, 10u);
		// A new estimator in its place starts from the averages it replaces.
		est_opt o2(1, 3);
		ASSERT_EQ(gen_replace_estimator(&b, nullptr, &est, &lock, nullptr, o2.nla()), 0);
		ASSERT_TRUE(gen_estimator_read(&est, &r));
		EXPECT_EQ(r.bps, 1000u);
		EXPECT_EQ(r.pps, 10u);
		// Two seconds per sample now: 2000 bytes keep the same rate.
		for (int i = 0; i < 50; i++) {
			b.bytes += 2000;
			b.packets += 20;
			sample(est);
		}
		ASSERT_TRUE(gen_estimator_read(&est, &r));
		EXPECT_EQ(r.bps, 1000u);
		gen_kill_estimator(&est);
		EXPECT_FALSE(gen_estimator_read(&est, &r));
		rcu_barrier();
	});
}

} // namespace
