// One CPU's side of tree RCU, without the scheduler: where a reader preempted inside its
// section is queued on its leaf, the dynticks counters through idle and nested interrupts,
// when a CPU with callbacks asks for its tick back, and the callback batches with their
// limits, kfree_call_rcu and an empty rcu_barrier.
#include "../../../mm/tests/page_alloc_fixture.h"

#include <vector>

#include "../rcu.h"
#include "../rcu_segcblist.h"
#include "../tree.h"

#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/list.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/slab.h>

#include <asm/thread_info.h>

namespace {

class TreeCpu : public page_alloc_test::slab_boot {
protected:
	void SetUp() override
	{
		slab_boot::SetUp();
		static bool ready;
		if (!ready) {
			ready = true;
			set_cpu_online(0, true);
			rcu_init();
		}
		rdp = this_cpu_ptr(&rcu_data);
		rnp = rdp->mynode;
		ASSERT_NE(rnp, nullptr);
	}
	void TearDown() override
	{
		EXPECT_TRUE(rcu_segcblist_empty(&rdp->cblist)) << "a test left callbacks behind";
		slab_boot::TearDown();
	}
	// Numbers every queued callback and declares its grace period over.
	void all_done()
	{
		unsigned long flags;
		local_irq_save(flags);
		(void)rcu_segcblist_accelerate(&rdp->cblist, rcu_seq_snap(&rcu_state.gp_seq));
		rcu_segcblist_advance(&rdp->cblist, rcu_state.gp_seq + 0x100);
		local_irq_restore(flags);
	}
	// One batch, from a task that is asked to reschedule (so the limit holds).
	void batch()
	{
		set_ti_thread_flag(&current->thread_info, TIF_NEED_RESCHED);
		rcu_invoke_batch(rdp);
		clear_ti_thread_flag(&current->thread_info, TIF_NEED_RESCHED);
	}
	struct rcu_cpu_data *rdp = nullptr;
	struct rcu_node *rnp = nullptr;
};

// The (G, E, g, e) table: G and E say whether tasks already block the normal and the
// expedited grace period on the leaf, g and e whether either waits on this CPU.
TEST_F(TreeCpu, PreemptedReaderIsQueuedWhereTheLeafStateSays)
{
	enum where { HEAD, TAIL, AFTER_EXP, AFTER_GP };
	const struct {
		bool G, E, g, e;
		where w;
	} cases[] = {
		{0, 0, 0, 0, HEAD},      {0, 1, 0, 0, HEAD},      {0, 1, 1, 0, HEAD},     {1, 0, 0, 0, HEAD},
		{1, 1, 0, 0, HEAD},      {0, 0, 0, 1, TAIL},      {0, 0, 1, 0, TAIL},     {0, 0, 1, 1, TAIL},
		{1, 0, 0, 1, TAIL},      {1, 0, 1, 1, TAIL},      {1, 1, 1, 1, TAIL},     {0, 1, 0, 1, AFTER_EXP},
		{0, 1, 1, 1, AFTER_EXP}, {1, 1, 0, 1, AFTER_EXP}, {1, 0, 1, 0, AFTER_GP}, {1, 1, 1, 0, AFTER_GP},
	};
	struct task_struct *t = current;
	for (const auto &c : cases) {
		// Already queued: an earlier reader at the head, the normal grace period's first
		// blocker, the expedited one's, and a last one, so every place shows.
		struct list_head early, gp_first, exp_first, last;
		unsigned long flags;
		raw_spin_lock_irqsave(&rnp->lock, flags);
		unsigned long saved_gp_seq = rnp->gp_seq, saved_completed = rnp->completedqs;
		list_add_tail(&early, &rnp->blkd_tasks);
		list_add_tail(&gp_first, &rnp->blkd_tasks);
		list_add_tail(&exp_first, &rnp->blkd_tasks);
		list_add_tail(&last, &rnp->blkd_tasks);
		rnp->gp_tasks = c.G ? &gp_first : nullptr;
		rnp->exp_tasks = c.E ? &exp_first : nullptr;
		rnp->qsmask = c.g ? rdp->grpmask : 0;
		rnp->exp_qsmask = c.e ? rdp->grpmask : 0;
		// A grace period runs that this leaf has not completed.
		rnp->gp_seq = saved_gp_seq | 1;
		rnp->completedqs = saved_gp_seq;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);

		t->rcu_read_lock_nesting = 1;
		local_irq_disable();
		rcu_note_context_switch(true);
		local_irq_enable();

		raw_spin_lock_irqsave(&rnp->lock, flags);
		struct list_head *prev = t->rcu_node_entry.prev, *next = t->rcu_node_entry.next;
		const char *label = c.w == HEAD ? "head" : c.w == TAIL ? "tail" : c.w == AFTER_EXP ? "after exp" : "after gp";
		SCOPED_TRACE(testing::Message() << "G" << c.G << " E" << c.E << " g" << c.g << " e" << c.e << ": " << label);
		EXPECT_TRUE(t->rcu_read_unlock_special.b.blocked);
		EXPECT_EQ(t->rcu_blocked_node, rnp);
		switch (c.w) {
		case HEAD:
			EXPECT_EQ(prev, &rnp->blkd_tasks);
			EXPECT_EQ(next, &early);
			break;
		case TAIL:
			EXPECT_EQ(prev, &last);
			EXPECT_EQ(next, &rnp->blkd_tasks);
			break;
		case AFTER_EXP:
			EXPECT_EQ(prev, &exp_first);
			EXPECT_EQ(next, &last);
			break;
		case AFTER_GP:
			EXPECT_EQ(prev, &gp_first);
			EXPECT_EQ(next, &exp_first);
			break;
		}
		// The first blocker of a grace period that waits on this CPU becomes its marker.
		EXPECT_EQ(rnp->gp_tasks, c.G ? &gp_first : c.g ? &t->rcu_node_entry : nullptr);
		EXPECT_EQ(rnp->exp_tasks, c.E ? &exp_first : c.e ? &t->rcu_node_entry : nullptr);

		list_del_init(&t->rcu_node_entry);
		list_del(&early);
		list_del(&gp_first);
		list_del(&exp_first);
		list_del(&last);
		rnp->gp_tasks = rnp->exp_tasks = nullptr;
		rnp->qsmask = rnp->exp_qsmask = 0;
		rnp->gp_seq = saved_gp_seq;
		rnp->completedqs = saved_completed;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		t->rcu_blocked_node = nullptr;
		t->rcu_read_unlock_special.s = 0;
		t->rcu_read_lock_nesting = 0;
	}
}

TEST_F(TreeCpu, InterruptsFromIdleNestAndLeaveTheCpuIdle)
{
	local_irq_disable();
	ASSERT_EQ(rdp->dynticks_nesting, 1);
	ASSERT_EQ(rdp->dynticks_nmi_nesting, RCU_NMI_NESTING_NONIDLE);
	EXPECT_TRUE(rcu_is_watching());
	rcu_idle_enter();
	int idle = atomic_read(&rdp->dynticks);
	EXPECT_FALSE(rcu_is_watching());
	EXPECT_EQ(idle & 0x2, 0);
	const struct {
		void (*step)(void);
		long nmi_nesting;
		bool watching;
		int dynticks_moved;
	} steps[] = {
		{rcu_irq_enter, 1, true, 2}, {rcu_irq_enter, 3, true, 2}, {rcu_nmi_enter, 5, true, 2},
		{rcu_nmi_exit, 3, true, 2},  {rcu_irq_exit, 1, true, 2},  {rcu_irq_exit, 0, false, 4},
	};
	int n = 0;
	for (const auto &s : steps) {
		s.step();
		SCOPED_TRACE(n++);
		EXPECT_EQ(rdp->dynticks_nmi_nesting, s.nmi_nesting);
		EXPECT_EQ(rdp->dynticks_nesting, 0);
		EXPECT_EQ(rcu_is_watching(), s.watching);
		EXPECT_EQ(atomic_read(&rdp->dynticks), idle + s.dynticks_moved);
	}
	rcu_idle_exit();
	EXPECT_TRUE(rcu_is_watching());
	EXPECT_EQ(rdp->dynticks_nesting, 1);
	EXPECT_EQ(rdp->dynticks_nmi_nesting, RCU_NMI_NESTING_NONIDLE);
	EXPECT_EQ(atomic_read(&rdp->dynticks), idle + 6);
	local_irq_enable();

	// The _irqson forms from idle with interrupts on.
	local_irq_disable();
	rcu_idle_enter();
	local_irq_enable();
	EXPECT_FALSE(rcu_is_watching());
	rcu_irq_enter_irqson();
	EXPECT_TRUE(rcu_is_watching());
	rcu_irq_exit_irqson();
	EXPECT_FALSE(rcu_is_watching());
	rcu_idle_exit();
	EXPECT_TRUE(rcu_is_watching());
}

struct counted_cb {
	struct rcu_head head;
	static inline long runs;
	static void fn(struct rcu_head *) { runs++; }
};

TEST_F(TreeCpu, IdleCpuWithCallbacksAsksForItsTickBack)
{
	static counted_cb cb;
	u64 base = 1000000000ULL, next = 0;
	EXPECT_EQ(rcu_needs_cpu(base, &next), 0);
	EXPECT_EQ(next, (u64)KTIME_MAX) << "no callbacks: no event of RCU's own";

	jiffies_advance(1001UL - jiffies);
	ASSERT_EQ(jiffies, 1001UL) << "the case is made for jiffies 1001";
	call_rcu(&cb.head, counted_cb::fn);
	// Woken at 1008, the next multiple of 4 at or after 1005: 7 ticks, 28 ms on.
	EXPECT_EQ(rcu_needs_cpu(base, &next), 0);
	EXPECT_EQ(next, base + 28000000ULL);
	EXPECT_FALSE(rdp->all_lazy);

	// Callbacks ready now want the CPU at once.
	all_done();
	jiffies_advance(1);
	EXPECT_EQ(rcu_needs_cpu(base, &next), 1);
	counted_cb::runs = 0;
	batch();
	EXPECT_EQ(counted_cb::runs, 1);

	// Only lazy frees: about six seconds, rounded to a whole second (2500 from 1002).
	void *obj = kmalloc(64, GFP_KERNEL);
	ASSERT_NE(obj, nullptr);
	kfree_call_rcu((struct rcu_head *)obj, (rcu_callback_t)0UL);
	EXPECT_EQ(rcu_needs_cpu(base, &next), 0);
	EXPECT_TRUE(rdp->all_lazy);
	EXPECT_EQ(next, base + (2500ULL - 1002) * 4000000ULL);
	all_done();
	batch();
}

TEST_F(TreeCpu, KfreeCallRcuFreesTheObjectAroundTheHead)
{
	struct obj {
		char before[16];
		struct rcu_head head;
		char after[40];
	};
	static_assert(__builtin_offsetof(obj, head) == 16);
	auto *o = static_cast<obj *>(kmalloc(sizeof(obj), GFP_KERNEL));
	ASSERT_NE(o, nullptr);
	kfree_rcu(o, head);
	EXPECT_EQ(rcu_segcblist_n_lazy_cbs(&rdp->cblist), 1);
	// The offset is no function: calling it would fault here.
	EXPECT_EQ((unsigned long)o->head.func, 16UL);
	all_done();
	batch();
	EXPECT_TRUE(rcu_segcblist_empty(&rdp->cblist));
	EXPECT_EQ(rcu_segcblist_n_lazy_cbs(&rdp->cblist), 0);
	// The object went back whole: the allocator hands out the same place next.
	void *again = kmalloc(sizeof(obj), GFP_KERNEL);
	EXPECT_EQ(again, (void *)o);
	kfree(again);
}

TEST_F(TreeCpu, LongQueueDuringAGracePeriodRaisesTheBatchLimitUntilItDrains)
{
	std::vector<counted_cb> cbs(30003);
	struct rcu_node *root = rcu_get_root();
	unsigned long saved_seq = rcu_state.gp_seq;
	auto fqs_asked = [] {
		bool asked = READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS;
		rcu_state.gp_flags &= ~RCU_GP_FLAG_FQS;
		return asked;
	};
	// A grace period runs and nothing scans meanwhile.
	rcu_state.gp_seq = saved_seq | 1;
	root->gp_seq = rcu_state.gp_seq;
	rdp->gp_seq = rcu_state.gp_seq;
	(void)fqs_asked();
	rdp->blimit = blimit;
	size_t i = 0;
	auto queue = [&](size_t n) {
		for (size_t k = 0; k < n; k++, i++)
			call_rcu(&cbs[i].head, counted_cb::fn);
	};
	queue(10000);
	EXPECT_EQ(rdp->blimit, 10) << "10000 queued is not above the high-water mark";
	EXPECT_FALSE(fqs_asked());
	queue(1);
	EXPECT_EQ(rdp->blimit, 10000);
	EXPECT_TRUE(fqs_asked()) << "the 10001st callback asks for a scan";
	EXPECT_EQ(rdp->qlen_last_fqs_check, 10001);
	// A scan came in between: the next 10000 ask for none.
	rcu_state.n_force_qs++;
	queue(10001);
	EXPECT_FALSE(fqs_asked());
	EXPECT_EQ(rdp->qlen_last_fqs_check, 20002);
	// No scan since the last request: the next 10000 ask again.
	queue(10001);
	EXPECT_TRUE(fqs_asked());
	rcu_state.gp_seq = saved_seq;
	root->gp_seq = saved_seq;
	rdp->gp_seq = saved_seq;

	counted_cb::runs = 0;
	all_done();
	// 30003 queued: batches of 10000 leave 20003, 10003, 3.
	const struct {
		long left, blimit;
	} drain[] = {{20003, 10000}, {10003, 10000}, {3, 10}};
	for (const auto &d : drain) {
		batch();
		EXPECT_EQ(rcu_segcblist_n_cbs(&rdp->cblist), d.left);
		EXPECT_EQ(rdp->blimit, d.blimit) << d.left << " left";
	}
	batch();
	EXPECT_EQ(counted_cb::runs, 30003);
	EXPECT_EQ(rdp->qlen_last_fqs_check, 0);
}

TEST_F(TreeCpu, RaisedLimitFallsBackAtTheLowWaterMark)
{
	// 100 left is the mark (back to 10), 101 is above it (still raised).
	for (long left : {101L, 100L}) {
		std::vector<counted_cb> cbs(10000 + left);
		for (auto &c : cbs)
			call_rcu(&c.head, counted_cb::fn);
		rdp->blimit = RCU_BLIMIT_RAISED;
		all_done();
		batch();
		EXPECT_EQ(rcu_segcblist_n_cbs(&rdp->cblist), left);
		EXPECT_EQ(rdp->blimit, left > 100 ? RCU_BLIMIT_RAISED : 10) << left << " left";
		while (!rcu_segcblist_empty(&rdp->cblist))
			batch();
	}
}

TEST_F(TreeCpu, BarrierWithNothingQueuedStepsItsSequenceWithoutWaiting)
{
	unsigned long before = rcu_state.barrier_sequence;
	rcu_barrier();
	EXPECT_EQ(rcu_state.barrier_sequence, before + 4);
	rcu_barrier();
	EXPECT_EQ(rcu_state.barrier_sequence, before + 8);
}

} // namespace
