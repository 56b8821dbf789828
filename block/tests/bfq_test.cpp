// The bfq scheduler on a multi-queue memory disk whose hardware queue is stopped, so that
// only the test asks it for requests: its tunables, the engine's timestamps, classes and
// idle trees, the order of requests in a queue, weight raising and bursts, idling and
// injection, the device estimates, budgets at expiration, and the weight files of its
// groups.
#include <gtest/gtest.h>

#include "blkcg_fixture.h"
#include "elevator_fixture.h"
#include "../bfq-iosched.h"

#include <ombri/ktime.h>
#include <ombri/timekeeping.h>

using namespace elv_test;

namespace {

void bfq_run(std::function<void()> fn)
{
	blkcg_test::boot();
	elv_run([fn = std::move(fn)] {
		static bool up;
		if (!up) {
			up = true;
			ASSERT_EQ(bfq_init(), 0);
		}
		cgroup_test::movable();
		fn();
	});
}

// An I/O context of a process of its own, made without touching the running task's.
struct process {
	struct io_context *ioc = nullptr;
	explicit process(int ioprio = 0)
	{
		struct io_context *saved = current->io_context;
		current->io_context = nullptr;
		create_io_context(GFP_KERNEL, NUMA_NO_NODE);
		ioc = current->io_context;
		current->io_context = saved;
		ioc->ioprio = (unsigned short)ioprio;
	}
	~process() { put_io_context(ioc); }
};

struct as_process {
	struct io_context *saved;
	explicit as_process(process &p) : saved(current->io_context) { current->io_context = p.ioc; }
	~as_process() { current->io_context = saved; }
};

struct bfq_disk : mqdisk {
	explicit bfq_disk(const char *name, bool nonrot = true)
		: mqdisk({.name = name, .queue_depth = 64, .nonrot = nonrot, .atomic_usage = true})
	{
		sysfs_mount s;
		EXPECT_EQ(s.write(&queue->kobj, "scheduler", "bfq"), 3);
		blk_mq_stop_hw_queues(queue);
	}
	~bfq_disk() { blk_mq_start_stopped_hw_queues(queue, false); }
	struct bfq_data *bfqd() { return (struct bfq_data *)queue->elevator->elevator_data; }
	struct request *dispatch() { return queue->elevator->type->ops.dispatch_request(queue->queue_hw_ctx[0]); }
	std::string tunable(const char *name)
	{
		sysfs_mount s;
		return s.read(iosched_kobj(queue), name);
	}
	long set(const char *name, const char *value)
	{
		sysfs_mount s;
		return s.write(iosched_kobj(queue), name, value);
	}
	// A request of a process at a sector, handed to the scheduler.
	struct request *insert(process &p, unsigned op, u64 sector, unsigned sectors = 8)
	{
		as_process as(p);
		struct request *rq = sched_rq(*this, op, sector, sectors);
		sched_insert(*this, rq);
		return rq;
	}
	struct bfq_queue *queue_of(process &p, bool sync)
	{
		struct io_cq *icq = ioc_lookup_icq(p.ioc, queue);
		return icq ? icq_to_bic(icq)->bfqq[sync] : nullptr;
	}
	void lock() { spin_lock_irq(&bfqd()->lock); }
	void unlock() { spin_unlock_irq(&bfqd()->lock); }
};

} // namespace

TEST(Bfq, TunablesReadTheirDefaultsAndBoundWhatTheyStore)
{
	bfq_run([] {
		bfq_disk d("bfqtun");
		const char *names[] = {"fifo_expire_sync", "fifo_expire_async", "back_seek_max", "back_seek_penalty",
				       "slice_idle",	   "slice_idle_us",	"max_budget",	 "timeout_sync",
				       "strict_guarantees", "low_latency"};
		const char *defaults[] = {"125\n", "250\n", "16384\n", "2\n", "8\n", "8000\n", "0\n", "124\n", "0\n", "1\n"};
		for (unsigned i = 0; i < 10; i++)
			EXPECT_EQ(d.tunable(names[i]), defaults[i]) << names[i];

		struct {
			const char *file, *value;
			long ret;
			const char *reads;
		} cases[] = {
			{"fifo_expire_sync", "0", 1, "1\n"}, // at least 1 ms
			{"fifo_expire_sync", "abc", -EINVAL, "1\n"},
			{"fifo_expire_sync", "18446744073709551616", -ERANGE, "1\n"}, // 2^64: unchanged
			{"fifo_expire_sync", "-1", -EINVAL, "1\n"},
			{"back_seek_penalty", "0", 1, "1\n"},
			// The idle slice in 32-bit nanoseconds: the last value that fits, and past it.
			{"slice_idle", "4294", 4, "4294\n"},
			{"slice_idle", "5000", 4, "4294\n"},
			{"slice_idle_us", "4294967", 7, "4294967\n"},
			{"slice_idle_us", "4294968", 7, "4294967\n"},
			{"slice_idle", "2", 1, "2\n"},
			{"strict_guarantees", "3", 1, "1\n"},
			{"slice_idle", "2", 1, "2\n"},
			{"strict_guarantees", "0", 1, "0\n"},
			{"low_latency", "7", 1, "1\n"},
			{"max_budget", "1000", 4, "1000\n"},
			{"timeout_sync", "0", 1, "4\n"}, // one jiffy at least
			{"timeout_sync", "124", 3, "124\n"},
		};
		for (auto &c : cases) {
			EXPECT_EQ(d.set(c.file, c.value), c.ret) << c.file << " " << c.value;
			EXPECT_EQ(d.tunable(c.file), c.reads) << c.file << " " << c.value;
		}
		EXPECT_EQ(d.bfqd()->bfq_max_budget, 1000);
		// Turning strict guarantees on with a short idle slice raises it to 8 ms.
		EXPECT_EQ(d.set("slice_idle", "2"), 1);
		EXPECT_EQ(d.set("strict_guarantees", "1"), 1);
		EXPECT_EQ(d.tunable("slice_idle"), "8\n");
		// Automatic again: the rate times the 124 ms timeout: 22000 x 124 x 1000 >> 16.
		EXPECT_EQ(d.set("max_budget", "0"), 1);
		EXPECT_EQ(d.bfqd()->bfq_max_budget, 41625);
		EXPECT_EQ(d.tunable("max_budget"), "0\n");

		sysfs_mount s;
		EXPECT_EQ(s.read(&d.queue->kobj, "scheduler"), "mq-deadline kyber [bfq] none\n");
	});
}

TEST(Bfq, EngineTimestampsAndTheIdleTree)
{
	bfq_run([] {
		bfq_disk d("bfqeng");
		ASSERT_EQ(d.set("low_latency", "0"), 1); // unraised weights
		process a, b;
		d.insert(a, REQ_OP_READ, 100);
		d.insert(b, REQ_OP_READ, 5000);
		struct bfq_queue *qa = d.queue_of(a, true);
		ASSERT_NE(qa, nullptr);
		d.lock();
		struct bfq_entity *e = &qa->entity;
		struct bfq_service_tree *st = bfq_entity_service_tree(e);
		EXPECT_EQ(e->weight, 40); // best-effort level 4
		// Budget 4096 at weight 40: finish = start + (4096 << 22) / 40.
		bfq_deactivate_bfqq(d.bfqd(), qa, false, false);
		e->budget = 4096;
		bfq_activate_bfqq(d.bfqd(), qa);
		EXPECT_EQ(e->finish - e->start, 429496729ULL);
		EXPECT_EQ(e->tree, &st->active);
		// Served for a while, then expired with its finish ahead of the virtual time
		// (which moved by half as much, over both queues' weights): the idle tree keeps it.
		u64 vtime = st->vtime;
		bfq_bfqq_served(qa, 1000);
		EXPECT_EQ(st->vtime - vtime, (1000ULL << 22) / 80);
		bfq_deactivate_bfqq(d.bfqd(), qa, true, true);
		u64 finish = e->finish;
		ASSERT_TRUE(bfq_gt(finish, st->vtime));
		EXPECT_EQ(e->tree, &st->idle);
		EXPECT_TRUE(e->on_st_or_in_serv);
		// Back before the virtual time passes it: it starts at its old finish.
		bfq_activate_bfqq(d.bfqd(), qa);
		EXPECT_EQ(e->tree, &st->active);
		EXPECT_EQ(e->start, finish);

		// Back after a short wait with the virtual time past its old finish: it keeps
		// its timestamps (back-shifted), pushed up by the lag.
		bfq_deactivate_bfqq(d.bfqd(), qa, false, false);
		u64 vt = st->vtime + 2000000;
		st->vtime = vt;
		e->finish = vt - 1000000;
		e->budget = 1; // (1 << 22) / 40 = 104857 of virtual service
		bfq_mark_bfqq_non_blocking_wait_rq(qa);
		bfq_activate_bfqq(d.bfqd(), qa);
		EXPECT_EQ(e->finish, vt);
		EXPECT_EQ(e->start, vt - 104857);
		EXPECT_FALSE(bfq_bfqq_non_blocking_wait_rq(qa));
		bfq_deactivate_bfqq(d.bfqd(), qa, false, false);
		e->budget = 4096;
		bfq_activate_bfqq(d.bfqd(), qa);

		// Weights out of range are clamped.
		for (auto [asked, got] : {std::pair{0, 1}, std::pair{2000, 1000}}) {
			e->new_weight = asked;
			e->prio_changed = 1;
			__bfq_entity_update_weight_prio(st, e, false);
			EXPECT_EQ(e->orig_weight, got);
			EXPECT_EQ(e->weight, got);
		}
		e->new_weight = 40;
		e->prio_changed = 1;
		__bfq_entity_update_weight_prio(st, e, false);

		// 500 ms charged counts as the 124 ms timeout: a full maximum budget.
		int service = e->service;
		bfq_bfqq_charge_time(d.bfqd(), qa, 500);
		EXPECT_EQ(e->service, service + 16384 - service);
		EXPECT_EQ(e->budget, 16384);
		d.unlock();
		sched_drain(d);
	});
}

TEST(Bfq, RealTimeBeforeBestEffortAndTheIdleClassGetsItsTurn)
{
	for (bool guard : {false, true}) {
		bfq_run([guard] {
			bfq_disk d("bfqcls");
			ASSERT_EQ(d.set("slice_idle", "0"), 1);
			process be(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4));
			process idle(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0));
			process rt(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 4));
			d.insert(be, REQ_OP_READ, 2000);
			d.insert(idle, REQ_OP_READ, 3000);
			d.insert(rt, REQ_OP_READ, 1000);
			d.insert(rt, REQ_OP_READ, 1016);
			std::vector<u64> order;
			for (int i = 0; i < 4; i++) {
				if (i == 0 && guard) {
					// The level last considered the idle class more than 50 jiffies ago.
					d.lock();
					d.bfqd()->root_group->sched_data.bfq_class_idle_last_service = jiffies - 51;
					d.unlock();
				}
				struct request *rq = d.dispatch();
				ASSERT_NE(rq, nullptr);
				order.push_back(blk_rq_pos(rq));
				blk_mq_free_request(rq);
			}
			if (guard)
				EXPECT_EQ(order, (std::vector<u64>{1000, 1016, 3000, 2000}));
			else
				EXPECT_EQ(order, (std::vector<u64>{1000, 1016, 2000, 3000}));
			EXPECT_EQ(d.dispatch(), nullptr);
		});
	}
}

TEST(Bfq, RequestChoiceAroundTheHead)
{
	bfq_run([] {
		bfq_disk d("bfqchs");
		struct bfq_data *bfqd = d.bfqd();
		auto rq = [&](u64 sector, unsigned op = REQ_OP_READ, unsigned flags = 0) {
			struct request *r = sched_rq(d, op, sector);
			r->cmd_flags |= flags;
			return r;
		};
		const u64 head = 100000;
		struct {
			u64 s1;
			unsigned op1, f1;
			u64 s2;
			unsigned op2, f2;
			int winner; // 1 or 2
		} cases[] = {
			{head + 200, REQ_OP_READ, 0, head - 100, REQ_OP_READ, 0, 1}, // tie: the higher start
			{head + 201, REQ_OP_READ, 0, head - 100, REQ_OP_READ, 0, 2},
			// 32768 sectors behind is still within back_max and counts twice...
			{head - 32768, REQ_OP_READ, 0, head + 65537, REQ_OP_READ, 0, 1},
			{head - 32768, REQ_OP_READ, 0, head + 65535, REQ_OP_READ, 0, 2},
			// ...one more wraps and loses to anything that does not.
			{head - 32769, REQ_OP_READ, 0, head + 1000000, REQ_OP_READ, 0, 2},
			{head - 40000, REQ_OP_READ, 0, head - 50000, REQ_OP_READ, 0, 2}, // both wrap: lower start
			{head + 50, REQ_OP_WRITE, 0, head + 5000, REQ_OP_READ, 0, 2},	  // sync beats async
			{head + 50, REQ_OP_READ, 0, head + 5000, REQ_OP_READ, REQ_META, 2},
		};
		for (auto &c : cases) {
			struct request *r1 = rq(c.s1, c.op1, c.f1), *r2 = rq(c.s2, c.op2, c.f2);
			EXPECT_EQ(bfq_choose_req(bfqd, r1, r2, head), c.winner == 1 ? r1 : r2) << c.s1 << " " << c.s2;
			blk_mq_free_request(r1);
			blk_mq_free_request(r2);
		}
	});
}

TEST(Bfq, AnExpiredFifoHeadIsServedOncePerSlot)
{
	bfq_run([] {
		bfq_disk d("bfqfifo");
		ASSERT_EQ(d.set("slice_idle", "0"), 1);
		process p;
		struct request *a = d.insert(p, REQ_OP_READ, 500);
		struct request *b = d.insert(p, REQ_OP_READ, 1000);
		d.insert(p, REQ_OP_READ, 100);
		d.insert(p, REQ_OP_READ, 600);
		a->fifo_time = 1; // both oldest requests are past their deadline
		b->fifo_time = 1;
		EXPECT_EQ(sched_drain(d), (std::vector<u64>{100, 500, 600, 1000}));
	});
}

TEST(Bfq, RaisingDurationFollowsThePeakRate)
{
	bfq_run([] {
		bfq_disk d("bfqwr");
		struct bfq_data *bfqd = d.bfqd();
		EXPECT_EQ(bfqd->peak_rate, 22000u);
		EXPECT_EQ(bfq_wr_duration(bfqd), 937u); // 33000 x 625 / 22000
		bfqd->peak_rate = 1;
		EXPECT_EQ(bfq_wr_duration(bfqd), 6250u);
		bfqd->peak_rate = 1u << 31;
		EXPECT_EQ(bfq_wr_duration(bfqd), 750u);
		bfqd->peak_rate = 22000;
	});
}

TEST(Bfq, ABurstOfNewQueuesIsNotRaisedAndLowLatencyOffEndsAllRaising)
{
	bfq_run([] {
		bfq_disk d("bfqburst");
		std::vector<std::unique_ptr<process>> procs;
		for (int i = 0; i < 9; i++) {
			procs.push_back(std::make_unique<process>());
			d.insert(*procs.back(), REQ_OP_READ, 1000 * (u64)(i + 1));
		}
		for (int i = 0; i < 9; i++) {
			struct bfq_queue *q = d.queue_of(*procs[i], true);
			ASSERT_NE(q, nullptr);
			// The first seven came before the burst was known large and were raised as
			// interactive; the eighth made it large, the ninth was marked at once.
			EXPECT_EQ((bool)bfq_bfqq_in_large_burst(q), true) << i;
			EXPECT_EQ(q->wr_coeff, i < 7 ? 30u : 1u) << i;
		}
		EXPECT_TRUE(d.bfqd()->large_burst);
		EXPECT_EQ(d.set("low_latency", "0"), 1);
		for (int i = 0; i < 9; i++)
			EXPECT_EQ(d.queue_of(*procs[i], true)->wr_coeff, 1u) << i;
		EXPECT_EQ(d.bfqd()->wr_busy_queues, 0);
		sched_drain(d);
	});
}

TEST(Bfq, CommandQueueingDetection)
{
	bfq_run([] {
		struct {
			int in_driver;
			int calls;
			int hw_tag;
		} cases[] = {{3, 32, -1}, {3, 33, 0}, {5, 33, 1}};
		for (auto &c : cases) {
			bfq_disk d("bfqhwt");
			struct bfq_data *bfqd = d.bfqd();
			d.lock();
			bfqd->rq_in_driver = c.in_driver;
			bfqd->queued = 1;
			for (int i = 0; i < c.calls; i++)
				bfq_update_hw_tag(bfqd);
			EXPECT_EQ(bfqd->hw_tag, c.hw_tag) << c.in_driver << " " << c.calls;
			EXPECT_EQ(bfqd->nonrot_with_queueing, c.hw_tag != 0) << c.in_driver;
			bfqd->rq_in_driver = 0;
			bfqd->queued = 0;
			d.unlock();
		}
	});
}

TEST(Bfq, IdleSliceBySeekinessAndRaising)
{
	bfq_run([] {
		bfq_disk d("bfqidle");
		process p;
		d.insert(p, REQ_OP_READ, 100);
		struct bfq_queue *q = d.queue_of(p, true);
		struct bfq_data *bfqd = d.bfqd();
		struct {
			u32 seek_history;
			unsigned wr_coeff;
			u64 ms;
		} cases[] = {{~0u, 1, 2}, {0, 1, 8}, {~0u, 30, 20}};
		for (auto &c : cases) {
			d.lock();
			q->seek_history = c.seek_history;
			unsigned wr = q->wr_coeff;
			q->wr_coeff = c.wr_coeff;
			bfqd->in_service_queue = q;
			bfq_arm_slice_timer(bfqd);
			s64 armed = hrtimer_get_expires(&bfqd->idle_slice_timer) - bfqd->last_idling_start;
			d.unlock();
			hrtimer_cancel(&bfqd->idle_slice_timer);
			d.lock();
			EXPECT_GE(armed, (s64)(c.ms * NSEC_PER_MSEC));
			EXPECT_LT(armed, (s64)((c.ms + 1) * NSEC_PER_MSEC));
			bfq_clear_bfqq_wait_request(q);
			bfqd->in_service_queue = nullptr;
			q->wr_coeff = wr;
			d.unlock();
		}
		sched_drain(d);
	});
}

TEST(Bfq, InjectionLimitFollowsTheServiceTime)
{
	bfq_run([] {
		bfq_disk d("bfqinj");
		process p;
		d.insert(p, REQ_OP_READ, 100);
		struct bfq_queue *q = d.queue_of(p, true);
		struct bfq_data *bfqd = d.bfqd();
		struct {
			u64 total_us;
			unsigned limit_after;
		} cases[] = {{1600, 1}, {1200, 3}};
		for (auto &c : cases) {
			d.lock();
			q->last_serv_time_ns = 1000 * NSEC_PER_USEC;
			q->inject_limit = 2;
			bfqd->max_rq_in_driver = 4;
			bfqd->rqs_injected = true;
			bfqd->rq_in_driver = 2;
			bfqd->last_empty_occupied_ns = ktime_get_ns() - c.total_us * NSEC_PER_USEC;
			bfq_update_inject_limit(bfqd, q);
			EXPECT_EQ(q->inject_limit, c.limit_after) << c.total_us;
			bfqd->rq_in_driver = 0;
			d.unlock();
		}
		sched_drain(d);
	});
}

TEST(Bfq, TagDepthsPerWord)
{
	bfq_run([] {
		bfq_disk d("bfqdep");
		struct sbitmap_queue bt = {};
		bt.sb.shift = 6; // 64-bit words
		EXPECT_EQ(bfq_update_depths(d.bfqd(), &bt), 12u);
		EXPECT_EQ(d.bfqd()->word_depths[0][0], 32u);
		EXPECT_EQ(d.bfqd()->word_depths[0][1], 48u);
		EXPECT_EQ(d.bfqd()->word_depths[1][0], 12u);
		EXPECT_EQ(d.bfqd()->word_depths[1][1], 24u);
	});
}

TEST(Bfq, StrictGuaranteesKeepOneRequestInTheDevice)
{
	bfq_run([] {
		bfq_disk d("bfqstrict");
		ASSERT_EQ(d.set("strict_guarantees", "1"), 1);
		process p, o;
		d.insert(p, REQ_OP_READ, 100);
		d.insert(p, REQ_OP_READ, 200);
		d.insert(o, REQ_OP_READ, 9000);
		struct request *first = d.dispatch();
		ASSERT_NE(first, nullptr);
		EXPECT_EQ(d.dispatch(), nullptr);
		blk_mq_free_request(first);
		struct request *second = d.dispatch();
		ASSERT_NE(second, nullptr);
		EXPECT_EQ(blk_rq_pos(second), 200u);
		blk_mq_free_request(second);
		d.lock();
		hrtimer_try_to_cancel(&d.bfqd()->idle_slice_timer);
		d.unlock();
		ASSERT_EQ(d.set("strict_guarantees", "0"), 1);
		ASSERT_EQ(d.set("slice_idle", "0"), 1);
		sched_drain(d);
	});
}

TEST(Bfq, AsyncWritesAreChargedThreefoldWhenSymmetric)
{
	bfq_run([] {
		bfq_disk d("bfqchg");
		process p;
		struct request *w = d.insert(p, REQ_OP_WRITE, 100);
		struct bfq_queue *q = d.queue_of(p, false);
		ASSERT_NE(q, nullptr);
		d.lock();
		q->wr_coeff = 1;
		EXPECT_EQ(bfq_serv_to_charge(w, q), 24);
		q->wr_coeff = 30;
		EXPECT_EQ(bfq_serv_to_charge(w, q), 8);
		q->wr_coeff = 1;
		d.bfqd()->num_groups_with_pending_reqs++; // asymmetric
		EXPECT_EQ(bfq_serv_to_charge(w, q), 8);
		d.bfqd()->num_groups_with_pending_reqs--;
		d.unlock();
		sched_drain(d);
	});
}

TEST(Bfq, BudgetsAtExpiration)
{
	bfq_run([] {
		bfq_disk d("bfqbud");
		ASSERT_EQ(d.set("slice_idle", "0"), 1);
		process p;
		d.insert(p, REQ_OP_READ, 100);
		struct bfq_queue *q = d.queue_of(p, true);
		struct bfq_data *bfqd = d.bfqd();
		// Before 194 budgets the bounds are fixed, whatever the device's maximum.
		bfqd->bfq_max_budget = 100000;
		EXPECT_EQ(bfq_max_budget(bfqd), 16384);
		EXPECT_EQ(bfq_min_budget(bfqd), 512);
		struct {
			enum bfqq_expiration reason;
			int before, after;
			int dispatched;
		} cases[] = {
			{BFQQE_BUDGET_EXHAUSTED, 1000, 4000, 0},
			{BFQQE_BUDGET_EXHAUSTED, 30000, 100000, 0}, // bounded by bfq_max_budget
			{BFQQE_BUDGET_TIMEOUT, 1000, 2000, 0},
			{BFQQE_TOO_IDLE, 3000, 3000 - 2048, 0}, // above 5 x min: down by 4 x min
			{BFQQE_TOO_IDLE, 2560, 512, 0},	      // 5 x min: to min
			{BFQQE_TOO_IDLE, 1000, 2000, 1},      // in flight: doubled
		};
		for (auto &c : cases) {
			struct request *rq = d.dispatch();
			ASSERT_NE(rq, nullptr);
			d.lock();
			ASSERT_EQ(bfqd->in_service_queue, q);
			q->wr_coeff = 1;
			q->max_budget = c.before;
			int dispatched = q->dispatched;
			q->dispatched = c.dispatched;
			bfq_bfqq_expire(bfqd, q, false, c.reason);
			q->dispatched = dispatched;
			EXPECT_EQ(q->max_budget, c.after) << c.reason << " " << c.before;
			d.unlock();
			blk_mq_free_request(rq);
			d.insert(p, REQ_OP_READ, 100);
		}
		bfqd->bfq_max_budget = 16384;
		sched_drain(d);
	});
}

namespace {

using cgroup_test::cg_mkdir;
using cgroup_test::cg_rmdir;
using cgroup_test::cgroup_mount;

std::string devno_of(bfq_disk &d) { return std::to_string(d.disk->major) + ":" + std::to_string(d.disk->first_minor); }

void enter(cgroup_mount &m, const std::string &path)
{
	ASSERT_EQ(m.write(cgroup_test::path_of(path, "cgroup.procs"), "0"), 1) << path;
}

// A request of a process whose bio is bound to the running task's cgroup, as submission
// binds it; the bio stands for the request's data only while the scheduler takes it in.
struct bound_request {
	struct bio bio;
	struct request *rq;
	bound_request(bfq_disk &d, process &p, unsigned op, u64 sector)
	{
		bio_init(&bio, nullptr, 0);
		bio.bi_opf = op;
		bio.bi_disk = d.disk;
		bio_associate_blkg(&bio);
		as_process as(p);
		rq = sched_rq(d, op, sector);
		rq->bio = &bio;
		sched_insert(d, rq);
		rq->bio = nullptr;
	}
	~bound_request() { bio_uninit(&bio); }
};

struct bfq_group *group_of(bfq_disk &d, const std::string &path)
{
	rcu_read_lock();
	struct blkcg_gq *blkg = blkg_lookup(blkcg_test::blkcg_of(path), d.queue);
	rcu_read_unlock();
	return blkg ? blkg_to_bfqg(blkg) : nullptr;
}

} // namespace

TEST(Bfq, WeightFilesOfTheGroups)
{
	bfq_run([] {
		bfq_disk d("bfqwgt");
		cgroup_mount m;
		ASSERT_EQ(m.write("cgroup.subtree_control", "+io"), 3);
		ASSERT_EQ(cg_mkdir("w"), 0);
		EXPECT_EQ(m.read("w/io.bfq.weight"), "default 100\n");
		std::string dev = devno_of(d);
		struct {
			std::string text;
			long ret;
			const char *reads; // null: the dev line with 300 follows the default
		} cases[] = {
			{"0", -ERANGE, "default 100\n"},
			{"1001", -ERANGE, "default 100\n"},
			{"  \n", -ERANGE, "default 100\n"},
			{"1000", 4, "default 1000\n"},
			{"0x64", 4, "default 100\n"},
			{dev + " 300", 0, nullptr},
			{dev + " 0", -ERANGE, nullptr},
			{dev + " 1001", -ERANGE, nullptr},
			{dev + " heavy", -EINVAL, nullptr},
			{"8:", -EINVAL, nullptr},
			{":0 5", -EINVAL, nullptr},
			{"4095:1048575 5", -ENODEV, nullptr},
			{"default 50", 10, "default 50\n"}, // also forgets the per-device weights
			{dev + " 300", 0, nullptr},
			{dev + " default", 0, "default 50\n"},
		};
		for (auto &c : cases) {
			long want = c.ret ? c.ret : (long)c.text.size();
			EXPECT_EQ(m.write("w/io.bfq.weight", c.text), want) << "'" << c.text << "'";
			std::string reads = m.read("w/io.bfq.weight");
			if (c.reads) {
				EXPECT_EQ(reads, c.reads) << "'" << c.text << "'";
			} else {
				std::string tail = dev + " 300\n";
				ASSERT_GE(reads.size(), tail.size());
				EXPECT_EQ(reads.substr(reads.size() - tail.size()), tail) << "'" << c.text << "'";
				EXPECT_EQ(reads.rfind("default ", 0), 0u);
			}
		}
		// The per-device "default" left the group at the weight it was served with.
		struct bfq_group *g = group_of(d, "w");
		ASSERT_NE(g, nullptr);
		EXPECT_EQ(g->entity.dev_weight, 0);
		EXPECT_EQ(g->entity.new_weight, g->entity.weight);
		// Writing the weight a group already has asks for no update.
		g->entity.prio_changed = 0;
		bfq_group_set_weight(g, (u64)g->entity.new_weight, 0);
		EXPECT_EQ(g->entity.prio_changed, 0);
		bfq_group_set_weight(g, 77, 0);
		EXPECT_EQ(g->entity.prio_changed, 1);
		// No weight file at the root.
		EXPECT_EQ(m.read("io.bfq.weight").rfind("error", 0), 0u);
		EXPECT_EQ(cg_rmdir("w"), 0);
		cgroup_test::drain();
	});
}

TEST(Bfq, QueuesFollowTheirProcessAndOutliveTheirGroup)
{
	bfq_run([] {
		bfq_disk d("bfqmove");
		ASSERT_EQ(d.set("slice_idle", "0"), 1);
		cgroup_mount m;
		ASSERT_EQ(m.write("cgroup.subtree_control", "+io"), 3);
		ASSERT_EQ(cg_mkdir("a"), 0);
		ASSERT_EQ(cg_mkdir("b"), 0);
		process p;
		enter(m, "a");
		bound_request r1(d, p, REQ_OP_READ, 100);
		struct bfq_queue *q = d.queue_of(p, true);
		ASSERT_NE(q, nullptr);
		struct bfq_group *ga = group_of(d, "a");
		ASSERT_NE(ga, nullptr);
		EXPECT_EQ(bfqq_group(q), ga);
		EXPECT_EQ(q->entity.parent, &ga->entity);
		// Moved with a request queued: the next request takes the queue along.
		enter(m, "b");
		bound_request r2(d, p, REQ_OP_READ, 300);
		struct bfq_group *gb = group_of(d, "b");
		ASSERT_NE(gb, nullptr);
		EXPECT_EQ(d.queue_of(p, true), q);
		EXPECT_EQ(bfqq_group(q), gb);
		EXPECT_TRUE(bfq_bfqq_busy(q));
		EXPECT_EQ(q->queued[1], 2);
		// Its group removed while the queue is busy: served from the root group.
		enter(m, "");
		EXPECT_EQ(cg_rmdir("b"), 0);
		cgroup_test::drain();
		EXPECT_EQ(q->entity.parent, nullptr);
		EXPECT_EQ(bfqq_group(q), d.bfqd()->root_group);
		EXPECT_EQ(sched_drain(d), (std::vector<u64>{100, 300}));
		EXPECT_EQ(cg_rmdir("a"), 0);
		cgroup_test::drain();
	});
}

TEST(Bfq, InterleavedReadersShareAQueueOnARotationalDiskUntilItTurnsSeeky)
{
	for (bool flash_with_queueing : {false, true}) {
		bfq_run([flash_with_queueing] {
			bfq_disk d("bfqcoop", /*nonrot=*/flash_with_queueing);
			struct bfq_data *bfqd = d.bfqd();
			if (flash_with_queueing) {
				bfqd->hw_tag = 1; // as command-queueing detection finds it
				bfqd->nonrot_with_queueing = true;
			}
			process p1, p2;
			// Interleaved 64 KiB blocks: p1 at 0, p2 at 128, p1 at 256, p2 at 384.
			d.insert(p1, REQ_OP_READ, 0, 8);
			d.insert(p2, REQ_OP_READ, 128, 8);
			d.insert(p1, REQ_OP_READ, 256, 8);
			d.insert(p2, REQ_OP_READ, 384, 8);
			struct bfq_queue *q1 = d.queue_of(p1, true), *q2 = d.queue_of(p2, true);
			ASSERT_NE(q1, nullptr);
			if (flash_with_queueing) {
				EXPECT_NE(q1, q2); // never merged
				EXPECT_TRUE(RB_EMPTY_ROOT(&bfqd->root_group->rq_pos_tree));
				sched_drain(d);
				return;
			}
			ASSERT_EQ(q1, q2);
			EXPECT_TRUE(bfq_bfqq_coop(q1));
			EXPECT_EQ(q1->pid, -1);
			// Served (after p1's first request, left in its old queue), found seeky and
			// expired: marked to be split.
			std::vector<u64> served;
			struct request *rq = nullptr;
			for (int i = 0; i < 2; i++) {
				if (rq)
					blk_mq_free_request(rq);
				rq = d.dispatch();
				ASSERT_NE(rq, nullptr);
				served.push_back(blk_rq_pos(rq));
			}
			EXPECT_EQ(served, (std::vector<u64>{0, 128}));
			EXPECT_EQ(bfqd->in_service_queue, q1);
			if (bfqd->in_service_queue != q1) {
				blk_mq_free_request(rq);
				sched_drain(d);
				return;
			}
			d.lock();
			q1->seek_history = ~0u;
			bfq_bfqq_expire(bfqd, q1, false, BFQQE_BUDGET_TIMEOUT);
			EXPECT_TRUE(bfq_bfqq_split_coop(q1));
			d.unlock();
			blk_mq_free_request(rq);
			// The next request of each process: one gets a queue of its own, the
			// other keeps the old one, private again.
			d.insert(p1, REQ_OP_READ, 5000, 8);
			d.insert(p2, REQ_OP_READ, 9000, 8);
			struct bfq_queue *n1 = d.queue_of(p1, true), *n2 = d.queue_of(p2, true);
			EXPECT_NE(n1, n2);
			EXPECT_TRUE(n1 == q1 || n2 == q1);
			EXPECT_FALSE(bfq_bfqq_coop(q1));
			sched_drain(d);
		});
	}
}

TEST(Bfq, ThePeakRateMovesOnlyAfterEnoughSamplesAndTime)
{
	bfq_run([] {
		bfq_disk d("bfqrate");
		process p;
		struct request *rq = d.insert(p, REQ_OP_READ, 100);
		struct bfq_data *bfqd = d.bfqd();
		struct {
			int samples;
			u64 delta_ms;
			u32 peak_rate;
			int max_budget;
		} cases[] = {
			{32, 299, 22000, 16384}, // too short an observation
			{31, 400, 22000, 16384}, // too few dispatches
			// 1 sector per microsecond, all sequential, over 400 ms: weight 3 of 10.
			{32, 400, 28219, 53392},
		};
		for (auto &c : cases) {
			d.lock();
			u64 now = ktime_get_ns();
			bfqd->peak_rate = 22000;
			bfqd->bfq_max_budget = 16384;
			bfqd->peak_rate_samples = c.samples;
			bfqd->sequential_samples = (u32)c.samples;
			bfqd->first_dispatch = now - c.delta_ms * NSEC_PER_MSEC;
			bfqd->last_completion = bfqd->first_dispatch;
			bfqd->delta_from_first = c.delta_ms * NSEC_PER_MSEC;
			bfqd->tot_sectors_dispatched = c.delta_ms * 1000;
			// Idle for more than 100 ms with nothing in flight: the observation closes.
			bfqd->last_dispatch = now - 200 * NSEC_PER_MSEC;
			bfqd->rq_in_driver = 0;
			bfq_update_peak_rate(bfqd, rq);
			EXPECT_EQ(bfqd->peak_rate, c.peak_rate) << c.samples << " " << c.delta_ms;
			EXPECT_EQ(bfqd->bfq_max_budget, c.max_budget) << c.samples << " " << c.delta_ms;
			EXPECT_EQ(bfqd->peak_rate_samples, 1); // a new observation starts with rq
			d.unlock();
		}
		bfqd->peak_rate = 22000;
		bfqd->bfq_max_budget = 16384;
		sched_drain(d);
	});
}

namespace {

// The earliest start below a node, counted the slow way.
u64 subtree_min_start(struct rb_node *node, bool *exact)
{
	struct bfq_entity *e = rb_entry(node, struct bfq_entity, rb_node);
	u64 m = e->start;
	for (struct rb_node *child : {node->rb_left, node->rb_right})
		if (child) {
			u64 c = subtree_min_start(child, exact);
			if (bfq_gt(m, c))
				m = c;
		}
	if (m != e->min_start)
		*exact = false;
	return m;
}

} // namespace

TEST(Bfq, TheActiveTreeKeepsEachSubtreesEarliestStart)
{
	bfq_run([] {
		bfq_disk d("bfqaug");
		ASSERT_EQ(d.set("low_latency", "0"), 1);
		std::vector<std::unique_ptr<process>> procs;
		for (int i = 0; i < 24; i++) {
			procs.push_back(std::make_unique<process>());
			d.insert(*procs.back(), REQ_OP_READ, 100000 * (u64)(i + 1));
		}
		d.lock();
		struct bfq_service_tree *st = &d.bfqd()->root_group->sched_data.service_tree[IOPRIO_CLASS_BE - 1];
		u64 seed = 7;
		int first_wrong = -1;
		// Requeue queues with scattered budgets and served amounts, and take some off.
		for (int round = 0; round < 60; round++) {
			seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
			struct bfq_queue *q = d.queue_of(*procs[(seed >> 33) % procs.size()], true);
			if (!q || !q->entity.on_st_or_in_serv)
				continue;
			bfq_deactivate_bfqq(d.bfqd(), q, round % 3 == 0, false);
			q->entity.budget = 1 + (int)((seed >> 13) % 20000);
			if (round % 3 != 0)
				bfq_bfqq_served(q, (int)((seed >> 40) % 3000));
			bfq_activate_bfqq(d.bfqd(), q);
			bool exact = true;
			if (st->active.rb_node)
				subtree_min_start(st->active.rb_node, &exact);
			if (!exact && first_wrong < 0)
				first_wrong = round;
		}
		d.unlock();
		EXPECT_EQ(first_wrong, -1);
		sched_drain(d);
	});
}
