// Workqueues on the host's machine of four CPUs, with real workers made through kthreadd:
// limits, the active limit and its delayed list, non-reentrancy, leaked atomic sections,
// the idle rule, flush colours with the overflow list, a queue refused while draining,
// unbound pools shared and replaced, settings files, running on a CPU, freezing, and the
// rescuer with the create cool-down.
#include "../locking/tests/sleepers.h"

#include <atomic>
#include <string>
#include <vector>

#include "workqueue_fixture.h"
#include "../workqueue_internal.h"
#include <ombri/completion.h>
#include <ombri/errno.h>
#include <ombri/preempt.h>
#include <ombri/smp.h>
#include <ombri/tick.h>
#include <ombri/trace_events.h>
#include <ombri/workqueue.h>

using namespace wq_test;

namespace {

// Runs fn and returns what reached stderr meanwhile, where the host build's kernel messages go.
// The capture covers the whole process, so messages from worker threads are caught too, and
// captures can't be nested.
std::string captured(std::function<void()> fn)
{
	testing::internal::CaptureStderr();
	fn();
	return testing::internal::GetCapturedStderr();
}

TEST(Workqueue, BootMadeTheWorkersOfEveryOnlineCpuAsChildrenOfKthreadd)
{
	struct wq_worker_pool *pool;
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		int i = 0;
		for_each_cpu_worker_pool(pool, cpu) {
			ASSERT_GE(pool->nr_workers, 1);
			struct wq_worker *w = list_first_entry(&pool->workers, struct wq_worker, node);
			// The increment in the name also serves the nice check below: the first pool leaves i
			// at 1 and expects nice 0, the second gets the H suffix, leaves i at 2 and expects
			// -20. For CPU 2 the names are kworker/2:0 and kworker/2:0H.
			std::string want = "kworker/" + std::to_string(cpu) + ":0" + (i++ ? "H" : "");
			EXPECT_EQ(std::string(w->task->comm), want);
			EXPECT_EQ(w->task->real_parent, kthreadd_task);
			EXPECT_EQ(task_nice(w->task), i == 2 ? -20 : 0);
		}
	}
	// An unbound pool belongs to no CPU, so its workers carry the pool's id after the u instead of
	// a CPU number.
	struct wq_worker_pool *unbound = system_unbound_wq->numa_pwq_tbl[0]->pool;
	struct wq_worker *w = list_first_entry(&unbound->workers, struct wq_worker, node);
	EXPECT_EQ(std::string(w->task->comm), "kworker/u" + std::to_string(unbound->id) + ":0");
}

TEST(Workqueue, MaxActiveIsClampedWithAMessage)
{
	// Zero asks for the default of 256 and is no error, so it gives no message. Other values are
	// forced into 1 to 512: 513 becomes 512 and -1 becomes 1, both with a message, while 512
	// itself passes silently.
	struct Case {
		int asked;
		unsigned int flags;
		int kept;
		bool message;
	} cases[] = {
		{0, 0, 256, false},   {1, 0, 1, false},	       {512, 0, 512, false},
		{513, 0, 512, true},  {600, 0, 512, true},     {-1, 0, 1, true},
		{512, WQ_UNBOUND, 512, false}, {513, WQ_UNBOUND, 512, true},
	};
	for (const Case &c : cases) {
		struct workqueue_struct *wq = nullptr;
		// The first c.asked is the limit, the second fills the %d in the name, so the message can
		// be matched to its own case.
		std::string log = captured([&] { wq = alloc_workqueue("clamp%d", c.flags, c.asked, c.asked); });
		ASSERT_NE(wq, nullptr);
		EXPECT_EQ(wq->saved_max_active, c.kept) << c.asked;
		std::string msg = "workqueue: max_active " + std::to_string(c.asked) + " requested for clamp" +
				  std::to_string(c.asked) + " is out of range, clamping between 1 and 512";
		EXPECT_EQ(log.find(msg) != std::string::npos, c.message) << log;
		destroy_settled(wq);
	}
}

TEST(Workqueue, OverTheActiveLimitAnItemWaitsAndTheQueueIsCongested)
{
	// With a limit of one active item per CPU, first takes the only slot on CPU 1 and second waits
	// on the delayed list, which is what makes that CPU congested while CPU 2 stays free.
	struct workqueue_struct *wq = alloc_workqueue("one", 0, 1);
	ASSERT_NE(wq, nullptr);
	probe first(true), second;
	EXPECT_TRUE(queue_work_on(1, wq, &first.work));
	EXPECT_TRUE(queue_work_on(1, wq, &second.work));
	EXPECT_FALSE(queue_work_on(1, wq, &second.work)) << "already pending";
	ASSERT_TRUE(wait_until([&] { return first.running.load() == 1; }));
	settle();
	EXPECT_EQ(second.runs.load(), 0);
	EXPECT_TRUE(workqueue_congested(1, wq));
	EXPECT_FALSE(workqueue_congested(2, wq));
	// An item stops being pending when its worker takes it, so the waiting one reports just
	// pending and the blocked one just running.
	EXPECT_EQ(work_busy(&second.work), (unsigned)WORK_BUSY_PENDING);
	EXPECT_EQ(work_busy(&first.work), (unsigned)WORK_BUSY_RUNNING);
	complete(&first.release);
	// flush_work returns true when it had to wait for the item and false when the item was already
	// idle, as the second call below shows.
	EXPECT_TRUE(flush_work(&second.work));
	EXPECT_EQ(second.runs.load(), 1);
	EXPECT_FALSE(workqueue_congested(1, wq));
	EXPECT_FALSE(flush_work(&second.work)) << "idle";
	destroy_settled(wq);
}

TEST(Workqueue, AnItemQueuedAgainWhileItRunsNeverRunsTwiceAtOnce)
{
	probe p(true);
	EXPECT_TRUE(queue_work_on(1, system_wq, &p.work));
	ASSERT_TRUE(wait_until([&] { return p.running.load() == 1; }));
	// Pending is clear while it runs: queueing again succeeds, even for another CPU, and it
	// waits behind the running instance on the same pool.
	EXPECT_TRUE(queue_work_on(2, system_wq, &p.work));
	settle();
	EXPECT_EQ(p.max_running.load(), 1);
	// Cleared before the release: a single complete lets one waiter through, so a second run that
	// still blocked would wait for good.
	p.block = false;
	complete(&p.release);
	ASSERT_TRUE(wait_until([&] { return p.runs.load() == 2; }));
	// The probe counts its run before its function has returned, so the flush makes sure the
	// worker is done with p before p goes out of scope.
	flush_work(&p.work);
	EXPECT_EQ(p.max_running.load(), 1);
	// The second run was asked for on CPU 2 but took place on CPU 1: a running item is queued to
	// the pool that runs it, which is how two workers are kept from running it at once.
	EXPECT_EQ(p.cpu.load(), 1);
}

// Returns with the preempt count one too high; this is the 0x00000001 the report must show.
void leak_preemption(struct work_struct *) { preempt_disable(); }

TEST(Workqueue, AnItemThatLeaksAnAtomicSectionIsReportedAndTheWorkerGoesOn)
{
	struct work_struct leaker;
	INIT_WORK(&leaker, leak_preemption);
	probe after;
	std::string log = captured([&] {
		// Both items go to the same pool with the leaker first, so after.preempt shows whether the
		// leaked count was carried over into the next item.
		queue_work_on(3, system_wq, &leaker);
		queue_work_on(3, system_wq, &after.work);
		flush_work(&after.work);
	});
	EXPECT_NE(log.find("BUG: workqueue leaked lock or atomic: kworker/3:"), std::string::npos) << log;
	EXPECT_NE(log.find("/0x00000001/"), std::string::npos) << log;
	EXPECT_NE(log.find("     last function: "), std::string::npos) << log;
	// The worker has to reset the count before it next sleeps, or the scheduler would complain
	// about it as well.
	EXPECT_EQ(log.find("scheduling while atomic"), std::string::npos) << log;
	EXPECT_EQ(after.runs.load(), 1);
	EXPECT_EQ(after.preempt.load(), 0) << "the next item runs preemptible";
}

// Idle workers beyond two are too many while there are at most four busy ones per extra.
TEST(Workqueue, TooManyIdleWorkers)
{
	// An active manager counts as idle, and busy is workers less idle. Too many means idle above 2
	// and (idle - 2) * 4 >= busy. With 4 idle of 12, 2 * 4 >= 8 holds; with 4 of 13 there are 9
	// busy and it doesn't. In {2, 6, true} the manager makes it 3 idle and 3 busy, so 4 >= 3
	// holds.
	struct Case {
		int idle, workers;
		bool manager, too_many;
	} cases[] = {
		{3, 7, false, true},  {3, 11, false, false}, {2, 2, false, false}, {3, 3, false, true},
		{4, 12, false, true}, {4, 13, false, false}, {2, 6, true, true},   {2, 3, false, false},
	};
	for (const Case &c : cases) {
		struct wq_worker_pool pool = {};
		pool.nr_idle = c.idle;
		pool.nr_workers = c.workers;
		pool.flags = c.manager ? POOL_MANAGER_ACTIVE : 0;
		EXPECT_EQ(wq_too_many_workers(&pool), c.too_many) << c.idle << "/" << c.workers;
	}
}

// Each flush in progress holds a flush colour, and fourteen can be in progress at once. A blocked
// item keeps all of them from ending, so the fifteenth finds no free colour and has to go on the
// overflow list.
TEST(Workqueue, AFifteenthFlusherWaitsOnTheOverflowList)
{
	struct workqueue_struct *wq = alloc_workqueue("flushers", 0, 0);
	ASSERT_NE(wq, nullptr);
	probe blocker(true);
	queue_work_on(2, wq, &blocker.work);
	ASSERT_TRUE(wait_until([&] { return blocker.running.load() == 1; }));
	std::atomic<int> returned{0};
	std::vector<sim_task> flushers(15);
	for (int i = 0; i < 14; i++) {
		flushers[i].start(1 + i % 3, [&] {
			flush_workqueue(wq);
			returned++;
		});
	}
	// Length of the flusher queue. The walk needs wq->mutex, which may sleep, so it is done in a
	// kernel task rather than on the test's own thread.
	auto queued = [&] {
		int n = 0;
		in_kernel_task([&] {
			struct list_head *pos;
			mutex_lock(&wq->mutex);
			list_for_each(pos, &wq->flusher_queue) n++;
			mutex_unlock(&wq->mutex);
		});
		return n;
	};
	// The flusher at the front is held in first_flusher and not on the list, so fourteen flushers
	// show as 1 + 13. The fifteenth must not start earlier, or it could take one of the fourteen
	// colours.
	ASSERT_TRUE(wait_until([&] { return wq->first_flusher && queued() == 13; }));
	flushers[14].start(3, [&] {
		flush_workqueue(wq);
		returned++;
	});
	ASSERT_TRUE(wait_until([&] {
		bool listed = false;
		in_kernel_task([&] {
			mutex_lock(&wq->mutex);
			listed = !list_empty(&wq->flusher_overflow);
			mutex_unlock(&wq->mutex);
		});
		return listed;
	}));
	settle();
	EXPECT_EQ(returned.load(), 0);
	EXPECT_EQ(blocker.runs.load(), 0);
	// This one release has to end all fifteen flushes, including the one that still needs to be
	// given a colour.
	complete(&blocker.release);
	for (auto &f : flushers)
		ASSERT_TRUE(f.finish());
	EXPECT_EQ(returned.load(), 15);
	EXPECT_EQ(blocker.runs.load(), 1);
	destroy_settled(wq);
}

// The blocker keeps drain_workqueue from finishing, which holds the queue in its draining state
// while an item from outside is offered. That item must be refused with a warning and stay usable.
TEST(Workqueue, AnItemRefusedWhileTheQueueDrainsIsReleased)
{
	struct workqueue_struct *wq = alloc_workqueue("draining", 0, 0);
	ASSERT_NE(wq, nullptr);
	probe blocker(true), outsider;
	queue_work_on(1, wq, &blocker.work);
	ASSERT_TRUE(wait_until([&] { return blocker.running.load() == 1; }));
	sim_task drainer;
	drainer.start(2, [&] { drain_workqueue(wq); });
	// Queueing before the flag is set would be accepted, so the test waits for the flag and not
	// just for the drainer to start.
	ASSERT_TRUE(wait_until([&] { return (READ_ONCE(wq->flags) & __WQ_DRAINING) != 0; }));
	std::string log = captured([&] { EXPECT_FALSE(queue_work_on(1, wq, &outsider.work)); });
	EXPECT_NE(log.find("WARNING: CPU:"), std::string::npos);
	// Not left pending for good: it can be queued, flushed and cancelled again.
	EXPECT_FALSE(work_pending(&outsider.work));
	sim_task canceller;
	// Nothing is queued or running, so the cancel returns false at once. Had the refusal left the
	// item marked pending, every later attempt to queue it would fail as already queued.
	canceller.start(3, [&] { EXPECT_FALSE(cancel_work_sync(&outsider.work)); });
	EXPECT_TRUE(canceller.finish());
	complete(&blocker.release);
	ASSERT_TRUE(drainer.finish());
	EXPECT_EQ(outsider.runs.load(), 0);
	// The drain has ended and the queue takes items from outside again.
	EXPECT_TRUE(queue_work_on(1, wq, &outsider.work));
	flush_work(&outsider.work);
	EXPECT_EQ(outsider.runs.load(), 1);
	destroy_settled(wq);
}

TEST(Workqueue, CancelTakesAQueuedItemAndWaitsForARunningOne)
{
	probe blocker(true), queued;
	queue_work_on(2, system_wq, &blocker.work);
	ASSERT_TRUE(wait_until([&] { return blocker.running.load() == 1; }));
	// Behind the blocked item on an ordered queue, so it is still queued when cancelled.
	struct workqueue_struct *wq = alloc_ordered_workqueue("ordered", 0);
	ASSERT_NE(wq, nullptr);
	probe gate(true);
	queue_work(wq, &gate.work);
	queue_work(wq, &queued.work);
	ASSERT_TRUE(wait_until([&] { return gate.running.load() == 1; }));
	sim_task t;
	std::atomic<bool> cancelled{false};
	// The three cancels run in order in one task: the first takes the queued item, the second
	// finds it idle, and the third finds blocker running and sleeps until it ends. The return
	// value says whether a pending item was taken, not whether the call waited.
	t.start(1, [&] {
		EXPECT_TRUE(cancel_work_sync(&queued.work));
		EXPECT_FALSE(cancel_work_sync(&queued.work)) << "idle now";
		EXPECT_FALSE(cancel_work_sync(&blocker.work)) << "running, not pending";
		cancelled = true;
	});
	// Once queued is no longer busy the first cancel has done its work, so what still keeps
	// cancelled false is the wait for blocker.
	ASSERT_TRUE(wait_until([&] { return work_busy(&queued.work) == 0; }));
	settle();
	EXPECT_FALSE(cancelled.load()) << "waits for the running item";
	complete(&blocker.release);
	ASSERT_TRUE(t.finish());
	complete(&gate.release);
	flush_workqueue(wq);
	EXPECT_EQ(queued.runs.load(), 0);
	destroy_settled(wq);
}

// A delayed item that notes the jiffy it ran at. The time is stored before the count goes up, so a
// test that sees runs change can rely on at.
struct dprobe {
	struct delayed_work dwork;
	std::atomic<int> runs{0};
	std::atomic<unsigned long> at{0};
	dprobe() { INIT_DELAYED_WORK(&dwork, fn); }
	static void fn(struct work_struct *w)
	{
		dprobe *p = container_of(w, dprobe, dwork.work);
		p->at = jiffies;
		p->runs++;
	}
};

TEST(Workqueue, DelayedItemsRunFromTheirTimer)
{
	dprobe d, now, mod;
	unsigned long start = jiffies;
	EXPECT_TRUE(queue_delayed_work_on(2, system_wq, &d.dwork, 5));
	EXPECT_FALSE(queue_delayed_work_on(2, system_wq, &d.dwork, 5));
	EXPECT_TRUE(queue_delayed_work_on(2, system_wq, &now.dwork, 0)) << "no delay: queued at once";
	flush_work(&now.dwork.work);
	EXPECT_EQ(now.runs.load(), 1);
	// Idle: mod arms it and says it was not pending.
	EXPECT_FALSE(mod_delayed_work_on(3, system_wq, &mod.dwork, 3));
	// Moves the pending timer from 3 to 8 jiffies and returns true because it was pending. If the
	// old timer were still armed, mod would have run by the check after 4 jiffies.
	EXPECT_TRUE(mod_delayed_work_on(3, system_wq, &mod.dwork, 8));
	for (int i = 0; i < 4; i++)
		jiffy_passes();
	EXPECT_EQ(d.runs.load(), 0);
	EXPECT_EQ(mod.runs.load(), 0);
	// The bound on jiffies ends the loop if the item never runs, leaving the failure to the checks
	// below instead of hanging.
	while (d.runs.load() == 0 && jiffies - start < 20) {
		jiffy_passes();
		settle();
	}
	EXPECT_EQ(d.runs.load(), 1);
	// A lower bound only: the timer may fire late but not early.
	EXPECT_GE(d.at.load() - start, 5ul);
	while (mod.runs.load() == 0 && jiffies - start < 30) {
		jiffy_passes();
		settle();
	}
	EXPECT_EQ(mod.runs.load(), 1);
	EXPECT_GE(mod.at.load() - start, 8ul);
	// A cancelled timer never runs its item.
	EXPECT_TRUE(queue_delayed_work_on(2, system_wq, &d.dwork, 2));
	EXPECT_TRUE(cancel_delayed_work(&d.dwork));
	for (int i = 0; i < 4; i++)
		jiffy_passes();
	settle();
	EXPECT_EQ(d.runs.load(), 1);
}

// Reports its CPU through arg; the 42 shows that the function's return value is passed back to the
// caller of work_on_cpu_safe.
long on_cpu(void *arg)
{
	*static_cast<int *>(arg) = (int)raw_smp_processor_id();
	return 42;
}

TEST(Workqueue, WorkOnCpuSafeRefusesAnOfflineCpu)
{
	int where = -1;
	EXPECT_EQ(work_on_cpu_safe(2, on_cpu, &where), 42);
	EXPECT_EQ(where, 2);
	where = -1;
	// The machine has CPUs 0 to 3, so 5 is refused before the function is queued, and where keeps
	// the -1 set above.
	EXPECT_EQ(work_on_cpu_safe(5, on_cpu, &where), -ENODEV);
	EXPECT_EQ(where, -1) << "nothing queued";
}

// The pool now serving an unbound queue. Applying new attributes replaces it, so call this again
// after each change rather than keeping the pointer.
struct wq_worker_pool *pool_of(struct workqueue_struct *wq) { return wq->numa_pwq_tbl[0]->pool; }

// Pools are looked up by their attributes. Changing the mask moves a queue to a matching pool,
// making one if there is none, and a pool goes away when its last queue has left.
TEST(Workqueue, UnboundQueuesOfEqualAttributesShareAPoolAndANewMaskMovesOne)
{
	in_kernel_task([&] {
		struct workqueue_struct *a = alloc_workqueue("ua", WQ_UNBOUND, 0);
		struct workqueue_struct *b = alloc_workqueue("ub", WQ_UNBOUND, 0);
		ASSERT_NE(a, nullptr);
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(pool_of(a)->id, pool_of(b)->id);
		EXPECT_EQ(pool_of(a)->id, pool_of(system_unbound_wq)->id);

		struct workqueue_attrs *attrs = alloc_workqueue_attrs();
		cpumask_clear(&attrs->cpumask);
		cpumask_set_cpu(2, &attrs->cpumask);
		EXPECT_EQ(apply_workqueue_attrs(a, attrs), 0);
		// The id is kept rather than the pointer, because the pool is freed further down and its
		// absence is then checked by id.
		int old_id = pool_of(a)->id;
		EXPECT_NE(old_id, pool_of(b)->id);
		EXPECT_EQ(apply_workqueue_attrs(b, attrs), 0);
		EXPECT_EQ(pool_of(b)->id, old_id) << "equal attributes again";

		probe p;
		queue_work(a, &p.work);
		flush_work(&p.work);
		EXPECT_EQ(p.cpu.load(), 2);

		// Both move on: the pool of CPU 2 loses its last pool_workqueue and goes.
		cpumask_clear(&attrs->cpumask);
		cpumask_set_cpu(3, &attrs->cpumask);
		EXPECT_EQ(apply_workqueue_attrs(a, attrs), 0);
		EXPECT_EQ(apply_workqueue_attrs(b, attrs), 0);
		// The old pool is released by queued work after the apply calls return, so the test has to
		// wait for it. wq_pool_mutex guards the id lookup.
		ASSERT_TRUE(wait_until([&] {
			mutex_lock(&wq_pool_mutex);
			bool gone = !idr_find(&worker_pool_idr, (unsigned long)old_id);
			mutex_unlock(&wq_pool_mutex);
			return gone;
		}));
		queue_work(a, &p.work);
		flush_work(&p.work);
		EXPECT_EQ(p.cpu.load(), 3);

		// Per-CPU queues have no attributes to apply.
		std::string log = captured([&] { EXPECT_EQ(apply_workqueue_attrs(system_wq, attrs), -EINVAL); });
		free_workqueue_attrs(attrs);
		destroy_settled(a);
		destroy_settled(b);
	});
}

TEST(Workqueue, SettingsFilesCheckWhatIsWritten)
{
	in_kernel_task([&] {
		struct workqueue_struct *wq = alloc_workqueue("files", WQ_UNBOUND, 0);
		ASSERT_NE(wq, nullptr);
		char buf[4096];
		// A good write returns the number of bytes taken, 3 for both "19\n" and "-20". A refused
		// one leaves the value as it was, so after "x" the nice is still -20 from the case before.
		struct Case {
			const char *text;
			ssize_t ret;
			int nice;
		} nices[] = {
			{"20", -EINVAL, 0}, {"-21", -EINVAL, 0}, {"19\n", 3, 19}, {"-20", 3, -20}, {"x", -EINVAL, -20},
		};
		for (const Case &c : nices) {
			EXPECT_EQ(wq_sysfs_nice_store(wq, c.text, strlen(c.text)), c.ret) << c.text;
			EXPECT_EQ(wq->unbound_attrs->nice, c.nice) << c.text;
		}
		ASSERT_GT(wq_sysfs_nice_show(wq, buf), 0);
		EXPECT_STREQ(buf, "-20\n");
		// The setting has to reach the worker thread as well as the stored attributes.
		EXPECT_EQ(task_nice(list_first_entry(&pool_of(wq)->workers, struct wq_worker, node)->task), -20);
		EXPECT_EQ(wq_sysfs_max_active_store(wq, "0", 1), -EINVAL);
		EXPECT_EQ(wq_sysfs_max_active_store(wq, "7", 1), 1);
		wq_sysfs_max_active_show(wq, buf);
		EXPECT_STREQ(buf, "7\n");
		wq_sysfs_per_cpu_show(wq, buf);
		EXPECT_STREQ(buf, "0\n");
		// The bus's mask: nothing possible is refused, the current one changes nothing.
		wq_unbound_cpumask_show(buf);
		std::string saved = buf;
		EXPECT_EQ(wq_unbound_cpumask_store("0\n", 2), -EINVAL);
		EXPECT_EQ(wq_unbound_cpumask_store("f0\n", 3), -EINVAL) << "CPUs 4 to 7 are not possible";
		EXPECT_EQ(wq_unbound_cpumask_store(saved.c_str(), saved.size()), (ssize_t)saved.size());
		// Leaves CPUs 0 and 1 for unbound work. The queue's own mask, written next, is CPU 2, so
		// the two don't overlap and the pool falls back to both allowed CPUs, hence the weight of
		// 2.
		EXPECT_EQ(wq_unbound_cpumask_store("3\n", 2), 2);
		// A mask with no CPU in common with the unbound ones: the pool takes them all, the
		// file still shows what was written.
		EXPECT_EQ(wq_sysfs_cpumask_store(wq, "4\n", 2), 2);
		wq_sysfs_cpumask_show(wq, buf);
		EXPECT_STREQ(buf, "4\n");
		EXPECT_TRUE(cpumask_equal(&pool_of(wq)->attrs->cpumask, &wq_unbound_cpumask));
		EXPECT_EQ(cpumask_weight(&pool_of(wq)->attrs->cpumask), 2u);
		// The mask applies to all unbound queues, so it has to be put back for the tests that
		// follow.
		EXPECT_EQ(wq_unbound_cpumask_store(saved.c_str(), saved.size()), (ssize_t)saved.size());
		char want[32];
		snprintf(want, sizeof(want), "0:%d\n", pool_of(wq)->id);
		wq_sysfs_pool_ids_show(wq, buf);
		EXPECT_STREQ(buf, want);
		destroy_settled(wq);
	});
}

TEST(Workqueue, FreezableQueuesStayBusyUntilTheirActiveItemsEnd)
{
	probe running(true), later;
	EXPECT_TRUE(queue_work_on(1, system_freezable_wq, &running.work));
	ASSERT_TRUE(wait_until([&] { return running.running.load() == 1; }));
	freeze_workqueues_begin();
	EXPECT_TRUE(freeze_workqueues_busy());
	// Queueing still succeeds while frozen; the item is held back and starts after the thaw.
	EXPECT_TRUE(queue_work_on(1, system_freezable_wq, &later.work));
	complete(&running.release);
	// The queue counts as busy until the worker has finished with the active item, a moment after
	// its function ends, so this is waited for and not checked once.
	ASSERT_TRUE(wait_until([] { return !freeze_workqueues_busy(); }));
	settle();
	EXPECT_EQ(later.runs.load(), 0) << "nothing starts while frozen";
	thaw_workqueues();
	flush_work(&later.work);
	EXPECT_EQ(later.runs.load(), 1);
}

} // namespace

namespace {

std::atomic<bool> fail_workers;
std::atomic<int> worker_allocs;
// Allocation hook: returning true makes the allocation fail. Requests are recognised as worker
// records by size alone, and they are counted whether or not they fail, so worker_allocs gives the
// number of attempts to make a worker.
bool fail_worker_records(size_t size)
{
	if (size != sizeof(struct wq_worker))
		return false;
	worker_allocs++;
	return fail_workers.load();
}

// Notes who ran the item and when. by_rescuer is stored before at, so once at is non-zero both can
// be read; zero stands for not run yet.
struct rescued {
	struct work_struct work;
	struct completion release;
	bool block = false;
	std::atomic<bool> by_rescuer{false};
	std::atomic<unsigned long> at{0};
	explicit rescued(bool blocks = false) : block(blocks)
	{
		INIT_WORK(&work, fn);
		init_completion(&release);
	}
	static void fn(struct work_struct *w)
	{
		rescued *r = container_of(w, rescued, work);
		r->by_rescuer = current_is_workqueue_rescuer();
		r->at = jiffies;
		if (r->block)
			wait_for_completion(&r->release);
	}
};

// Jiffies pass one by one until t after t0; then what they woke gets time to run.
void pass_until(unsigned long t0, unsigned long t)
{
	while (jiffies - t0 < t)
		jiffy_passes();
	settle();
}

// No worker can be made: 2 jiffies later the rescuer runs the queue's items, the mayday is
// sent again every 25 jiffies while the pool stays stuck, and the pool tries to make a
// worker again every 250 jiffies.
TEST(Workqueue, WhenNoWorkerCanBeMadeTheRescuerStepsIn)
{
	struct workqueue_struct *wq = alloc_workqueue("rescued", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
	ASSERT_NE(wq, nullptr);
	ASSERT_NE(wq->rescuer, nullptr);
	struct workqueue_attrs *attrs = alloc_workqueue_attrs();
	cpumask_clear(&attrs->cpumask);
	cpumask_set_cpu(1, &attrs->cpumask);
	// The mask of CPU 1 together with nice 5 matches no other queue here, so this queue gets a
	// pool of its own with a single worker.
	attrs->nice = 5;
	in_kernel_task([&] { EXPECT_EQ(apply_workqueue_attrs(wq, attrs), 0); });
	free_workqueue_attrs(attrs);
	struct pool_workqueue *pwq = wq->numa_pwq_tbl[0];
	struct wq_worker_pool *pool = pwq->pool;
	ASSERT_EQ(pool->nr_workers, 1);

	host_heap_fail = fail_worker_records;
	fail_workers = true;
	worker_allocs = 0;
	rescued a(true), b;
	unsigned long t0 = jiffies;
	queue_work(wq, &a.work);
	// The pool's only worker has to make a spare before it takes an item. That attempt fails, and
	// the worker stays stuck in it while a waits.
	ASSERT_TRUE(wait_until([] { return worker_allocs.load() == 1; }));
	settle();
	pass_until(t0, 1);
	EXPECT_EQ(a.at.load(), 0ul) << "one jiffy: no mayday yet";
	pass_until(t0, 2);
	ASSERT_TRUE(wait_until([&] { return a.at.load() != 0; }));
	EXPECT_TRUE(a.by_rescuer.load());
	EXPECT_EQ(a.at.load() - t0, 2ul);

	// The rescuer is held up by a: b waits, and the mayday comes again 25 jiffies on.
	queue_work(wq, &b.work);
	// The first mayday came at jiffy 2, so the next is due at 27: none is listed at 26 and one is
	// at 28. It stays listed because the rescuer is still blocked in a.
	pass_until(t0, 26);
	EXPECT_TRUE(list_empty(&pwq->mayday_node));
	pass_until(t0, 28);
	EXPECT_FALSE(list_empty(&pwq->mayday_node));

	EXPECT_EQ(worker_allocs.load(), 1);
	pass_until(t0, 249);
	EXPECT_EQ(worker_allocs.load(), 1) << "the cool-down is 250 jiffies";
	// The second attempt is due at 250; the extra jiffies leave room for the timer firing late.
	pass_until(t0, 262);
	EXPECT_EQ(worker_allocs.load(), 2);
	fail_workers = false;
	// The third attempt comes 250 jiffies after the second, so by 512 at the latest, and is
	// allowed to succeed. The hook stays in place until then so that this attempt is counted too.
	pass_until(t0, 520);
	host_heap_fail = nullptr;
	EXPECT_EQ(worker_allocs.load(), 3);
	ASSERT_TRUE(wait_until([&] { return b.at.load() != 0; }));
	EXPECT_FALSE(b.by_rescuer.load()) << "the new worker took it";
	complete(&a.release);
	destroy_settled(wq);
}

} // namespace

// Declared outside the unnamed namespace so that these names refer to the kernel's own event
// objects.
extern "C" struct trace_event_call event_workqueue_queue_work, event_workqueue_activate_work,
	event_workqueue_execute_start, event_workqueue_execute_end;

namespace {

// What user space reads from the events' format files.
TEST(Workqueue, TraceEventFormats)
{
	struct Case {
		struct trace_event_call *event;
		const char *fmt;
	} cases[] = {
		{&event_workqueue_queue_work, "\"work struct=%p function=%ps workqueue=%p req_cpu=%u cpu=%u\", REC->work, "
					      "REC->function, REC->workqueue, REC->req_cpu, REC->cpu"},
		{&event_workqueue_activate_work, "\"work struct %p\", REC->work"},
		{&event_workqueue_execute_start, "\"work struct %p: function %ps\", REC->work, REC->function"},
		{&event_workqueue_execute_end, "\"work struct %p\", REC->work"},
	};
	for (const Case &c : cases)
		EXPECT_STREQ(c.event->print_fmt, c.fmt);
}

} // namespace

namespace {

// An item that puts itself back on its queue: runs 1 and 2 queue it again, run 3 doesn't, so the
// chain ends by itself.
struct chained {
	struct work_struct work;
	struct workqueue_struct *wq;
	std::atomic<int> runs{0};
	static void fn(struct work_struct *w)
	{
		chained *c = container_of(w, chained, work);
		// Items of a draining queue may queue more on it: the drain waits for them too.
		if (++c->runs < 3)
			queue_work(c->wq, w);
	}
};

// Unlike an item offered from outside, one queued by an item of the draining queue is accepted.
// The drain must therefore flush until the chain has ended, without a warning and without
// complaining that it isn't complete.
TEST(Workqueue, DrainWaitsForItemsThatQueueThemselvesAgain)
{
	chained c;
	INIT_WORK(&c.work, chained::fn);
	c.wq = alloc_workqueue("chain", 0, 0);
	ASSERT_NE(c.wq, nullptr);
	std::string log = captured([&] {
		in_kernel_task([&] {
			queue_work_on(2, c.wq, &c.work);
			drain_workqueue(c.wq);
			EXPECT_EQ(c.runs.load(), 3);
			EXPECT_FALSE(work_pending(&c.work));
			destroy_settled(c.wq);
		});
	});
	EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
	EXPECT_EQ(log.find("isn't complete"), std::string::npos) << log;
}

// The first canceller takes the pending item and then waits for the running instance. The second
// finds a cancel in progress, sleeps until it is over, and returns false because nothing is left
// to take.
TEST(Workqueue, ASecondCancellerWaitsForTheFirst)
{
	probe p(true);
	queue_work_on(3, system_wq, &p.work);
	ASSERT_TRUE(wait_until([&] { return p.running.load() == 1; }));
	// Queued again behind itself, so that the first canceller takes a pending item.
	queue_work_on(3, system_wq, &p.work);
	std::atomic<int> done{0};
	sim_task first, second;
	first.start(1, [&] {
		EXPECT_TRUE(cancel_work_sync(&p.work));
		done++;
	});
	ASSERT_TRUE(wait_until([&] { return wq_work_is_canceling(&p.work); }));
	second.start(2, [&] {
		EXPECT_FALSE(cancel_work_sync(&p.work));
		done++;
	});
	// Seeing the second task asleep proves it is really waiting, so the check that neither has
	// returned means something.
	ASSERT_TRUE(wait_until([&] { return second.task()->state == TASK_UNINTERRUPTIBLE; }));
	settle();
	EXPECT_EQ(done.load(), 0);
	// One complete is enough: the second run was taken off the queue, so only the running instance
	// waits on release.
	complete(&p.release);
	ASSERT_TRUE(first.finish());
	ASSERT_TRUE(second.finish());
	EXPECT_EQ(p.runs.load(), 1) << "the queued run was cancelled";
}

} // namespace
