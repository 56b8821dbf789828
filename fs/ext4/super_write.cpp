// The one routine that writes the primary superblock: the write time, the lifetime write
// count and the checksum are brought up to date first, and a superblock buffer that saw an
// earlier write error is written again rather than left failing.
#include <ombri/blkdev.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/genhd.h>
#include <ombri/printk.h>
#include <ombri/timekeeping.h>

extern "C" {

// Sectors written to the volume's partition so far; 0 where the device keeps no counts.
u64 ext4_sectors_written(struct super_block *sb)
{
	struct block_device *bdev = sb->s_bdev;
	if (!bdev || !bdev->bd_part || !bdev->bd_part->dkstats)
		return 0;
	return part_stat_read(bdev->bd_part, sectors[STAT_WRITE]);
}

int ext4_write_super(struct super_block *sb, int sync)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct buffer_head *sbh = fsi->super_bh;
	struct ext4_disk_super *es = fsi->disk_super;
	int error = 0;

	if (!sbh)
		return -EINVAL;
	if (!sb->s_bdev || !sb->s_bdev->bd_disk)
		return -ENODEV;

	if (!(sb->s_flags & SB_RDONLY))
		ext4_set_super_time_field(es, s_write_time, ktime_get_real_seconds());
	u64 written = ext4_sectors_written(sb);
	u64 since = written >= fsi->sectors_written_start ? written - fsi->sectors_written_start : 0;
	es->s_lifetime_kib_written = cpu_to_le64(fsi->kib_written + since / 2);
	// The free counts as the allocator keeps them (before mount set the counters up, the
	// superblock's own values stand).
	if (percpu_counter_initialized(&fsi->freeclusters_counter)) {
		u64 blocks = (u64)percpu_counter_sum_positive(&fsi->freeclusters_counter) << fsi->cluster_bits;
		es->s_free_blocks_lo = cpu_to_le32((u32)blocks);
		if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT))
			es->s_free_blocks_hi = cpu_to_le32((u32)(blocks >> 32));
	}
	if (percpu_counter_initialized(&fsi->freeinodes_counter))
		es->s_free_inodes = cpu_to_le32((u32)percpu_counter_sum_positive(&fsi->freeinodes_counter));
	ext4_super_csum_update(sb);

	if (sync)
		lock_buffer(sbh);
	if (buffer_write_io_error(sbh) || !buffer_uptodate(sbh)) {
		// A failed earlier write left the buffer marked; this copy is the one to keep.
		ext4_log(sb, KERN_ERR, "previous I/O error to superblock detected");
		clear_buffer_write_io_error(sbh);
		set_buffer_uptodate(sbh);
	}
	mark_buffer_dirty(sbh);
	if (sync) {
		unlock_buffer(sbh);
		error = __sync_dirty_buffer(sbh, REQ_SYNC | ((fsi->mount_opt & EXT4_MOUNT_BARRIER) ? REQ_FUA : 0));
		if (buffer_write_io_error(sbh)) {
			ext4_log(sb, KERN_ERR, "I/O error while writing superblock");
			clear_buffer_write_io_error(sbh);
			set_buffer_uptodate(sbh);
		}
	}
	return error;
}

} // extern "C"
