// Multi-mount protection: a volume on storage several hosts share is claimed at a
// writable mount by watching its MMP block for a while, then writing a fresh sequence
// number; the "kmmpd" thread keeps rewriting the block and gives up the volume when
// somebody else writes it.
#include <ombri/blkdev.h>
#include <ombri/buffer_head.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/fs.h>
#include <ombri/genhd.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/utsname.h>

#include "ext4_internal.h"
#include "ext4_mmp.h"

namespace {

// Claims a shared volume for this host and keeps the claim alive. ext4_multi_mount_protect reads
// the block, waits as long as ext4_mmp_claim_wait asks, checks that the sequence stood still,
// writes its own random one and waits and checks again before it starts kmmpd. The thread then
// rewrites the same buffer at each interval until it is stopped, the volume turns read-only, the
// feature is switched off or the block check fails. Reads and writes wait for the device, and a
// checksum is set just before each write when the volume uses them.
struct mmpd_data {
	struct super_block *sb;
	struct buffer_head *bh;
};

bool has_csum(struct super_block *sb) { return ext4_has_metadata_csum(sb); }

void mmp_csum_set(struct super_block *sb, struct ext4_mmp_block *mmp)
{
	if (has_csum(sb))
		mmp->mmp_checksum = cpu_to_le32(ext4_mmp_csum(EXT4_SB(sb)->csum_seed, mmp));
}

// Interruptible sleep of a number of seconds; false when a signal cut it short.
bool sleep_secs(unsigned secs)
{
	// The return value is the time left, so a wakeup before the full time also counts as cut
	// short.
	long left = schedule_timeout_interruptible((long)secs * HZ);
	return left == 0 && !signal_pending(current);
}

void fill_device_name(struct super_block *sb, struct ext4_mmp_block *mmp)
{
	char name[BDEVNAME_SIZE];
	// Clearing first leaves no tail of a longer earlier name. A name that fills the field has no
	// terminating zero, which is why readers print it with an explicit length.
	memset(mmp->mmp_device_name, 0, sizeof(mmp->mmp_device_name));
	bdevname(sb->s_bdev, name);
	memcpy(mmp->mmp_device_name, name, strnlen(name, sizeof(mmp->mmp_device_name)));
}

// Reads the block again: whether its sequence is still seq (else another host wrote it).
bool seq_unchanged(struct super_block *sb, struct buffer_head **bh, u64 mmp_block, u32 seq)
{
	// A failed read counts as a changed sequence, so the mount is refused when the block cannot be
	// confirmed. The read has already logged its own warning.
	if (ext4_read_mmp_block(sb, bh, mmp_block))
		return false;
	auto *mmp = (struct ext4_mmp_block *)(*bh)->b_data;
	if (seq == le32_to_cpu(mmp->mmp_seq))
		return true;
	ext4_mmp_report(sb, mmp, __func__, __LINE__, "Device is already active on another node.");
	return false;
}

// Owns md and the buffer reference from the moment it runs and releases both at exit, whichever
// way the loop ended.
int kmmpd(void *data)
{
	auto *md = (struct mmpd_data *)data;
	struct super_block *sb = md->sb;
	struct buffer_head *bh = md->bh;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	auto *mmp = (struct ext4_mmp_block *)bh->b_data;
	u64 mmp_block = le64_to_cpu(es->s_mmp_block_nr);
	unsigned update = le16_to_cpu(es->s_mmp_interval);
	// The check time is what other hosts are told to allow for. It starts at twice the update
	// interval, but not below the minimum.
	unsigned check = 2 * update > EXT4_MMP_MIN_CHECK_INTERVAL ? 2 * update : EXT4_MMP_MIN_CHECK_INTERVAL;
	u32 seq = 0, failed = 0;
	int retval = 0;
	mmp->mmp_update_time = cpu_to_le64((u64)ktime_get_real_seconds());
	mmp->mmp_check_secs = cpu_to_le16((u16)check);
	fill_device_name(sb, mmp);
	memcpy(mmp->mmp_node_name, init_uts_ns.name.nodename, sizeof(mmp->mmp_node_name));
	while (!kthread_should_stop()) {
		// Wraps to 1 after EXT4_MMP_SEQ_MAX, the same upper bound the mount keeps for its random
		// number.
		if (++seq > EXT4_MMP_SEQ_MAX)
			seq = 1;
		mmp->mmp_seq = cpu_to_le32(seq);
		mmp->mmp_update_time = cpu_to_le64((u64)ktime_get_real_seconds());
		unsigned long noted = jiffies;
		retval = ext4_mmp_write(sb, bh);
		if (retval) {
			// A failed write does not end the loop. Only the 1st, 61st, 121st and so on are
			// reported, to keep a dead device from filling the log.
			if (failed % 60 == 0)
				ext4_fs_error(sb, "Error writing to MMP block");
			failed++;
		}
		if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MULTI_MOUNT_PROTECT)) {
			ext4_warn(sb, "kmmpd being stopped since MMP feature has been disabled.");
			goto exit;
		}
		// Leaving by break still writes the clean mark below, while the jumps to exit skip it.
		if (sb_rdonly(sb))
			break;
		unsigned long due = noted + (unsigned long)update * HZ;
		if (time_before(jiffies, due))
			schedule_timeout_interruptible((long)(due - jiffies));
		// Counted from before the write, so a slow device shows up here as well as the sleep.
		unsigned long elapsed = jiffies - noted;
		if (elapsed > (unsigned long)check * HZ) {
			struct buffer_head *bh_check = nullptr;
			int err = ext4_read_mmp_block(sb, &bh_check, mmp_block);
			if (err) {
				ext4_fs_error(sb, "error reading MMP data: %d", err);
				retval = err;
				goto exit;
			}
			auto *other = (struct ext4_mmp_block *)bh_check->b_data;
			if (other->mmp_seq != mmp->mmp_seq ||
			    memcmp(other->mmp_node_name, mmp->mmp_node_name, sizeof(mmp->mmp_node_name))) {
				ext4_mmp_report(sb, other, __func__, __LINE__,
						"Error while updating MMP info. The filesystem seems to have been multiply mounted.");
				ext4_fs_error(sb, "abort");
				put_bh(bh_check);
				retval = -EBUSY;
				goto exit;
			}
			put_bh(bh_check);
		}
		// The published time follows the real pace: a round of 30 seconds asks for 60, within the
		// minimum and maximum. ext4_mmp_claim_wait on another host reads it and waits longer
		// accordingly.
		unsigned long secs = elapsed / HZ * 2;
		check = (unsigned)(secs > EXT4_MMP_MAX_CHECK_INTERVAL ? EXT4_MMP_MAX_CHECK_INTERVAL : secs);
		if (check < EXT4_MMP_MIN_CHECK_INTERVAL)
			check = EXT4_MMP_MIN_CHECK_INTERVAL;
		mmp->mmp_check_secs = cpu_to_le16((u16)check);
	}
	// A clean stop leaves the block free for the next host.
	mmp->mmp_seq = cpu_to_le32(EXT4_MMP_SEQ_CLEAN);
	mmp->mmp_update_time = cpu_to_le64((u64)ktime_get_real_seconds());
	retval = ext4_mmp_write(sb, bh);
exit:
	// Only mmp_task is cleared; mmp_task_ref stays, so that ext4_stop_mmpd can still stop a thread
	// that gave up by itself.
	fsi->mmp_task = nullptr;
	kfree(md);
	brelse(bh);
	// Stopping waits for the thread: it stays until asked to stop.
	while (!kthread_should_stop()) {
		// The state is set before the second test, so a stop request arriving between the two
		// makes the task runnable again instead of being slept through.
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return retval;
}

} // namespace

extern "C" {

// Returns 1 when the block is marked as held by fsck. Otherwise it returns 0 with the seconds to
// watch the block, 0 for one marked clean.
int ext4_mmp_claim_wait(u16 s_mmp_interval, const struct ext4_mmp_block *mmp, unsigned *wait)
{
	u32 seq = le32_to_cpu(mmp->mmp_seq);
	*wait = 0;
	if (seq == EXT4_MMP_SEQ_CLEAN)
		return 0;
	if (seq == EXT4_MMP_SEQ_FSCK)
		return 1;
	unsigned interval = s_mmp_interval < EXT4_MMP_MIN_CHECK_INTERVAL ? EXT4_MMP_MIN_CHECK_INTERVAL : s_mmp_interval;
	// The holder may have published a longer time than the superblock's interval because its
	// writes are slow; the longer one counts.
	if (le16_to_cpu(mmp->mmp_check_secs) > interval)
		interval = le16_to_cpu(mmp->mmp_check_secs);
	*wait = 2 * interval + 1 < interval + 60 ? 2 * interval + 1 : interval + 60;
	return 0;
}

u32 ext4_mmp_csum(u32 seed, const struct ext4_mmp_block *mmp)
{
	// Covers the bytes ahead of the checksum field, so those fields must be final before it is
	// computed.
	return ext4_chksum(seed, mmp, offsetof(struct ext4_mmp_block, mmp_checksum));
}

int ext4_mmp_check(u32 seed, bool csum, const void *block)
{
	auto *mmp = (const struct ext4_mmp_block *)block;
	if (le32_to_cpu(mmp->mmp_magic) != EXT4_MMP_MAGIC)
		return -EFSCORRUPTED;
	if (csum && le32_to_cpu(mmp->mmp_checksum) != ext4_mmp_csum(seed, mmp))
		return -EFSBADCRC;
	return 0;
}

// With *bh null it takes a new buffer reference, otherwise it rereads into the caller's buffer. On
// failure the reference is dropped and *bh becomes null, so a caller's later brelse does nothing.
int ext4_read_mmp_block(struct super_block *sb, struct buffer_head **bh, u64 mmp_block)
{
	int err = 0;
	if (*bh) {
		clear_buffer_uptodate(*bh);
	} else {
		*bh = sb_getblk(sb, mmp_block);
		if (!*bh) {
			err = -ENOMEM;
			goto warn;
		}
	}
	lock_buffer(*bh);
	// This extra reference is dropped by the completion handler; the caller's own one stays.
	get_bh(*bh);
	(*bh)->b_end_io = end_buffer_read_sync;
	submit_bh(REQ_OP_READ, REQ_META | REQ_PRIO, *bh);
	wait_on_buffer(*bh);
	if (!buffer_uptodate(*bh))
		err = -EIO;
	else
		err = ext4_mmp_check(EXT4_SB(sb)->csum_seed, has_csum(sb), (*bh)->b_data);
	if (!err)
		return 0;
	put_bh(*bh);
	*bh = nullptr;
warn:
	ext4_warn(sb, "Error %d while reading MMP block %llu", err, (unsigned long long)mmp_block);
	return err;
}

int ext4_mmp_write(struct super_block *sb, struct buffer_head *bh)
{
	// Waits while the volume is frozen, so the block is not written during a freeze.
	sb_start_write(sb);
	mmp_csum_set(sb, (struct ext4_mmp_block *)bh->b_data);
	lock_buffer(bh);
	bh->b_end_io = end_buffer_write_sync;
	get_bh(bh);
	submit_bh(REQ_OP_WRITE, REQ_SYNC | REQ_META | REQ_PRIO, bh);
	wait_on_buffer(bh);
	sb_end_write(sb);
	// The completion handler clears the uptodate flag when the write fails. The result is then a
	// plain 1, not an errno.
	return buffer_uptodate(bh) ? 0 : 1;
}

void ext4_mmp_report(struct super_block *sb, const struct ext4_mmp_block *mmp, const char *function,
		     unsigned int line, const char *msg)
{
	__ext4_warn(sb, function, line, "%s", msg);
	__ext4_warn(sb, function, line,
		    "MMP failure info: last update time: %llu, last update node: %.*s, last update device: %.*s",
		    (unsigned long long)le64_to_cpu(mmp->mmp_update_time), (int)sizeof(mmp->mmp_node_name),
		    mmp->mmp_node_name, (int)sizeof(mmp->mmp_device_name), mmp->mmp_device_name);
}

int ext4_multi_mount_protect(struct super_block *sb, u64 mmp_block)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	struct buffer_head *bh = nullptr;
	u64 blocks = ext4_blocks_count(es, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT));
	if (mmp_block < le32_to_cpu(es->s_data_start_block) || mmp_block >= blocks) {
		ext4_warn(sb, "Invalid MMP block in superblock");
		return 1;
	}
	if (ext4_read_mmp_block(sb, &bh, mmp_block))
		return 1;
	auto *mmp = (struct ext4_mmp_block *)bh->b_data;
	unsigned wait = 0;
	u32 seq = le32_to_cpu(mmp->mmp_seq);
	if (ext4_mmp_claim_wait(le16_to_cpu(es->s_mmp_interval), mmp, &wait)) {
		ext4_mmp_report(sb, mmp, __func__, __LINE__, "fsck is running on the filesystem");
		goto failed;
	}
	if (wait) {
		// The message doubles the number because the same wait is slept twice, before and after
		// writing the new sequence.
		if (wait > 20)
			ext4_warn(sb, "MMP interval %u higher than expected, please wait.\n", wait * 2);
		if (!sleep_secs(wait)) {
			ext4_warn(sb, "MMP startup interrupted, failing mount\n");
			goto failed;
		}
		if (!seq_unchanged(sb, &bh, mmp_block, seq))
			goto failed;
	}
	do {
		seq = get_random_u32();
	} while (seq > EXT4_MMP_SEQ_MAX);
	mmp->mmp_seq = cpu_to_le32(seq);
	if (ext4_mmp_write(sb, bh))
		goto failed;
	if (wait && !sleep_secs(wait)) {
		ext4_warn(sb, "MMP startup interrupted, failing mount");
		goto failed;
	}
	// Two hosts may have seen the same idle block and both written to it. The later write stands,
	// and the host whose number is gone backs off here. The reread also happens when no wait was
	// needed.
	if (!seq_unchanged(sb, &bh, mmp_block, seq))
		goto failed;
	mmp = (struct ext4_mmp_block *)bh->b_data;
	{
		auto *md = (struct mmpd_data *)kmalloc(sizeof(struct mmpd_data), GFP_KERNEL);
		if (!md) {
			ext4_warn(sb, "not enough memory for mmpd_data");
			goto failed;
		}
		md->sb = sb;
		md->bh = bh;
		fill_device_name(sb, mmp);
		struct task_struct *t =
			kthread_create(kmmpd, md, "kmmpd-%.*s", (int)sizeof(mmp->mmp_device_name), mmp->mmp_device_name);
		if (!IS_ERR(t)) {
			// The extra reference keeps the task structure valid until ext4_stop_mmpd puts it.
			// Both pointers are set before the wakeup, since the thread clears mmp_task itself and
			// a later store would undo that.
			get_task_struct(t);
			fsi->mmp_task = t;
			fsi->mmp_task_ref = t;
			wake_up_process(t);
		}
		if (IS_ERR(t)) {
			fsi->mmp_task = nullptr;
			// The thread never existed, so md is still owned here, and the failed path releases
			// the buffer.
			kfree(md);
			ext4_warn(sb, "Unable to create kmmpd thread for %s.", sb->s_id);
			goto failed;
		}
	}
	return 0;
failed:
	brelse(bh);
	return 1;
}

// Does nothing when no thread was started or it was stopped before, since the reference is cleared
// at the end.
void ext4_stop_mmpd(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct task_struct *t = fsi->mmp_task_ref;
	if (!t)
		return;
	kthread_stop(t);
	put_task_struct(t);
	fsi->mmp_task_ref = nullptr;
}

} // extern "C"
