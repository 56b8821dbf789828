// Queue set-up from a tag set: the spreading of CPUs over hardware queues, the one-queue
// shortcut, the default time-out, contexts left without CPUs by a driver's own map,
// changing the number of hardware queues, and requests rescued from a dead CPU.
#include "mq_fixture.h"

#include <ombri/cpu.h>
#include <ombri/kernfs.h>
#include <ombri/panic.h>
#include <ombri/pci.h>
#include <ombri/virtio_config.h>

#include "../../fs/sysfs/tests/sysfs_mount.h"

#include <atomic>
#include <set>

#include "../../kernel/tests/pinned_task.h"

using namespace mq_test;

TEST(MqSetup, SpreadingCpusOverQueues)
{
	mq_run([] {
		struct {
			unsigned possible, present, nr_queues, offset;
			std::vector<unsigned> map;
			unsigned present_from = 0; // present CPUs are present_from onwards
		} cases[] = {
			{8, 8, 3, 0, {0, 1, 2, 0, 1, 2, 0, 1}},
			{8, 8, 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
			{8, 8, 2, 4, {4, 5, 4, 5, 4, 5, 4, 5}},
			{8, 8, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
			// Present CPUs first; the rest take what is left, then round robin.
			{8, 2, 4, 0, {0, 1, 2, 3, 0, 1, 2, 3}},
			{4, 4, 8, 0, {0, 1, 2, 3}},
			{8, 2, 3, 0, {2, 0, 1, 2, 0, 1, 0, 1}, 6},
		};
		for (auto &c : cases) {
			unsigned int mq_map[NR_CPUS];
			struct blk_mq_queue_map qmap = {mq_map, c.nr_queues, c.offset};
			struct cpumask possible, present;
			cpumask_clear(&possible);
			cpumask_clear(&present);
			for (unsigned cpu = 0; cpu < c.possible; cpu++)
				cpumask_set_cpu(cpu, &possible);
			for (unsigned cpu = c.present_from; cpu < c.present_from + c.present; cpu++)
				cpumask_set_cpu(cpu, &present);
			EXPECT_EQ(__blk_mq_map_queues(&qmap, &possible, &present, c.possible), 0);
			std::vector<unsigned> got(mq_map, mq_map + c.possible);
			EXPECT_EQ(got, c.map) << c.possible << " CPUs over " << c.nr_queues;
		}
	});
}

// Drivers whose interrupt vectors are spread over CPUs map each queue to its vector's
// CPUs; a vector without a mask makes a PCI map one queue for all (a caller error for a map
// of several, warned once), and a virtio map the generic spreading.
TEST(MqSetup, SpreadingFromInterruptVectors)
{
	mq_run([] {
		const unsigned n = num_possible_cpus();
		ASSERT_GE(n, 4u);
		struct cpumask masks[3];
		for (auto &m : masks)
			cpumask_clear(&m);
		// Vector 0 is the device's own; 1 serves CPUs 0 and 1, 2 the rest.
		cpumask_set_cpu(0, &masks[1]);
		cpumask_set_cpu(1, &masks[1]);
		for (unsigned cpu = 2; cpu < n; cpu++)
			cpumask_set_cpu(cpu, &masks[2]);
		std::vector<unsigned> want(n, 6);
		want[0] = want[1] = 5;
		unsigned int mq_map[NR_CPUS];
		auto got = [&] { return std::vector<unsigned>(mq_map, mq_map + n); };

		struct pci_dev pdev = {};
		pdev.irq_affinity = masks;
		pdev.nr_irq_vectors = 3;
		struct blk_mq_queue_map qmap = {mq_map, 2, 5};
		EXPECT_EQ(blk_mq_pci_map_queues(&qmap, &pdev, 1), 0);
		EXPECT_EQ(got(), want);
		// Vector 3 does not exist.
		int warned = atomic_read(&warn_count);
		EXPECT_EQ(blk_mq_pci_map_queues(&qmap, &pdev, 2), 0);
		EXPECT_EQ(got(), std::vector<unsigned>(n, 0));
		EXPECT_EQ(atomic_read(&warn_count) - warned, 1);
		qmap.nr_queues = 1;
		pdev.irq_affinity = nullptr;
		warned = atomic_read(&warn_count);
		EXPECT_EQ(blk_mq_pci_map_queues(&qmap, &pdev, 0), 0);
		EXPECT_EQ(got(), std::vector<unsigned>(n, 0));
		EXPECT_EQ(atomic_read(&warn_count), warned);

		static struct cpumask *vq_masks;
		vq_masks = masks;
		struct virtio_config_ops ops = {};
		ops.get_vq_affinity = [](struct virtio_device *, int index) -> const struct cpumask * {
			return index < 3 ? &vq_masks[index] : nullptr;
		};
		struct virtio_device vdev = {};
		vdev.config = &ops;
		qmap.nr_queues = 2;
		EXPECT_EQ(blk_mq_virtio_map_queues(&qmap, &vdev, 1), 0);
		EXPECT_EQ(got(), want);
		unsigned int generic[NR_CPUS];
		struct blk_mq_queue_map gmap = {generic, 2, 5};
		blk_mq_map_queues(&gmap);
		EXPECT_EQ(blk_mq_virtio_map_queues(&qmap, &vdev, 2), 0);
		EXPECT_EQ(got(), std::vector<unsigned>(generic, generic + n));
		ops.get_vq_affinity = nullptr;
		std::fill(mq_map, mq_map + n, 9u);
		EXPECT_EQ(blk_mq_virtio_map_queues(&qmap, &vdev, 1), 0);
		EXPECT_EQ(got(), std::vector<unsigned>(generic, generic + n));
	});
}

TEST(MqSetup, SingleQueueShortcutAndDefaultTimeout)
{
	mq_run([] {
		static const struct blk_mq_ops ops = {.queue_rq = mqdisk::queue_rq};
		struct blk_mq_tag_set set;
		memset(&set, 0x5a, sizeof(set)); // the shortcut clears what the caller left
		struct request_queue *q = blk_mq_init_sq_queue(&set, &ops, 16, BLK_MQ_F_SHOULD_MERGE);
		ASSERT_FALSE(IS_ERR(q));
		EXPECT_EQ(q->nr_hw_queues, 1u);
		EXPECT_EQ(set.nr_maps, 1u);
		EXPECT_EQ(set.map[HCTX_TYPE_DEFAULT].nr_queues, 1u);
		EXPECT_EQ(set.queue_depth, 16u);
		EXPECT_EQ(set.reserved_tags, 0u);
		EXPECT_EQ(set.timeout, 0u);
		EXPECT_EQ(q->rq_timeout, 7500u);
		EXPECT_EQ(q->nr_requests, 16u);
		EXPECT_TRUE(test_bit(QUEUE_FLAG_SAME_COMP, &q->queue_flags));
		EXPECT_TRUE(test_bit(QUEUE_FLAG_IO_STAT, &q->queue_flags));
		EXPECT_FALSE(test_bit(QUEUE_FLAG_POLL, &q->queue_flags));
		// Every CPU's software context reaches the one context for every type.
		for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
			for (unsigned t = 0; t < HCTX_MAX_TYPES; t++)
				EXPECT_EQ(per_cpu_ptr(q->queue_ctx, cpu)->hctxs[t], q->queue_hw_ctx[0]);
		EXPECT_EQ(q->queue_hw_ctx[0]->nr_ctx, nr_cpu_ids);
		blk_set_queue_dying(q);
		rcu_barrier();
		blk_cleanup_queue(q);
		flush_scheduled_work();
		blk_mq_free_tag_set(&set);

		mqdisk d({.name = "tmo100", .timeout = 100, .with_disk = false});
		EXPECT_EQ(d.queue->rq_timeout, 100u);
	});
}

namespace {
int everything_on_queue_zero(struct blk_mq_tag_set *) { return 0; }
} // namespace

TEST(MqSetup, ContextsWithoutCpusHaveNoTags)
{
	mq_run([] {
		mqdisk d({.name = "nocpu", .nr_hw_queues = 3, .with_disk = false});
		// A second queue of its own, whose driver maps every CPU to queue 0.
		struct blk_mq_ops ops = d.ops;
		ops.map_queues = everything_on_queue_zero;
		struct blk_mq_tag_set set = {};
		set.ops = &ops;
		set.nr_hw_queues = 3;
		set.queue_depth = 8;
		set.cmd_size = sizeof(mq_pdu);
		set.numa_node = NUMA_NO_NODE;
		set.driver_data = &d;
		ASSERT_EQ(blk_mq_alloc_tag_set(&set), 0);
		struct request_queue *q = blk_mq_init_queue(&set);
		ASSERT_FALSE(IS_ERR(q));
		ASSERT_EQ(q->nr_hw_queues, 3u);
		EXPECT_EQ(q->queue_hw_ctx[0]->nr_ctx, nr_cpu_ids);
		for (unsigned i = 1; i < 3; i++) {
			EXPECT_EQ(q->queue_hw_ctx[i]->nr_ctx, 0u) << i;
			EXPECT_EQ(q->queue_hw_ctx[i]->tags, nullptr) << i;
			EXPECT_EQ(set.tags[i], nullptr) << i;
		}
		struct request *rq = blk_mq_alloc_request_hctx(q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT, 1);
		EXPECT_EQ(PTR_ERR(rq), -EXDEV);
		rq = blk_mq_alloc_request_hctx(q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT, 0);
		ASSERT_FALSE(IS_ERR(rq));
		blk_mq_free_request(rq);
		blk_set_queue_dying(q);
		rcu_barrier();
		blk_cleanup_queue(q);
		flush_scheduled_work();
		blk_mq_free_tag_set(&set);
	});
}

TEST(MqSetup, ChangingTheNumberOfHardwareQueues)
{
	mq_run([] {
		mqdisk d({.name = "nrhw", .nr_hw_queues = 4, .with_disk = false});
		struct request_queue *q = d.queue;
		struct blk_mq_hw_ctx *first = q->queue_hw_ctx[0];
		// 0, and the current count with one map, change nothing.
		for (int nr : {0, -1, 4, 5}) {
			blk_mq_update_nr_hw_queues(d.set, nr);
			EXPECT_EQ(q->nr_hw_queues, 4u) << nr;
			EXPECT_EQ(d.set->nr_hw_queues, 4u) << nr;
			EXPECT_EQ(q->queue_hw_ctx[0], first);
		}
		blk_mq_update_nr_hw_queues(d.set, 2);
		EXPECT_EQ(q->nr_hw_queues, 2u);
		EXPECT_EQ(q->queue_hw_ctx[2], nullptr);
		const unsigned want[] = {0, 1, 0, 1};
		for (unsigned cpu = 0; cpu < 4; cpu++) {
			EXPECT_EQ(d.set->map[0].mq_map[cpu], want[cpu]) << cpu;
			EXPECT_EQ(per_cpu_ptr(q->queue_ctx, cpu)->hctxs[0]->queue_num, want[cpu]) << cpu;
		}
		// Requests still go through.
		struct request *rq = blk_mq_alloc_request(q, REQ_OP_READ, 0);
		ASSERT_FALSE(IS_ERR(rq));
		blk_mq_free_request(rq);
		blk_mq_update_nr_hw_queues(d.set, 4);
		EXPECT_EQ(q->nr_hw_queues, 4u);
		for (unsigned i = 0; i < 4; i++)
			EXPECT_NE(q->queue_hw_ctx[i]->tags, nullptr) << i;
	});
}

namespace {
struct submitter {
	mqdisk *d;
	ended e;
	std::atomic<int> done{0};
};
int submit_fn(void *arg)
{
	submitter *s = (submitter *)arg;
	struct bio *bio = data_bio(*s->d, REQ_OP_WRITE, 64, 8, &s->e);
	submit_bio(bio);
	s->done = 1;
	return 0;
}
} // namespace

TEST(MqSetup, RequestsOfADeadCpuFinishFromAnother)
{
	mq_run([] {
		// One context per CPU: every context is called for the dead CPU, and only CPU 2's
		// own may take its requests.
		mqdisk d({.name = "deadcpu", .nr_hw_queues = 4});
		struct blk_mq_hw_ctx *hctx = d.queue->queue_hw_ctx[2];
		blk_mq_stop_hw_queue(hctx);
		submitter s;
		s.d = &d;
		wake_up_process(pinned_task(submit_fn, &s, 2, "mqsub/%u"));
		ASSERT_TRUE(settle([&] { return s.done.load() == 1; }));
		struct blk_mq_ctx *ctx2 = per_cpu_ptr(d.queue->queue_ctx, 2);
		EXPECT_FALSE(list_empty(&ctx2->rq_lists[HCTX_TYPE_DEFAULT]));
		EXPECT_TRUE(sbitmap_test_bit(&hctx->ctx_map, ctx2->index_hw[HCTX_TYPE_DEFAULT]));
		ASSERT_EQ(cpu_down(2), 0);
		// Moved to the context's dispatch list, its pending bit gone.
		EXPECT_TRUE(list_empty(&ctx2->rq_lists[HCTX_TYPE_DEFAULT]));
		EXPECT_FALSE(sbitmap_test_bit(&hctx->ctx_map, ctx2->index_hw[HCTX_TYPE_DEFAULT]));
		EXPECT_FALSE(list_empty(&hctx->dispatch));
		blk_mq_start_hw_queue(hctx);
		kblockd_drain(d.queue);
		ASSERT_TRUE(settle([&] { return s.e.calls == 1; }));
		EXPECT_EQ(s.e.status, BLK_STS_OK);
		ASSERT_EQ(d.commands().size(), 1u);
		EXPECT_NE(d.commands()[0].cpu, 2u);
		EXPECT_EQ(d.commands()[0].hwq, 2u);
		for (unsigned i : {0u, 1u, 3u})
			EXPECT_TRUE(list_empty(&d.queue->queue_hw_ctx[i]->dispatch)) << i;
		ASSERT_EQ(cpu_up(2), 0);
	});
}

namespace {
// The entries of an object's directory in name order, each followed by a blank.
std::string sysfs_names(struct kobject *kobj)
{
	std::set<std::string> sorted;
	for (struct rb_node *n = rb_first(&kobj->sd->dir.children); n; n = rb_next(n))
		sorted.insert(rb_entry(n, struct kernfs_node, rb)->name);
	std::string names;
	for (auto &name : sorted)
		names += name + " ";
	return names;
}
} // namespace

TEST(MqSysfs, ContextDirectoriesAndTheirAttributes)
{
	mq_run([] {
		mqdisk d({.name = "mqsys", .nr_hw_queues = 2, .queue_depth = 16, .reserved_tags = 3,
			  .timeout_op = true});
		sysfs_mount s;
		struct kobject *dev = &disk_to_dev(d.disk)->kobj;
		ASSERT_TRUE(d.queue->mq_sysfs_init_done);
		ASSERT_EQ(d.queue->mq_kobj->parent, dev); // beside "queue", under the disk
		EXPECT_EQ(sysfs_names(d.queue->mq_kobj), "0 1 ");
		std::string cpus[2];
		for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
			cpus[cpu % 2] += (cpus[cpu % 2].empty() ? "" : ", ") + std::to_string(cpu);
		for (unsigned i = 0; i < 2; i++) {
			struct kobject *h = &d.queue->queue_hw_ctx[i]->kobj;
			EXPECT_EQ(s.read(h, "nr_tags"), "16\n") << i;
			EXPECT_EQ(s.read(h, "nr_reserved_tags"), "3\n") << i;
			EXPECT_EQ(s.read(h, "cpu_list"), cpus[i] + "\n") << i;
			EXPECT_EQ(s.write(h, "nr_tags", "8"), -EACCES) << i;
			std::set<std::string> want = {"cpu_list", "nr_reserved_tags", "nr_tags"};
			for (unsigned cpu = i; cpu < nr_cpu_ids; cpu += 2)
				want.insert("cpu" + std::to_string(cpu));
			std::string names;
			for (auto &name : want)
				names += name + " ";
			EXPECT_EQ(sysfs_names(h), names) << i;
		}

		// The time-out in milliseconds: 30 s by default, 0 and text refused.
		struct kobject *q = &d.queue->kobj;
		EXPECT_EQ(s.read(q, "io_timeout"), "30000\n");
		EXPECT_EQ(s.write(q, "io_timeout", "1000\n"), 5);
		EXPECT_EQ(s.read(q, "io_timeout"), "1000\n");
		EXPECT_EQ(d.queue->rq_timeout, (unsigned)HZ);
		struct { const char *text; } bad[] = {{"0"}, {"abc"}, {"4294967296"}, {"-1"}};
		for (auto &b : bad)
			EXPECT_EQ(s.write(q, "io_timeout", b.text), -EINVAL) << b.text;
		EXPECT_EQ(s.read(q, "io_timeout"), "1000\n");

		// 32 CPUs on one context, one per possible slot, in one line.
		struct blk_mq_hw_ctx *h0 = d.queue->queue_hw_ctx[0];
		unsigned saved_ids = nr_cpu_ids;
		cpumask_t saved_mask = h0->cpumask;
		static_assert(NR_CPUS >= 32);
		nr_cpu_ids = 32;
		for (unsigned cpu = 0; cpu < 32; cpu++)
			cpumask_set_cpu(cpu, &h0->cpumask);
		std::string all = s.read(&h0->kobj, "cpu_list");
		h0->cpumask = saved_mask;
		nr_cpu_ids = saved_ids;
		EXPECT_EQ(all, "0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, "
			       "22, 23, 24, 25, 26, 27, 28, 29, 30, 31\n");
	});
}

TEST(MqSysfs, ContextsWithoutCpusAndDriversWithoutTimeout)
{
	mq_run([] {
		mqdisk d({.name = "mqsys0", .nr_hw_queues = 3, .map_queues = everything_on_queue_zero});
		sysfs_mount s;
		EXPECT_EQ(sysfs_names(d.queue->mq_kobj), "0 ");
		EXPECT_EQ(s.read(&d.queue->kobj, "io_timeout"), "error -2");
		std::string all;
		for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
			all += (all.empty() ? "" : ", ") + std::to_string(cpu);
		EXPECT_EQ(s.read(&d.queue->queue_hw_ctx[0]->kobj, "cpu_list"), all + "\n");

		// Gone with the disk, together with "queue".
		struct kobject *mq = d.queue->mq_kobj;
		del_gendisk(d.disk);
		EXPECT_FALSE(d.queue->mq_sysfs_init_done);
		EXPECT_EQ(mq->sd, nullptr);
		EXPECT_FALSE(d.queue->queue_hw_ctx[0]->kobj.state_initialized);
		d.disk_deleted = true;
	});
}
