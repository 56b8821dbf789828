// The journal under QEMU on the host-file disks: hostdisk0 is an external journal device made
// by mke2fs -O journal_dev (8 MiB), hostdisk1 an ext4 file system whose 32 free blocks from
// "ktest.jbd2_home" on the workload rewrites. Four kernel threads on four CPUs run handles
// that rewrite 8 blocks each with a pattern naming the transaction, committed by the 1 s
// timer and on request; the guest prints which transaction last wrote each block, and
// fs/jbd2/tests/jbd2_qemu_check.py holds the files to it. The recover suite loads the
// journal of a cut run and prints what it replayed.
#include "../../../drivers/block/tests/hostdisk.h"
#include "../../tests/cpu_workers.h"
#include "../../tests/kernel_mount.h"
#include "../../tests/text_contains.h"

#include <ombri/blkdev.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/jbd2.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/sched.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

constexpr unsigned kBlock = 4096;
constexpr unsigned kWorkers = 4, kPerHandle = 8;

struct block_device *open_disk(struct ktest *t, int i)
{
	if (!hostdisk::disks[i]) {
		ktest_fail(t, __FILE__, __LINE__, "no hostdisk%d", i);
		return nullptr;
	}
	struct block_device *b =
		blkdev_get_by_dev(disk_devt(hostdisk::disks[i]->disk), FMODE_READ | FMODE_WRITE, nullptr);
	if (IS_ERR(b)) {
		ktest_fail(t, __FILE__, __LINE__, "hostdisk%d: %ld", i, PTR_ERR(b));
		return nullptr;
	}
	KTEST_EXPECT_EQ(t, set_blocksize(b, kBlock), 0);
	return b;
}

// The bytes the host check expects of a block written by worker w as its block i in
// transaction tid.
void fill_pattern(unsigned char *p, tid_t tid, unsigned w, unsigned i)
{
	memcpy(p, "JBD2", 4);
	p[4] = (unsigned char)(tid >> 24);
	p[5] = (unsigned char)(tid >> 16);
	p[6] = (unsigned char)(tid >> 8);
	p[7] = (unsigned char)tid;
	p[8] = (unsigned char)w;
	p[9] = (unsigned char)i;
	memset(p + 10, (int)((tid * 7 + w * 3 + i) & 0xff), kBlock - 10);
}

struct worker_job {
	journal_t *j;
	struct block_device *fs;
	u64 home;
	unsigned w, rounds;
	int result;
	tid_t last[kPerHandle];
	struct completion done;
};

int worker(void *arg)
{
	auto *job = (struct worker_job *)arg;
	job->result = 0;
	for (unsigned r = 0; r < job->rounds && !job->result; r++) {
		handle_t *h = jbd2_journal_start(job->j, kPerHandle);
		if (IS_ERR(h)) {
			job->result = (int)PTR_ERR(h);
			break;
		}
		tid_t tid = h->h_transaction->t_tid;
		for (unsigned i = 0; i < kPerHandle; i++) {
			struct buffer_head *bh = __bread(job->fs, job->home + job->w * kPerHandle + i, kBlock);
			int err = bh ? jbd2_journal_get_write_access(h, bh) : -EIO;
			if (!err) {
				lock_buffer(bh);
				fill_pattern((unsigned char *)bh->b_data, tid, job->w, i);
				unlock_buffer(bh);
				err = jbd2_journal_dirty_metadata(h, bh);
			}
			brelse(bh);
			if (err)
				job->result = err;
			job->last[i] = tid;
		}
		int err = jbd2_journal_stop(h);
		if (err)
			job->result = err;
		pr_info("jbd2-ktest: worker %u round %u tid %u\n", job->w, r, tid);
		// Every third round asks for its transaction's commit; the others leave it to
		// the timer or to another worker.
		if (r % 3 == 2)
			jbd2_complete_transaction(job->j, tid);
		msleep(40);
	}
	complete(&job->done);
	return 0;
}

void four_cpus_commit_by_timer_and_request(struct ktest *t)
{
	struct block_device *jdev = open_disk(t, 0), *fs = open_disk(t, 1);
	if (!jdev || !fs)
		return;
	u64 home = ktest_param_ull("ktest.jbd2_home", 0);
	unsigned rounds = (unsigned)ktest_param_ull("ktest.jbd2_rounds", 30);
	KTEST_EXPECT(t, home != 0);
	journal_t *j = jbd2_journal_init_dev(jdev, fs, 1, 2048, kBlock);
	KTEST_EXPECT(t, j != nullptr);
	if (!j)
		return;
	KTEST_EXPECT_EQ(t, jbd2_journal_load(j), 0);
	j->j_commit_interval = HZ;
	char path[96], buf[512];
	snprintf(path, sizeof(path), "fs/jbd2/%s/info", j->j_devname);
	{
		kernel_mount proc("proc");
		KTEST_EXPECT(t, proc.read(path, buf, sizeof(buf)) > 0);
		KTEST_EXPECT(t, !strcmp(buf, "0 transactions (0 requested), each up to 512 blocks\n"));
	}
	static struct worker_job jobs[kWorkers];
	unsigned n = start_cpu_workers(t, jobs, kWorkers, worker, "jbd2-ktest/%u", [&](worker_job &job, unsigned w) {
		job.j = j;
		job.fs = fs;
		job.home = home;
		job.w = w;
		job.rounds = rounds;
	});
	for (unsigned i = 0; i < n; i++) {
		wait_for_completion(&jobs[i].done);
		KTEST_EXPECT_EQ(t, jobs[i].result, 0);
	}
	// Two requests for the running transaction: the first asks, the second finds it asked.
	handle_t *h = jbd2_journal_start(j, 1);
	KTEST_EXPECT(t, !IS_ERR(h));
	if (!IS_ERR(h)) {
		tid_t tid = h->h_transaction->t_tid;
		KTEST_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
		KTEST_EXPECT_EQ(t, jbd2_log_start_commit(j, tid), 1);
		KTEST_EXPECT_EQ(t, jbd2_log_start_commit(j, tid), 0);
		KTEST_EXPECT_EQ(t, jbd2_log_wait_commit(j, tid), 0);
	}
	// One more transaction that nobody asks for: the timer commits it within the second
	// after it expires (its expiry rounded up to a whole second).
	h = jbd2_journal_start(j, 1);
	KTEST_EXPECT(t, !IS_ERR(h));
	if (!IS_ERR(h)) {
		tid_t tid = h->h_transaction->t_tid;
		struct buffer_head *bh = __bread(fs, home, kBlock);
		KTEST_EXPECT_EQ(t, jbd2_journal_get_write_access(h, bh), 0);
		lock_buffer(bh);
		fill_pattern((unsigned char *)bh->b_data, tid, 0, 0);
		unlock_buffer(bh);
		KTEST_EXPECT_EQ(t, jbd2_journal_dirty_metadata(h, bh), 0);
		brelse(bh);
		jobs[0].last[0] = tid;
		KTEST_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
		unsigned long until = jiffies + 3 * HZ;
		while (READ_ONCE(j->j_commit_sequence) != tid && time_before(jiffies, until))
			msleep(50);
		KTEST_EXPECT_EQ(t, j->j_commit_sequence, tid);
	}
	// The commit thread adds a commit's statistics after it woke its waiters: wait for
	// all of them (the clean log's sequence was 1, so the first transaction was 2).
	unsigned long committed = 0, requested = 0;
	for (unsigned long until = jiffies + 2 * HZ;; msleep(10)) {
		spin_lock(&j->j_history_lock);
		committed = j->j_stats.ts_tid;
		requested = j->j_stats.ts_requested;
		spin_unlock(&j->j_history_lock);
		if (committed == j->j_commit_sequence - 1 || time_after(jiffies, until))
			break;
	}
	KTEST_EXPECT_EQ(t, committed, j->j_commit_sequence - 1);
	// Some by request, the last by the timer alone.
	KTEST_EXPECT(t, requested > 0);
	KTEST_EXPECT_EQ(t, committed, requested + 1);
	pr_info("jbd2-ktest: %lu commits, %lu requested\n", committed, requested);
	{
		kernel_mount proc("proc");
		char want[96];
		snprintf(want, sizeof(want), "%lu transactions (%lu requested), each up to 512 blocks\n", committed,
			 requested);
		KTEST_EXPECT(t, proc.read(path, buf, sizeof(buf)) > 0);
		KTEST_EXPECT(t, !strncmp(buf, want, strlen(want)));
		KTEST_EXPECT(t, text_contains(buf, "average: \n"));
	}
	for (unsigned w = 0; w < n; w++)
		for (unsigned i = 0; i < kPerHandle; i++)
			pr_info("jbd2-ktest: block %llu tid %u\n", home + w * kPerHandle + i, jobs[w].last[i]);
	KTEST_EXPECT_EQ(t, jbd2_journal_destroy(j), 0);
	pr_info("jbd2-ktest: destroyed\n");
	blkdev_put(jdev, FMODE_READ | FMODE_WRITE);
	blkdev_put(fs, FMODE_READ | FMODE_WRITE);
}

const struct ktest_case workload_cases[] = {
	KTEST_CASE(four_cpus_commit_by_timer_and_request),
	{},
};

// A second boot on the files of a cut run: the load replays what the log holds.
void load_replays_the_cut_log(struct ktest *t)
{
	struct block_device *jdev = open_disk(t, 0), *fs = open_disk(t, 1);
	if (!jdev || !fs)
		return;
	journal_t *j = jbd2_journal_init_dev(jdev, fs, 1, 2048, kBlock);
	KTEST_EXPECT(t, j != nullptr);
	if (!j)
		return;
	KTEST_EXPECT_EQ(t, jbd2_journal_load(j), 0);
	pr_info("jbd2-ktest: recovered, next transaction %u\n", j->j_transaction_sequence);
	KTEST_EXPECT_EQ(t, jbd2_journal_destroy(j), 0);
	blkdev_put(jdev, FMODE_READ | FMODE_WRITE);
	blkdev_put(fs, FMODE_READ | FMODE_WRITE);
}

const struct ktest_case recover_cases[] = {
	KTEST_CASE(load_replays_the_cut_log),
	{},
};

} // namespace

KTEST_SUITE(jbd2_hostdisk, workload_cases);
KTEST_SUITE(jbd2_recover, recover_cases);
