// The boot-loader swap: a regular file's blocks exchanged with those of the reserved
// boot-loader inode (number 5), so that a boot loader can be installed in blocks no file
// owns. Everything that describes the blocks moves (the block area, the extent and huge
// flags, the sizes, the block counts with their quota); each inode keeps the rest.
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fs.h>
#include <ombri/pagemap.h>
#include <ombri/quotaops.h>
#include <ombri/random.h>
#include <ombri/string.h>

#include "ext4_dir.h"
#include "ext4_extents.h"
#include "ext4_internal.h"
#include "mballoc.h"

namespace {

// Exchanges the blocks of a regular file with those of the boot-loader inode inside one journal
// handle. ext4_swap_inode_boot_loader locks and checks the inodes, flushes and drops their cached
// pages, then calls swap_inode_contents and settles block counts and quota. swap_inode_contents is
// its own inverse, so a failure after the swap is undone by calling it again. Locks are nested:
// the inode locks, the file's i_mmap_sem, the journal handle, then the two map locks.
constexpr u32 SWAPPED_FLAGS = EXT4_HUGE_FILE_FL | EXT4_EXTENTS_FL;

void swap_inode_contents(struct inode *a, struct inode *b)
{
	struct ext4_inode_info *ea = EXT4_I(a), *eb = EXT4_I(b);
	s64 va = atomic64_read(&a->i_version), vb = atomic64_read(&b->i_version);
	atomic64_set(&a->i_version, vb);
	atomic64_set(&b->i_version, va);
	struct timespec64 t = a->i_atime;
	a->i_atime = b->i_atime;
	b->i_atime = t;
	t = a->i_mtime;
	a->i_mtime = b->i_mtime;
	b->i_mtime = t;
	__le32 area[15];
	memcpy(area, ea->i_map_area, sizeof(area));
	memcpy(ea->i_map_area, eb->i_map_area, sizeof(area));
	memcpy(eb->i_map_area, area, sizeof(area));
	// Both sets of flags are captured before the loop, which changes the two inodes as it goes.
	u32 fa = ext4_inode_flags(a) & SWAPPED_FLAGS, fb = ext4_inode_flags(b) & SWAPPED_FLAGS;
	for (unsigned bit = 0; bit < 32; bit++) {
		u32 m = 1u << bit;
		if (!(SWAPPED_FLAGS & m))
			continue;
		if (fb & m)
			set_bit(bit, &ea->i_flag_bits);
		else
			clear_bit(bit, &ea->i_flag_bits);
		if (fa & m)
			set_bit(bit, &eb->i_flag_bits);
		else
			clear_bit(bit, &eb->i_flag_bits);
	}
	loff_t d = ea->i_size_on_disk;
	ea->i_size_on_disk = eb->i_size_on_disk;
	eb->i_size_on_disk = d;
	// The cached extent status still describes the blocks each inode had before the exchange, so
	// it is dropped for the whole range.
	ext4_es_remove_extent(a, 0, EXTENT_LBLK_END);
	ext4_es_remove_extent(b, 0, EXTENT_LBLK_END);
	loff_t sa = i_size_read(a);
	i_size_write(a, i_size_read(b));
	i_size_write(b, sa);
}

// The seed is computed from the inode number and generation, so this must run after a new
// generation is set.
void reset_checksum_seed(struct inode *inode)
{
	if (ext4_has_metadata_csum(inode->i_sb))
		EXT4_I(inode)->i_checksum_seed =
			ext4_inode_csum_seed(inode->i_sb, (u32)inode->i_ino, cpu_to_le32(inode->i_generation));
}

// An inode 5 never used (or unreadable) becomes an empty regular file first.
void init_boot_inode(struct inode *boot)
{
	struct ext4_inode_info *eb = EXT4_I(boot);
	set_nlink(boot, 1);
	boot->i_uid = KUIDT_INIT(0);
	boot->i_gid = KGIDT_INIT(0);
	boot->i_flags = 0;
	eb->i_flag_bits = 0;
	atomic64_set(&boot->i_version, 1);
	i_size_write(boot, 0);
	eb->i_size_on_disk = 0;
	boot->i_mode = S_IFREG;
	// The map area must match the extents flag: an empty extent root with it, zeroed block
	// pointers without it.
	if (ext4_has_incompat(boot->i_sb, EXT4_FEATURE_INCOMPAT_EXTENTS)) {
		set_bit(19, &eb->i_flag_bits);
		ext4_ext_init_root(boot);
	} else {
		memset(eb->i_map_area, 0, sizeof(eb->i_map_area));
	}
}

} // namespace

extern "C" int ext4_swap_inode_boot_loader(struct super_block *sb, struct inode *inode)
{
	// EXT4_IGET_BAD lets an unreadable boot inode come back as a bad inode instead of an error;
	// init_boot_inode repairs that case below.
	struct inode *boot = ext4_iget(sb, EXT4_BOOT_LOADER_INO, EXT4_IGET_RESERVED_OK | EXT4_IGET_BAD);
	if (IS_ERR(boot))
		return (int)PTR_ERR(boot);
	lock_two_nondirectories(inode, boot);
	int err = 0;
	// Inline data lives in the inode rather than in blocks, so there would be nothing to exchange.
	if (inode->i_nlink != 1 || !S_ISREG(inode->i_mode) || IS_SWAPFILE(inode) || (inode->i_flags & S_ENCRYPTED) ||
	    (ext4_inode_flags(inode) & (EXT4_JOURNAL_DATA_FL | EXT4_INLINE_DATA_FL))) {
		err = -EINVAL;
		goto out_unlock;
	}
	if (sb_rdonly(sb) || IS_APPEND(inode) || IS_IMMUTABLE(inode) || !inode_owner_or_capable(inode) ||
	    !capable(CAP_SYS_ADMIN)) {
		err = -EPERM;
		goto out_unlock;
	}
	down_write(&EXT4_I(inode)->i_mmap_sem);
	// Dirty pages must reach their present blocks before the page cache is dropped; truncating
	// first would lose them.
	err = filemap_write_and_wait(inode->i_mapping);
	if (!err)
		err = filemap_write_and_wait(boot->i_mapping);
	if (err)
		goto out_mmap;
	// Direct I/O in flight still targets the old blocks, so it has to finish before the mappings
	// change.
	inode_dio_wait(inode);
	inode_dio_wait(boot);
	truncate_inode_pages(&inode->i_data, 0);
	truncate_inode_pages(&boot->i_data, 0);
	{
		handle_t *handle = ext4_journal_start(boot, EXT4_HT_MISC, 2);
		if (IS_ERR(handle)) {
			err = -EINVAL;
			goto out_mmap;
		}
		ext4_lock_two_maps(inode, boot);
		if (is_bad_inode(boot) || !S_ISREG(boot->i_mode))
			init_boot_inode(boot);
		err = dquot_initialize(inode);
		if (!err) {
			loff_t size_file = (loff_t)inode->i_blocks * 512 + inode->i_bytes;
			loff_t size_boot = (loff_t)boot->i_blocks * 512 + boot->i_bytes;
			// Taken before anything moves. A file of 80 sectors and a boot inode of 16 give 40960
			// - 8192 = 32768, the bytes the file's quota gets back.
			loff_t diff = size_file - size_boot;
			swap_inode_contents(inode, boot);
			inode->i_ctime = boot->i_ctime = current_time(inode);
			inode->i_generation = get_random_u32();
			boot->i_generation = get_random_u32();
			reset_checksum_seed(inode);
			reset_checksum_seed(boot);
			// Preallocated space was reserved for the file's former layout.
			ext4_discard_preallocations(inode);
			err = ext4_mark_inode_dirty(handle, inode);
			if (err) {
				ext4_warn(sb, "couldn't mark inode #%lu dirty (err %d)", inode->i_ino, err);
				// The boot inode has not been marked dirty yet, so swapping back and marking the
				// file again is enough here.
				swap_inode_contents(inode, boot);
				ext4_mark_inode_dirty(handle, inode);
			} else {
				blkcnt_t boot_blocks = boot->i_blocks;
				unsigned short boot_bytes = boot->i_bytes;
				// Just the boot inode's counts are assigned by hand; the quota calls below adjust
				// the file's own i_blocks and i_bytes.
				boot->i_blocks = inode->i_blocks;
				boot->i_bytes = inode->i_bytes;
				err = ext4_mark_inode_dirty(handle, boot);
				if (err)
					ext4_warn(sb, "couldn't mark inode #%lu dirty (err %d)", boot->i_ino, err);
				// The file's quota follows its blocks: what it gave away is freed, what it
				// received is charged.
				if (!err) {
					if (diff > 0)
						dquot_free_space(inode, diff);
					else if (diff < 0)
						err = dquot_alloc_space(inode, -diff);
				}
				// Reached with the swap done but the boot inode or the quota charge failed: the
				// saved counts go back first, then the contents, and both inodes are marked again.
				if (err) {
					boot->i_blocks = boot_blocks;
					boot->i_bytes = boot_bytes;
					swap_inode_contents(inode, boot);
					ext4_mark_inode_dirty(handle, inode);
					ext4_mark_inode_dirty(handle, boot);
				}
			}
		}
		ext4_set_aops(inode);
		int stop = ext4_journal_stop(handle);
		// A failure in stopping the handle is returned unless an earlier error is already held.
		if (!err)
			err = stop;
		ext4_unlock_two_maps(inode, boot);
	}
out_mmap:
	up_write(&EXT4_I(inode)->i_mmap_sem);
out_unlock:
	unlock_two_nondirectories(inode, boot);
	iput(boot);
	return err;
}
