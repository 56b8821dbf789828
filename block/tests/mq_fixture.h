// Host tests of the multi-queue engine: a memory disk driven through a tag set with a
// chosen number of hardware queues, depth, reserved tags and flags, optionally sharing
// another disk's set; budget callbacks, a commit and a time-out operation; a completion
// mode (inline, through blk_mq_complete_request, or never, the test ending the requests);
// an answer per command (busy, an error); and a log of every command it was handed.
#pragma once

#include "memdisk_fixture.h"

#include <ombri/blk-mq.h>
#include <ombri/cpuhotplug.h>
#include <ombri/softirq.h>

#include "../blk-mq.h"

namespace mq_test {

using namespace block_test;

// The block softirq and the hotplug state, as the start-up's initcalls make them.
inline void mq_run(std::function<void()> fn)
{
	block_test::run([fn = std::move(fn)] {
		static bool up;
		if (!up) {
			up = true;
			softirq_init();
			ASSERT_EQ(spawn_ksoftirqd(), 0);
			ASSERT_EQ(blk_softirq_startup(), 0);
			ASSERT_EQ(blk_mq_init(), 0);
		}
		fn();
	});
}

struct seen_cmd {
	unsigned op;
	u64 sector;
	unsigned bytes;
	unsigned cmd_flags;
	int tag;
	unsigned hwq;
	unsigned cpu;
	bool last;
};

enum complete_mode { COMPLETE_INLINE, COMPLETE_MQ, COMPLETE_NEVER };

struct mq_config {
	const char *name = "mqdisk";
	u64 sectors = 4096;
	unsigned nr_hw_queues = 1;
	unsigned queue_depth = 64;
	unsigned reserved_tags = 0;
	unsigned flags = BLK_MQ_F_SHOULD_MERGE;
	unsigned timeout = 0;
	bool nonrot = true;
	bool write_cache = false, fua = false;
	bool budget = false, commit = false, timeout_op = false;
	complete_mode mode = COMPLETE_INLINE;
	struct blk_mq_tag_set *shared_set = nullptr; // join this set instead of making one
	int init_request_limit = -1;                  // requests the driver can prepare at once
	int (*map_queues)(struct blk_mq_tag_set *) = nullptr; // the driver's own CPU map
	int (*poll)(struct blk_mq_hw_ctx *) = nullptr;         // the driver's completion poll
	// A registered queue counts its users per CPU, and leaving that mode for a freeze
	// takes a grace period the host's CPUs do not pass while a task waits: tests that
	// freeze inside a call (sharing a set) use queues without a disk.
	bool with_disk = true;
	// Or a disk whose queue keeps counting its users in one atomic counter, so that the
	// freezes of scheduler switches and depth changes on a registered queue need no
	// grace period.
	bool atomic_usage = false;
};

// Per-command data after each request.
struct mq_pdu {
	blk_status_t status;
	unsigned magic;
};

struct mqdisk {
	struct blk_mq_tag_set own_set = {};
	struct blk_mq_tag_set *set = nullptr;
	struct request_queue *queue = nullptr;
	struct gendisk *disk = nullptr;
	bool disk_deleted = false; // a test took the disk away itself
	struct page **pages = nullptr;
	u64 nr_pages = 0;
	int major = 0;
	std::string name;
	complete_mode mode;
	spinlock_t log_lock;
	std::vector<seen_cmd> log;
	// Answered before the request is started; OK lets it through.
	std::function<blk_status_t(struct request *)> answer;
	// Requests started but left to the test (COMPLETE_NEVER).
	std::vector<struct request *> held;
	int budget_left = -1; // -1: unlimited
	int budget_gets = 0, budget_puts = 0, commits = 0;
	int timeouts = 0;
	enum blk_eh_timer_return timeout_answer = BLK_EH_DONE;
	std::function<enum blk_eh_timer_return(struct request *)> on_timeout;
	int init_request_limit = -1, live_requests = 0;

	static mqdisk *of(struct request_queue *q) { return (mqdisk *)q->queuedata; }

	static blk_status_t queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
	{
		struct request *rq = bd->rq;
		mqdisk *d = of(rq->q);
		{
			spin_lock(&d->log_lock);
			d->log.push_back({req_op(rq), blk_rq_pos(rq), blk_rq_bytes(rq), rq->cmd_flags, rq->tag,
					  hctx->queue_num, raw_smp_processor_id(), bd->last});
			spin_unlock(&d->log_lock);
		}
		if (d->answer) {
			blk_status_t st = d->answer(rq);
			if (st != BLK_STS_OK)
				return st;
		}
		blk_mq_start_request(rq);
		mq_pdu *pdu = (mq_pdu *)blk_mq_rq_to_pdu(rq);
		pdu->status = d->serve(rq);
		switch (d->mode) {
		case COMPLETE_INLINE:
			blk_mq_end_request(rq, pdu->status);
			break;
		case COMPLETE_MQ:
			blk_mq_complete_request(rq);
			break;
		case COMPLETE_NEVER:
			spin_lock(&d->log_lock);
			d->held.push_back(rq);
			spin_unlock(&d->log_lock);
			break;
		}
		return BLK_STS_OK;
	}
	// Where each completion ran: the CPU, and whether in the block softirq.
	struct completion_seen {
		unsigned cpu;
		bool softirq;
	};
	std::vector<completion_seen> completions;
	static void complete(struct request *rq)
	{
		mqdisk *d = of(rq->q);
		spin_lock(&d->log_lock);
		d->completions.push_back({raw_smp_processor_id(), in_serving_softirq() != 0});
		spin_unlock(&d->log_lock);
		blk_mq_end_request(rq, ((mq_pdu *)blk_mq_rq_to_pdu(rq))->status);
	}
	static bool get_budget(struct blk_mq_hw_ctx *hctx)
	{
		mqdisk *d = of(hctx->queue);
		d->budget_gets++;
		if (d->budget_left == 0)
			return false;
		if (d->budget_left > 0)
			d->budget_left--;
		return true;
	}
	static void put_budget(struct blk_mq_hw_ctx *hctx)
	{
		mqdisk *d = of(hctx->queue);
		d->budget_puts++;
		if (d->budget_left >= 0)
			d->budget_left++;
	}
	static void commit_rqs(struct blk_mq_hw_ctx *hctx) { of(hctx->queue)->commits++; }
	static enum blk_eh_timer_return timeout(struct request *rq, bool)
	{
		mqdisk *d = of(rq->q);
		d->timeouts++;
		return d->on_timeout ? d->on_timeout(rq) : d->timeout_answer;
	}
	static int init_request(struct blk_mq_tag_set *set, struct request *rq, unsigned int, unsigned int)
	{
		mqdisk *d = (mqdisk *)set->driver_data;
		if (d->init_request_limit >= 0 && d->live_requests >= d->init_request_limit)
			return -ENOMEM;
		d->live_requests++;
		((mq_pdu *)blk_mq_rq_to_pdu(rq))->magic = 0x6d71;
		return 0;
	}
	static void exit_request(struct blk_mq_tag_set *set, struct request *, unsigned int)
	{
		((mqdisk *)set->driver_data)->live_requests--;
	}

	blk_status_t serve(struct request *rq)
	{
		unsigned op = req_op(rq);
		// The driver's own commands move data as reads and writes do.
		if (op == REQ_OP_DRV_IN)
			op = REQ_OP_READ;
		else if (op == REQ_OP_DRV_OUT)
			op = REQ_OP_WRITE;
		if (op != REQ_OP_READ && op != REQ_OP_WRITE)
			return BLK_STS_OK;
		if (blk_rq_pos(rq) >= get_capacity(disk) || blk_rq_sectors(rq) > get_capacity(disk) - blk_rq_pos(rq))
			return BLK_STS_IOERR;
		u64 pos = blk_rq_pos(rq) << 9;
		for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
			struct bio_vec bv;
			struct bvec_iter iter;
			bio_for_each_segment(bv, bio, iter) {
				char *buf = (char *)page_address(bv.bv_page) + bv.bv_offset;
				for (unsigned done = 0; done < bv.bv_len;) {
					u64 idx = pos >> PAGE_SHIFT;
					unsigned off = (unsigned)(pos & (PAGE_SIZE - 1));
					unsigned n = std::min<unsigned>(bv.bv_len - done, (unsigned)PAGE_SIZE - off);
					if (op == REQ_OP_WRITE) {
						if (!pages[idx])
							pages[idx] = alloc_page(GFP_ATOMIC | __GFP_ZERO);
						memcpy((char *)page_address(pages[idx]) + off, buf + done, n);
					} else if (pages[idx]) {
						memcpy(buf + done, (char *)page_address(pages[idx]) + off, n);
					} else {
						memset(buf + done, 0, n);
					}
					done += n;
					pos += n;
				}
			}
		}
		return BLK_STS_OK;
	}

	struct blk_mq_ops ops = {};

	explicit mqdisk(const mq_config &c = {}, int *alloc_error = nullptr)
	{
		name = c.name;
		mode = c.mode;
		spin_lock_init(&log_lock);
		ops.queue_rq = queue_rq;
		ops.complete = complete;
		ops.init_request = init_request;
		ops.exit_request = exit_request;
		if (c.budget) {
			ops.get_budget = get_budget;
			ops.put_budget = put_budget;
		}
		if (c.commit)
			ops.commit_rqs = commit_rqs;
		if (c.timeout_op)
			ops.timeout = timeout;
		ops.map_queues = c.map_queues;
		ops.poll = c.poll;
		init_request_limit = c.init_request_limit;
		if (c.shared_set) {
			set = c.shared_set;
		} else {
			set = &own_set;
			set->ops = &ops;
			set->nr_hw_queues = c.nr_hw_queues;
			set->queue_depth = c.queue_depth;
			set->reserved_tags = c.reserved_tags;
			set->cmd_size = sizeof(mq_pdu);
			set->numa_node = NUMA_NO_NODE;
			set->flags = c.flags;
			set->timeout = c.timeout;
			set->driver_data = this;
			int err = blk_mq_alloc_tag_set(set);
			if (alloc_error)
				*alloc_error = err;
			if (err) {
				set = nullptr;
				return;
			}
		}
		queue = blk_mq_init_queue(set);
		EXPECT_FALSE(IS_ERR(queue));
		queue->queuedata = this;
		if (c.nonrot)
			blk_queue_flag_set(QUEUE_FLAG_NONROT, queue);
		blk_queue_write_cache(queue, c.write_cache, c.fua);
		if (!c.with_disk)
			return;
		major = register_blkdev(0, c.name);
		nr_pages = (c.sectors + 7) / 8;
		pages = (struct page **)kcalloc(nr_pages, sizeof(struct page *), GFP_KERNEL);
		disk = alloc_disk(1);
		disk->major = major;
		disk->first_minor = 0;
		disk->fops = &memdisk::fops;
		disk->queue = queue;
		snprintf(disk->disk_name, DISK_NAME_LEN, "%s", c.name);
		set_capacity(disk, c.sectors);
		if (c.atomic_usage)
			blk_queue_flag_set(QUEUE_FLAG_INIT_DONE, queue);
		add_disk(disk);
	}
	~mqdisk()
	{
		if (!queue) {
			return;
		}
		end_held(BLK_STS_IOERR);
		if (disk && !disk_deleted)
			del_gendisk(disk);
		blk_set_queue_dying(queue);
		rcu_barrier();
		blk_cleanup_queue(queue);
		if (disk)
			put_disk(disk);
		flush_scheduled_work();
		if (set == &own_set)
			blk_mq_free_tag_set(set);
		for (u64 i = 0; i < nr_pages; i++)
			if (pages[i])
				__free_page(pages[i]);
		kfree(pages);
		if (major)
			unregister_blkdev((unsigned)major, name.c_str());
	}
	std::vector<seen_cmd> commands()
	{
		spin_lock(&log_lock);
		std::vector<seen_cmd> copy = log;
		spin_unlock(&log_lock);
		return copy;
	}
	std::vector<completion_seen> completed()
	{
		spin_lock(&log_lock);
		std::vector<completion_seen> copy = completions;
		spin_unlock(&log_lock);
		return copy;
	}
	size_t held_count()
	{
		spin_lock(&log_lock);
		size_t n = held.size();
		spin_unlock(&log_lock);
		return n;
	}
	// Ends every held request with its status.
	void end_held(blk_status_t st = BLK_STS_OK)
	{
		spin_lock(&log_lock);
		std::vector<struct request *> h;
		h = std::move(held);
		held.clear();
		spin_unlock(&log_lock);
		for (struct request *rq : h)
			blk_mq_end_request(rq, st);
	}
};

// Waits until cond holds, giving the CPU to kblockd's workers and the softirq threads
// meanwhile; false after a generous bound, so that a lost run fails instead of hanging.
template <typename F> bool settle(F cond)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		yield();
		host_yield();
	}
	return true;
}

// Runs what kblockd has queued for the queue now: its contexts' runs and the requeue work.
inline void kblockd_drain(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	flush_delayed_work(&q->requeue_work);
	queue_for_each_hw_ctx(q, hctx, i)
		flush_delayed_work(&hctx->run_work);
}

} // namespace mq_test
