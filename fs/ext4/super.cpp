// Mounting a volume: the superblock and descriptors read and checked, the defaults and the
// caller's options, the journal loaded (and replayed), the root inode, the superblock
// brought to its mounted state; and, on any failure, everything set up so far released in
// reverse, so that a refused mount leaves nothing held.
#include <ombri/blkdev.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/fs.h>
#include <ombri/genhd.h>
#include <ombri/ioprio.h>
#include <ombri/jiffies.h>
#include <ombri/kdev_t.h>
#include <ombri/log2.h>
#include <ombri/mbcache.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/user_namespace.h>
#include <ombri/workqueue.h>

#include "ext4_quota.h"
#include "xattr.h"
#include "ext4_dir.h"
#include "ext4_internal.h"
#include "ext4_mmp.h"
#include "ext4_verity.h"

namespace {

// "EXT4-fs mount": the mounted-filesystem lines, shared by every volume.
DEFINE_RATELIMIT_STATE(ext4_mount_msg_ratelimit, 30 * HZ, 64);

bool has_journal_feature(struct super_block *sb) { return ext4_has_compat(sb, EXT4_FEATURE_COMPAT_JOURNAL); }

// The defaults a volume mounts with before any option: from the superblock's default
// mount flags and error policy, and the system's own.
void set_defaults(struct super_block *sb)
{
	// Must run after ext4_load_volume, which supplies disk_super, and before any option is parsed:
	// the plain assignment to mount_opt below drops whatever was set earlier. mount_type must be
	// filled in too, because the delayed allocation default depends on it.
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	u32 def = le32_to_cpu(es->s_default_mount_flags);

	fsi->mount_opt = EXT4_MOUNT_INIT_INODE_TABLE;
	if (def & EXT4_DEFM_DEBUG)
		fsi->mount_opt |= EXT4_MOUNT_DEBUG;
	if (def & EXT4_DEFM_BSDGROUPS)
		fsi->mount_opt |= EXT4_MOUNT_GRPID;
	if (def & EXT4_DEFM_UID16)
		fsi->mount_opt |= EXT4_MOUNT_NO_UID32;
	fsi->mount_opt |= EXT4_MOUNT_XATTR_USER | EXT4_MOUNT_POSIX_ACL;
	// With checksummed metadata the log is checksummed as well unless an option turns it off;
	// set_journal_csum_feature_set later turns this bit into a journal feature.
	if (ext4_has_metadata_csum(sb))
		fsi->mount_opt |= EXT4_MOUNT_JOURNAL_CHECKSUM;
	switch (def & EXT4_DEFM_JMODE) {
	case EXT4_DEFM_JMODE_DATA:
		fsi->mount_opt |= EXT4_MOUNT_JOURNAL_DATA;
		break;
	case EXT4_DEFM_JMODE_ORDERED:
		fsi->mount_opt |= EXT4_MOUNT_ORDERED_DATA;
		break;
	case EXT4_DEFM_JMODE_WBACK:
		fsi->mount_opt |= EXT4_MOUNT_WRITEBACK_DATA;
		break;
	// No mode named leaves the data mode bits at zero. ext4_fill_super then picks ordered or
	// journalled mode once the journal is loaded and its features can be asked about.
	default:
		break;
	}
	switch (le16_to_cpu(es->s_error_policy)) {
	case EXT4_ERRORS_PANIC:
		fsi->mount_opt |= EXT4_MOUNT_ERRORS_PANIC;
		break;
	case EXT4_ERRORS_CONTINUE:
		fsi->mount_opt |= EXT4_MOUNT_ERRORS_CONT;
		break;
	// Remounting read-only is also the answer to a zero or unknown policy, so an odd value on disk
	// does not lead to carrying on after errors.
	default:
		fsi->mount_opt |= EXT4_MOUNT_ERRORS_RO;
		break;
	}
	fsi->mount_opt |= EXT4_MOUNT_BLOCK_VALIDITY;
	if (def & EXT4_DEFM_DISCARD)
		fsi->mount_opt |= EXT4_MOUNT_DISCARD;
	fsi->resuid = make_kuid(&init_user_ns, le16_to_cpu(es->s_reserved_uid));
	fsi->resgid = make_kgid(&init_user_ns, le16_to_cpu(es->s_reserved_gid));
	// ext4_fill_super compares against this same 5 * HZ to tell whether a commit interval was
	// asked for on a mount without a journal; the two values have to change together.
	fsi->commit_interval = 5 * HZ;
	fsi->min_batch_time = EXT4_DEF_MIN_BATCH_TIME;
	fsi->max_batch_time = EXT4_DEF_MAX_BATCH_TIME;
	if (!(def & EXT4_DEFM_NOBARRIER))
		fsi->mount_opt |= EXT4_MOUNT_BARRIER;
	// Volumes mounted as ext2 or ext3 do not get delayed allocation by default, whatever their
	// flags say.
	if (fsi->mount_type == 4 && !(def & EXT4_DEFM_NODELALLOC))
		fsi->mount_opt |= EXT4_MOUNT_DELALLOC;
	fsi->li_wait_mult = EXT4_DEF_LI_WAIT_MULT;
}

// The stripe the allocator should align to, in order of preference: the mount option, the
// superblock's stripe width, its stride. A value larger than a group is passed over for the next
// one. With 32768 blocks per group, an option of 40000 and a width of 128, the result is 128.
unsigned long stripe_of(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	unsigned long stride = le16_to_cpu(fsi->disk_super->s_stride);
	unsigned long width = le32_to_cpu(fsi->disk_super->s_stripe_width);
	unsigned long ret;
	if (fsi->stripe && fsi->stripe <= fsi->blocks_per_group)
		ret = fsi->stripe;
	else if (width && width <= fsi->blocks_per_group)
		ret = width;
	else if (stride && stride <= fsi->blocks_per_group)
		ret = stride;
	else
		ret = 0;
	// Aligning to one block means nothing, so 1 becomes 0, which stands for no stripe. A mount
	// option of 1 therefore switches alignment off even if the superblock has a width.
	return ret <= 1 ? 0 : ret;
}

// The largest byte size of a file mapped by the indirect tree and by extents: the map's
// reach, the block counter's width (512-byte sectors, or with huge_file 48 bits of blocks)
// less the tree's own blocks, and the largest file offset.
loff_t max_size_of(int blkbits, bool huge_files, bool extents)
{
	const u64 upper = 0x7FFFFFFFFFFFFFFFull;
	u64 res;
	if (extents) {
		// Logical block numbers in extents have 32 bits. With 4 KiB blocks the reach is 16 TiB
		// less one block; without huge_file the 32-bit count of 512-byte sectors cuts that to just
		// under 2 TiB.
		res = 0xFFFFFFFFull << blkbits;
		if (!huge_files && res > (0xFFFFFFFFull << 9))
			res = 0xFFFFFFFFull << 9;
	} else {
		// Block pointers take four bytes, so n is the number of them in one block: 1024 for 4 KiB
		// blocks.
		u64 n = 1ull << (blkbits - 2);
		// Without huge_file the inode counts 512-byte sectors in 32 bits, hence the shift to
		// filesystem blocks: for 4 KiB blocks 4294967295 >> 3 is 536870911.
		u64 counter = huge_files ? (1ull << 48) - 1 : ((1ull << 32) - 1) >> (blkbits - 9);
		u64 tree = 1 + (1 + n) + (1 + n + n * n); // single, double and triple indirect blocks
		u64 blocks = 12 + n + n * n + n * n * n;
		// The tree's own blocks are charged to the same counter as the data. For 4 KiB blocks the
		// tree takes 1050627 and the map reaches 1074791436 blocks; without huge_file the counter
		// leaves 536870911 - 1050627 = 535820284 blocks, about 2 TiB, while with huge_file the
		// map's full reach of about 4 TiB stands.
		if (blocks > counter - tree)
			blocks = counter - tree;
		// The comparison comes before the shift, so that a block count too large for 63 bits of
		// bytes gives the upper limit instead of overflowing.
		res = blocks >= (upper >> blkbits) ? upper : blocks << blkbits;
	}
	return (loff_t)(res > upper ? upper : res);
}

// Reads the journal's inode and checks that it can hold a log: still linked, a regular file, with
// blocks allocated. The caller owns the returned reference; null means the reason has been logged
// and nothing is held.
struct inode *get_journal_inode(struct super_block *sb, unsigned int ino)
{
	struct inode *inode = ext4_iget(sb, ino, EXT4_IGET_SPECIAL);
	if (IS_ERR(inode)) {
		ext4_log(sb, KERN_ERR, "no journal found");
		return nullptr;
	}
	if (!inode->i_nlink) {
		// Marked bad before the reference is dropped: the last iput of an inode without links
		// would otherwise be taken as the moment to delete the file and free its blocks.
		make_bad_inode(inode);
		iput(inode);
		ext4_log(sb, KERN_ERR, "journal inode is deleted");
		return nullptr;
	}
	if (!S_ISREG(inode->i_mode) || inode->i_blocks == 0) {
		ext4_log(sb, KERN_ERR, "invalid journal inode");
		iput(inode);
		return nullptr;
	}
	return inode;
}

// Opens a journal kept in a file of this volume. Once jbd2_journal_init_inode succeeds, the inode
// reference belongs to the journal and goes with jbd2_journal_destroy; it is put here just when
// that call fails. The log is not read yet, which is left to load_journal.
journal_t *get_journal(struct super_block *sb, unsigned int ino)
{
	struct inode *inode = get_journal_inode(sb, ino);
	if (!inode)
		return nullptr;
	journal_t *journal = jbd2_journal_init_inode(inode);
	if (!journal) {
		ext4_log(sb, KERN_ERR, "Could not load journal inode");
		iput(inode);
		return nullptr;
	}
	// Journal callbacks find their way back to the mounted volume through this pointer.
	journal->j_private = sb;
	ext4_set_journal_params(sb, journal);
	return journal;
}

// Opens a journal that has a device to itself, after checking that the device holds an external
// journal and that it is the one this volume names. On success the open device is recorded in
// fsi->journal_bdev, and whoever destroys the journal must also put the device; on failure it is
// closed here and the field stays untouched.
journal_t *get_dev_journal(struct super_block *sb, dev_t j_dev)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// Opened exclusively with the superblock as holder, so that another filesystem cannot claim
	// the same journal device meanwhile.
	struct block_device *bdev = blkdev_get_by_dev(j_dev, FMODE_READ | FMODE_WRITE | FMODE_EXCL, sb);
	if (IS_ERR(bdev)) {
		ext4_log(sb, KERN_ERR, "failed to open journal device unknown-block(%u,%u) %ld", MAJOR(j_dev), MINOR(j_dev),
			 PTR_ERR(bdev));
		return nullptr;
	}
	int blocksize = (int)sb->s_blocksize;
	int hblock = (int)bdev_logical_block_size(bdev);
	journal_t *journal = nullptr;
	struct buffer_head *bh = nullptr;
	// The device cannot transfer less than its logical block, so a smaller filesystem block could
	// not be read or written on it.
	if (blocksize < hblock) {
		ext4_log(sb, KERN_ERR, "blocksize too small for journal device");
		goto out_bdev;
	}
	{
		// The superblock lies 1024 bytes into the device whatever the block size. With 4096-byte
		// blocks that is block 0 at offset 1024; with 1024-byte blocks it is block 1 at offset 0.
		unsigned long sb_block = EXT4_MIN_BLOCK_SIZE / (unsigned)blocksize;
		unsigned long offset = EXT4_MIN_BLOCK_SIZE % (unsigned)blocksize;
		set_blocksize(bdev, blocksize);
		bh = __bread(bdev, sb_block, (unsigned)blocksize);
		if (!bh) {
			ext4_log(sb, KERN_ERR, "couldn't read superblock of external journal");
			goto out_bdev;
		}
		struct ext4_disk_super *es = (struct ext4_disk_super *)(bh->b_data + offset);
		if (le16_to_cpu(es->s_signature) != EXT4_SIGNATURE ||
		    !(le32_to_cpu(es->s_incompat_features) & EXT4_FEATURE_INCOMPAT_JOURNAL_DEVICE)) {
			ext4_log(sb, KERN_ERR, "external journal has bad superblock");
			goto out_bdev;
		}
		// The checksum is compared just when the journal device's own feature flags say that it
		// has one.
		if ((le32_to_cpu(es->s_ro_compat_features) & EXT4_FEATURE_RO_COMPAT_METADATA_CSUM) &&
		    es->s_checksum != cpu_to_le32(ext4_superblock_csum(es))) {
			ext4_log(sb, KERN_ERR, "external journal has corrupt superblock");
			goto out_bdev;
		}
		// The volume's superblock carries the UUID of its journal. Device numbers can change
		// between boots, and replaying a log written for another volume would overwrite this one
		// with foreign blocks.
		if (memcmp(fsi->disk_super->s_journal_volume_uuid, es->s_volume_uuid, 16)) {
			ext4_log(sb, KERN_ERR, "journal UUID does not match");
			goto out_bdev;
		}
		// The length has to be taken before brelse, since es points into that buffer.
		u64 len = le32_to_cpu(es->s_block_total_lo);
		// The log begins in the block after the superblock: block 1 with 4096-byte blocks, block 2
		// with 1024-byte ones. The journal's length is what remains from there to the end.
		u64 start = sb_block + 1;
		brelse(bh);
		// Cleared so that the shared exit below does not release the buffer a second time.
		bh = nullptr;
		journal = jbd2_journal_init_dev(bdev, sb->s_bdev, start, (int)(len - start), blocksize);
		if (!journal) {
			ext4_log(sb, KERN_ERR, "failed to create device journal");
			goto out_bdev;
		}
		journal->j_private = sb;
		// The journal superblock is stored big-endian, unlike the filesystem's. A log shared by
		// several volumes is refused, because replay and wiping here act on the whole log.
		if (be32_to_cpu(journal->j_superblock->s_nr_users) != 1) {
			ext4_log(sb, KERN_ERR, "External journal has more than one user (unsupported) - %d",
				 be32_to_cpu(journal->j_superblock->s_nr_users));
			goto out_journal;
		}
		// Set last, after every check has passed: a non-null journal_bdev tells load_journal and
		// destroy_journal that there is a device to put.
		fsi->journal_bdev = bdev;
		ext4_set_journal_params(sb, journal);
		return journal;
	}
out_journal:
	jbd2_journal_destroy(journal);
out_bdev:
	brelse(bh);
	blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
	return nullptr;
}

// Finds the journal, internal or external, replays or wipes it, and installs it in fsi->journal. A
// nonzero return leaves fsi->journal null and the journal device closed, so the caller has nothing
// of it to undo. journal_devnum is the device given by an option, or 0, in which case the
// superblock's own applies.
int load_journal(struct super_block *sb, struct ext4_disk_super *es, unsigned long journal_devnum)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	unsigned int journal_inum = le32_to_cpu(es->s_journal_inode);
	dev_t journal_dev;
	journal_t *journal;
	int really_read_only;
	int err = 0;

	if (journal_devnum && journal_devnum != le32_to_cpu(es->s_journal_device)) {
		ext4_log(sb, KERN_INFO, "external journal device major/minor numbers have changed");
		journal_dev = new_decode_dev((u32)journal_devnum);
	} else {
		journal_dev = new_decode_dev(le32_to_cpu(es->s_journal_device));
	}
	// The two places exclude each other. With both set there is no telling which log is current,
	// and replaying the wrong one would damage the volume.
	if (journal_inum && le32_to_cpu(es->s_journal_device)) {
		ext4_log(sb, KERN_ERR, "filesystem has both journal inode and journal device!");
		return -EINVAL;
	}
	really_read_only = bdev_read_only(sb->s_bdev);
	if (journal_inum) {
		journal = get_journal(sb, journal_inum);
	} else {
		journal = get_dev_journal(sb, journal_dev);
	}
	if (!journal)
		return -EINVAL;
	if (journal->j_dev != sb->s_bdev && bdev_read_only(journal->j_dev))
		really_read_only = 1;
	if (!really_read_only && journal->j_dev != sb->s_bdev && bdev_read_only(journal->j_dev)) {
		ext4_log(sb, KERN_ERR, "journal device read-only, try mounting with '-o ro'");
		err = -EROFS;
		goto out;
	}
	// Replay writes to the volume even on a read-only mount, because the on-disk state is not
	// consistent without it. That works as long as the device itself accepts writes; otherwise the
	// mount is refused.
	if (ext4_needs_recovery(sb)) {
		if (sb->s_flags & SB_RDONLY) {
			ext4_log(sb, KERN_INFO, "INFO: recovery required on readonly filesystem");
			if (really_read_only) {
				ext4_log(sb, KERN_ERR, "write access unavailable, cannot proceed (try mounting with noload)");
				err = -EROFS;
				goto out;
			}
			ext4_log(sb, KERN_INFO, "write access will be enabled during recovery");
		}
	}
	if (!(journal->j_flags & JBD2_BARRIER))
		ext4_log(sb, KERN_INFO, "barriers disabled");
	// With no recovery flag set, leftovers in the log must not be replayed, so the log is wiped
	// before the load; on a device that takes no writes it is just skipped over.
	if (!ext4_needs_recovery(sb))
		err = jbd2_journal_wipe(journal, !really_read_only);
	if (!err) {
		// Replay rewrites the superblock's block from the log; the error records kept in
		// memory since mount are newer and survive it.
		constexpr size_t kErrorArea = offsetof(struct ext4_disk_super, s_mount_options_text) -
					      offsetof(struct ext4_disk_super, s_error_total);
		static_assert(kErrorArea == 108);
		char save[kErrorArea];
		memcpy(save, &es->s_error_total, kErrorArea);
		err = jbd2_journal_load(journal);
		// Put back whether or not the load succeeded, since a failed replay may already have
		// rewritten the block.
		memcpy(&es->s_error_total, save, kErrorArea);
	}
	if (err) {
		ext4_log(sb, KERN_ERR, "error loading journal");
		goto out;
	}
	// Installed after a successful load and not before. The exit below destroys the local pointer,
	// and destroy_journal would destroy it again if the field were already set.
	fsi->journal = journal;
	{
		// An abort may have been able to leave its error code in the journal alone. It is carried
		// over to the filesystem's state, so that checking tools see it.
		int j_errno = jbd2_journal_errno(journal);
		if (j_errno) {
			ext4_log(sb, KERN_WARNING, "Filesystem error recorded from previous mount: %s",
				 j_errno == -EIO ? "IO failure" : "error");
			if (!(sb->s_flags & SB_RDONLY)) {
				fsi->mount_state |= EXT4_ERROR_FS;
				es->s_fs_state = cpu_to_le16(le16_to_cpu(es->s_fs_state) | EXT4_ERROR_FS);
				// The superblock with the error flag is written before the journal's record is
				// cleared; in the other order a crash in between would lose the error. A read-only
				// mount leaves the record in the journal for a later writable one.
				ext4_write_super(sb, 1);
				jbd2_journal_clear_err(journal);
				jbd2_journal_update_sb_errno(journal);
			}
		}
	}
	// The device the option named has just proved to hold the right journal, so it is stored and
	// the next mount finds it without the option.
	if (journal_devnum && journal_devnum != le32_to_cpu(es->s_journal_device) && !really_read_only) {
		es->s_journal_device = cpu_to_le32((u32)journal_devnum);
		ext4_write_super(sb, 1);
	}
	return 0;
out:
	jbd2_journal_destroy(journal);
	if (fsi->journal_bdev) {
		blkdev_put(fsi->journal_bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
		fsi->journal_bdev = nullptr;
	}
	return err;
}

// Brings the journal's checksum features in line with the mount options. Returns nonzero for
// success, as jbd2_journal_set_features does, and also when neither option asks for checksums. It
// needs fsi->journal loaded.
int set_journal_csum_feature_set(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	int compat = 0, incompat = 0;
	int ret = 1;
	// Metadata checksums call for the v3 log format; other volumes use the older commit checksum.
	// The two are alternatives, which is why one of the variables stays zero.
	if (ext4_has_metadata_csum(sb)) {
		incompat = JBD2_FEATURE_INCOMPAT_CSUM_V3;
	} else {
		compat = JBD2_FEATURE_COMPAT_CHECKSUM;
	}
	// Cleared first, so that a format left by an earlier mount does not stay enabled beside the
	// one chosen now.
	jbd2_journal_clear_features(fsi->journal, JBD2_FEATURE_COMPAT_CHECKSUM, 0,
				    JBD2_FEATURE_INCOMPAT_CSUM_V3 | JBD2_FEATURE_INCOMPAT_CSUM_V2);
	// Asynchronous commit brings checksums with it even if they were not asked for: they are how
	// replay recognises a commit block that reached the disk before the blocks it covers.
	if (fsi->mount_opt & EXT4_MOUNT_JOURNAL_ASYNC_COMMIT) {
		ret = jbd2_journal_set_features(fsi->journal, (unsigned long)compat, 0,
						JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT | (unsigned long)incompat);
	} else if (fsi->mount_opt & EXT4_MOUNT_JOURNAL_CHECKSUM) {
		ret = jbd2_journal_set_features(fsi->journal, (unsigned long)compat, 0, (unsigned long)incompat);
		jbd2_journal_clear_features(fsi->journal, 0, 0, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT);
	} else {
		jbd2_journal_clear_features(fsi->journal, 0, 0, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT);
	}
	return ret;
}

// Shuts down the journal and then closes its device, in that order because destroying the journal
// can still write to it. The fields are cleared, so a second call, or one on a volume without a
// journal, does nothing.
void destroy_journal(struct ext4_fs_info *fsi)
{
	if (!fsi->journal)
		return;
	jbd2_journal_destroy(fsi->journal);
	fsi->journal = nullptr;
	if (fsi->journal_bdev) {
		sync_blockdev(fsi->journal_bdev);
		blkdev_put(fsi->journal_bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
		fsi->journal_bdev = nullptr;
	}
}

// Sums the group descriptors to get the free and directory counts, corrects the superblock's
// totals in memory from them, and starts the per-cpu counters at those values. The descriptors win
// over whatever totals the superblock held; nothing is written to disk here.
int init_counters(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	u64 free_clusters = 0, free_inodes = 0, dirs = 0;
	for (u32 g = 0; g < fsi->groups_count; g++) {
		struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, g, nullptr);
		if (!gdp)
			continue;
		free_clusters += ext4_free_group_clusters(sb, gdp);
		free_inodes += ext4_free_inodes_count(sb, gdp);
		dirs += ext4_used_dirs_count(sb, gdp);
	}
	// Descriptors count clusters while the superblock counts blocks: with 16 blocks to a cluster,
	// 100 free clusters are stored as 1600 free blocks.
	u64 free_blocks = free_clusters << fsi->cluster_bits;
	es->s_free_blocks_lo = cpu_to_le32((u32)free_blocks);
	es->s_free_blocks_hi = cpu_to_le32((u32)(free_blocks >> 32));
	es->s_free_inodes = cpu_to_le32((u32)free_inodes);
	// Has to follow the last change to the superblock fields above, or the stored checksum would
	// not match them.
	ext4_super_csum_update(sb);
	int err = percpu_counter_init(&fsi->freeclusters_counter, (s64)free_clusters, GFP_KERNEL);
	if (!err)
		err = percpu_counter_init(&fsi->freeinodes_counter, (s64)free_inodes, GFP_KERNEL);
	if (!err)
		err = percpu_counter_init(&fsi->dirs_counter, (s64)dirs, GFP_KERNEL);
	if (!err)
		err = percpu_counter_init(&fsi->dirtyclusters_counter, 0, GFP_KERNEL);
	if (!err)
		err = percpu_counter_init(&fsi->sra_exceeded_retry_limit, 0, GFP_KERNEL);
	return err;
}

// Clusters held back from ordinary allocation: 2 % of all, at most 4096, with extents only.
void set_resv_clusters(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// Without extents the reserve keeps the zero it got when the structure was allocated.
	if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS))
		return;
	u64 clusters = ext4_blocks_count(fsi->disk_super, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT)) >>
		       fsi->cluster_bits;
	// 102400 clusters give a reserve of 2048; from 204800 clusters on, which is 800 MiB with 4 KiB
	// clusters, the cap below applies.
	u64 resv = clusters / 50;
	if (resv > 4096)
		resv = 4096;
	atomic64_set(&fsi->resv_clusters, (s64)resv);
}

// The metadata's share of the volume in clusters: what no file can use. Counted per group
// from the layout: superblock and descriptor backups, reserved descriptor blocks, bitmaps
// and inode tables that fall in the group.
unsigned long count_overhead(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	u64 first = le32_to_cpu(es->s_data_start_block);
	// The blocks before the first group belong to no group and are counted up front.
	u64 total = first;
	for (u32 g = 0; g < fsi->groups_count; g++) {
		struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, g, nullptr);
		if (!gdp)
			continue;
		u64 meta = 0;
		if (ext4_group_has_backup(sb, g)) {
			meta += 1 + ext4_group_desc_blocks(sb, g);
			// Blocks reserved for growing the descriptor table go with the classic layout. With
			// meta_bg they exist just in groups covered by the part of the table before
			// s_first_meta_group: with a value of 2 and 128 descriptors per block, groups 0 to
			// 255.
			if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG) || g < le32_to_cpu(es->s_first_meta_group) *
												fsi->descs_per_block)
				meta += le16_to_cpu(es->s_reserved_gdt_blocks);
		} else if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG)) {
			// A meta_bg group can hold descriptor blocks without having a superblock copy, so
			// these are counted without the extra one.
			meta += ext4_group_desc_blocks(sb, g);
		}
		// Each group's bitmaps and table may live in another group (flex_bg); they are
		// counted once, by the group whose descriptor names them.
		meta += 2 + fsi->itable_blocks_per_group;
		total += meta;
	}
	// An external journal takes no space on this volume, so just an internal one is added.
	if (has_journal_feature(sb) && es->s_journal_inode && !le32_to_cpu(es->s_journal_device)) {
		// The journal's blocks, as its inode counts them in 512-byte units.
		struct inode *j = ext4_iget(sb, le32_to_cpu(es->s_journal_inode), EXT4_IGET_SPECIAL);
		if (!IS_ERR(j)) {
			// From 512-byte units to blocks: with 4 KiB blocks 262144 units >> 3 are 32768 blocks,
			// a 128 MiB journal. If the inode cannot be read, the journal is left out of the
			// figure and the mount goes on.
			total += (u64)j->i_blocks >> (sb->s_blocksize_bits - 9);
			iput(j);
		}
	}
	// Rounded up, because a partly used cluster cannot be given to a file: with 16 blocks per
	// cluster, 33 blocks make (33 + 15) >> 4 = 3 clusters.
	return (unsigned long)((total + fsi->cluster_ratio - 1) >> fsi->cluster_bits);
}

// For the failure of ext4_load_volume itself. Later failures go through the labels at the end of
// ext4_fill_super, which release the loaded volume before the structure.
void free_info(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	kfree(fsi->bg_locks);
	kfree(fsi);
	sb->s_fs_info = nullptr;
}

} // namespace

extern "C" {

// Walks all groups again on each call, without the shortcut through s_overhead_clusters that the
// mount may take.
unsigned long ext4_compute_overhead(struct super_block *sb) { return count_overhead(sb); }

// Counterpart of init_counters, field for field; a counter added there needs its release here.
void ext4_destroy_counters(struct ext4_fs_info *fsi)
{
	percpu_counter_destroy(&fsi->freeclusters_counter);
	percpu_counter_destroy(&fsi->freeinodes_counter);
	percpu_counter_destroy(&fsi->dirs_counter);
	percpu_counter_destroy(&fsi->dirtyclusters_counter);
	percpu_counter_destroy(&fsi->sra_exceeded_retry_limit);
}

// Copies the mount options that concern the journal into it. Both ways of opening a journal call
// this before the log is loaded, so barriers and commit times already hold during replay.
void ext4_set_journal_params(struct super_block *sb, journal_t *journal)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	journal->j_commit_interval = fsi->commit_interval;
	journal->j_min_batch_time = fsi->min_batch_time;
	journal->j_max_batch_time = fsi->max_batch_time;
	// The flags word is shared with the journal's own thread, so changing it needs the state lock.
	// Each bit is cleared as well as set, which lets a repeated call take an option back.
	write_lock(&journal->j_state_lock);
	if (fsi->mount_opt & EXT4_MOUNT_BARRIER)
		journal->j_flags |= JBD2_BARRIER;
	else
		journal->j_flags &= ~JBD2_BARRIER;
	if (fsi->mount_opt & EXT4_MOUNT_DATA_ERR_ABORT)
		journal->j_flags |= JBD2_ABORT_ON_SYNCDATA_ERR;
	else
		journal->j_flags &= ~JBD2_ABORT_ON_SYNCDATA_ERR;
	write_unlock(&journal->j_state_lock);
}

// Marks the superblock as mounted, warning first if the volume is due for a check. A read-only
// mount leaves the block unchanged. -EROFS is no failure to the caller: ext4_fill_super answers it
// by making the mount read-only and goes on.
int ext4_prepare_super(struct super_block *sb, struct ext4_disk_super *es, int read_only)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	int res = 0;
	if (le32_to_cpu(es->s_revision) > EXT4_DYNAMIC_REV) {
		ext4_log(sb, KERN_ERR, "revision level too high, forcing read-only mode");
		res = -EROFS;
	}
	if (read_only)
		goto done;
	// One warning at most, the most serious first. A negative maximum mount count or a zero check
	// interval turns that test off; the count is compared before this mount is added to it, so a
	// maximum of 20 warns from a stored count of 20 on.
	if (!(fsi->mount_state & EXT4_VALID_FS))
		ext4_log(sb, KERN_WARNING, "warning: mounting unchecked fs, running e2fsck is recommended");
	else if (fsi->mount_state & EXT4_ERROR_FS)
		ext4_log(sb, KERN_WARNING, "warning: mounting fs with errors, running e2fsck is recommended");
	else if ((s16)le16_to_cpu(es->s_max_mount_count) > 0 &&
		 le16_to_cpu(es->s_mount_count) >= (u16)le16_to_cpu(es->s_max_mount_count))
		ext4_log(sb, KERN_WARNING, "warning: maximal mount count reached, running e2fsck is recommended");
	else if (le32_to_cpu(es->s_check_interval) &&
		 ext4_super_time(es, s_check_time) + le32_to_cpu(es->s_check_interval) <= ktime_get_real_seconds())
		ext4_log(sb, KERN_WARNING, "warning: checktime reached, running e2fsck is recommended");
	// Without a journal the valid flag is cleared on disk while the volume is in use, so a crash
	// leaves it marked as unchecked. With a journal the recovery flag below does that work.
	if (!fsi->journal)
		es->s_fs_state = cpu_to_le16(le16_to_cpu(es->s_fs_state) & ~EXT4_VALID_FS);
	if (!(s16)le16_to_cpu(es->s_max_mount_count))
		es->s_max_mount_count = cpu_to_le16(20);
	es->s_mount_count = cpu_to_le16((u16)(le16_to_cpu(es->s_mount_count) + 1));
	ext4_set_super_time_field(es, s_mount_time, ktime_get_real_seconds());
	if (fsi->journal) {
		// Revision 0 superblocks have no feature flags, so the revision is raised before the
		// recovery flag is set among them.
		ext4_update_dynamic_rev(sb);
		ext4_set_needs_recovery(es, true);
	}
	ext4_write_super(sb, 1);
done:
	if (fsi->mount_opt & EXT4_MOUNT_DEBUG)
		printk(KERN_INFO "[EXT4 FS bs=%lu, gc=%u, bpg=%lu, ipg=%lu, mo=%04x, mo2=%04x]\n", sb->s_blocksize,
		       fsi->groups_count, fsi->blocks_per_group, fsi->inodes_per_group, fsi->mount_opt, fsi->mount_opt2);
	return res;
}

// Empties the journal into the filesystem and, on a read-only mount, clears the recovery flag. A
// writable mount keeps the flag, which ext4_prepare_super set on purpose for as long as the volume
// is in use. With the journal feature present, the journal must be loaded.
void ext4_mark_recovery_complete(struct super_block *sb, struct ext4_disk_super *es)
{
	journal_t *journal = EXT4_SB(sb)->journal;
	if (!has_journal_feature(sb)) {
		if (journal)
			ext4_fs_error(sb, "Journal got removed while the fs was mounted!");
		return;
	}
	// New transactions are held off, so that the log stays empty from the flush until the flag has
	// been written.
	jbd2_journal_lock_updates(journal);
	// If the flush fails the log may still hold changes, and the flag stays so that the next mount
	// replays them.
	if (jbd2_journal_flush(journal) < 0)
		goto out;
	if (ext4_needs_recovery(sb) && (sb->s_flags & SB_RDONLY)) {
		ext4_set_needs_recovery(es, false);
		ext4_write_super(sb, 1);
	}
out:
	jbd2_journal_unlock_updates(journal);
}

// Builds a mounted superblock from a block device; mount_bdev calls it for a new superblock. The
// order carries the dependencies: volume, defaults, options from the superblock, options from the
// caller, journal, root inode, allocator, counters, quota, background work, orphans. The labels at
// the end run in the opposite order and fall through, so a new step needs its release at the
// matching place there.
int ext4_fill_super(struct super_block *sb, void *data, int silent)
{
	char *options = (char *)data;
	struct ext4_fs_info *fsi;
	struct ext4_disk_super *es;
	struct inode *root;
	unsigned long journal_devnum = 0;
	unsigned int journal_ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3);
	const char *descr;
	char *orig_data = nullptr;
	bool recovery_needed;
	int err;
	int mount_type = sb->s_type == &ext2_fs_type ? 2 : sb->s_type == &ext3_fs_type ? 3 : 4;

	// Moves options past the "sb=" part, so neither the parser nor the copy for the log line sees
	// it. Without that option the superblock is looked for in block 1.
	u64 sb_block = ext4_sb_block_option(&options);
	if (options) {
		orig_data = kstrdup(options, GFP_KERNEL);
		if (!orig_data)
			return -ENOMEM;
	}
	fsi = (struct ext4_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
	if (!fsi) {
		kfree(orig_data);
		return -ENOMEM;
	}
	fsi->bg_locks = (spinlock_t *)kcalloc(EXT4_LOCK_TABLE_SIZE, sizeof(spinlock_t), GFP_KERNEL);
	// s_fs_info is not set yet, so free_info cannot be used and the pieces are freed by hand.
	if (!fsi->bg_locks) {
		kfree(fsi);
		kfree(orig_data);
		return -ENOMEM;
	}
	for (int i = 0; i < EXT4_LOCK_TABLE_SIZE; i++)
		spin_lock_init(&fsi->bg_locks[i]);
	sb->s_fs_info = fsi;
	fsi->sb = sb;
	fsi->mount_type = mount_type;
	fsi->inode_readahead_blks = EXT4_DEF_INODE_READAHEAD_BLKS;
	ratelimit_state_init(&fsi->msg_ratelimit, 5 * HZ, 10);
	ratelimit_state_init(&fsi->warning_ratelimit, 5 * HZ, 10);
	ratelimit_state_init(&fsi->err_ratelimit, 5 * HZ, 10);
	spin_lock_init(&fsi->md_lock);
	INIT_LIST_HEAD(&fsi->orphan_list);
	mutex_init(&fsi->s_orphan_lock);
	// The name is used where a slash would separate directories, so "cciss/c0d0" becomes
	// "cciss!c0d0". The search resumes at the character just replaced and goes on to the next
	// slash.
	for (char *cp = sb->s_id; (cp = strchr(cp, '/'));)
		*cp = '!';

	err = ext4_load_volume(sb, sb_block, silent);
	if (err) {
		free_info(sb);
		kfree(orig_data);
		return err;
	}
	es = fsi->disk_super;
	set_defaults(sb);

	// The granularity is in nanoseconds: large inodes keep full precision, smaller ones whole
	// seconds up to the limit of a signed 32-bit count.
	if (fsi->inode_size >= 144) {
		sb->s_time_gran = 1;
		sb->s_time_max = 0x37FFFFFFFll;
	} else {
		sb->s_time_gran = 1000000000;
		sb->s_time_max = 0x7FFFFFFF;
	}
	sb->s_time_min = -0x80000000ll;
	// The code for the jumps below that set none of their own.
	err = -EINVAL;
	if (fsi->inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
		// What an inode has beyond the original 128 bytes: 128 more for a 256-byte inode. The
		// superblock's wishes may not exceed it; within it, the largest of the structure's size,
		// the wanted and the minimum value is used.
		unsigned room = (unsigned)fsi->inode_size - EXT4_GOOD_OLD_INODE_SIZE;
		fsi->want_extra_isize = sizeof(struct ext4_disk_inode) - EXT4_GOOD_OLD_INODE_SIZE;
		if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE)) {
			unsigned want = le16_to_cpu(es->s_want_extra_isize), min = le16_to_cpu(es->s_min_extra_isize);
			if (want > room) {
				ext4_log(sb, KERN_ERR, "bad s_want_extra_isize: %d", (int)want);
				goto failed_mount;
			}
			if (min > room) {
				ext4_log(sb, KERN_ERR, "bad s_min_extra_isize: %d", (int)min);
				goto failed_mount;
			}
			if (want > fsi->want_extra_isize)
				fsi->want_extra_isize = want;
			if (min > fsi->want_extra_isize)
				fsi->want_extra_isize = min;
		}
	}

	// Options stored in the superblock are parsed before the caller's, so the caller's can
	// override them. A bad string here gives a warning, while a bad one from the caller refuses
	// the mount.
	if (es->s_mount_options_text[0]) {
		char text[65];
		memcpy(text, es->s_mount_options_text, 64);
		// The field may fill all 64 bytes without a terminator, hence the extra byte.
		text[64] = 0;
		char *copy = kstrdup(text, GFP_KERNEL);
		if (copy && !ext4_parse_options(copy, sb, &journal_devnum, &journal_ioprio, 0))
			ext4_log(sb, KERN_WARNING, "failed to parse options in superblock: %s", text);
		kfree(copy);
	}
	// Taken between the two parses: the defaults include the superblock's options but not the
	// caller's, so a later comparison shows what the caller changed.
	fsi->def_mount_opt = fsi->mount_opt;
	fsi->def_mount_opt2 = fsi->mount_opt2;
	if (!ext4_parse_options(options, sb, &journal_devnum, &journal_ioprio, 0))
		goto failed_mount;

	if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_CASEFOLD)) {
		// The Unicode tables are not part of this kernel.
		ext4_log(sb, KERN_ERR, "can't mount with superblock charset: %s-%s not supported by the kernel. flags: 0x%x.",
			 "utf8", "12.1.0", le16_to_cpu(es->s_name_encoding_flags));
		goto failed_mount;
	}

	if ((fsi->mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA) {
		static atomic_t warned_once = ATOMIC_INIT(0);
		// The exchange lets one mount print this, even when several run at once.
		if (!atomic_xchg(&warned_once, 1))
			printk(KERN_WARNING "EXT4-fs: Warning: mounting with data=journal disables delayed allocation and "
					    "O_DIRECT support!\n");
		if (fsi->mount_opt & EXT4_MOUNT_DIOREAD_NOLOCK) {
			ext4_log(sb, KERN_ERR, "can't mount with both data=journal and dioread_nolock");
			goto failed_mount;
		}
		if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_ENCRYPTION))
			ext4_log(sb, KERN_WARNING, "encrypted files will use data=ordered instead of data journaling mode");
		// Delayed allocation asked for by name conflicts with data journalling and is refused;
		// when it came from the defaults it is quietly dropped below.
		if (fsi->mount_opt2 & EXT4_MOUNT2_EXPLICIT_DELALLOC) {
			ext4_log(sb, KERN_ERR, "can't mount with both data=journal and delalloc");
			goto failed_mount;
		}
		fsi->mount_opt &= ~EXT4_MOUNT_DELALLOC;
	}
	sb->s_flags = (sb->s_flags & ~SB_POSIXACL) | ((fsi->mount_opt & EXT4_MOUNT_POSIX_ACL) ? SB_POSIXACL : 0);
	if (le32_to_cpu(es->s_revision) == EXT4_GOOD_OLD_REV &&
	    (es->s_compat_features || es->s_ro_compat_features || es->s_incompat_features))
		ext4_log(sb, KERN_WARNING, "feature flags set on rev 0 fs, running e2fsck is recommended");
	if (le32_to_cpu(es->s_creator_system) == EXT4_OS_HURD) {
		fsi->mount_opt2 |= EXT4_MOUNT2_HURD_COMPAT;
		if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT)) {
			ext4_log(sb, KERN_ERR, "The Hurd can't support 64-bit file systems");
			goto failed_mount;
		}
		if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE)) {
			ext4_log(sb, KERN_ERR, "ea_inode feature is not supported for Hurd");
			goto failed_mount;
		}
	}
	if (mount_type != 4) {
		int readonly = sb->s_flags & SB_RDONLY;
		if (ext4_older_type_allows(sb, mount_type, readonly)) {
			ext4_log(sb, KERN_INFO, "mounting ext%d file system using the ext4 subsystem", mount_type);
		} else {
			// When types are being probed silently, a volume that ext4 itself can mount is no
			// error, just one for a later type, so no message is printed.
			if (!silent || !ext4_features_allow_mount(sb, readonly))
				ext4_log(sb, KERN_ERR, "couldn't mount as ext%d due to feature incompatibilities", mount_type);
			goto failed_mount;
		}
	}

	{
		bool huge = ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_HUGE_FILE);
		fsi->bitmap_maxbytes = max_size_of(sb->s_blocksize_bits, huge, false);
		sb->s_maxbytes = max_size_of(sb->s_blocksize_bits, huge, true);
		u64 bpg = fsi->blocks_per_group;
		// Files mapped by the indirect tree store 32-bit block numbers, so their blocks must come
		// from groups below that limit. With 32768 blocks per group that is the first 131071
		// groups.
		u64 reach = 0xFFFFFFFFull / bpg;
		fsi->blockmap_groups = (u32)(fsi->groups_count < reach ? fsi->groups_count : reach);
	}
	for (int i = 0; i < 4; i++)
		fsi->hash_seed[i] = le32_to_cpu(es->s_dir_hash_seed[i]);
	fsi->def_hash_version = es->s_default_hash;
	if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_DIR_INDEX)) {
		u32 misc = le32_to_cpu(es->s_misc_flags);
		// Directory indexes are ordered by hash, so every mount has to compute it the same way. If
		// the superblock records neither choice, a writable mount picks one and notes it in the
		// superblock; a read-only mount leaves the field alone.
		if (misc & 0x2) {
			fsi->hash_unsigned = 3;
		} else if (!(misc & 0x1) && !(sb->s_flags & SB_RDONLY)) {
			es->s_misc_flags = cpu_to_le32(misc | 0x2);
			fsi->hash_unsigned = 3;
		}
	}

	// Set-up of what later steps read: nothing of it is held when the mount fails below.
	err = ext4_es_register_shrinker(fsi);
	if (err)
		goto failed_mount;
	fsi->stripe = stripe_of(sb);
	fsi->extent_max_zeroout_kb = 32;
	// The operations have to be in place before the journal is loaded, because reading its inode
	// already allocates one through s_op.
	sb->s_op = &ext4_sops;
	sb->s_vop = &ext4_verity_ops;
	sb->s_xattr = (const void *const *)ext4_xattr_handlers;
	sb->s_cop = &ext4_crypt_ops;
	sb->s_export_op = &ext4_export_ops;
	sb->s_magic = EXT4_SUPER_MAGIC;
	memcpy(sb->s_uuid, es->s_volume_uuid, sizeof(sb->s_uuid));

	// Noted now, because ext4_prepare_super sets the recovery flag on a writable mount with a
	// journal, after which the question would no longer tell anything.
	recovery_needed = es->s_orphan_head || ext4_needs_recovery(sb);
	err = -EINVAL;
	// A volume other hosts may share is claimed before anything is written to it.
	if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MULTI_MOUNT_PROTECT) && !(sb->s_flags & SB_RDONLY) &&
	    ext4_multi_mount_protect(sb, le64_to_cpu(es->s_mmp_block_nr)))
		goto failed_mount2;

	if (has_journal_feature(sb) && !(fsi->mount_opt & EXT4_MOUNT_NOLOAD)) {
		err = load_journal(sb, es, journal_devnum);
		if (err)
			goto failed_mount2;
	} else if ((fsi->mount_opt & EXT4_MOUNT_NOLOAD) && !(sb->s_flags & SB_RDONLY) && ext4_needs_recovery(sb)) {
		ext4_log(sb, KERN_ERR, "required journal recovery suppressed and not mounted read-only");
		goto failed_mount2;
	} else {
		// Without a journal, options that need one are refused instead of being ignored. What
		// gives them away is a difference from the defaults, so commit=30 is refused while
		// commit=5 passes unnoticed.
		if (fsi->mount_opt2 & EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM) {
			ext4_log(sb, KERN_ERR, "can't mount with journal_checksum, fs mounted w/o journal");
			goto failed_mount2;
		}
		if (fsi->mount_opt & EXT4_MOUNT_JOURNAL_ASYNC_COMMIT) {
			ext4_log(sb, KERN_ERR, "can't mount with journal_async_commit, fs mounted w/o journal");
			goto failed_mount2;
		}
		if (fsi->commit_interval != 5 * HZ) {
			ext4_log(sb, KERN_ERR, "can't mount with commit=%lu, fs mounted w/o journal",
				 fsi->commit_interval / HZ);
			goto failed_mount2;
		}
		if ((fsi->mount_opt & EXT4_MOUNT_DATA_FLAGS) != (fsi->def_mount_opt & EXT4_MOUNT_DATA_FLAGS)) {
			ext4_log(sb, KERN_ERR, "can't mount with data=, fs mounted w/o journal");
			goto failed_mount2;
		}
		fsi->def_mount_opt &= ~EXT4_MOUNT_JOURNAL_CHECKSUM;
		fsi->mount_opt &= ~EXT4_MOUNT_JOURNAL_CHECKSUM;
		// No data mode applies without a journal; the bits are cleared so that later tests of them
		// find none.
		fsi->mount_opt &= ~EXT4_MOUNT_DATA_FLAGS;
		goto no_journal;
	}

	// The log must be able to name blocks beyond 32 bits before the first transaction touches one.
	if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT) &&
	    !jbd2_journal_set_features(fsi->journal, 0, 0, JBD2_FEATURE_INCOMPAT_64BIT)) {
		ext4_log(sb, KERN_ERR, "Failed to set 64-bit journal feature");
		goto failed_mount3;
	}
	if (!set_journal_csum_feature_set(sb)) {
		ext4_log(sb, KERN_ERR, "Failed to set journal checksum feature set");
		goto failed_mount3;
	}
	switch (fsi->mount_opt & EXT4_MOUNT_DATA_FLAGS) {
	case 0:
		// Ordered and writeback modes write data around the log. They need revoke records, or
		// replay could put an old metadata block over data that has since taken its place; a
		// journal without them gets full data journalling.
		if (jbd2_journal_check_available_features(fsi->journal, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE)) {
			fsi->mount_opt |= EXT4_MOUNT_ORDERED_DATA;
			// Also entered in the defaults, so that the mode chosen here does not look like one
			// the caller asked for.
			fsi->def_mount_opt |= EXT4_MOUNT_ORDERED_DATA;
		} else {
			fsi->mount_opt |= EXT4_MOUNT_JOURNAL_DATA;
			fsi->def_mount_opt |= EXT4_MOUNT_JOURNAL_DATA;
		}
		break;
	case EXT4_MOUNT_ORDERED_DATA:
	case EXT4_MOUNT_WRITEBACK_DATA:
		if (!jbd2_journal_check_available_features(fsi->journal, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE)) {
			ext4_log(sb, KERN_ERR, "Journal does not support requested data journaling mode");
			goto failed_mount3;
		}
		break;
	default:
		break;
	}
	// Ordered mode promises that data is on disk before the commit that refers to it; an
	// asynchronous commit does not wait in that way.
	if ((fsi->mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_ORDERED_DATA &&
	    (fsi->mount_opt & EXT4_MOUNT_JOURNAL_ASYNC_COMMIT)) {
		ext4_log(sb, KERN_ERR, "can't mount with journal_async_commit in data=ordered mode");
		goto failed_mount3;
	}
	fsi->journal_ioprio = (int)journal_ioprio;
	if (fsi->journal->j_task)
		set_task_ioprio(fsi->journal->j_task, (int)journal_ioprio);

no_journal:
	if (!(fsi->mount_opt & EXT4_MOUNT_NO_MBCACHE)) {
		fsi->ea_block_cache = mb_cache_create(10);
		if (!fsi->ea_block_cache) {
			ext4_log(sb, KERN_ERR, "Failed to create ea_block_cache");
			goto failed_mount3;
		}
		if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE)) {
			fsi->ea_inode_cache = mb_cache_create(10);
			if (!fsi->ea_inode_cache) {
				ext4_log(sb, KERN_ERR, "Failed to create ea_inode_cache");
				goto failed_mount3;
			}
		}
	}
	if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_VERITY) && sb->s_blocksize != PAGE_SIZE) {
		ext4_log(sb, KERN_ERR, "Unsupported blocksize for fs-verity");
		goto failed_mount_wq;
	}
	if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_ENCRYPTION) && sb->s_blocksize != PAGE_SIZE) {
		ext4_log(sb, KERN_ERR, "Unsupported blocksize for fs encryption");
		goto failed_mount_wq;
	}
	// The stored figure spares a walk over the groups, but is used just when it is nonzero and not
	// larger than the volume; otherwise the layout is counted.
	if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC) && es->s_overhead_clusters &&
	    le32_to_cpu(es->s_overhead_clusters) <= ext4_blocks_count(es, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT)))
		fsi->overhead = le32_to_cpu(es->s_overhead_clusters);
	else
		fsi->overhead = count_overhead(sb);

	// WQ_MEM_RECLAIM gives the queue a thread of its own to fall back on, so that writeback can
	// finish when memory is short and no new worker can be started.
	fsi->rsv_conversion_wq = alloc_workqueue("ext4-rsv-conversion", WQ_MEM_RECLAIM | WQ_UNBOUND, 1);
	if (!fsi->rsv_conversion_wq) {
		printk(KERN_ERR "EXT4-fs: failed to create workqueue\n");
		err = -ENOMEM;
		goto failed_mount4;
	}

	root = ext4_iget(sb, EXT4_ROOT_INO, EXT4_IGET_SPECIAL);
	if (IS_ERR(root)) {
		ext4_log(sb, KERN_ERR, "get root inode failed");
		err = (int)PTR_ERR(root);
		root = nullptr;
		goto failed_mount4;
	}
	if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size) {
		ext4_log(sb, KERN_ERR, "corrupt root inode, run e2fsck");
		// No dentry owns the inode yet, so it is put by hand.
		iput(root);
		err = -EFSCORRUPTED;
		goto failed_mount4;
	}
	// d_make_root takes over the inode reference even when it fails, so there is no iput on the
	// error path.
	sb->s_root = d_make_root(root);
	if (!sb->s_root) {
		ext4_log(sb, KERN_ERR, "get root dentry failed");
		err = -ENOMEM;
		goto failed_mount4;
	}

	err = ext4_prepare_super(sb, es, sb->s_flags & SB_RDONLY);
	if (err == -EROFS) {
		sb->s_flags |= SB_RDONLY;
	} else if (err) {
		goto failed_mount4a;
	}
	set_resv_clusters(sb);
	ext4_ext_init(sb);
	err = ext4_mb_init(sb);
	if (err) {
		ext4_log(sb, KERN_ERR, "failed to initialize mballoc (%d)", err);
		goto failed_mount5;
	}
	err = init_counters(sb);
	if (err) {
		ext4_log(sb, KERN_ERR, "insufficient memory");
		goto failed_mount6;
	}

	// Usage is tracked from before the orphan cleanup, which frees what it finishes.
	err = ext4_quota_mount(sb);
	if (err)
		goto failed_mount7;
	err = ext4_lazyinit_register(sb, fsi->first_unzeroed_group);
	if (err)
		goto failed_mount7;
	err = ext4_sysfs_register(sb);
	if (err) {
		// None of the labels below undoes this registration, so it has to happen before the jump.
		ext4_lazyinit_unregister(sb);
		goto failed_mount7;
	}
	// Inodes left without names or half truncated by a crash are finished now.
	ext4_orphan_cleanup(sb, es);
	if (recovery_needed && fsi->journal) {
		ext4_log(sb, KERN_INFO, "recovery complete");
		ext4_mark_recovery_complete(sb, es);
	}

	if (fsi->journal) {
		u32 mode = fsi->mount_opt & EXT4_MOUNT_DATA_FLAGS;
		descr = mode == EXT4_MOUNT_JOURNAL_DATA	   ? " journalled data mode"
			: mode == EXT4_MOUNT_ORDERED_DATA ? " ordered data mode"
							  : " writeback data mode";
	} else {
		// Completes the word in the message below: "with" and "out journal" read as "without
		// journal".
		descr = "out journal";
	}
	if ((fsi->mount_opt & EXT4_MOUNT_DISCARD) && !blk_queue_discard(bdev_get_queue(sb->s_bdev)))
		ext4_log(sb, KERN_WARNING, "mounting with \"discard\" option, but the device does not support discard");
	if (___ratelimit(&ext4_mount_msg_ratelimit, "EXT4-fs mount")) {
		// The field may lack a terminator, so both the length and the printing are bounded.
		int textlen = (int)strnlen((const char *)es->s_mount_options_text, 64);
		ext4_log(sb, KERN_INFO, "mounted filesystem with%s. Opts: %.*s%s%s", descr, textlen,
			 (const char *)es->s_mount_options_text, textlen ? "; " : "", orig_data ? orig_data : "");
	}
	kfree(orig_data);
	return 0;

failed_mount7:
	ext4_destroy_counters(fsi);
failed_mount6:
	ext4_mb_release(sb);
failed_mount5:
	ext4_ext_release(sb);
failed_mount4a:
	dput(sb->s_root);
	// Cleared because the generic teardown of a superblock takes a non-null s_root as the sign of
	// a completed mount.
	sb->s_root = nullptr;
failed_mount4:
	ext4_log(sb, KERN_ERR, "mount failed");
	// Checked because a failed allocation of the queue itself also arrives here.
	if (fsi->rsv_conversion_wq)
		destroy_workqueue(fsi->rsv_conversion_wq);
failed_mount_wq:
	if (fsi->ea_inode_cache)
		mb_cache_destroy(fsi->ea_inode_cache);
	if (fsi->ea_block_cache)
		mb_cache_destroy(fsi->ea_block_cache);
failed_mount3:
	destroy_journal(fsi);
failed_mount2:
	ext4_stop_mmpd(sb);
	ext4_es_unregister_shrinker(fsi);
failed_mount:
	// The volume is released while fsi still exists, since it is reached through it.
	ext4_release_volume(sb);
	sb->s_fs_info = nullptr;
	kfree(fsi->bg_locks);
	kfree(fsi);
	kfree(orig_data);
	// By this point err may hold 0 from a step that succeeded before a later check failed.
	// Returning that would report a mount whose structures have just been freed.
	return err ? err : -EINVAL;
}

// fs_type is passed on and becomes sb->s_type, from which ext4_fill_super tells ext2, ext3 and
// ext4 mounts apart.
struct dentry *ext4_mount_dev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
	return mount_bdev(fs_type, flags, dev_name, data, ext4_fill_super);
}

} // extern "C"
