// The scheduler framework: the default choice, the "scheduler" attribute and the
// "iosched" directory, the registry's name checks, a failing scheduler, the sorted trees
// and the back-merge hash, scheduler tags and nr_requests, and tasks' I/O contexts.
#include <gtest/gtest.h>

#include "elevator_fixture.h"
#include "../../kernel/printk/tests/log_text.h"

#include <ombri/ioprio.h>

using namespace elv_test;

TEST(Elevator, SchedulerAttributeShowsAndSwitches)
{
	elv_run([] {
		mqdisk d({.name = "elv1", .atomic_usage = true});
		sysfs_mount s;
		struct kobject *q = &d.queue->kobj;
		ASSERT_NE(d.queue->elevator, nullptr);
		EXPECT_STREQ(d.queue->elevator->type->elevator_name, "mq-deadline");
		EXPECT_EQ(s.read(q, "scheduler"), "[mq-deadline] kyber none\n");
		EXPECT_TRUE(has_entry(q, "iosched"));
		for (const char *f : {"read_expire", "write_expire", "writes_starved", "front_merges", "fifo_batch"})
			EXPECT_TRUE(has_entry(iosched_kobj(d.queue), f)) << f;

		struct {
			const char *text;
			ssize_t ret;
			const char *shows;
			bool iosched;
		} steps[] = {
			{"none", 4, "[none] mq-deadline kyber \n", false},
			{"none\n", 5, "[none] mq-deadline kyber \n", false},     // nothing attached: nothing to do
			{"deadline", 8, "[mq-deadline] kyber none\n", true},       // the alias
			{"noneset", 7, "[none] mq-deadline kyber \n", false},      // "none" as a prefix
			{" mq-deadline \n", 14, "[mq-deadline] kyber none\n", true}, // blanks around the name
			{"mq-deadline", 11, "[mq-deadline] kyber none\n", true},   // already attached
			{" kyber \n", 8, "mq-deadline [kyber] none\n", true},
			{"kyber", 5, "mq-deadline [kyber] none\n", true},
			{"deadline\n", 9, "[mq-deadline] kyber none\n", true},
			{"nosuch", -EINVAL, "[mq-deadline] kyber none\n", true},
			{"none", 4, "[none] mq-deadline kyber \n", false},
			// Twenty characters, of which the first fifteen name the scheduler.
			{"    mq-deadlinexxxxx", 20, "[mq-deadline] kyber none\n", true},
			{"none", 4, "[none] mq-deadline kyber \n", false},
			{"   mq-deadlinexxxxxx", -EINVAL, "[none] mq-deadline kyber \n", false}, // 15th is an x
		};
		for (auto &st : steps) {
			EXPECT_EQ(s.write(q, "scheduler", st.text), st.ret) << st.text;
			EXPECT_EQ(s.read(q, "scheduler"), st.shows) << st.text;
			EXPECT_EQ(has_entry(q, "iosched"), st.iosched) << st.text;
		}

		// A queue on its way out takes no new scheduler.
		blk_queue_flag_clear(QUEUE_FLAG_REGISTERED, d.queue);
		mutex_lock(&d.queue->sysfs_lock);
		EXPECT_EQ(elv_iosched_store(d.queue, "mq-deadline", 11), -ENOENT);
		mutex_unlock(&d.queue->sysfs_lock);
		blk_queue_flag_set(QUEUE_FLAG_REGISTERED, d.queue);
	});
}

TEST(Elevator, DefaultOnlyForOneHardwareQueueAndNeverWithNoSched)
{
	elv_run([] {
		mqdisk two({.name = "elv2", .nr_hw_queues = 2, .atomic_usage = true});
		EXPECT_EQ(two.queue->elevator, nullptr);
		sysfs_mount s;
		EXPECT_EQ(s.read(&two.queue->kobj, "scheduler"), "[none] mq-deadline kyber \n");
		EXPECT_EQ(s.write(&two.queue->kobj, "scheduler", "mq-deadline"), 11);
		EXPECT_EQ(s.read(&two.queue->kobj, "scheduler"), "[mq-deadline] kyber none\n");

		mqdisk nosched({.name = "elvns", .flags = BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_NO_SCHED, .atomic_usage = true});
		EXPECT_EQ(nosched.queue->elevator, nullptr);
		EXPECT_EQ(s.read(&nosched.queue->kobj, "scheduler"), "[none] \n");
		EXPECT_EQ(s.write(&nosched.queue->kobj, "scheduler", "mq-deadline"), 11); // accepted, ignored
		EXPECT_EQ(nosched.queue->elevator, nullptr);
	});
}

namespace {
int failing_init(struct request_queue *, struct elevator_type *) { return -ENOMEM; }
} // namespace

TEST(Elevator, RegistryRefusesTakenNamesAndAFailingSchedulerFallsBack)
{
	elv_run([] {
		static struct elevator_type dup = {};
		dup.elevator_name = "deadline"; // mq-deadline's alias
		EXPECT_EQ(elv_register(&dup), -EBUSY);
		static struct elevator_type dup2 = {};
		dup2.elevator_name = "mq-deadline";
		EXPECT_EQ(elv_register(&dup2), -EBUSY);
		static struct elevator_type small = {};
		small.elevator_name = "smalllink";
		small.icq_size = sizeof(struct io_cq) - 1;
		small.icq_align = 8;
		EXPECT_EQ(elv_register(&small), -EINVAL);

		// A type only a queue that asks for its feature takes, failing to start.
		static struct elevator_type failing = {};
		failing.elevator_name = "failing";
		failing.elevator_features = 1U << 5;
		failing.ops.init_sched = failing_init;
		ASSERT_EQ(elv_register(&failing), 0);
		EXPECT_NE(kernel_log_text().find("io scheduler failing registered"), std::string::npos);
		mqdisk d({.name = "elvf", .with_disk = false});
		blk_queue_required_elevator_features(d.queue, 1U << 5);
		elevator_init_mq(d.queue);
		EXPECT_EQ(d.queue->elevator, nullptr);
		EXPECT_NE(kernel_log_text().find("\"failing\" elevator initialization failed, falling back to \"none\""),
			  std::string::npos);
		EXPECT_EQ(d.queue->nr_requests, 64u); // the driver's depth: no scheduler tags left behind
		for (unsigned i = 0; i < d.queue->nr_hw_queues; i++)
			EXPECT_EQ(d.queue->queue_hw_ctx[i]->sched_tags, nullptr);
		elv_unregister(&failing);
	});
}

TEST(Elevator, SortedTreeKeepsEqualSectorsInArrivalOrder)
{
	struct request rqs[4] = {};
	const u64 sectors[4] = {100, 100, 50, 100};
	struct rb_root root = RB_ROOT;
	for (int i = 0; i < 4; i++) {
		rqs[i].__sector = sectors[i];
		RB_CLEAR_NODE(&rqs[i].rb_node);
		elv_rb_add(&root, &rqs[i]);
	}
	std::vector<struct request *> order;
	for (struct rb_node *n = rb_first(&root); n; n = rb_next(n))
		order.push_back(rb_entry_rq(n));
	EXPECT_EQ(order, (std::vector<struct request *>{&rqs[2], &rqs[0], &rqs[1], &rqs[3]}));
	EXPECT_EQ(elv_rb_former_request(nullptr, &rqs[1]), &rqs[0]);
	EXPECT_EQ(elv_rb_latter_request(nullptr, &rqs[1]), &rqs[3]);
	EXPECT_EQ(elv_rb_former_request(nullptr, &rqs[2]), nullptr);
	EXPECT_EQ(elv_rb_find(&root, 50), &rqs[2]);
	EXPECT_EQ(elv_rb_find(&root, 51), nullptr);
	elv_rb_del(&root, &rqs[0]);
	EXPECT_TRUE(RB_EMPTY_NODE(&rqs[0].rb_node));
	EXPECT_EQ(elv_rb_latter_request(nullptr, &rqs[2]), &rqs[1]);
}

TEST(Elevator, HashDropsRequestsThatCanNoLongerMerge)
{
	elv_run([] {
		mqdisk d({.name = "elvh"});
		ASSERT_NE(d.queue->elevator, nullptr);
		struct request *keep = sched_rq(d, REQ_OP_WRITE, 0, 8);
		struct request *started = sched_rq(d, REQ_OP_WRITE, 0, 8);
		elv_rqhash_add(d.queue, keep);
		elv_rqhash_add(d.queue, started); // at the head of the bucket: passed first
		started->rq_flags |= RQF_STARTED;
		EXPECT_EQ(elv_rqhash_find(d.queue, 8), keep);
		EXPECT_FALSE(started->rq_flags & RQF_HASHED);
		EXPECT_TRUE(keep->rq_flags & RQF_HASHED);
		EXPECT_EQ(elv_rqhash_find(d.queue, 16), nullptr);
		// A request whose end moved is found under its new end only.
		keep->__data_len = 16 << 9;
		elv_rqhash_reposition(d.queue, keep);
		EXPECT_EQ(elv_rqhash_find(d.queue, 8), nullptr);
		EXPECT_EQ(elv_rqhash_find(d.queue, 16), keep);
		elv_rqhash_del(d.queue, keep);
		EXPECT_EQ(elv_rqhash_find(d.queue, 16), nullptr);
		started->rq_flags &= ~RQF_STARTED;
		blk_mq_free_request(keep);
		blk_mq_free_request(started);
	});
}

TEST(Elevator, SchedulerTagsSetTheQueueDepth)
{
	elv_run([] {
		sysfs_mount s;
		struct {
			unsigned depth, with_sched;
		} cases[] = {{32, 64}, {128, 256}, {256, 256}};
		for (auto &c : cases) {
			mqdisk d({.name = "elvt", .queue_depth = c.depth, .atomic_usage = true});
			ASSERT_NE(d.queue->elevator, nullptr);
			struct kobject *q = &d.queue->kobj;
			EXPECT_EQ(s.read(q, "nr_requests"), std::to_string(c.with_sched) + "\n") << c.depth;
			EXPECT_EQ(d.queue->queue_hw_ctx[0]->sched_tags->nr_tags, c.with_sched) << c.depth;
			EXPECT_EQ(s.write(q, "scheduler", "none"), 4);
			EXPECT_EQ(s.read(q, "nr_requests"), std::to_string(c.depth) + "\n") << c.depth;
			EXPECT_EQ(s.write(q, "scheduler", "mq-deadline"), 11);
			EXPECT_EQ(s.read(q, "nr_requests"), std::to_string(c.with_sched) + "\n") << c.depth;
		}
		// Scheduler tags grow up to 2048.
		mqdisk d({.name = "elvt2", .queue_depth = 32, .atomic_usage = true});
		struct kobject *q = &d.queue->kobj;
		EXPECT_EQ(s.write(q, "nr_requests", "2048"), 4);
		EXPECT_EQ(s.read(q, "nr_requests"), "2048\n");
		EXPECT_EQ(s.write(q, "nr_requests", "2049"), -EINVAL);
		EXPECT_EQ(s.read(q, "nr_requests"), "2048\n");
		// Data still goes through the bigger pool.
		ended e;
		struct bio *w = data_bio(d, REQ_OP_WRITE, 8, 8, &e);
		memset(page_address(w->bi_io_vec[0].bv_page), 0x5a, 4096);
		submit_bio_wait(w);
		EXPECT_EQ(w->bi_status, BLK_STS_OK);
		bio_free_pages(w);
		bio_put(w);
		// Without a scheduler the driver's depth is the limit.
		EXPECT_EQ(s.write(q, "scheduler", "none"), 4);
		EXPECT_EQ(s.write(q, "nr_requests", "33"), -EINVAL);
	});
}

TEST(IoContext, FirstBioMakesItCloneIoSharesItLastExitFreesIt)
{
	elv_run([] {
		mqdisk d({.name = "elvioc"});
		struct task_struct *me = current;
		ASSERT_EQ(me->io_context, nullptr);
		ended e;
		struct bio *r = data_bio(d, REQ_OP_READ, 0, 8, &e);
		submit_bio_wait(r);
		bio_free_pages(r);
		bio_put(r);
		struct io_context *ioc = me->io_context;
		ASSERT_NE(ioc, nullptr);
		EXPECT_EQ(atomic_read(&ioc->nr_tasks), 1);
		EXPECT_EQ(atomic_long_read(&ioc->refcount), 1);

		// A second task that shares it, as fork's step does under CLONE_IO.
		static struct task_struct child;
		memset(&child, 0, sizeof(child));
		spin_lock_init(&child.alloc_lock);
		ASSERT_EQ(copy_io(CLONE_IO, &child), 0);
		EXPECT_EQ(child.io_context, ioc);
		EXPECT_EQ(atomic_read(&ioc->nr_tasks), 2);
		EXPECT_EQ(atomic_read(&ioc->active_ref), 2);
		// Without CLONE_IO the child has none while the priority is unset...
		static struct task_struct other;
		memset(&other, 0, sizeof(other));
		spin_lock_init(&other.alloc_lock);
		ASSERT_EQ(copy_io(0, &other), 0);
		EXPECT_EQ(other.io_context, nullptr);
		// ...and a context of its own with the same priority once it is set.
		ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 2);
		ASSERT_EQ(copy_io(0, &other), 0);
		ASSERT_NE(other.io_context, nullptr);
		EXPECT_NE(other.io_context, ioc);
		EXPECT_EQ(other.io_context->ioprio, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 2));
		exit_io_context(&other);

		exit_io_context(&child);
		EXPECT_EQ(child.io_context, nullptr);
		EXPECT_EQ(atomic_read(&ioc->nr_tasks), 1);
		EXPECT_EQ(atomic_long_read(&ioc->refcount), 1);
		exit_io_context(me);
		EXPECT_EQ(me->io_context, nullptr);
	});
}

namespace {
struct link_type {
	static inline int inits, exits;
	static void init_icq(struct io_cq *) { inits++; }
	static void exit_icq(struct io_cq *) { exits++; }
};
int linking_init(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	q->elevator = eq;
	return 0;
}
void linking_exit(struct elevator_queue *) {}
} // namespace

TEST(IoContext, LinksToAQueueAndTheirRelease)
{
	elv_run([] {
		static struct elevator_type linking = {};
		linking.elevator_name = "linking";
		linking.elevator_features = 1U << 6;
		linking.icq_size = sizeof(struct io_cq) + 16;
		linking.icq_align = 8;
		linking.ops.init_sched = linking_init;
		linking.ops.exit_sched = linking_exit;
		linking.ops.init_icq = link_type::init_icq;
		linking.ops.exit_icq = link_type::exit_icq;
		ASSERT_EQ(elv_register(&linking), 0);
		{
			mqdisk d({.name = "elvlnk", .with_disk = false});
			blk_queue_required_elevator_features(d.queue, 1U << 6);
			elevator_init_mq(d.queue);
			ASSERT_NE(d.queue->elevator, nullptr);
			ASSERT_EQ(create_task_io_context(current, GFP_KERNEL, -1), 0);
			struct io_context *ioc = current->io_context;
			struct io_cq *icq = ioc_create_icq(ioc, d.queue, GFP_KERNEL);
			ASSERT_NE(icq, nullptr);
			EXPECT_EQ(link_type::inits, 1);
			spin_lock_irq(&d.queue->queue_lock);
			EXPECT_EQ(ioc_lookup_icq(ioc, d.queue), icq);
			spin_unlock_irq(&d.queue->queue_lock);
			// A second creation for the same pair loses and gets the first link back.
			EXPECT_EQ(ioc_create_icq(ioc, d.queue, GFP_KERNEL), icq);
			EXPECT_EQ(link_type::inits, 1);

			// A request takes a reference on its task's context through the link.
			struct request *rq = blk_mq_alloc_request(d.queue, REQ_OP_READ, 0);
			ASSERT_FALSE(IS_ERR(rq));
			EXPECT_EQ(rq->elv.icq, nullptr); // the type prepares no requests
			blk_mq_free_request(rq);

			// The last task's exit leaves the link to the release work.
			exit_io_context(current);
			EXPECT_EQ(link_type::exits, 1);
			flush_workqueue(system_power_efficient_wq);
			rcu_barrier();
			EXPECT_TRUE(list_empty(&d.queue->icq_list));
		}
		flush_scheduled_work();
		elv_unregister(&linking);
	});
}
