// The xattr block shared between inodes with equal attribute sets (copy on write, found
// again through the block cache, at most 1024 references), the inodes that hold one large
// value each with their hash and 64-bit count, and the removal of every attribute of an
// inode that goes.
#include "xattr.h"
#include "ext4_dir.h"
#include "ext4_extents.h"
#include "mballoc.h"

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/mbcache.h>
#include <ombri/quotaops.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// A length rounded up to whole clusters, in blocks.
u64 cluster_blocks_of(struct inode *inode, size_t len)
{
	// With 4 KiB blocks and cluster_bits 4 a cluster is 65536 bytes, so a length of 5000 rounds up
	// to 65536 and gives 16 blocks. A length of 0 gives 0.
	u64 cluster = (u64)inode->i_sb->s_blocksize << EXT4_SB(inode->i_sb)->cluster_bits;
	return ((len + cluster - 1) / cluster * cluster) >> inode->i_sb->s_blocksize_bits;
}

struct ext4_xattr_block_header *hdr_of(void *block) { return (struct ext4_xattr_block_header *)block; }
struct ext4_xattr_disk_entry *first_of(void *block)
{
	return (struct ext4_xattr_disk_entry *)((u8 *)block + sizeof(struct ext4_xattr_block_header));
}

// Whether two checked lists differ in any entry or in a value kept in place.
bool blocks_differ(struct buffer_head *a, const void *b_block, size_t size)
{
	// The two lists are walked in step, so equal attributes stored in a different order count as
	// different. The block headers, with their reference counts, take no part in the comparison.
	struct ext4_xattr_disk_entry *e1 = first_of(a->b_data), *e2 = first_of((void *)b_block);
	for (; !ext4_xattr_is_last(e1); e1 = ext4_xattr_next(e1), e2 = ext4_xattr_next(e2)) {
		if (ext4_xattr_is_last(e2))
			return true;
		// The fields are compared in disk byte order, which is enough for equality. The name
		// lengths are matched before memcmp runs, so one length serves for both names.
		if (e1->xe_hash != e2->xe_hash || e1->xe_name_index != e2->xe_name_index ||
		    e1->xe_name_len != e2->xe_name_len || e1->xe_value_size != e2->xe_value_size ||
		    e1->xe_value_inum != e2->xe_value_inum || memcmp(e1->xe_name, e2->xe_name, e1->xe_name_len))
			return true;
		// A value held in an EA inode is settled by the equal inode number above. For the others
		// the bytes decide, and their offsets in the two blocks may differ.
		if (!e1->xe_value_inum) {
			size_t o1 = le16_to_cpu(e1->xe_value_offs), o2 = le16_to_cpu(e2->xe_value_offs);
			size_t len = le32_to_cpu(e1->xe_value_size);
			// Both ranges are checked against the block size first, so that memcmp cannot read
			// past either buffer. A range that does not fit counts as a difference.
			if (o1 + len > size || o2 + len > size ||
			    memcmp(a->b_data + o1, (const u8 *)b_block + o2, len))
				return true;
		}
	}
	// The first list has ended here, so the two are equal just when the second ends at the same
	// entry.
	return !ext4_xattr_is_last(e2);
}

// A block with the same list as `block`, found through the cache, with its cache entry.
struct buffer_head *block_cache_find(struct inode *inode, const void *block, struct mb_cache_entry **pce)
{
	struct mb_cache *cache = EXT4_SB(inode->i_sb)->ea_block_cache;
	u32 hash = le32_to_cpu(hdr_of((void *)block)->xb_hash);
	*pce = nullptr;
	// A zero hash marks a list that is not to be shared, so it is not looked up.
	// ext4_xattr_release_block makes the same test before it touches the cache.
	if (!cache || !hash)
		return nullptr;
	for (struct mb_cache_entry *ce = mb_cache_entry_find_first(cache, hash); ce;
	     ce = mb_cache_entry_find_next(cache, ce)) {
		struct buffer_head *bh = sb_bread(inode->i_sb, ce->e_value);
		if (!bh) {
			__ext4_inode_error(inode, "ext4_xattr_block_cache_find", __LINE__, 0, "block %lu read error",
					   (unsigned long)ce->e_value);
			continue;
		}
		// The hash only proposes candidates. A candidate must pass validation before blocks_differ
		// walks its entries, because that walk relies on a well-formed list.
		if (!__ext4_xattr_validate_block(inode, bh, "ext4_xattr_block_cache_find", __LINE__) &&
		    !blocks_differ(bh, block, inode->i_sb->s_blocksize)) {
			*pce = ce;
			// The caller receives two references, one on the buffer and one on the cache entry in
			// *pce, and has to drop both.
			return bh;
		}
		brelse(bh);
	}
	return nullptr;
}

u64 ref_of(struct inode *ea_inode)
{
	// The 64-bit count is split over two inode fields: the upper half in the seconds of i_ctime,
	// the lower half in i_version. A count of 0x100000002 is stored as 1 and 2. These times
	// therefore must not be updated as ordinary timestamps.
	return ((u64)(u32)ea_inode->i_ctime.tv_sec << 32) | (u32)atomic64_read(&ea_inode->i_version);
}
void set_ref(struct inode *ea_inode, u64 ref)
{
	ea_inode->i_ctime.tv_sec = (time64_t)(u32)(ref >> 32);
	ea_inode->i_ctime.tv_nsec = 0;
	atomic64_set(&ea_inode->i_version, (s64)(u32)ref);
}

// Raises the count of every EA inode a list names; on failure lowers those already raised.
int inc_ref_all(handle_t *handle, struct inode *parent, struct ext4_xattr_disk_entry *first)
{
	struct ext4_xattr_disk_entry *e, *failed_at = nullptr;
	int err = 0;
	for (e = first; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
		if (!e->xe_value_inum)
			continue;
		struct inode *ea;
		// The inode is loaded just for the update and put again straight away; what lasts is the
		// count stored in it.
		err = ext4_xattr_inode_iget(parent, le32_to_cpu(e->xe_value_inum), le32_to_cpu(e->xe_hash), &ea);
		if (err) {
			failed_at = e;
			break;
		}
		err = ext4_xattr_inode_update_ref(handle, ea, 1);
		if (err) {
			__ext4_warn(parent->i_sb, "ext4_xattr_inode_inc_ref_all", __LINE__, "inode #%lu: inc ref error %d",
				    parent->i_ino, err);
			iput(ea);
			failed_at = e;
			break;
		}
		iput(ea);
	}
	if (!failed_at)
		return 0;
	// The entry that failed was not raised, so the walk back stops in front of it. With entries A,
	// B and C and a failure at C, A and B are lowered.
	for (e = first; e != failed_at; e = ext4_xattr_next(e)) {
		if (!e->xe_value_inum)
			continue;
		struct inode *ea;
		int e2 = ext4_xattr_inode_iget(parent, le32_to_cpu(e->xe_value_inum), le32_to_cpu(e->xe_hash), &ea);
		if (e2) {
			__ext4_warn(parent->i_sb, "ext4_xattr_inode_inc_ref_all", __LINE__,
				    "inode #%lu: cleanup ea_ino %u iget error %d", parent->i_ino,
				    le32_to_cpu(e->xe_value_inum), e2);
			continue;
		}
		e2 = ext4_xattr_inode_update_ref(handle, ea, -1);
		if (e2)
			__ext4_warn(parent->i_sb, "ext4_xattr_inode_inc_ref_all", __LINE__,
				    "inode #%lu: cleanup dec ref error %d", parent->i_ino, e2);
		iput(ea);
	}
	// The caller gets the error that stopped the raising; errors during the clean-up are only
	// logged.
	return err;
}

// Appends an inode to a growing array, which takes over the caller's reference until
// ext4_xattr_release_inode_list puts it. On -ENOMEM the array is unchanged and the reference stays
// with the caller.
int collect_inode(struct ext4_xattr_inode_array **parray, struct inode *inode)
{
	struct ext4_xattr_inode_array *a = *parray;
	if (!a) {
		a = (struct ext4_xattr_inode_array *)kmalloc(offsetof(struct ext4_xattr_inode_array, inodes) +
								     15 * sizeof(struct inode *), GFP_NOFS);
		if (!a)
			return -ENOMEM;
		a->count = 0;
	} else if (a->count % 16 == 15) {
		// Capacities run 15, 31, 47 and so on, so a count that leaves 15 when divided by 16 means
		// the array is full. At 15 entries the new array has room for 15 + 16 = 31.
		auto *na = (struct ext4_xattr_inode_array *)kmalloc(
			offsetof(struct ext4_xattr_inode_array, inodes) + (a->count + 16) * sizeof(struct inode *), GFP_NOFS);
		if (!na)
			return -ENOMEM;
		memcpy(na, a, offsetof(struct ext4_xattr_inode_array, inodes) + a->count * sizeof(struct inode *));
		kfree(a);
		a = na;
	}
	a->inodes[a->count++] = inode;
	*parray = a;
	return 0;
}

// Drops the count of every EA inode a list names, clearing each entry in the same
// transaction so that a later pass never drops it twice.
void dec_ref_all(handle_t *handle, struct inode *parent, struct buffer_head *bh, struct ext4_xattr_disk_entry *first,
		 bool block_csum, struct ext4_xattr_inode_array **array, bool skip_quota, int extra_credits)
{
	// Each count update and its orphan-list insertion, and the caller's own needs.
	int credits = 2 + extra_credits;
	// Tells ext4_xattr_ensure_credits whether the buffer holds cleared entries that must be
	// journalled before a restart.
	bool dirty = false;
	for (auto *e = first; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
		if (!e->xe_value_inum)
			continue;
		struct inode *ea;
		if (ext4_xattr_inode_iget(parent, le32_to_cpu(e->xe_value_inum), le32_to_cpu(e->xe_hash), &ea))
			continue;
		// From here the array owns the inode reference, which is why the later error branches
		// continue without an iput.
		int err = collect_inode(array, ea);
		if (err) {
			__ext4_warn(parent->i_sb, "ext4_xattr_inode_dec_ref_all", __LINE__,
				    "inode #%lu: Expand inode array err=%d", ea->i_ino, err);
			iput(ea);
			continue;
		}
		// This may end the running transaction and start another, so it comes before the count
		// changes. The lowered count and the cleared entry then fall into the same transaction.
		err = ext4_xattr_ensure_credits(handle, parent, credits, bh, dirty, block_csum);
		if (err) {
			__ext4_warn(parent->i_sb, "ext4_xattr_inode_dec_ref_all", __LINE__,
				    "inode #%lu: Ensure credits err=%d", ea->i_ino, err);
			continue;
		}
		err = ext4_xattr_inode_update_ref(handle, ea, -1);
		if (err) {
			__ext4_warn(parent->i_sb, "ext4_xattr_inode_dec_ref_all", __LINE__,
				    "inode #%lu: ea_inode dec ref err=%d", ea->i_ino, err);
			continue;
		}
		// ext4_xattr_release_block asks to skip this because its callers settle the owner's charge
		// themselves. For attributes inside the inode, ext4_xattr_delete_inode leaves the
		// uncharging to this line.
		if (!skip_quota)
			ext4_xattr_inode_uncharge(parent, ea, le32_to_cpu(e->xe_value_size));
		// A zero inode number makes the test at the top of the loop pass over this entry on any
		// later walk.
		e->xe_value_inum = 0;
		e->xe_value_size = 0;
		dirty = true;
	}
	// The checksum is recomputed after the last entry has changed and before the buffer is handed
	// to the journal. The inode's own buffer is passed with block_csum false, as it has no xattr
	// block checksum.
	if (dirty) {
		if (block_csum)
			ext4_xattr_block_csum_set(parent, bh);
		int err = ext4_handle_dirty_metadata(handle, nullptr, bh);
		if (err)
			__ext4_warn(parent->i_sb, "ext4_xattr_inode_dec_ref_all", __LINE__,
				    "inode #%lu: handle dirty metadata err=%d", parent->i_ino, err);
	}
}

int read_ea_value(struct inode *ea_inode, void *buf, size_t len)
{
	size_t bs = ea_inode->i_sb->s_blocksize;
	// A length of 5000 with 4096-byte blocks needs 2 blocks, read as 4096 and then 904 bytes. A
	// length of 0 reads nothing and succeeds.
	size_t n = (len + bs - 1) / bs;
	for (size_t i = 0; i < n; i++) {
		struct buffer_head *bh = ext4_read_block(nullptr, ea_inode, (u32)i, 0);
		if (IS_ERR(bh))
			return (int)PTR_ERR(bh);
		// A null buffer without an error means no block is mapped here. A value has no holes, so
		// this is reported as corruption.
		if (!bh)
			return -EFSCORRUPTED;
		size_t chunk = i + 1 < n ? bs : len - i * bs;
		memcpy((u8 *)buf + i * bs, bh->b_data, chunk);
		brelse(bh);
	}
	return 0;
}

// An EA inode of the cache whose value equals `value`, with a reference, or null.
struct inode *find_ea_inode(struct inode *parent, struct mb_cache *cache, u32 hash, const void *value, size_t len)
{
	if (!cache)
		return nullptr;
	struct mb_cache_entry *ce = mb_cache_entry_find_first(cache, hash);
	if (!ce)
		return nullptr;
	// Asks for at least one byte, so that an empty value also has a real buffer to compare with.
	void *buf = kmalloc(len ? len : 1, GFP_NOFS);
	if (!buf) {
		mb_cache_entry_put(cache, ce);
		return nullptr;
	}
	struct inode *found = nullptr;
	for (; ce; ce = mb_cache_entry_find_next(cache, ce)) {
		struct inode *ea = ext4_iget(parent->i_sb, (unsigned long)ce->e_value, EXT4_IGET_NORMAL);
		if (IS_ERR(ea))
			continue;
		// The cheap tests on flag and size come first and spare most reads. The value is then
		// read, its checksum matched against the one stored in i_atime, and finally compared byte
		// by byte, since equal checksums do not prove equal values.
		if (!is_bad_inode(ea) && (ext4_inode_flags(ea) & EXT4_EA_INODE_FL) && i_size_read(ea) == (loff_t)len &&
		    !read_ea_value(ea, buf, len) && ext4_xattr_value_crc(parent->i_sb, buf, len) == (u32)ea->i_atime.tv_sec &&
		    !memcmp(buf, value, len)) {
			mb_cache_entry_touch(cache, ce);
			mb_cache_entry_put(cache, ce);
			// The reference taken by ext4_iget goes to the caller, who still has to raise the
			// stored count.
			found = ea;
			break;
		}
		iput(ea);
	}
	kfree(buf);
	return found;
}

// The value into a new EA inode's blocks, journalled as metadata, and its size.
int write_ea_value(handle_t *handle, struct inode *ea, const void *value, size_t len)
{
	size_t bs = ea->i_sb->s_blocksize;
	u32 n = (u32)((len + bs - 1) / bs);
	int retries = 0;
	// One call may map fewer blocks than asked for, so the loop advances by what it got. With 16
	// wanted and 10 mapped, the next round asks for 6 from block 10.
	for (u32 lblk = 0; lblk < n;) {
		struct ext4_map_blocks map = {};
		map.m_lblk = lblk;
		map.m_len = n - lblk;
		int got = ext4_map_blocks(handle, ea, &map, EXT4_GET_BLOCKS_CREATE);
		if (got <= 0) {
			ext4_mark_inode_dirty(handle, ea);
			// A retry after running out of space goes on from the same lblk, so the blocks mapped
			// so far are kept. The retry counter is shared by the whole loop and bounds the
			// attempts.
			if (got == -ENOSPC && ext4_xattr_retry_alloc(ea->i_sb, &retries))
				continue;
			return got ? got : -ENOSPC;
		}
		lblk += (u32)got;
	}
	for (u32 i = 0; i < n; i++) {
		// The flags are 0 because the loop above has mapped each block; nothing is allocated here,
		// and a null result contradicts that.
		struct buffer_head *bh = ext4_getblk(handle, ea, i, 0);
		if (IS_ERR(bh))
			return (int)PTR_ERR(bh);
		if (!bh) {
			WARN_ON_ONCE(1);
			ext4_inode_error(ea, "ext4_getblk() return bh = NULL");
			return -EFSCORRUPTED;
		}
		// The journal must know of the buffer before its contents change.
		int err = ext4_journal_get_write_access(handle, bh);
		if (err) {
			brelse(bh);
			return err;
		}
		// The last block may be partly used: with 5000 bytes and 4096-byte blocks, block 1 takes
		// 904 bytes and the other 3192 are zeroed, so that no stale data reaches the disk.
		size_t chunk = len - (size_t)i * bs < bs ? len - (size_t)i * bs : bs;
		lock_buffer(bh);
		memcpy(bh->b_data, (const u8 *)value + (size_t)i * bs, chunk);
		memset(bh->b_data + chunk, 0, bs - chunk);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		err = ext4_handle_dirty_metadata(handle, ea, bh);
		brelse(bh);
		if (err)
			return err;
	}
	// The size is set once all blocks are written, so a failure above returns with the size not
	// yet set. Both the in-memory and the on-disk size must agree.
	inode_lock(ea);
	i_size_write(ea, (loff_t)len);
	EXT4_I(ea)->i_size_on_disk = (loff_t)len;
	inode_unlock(ea);
	return ext4_mark_inode_dirty(handle, ea);
}

// Drops the reference a new EA value took for the set, once the block that names it
// holds its own (or the set failed).
void drop_set_reference(handle_t *handle, struct inode *parent, u32 ino, u32 entry_hash)
{
	struct inode *ea;
	// An inode number of 0 means that the set made no new EA value, or that the reference has
	// passed to a block changed in place.
	if (!ino || ext4_xattr_inode_iget(parent, ino, entry_hash, &ea))
		return;
	int err = ext4_xattr_inode_update_ref(handle, ea, -1);
	if (err)
		__ext4_warn(parent->i_sb, "ext4_xattr_block_set", __LINE__, "inode #%lu: dec ref error=%d", parent->i_ino,
			    err);
	iput(ea);
}

} // namespace

extern "C" {

u64 ext4_xattr_inode_get_ref(struct inode *ea_inode) { return ref_of(ea_inode); }

void ext4_xattr_inode_charge(struct inode *owner, size_t len)
{
	// The owner pays for the value even if the EA inode is shared with others, and it pays in
	// whole clusters. The nofail form charges without a way to refuse, so there is no result to
	// check.
	dquot_alloc_block_nofail(owner, cluster_blocks_of(owner, len));
}

void ext4_xattr_inode_uncharge(struct inode *owner, struct inode *ea_inode, size_t len)
{
	// An EA inode of the older layout was not charged to its owner this way, so nothing is given
	// back for it. A null ea_inode means that the caller has already ruled that case out.
	if (!ea_inode || !ext4_test_inode_state(ea_inode, EXT4_STATE_LEGACY_EA_INODE))
		dquot_free_block(owner, cluster_blocks_of(owner, len));
}
u32 ext4_xattr_inode_get_hash(struct inode *ea_inode) { return (u32)ea_inode->i_atime.tv_sec; }

// Loads an EA inode, checks that it really is one, and tells the older layout from the hashed one.
// On success the caller owns a reference; on failure *ea_inode is left unset.
int ext4_xattr_inode_iget(struct inode *parent, unsigned long ea_ino, u32 ea_inode_hash, struct inode **ea_inode)
{
	struct super_block *sb = parent->i_sb;
	struct inode *inode = ext4_iget(sb, ea_ino, EXT4_IGET_NORMAL);
	if (IS_ERR(inode)) {
		int err = (int)PTR_ERR(inode);
		ext4_fs_error(sb, "error while reading EA inode %lu err=%d", ea_ino, err);
		return err;
	}
	if (is_bad_inode(inode)) {
		ext4_fs_error(sb, "error while reading EA inode %lu is_bad_inode", ea_ino);
		iput(inode);
		return -EIO;
	}
	if (!(ext4_inode_flags(inode) & EXT4_EA_INODE_FL)) {
		ext4_fs_error(sb, "EA inode %lu does not have EXT4_EA_INODE_FL flag", ea_ino);
		iput(inode);
		return -EINVAL;
	}
	// An inode of the older layout names its owner in its modification time and carries
	// no hashes.
	if (ext4_xattr_inode_get_hash(inode) != ea_inode_hash && (u32)inode->i_mtime.tv_sec == (u32)parent->i_ino &&
	    inode->i_generation == parent->i_generation) {
		// The older layout stores no count in the time and version fields, so a count of 1 is put
		// there in memory for its single owner. The state bit tells later code to skip hash checks
		// and quota.
		ext4_set_inode_state(inode, EXT4_STATE_LEGACY_EA_INODE);
		set_ref(inode, 1);
	} else {
		inode_lock(inode);
		// Quota for a value is charged to the inodes that use it, so the EA inode itself must stay
		// out of quota accounting.
		inode->i_flags |= S_NOQUOTA;
		inode_unlock(inode);
	}
	*ea_inode = inode;
	return 0;
}

int ext4_xattr_inode_get(struct inode *inode, struct ext4_xattr_disk_entry *entry, void *buffer, size_t size)
{
	struct inode *ea;
	int err = ext4_xattr_inode_iget(inode, le32_to_cpu(entry->xe_value_inum), le32_to_cpu(entry->xe_hash), &ea);
	if (err)
		return err;
	// The entry and the EA inode both record the length. They must agree before the read, because
	// the buffer was sized from the entry.
	if (i_size_read(ea) != (loff_t)size) {
		__ext4_warn(inode->i_sb, "ext4_xattr_inode_get", __LINE__,
			    "inode #%lu: ea_inode file size=%llu entry size=%zu", ea->i_ino,
			    (unsigned long long)i_size_read(ea), size);
		err = -EFSCORRUPTED;
		goto out;
	}
	err = read_ea_value(ea, buffer, size);
	if (err)
		goto out;
	// Two links are checked: the value against the checksum kept in the EA inode, and the name
	// together with that checksum against the entry's hash. The second catches an entry that
	// points at the wrong EA inode. The older layout has no hashes to check.
	if (!ext4_test_inode_state(ea, EXT4_STATE_LEGACY_EA_INODE)) {
		u32 crc = ext4_xattr_value_crc(inode->i_sb, buffer, size);
		__le32 lcrc = cpu_to_le32(crc);
		if (crc != ext4_xattr_inode_get_hash(ea) ||
		    ext4_xattr_entry_hash(entry->xe_name, entry->xe_name_len, &lcrc, 1) != le32_to_cpu(entry->xe_hash)) {
			__ext4_warn(inode->i_sb, "ext4_xattr_inode_get", __LINE__,
				    "inode #%lu: EA inode hash validation failed", ea->i_ino);
			err = -EFSCORRUPTED;
			goto out;
		}
		// A value that has passed both checks is offered to ext4_xattr_inode_find_or_create for
		// sharing.
		if (EXT4_SB(inode->i_sb)->ea_inode_cache)
			mb_cache_entry_create(EXT4_SB(inode->i_sb)->ea_inode_cache, GFP_NOFS, crc, ea->i_ino, true);
	}
out:
	iput(ea);
	return err;
}

int ext4_xattr_inode_update_ref(handle_t *handle, struct inode *ea_inode, int ref_change)
{
	struct ext4_iloc iloc;
	inode_lock(ea_inode);
	// The inode's buffer is taken into the transaction before the count changes, so a failure here
	// leaves the count as it was.
	int err = ext4_reserve_inode_write(handle, ea_inode, &iloc);
	if (err)
		goto out;
	{
		// The sum is signed so that lowering a count of 0 shows up as -1 in the warnings below.
		s64 ref = (s64)ref_of(ea_inode) + ref_change;
		set_ref(ea_inode, (u64)ref);
		if (ref_change > 0) {
			WARN_ONCE(ref <= 0, "EA inode %lu ref_count=%lld", ea_inode->i_ino, (long long)ref);
			// Going from 0 to 1 brings back an inode that was waiting for deletion: it gets its
			// link again and leaves the orphan list.
			if (ref == 1) {
				WARN_ONCE(ea_inode->i_nlink, "EA inode %lu i_nlink=%u", ea_inode->i_ino, ea_inode->i_nlink);
				set_nlink(ea_inode, 1);
				ext4_orphan_del(handle, ea_inode);
			}
		} else {
			WARN_ONCE(ref < 0, "EA inode %lu ref_count=%lld", ea_inode->i_ino, (long long)ref);
			// Going from 1 to 0 clears the link and puts the inode on the orphan list. The inode
			// is deleted once its last in-memory reference is put, and after a crash the orphan
			// list lets recovery finish the job.
			if (ref == 0) {
				WARN_ONCE(ea_inode->i_nlink != 1, "EA inode %lu i_nlink=%u", ea_inode->i_ino,
					  ea_inode->i_nlink);
				clear_nlink(ea_inode);
				ext4_orphan_add(handle, ea_inode);
			}
		}
	}
	err = ext4_mark_iloc_dirty(handle, ea_inode, &iloc);
	if (err)
		__ext4_warn(ea_inode->i_sb, "ext4_xattr_inode_update_ref", __LINE__,
			    "inode #%lu: ext4_mark_iloc_dirty() failed ret=%d", ea_inode->i_ino, err);
out:
	inode_unlock(ea_inode);
	return err;
}

// Returns an EA inode that holds the value, either one found through the cache with its count
// raised by one, or a new one with a count of 1. The caller owns both that count and the in-memory
// reference.
int ext4_xattr_inode_find_or_create(handle_t *handle, struct inode *inode, const void *value, size_t value_len,
				    struct inode **ret_inode)
{
	struct super_block *sb = inode->i_sb;
	struct mb_cache *cache = EXT4_SB(sb)->ea_inode_cache;
	u32 hash = ext4_xattr_value_crc(sb, value, value_len);
	struct inode *ea = find_ea_inode(inode, cache, hash, value, value_len);
	int err;
	if (ea) {
		err = ext4_xattr_inode_update_ref(handle, ea, 1);
		if (err) {
			iput(ea);
			return err;
		}
		*ret_inode = ea;
		return 0;
	}
	// The root inode serves as the parent of a new EA inode, so without s_root none can be
	// created.
	if (!sb->s_root) {
		ext4_warn(sb, "refuse to create EA inode when umounting");
		WARN_ON(1);
		return -EINVAL;
	}
	ea = __ext4_new_inode(handle, d_inode(sb->s_root), S_IFREG | 0600, nullptr, (u32)inode->i_ino + 1,
			      EXT4_EA_INODE_FL, EXT4_HT_XATTR, 0);
	if (IS_ERR(ea))
		return (int)PTR_ERR(ea);
	// The new inode takes its owner from the file and is kept out of quota before write_ea_value
	// allocates blocks; the charge is made to the file's inode instead.
	ea->i_uid = inode->i_uid;
	ea->i_gid = inode->i_gid;
	ext4_set_aops(ea);
	ea->i_flags |= S_NOQUOTA;
	unlock_new_inode(ea);
	set_ref(ea, 1);
	// The value's checksum is stored in i_atime, where ext4_xattr_inode_get_hash reads it back.
	ea->i_atime.tv_sec = hash;
	ea->i_atime.tv_nsec = 0;
	err = ext4_mark_inode_dirty(handle, ea);
	if (!err)
		err = write_ea_value(handle, ea, value, value_len);
	if (err) {
		// Lowering the count from 1 to 0 clears the link and puts the half-written inode on the
		// orphan list, so the iput below can get rid of it.
		int e2 = ext4_xattr_inode_update_ref(handle, ea, -1);
		if (e2)
			__ext4_warn(sb, "ext4_xattr_inode_create", __LINE__, "inode #%lu: cleanup dec ref error %d",
				    ea->i_ino, e2);
		iput(ea);
		return err;
	}
	// The inode enters the cache only after its value is fully written, so that a search does not
	// meet a partial one.
	if (cache)
		mb_cache_entry_create(cache, GFP_NOFS, hash, ea->i_ino, true);
	*ret_inode = ea;
	return 0;
}

// Makes sure the handle has at least `credits` left, extending it if possible and restarting it
// otherwise. After a restart, earlier changes belong to a transaction that may commit separately,
// so callers must be at a consistent point.
int ext4_xattr_ensure_credits(handle_t *handle, struct inode *inode, int credits, struct buffer_head *bh, bool dirty,
			      bool block_csum)
{
	if (!ext4_handle_valid(handle) || handle->h_buffer_credits >= credits)
		return 0;
	struct super_block *sb = inode->i_sb;
	// With 4 credits left and 10 wanted, 6 more are asked for. Zero means granted, a negative
	// result is an error, and a positive one means that the transaction has no room and a restart
	// is needed.
	int err = jbd2_journal_extend(handle, credits - handle->h_buffer_credits);
	if (!err)
		return 0;
	if (err < 0) {
		__ext4_warn(sb, "ext4_xattr_ensure_credits", __LINE__, "Extend journal (error %d)", err);
		return err;
	}
	// The running transaction is full: what this buffer holds so far goes with it.
	if (bh && dirty) {
		if (block_csum)
			ext4_xattr_block_csum_set(inode, bh);
		err = ext4_handle_dirty_metadata(handle, nullptr, bh);
		if (err) {
			__ext4_warn(sb, "ext4_xattr_ensure_credits", __LINE__, "Handle metadata (error %d)", err);
			return err;
		}
	}
	err = jbd2_journal_restart(handle, credits);
	if (err) {
		__ext4_warn(sb, "ext4_xattr_ensure_credits", __LINE__, "Restart journal (error %d)", err);
		return err;
	}
	// Write access belongs to one transaction, so after the restart it must be taken again before
	// the caller changes the buffer further.
	if (bh) {
		err = ext4_journal_get_write_access(handle, bh);
		if (err) {
			__ext4_warn(sb, "ext4_xattr_ensure_credits", __LINE__, "Get write access failed (error %d)", err);
			return err;
		}
	}
	return 0;
}

// Drops one inode's use of an xattr block: the last user frees the block, any other lowers its
// count. The caller keeps its own buffer reference and later puts the inodes gathered in
// ea_inode_array.
void ext4_xattr_release_block(handle_t *handle, struct inode *inode, struct buffer_head *bh,
			      struct ext4_xattr_inode_array **ea_inode_array, int extra_credits)
{
	struct mb_cache *cache = EXT4_SB(inode->i_sb)->ea_block_cache;
	struct ext4_xattr_block_header *hdr = hdr_of(bh->b_data);
	int err = ext4_journal_get_write_access(handle, bh);
	if (err)
		goto report;
again:
	lock_buffer(bh);
	if (le32_to_cpu(hdr->xb_refcount) == 1) {
		u32 hash = le32_to_cpu(hdr->xb_hash);
		if (cache && hash) {
			// The cache entry must go before the block is freed, or a search could still offer it.
			// An entry that comes back instead is in use by someone who may be about to share the
			// block.
			struct mb_cache_entry *ce = mb_cache_entry_delete_or_get(cache, hash, bh->b_blocknr);
			if (ce) {
				// The buffer lock is dropped before waiting, because the holder of the entry may
				// need that lock to raise the count. The count may have changed by then, so the
				// whole test starts again.
				unlock_buffer(bh);
				mb_cache_entry_wait_unused(ce);
				mb_cache_entry_put(cache, ce);
				goto again;
			}
		}
		// The freeing call below, with its forget flag, uses up one buffer reference; this one is
		// taken for it, so that the caller's own stays valid.
		get_bh(bh);
		unlock_buffer(bh);
		if (ext4_has_incompat(inode->i_sb, EXT4_FEATURE_INCOMPAT_EA_INODE))
			dec_ref_all(handle, inode, bh, first_of(bh->b_data), true, ea_inode_array, true, extra_credits);
		ext4_free_blocks(handle, inode, bh, 0, 1, EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET);
	} else {
		u32 ref = le32_to_cpu(hdr->xb_refcount) - 1;
		hdr->xb_refcount = cpu_to_le32(ref);
		// A block that was full with 1024 references now has 1023 and room for one more, so its
		// cache entry is offered again.
		if (ref == EXT4_XATTR_REFCOUNT_MAX - 1 && cache) {
			struct mb_cache_entry *ce = mb_cache_entry_get(cache, le32_to_cpu(hdr->xb_hash), bh->b_blocknr);
			if (ce) {
				set_bit(MBE_REUSABLE_B, &ce->e_flags);
				mb_cache_entry_put(cache, ce);
			}
		}
		ext4_xattr_block_csum_set(inode, bh);
		// With a journal the buffer is dirtied under its lock, so that another inode cannot free
		// the block in between. Without one it is dirtied after unlocking, since that path may
		// write the buffer at once and needs the lock itself.
		if (ext4_handle_valid(handle))
			err = ext4_handle_dirty_metadata(handle, inode, bh);
		unlock_buffer(bh);
		if (!ext4_handle_valid(handle))
			err = ext4_handle_dirty_metadata(handle, inode, bh);
		if (IS_SYNC(inode) && ext4_handle_valid(handle))
			handle->h_sync = 1;
		// Each inode that shares a block is charged one cluster for it, so this inode's charge
		// ends although the block stays in use.
		dquot_free_block(inode, 1u << EXT4_SB(inode->i_sb)->cluster_bits);
	}
report:
	if (err)
		__ext4_inode_error(inode, "ext4_xattr_release_block", __LINE__, 0, "error %d releasing xattr block",
				   err);
}

// Applies one attribute change to the inode's xattr block. A block with a single user is edited in
// place, otherwise a private copy is edited; then an equal block is looked for, and a new one is
// allocated if none exists. The old block is released last.
int ext4_xattr_block_set(handle_t *handle, struct inode *inode, struct xattr_request *req,
			 struct xattr_block_search *bs)
{
	struct super_block *sb = inode->i_sb;
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct mb_cache *cache = EXT4_SB(sb)->ea_block_cache;
	struct buffer_head *new_bh = nullptr;
	// The positions are copied, so they can be redirected to a private copy while the caller's
	// search result stays as it was.
	struct xattr_search s = bs->s;
	struct mb_cache_entry *ce = nullptr;
	void *copy = nullptr;
	bool in_place = false;
	u32 set_ea_ino = 0, set_ea_hash = 0;
	size_t old_ea_len = 0;
	int err;

	if (bs->bh) {
		err = ext4_journal_get_write_access(handle, bs->bh);
		if (err)
			goto out;
		lock_buffer(bs->bh);
		struct ext4_xattr_block_header *hdr = hdr_of(bs->bh->b_data);
		if (le32_to_cpu(hdr->xb_refcount) == 1) {
			u32 hash = le32_to_cpu(hdr->xb_hash);
			struct mb_cache_entry *oce = nullptr;
			// The list is about to change and its hash with it, so the old cache entry must be
			// removed before the edit.
			if (cache && hash)
				oce = mb_cache_entry_delete_or_get(cache, hash, bs->bh->b_blocknr);
			if (oce) {
				// Someone is taking the block for sharing right now: copy it instead.
				mb_cache_entry_put(cache, oce);
			} else {
				err = ext4_xattr_set_entry(req, &s, handle, inode, true);
				ext4_xattr_block_csum_set(inode, bs->bh);
				unlock_buffer(bs->bh);
				if (err == -EFSCORRUPTED)
					goto bad_block;
				if (err)
					goto out;
				err = ext4_handle_dirty_metadata(handle, inode, bs->bh);
				if (err)
					goto out;
				in_place = true;
				new_bh = bs->bh;
				// new_bh has its own reference, dropped at the end, while the caller keeps and
				// drops the one in bs->bh.
				get_bh(new_bh);
				goto inserted;
			}
		}
		unlock_buffer(bs->bh);
		copy = kmemdup(bs->bh->b_data, sb->s_blocksize, GFP_NOFS);
		if (!copy) {
			err = -ENOMEM;
			goto out;
		}
		// The copy starts with one user, this inode, whatever the count of the shared block was.
		hdr_of(copy)->xb_refcount = cpu_to_le32(1);
		s.base = copy;
		// The positions point into the old buffer and are moved to the same offsets in the copy.
		// An entry 32 bytes into the block is again 32 bytes into the copy.
		s.first = (struct ext4_xattr_disk_entry *)((u8 *)copy + ((u8 *)bs->s.first - (u8 *)bs->bh->b_data));
		s.here = (struct ext4_xattr_disk_entry *)((u8 *)copy + ((u8 *)bs->s.here - (u8 *)bs->bh->b_data));
		s.end = (u8 *)copy + sb->s_blocksize;
		if (!s.not_found && s.here->xe_value_inum) {
			// That value's reference stays with the old block; the owner's charge for it
			// goes once the set succeeds.
			struct inode *old_ea;
			err = ext4_xattr_inode_iget(inode, le32_to_cpu(s.here->xe_value_inum), le32_to_cpu(s.here->xe_hash),
						    &old_ea);
			if (err)
				goto out;
			if (!ext4_test_inode_state(old_ea, EXT4_STATE_LEGACY_EA_INODE))
				old_ea_len = le32_to_cpu(s.here->xe_value_size);
			iput(old_ea);
			// The copied entry is detached from its EA inode, so that the edit below does not drop
			// a count which the old block still holds.
			s.here->xe_value_inum = 0;
			s.here->xe_value_size = 0;
		}
	} else {
		copy = kzalloc(sb->s_blocksize, GFP_NOFS);
		if (!copy) {
			err = -ENOMEM;
			goto out;
		}
		hdr_of(copy)->xb_magic = cpu_to_le32(EXT4_XATTR_MAGIC);
		hdr_of(copy)->xb_blocks = cpu_to_le32(1);
		hdr_of(copy)->xb_refcount = cpu_to_le32(1);
		s.base = copy;
		// A new block starts with an empty list: the zeroed memory after the header already reads
		// as the end marker, so the first entry and the insertion point are the same.
		s.first = s.here = first_of(copy);
		s.end = (u8 *)copy + sb->s_blocksize;
		s.not_found = -ENODATA;
	}
	err = ext4_xattr_set_entry(req, &s, handle, inode, true);
	if (err == -EFSCORRUPTED)
		goto bad_block;
	if (err)
		goto out;
	// The edit took one count on the EA inode for the new value. Whichever block ends up being
	// used holds a count of its own, so the number and hash are kept to drop this one at the end.
	if (req->value && req->in_inode) {
		set_ea_ino = le32_to_cpu(s.here->xe_value_inum);
		set_ea_hash = le32_to_cpu(s.here->xe_hash);
	}

inserted:
	if (!ext4_xattr_is_last(first_of(in_place ? (void *)new_bh->b_data : copy))) {
		const void *wanted = in_place ? (const void *)new_bh->b_data : copy;
		struct buffer_head *found;
	search_again:
		// On a match `ce` is held as well. It is put once the block is shared, or at the end of
		// the method on the other ways out.
		found = block_cache_find(inode, wanted, &ce);
		if (found && found == new_bh) {
			// The block changed in place is itself the match.
			brelse(found);
		} else if (found) {
			err = ext4_journal_get_write_access(handle, found);
			if (err) {
				brelse(found);
				goto out;
			}
			lock_buffer(found);
			u32 ref = le32_to_cpu(hdr_of(found->b_data)->xb_refcount);
			// The count is read again under the buffer lock, as other inodes may have joined since
			// the search. At 1024 one more would give 1025, over the limit.
			if (ref + 1 > EXT4_XATTR_REFCOUNT_MAX) {
				// Full: no longer offered, so the next search moves on.
				clear_bit(MBE_REUSABLE_B, &ce->e_flags);
				unlock_buffer(found);
				brelse(found);
				mb_cache_entry_put(cache, ce);
				ce = nullptr;
				goto search_again;
			}
			hdr_of(found->b_data)->xb_refcount = cpu_to_le32(ref + 1);
			// The reference that brings the count to 1024 withdraws the block from sharing;
			// ext4_xattr_release_block offers it again at 1023.
			if (ref + 1 == EXT4_XATTR_REFCOUNT_MAX)
				clear_bit(MBE_REUSABLE_B, &ce->e_flags);
			ext4_xattr_block_csum_set(inode, found);
			unlock_buffer(found);
			err = ext4_handle_dirty_metadata(handle, inode, found);
			if (err) {
				brelse(found);
				goto out;
			}
			// The block itself is not allocated anew, but this inode pays for it as if it were its
			// own, which matches the amount given back on release.
			dquot_alloc_block_nofail(inode, 1u << EXT4_SB(sb)->cluster_bits);
			mb_cache_entry_touch(cache, ce);
			mb_cache_entry_put(cache, ce);
			ce = nullptr;
			// A block changed in place that now equals another is released below.
			brelse(new_bh);
			new_bh = found;
		} else if (in_place) {
			// No equal block exists, so the edited block goes back into the cache under its new
			// hash.
			ext4_xattr_block_cache_insert(cache, new_bh);
		} else {
			// Allocation aims at the start of the inode's home group, to keep the block near the
			// inode.
			u64 goal = ext4_group_first_block(sb, ei->i_home_group);
			unsigned long count = 1;
			u64 block = ext4_new_meta_blocks(handle, inode, goal, 0, &count, &err);
			if (err)
				goto out;
			new_bh = sb_getblk(sb, block);
			if (!new_bh) {
				ext4_free_blocks(handle, inode, nullptr, block, 1, EXT4_FREE_BLOCKS_METADATA);
				err = -ENOMEM;
				goto out;
			}
			// The new block names the same EA inodes as the copy, and each block that names one
			// holds its own count. Counts are raised before the block is filled, so a failure here
			// has only the block to give back.
			err = inc_ref_all(handle, inode, first_of(copy));
			if (err) {
				ext4_free_blocks(handle, inode, nullptr, block, 1, EXT4_FREE_BLOCKS_METADATA);
				goto out;
			}
			lock_buffer(new_bh);
			err = ext4_journal_get_create_access(handle, new_bh);
			if (err) {
				unlock_buffer(new_bh);
				ext4_free_blocks(handle, inode, nullptr, block, 1, EXT4_FREE_BLOCKS_METADATA);
				err = -EIO;
				goto out;
			}
			// The copy brings its header along, with a count of 1. The checksum comes after it,
			// and the buffer is marked valid and verified before the unlock lets others see it.
			memcpy(new_bh->b_data, copy, sb->s_blocksize);
			ext4_xattr_block_csum_set(inode, new_bh);
			set_buffer_uptodate(new_bh);
			set_buffer_verified(new_bh);
			unlock_buffer(new_bh);
			ext4_xattr_block_cache_insert(cache, new_bh);
			err = ext4_handle_dirty_metadata(handle, inode, new_bh);
			if (err)
				goto out;
		}
	} else if (new_bh) {
		// The list is empty: the inode keeps no block.
		brelse(new_bh);
		new_bh = nullptr;
	}

	// This was set only for a replaced or removed value that was detached from the copy and is not
	// of the older layout, so no EA inode is passed.
	if (old_ea_len)
		ext4_xattr_inode_uncharge(inode, nullptr, old_ea_len);
	// The inode points at the kept block before the old reference goes.
	{
		u64 old = ei->i_xattr_block;
		ei->i_xattr_block = new_bh ? new_bh->b_blocknr : 0;
		// If the old block was 500 and the new one is 812, the reference to 500 is dropped here. A
		// block emptied in place gives 0 on the new side, so it is released too and, with one
		// user, freed.
		if (bs->bh && bs->bh->b_blocknr != (new_bh ? new_bh->b_blocknr : 0) && old) {
			struct ext4_xattr_inode_array *list = nullptr;
			ext4_xattr_release_block(handle, inode, bs->bh, &list, 0);
			ext4_xattr_release_inode_list(list);
		}
	}
	err = 0;
	goto out;

bad_block:
	__ext4_inode_error(inode, "ext4_xattr_block_set", __LINE__, 0, "bad block %llu",
			   (unsigned long long)ei->i_xattr_block);
	err = -EFSCORRUPTED;
out:
	// A failed set gives back the owner's charge for the new value. The count taken for the set is
	// dropped on success and failure alike.
	if (err && set_ea_ino)
		ext4_xattr_inode_uncharge(inode, nullptr, req->value_len);
	drop_set_reference(handle, inode, set_ea_ino, set_ea_hash);
	if (ce)
		mb_cache_entry_put(cache, ce);
	brelse(new_bh);
	kfree(copy);
	return err;
}

// Releases the attributes of an inode that is being deleted, first those inside the inode and then
// its xattr block. EA inodes are gathered in ea_inode_array for the caller to put, and
// extra_credits stay available to the caller.
int ext4_xattr_delete_inode(handle_t *handle, struct inode *inode, struct ext4_xattr_inode_array **ea_inode_array,
			    int extra_credits)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct super_block *sb = inode->i_sb;
	bool ea = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE);
	int err = ext4_xattr_ensure_credits(handle, inode, extra_credits, nullptr, false, false);
	if (err) {
		ext4_inode_error(inode, "ensure credits (error %d)", err);
		return err;
	}
	// Attributes stored inside the inode vanish along with it, so they are walked only when some
	// may point at EA inodes.
	if (ea && ext4_test_inode_state(inode, EXT4_STATE_IN_INODE_XATTRS) && ext4_xattr_has_ibody(inode)) {
		struct ext4_iloc iloc;
		err = ext4_get_inode_loc(inode, &iloc);
		if (err) {
			ext4_inode_error(inode, "inode loc (error %d)", err);
			return err;
		}
		err = ext4_journal_get_write_access(handle, iloc.bh);
		if (err) {
			ext4_inode_error(inode, "write access (error %d)", err);
			brelse(iloc.bh);
			return err;
		}
		struct ext4_disk_inode *raw = ext4_raw_inode_of(&iloc);
		struct ext4_xattr_ibody_header *hdr = ext4_xattr_ibody_hdr(inode, raw);
		// Magic and structure are checked before dec_ref_all walks the entries. A list that fails
		// is passed over, and the deletion goes on with the block.
		if (le32_to_cpu(hdr->xi_magic) == EXT4_XATTR_MAGIC &&
		    !ext4_xattr_validate_ibody(inode, hdr, ext4_xattr_ibody_end(inode, raw)))
			dec_ref_all(handle, inode, iloc.bh, (struct ext4_xattr_disk_entry *)(hdr + 1), false, ea_inode_array,
				    false, extra_credits);
		brelse(iloc.bh);
	}
	if (ei->i_xattr_block) {
		struct buffer_head *bh = sb_bread(sb, ei->i_xattr_block);
		if (!bh) {
			ext4_inode_error(inode, "block %llu read error", (unsigned long long)ei->i_xattr_block);
			return -EIO;
		}
		err = ext4_xattr_validate_block(inode, bh);
		if (err) {
			brelse(bh);
			return err;
		}
		// The owner's charge for each value must go before the block is released, because the
		// release clears the entries when this is the last user. It is done for a shared block
		// too, since the charge belongs to this inode.
		if (ea)
			for (auto *e = first_of(bh->b_data); !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
				struct inode *ea_inode;
				if (!e->xe_value_inum || ext4_xattr_inode_iget(inode, le32_to_cpu(e->xe_value_inum),
									     le32_to_cpu(e->xe_hash), &ea_inode))
					continue;
				ext4_xattr_inode_uncharge(inode, ea_inode, le32_to_cpu(e->xe_value_size));
				iput(ea_inode);
			}
		ext4_xattr_release_block(handle, inode, bh, ea_inode_array, extra_credits);
		brelse(bh);
		// The pointer is cleared and the inode written after the release, so that nothing leads
		// from the inode to the block any more.
		ei->i_xattr_block = 0;
		err = ext4_mark_inode_dirty(handle, inode);
		if (err) {
			ext4_inode_error(inode, "mark inode dirty (error %d)", err);
			return err;
		}
	}
	return 0;
}

void ext4_xattr_inode_evict(struct inode *inode)
{
	struct mb_cache *cache = EXT4_SB(inode->i_sb)->ea_inode_cache;
	if (!cache)
		return;
	struct mb_cache_entry *ce;
	// An entry that comes back is still in use: wait for its user, put it and try again. The loop
	// ends when no entry for this hash and inode number is left, so the cache cannot offer an
	// inode that is going away.
	while ((ce = mb_cache_entry_delete_or_get(cache, ext4_xattr_inode_get_hash(inode), inode->i_ino))) {
		mb_cache_entry_wait_unused(ce);
		mb_cache_entry_put(cache, ce);
	}
}

// Puts the gathered EA inodes; for one whose count fell to 0 this can be the final reference and
// start its deletion. A null array, left when no inode was gathered, is accepted.
void ext4_xattr_release_inode_list(struct ext4_xattr_inode_array *array)
{
	if (!array)
		return;
	for (u32 i = 0; i < array->count; i++)
		iput(array->inodes[i]);
	kfree(array);
}

} // extern "C"

namespace {

// Free bytes of an attribute area (entries from `first`, value offsets from `base`) and the
// bytes its entries and end marker take.
int area_room_left(struct ext4_xattr_disk_entry *first, void *base, void *end, size_t *entry_bytes)
{
	// Entries grow up from the start and values grow down from the end. The lowest value offset
	// marks the end of the gap, and with no values in the area that is the area's size.
	size_t min_offs = (size_t)((char *)end - (char *)base);
	struct ext4_xattr_disk_entry *last = first;
	for (; !ext4_xattr_is_last(last); last = ext4_xattr_next(last))
		if (!last->xe_value_inum && last->xe_value_size && le16_to_cpu(last->xe_value_offs) < min_offs)
			min_offs = le16_to_cpu(last->xe_value_offs);
	// If entries end at offset 100 and the lowest value lies at 4000, the 4-byte end marker makes
	// 104 used and 3896 free. Since offsets count from `base`, a block's header is included in the
	// used part.
	size_t used = (size_t)((char *)last - (char *)base) + sizeof(u32);
	if (entry_bytes)
		*entry_bytes = (size_t)((char *)last - (char *)first) + sizeof(u32);
	return (int)min_offs - (int)used;
}

bool is_inline_data_entry(const struct ext4_xattr_disk_entry *e)
{
	return e->xe_name_index == EXT4_XATTR_INDEX_SYSTEM_DATA && e->xe_name_len == 4 && !memcmp(e->xe_name, "data", 4);
}

// Moves one in-inode attribute into the block: stored there first, then taken out of the
// inode, so that a failure leaves it where it was.
int move_entry_out(handle_t *handle, struct inode *inode, struct ext4_iloc *iloc, struct ext4_xattr_disk_entry *entry)
{
	// The name is copied out because removing the entry later overwrites it. Names are at most 255
	// bytes, so the terminator fits.
	char name[256];
	memcpy(name, entry->xe_name, entry->xe_name_len);
	name[entry->xe_name_len] = '\0';
	int index = entry->xe_name_index;
	size_t size = le32_to_cpu(entry->xe_value_size);
	bool in_inode = entry->xe_value_inum != 0;
	void *value = kvmalloc(size ? size : 1, GFP_NOFS);
	if (!value)
		return -ENOMEM;
	int err;
	if (in_inode) {
		err = ext4_xattr_inode_get(inode, entry, value, size);
	} else {
		struct ext4_xattr_ibody_header *hdr = ext4_xattr_ibody_hdr(inode, ext4_raw_inode_of(iloc));
		// Offsets of values inside the inode count from the first entry, just behind the header,
		// and not from the header itself.
		memcpy(value, (u8 *)(hdr + 1) + le16_to_cpu(entry->xe_value_offs), size);
		err = 0;
	}
	if (err < 0)
		goto out;
	{
		// A null value asks for removal, so an empty value is passed as an empty string. A value
		// that had its own EA inode keeps that form in the block.
		struct xattr_request req = {index, name, size ? value : "", size, in_inode};
		struct xattr_block_search bs = {};
		bs.s.not_found = -ENODATA;
		err = ext4_xattr_block_find(inode, &req, &bs);
		if (!err)
			err = ext4_xattr_block_set(handle, inode, &req, &bs);
		brelse(bs.bh);
		if (err)
			goto out;
		struct xattr_ibody_search is = {};
		is.s.not_found = -ENODATA;
		is.iloc = *iloc;
		// The same request with a null value now removes the attribute from the inode. The
		// position is searched afresh, as `entry` is not handed on.
		req.value = nullptr;
		req.value_len = 0;
		err = ext4_xattr_ibody_find(inode, &req, &is);
		if (!err && !is.s.not_found)
			err = ext4_xattr_ibody_store(handle, inode, &req, &is);
	}
out:
	kvfree(value);
	return err;
}

} // namespace

extern "C" {

// Enlarges the fixed extra part of an on-disk inode by shifting its attributes towards the end,
// moving some into the xattr block if the gap is too small. If even that fails, it settles for the
// filesystem's minimum size.
int ext4_expand_extra_isize_ea(struct inode *inode, int new_extra_isize, struct ext4_disk_inode *raw, handle_t *handle)
{
	static unsigned warned_mount_count;
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct super_block *sb = inode->i_sb;
	int min_extra = le16_to_cpu(EXT4_SB(sb)->disk_super->s_min_extra_isize);
	bool tried_min = false;
	struct ext4_iloc iloc;
	int err = ext4_get_inode_loc(inode, &iloc);
	if (err)
		return err;
	// The caller's raw inode must lie in the buffer just located, since the edits go through both.
	if (ext4_raw_inode_of(&iloc) != raw) {
		brelse(iloc.bh);
		return -EINVAL;
	}
retry:
	for (;;) {
		int old = ei->i_extra_isize;
		if (old >= new_extra_isize) {
			err = 0;
			break;
		}
		// Growing from 28 to 32 extra bytes gives 4, the distance the header and entries have to
		// move.
		int diff = new_extra_isize - old;
		struct ext4_xattr_ibody_header *hdr = ext4_xattr_ibody_hdr(inode, raw);
		void *end = ext4_xattr_ibody_end(inode, raw);
		err = __ext4_xattr_validate_ibody(inode, hdr, end, "ext4_expand_extra_isize_ea", __LINE__);
		if (err)
			break;
		auto *first = (struct ext4_xattr_disk_entry *)(hdr + 1);
		size_t entry_bytes;
		int ifree = area_room_left(first, first, end, &entry_bytes);
		if (ifree >= diff) {
			// Values stay where they are; the header and the entries move towards them. An
			// empty value's offset moves too, so that it stays inside the smaller area.
			for (auto *e = first; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
				if (e->xe_value_inum)
					continue;
				// Offsets count from the first entry, which moves up by `diff` while the value
				// stays, so each shrinks by that much: 200 becomes 196 for a shift of 4.
				int offs = (int)le16_to_cpu(e->xe_value_offs) - diff;
				e->xe_value_offs = cpu_to_le16((u16)(offs > 0 || e->xe_value_size ? offs : 0));
			}
			u8 *to = (u8 *)hdr + diff;
			// Source and target overlap, hence memmove. entry_bytes includes the end marker, and
			// the gap checked above ensures that the entries do not run into the values.
			memmove(to, hdr, sizeof(*hdr) + entry_bytes);
			// The bytes gained by the fixed part still hold the old header and must read as zero
			// for new fields.
			memset(hdr, 0, (size_t)diff);
			ei->i_extra_isize = (u16)new_extra_isize;
			if (ei->i_inline_offset)
				ei->i_inline_offset = (u16)(ei->i_inline_offset + diff);
			err = 0;
			break;
		}
		// Without an xattr block a whole new block is taken as the room available.
		int bfree = (int)sb->s_blocksize;
		if (ei->i_xattr_block) {
			struct buffer_head *bh = sb_bread(sb, ei->i_xattr_block);
			if (!bh) {
				err = -EIO;
				break;
			}
			err = ext4_xattr_validate_block(inode, bh);
			if (!err)
				bfree = area_room_left((struct ext4_xattr_disk_entry *)(bh->b_data + 32), bh->b_data,
						       bh->b_data + bh->b_size, nullptr);
			brelse(bh);
			if (err)
				break;
		}
		// Set ahead of the searches below, so each break for lack of room leaves with this error
		// and can reach the smaller-size attempt.
		err = -ENOSPC;
		if (bfree + ifree < diff)
			break;
		// The smallest entry whose leaving makes room enough; else a smaller one, and again.
		struct ext4_xattr_disk_entry *best = nullptr, *small = nullptr;
		int best_total = INT_MAX;
		for (auto *e = first; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
			if (is_inline_data_entry(e))
				continue; // the inline content never leaves the inode
			// The room an entry frees is its own length plus its padded value. A value in an EA
			// inode takes no space here, so only the entry counts.
			int total = (int)ext4_xattr_entry_len(e->xe_name_len) +
				    (e->xe_value_inum ? 0 : (int)ext4_xattr_pad(le32_to_cpu(e->xe_value_size)));
			if (total > bfree || total >= best_total)
				continue;
			// With 8 bytes free and 32 needed, an entry of 16 reaches only 24 and is remembered as
			// `small`, while one of 28 reaches 36 and can be `best`.
			if (total + ifree < diff) {
				small = e;
			} else {
				best = e;
				best_total = total;
			}
		}
		if (!best)
			best = small;
		if (!best)
			break;
		// After each move the loop starts over and measures the area again, because the removal
		// shifts entries and values.
		err = move_entry_out(handle, inode, &iloc, best);
		if (err)
			break;
	}
	// One second attempt is made with the smaller minimum size, if that is less than what was
	// asked. The flag prevents further rounds.
	if (err == -ENOSPC && !tried_min && min_extra && min_extra < new_extra_isize) {
		tried_min = true;
		new_extra_isize = min_extra;
		goto retry;
	}
	brelse(iloc.bh);
	// The warning is repeated only when the mount count differs from the one last warned about, so
	// many inodes failing in one mount do not flood the log.
	if (err && le16_to_cpu(EXT4_SB(sb)->disk_super->s_mount_count) != warned_mount_count) {
		ext4_warn(sb, "Unable to expand inode %lu. Delete some EAs or run e2fsck.", inode->i_ino);
		warned_mount_count = le16_to_cpu(EXT4_SB(sb)->disk_super->s_mount_count);
	}
	return err;
}

} // extern "C"
