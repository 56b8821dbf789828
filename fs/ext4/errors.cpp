// The volume's error path: the message (rate-limited), the record in the superblock that
// survives a crash and is reported again, the commit, and then the policy the volume was
// mounted with: go on, make the volume read-only (aborting the journal), or panic.
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/genhd.h>
#include <ombri/ext4.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

#include <stdarg.h>
#include <trace/events/ext4.h>

#include "ext4_internal.h"

namespace {

bool forced_shutdown(struct ext4_fs_info *fsi)
{
	return test_bit(EXT4_FLAGS_SHUTDOWN, &fsi->fs_flags);
}

bool device_writable(struct super_block *sb)
{
	return !bdev_read_only(sb->s_bdev);
}

} // namespace

extern "C" {

void ext4_record_error(struct super_block *sb, const char *function, unsigned int line)
{
	trace_ext4_error(sb, function, line);
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;

	fsi->mount_state |= EXT4_ERROR_FS;
	if (!device_writable(sb))
		return;
	es->s_fs_state = cpu_to_le16(le16_to_cpu(es->s_fs_state) | EXT4_ERROR_FS);
	ext4_set_super_time_field(es, s_last_error_time, ktime_get_real_seconds());
	// 32 bytes, zero-padded, not terminated when the name fills them.
	memset(es->s_last_error_func, 0, sizeof(es->s_last_error_func));
	size_t len = strnlen(function, sizeof(es->s_last_error_func));
	memcpy(es->s_last_error_func, function, len);
	es->s_last_error_line = cpu_to_le32(line);
	if (!es->s_first_error_time && !es->s_first_error_time_hi) {
		es->s_first_error_time = es->s_last_error_time;
		es->s_first_error_time_hi = es->s_last_error_time_hi;
		memcpy(es->s_first_error_func, es->s_last_error_func, sizeof(es->s_first_error_func));
		es->s_first_error_line = cpu_to_le32(line);
		es->s_first_error_inode = es->s_last_error_inode;
		es->s_first_error_block = es->s_last_error_block;
	}
	es->s_error_total = cpu_to_le32(le32_to_cpu(es->s_error_total) + 1);
}

void ext4_apply_error_policy(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	journal_t *journal = fsi->journal;

	if (fsi->mount_opt & EXT4_MOUNT_WARN_ON_ERROR)
		WARN_ON_ONCE(1);
	if ((sb->s_flags & SB_RDONLY) || (fsi->mount_opt & EXT4_MOUNT_ERRORS_CONT))
		return;
	fsi->mount_flags |= EXT4_MF_FS_ABORTED;
	if (journal)
		jbd2_journal_abort(journal, -EIO);
	if ((fsi->mount_opt & EXT4_MOUNT_ERRORS_RO) || system_state >= SYSTEM_HALT) {
		ext4_log(sb, KERN_CRIT, "Remounting filesystem read-only");
		// Whoever sees the read-only flag must also see the abort.
		smp_wmb();
		sb->s_flags |= SB_RDONLY;
		return;
	}
	if (fsi->mount_opt & EXT4_MOUNT_ERRORS_PANIC) {
		if (journal && !(journal->j_flags & JBD2_REC_ERR))
			return;
		panic("EXT4-fs (device %s): panic forced after error\n", sb->s_id);
	}
}

void __ext4_fs_error(struct super_block *sb, const char *function, unsigned int line, const char *fmt, ...)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (forced_shutdown(fsi))
		return;
	if (___ratelimit(&fsi->err_ratelimit, "ext4_fs_error")) {
		struct va_format vaf;
		va_list args;
		va_start(args, fmt);
		vaf.fmt = fmt;
		vaf.va = &args;
		printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: comm %s: %pV\n", sb->s_id, function, line,
		       current->comm, &vaf);
		va_end(args);
	}
	ext4_record_error(sb, function, line);
	if (device_writable(sb))
		ext4_write_super(sb, 1);
	ext4_apply_error_policy(sb);
}

// A group error found under the group's lock: with errors=continue the record is written
// without waiting; otherwise the lock is let go while the policy runs.
void __ext4_group_locked_error(const char *function, unsigned int line, struct super_block *sb, u32 group,
			       unsigned long ino, u64 block, const char *fmt, ...)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (forced_shutdown(fsi))
		return;
	if (___ratelimit(&fsi->err_ratelimit, "ext4_group_locked_error")) {
		struct va_format vaf;
		va_list args;
		va_start(args, fmt);
		vaf.fmt = fmt;
		vaf.va = &args;
		char where[64] = "";
		int n = 0;
		if (ino)
			n += snprintf(where + n, sizeof(where) - (size_t)n, "inode %lu: ", ino);
		if (block)
			snprintf(where + n, sizeof(where) - (size_t)n, "block %llu:", (unsigned long long)block);
		printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: group %u, %s%pV\n", sb->s_id, function, line, group,
		       where, &vaf);
		va_end(args);
	}
	ext4_record_error(sb, function, line);
	// The superblock write sleeps: under the spinlock the record waits for the next commit.
	if ((fsi->mount_opt & EXT4_MOUNT_ERRORS_CONT) || (sb->s_flags & SB_RDONLY))
		return;
	spin_unlock(ext4_group_lock_ptr(sb, group));
	if (device_writable(sb))
		ext4_write_super(sb, 1);
	ext4_apply_error_policy(sb);
	ext4_lock_group(sb, group);
}

} // extern "C"
