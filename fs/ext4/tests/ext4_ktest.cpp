// ext4 under QEMU on a host-file disk: hostdisk0 holds a volume mkfs.ext4 made (journal,
// metadata_csum) with four empty files from inode "ktest.ext4_ino" on. Four kernel threads
// on four CPUs each change their file's inode in handles while the volume is remounted
// read-only and writable again, frozen and thawed; the guest prints each file's last change
// and fs/ext4/tests/ext4_qemu_check.py holds the file to it with debugfs and e2fsck. The cut
// suite runs the same workers until the host kills the machine; the recover suite mounts
// what the cut left.
#include "../../../drivers/block/tests/hostdisk.h"
#include "../../tests/cpu_workers.h"
#include "../../tests/kernel_mount.h"
#include "../../tests/text_contains.h"
#include "ext4_bdev_mount.h"

#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/sched.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

constexpr unsigned kWorkers = 4;

struct worker_job {
	struct super_block *sb;
	unsigned long ino;
	unsigned w, rounds;
	int result;
	unsigned done_rounds, refused;
	s64 last_ctime;
	struct completion done;
};

// One change of the inode per handle: its change time, which the host reads back.
int change_inode(struct inode *inode, s64 ctime)
{
	struct super_block *sb = inode->i_sb;
	sb_start_intwrite(sb);
	handle_t *h = ext4_journal_start(inode, EXT4_HT_INODE, 8);
	if (IS_ERR(h)) {
		sb_end_intwrite(sb);
		return (int)PTR_ERR(h);
	}
	inode->i_ctime.tv_sec = ctime;
	inode->i_ctime.tv_nsec = 0;
	int err = ext4_mark_inode_dirty(h, inode);
	int stop = ext4_journal_stop(h);
	sb_end_intwrite(sb);
	return err ? err : stop;
}

int worker(void *arg)
{
	auto *job = (struct worker_job *)arg;
	struct inode *inode = ext4_iget(job->sb, job->ino, EXT4_IGET_NORMAL);
	if (IS_ERR(inode)) {
		job->result = (int)PTR_ERR(inode);
		complete(&job->done);
		return 0;
	}
	for (unsigned r = 0; r < job->rounds && !job->result; r++) {
		s64 ctime = 1700000000 + job->w * 100000 + r;
		int err = change_inode(inode, ctime);
		if (err == -EROFS) {
			// The volume is read-only for a while: the change is refused, not lost.
			job->refused++;
		} else if (err) {
			job->result = err;
		} else {
			job->done_rounds++;
			job->last_ctime = ctime;
		}
		pr_info("ext4-ktest: worker %u round %u\n", job->w, r);
		msleep(5);
	}
	iput(inode);
	complete(&job->done);
	return 0;
}

struct super_block *mount_disk(struct ktest *t, const char *opts)
{
	if (!hostdisk::disks[0]) {
		ktest_fail(t, __FILE__, __LINE__, "no hostdisk0");
		return nullptr;
	}
	struct super_block *sb = ext4_bdev::mount_volume(disk_devt(hostdisk::disks[0]->disk), 0, opts);
	if (IS_ERR(sb)) {
		ktest_fail(t, __FILE__, __LINE__, "mount: %ld", PTR_ERR(sb));
		return nullptr;
	}
	return sb;
}

worker_job jobs[kWorkers];

unsigned start_workers(struct ktest *t, struct super_block *sb, unsigned rounds)
{
	unsigned long ino = (unsigned long)ktest_param_ull("ktest.ext4_ino", 0);
	KTEST_EXPECT(t, ino != 0);
	return start_cpu_workers(t, jobs, kWorkers, worker, "ext4-ktest/%u", [&](worker_job &job, unsigned n) {
		job.sb = sb;
		job.ino = ino + n;
		job.w = n;
		job.rounds = rounds;
	});
}

void handles_on_four_cpus_through_remount_and_freeze(struct ktest *t)
{
	struct super_block *sb = mount_disk(t, "errors=remount-ro,commit=1");
	if (!sb)
		return;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	KTEST_EXPECT(t, fsi->journal && fsi->journal->j_task);
	if (fsi->journal && fsi->journal->j_task)
		pr_info("ext4-ktest: journal task %s\n", fsi->journal->j_task->comm);
	char path[96], buf[1024];
	{
		kernel_mount sys("sysfs");
		snprintf(path, sizeof(path), "fs/ext4/%s/errors_count", sb->s_id);
		KTEST_EXPECT(t, sys.read(path, buf, sizeof(buf)) > 0);
		KTEST_EXPECT(t, !strcmp(buf, "0\n"));
		snprintf(path, sizeof(path), "fs/ext4/%s/journal_task", sb->s_id);
		KTEST_EXPECT(t, sys.read(path, buf, sizeof(buf)) > 0);
		KTEST_EXPECT(t, strcmp(buf, "<none>\n") != 0);
	}
	{
		kernel_mount proc("proc");
		snprintf(path, sizeof(path), "fs/ext4/%s/options", sb->s_id);
		KTEST_EXPECT(t, proc.read(path, buf, sizeof(buf)) > 0);
		KTEST_EXPECT(t, !strncmp(buf, "rw\n", 3));
		KTEST_EXPECT(t, text_contains(buf, "\nerrors=remount-ro\n"));
		KTEST_EXPECT(t, text_contains(buf, "\ncommit=1\n"));
	}

	unsigned n = start_workers(t, sb, 200);
	msleep(150);
	KTEST_EXPECT_EQ(t, ext4_bdev::remount(sb, SB_RDONLY, nullptr), 0);
	KTEST_EXPECT(t, sb->s_flags & SB_RDONLY);
	msleep(150);
	KTEST_EXPECT_EQ(t, ext4_bdev::remount(sb, 0, nullptr), 0);
	KTEST_EXPECT(t, !(sb->s_flags & SB_RDONLY));
	msleep(150);
	KTEST_EXPECT_EQ(t, freeze_super(sb), 0);
	// A frozen volume is consistent on disk: nothing to recover.
	KTEST_EXPECT(t, !ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_NEEDS_RECOVERY));
	msleep(150);
	KTEST_EXPECT_EQ(t, thaw_super(sb), 0);
	for (unsigned i = 0; i < n; i++) {
		wait_for_completion(&jobs[i].done);
		KTEST_EXPECT_EQ(t, jobs[i].result, 0);
		KTEST_EXPECT(t, jobs[i].done_rounds > 0);
		pr_info("ext4-ktest: worker %u: %u changes, %u refused while read-only\n", i, jobs[i].done_rounds,
			jobs[i].refused);
		pr_info("ext4-ktest: inode %lu ctime %lld\n", jobs[i].ino, (long long)jobs[i].last_ctime);
	}
	{
		kernel_mount sys("sysfs");
		snprintf(path, sizeof(path), "fs/ext4/%s/errors_count", sb->s_id);
		KTEST_EXPECT(t, sys.read(path, buf, sizeof(buf)) > 0);
		KTEST_EXPECT(t, !strcmp(buf, "0\n"));
	}
	deactivate_super(sb);
	pr_info("ext4-ktest: unmounted\n");
}

const struct ktest_case hostdisk_cases[] = {
	KTEST_CASE(handles_on_four_cpus_through_remount_and_freeze),
	{},
};

// The workers without end, committed every second: the host kills the machine mid-run.
void handles_until_the_cut(struct ktest *t)
{
	struct super_block *sb = mount_disk(t, "commit=1");
	if (!sb)
		return;
	unsigned n = start_workers(t, sb, 100000);
	for (unsigned i = 0; i < n; i++)
		wait_for_completion(&jobs[i].done);
	deactivate_super(sb);
}

const struct ktest_case cut_cases[] = {
	KTEST_CASE(handles_until_the_cut),
	{},
};

void mount_replays_the_cut(struct ktest *t)
{
	struct super_block *sb = mount_disk(t, nullptr);
	if (!sb)
		return;
	deactivate_super(sb);
	pr_info("ext4-ktest: unmounted\n");
}

const struct ktest_case recover_cases[] = {
	KTEST_CASE(mount_replays_the_cut),
	{},
};

} // namespace

KTEST_SUITE(ext4_hostdisk, hostdisk_cases);
KTEST_SUITE(ext4_cut, cut_cases);
KTEST_SUITE(ext4_recover, recover_cases);
