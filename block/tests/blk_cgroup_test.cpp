// Block-I/O control groups on the host, over a "cgroup2" mount with the real I/O controller
// and bio-based memory disks: the configuration parser's answers, groups made lazily from
// the root down (and charged to the deepest one when a creation fails), the policy slots,
// the "stat" file with its recursive sums and debug fields, punted bios and the binding
// of clones.
#include "blkcg_fixture.h"

#include <string>
#include <vector>

#include <ombri/bio.h>
#include <ombri/blk-cgroup.h>
#include <ombri/blkdev.h>
#include <ombri/iocontext.h>
#include <ombri/memcontrol.h>
#include <ombri/mm.h>

namespace {

using namespace blkcg_test;
using block_test::data_bio;
using block_test::ended;
using block_test::memdisk;
using block_test::memdisk_config;

struct BlkCgroup : testing::Test {
	static void SetUpTestSuite() { blkcg_test::boot(); }
};

memdisk_config disk_named(const char *name)
{
	memdisk_config c;
	c.name = name;
	return c;
}

// Moves the running task into a group ("" is the root).
void enter(cgroup_mount &m, const std::string &path)
{
	ASSERT_EQ(m.write(path_of(path, "cgroup.procs"), "0"), 1) << path;
}

// The I/O controller handed down to every group on the path's way.
void enable_io(cgroup_mount &m, const std::vector<std::string> &parents)
{
	for (auto &p : parents)
		ASSERT_EQ(m.write(path_of(p, "cgroup.subtree_control"), "+io"), 3) << p;
}

void submit(memdisk &d, unsigned op, u64 sector, unsigned sectors)
{
	ended e;
	submit_bio(data_bio(d, op, sector, sectors, &e));
	EXPECT_EQ(e.calls, 1);
	EXPECT_EQ(e.status, BLK_STS_OK);
}

struct registered {
	registered() { EXPECT_EQ(blkcg_policy_register(&conf_policy), 0); }
	~registered() { blkcg_policy_unregister(&conf_policy); }
};

// The policy on a disk's queue for the scope, as a scheduler holds it while attached.
struct activated {
	struct request_queue *q;
	explicit activated(memdisk &d) : q(d.queue) { EXPECT_EQ(blkcg_activate_policy(q, &conf_policy), 0); }
	~activated() { blkcg_deactivate_policy(q, &conf_policy); }
};

TEST_F(BlkCgroup, ConfigurationInputAnswers)
{
	run([] {
		registered pol;
		memdisk d(disk_named("bcgconf0")), plain(disk_named("bcgconf1"));
		d.add_partition(1, 8, 64);
		activated act(d);
		cgroup_mount m;
		enable_io(m, {""});
		ASSERT_EQ(cg_mkdir("c"), 0);
		std::string maj = std::to_string(d.disk->major);
		struct {
			std::string text;
			long result;
		} cases[] = {
			{maj + ":0", -EINVAL},		   // nothing after the device
			{maj + ":", -EINVAL},		   // no minor
			{":0 5", -EINVAL},		   // no major
			{maj + ":0x 5", -EINVAL},	   // no white space after the minor
			{"x 5", -EINVAL},		   // no number at all
			{maj + ":1 5", -ENODEV},	   // a partition
			{"4095:1048575 5", -ENODEV},	   // no such disk
			// Numbers past the fields, which would wrap onto this disk's number.
			{std::to_string(d.disk->major + 4096) + ":0 5", -ENODEV},
			{maj + ":1048576 5", -ENODEV},
			{devno(plain) + " 5", -EOPNOTSUPP}, // the policy is not active there
			{maj + ":0 abc", -EINVAL},	   // the policy's own refusal of the rest
			{maj + ":0\t 7", 0},		   // any white space, then the value
		};
		for (auto &c : cases) {
			long want = c.result ? c.result : (long)c.text.size();
			EXPECT_EQ(m.write("c/io.conf", c.text), want) << c.text;
		}
		rcu_read_lock();
		struct blkcg_gq *blkg = blkg_lookup(blkcg_of("c"), d.queue);
		rcu_read_unlock();
		ASSERT_NE(blkg, nullptr);
		EXPECT_EQ(conf_value(blkg), 7);
		EXPECT_EQ(blkg->parent, d.queue->root_blkg);
		// The refused texts made no group on the disk without the policy.
		rcu_read_lock();
		EXPECT_EQ(blkg_lookup(blkcg_of("c"), plain.queue), nullptr);
		rcu_read_unlock();
		block_test::drop_partitions(d);
		remove_all({"c"});
	});
}

TEST_F(BlkCgroup, WriteRacingTheQueuesRemovalMakesNoGroup)
{
	run([] {
		registered pol;
		memdisk d(disk_named("bcgdying0"));
		activated act(d);
		cgroup_mount m;
		enable_io(m, {""});
		ASSERT_EQ(cg_mkdir("r"), 0);
		// The disk is on its way out: the group cannot be made, and none is left half made.
		blk_set_queue_dying(d.queue);
		EXPECT_EQ(m.write("r/io.conf", devno(d) + " 3"), -ENODEV);
		rcu_read_lock();
		EXPECT_EQ(blkg_lookup(blkcg_of("r"), d.queue), nullptr);
		rcu_read_unlock();
		EXPECT_EQ(d.queue->blkg_list.next->next, &d.queue->blkg_list);
		remove_all({"r"});
	});
}

TEST_F(BlkCgroup, LegacyHierarchyNamesItBlkioAndResetsStats)
{
	run([] {
		memdisk d(disk_named("bcgleg0"));
		legacy_mount l({"blkio"});
		ASSERT_EQ(l.error, 0);
		ASSERT_EQ(l.mkdir("g"), 0);
		EXPECT_EQ(l.write("g/cgroup.procs", "0"), 1);
		submit(d, REQ_OP_READ, 0, 8);
		EXPECT_EQ(l.write("cgroup.procs", "0"), 1);
		struct cgroup *g = l.group("g");
		ASSERT_NE(g, nullptr);
		struct blkcg *blkcg = css_to_blkcg(g->subsys[io_cgrp_id]);
		rcu_read_lock();
		struct blkcg_gq *blkg = blkg_lookup(blkcg, d.queue);
		rcu_read_unlock();
		ASSERT_NE(blkg, nullptr);
		EXPECT_EQ(blkg_rwstat_total(&blkg->stat_bytes), 4096u);
		// No "stat" here; any number written to "reset_stats" zeroes the counters.
		EXPECT_EQ(l.read("g/blkio.stat").rfind("error ", 0), 0u);
		EXPECT_EQ(l.write("g/blkio.reset_stats", "1"), 1);
		EXPECT_EQ(blkg_rwstat_total(&blkg->stat_bytes), 0u);
		EXPECT_EQ(blkg_rwstat_total(&blkg->stat_ios), 0u);
		EXPECT_EQ(l.rmdir("g"), 0);
		drain();
	});
}

TEST_F(BlkCgroup, DeepBioMakesAncestorsFromTheRootDown)
{
	run([] {
		memdisk d(disk_named("bcgdeep0"));
		cgroup_mount m;
		for (auto *p : {"a", "a/b", "a/b/c"})
			ASSERT_EQ(cg_mkdir(p), 0);
		enable_io(m, {"", "a", "a/b"});
		// Only the root's group exists before the first bio.
		EXPECT_EQ(d.queue->blkg_list.next->next, &d.queue->blkg_list);
		enter(m, "a/b/c");
		submit(d, REQ_OP_READ, 0, 8);
		enter(m, "");
		// Newest first: c, b, a, then the root's, each the parent of the one before.
		std::vector<struct blkcg *> want = {blkcg_of("a/b/c"), blkcg_of("a/b"), blkcg_of("a"), &blkcg_root};
		std::vector<struct blkcg *> got;
		struct blkcg_gq *blkg;
		list_for_each_entry(blkg, &d.queue->blkg_list, q_node) got.push_back(blkg->blkcg);
		EXPECT_EQ(got, want);
		rcu_read_lock();
		struct blkcg_gq *c = blkg_lookup(blkcg_of("a/b/c"), d.queue);
		rcu_read_unlock();
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->parent->blkcg, blkcg_of("a/b"));
		EXPECT_EQ(c->parent->parent->blkcg, blkcg_of("a"));
		EXPECT_EQ(c->parent->parent->parent, d.queue->root_blkg);
		EXPECT_EQ(blkg_rwstat_total(&c->stat_ios), 1u);
		remove_all({"a", "a/b", "a/b/c"});
	});
}

TEST_F(BlkCgroup, FailedCreationChargesTheDeepestGroup)
{
	run([] {
		registered pol;
		memdisk d(disk_named("bcgfail0"));
		activated act(d);
		cgroup_mount m;
		for (auto *p : {"a", "a/b", "a/b/c"})
			ASSERT_EQ(cg_mkdir(p), 0);
		enable_io(m, {"", "a", "a/b"});
		// The third level's group cannot be made: its bio goes to a/b's.
		refuse_level = 3;
		enter(m, "a/b/c");
		submit(d, REQ_OP_WRITE, 0, 8);
		enter(m, "");
		refuse_level = -1;
		rcu_read_lock();
		struct blkcg_gq *b = blkg_lookup(blkcg_of("a/b"), d.queue);
		struct blkcg_gq *c = blkg_lookup(blkcg_of("a/b/c"), d.queue);
		rcu_read_unlock();
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(c, nullptr);
		EXPECT_EQ(blkg_rwstat_total(&b->stat_ios), 1u);
		EXPECT_EQ(blkg_rwstat_total(&b->stat_bytes), 4096u);
		// With memory again, the next bio makes it.
		enter(m, "a/b/c");
		submit(d, REQ_OP_WRITE, 0, 8);
		enter(m, "");
		rcu_read_lock();
		c = blkg_lookup(blkcg_of("a/b/c"), d.queue);
		rcu_read_unlock();
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(blkg_rwstat_total(&c->stat_ios), 1u);
		remove_all({"a", "a/b", "a/b/c"});
	});
}

TEST_F(BlkCgroup, PolicySlotsAndPairs)
{
	run([] {
		struct blkcg_policy pols[6] = {};
		for (auto &p : pols) {
			p.pd_alloc_fn = conf_pd_alloc;
			p.pd_free_fn = conf_pd_free;
		}
		for (int i = 0; i < 5; i++) {
			EXPECT_EQ(blkcg_policy_register(&pols[i]), 0) << i;
			EXPECT_EQ(pols[i].plid, i);
		}
		int ret = 0;
		std::string log = captured([&] { ret = blkcg_policy_register(&pols[5]); });
		EXPECT_EQ(ret, -ENOSPC);
		EXPECT_NE(log.find("blkcg_policy_register: BLKCG_MAX_POLS too small\n"), std::string::npos) << log;
		blkcg_policy_unregister(&pols[4]);
		// Data one hook makes and no hook frees is refused, per pair.
		struct blkcg_policy half = {};
		half.pd_alloc_fn = conf_pd_alloc;
		EXPECT_EQ(blkcg_policy_register(&half), -ENOSPC);
		struct blkcg_policy half_cpd = {};
		half_cpd.cpd_free_fn = [](struct blkcg_policy_data *) {};
		EXPECT_EQ(blkcg_policy_register(&half_cpd), -ENOSPC);
		// The freed slot is taken again.
		EXPECT_EQ(blkcg_policy_register(&pols[5]), 0);
		EXPECT_EQ(pols[5].plid, 4);
		for (int i = 0; i < 4; i++)
			blkcg_policy_unregister(&pols[i]);
		blkcg_policy_unregister(&pols[5]);
	});
}

TEST_F(BlkCgroup, StatLinesSumTheSubtreeAndOutliveChildren)
{
	run([] {
		memdisk d(disk_named("bcgstat0"));
		cgroup_mount m;
		for (auto *p : {"x", "x/own", "x/y"})
			ASSERT_EQ(cg_mkdir(p), 0);
		enable_io(m, {"", "x"});
		// Not at the root.
		EXPECT_EQ(m.read("io.stat").rfind("error ", 0), 0u);
		EXPECT_EQ(m.read("x/io.stat"), "");
		std::string dev = devno(d);
		enter(m, "x/own");
		submit(d, REQ_OP_READ, 0, 8);
		submit(d, REQ_OP_WRITE, 8, 8);
		submit(d, REQ_OP_WRITE | REQ_SYNC, 16, 16);
		enter(m, "x/y");
		submit(d, REQ_OP_READ, 0, 16);
		enter(m, "");
		std::string want_x = dev + " rbytes=12288 wbytes=12288 rios=2 wios=2 dbytes=0 dios=0\n";
		EXPECT_EQ(m.read("x/io.stat"), want_x);
		EXPECT_EQ(m.read("x/own/io.stat"), dev + " rbytes=4096 wbytes=12288 rios=1 wios=2 dbytes=0 dios=0\n");
		EXPECT_EQ(m.read("x/y/io.stat"), dev + " rbytes=8192 wbytes=0 rios=1 wios=0 dbytes=0 dios=0\n");
		// The direction and class counters the policies print.
		rcu_read_lock();
		struct blkcg_gq *own = blkg_lookup(blkcg_of("x/own"), d.queue);
		rcu_read_unlock();
		ASSERT_NE(own, nullptr);
		struct blkg_rwstat_sample s;
		blkg_rwstat_read(&own->stat_bytes, &s);
		EXPECT_EQ(s.cnt[BLKG_RWSTAT_READ], 4096u);
		EXPECT_EQ(s.cnt[BLKG_RWSTAT_WRITE], 12288u);
		EXPECT_EQ(s.cnt[BLKG_RWSTAT_SYNC], 4096u + 8192u); // the read and the sync write
		EXPECT_EQ(s.cnt[BLKG_RWSTAT_ASYNC], 4096u);
		EXPECT_EQ(s.cnt[BLKG_RWSTAT_DISCARD], 0u);
		// Removed children's counts stay in their parent's sums.
		EXPECT_EQ(cg_rmdir("x/y"), 0);
		EXPECT_EQ(cg_rmdir("x/own"), 0);
		drain();
		EXPECT_EQ(m.read("x/io.stat"), want_x);
		remove_all({"x"});
	});
}

TEST_F(BlkCgroup, DebugStatsShowDelayWithoutIo)
{
	run([] {
		registered pol;
		memdisk d(disk_named("bcgdbg0"));
		activated act(d);
		cgroup_mount m;
		enable_io(m, {""});
		ASSERT_EQ(cg_mkdir("g"), 0);
		std::string dev = devno(d);
		ASSERT_EQ(m.write("g/io.conf", dev + " 1"), (long)(dev.size() + 2));
		rcu_read_lock();
		struct blkcg_gq *g = blkg_lookup(blkcg_of("g"), d.queue);
		rcu_read_unlock();
		ASSERT_NE(g, nullptr);
		// A group without I/O prints nothing, with or without a delay while debug is off.
		EXPECT_EQ(m.read("g/io.stat"), "");
		blkcg_use_delay(g);
		atomic64_set(&g->delay_nsec, 5000);
		EXPECT_EQ(m.read("g/io.stat"), "");
		EXPECT_TRUE(atomic_read(&g->blkcg->css.cgroup->congestion_count));
		blkcg_debug_stats = true;
		EXPECT_EQ(m.read("g/io.stat"), dev + "  use_delay=1 delay_nsec=5000\n");
		blkcg_debug_stats = false;
		EXPECT_EQ(blkcg_unuse_delay(g), 1);
		EXPECT_EQ(blkcg_unuse_delay(g), 0);
		EXPECT_FALSE(atomic_read(&g->blkcg->css.cgroup->congestion_count));
		remove_all({"g"});
	});
}

TEST_F(BlkCgroup, PuntedBiosOfTheRootGoDirectlyOthersThroughTheWorker)
{
	run([] {
		memdisk d(disk_named("bcgpunt0"));
		cgroup_mount m;
		enable_io(m, {""});
		ASSERT_EQ(cg_mkdir("p"), 0);
		ended e;
		struct bio *bio = data_bio(d, REQ_OP_WRITE | REQ_CGROUP_PUNT, 0, 8, &e);
		EXPECT_EQ(bio->bi_blkg, d.queue->root_blkg);
		submit_bio(bio);
		// Submitted in the caller's context.
		EXPECT_EQ(e.calls, 1);
		EXPECT_EQ(d.log.size(), 1u);
		EXPECT_FALSE(d.log[0].opf & REQ_CGROUP_PUNT);

		enter(m, "p");
		ended e2;
		bio = data_bio(d, REQ_OP_WRITE | REQ_CGROUP_PUNT, 8, 8, &e2);
		struct blkcg_gq *p = bio->bi_blkg;
		ASSERT_NE(p, d.queue->root_blkg);
		EXPECT_TRUE(blkcg_punt_bio_submit(bio));
		enter(m, "");
		// The worker submits it, once, without the flag.
		EXPECT_TRUE(wait_until([&] { return READ_ONCE(e2.calls) == 1; }));
		ASSERT_EQ(d.log.size(), 2u);
		EXPECT_EQ(d.log[1].sector, 8u);
		EXPECT_FALSE(d.log[1].opf & REQ_CGROUP_PUNT);
		EXPECT_EQ(blkg_rwstat_total(&p->stat_ios), 1u);
		remove_all({"p"});
	});
}

TEST_F(BlkCgroup, ClonesAndRebindsFollowTheGroup)
{
	run([] {
		memdisk d(disk_named("bcgclone0")), other(disk_named("bcgclone1"));
		cgroup_mount m;
		enable_io(m, {""});
		ASSERT_EQ(cg_mkdir("k"), 0);
		enter(m, "k");
		ended e;
		struct bio *bio = data_bio(d, REQ_OP_READ, 0, 8, &e);
		enter(m, "");
		ASSERT_NE(bio->bi_blkg, nullptr);
		EXPECT_EQ(bio->bi_blkg->blkcg, blkcg_of("k"));
		// A clone is charged to the source's cgroup, whoever clones it.
		struct bio *clone = bio_clone_fast(bio, GFP_KERNEL, &fs_bio_set);
		ASSERT_NE(clone, nullptr);
		EXPECT_EQ(clone->bi_blkg, bio->bi_blkg);
		// Moved to another disk, the bio keeps its cgroup and gets that disk's group.
		bio->bi_disk = other.disk;
		bio_associate_blkg(bio);
		ASSERT_NE(bio->bi_blkg, nullptr);
		EXPECT_EQ(bio->bi_blkg->q, other.queue);
		EXPECT_EQ(bio->bi_blkg->blkcg, blkcg_of("k"));
		bio_put(clone);
		bio->bi_disk = d.disk;
		bio_associate_blkg(bio);
		submit_bio(bio);
		EXPECT_EQ(e.calls, 1);
		remove_all({"k"});
	});
}

// Write-back binds a bio to the cgroup its page is charged to, not to the writer's; a
// page charged to no cgroup leaves the bio's group as it is.
TEST_F(BlkCgroup, PageChargesBindTheirBios)
{
	run([] {
		memdisk d(disk_named("bcgpage0"));
		cgroup_mount m;
		enable_io(m, {""});
		ASSERT_EQ(cg_mkdir("owner"), 0);
		ended e;
		struct bio *bio = data_bio(d, REQ_OP_WRITE, 0, 8, &e);
		ASSERT_NE(bio->bi_blkg, nullptr);
		EXPECT_EQ(bio->bi_blkg->blkcg, &blkcg_root);
		struct page *page = alloc_page(GFP_KERNEL);
		ASSERT_NE(page, nullptr);
		bio_associate_blkg_from_page(bio, page);
		EXPECT_EQ(bio->bi_blkg->blkcg, &blkcg_root);
		// Only the charge's cgroup is read: a memory-cgroup record standing for "owner".
		static struct mem_cgroup charged;
		charged.css.cgroup = blkcg_of("owner")->css.cgroup;
		page->mem_cgroup = &charged;
		bio_associate_blkg_from_page(bio, page);
		ASSERT_NE(bio->bi_blkg, nullptr);
		EXPECT_EQ(bio->bi_blkg->blkcg, blkcg_of("owner"));
		EXPECT_EQ(bio->bi_blkg->q, d.queue);
		page->mem_cgroup = nullptr;
		__free_page(page);
		submit_bio(bio);
		EXPECT_EQ(e.calls, 1);
		remove_all({"owner"});
	});
}

TEST_F(BlkCgroup, SharedIoContextCannotMove)
{
	run([] {
		cgroup_mount m;
		enable_io(m, {""});
		ASSERT_EQ(cg_mkdir("s"), 0);
		struct io_context *ioc = get_task_io_context(current, GFP_KERNEL, -1);
		ASSERT_NE(ioc, nullptr);
		// Another task shares it, as CLONE_IO makes it.
		atomic_inc(&ioc->nr_tasks);
		EXPECT_EQ(m.write("s/cgroup.procs", "0"), -EINVAL);
		atomic_dec(&ioc->nr_tasks);
		EXPECT_EQ(m.write("s/cgroup.procs", "0"), 1);
		enter(m, "");
		put_io_context(ioc);
		remove_all({"s"});
	});
}

} // namespace

namespace {

TEST_F(BlkCgroup, OwedDelaySleepsAQuarterSecondAtATime)
{
	run([] {
		memdisk d(disk_named("bcgthr0"));
		cgroup_mount m;
		enable_io(m, {""});
		ASSERT_EQ(cg_mkdir("t"), 0);
		std::atomic<u64> slept{0};
		std::atomic<bool> marked{false};
		sim_task t;
		t.start(2, [&] {
			movable();
			// A user task on its way out of a system call.
			current->flags &= ~PF_KTHREAD;
			enter(m, "t");
			ended e;
			submit_bio(data_bio(d, REQ_OP_WRITE, 0, 8, &e));
			rcu_read_lock();
			struct blkcg_gq *g = blkg_lookup(blkcg_of("t"), d.queue);
			rcu_read_unlock();
			ASSERT_NE(g, nullptr);
			// 10 s owed: the window starts now, so nothing decays while it sleeps.
			blkcg_use_delay(g);
			u64 now = ktime_get_ns();
			atomic64_set(&g->delay_start, (s64)now);
			blkcg_add_delay(g, now, 10ULL * NSEC_PER_SEC);
			blkcg_schedule_throttle(d.queue, false);
			EXPECT_TRUE(blkcg_throttle_pending());
			marked = true;
			u64 start = ktime_get_ns();
			blkcg_maybe_throttle_current();
			slept = ktime_get_ns() - start;
			EXPECT_FALSE(blkcg_throttle_pending());
			// Nothing is owed twice: without a new mark the way out is free.
			blkcg_maybe_throttle_current();
			blkcg_clear_delay(g);
			current->flags |= PF_KTHREAD;
			enter(m, "");
		});
		ASSERT_TRUE(wait_until([&] { return marked.load(); }));
		EXPECT_TRUE(t.finish_ticking());
		EXPECT_GE(slept.load(), 250ULL * NSEC_PER_MSEC);
		EXPECT_LT(slept.load(), 300ULL * NSEC_PER_MSEC);
		remove_all({"t"});
	});
}

TEST_F(BlkCgroup, KernelThreadsAreNeverThrottled)
{
	run([] {
		memdisk d(disk_named("bcgthr1"));
		ASSERT_TRUE(current->flags & PF_KTHREAD);
		blkcg_schedule_throttle(d.queue, true);
		EXPECT_FALSE(blkcg_throttle_pending());
	});
}

} // namespace
