// Rt-mutexes with real tasks on the host's simulated machine: priority inheritance along
// chains, its end at unlock and at a timeout, deadlock detection, the depth limit, the
// try-lock's context rule and the owner word while a lock is handed over.
#include "sleepers.h"

#include <string>
#include <vector>

#include "../../../lib/tests/console_text.h"

#include <ombri/bottom_half.h>
#include <ombri/completion.h>
#include <ombri/errno.h>
#include <ombri/hardirq.h>
#include <ombri/interrupt.h>
#include <ombri/pid.h>
#include <ombri/rtmutex.h>
#include <ombri/softirq.h>

#include "../lock_order.h"
#include "../rtmutex_internal.h"

extern "C" int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);

namespace {

using namespace rtmutex_internal;

constexpr int kNormalPrio = 120;
constexpr int kFifo50Prio = 49; // 99 - 50

void become_fifo(int prio)
{
	struct sched_param p = {.sched_priority = prio};
	ASSERT_EQ(sched_setscheduler_nocheck(current, SCHED_FIFO, &p), 0);
}

std::string captured(std::function<void()> fn)
{
	testing::internal::CaptureStderr();
	fn();
	return console_text::without_prefixes(testing::internal::GetCapturedStderr());
}

size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
		n++;
	return n;
}

unsigned long owner_word(struct rt_mutex *lock) { return (unsigned long)__atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE); }

// Every case: no lock taken out of the written-down order, no warning it did not expect.
class RtMutex : public testing::Test {
protected:
	void SetUp() override
	{
		violations = lock_order_violations;
		warns = atomic_read(&warn_count);
	}
	void TearDown() override
	{
		EXPECT_EQ(lock_order_violations, violations);
		EXPECT_EQ(atomic_read(&warn_count), warns + expected_warns);
	}
	unsigned long violations = 0;
	int warns = 0;
	int expected_warns = 0;
};

// An owner of normal policy that holds the lock until told to let go.
struct holder {
	sim_task t;
	struct completion go;
	std::atomic<bool> holding{false};
	std::atomic<int> prio_after{-1};
	holder(struct rt_mutex *lock, unsigned int cpu)
	{
		init_completion(&go);
		t.start(cpu, [this, lock] {
			rt_mutex_lock(lock);
			holding = true;
			wait_for_completion(&go);
			rt_mutex_unlock(lock);
			prio_after = current->prio;
		});
		EXPECT_TRUE(wait_until([&] { return holding.load(); }));
	}
	struct task_struct *task() { return t.task(); }
};

TEST_F(RtMutex, WaiterBoostsOwnerUntilUnlock)
{
	DEFINE_RT_MUTEX(lock);
	holder owner(&lock, 1);
	EXPECT_EQ(owner.task()->prio, kNormalPrio);
	EXPECT_EQ(owner_word(&lock), (unsigned long)owner.task());

	std::atomic<bool> got{false};
	sim_task waiter;
	waiter.start(2, [&] {
		become_fifo(50);
		rt_mutex_lock(&lock);
		got = true;
		rt_mutex_unlock(&lock);
	});
	ASSERT_TRUE(wait_until([&] { return owner.task()->prio == kFifo50Prio; }));
	EXPECT_EQ(owner.task()->pi_top_task, waiter.task());
	EXPECT_EQ(owner_word(&lock), (unsigned long)owner.task() | RT_MUTEX_HAS_WAITERS);
	settle();
	EXPECT_FALSE(got.load());

	complete(&owner.go);
	ASSERT_TRUE(owner.t.finish());
	EXPECT_EQ(owner.prio_after.load(), kNormalPrio);
	EXPECT_EQ(owner.task()->pi_top_task, nullptr);
	ASSERT_TRUE(waiter.finish());
	EXPECT_TRUE(got.load());
	EXPECT_EQ(owner_word(&lock), 0UL);
}

TEST_F(RtMutex, BoostEndsWhenTimedWaiterTimesOut)
{
	DEFINE_RT_MUTEX(lock);
	holder owner(&lock, 1);
	std::atomic<int> ret{1};
	sim_task waiter;
	waiter.start(2, [&] {
		become_fifo(50);
		// Already due: the first tick on its CPU ends the wait.
		struct hrtimer_sleeper to;
		hrtimer_init_sleeper(&to, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		hrtimer_set_expires(&to.timer, 1);
		ret = rt_mutex_timed_lock(&lock, &to);
	});
	ASSERT_TRUE(wait_until([&] { return owner.task()->prio == kFifo50Prio; }));
	ASSERT_TRUE(waiter.finish_ticking());
	EXPECT_EQ(ret.load(), -ETIMEDOUT);
	EXPECT_EQ(owner.task()->prio, kNormalPrio);
	EXPECT_EQ(owner.task()->pi_top_task, nullptr);
	// Still the owner's, and nobody waits any more.
	EXPECT_EQ(owner_word(&lock), (unsigned long)owner.task());
	complete(&owner.go);
	ASSERT_TRUE(owner.t.finish());
	EXPECT_EQ(owner_word(&lock), 0UL);
}

TEST_F(RtMutex, ChainBoostsTheLastOwner)
{
	// A (FIFO 50) waits on L1 held by B, which waits on L2 held by C.
	DEFINE_RT_MUTEX(l1);
	DEFINE_RT_MUTEX(l2);
	holder c(&l2, 1);
	struct completion b_go;
	init_completion(&b_go);
	std::atomic<bool> b_holds{false};
	sim_task b;
	b.start(2, [&] {
		rt_mutex_lock(&l1);
		b_holds = true;
		rt_mutex_lock(&l2);
		wait_for_completion(&b_go);
		rt_mutex_unlock(&l2);
		rt_mutex_unlock(&l1);
	});
	ASSERT_TRUE(wait_until([&] { return b_holds.load() && b.task()->pi_blocked_on; }));
	sim_task a;
	a.start(3, [&] {
		become_fifo(50);
		rt_mutex_lock(&l1);
		rt_mutex_unlock(&l1);
	});
	ASSERT_TRUE(wait_until([&] { return c.task()->prio == kFifo50Prio; }));
	EXPECT_EQ(b.task()->prio, kFifo50Prio);
	EXPECT_EQ(c.task()->pi_top_task, b.task());
	EXPECT_EQ(b.task()->pi_top_task, a.task());

	// C lets go: B runs on at A's priority until it releases L1.
	complete(&c.go);
	ASSERT_TRUE(c.t.finish());
	EXPECT_EQ(c.prio_after.load(), kNormalPrio);
	ASSERT_TRUE(wait_until([&] { return rt_mutex_owner(&l2) == b.task(); }));
	EXPECT_EQ(b.task()->prio, kFifo50Prio);
	complete(&b_go);
	ASSERT_TRUE(b.finish());
	ASSERT_TRUE(a.finish());
	EXPECT_EQ(b.task()->prio, kNormalPrio);
	EXPECT_EQ(owner_word(&l1), 0UL);
	EXPECT_EQ(owner_word(&l2), 0UL);
}

TEST_F(RtMutex, CycleInFullModeIsRefusedAndChangesNothing)
{
	// X holds L1; Y holds L2 and waits for L1; X asking for L2 closes the cycle.
	DEFINE_RT_MUTEX(l1);
	DEFINE_RT_MUTEX(l2);
	holder x_hold(&l1, 1);
	struct task_struct *x = x_hold.task();
	struct completion y_go;
	init_completion(&y_go);
	std::atomic<bool> y_holds{false};
	sim_task y;
	y.start(2, [&] {
		rt_mutex_lock(&l2);
		y_holds = true;
		rt_mutex_lock(&l1);
		rt_mutex_unlock(&l1);
		wait_for_completion(&y_go);
		rt_mutex_unlock(&l2);
	});
	ASSERT_TRUE(wait_until([&] { return y_holds.load() && y.task()->pi_blocked_on; }));
	unsigned long l1_before = owner_word(&l1), l2_before = owner_word(&l2);
	EXPECT_EQ(l2_before, (unsigned long)y.task());

	std::atomic<int> ret{1};
	sim_task asker;
	asker.start(3, [&] {
		struct rt_mutex_waiter w;
		rt_mutex_init_waiter(&w);
		// On X's behalf, as the PI futexes block an owner's peer.
		ret = rt_mutex_enqueue_proxy_waiter(&l2, &w, x);
	});
	ASSERT_TRUE(asker.finish());
	EXPECT_EQ(ret.load(), -EDEADLK);
	EXPECT_EQ(owner_word(&l1), l1_before);
	EXPECT_EQ(owner_word(&l2), l2_before);
	EXPECT_EQ(rt_mutex_top_waiter_task(&l2), nullptr);
	EXPECT_EQ(rt_mutex_top_waiter_task(&l1), y.task());
	EXPECT_EQ(x->pi_blocked_on, nullptr);

	complete(&x_hold.go);
	ASSERT_TRUE(x_hold.t.finish());
	complete(&y_go);
	ASSERT_TRUE(y.finish());
	EXPECT_EQ(owner_word(&l1), 0UL);
	EXPECT_EQ(owner_word(&l2), 0UL);
}

// A chain of owners built by hand: a real task owns lock 0 and stands blocked on lock 1;
// records of tasks that never run own the rest, each blocked on the next lock, all of one
// priority. A waiter joining lock 0 in full mode walks the whole chain to detect a cycle,
// one step per lock after the first.
struct long_chain {
	std::vector<struct rt_mutex> locks;
	std::vector<struct rt_mutex_waiter> waiters;
	std::vector<struct task_struct *> fakes;
	struct task_struct *first;

	long_chain(struct task_struct *owner0, size_t n) : locks(n), waiters(n), fakes(n, nullptr), first(owner0)
	{
		for (auto &l : locks)
			__rt_mutex_init(&l, "chain", nullptr);
		fakes[0] = owner0;
		for (size_t i = 1; i < n; i++) {
			auto *t = (struct task_struct *)calloc(1, sizeof(struct task_struct));
			t->usage = 1;
			raw_spin_lock_init(&t->pi_lock);
			rt_mutex_init_task(t);
			t->prio = t->normal_prio = owner0->prio;
			memcpy(t->comm, "chain", 6);
			fakes[i] = t;
			locks[i].owner = t;
		}
		// Task i waits on lock i + 1; its record is the top waiter there.
		for (size_t i = 0; i + 1 < n; i++) {
			struct rt_mutex_waiter *w = &waiters[i];
			rt_mutex_init_waiter(w);
			w->task = fakes[i];
			w->lock = &locks[i + 1];
			w->prio = owner0->prio;
			enqueue(&locks[i + 1], w);
			pi_enqueue(fakes[i + 1], w);
			locks[i + 1].owner = (struct task_struct *)((unsigned long)fakes[i + 1] | RT_MUTEX_HAS_WAITERS);
			if (i)
				fakes[i]->pi_blocked_on = w;
		}
		raw_spin_lock_irq(&owner0->pi_lock);
		owner0->pi_blocked_on = &waiters[0];
		raw_spin_unlock_irq(&owner0->pi_lock);
	}
	~long_chain()
	{
		raw_spin_lock_irq(&first->pi_lock);
		first->pi_blocked_on = nullptr;
		raw_spin_unlock_irq(&first->pi_lock);
		for (size_t i = 1; i < fakes.size(); i++)
			free(fakes[i]);
	}
};

TEST_F(RtMutex, ChainLongerThanTheLockDepthIsADeadlock)
{
	ASSERT_EQ(max_lock_depth, 1024);
	struct case_ {
		size_t owners;
		int want;
		size_t lines;
	} cases[] = {
		{1025, 0, 0},       // 1024 steps: the last one allowed
		{1026, -EDEADLK, 1}, // one more
		{1100, -EDEADLK, 0}, // printed once for one limit
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.owners);
		DEFINE_RT_MUTEX(lock0);
		holder owner0(&lock0, 1);
		std::atomic<int> ret{1};
		std::atomic<pid_t> asker_pid{0};
		std::string log;
		{
			long_chain chain(owner0.task(), c.owners);
			// Lock 0 stands for the chain's first lock.
			chain.locks[0].owner = lock0.owner;
			log = captured([&] {
				sim_task asker;
				asker.start(2, [&] {
					asker_pid = task_pid_nr(current);
					struct rt_mutex_waiter w;
					rt_mutex_init_waiter(&w);
					ret = rt_mutex_enqueue_proxy_waiter(&lock0, &w, current);
					if (!ret)
						EXPECT_TRUE(rt_mutex_finish_proxy_wait(&lock0, &w));
				});
				ASSERT_TRUE(asker.finish());
			});
		}
		EXPECT_EQ(ret.load(), c.want);
		std::string line = "Maximum lock depth 1024 reached task: sim/2 (" + std::to_string(asker_pid.load()) + ")";
		EXPECT_EQ(count_of(log, line), c.lines) << log;
		EXPECT_EQ(count_of(log, "Maximum lock depth"), c.lines) << log;
		EXPECT_EQ(owner0.task()->prio, kNormalPrio);
		EXPECT_EQ(rt_mutex_top_waiter_task(&lock0), nullptr);
		complete(&owner0.go);
		ASSERT_TRUE(owner0.t.finish());
	}
}

struct rt_mutex softirq_lock = __RT_MUTEX_INITIALIZER(softirq_lock);
std::atomic<int> softirq_result{-1};
std::atomic<int> softirq_runs{0};
void trylock_softirq(struct softirq_action *)
{
	softirq_result = rt_mutex_trylock(&softirq_lock);
	softirq_runs++;
}

TEST_F(RtMutex, TrylockInSoftirqWarnsAndFails)
{
	softirq_init();
	open_softirq(NET_RX_SOFTIRQ, trylock_softirq);
	expected_warns = 1;
	std::string log = captured([&] {
		sim_task t;
		t.start(2, [] {
			local_irq_disable();
			irq_enter();
			raise_softirq(NET_RX_SOFTIRQ);
			irq_exit();
			local_irq_enable();
		});
		ASSERT_TRUE(t.finish());
		ASSERT_TRUE(wait_until([] { return softirq_runs.load() == 1; }));
	});
	EXPECT_EQ(softirq_result.load(), 0);
	EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
	EXPECT_EQ(owner_word(&softirq_lock), 0UL);

	// In a task it takes the free lock, and fails on a held one without sleeping.
	sim_task t;
	t.start(1, [] {
		EXPECT_EQ(rt_mutex_trylock(&softirq_lock), 1);
		EXPECT_EQ(rt_mutex_owner(&softirq_lock), current);
	});
	ASSERT_TRUE(t.finish());
	sim_task u;
	u.start(2, [] { EXPECT_EQ(rt_mutex_trylock(&softirq_lock), 0); });
	ASSERT_TRUE(u.finish());
	softirq_lock.owner = nullptr;
}

TEST_F(RtMutex, HandedOverLockShowsOnlyTheWaitersBitUntilTheWaiterRuns)
{
	DEFINE_RT_MUTEX(lock);
	holder owner(&lock, 1);
	std::atomic<bool> got{false};
	// A waiter on a CPU that the test then keeps busy with a task of higher priority, so
	// that the woken waiter cannot run to take the lock.
	struct completion hog_go;
	init_completion(&hog_go);
	std::atomic<bool> hog_on{false}, hog_stop{false};
	sim_task waiter;
	waiter.start(2, [&] {
		rt_mutex_lock(&lock);
		got = true;
		rt_mutex_unlock(&lock);
	});
	ASSERT_TRUE(wait_until([&] { return rt_mutex_top_waiter_task(&lock) == waiter.task(); }));
	sim_task hog;
	hog.start(2, [&] {
		become_fifo(60);
		hog_on = true;
		while (!hog_stop.load())
			cpu_relax();
	});
	ASSERT_TRUE(wait_until([&] { return hog_on.load(); }));
	complete(&owner.go);
	ASSERT_TRUE(owner.t.finish());
	settle();
	EXPECT_FALSE(got.load());
	EXPECT_EQ(owner_word(&lock), RT_MUTEX_HAS_WAITERS);
	EXPECT_EQ(rt_mutex_owner(&lock), nullptr);
	hog_stop = true;
	ASSERT_TRUE(hog.finish());
	ASSERT_TRUE(waiter.finish());
	EXPECT_TRUE(got.load());
	EXPECT_EQ(owner_word(&lock), 0UL);
}

TEST_F(RtMutex, PriorityChangeOfABlockedTaskTravelsTheChain)
{
	DEFINE_RT_MUTEX(lock);
	holder owner(&lock, 1);
	sim_task waiter;
	waiter.start(2, [&] {
		rt_mutex_lock(&lock);
		rt_mutex_unlock(&lock);
	});
	ASSERT_TRUE(wait_until([&] { return rt_mutex_top_waiter_task(&lock) == waiter.task(); }));
	EXPECT_EQ(owner.task()->prio, kNormalPrio);
	// The waiter is raised while it sleeps: the owner follows.
	struct sched_param p = {.sched_priority = 50};
	ASSERT_EQ(sched_setscheduler_nocheck(waiter.task(), SCHED_FIFO, &p), 0);
	ASSERT_TRUE(wait_until([&] { return owner.task()->prio == kFifo50Prio; }));
	p.sched_priority = 0;
	ASSERT_EQ(sched_setscheduler_nocheck(waiter.task(), SCHED_NORMAL, &p), 0);
	ASSERT_TRUE(wait_until([&] { return owner.task()->prio == kNormalPrio; }));
	complete(&owner.go);
	ASSERT_TRUE(owner.t.finish());
	ASSERT_TRUE(waiter.finish());
}

TEST_F(RtMutex, PriorityChangeUnderPiLockKeepsInterruptsOff)
{
	// The chain walk and every boost call the scheduler with pi_lock held and interrupts
	// off; an interrupt taken there could wake a task whose pi_lock we hold.
	DEFINE_RT_MUTEX(lock);
	holder owner(&lock, 1);
	std::atomic<bool> off_after{false};
	sim_task booster;
	booster.start(2, [&] {
		become_fifo(50);
		struct task_struct *p = owner.task();
		raw_spin_lock_irq(&p->pi_lock);
		rt_mutex_setprio(p, current);
		off_after = irqs_disabled();
		rt_mutex_setprio(p, nullptr);
		off_after = off_after && irqs_disabled();
		raw_spin_unlock_irq(&p->pi_lock);
	});
	ASSERT_TRUE(booster.finish());
	EXPECT_TRUE(off_after.load());
	EXPECT_EQ(owner.task()->prio, kNormalPrio);
	complete(&owner.go);
	ASSERT_TRUE(owner.t.finish());
}

TEST_F(RtMutex, LockOrderCheckCatchesAnInvertedNesting)
{
	// A bucket lock taken under a wait_lock is what the check exists to catch.
	expected_warns = 1;
	unsigned long before = lock_order_violations;
	std::string log = captured([] {
		lock_order_acquire(LOCK_CLASS_WAIT_LOCK);
		lock_order_acquire(LOCK_CLASS_BUCKET);
		lock_order_release(LOCK_CLASS_BUCKET);
		lock_order_release(LOCK_CLASS_WAIT_LOCK);
		// The written order, and two buckets, pass.
		lock_order_acquire(LOCK_CLASS_BUCKET);
		lock_order_acquire_nested(LOCK_CLASS_BUCKET);
		lock_order_acquire(LOCK_CLASS_WAIT_LOCK);
		lock_order_acquire(LOCK_CLASS_PI_LOCK);
		lock_order_acquire(LOCK_CLASS_RQ);
		for (auto c : {LOCK_CLASS_RQ, LOCK_CLASS_PI_LOCK, LOCK_CLASS_WAIT_LOCK, LOCK_CLASS_BUCKET, LOCK_CLASS_BUCKET})
			lock_order_release(c);
	});
	EXPECT_EQ(lock_order_violations, before + 1);
	EXPECT_NE(log.find("lock order: futex bucket lock taken while holding a rt-mutex wait_lock"), std::string::npos)
		<< log;
	violations = lock_order_violations;
}

} // namespace
