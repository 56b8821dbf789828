// Inodes of a mounted volume: the in-memory inode's life in its cache, the inode error
// report, and reading a record into an inode with every consistency check in order, so
// that whatever an inode table holds becomes either a sound inode or a clear refusal.
#include <ombri/blkdev.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/fs.h>
#include <ombri/kdev_t.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/user_namespace.h>

#include <stdarg.h>
#include <stddef.h>

#include "xattr.h"
#include "ext4_extents.h"
#include "ext4_dir.h"
#include "ext4_internal.h"
#include "ext4_io.h"
#include "mballoc.h"
#include <ombri/ext4_jbd2.h>
#include <trace/events/ext4.h>

namespace {

// Slab cache behind each in-memory inode here. It stays null until ext4_init_inode_cache succeeds,
// so that call must come before the first ext4_inode_alloc.
struct kmem_cache *ext4_inode_cachep;

// Slab constructor: it runs when the cache sets up an object's memory, not on each allocation. A
// freed object must therefore go back with these lists empty and these locks released, because the
// next ext4_inode_alloc does not initialise them again.
void init_once(void *object)
{
	struct ext4_inode_info *ei = (struct ext4_inode_info *)object;
	INIT_LIST_HEAD(&ei->i_orphan_link);
	INIT_LIST_HEAD(&ei->i_preallocs);
	spin_lock_init(&ei->i_prealloc_guard);
	init_rwsem(&ei->xattr_sem);
	init_rwsem(&ei->i_data_sem);
	init_rwsem(&ei->i_mmap_sem);
	inode_init_once(&ei->vfs_inode);
}

// Whether the group's inode bitmap, if cached, shows no inode of bh's block in use but
// `ino`: then the block is zero-filled here and not read.
bool in_mem_only(struct super_block *sb, struct ext4_disk_group_desc *gdp, unsigned long ino, struct buffer_head *bh)
{
	// The bitmap is only looked up in the buffer cache, never read: fetching it could cost the
	// very disk read this test is meant to save.
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct buffer_head *bitmap = sb_find_get_block(sb, ext4_inode_bitmap(sb, gdp));
	if (!bitmap)
		return false;
	bool alone = buffer_uptodate(bitmap);
	// Index, within the group, of the first inode sharing the block; the mask needs
	// inodes_per_block to be a power of two. With 16 inodes per block, ino 20 has index 19, so
	// first is 16 and bits 16 to 31 are tested, leaving out 19 itself.
	unsigned long first = ((ino - 1) % fsi->inodes_per_group) & ~(fsi->inodes_per_block - 1);
	for (unsigned long i = first; alone && i < first + fsi->inodes_per_block; i++)
		if (i != (ino - 1) % fsi->inodes_per_group && ((const u8 *)bitmap->b_data)[i >> 3] & (1u << (i & 7)))
			alone = false;
	brelse(bitmap);
	if (alone)
		memset(bh->b_data, 0, bh->b_size);
	return alone;
}

typedef struct ext4_iloc inode_loc;

struct ext4_disk_inode *raw_of(inode_loc *loc) { return ext4_raw_inode_of(loc); }

// The record's block, read with the inode-table read-ahead the mount asked for. With
// `in_mem`, a block none of whose other inodes is in use is not read but zeroed: the
// caller's in-memory copy is all it will hold.
int get_inode_loc(struct super_block *sb, unsigned long ino, inode_loc *loc, int in_mem)
{
	// Turns an inode number into a group, a table block and a byte offset, then makes sure that
	// block is up to date in memory. On success loc->bh holds a reference the caller must drop
	// with brelse; on failure it stays null.
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	loc->bh = nullptr;
	// Inode numbers start at 1, so this also keeps zero from wrapping round in the ino - 1 below.
	if (ino < 2 || ino > le32_to_cpu(es->s_inode_total))
		return -EFSCORRUPTED;
	loc->block_group = (u32)((ino - 1) / fsi->inodes_per_group);
	struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, loc->block_group, nullptr);
	if (!gdp)
		return -EIO;
	// With 16 inodes of 256 bytes per block, ino 20 in the first group has index 19: the record
	// lies in the table's second block, table + 1, at offset 3 * 256 = 768.
	unsigned long index = (ino - 1) % fsi->inodes_per_group;
	loc->offset = (index % fsi->inodes_per_block) * (unsigned long)fsi->inode_size;
	u64 table = ext4_inode_table(sb, gdp);
	bool is_64bit = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT);
	// The table's address comes from disk, so it must lie past the first data block and before the
	// end of the volume ahead of any block number being derived from it.
	if (table <= le32_to_cpu(es->s_data_start_block) || table >= ext4_blocks_count(es, is_64bit)) {
		ext4_fs_error(sb, "Invalid inode table block %llu in block_group %u", (unsigned long long)table,
			      loc->block_group);
		return -EFSCORRUPTED;
	}
	u64 block = table + index / fsi->inodes_per_block;
	// This gives the buffer without starting a read; its contents count only once the uptodate bit
	// is set.
	struct buffer_head *bh = sb_getblk(sb, block);
	if (!bh)
		return -ENOMEM;
	if (!buffer_uptodate(bh) && in_mem) {
		lock_buffer(bh);
		// Tested again under the buffer lock, since another task may have filled the block
		// meanwhile and zeroing it then would wipe live records.
		if (!buffer_uptodate(bh) && in_mem_only(sb, gdp, ino, bh))
			set_buffer_uptodate(bh);
		unlock_buffer(bh);
	}
	if (!buffer_uptodate(bh) && fsi->inode_readahead_blks) {
		u64 ra = fsi->inode_readahead_blks;
		// Aligns the window down to a multiple of ra, which must be a power of two. With ra 32 and
		// block 1041 the window starts at 1024; if the table begins at 1030, start is raised to
		// 1030 so that blocks outside the table are not fetched.
		u64 start = block & ~(ra - 1);
		if (start < table)
			start = table;
		// With group checksums the descriptor counts the unused inodes at the table's tail, and
		// read-ahead leaves out the blocks that hold nothing else.
		u64 used = fsi->inodes_per_group;
		if (ext4_has_group_desc_csum(sb))
			used -= ext4_itable_unused_count(sb, gdp);
		u64 table_end = table + used / fsi->inodes_per_block;
		u64 end = start + ra;
		if (end > table_end)
			end = table_end;
		// These reads are only hints and nobody waits for them. The wanted block is skipped
		// because it gets its own high-priority read below.
		for (u64 b = start; b <= end; b++)
			if (b != block)
				sb_breadahead(sb, b);
	}
	if (!buffer_uptodate(bh)) {
		lock_buffer(bh);
		// After a failed write the buffer loses its uptodate bit, yet memory still holds newer
		// records than the disk. Marking it valid again keeps a read from replacing them with the
		// old ones.
		if (buffer_write_io_error(bh) && !buffer_uptodate(bh))
			set_buffer_uptodate(bh);
		if (buffer_uptodate(bh)) {
			unlock_buffer(bh);
		} else {
			trace_ext4_load_inode(sb, ino);
			// The completion handler end_buffer_read_sync unlocks the buffer and drops one
			// reference. This extra one pays for that, so bh is still held after the wait.
			get_bh(bh);
			bh->b_end_io = end_buffer_read_sync;
			submit_bh(REQ_OP_READ, REQ_META | REQ_PRIO, bh);
			wait_on_buffer(bh);
			if (!buffer_uptodate(bh)) {
				__ext4_inode_error_ino(sb, ino, "__ext4_get_inode_loc", __LINE__, block,
						       "unable to read itable block");
				brelse(bh);
				return -EIO;
			}
		}
	}
	loc->bh = bh;
	return 0;
}

u64 block_count_of(struct super_block *sb, struct inode *inode, const struct ext4_disk_inode *raw)
{
	// The result is in 512-byte sectors. An inode with the huge-file flag counts in filesystem
	// blocks instead, so a stored 3 with 4096-byte blocks (i_blkbits 12) becomes 3 << 3 = 24.
	// Without the volume feature the high 16 bits are ignored.
	u64 count = le32_to_cpu(raw->di_blocks_lo);
	if (!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_HUGE_FILE))
		return count;
	count |= (u64)le16_to_cpu(raw->di_blocks_hi) << 32;
	if (ext4_inode_flags(inode) & EXT4_HUGE_FILE_FL)
		return count << (inode->i_blkbits - 9);
	return count;
}

bool is_fast_symlink(struct inode *inode)
{
	// Tells whether the link text sits in the inode's block area instead of a data block. It
	// relies on the flags, mode, size, i_blocks and i_xattr_block, so __ext4_iget may ask only
	// after filling those in.
	struct ext4_inode_info *ei = EXT4_I(inode);
	if (ext4_inode_flags(inode) & EXT4_EA_INODE_FL)
		return S_ISLNK(inode->i_mode) && inode->i_size > 0 && inode->i_size < 60;
	if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL)
		return false;
	// An extended attribute block is charged to i_blocks too and must not count as link data. With
	// 4096-byte blocks and cluster_bits 0 the allowance is 8 sectors, so a link with i_blocks 8
	// and such a block is still fast.
	u64 allowance = ei->i_xattr_block ? (u64)(inode->i_sb->s_blocksize << EXT4_SB(inode->i_sb)->cluster_bits) >> 9 : 0;
	return S_ISLNK(inode->i_mode) && (u64)inode->i_blocks - allowance == 0;
}

} // namespace

extern "C" {

int __ext4_get_inode_loc(struct inode *inode, struct ext4_iloc *iloc, int in_mem)
{
	return get_inode_loc(inode->i_sb, inode->i_ino, iloc, in_mem);
}

int ext4_init_inode_cache(void)
{
	// A repeated call keeps the existing cache and reports success.
	if (ext4_inode_cachep)
		return 0;
	// A fast symlink's text is read out of the block area to user space.
	ext4_inode_cachep = kmem_cache_create_usercopy("ext4_inode_cache", sizeof(struct ext4_inode_info), 0,
						       SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT,
						       offsetof(struct ext4_inode_info, i_map_area),
						       sizeof(((struct ext4_inode_info *)nullptr)->i_map_area), init_once);
	return ext4_inode_cachep ? 0 : -ENOMEM;
}

struct inode *ext4_inode_alloc(struct super_block *sb)
{
	(void)sb;
	// GFP_NOFS keeps memory reclaim from calling back into the filesystem, whose locks the caller
	// may hold.
	struct ext4_inode_info *ei = (struct ext4_inode_info *)kmem_cache_alloc(ext4_inode_cachep, GFP_NOFS);
	if (!ei)
		return nullptr;
	// The object may be a recycled one still carrying its last inode's values, so per-inode state
	// is reset here, while the constructor's locks and lists are left alone.
	ei->i_flag_bits = 0;
	ei->i_xattr_block = 0;
	ei->i_extra_isize = 0;
	ei->i_inline_offset = 0;
	ei->i_reserved_data_blocks = 0;
	ei->i_jbd_inode = nullptr;
	ei->i_project = 0;
	memset(ei->i_dquot, 0, sizeof(ei->i_dquot));
	ei->i_reserved_quota = 0;
	ei->i_fsync_tid = 0;
	ei->i_fdatasync_tid = 0;
	spin_lock_init(&ei->i_raw_update_lock);
	ext4_es_init_inode(&ei->vfs_inode);
	ext4_io_init_inode(&ei->vfs_inode);
	return &ei->vfs_inode;
}

void ext4_inode_destroy(struct inode *inode)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	// An inode still on the orphan list would leave that list pointing into freed memory. The
	// check reports this but does not unlink the entry.
	if (!list_empty(&ei->i_orphan_link)) {
		ext4_log(inode->i_sb, KERN_ERR, "Inode %lu (%p): orphan list check failed!", inode->i_ino, (void *)ei);
		dump_stack();
	}
	if (ei->i_reserved_data_blocks)
		ext4_log(inode->i_sb, KERN_ERR, "Inode %lu (%p): i_reserved_data_blocks (%u) not cleared!", inode->i_ino,
			 (void *)ei, ei->i_reserved_data_blocks);
}

void ext4_inode_free(struct inode *inode) { kmem_cache_free(ext4_inode_cachep, EXT4_I(inode)); }

// The generic rule: an inode without links or out of the hash goes at its last reference.
int ext4_drop_inode(struct inode *inode)
{
	int drop = !inode->i_nlink || hlist_unhashed(&inode->i_hash);
	// An inode unlocked by a key whose secret is gone leaves the cache at its last use.
	if (!drop)
		drop = fscrypt_drop_inode(inode);
	trace_ext4_drop_inode(inode, drop);
	return drop;
}

void ext4_sync_vfs_flags(struct inode *inode)
{
	// Recomputes the VFS flags from the on-disk ones, so it must run again whenever those change.
	u32 flags = ext4_inode_flags(inode);
	unsigned int vfs = 0;
	if (flags & EXT4_SYNC_FL)
		vfs |= S_SYNC;
	if (flags & EXT4_APPEND_FL)
		vfs |= S_APPEND;
	if (flags & EXT4_IMMUTABLE_FL)
		vfs |= S_IMMUTABLE;
	if (flags & EXT4_NOATIME_FL)
		vfs |= S_NOATIME;
	if (flags & EXT4_DIRSYNC_FL)
		vfs |= S_DIRSYNC;
	if (flags & EXT4_ENCRYPT_FL)
		vfs |= S_ENCRYPTED;
	if (flags & EXT4_CASEFOLD_FL)
		vfs |= S_CASEFOLD;
	if (flags & EXT4_VERITY_FL)
		vfs |= S_VERITY;
	// The mask names every bit managed here, so a flag gone from the inode is cleared as well,
	// while VFS flags outside the mask keep their value.
	inode_set_flags(inode, vfs,
			S_SYNC | S_APPEND | S_IMMUTABLE | S_NOATIME | S_DIRSYNC | S_ENCRYPTED | S_CASEFOLD | S_VERITY);
}

void __ext4_inode_error_ino(struct super_block *sb, unsigned long ino, const char *function, unsigned int line,
			    u64 block, const char *fmt, ...)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// After a forced shutdown nothing more is recorded, printed or written to the superblock.
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &fsi->fs_flags))
		return;
	struct ext4_disk_super *es = fsi->disk_super;
	// The inode and block go into the in-memory superblock first, so that the write further down
	// carries them to disk.
	es->s_last_error_inode = cpu_to_le32((u32)ino);
	es->s_last_error_block = cpu_to_le64(block);
	// The limit holds back only the message; recording the error and applying the policy happen
	// each time.
	if (___ratelimit(&fsi->err_ratelimit, "ext4_inode_error")) {
		struct va_format vaf;
		va_list args;
		va_start(args, fmt);
		vaf.fmt = fmt;
		vaf.va = &args;
		// Block 0 means that no particular block is involved, and the message then leaves it out.
		if (block)
			printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: inode #%lu: block %llu: comm %s: %pV\n", sb->s_id,
			       function, line, ino, (unsigned long long)block, current->comm, &vaf);
		else
			printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: inode #%lu: comm %s: %pV\n", sb->s_id, function,
			       line, ino, current->comm, &vaf);
		va_end(args);
	}
	ext4_record_error(sb, function, line);
	if (!bdev_read_only(sb->s_bdev))
		ext4_write_super(sb, 1);
	// The policy comes last, so the message and the superblock record are already made when it
	// takes effect.
	ext4_apply_error_policy(sb);
}

void __ext4_inode_error(struct inode *inode, const char *function, unsigned int line, u64 block, const char *fmt, ...)
{
	// Wraps the caller's format and arguments in a va_format and passes them on as a single %pV
	// argument. The va_list must stay open until the inner call has printed it.
	struct va_format vaf;
	va_list args;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	__ext4_inode_error_ino(inode->i_sb, inode->i_ino, function, line, block, "%pV", &vaf);
	va_end(args);
}

struct inode *__ext4_iget(struct super_block *sb, unsigned long ino, unsigned int flags, const char *function,
			  unsigned int line)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	inode_loc loc = {};
	int ret = 0;

	// Reserved inode numbers below first_ino, other than the root, need EXT4_IGET_SPECIAL. A bad
	// number from a file handle only means a stale handle, so that case returns -ESTALE without
	// reporting a volume error.
	if ((!(flags & EXT4_IGET_SPECIAL) && ino != EXT4_ROOT_INO && ino < (unsigned long)fsi->first_ino) ||
	    ino < EXT4_ROOT_INO || ino > le32_to_cpu(es->s_inode_total)) {
		if (flags & EXT4_IGET_HANDLE)
			return (struct inode *)ERR_PTR(-ESTALE);
		__ext4_fs_error(sb, function, line, "inode #%lu: comm %s: iget: illegal inode #", ino, current->comm);
		return (struct inode *)ERR_PTR(-EFSCORRUPTED);
	}

	// Returns either a cached inode or a fresh one, locked and marked I_NEW. Other tasks looking
	// up the same number wait on a fresh one until unlock_new_inode or iget_failed releases it.
	struct inode *inode = iget_locked(sb, ino);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	// A cached inode was filled in when it was first loaded, so the record is not read again.
	if (!(inode->i_state & I_NEW))
		return inode;
	struct ext4_inode_info *ei = EXT4_I(inode);

// Sets the error and leaves through bad_inode, the exit for any failure once the new inode is
// locked. The do/while form makes it a single statement, usable after an if without braces.
#define FAIL(err)                                                                                                    \
	do {                                                                                                         \
		ret = (err);                                                                                         \
		goto bad_inode;                                                                                      \
	} while (0)
// Reports under the caller's function and line, with block 0 because the fault lies in the record,
// not in a block.
#define IERR(...) __ext4_inode_error_ino(sb, ino, function, line, 0, __VA_ARGS__)

	ret = get_inode_loc(sb, ino, &loc, 0);
	if (ret < 0)
		goto bad_inode;
	{
		// raw points into the buffer held by loc.bh and is valid only until the brelse. The
		// enclosing braces end the scope of these variables before bad_inode, since C++ forbids a
		// goto past initialisations into their scope.
		struct ext4_disk_inode *raw = raw_of(&loc);
		bool big = fsi->inode_size > EXT4_GOOD_OLD_INODE_SIZE;

		if (ino == EXT4_ROOT_INO && raw->di_links == 0) {
			IERR("iget: root inode unallocated");
			FAIL(-EFSCORRUPTED);
		}
		// A handle may outlive its file; a record with neither links nor mode is a free slot, not
		// damage.
		if ((flags & EXT4_IGET_HANDLE) && raw->di_links == 0 && raw->di_mode == 0)
			FAIL(-ESTALE);
		if (big) {
			ei->i_extra_isize = le16_to_cpu(raw->di_extra_isize);
			// The extended part must fit in the record and be a multiple of 4. With 256-byte
			// inodes, 32 passes (128 + 32 = 160), 132 fails (260 > 256) and 30 fails for its
			// alignment. Later field tests and the attribute lookup rely on this bound.
			if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize > (unsigned)fsi->inode_size ||
			    (ei->i_extra_isize & 3)) {
				IERR("iget: bad extra_isize %u (inode size %u)", ei->i_extra_isize, (unsigned)fsi->inode_size);
				FAIL(-EFSCORRUPTED);
			}
		} else {
			ei->i_extra_isize = 0;
		}
		if (ext4_has_metadata_csum(sb))
			ei->i_checksum_seed = ext4_inode_csum_seed(sb, (u32)ino, raw->di_generation);
		// From here on fields are copied into the inode, so a record with a wrong checksum is
		// turned away first.
		if (!ext4_inode_csum_verify(sb, raw, (u32)ino)) {
			IERR("iget: checksum invalid");
			FAIL(-EFSBADCRC);
		}

		inode->i_mode = le16_to_cpu(raw->di_mode);
		uid_t uid = le16_to_cpu(raw->di_uid_lo);
		gid_t gid = le16_to_cpu(raw->di_gid_lo);
		// The high halves extend the ids to 32 bits: low 1000 and high 1 give 66536. The mount
		// option makes only the low 16 bits count.
		if (!(fsi->mount_opt & EXT4_MOUNT_NO_UID32)) {
			uid |= (uid_t)le16_to_cpu(raw->di_uid_hi) << 16;
			gid |= (gid_t)le16_to_cpu(raw->di_gid_hi) << 16;
		}
		inode->i_uid = make_kuid(&init_user_ns, uid);
		inode->i_gid = make_kgid(&init_user_ns, gid);
		ei->i_project = (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_PROJECT) && big &&
				 EXT4_FITS_IN_INODE(ei->i_extra_isize, di_projid))
					? le32_to_cpu(raw->di_projid)
					: 0;
		set_nlink(inode, le16_to_cpu(raw->di_links));

		ei->i_flag_bits = 0;
		ei->i_inline_offset = 0;
		ei->i_dir_lookup_start = 0;
		ei->i_deletion_time = le32_to_cpu(raw->di_dtime);
		// A record without links is a deleted file. It may be loaded only while the mount cleans
		// up orphans, and then only with a mode set; the boot loader inode is exempt.
		if (inode->i_nlink == 0) {
			if ((inode->i_mode == 0 || !(fsi->mount_state & EXT4_ORPHAN_FS)) && ino != EXT4_BOOT_LOADER_INO)
				FAIL(-ESTALE);
		}
		// The on-disk flags fill the low 32 bits and state bits start at bit 32. This assignment
		// overwrites both halves, so it must come before any state bit is set, and before the
		// helpers below that read the flags.
		ei->i_flag_bits = le32_to_cpu(raw->di_flags);
		ext4_sync_vfs_flags(inode);
		inode->i_blocks = (blkcnt_t)block_count_of(sb, inode, raw);
		ei->i_xattr_block = le32_to_cpu(raw->di_xattr_block_lo);
		if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT))
			ei->i_xattr_block |= (u64)le16_to_cpu(raw->di_xattr_block_hi) << 32;

		// For other types without the large-directory feature, the high size word is ignored
		// instead of being taken as part of the size.
		bool wide_size = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_LARGE_DIR) || S_ISREG(inode->i_mode);
		u64 size = le32_to_cpu(raw->di_size_lo);
		if (wide_size) {
			size |= (u64)le32_to_cpu(raw->di_size_hi) << 32;
			if ((s64)size < 0) {
				IERR("iget: bad i_size value: %lld", (long long)size);
				FAIL(-EFSCORRUPTED);
			}
		}
		inode->i_size = (loff_t)size;
		if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_DIR_INDEX) && ext4_has_metadata_csum(sb) &&
		    (ext4_inode_flags(inode) & EXT4_INDEX_FL)) {
			IERR("iget: Dir with htree data on filesystem without dir_index feature.");
			FAIL(-EFSCORRUPTED);
		}
		ei->i_size_on_disk = inode->i_size;
		inode->i_generation = le32_to_cpu(raw->di_generation);
		ei->i_home_group = loc.block_group;
		ei->i_last_group_used = ~0u;
		// Copied byte for byte, still in disk order. The mapping checks below and a fast symlink's
		// text work from this copy, which outlives the buffer.
		memcpy(ei->i_map_area, raw->di_block_area, sizeof(ei->i_map_area));
		INIT_LIST_HEAD(&ei->i_orphan_link);

		if (fsi->journal) {
			journal_t *journal = fsi->journal;
			// The inode may have been changed and evicted while its transaction was still
			// uncommitted. Taking the running transaction's id, else the committing one's, lets a
			// later fsync wait for that change. The lock keeps both transactions from going away
			// while their ids are read.
			read_lock(&journal->j_state_lock);
			tid_t tid = journal->j_running_transaction	 ? journal->j_running_transaction->t_tid
				    : journal->j_committing_transaction ? journal->j_committing_transaction->t_tid
									 : journal->j_commit_sequence;
			read_unlock(&journal->j_state_lock);
			ei->i_fsync_tid = tid;
			ei->i_fdatasync_tid = tid;
		}

		if (big) {
			if (ei->i_extra_isize == 0) {
				// The next write stores every field of the extended part.
				ei->i_extra_isize = sizeof(struct ext4_disk_inode) - EXT4_GOOD_OLD_INODE_SIZE;
			} else {
				// In-inode attributes begin right after the extended fields. The bounds test comes
				// first, so the marker word is never read past the end of the record.
				unsigned at = EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
				if (at + 8 <= (unsigned)fsi->inode_size &&
				    le32_to_cpu(*(const __le32 *)((const u8 *)raw + at)) == 0xEA020000u)
					ei->i_flag_bits |= 1ul << (32 + EXT4_STATE_IN_INODE_XATTRS);
			}
		}

		// Taken from the record again, because i_extra_isize may just have been raised from 0 to
		// the full size. Using that value would treat extended fields the record never stored as
		// valid times and versions.
		unsigned extra = big ? le16_to_cpu(raw->di_extra_isize) : 0;
		inode->i_ctime = ext4_decode_time(raw->di_ctime, EXT4_FITS_IN_INODE(extra, di_ctime_extra) && big
									 ? &raw->di_ctime_extra
									 : nullptr);
		inode->i_mtime = ext4_decode_time(raw->di_mtime, EXT4_FITS_IN_INODE(extra, di_mtime_extra) && big
									 ? &raw->di_mtime_extra
									 : nullptr);
		inode->i_atime = ext4_decode_time(raw->di_atime, EXT4_FITS_IN_INODE(extra, di_atime_extra) && big
									 ? &raw->di_atime_extra
									 : nullptr);
		if (big && EXT4_FITS_IN_INODE(extra, di_crtime))
			ei->i_creation_time = ext4_decode_time(
				raw->di_crtime, EXT4_FITS_IN_INODE(extra, di_crtime_extra) ? &raw->di_crtime_extra : nullptr);
		else
			ei->i_creation_time = {};
		if (!(fsi->mount_opt2 & EXT4_MOUNT2_HURD_COMPAT)) {
			u64 version = le32_to_cpu(raw->di_version_lo);
			if (big && EXT4_FITS_IN_INODE(extra, di_version_hi))
				version |= (u64)le32_to_cpu(raw->di_version_hi) << 32;
			// Stored as already queried, so the first change after a load counts.
			atomic64_set(&inode->i_version,
				     (ext4_inode_flags(inode) & EXT4_EA_INODE_FL) ? (s64)version : (s64)(version << 1 | 1));
		}

		// Zero means no attribute block; other values must name a valid data block before anyone
		// reads it.
		if (ei->i_xattr_block && !ext4_data_block_valid(sb, ei->i_xattr_block, 1)) {
			IERR("iget: bad extended attribute block %llu", (unsigned long long)ei->i_xattr_block);
			FAIL(-EFSCORRUPTED);
		}
		// Inline content: the "data" attribute says where it lies and how much fits.
		if ((ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL) &&
		    ext4_test_inode_state(inode, EXT4_STATE_IN_INODE_XATTRS)) {
			ret = ext4_find_inline_data_nolock(inode);
			if (ret)
				goto bad_inode;
		}
		// Only these inodes hold a block map or extent tree in the block area. Inline content, a
		// fast symlink's text or a device number there would be misread as block pointers.
		if (!(ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL) &&
		    (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) ||
		     (S_ISLNK(inode->i_mode) && !is_fast_symlink(inode)))) {
			if (ext4_inode_flags(inode) & EXT4_EXTENTS_FL)
				ret = ext4_ext_check_inode(inode, function, line);
			else
				ret = ext4_ind_check_inode(inode, function, line);
			if (ret)
				goto bad_inode;
		}

		if (S_ISREG(inode->i_mode)) {
			// The same tables as a new file of this mount gets: delayed allocation or
			// journalled data when they apply.
			ext4_set_aops(inode);
		} else if (S_ISDIR(inode->i_mode)) {
			inode->i_op = &ext4_dir_inode_operations;
			inode->i_fop = &ext4_dir_operations;
			inode->i_mapping->a_ops = &ext4_aops;
		} else if (S_ISLNK(inode->i_mode)) {
			if (IS_IMMUTABLE(inode) || IS_APPEND(inode)) {
				IERR("iget: immutable or append flags not allowed on symlinks");
				FAIL(-EFSCORRUPTED);
			}
			if (inode->i_flags & S_ENCRYPTED) {
				if (is_fast_symlink(inode)) {
					inode->i_op = &ext4_encrypted_fast_symlink_inode_operations;
				} else {
					inode->i_op = &ext4_encrypted_symlink_inode_operations;
					inode->i_mapping->a_ops = &ext4_aops;
				}
			} else if (is_fast_symlink(inode)) {
				inode->i_link = (char *)ei->i_map_area;
				// The area's last byte is kept for the terminator. With a 60-byte area, a recorded
				// size of 200 is cut to 59 and the zero goes into byte 59, so following the link
				// cannot run past the array.
				if (inode->i_size > (loff_t)sizeof(ei->i_map_area) - 1)
					inode->i_size = sizeof(ei->i_map_area) - 1;
				inode->i_link[inode->i_size] = 0;
				inode->i_op = &ext4_fast_symlink_inode_operations;
			} else {
				inode->i_op = &ext4_symlink_inode_operations;
				inode->i_mapping->a_ops = &ext4_aops;
			}
			// Link text in the page cache is read through its kernel address, so its pages must
			// not come from high memory.
			inode_nohighmem(inode);
		} else if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode) || S_ISFIFO(inode->i_mode) ||
			   S_ISSOCK(inode->i_mode)) {
			inode->i_op = &ext4_special_inode_operations;
			// The device number is kept in the block area, which such an inode does not need for
			// mapping.
			init_special_inode(inode, inode->i_mode, ext4_decode_dev(raw->di_block_area));
		} else if (ino == EXT4_BOOT_LOADER_INO) {
			// The boot loader inode may lack a known file type. It is marked bad instead of
			// refused here, and the test below lets it through only for callers passing
			// EXT4_IGET_BAD.
			make_bad_inode(inode);
		} else {
			IERR("iget: bogus i_mode (%o)", inode->i_mode);
			FAIL(-EFSCORRUPTED);
		}
		if ((inode->i_flags & S_CASEFOLD) && !ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_CASEFOLD))
			IERR("casefold flag without casefold feature");
		if (is_bad_inode(inode) && !(flags & EXT4_IGET_BAD)) {
			IERR("bad inode without EXT4_IGET_BAD flag");
			FAIL(-EFSCORRUPTED);
		}
	}
#undef IERR
#undef FAIL
	// The record is no longer needed. Unlocking comes last, as it wakes the waiting tasks, which
	// must find a complete inode.
	brelse(loc.bh);
	unlock_new_inode(inode);
	return inode;

bad_inode:
	// loc.bh is null when finding the record failed, and brelse accepts that. iget_failed marks
	// the inode bad, unhashes it, unlocks it and drops the reference, so waiters do not hang and a
	// later lookup starts afresh.
	brelse(loc.bh);
	iget_failed(inode);
	return (struct inode *)ERR_PTR(ret);
}

} // extern "C"

extern "C" {

// A fast symlink's text is the block area itself; device, pipe and socket inodes take the
// generic special-file operations.
const struct inode_operations ext4_fast_symlink_inode_operations = {
	.get_link = simple_get_link, .setattr = ext4_setattr, .getattr = ext4_getattr, .listxattr = ext4_xattr_list_all};
// Unlike the symlink table above, this one has ACL hooks: Linux supports ACLs on devices, pipes
// and sockets but not on links.
const struct inode_operations ext4_special_inode_operations = {.get_acl = ext4_acl_get,
							      .setattr = ext4_setattr,
							      .getattr = ext4_getattr,
							      .listxattr = ext4_xattr_list_all,
							      .set_acl = ext4_set_acl};

} // extern "C"
