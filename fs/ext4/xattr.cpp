// Extended attributes of ext4 inodes: the hashes and the block checksum, the checks of both
// areas, look-up, listing, the quota usage of an inode, the credit estimate, the in-inode
// store and the top-level set with its choice of place, and the name-prefix handlers.
#include "xattr.h"

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/jbd2.h>
#include <ombri/mbcache.h>
#include <ombri/posix_acl.h>
#include <ombri/sched/mm.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

namespace {

// `n` must lie in 1..31, since a zero count would shift right by the full 32 bits, which is
// undefined. The hashes below use 5 and 16.
inline u32 rotl(u32 v, unsigned n) { return (v << n) | (v >> (32 - n)); }

bool fs_shut_down(struct super_block *sb) { return test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(sb)->fs_flags); }

// Entries start right after the header, but the value offsets stored in them count from the start
// of the block.
struct ext4_xattr_disk_entry *block_first(struct buffer_head *bh)
{
	return (struct ext4_xattr_disk_entry *)(bh->b_data + sizeof(struct ext4_xattr_block_header));
}
struct ext4_xattr_block_header *block_hdr(struct buffer_head *bh) { return (struct ext4_xattr_block_header *)bh->b_data; }

// Entries order by name index, then name length, then name bytes. On 0, `*pentry` is the match. On
// -ENODATA it is the place for an insert: in a sorted list the first entry ordered after the name,
// otherwise the end marker. On other errors it is left as it was.
int xattr_find_entry(struct inode *inode, struct ext4_xattr_disk_entry **pentry, void *end, int name_index,
		     const char *name, bool sorted)
{
	if (!name)
		return -EINVAL;
	size_t name_len = strlen(name);
	struct ext4_xattr_disk_entry *entry = *pentry;
	for (; !ext4_xattr_is_last(entry); entry = ext4_xattr_next(entry)) {
		struct ext4_xattr_disk_entry *next = ext4_xattr_next(entry);
		// The next entry must start where four more bytes fit, because the loop test reads the end
		// marker there.
		if ((void *)next >= end || (char *)next + sizeof(u32) > (char *)end) {
			__ext4_inode_error(inode, "xattr_find_entry", __LINE__, 0, "corrupted xattr entries");
			return -EFSCORRUPTED;
		}
		int cmp = name_index - entry->xe_name_index;
		if (!cmp)
			cmp = (int)name_len - entry->xe_name_len;
		// Reached only with equal lengths, so `name_len` bytes exist on both sides. A 3-byte name
		// against a 5-byte one of the same index has already given 3 - 5 = -2.
		if (!cmp)
			cmp = memcmp(name, entry->xe_name, name_len);
		// In a sorted list a negative result ends the search, as every later entry orders after
		// the name too.
		if (cmp <= 0 && (sorted || cmp == 0)) {
			*pentry = entry;
			return cmp ? -ENODATA : 0;
		}
	}
	*pentry = entry;
	return -ENODATA;
}

// The value of a found entry into the caller's buffer (or only its length); `end` bounds a
// value kept in place.
int copy_value(struct inode *inode, struct ext4_xattr_disk_entry *entry, void *origin, void *end, void *buffer,
	       size_t buffer_size)
{
	size_t size = le32_to_cpu(entry->xe_value_size);
	// Checked even when only the length is asked for, since the length goes back as an int in
	// which negative values are errors.
	if (size > EXT4_XATTR_VALUE_MAX)
		return -ERANGE;
	if (buffer) {
		if (size > buffer_size)
			return -ERANGE;
		if (entry->xe_value_inum) {
			int err = ext4_xattr_inode_get(inode, entry, buffer, size);
			if (err)
				return err;
		} else {
			// The offset counts from `origin`: the first entry for the in-inode area, the start of
			// the block for the xattr block.
			u8 *p = (u8 *)origin + le16_to_cpu(entry->xe_value_offs);
			if (p + size > (u8 *)end)
				return -ERANGE;
			memcpy(buffer, p, size);
		}
	}
	return (int)size;
}

// Declared ahead of `emit_names` because its body needs the handler tables at the end of the file.
bool handler_lists(int index, struct dentry *dentry, const struct xattr_handler **out);

// Names of a list: prefix + stored name + NUL for each entry its handler lets through.
ssize_t emit_names(struct dentry *dentry, struct ext4_xattr_disk_entry *entry, char *buffer, size_t buffer_size)
{
	// Without a buffer there is no limit check, and `rest` may wrap below zero. The final
	// subtraction wraps back: with size 0 and names of 10 and 6 bytes the result is still 16.
	size_t rest = buffer_size;
	for (; !ext4_xattr_is_last(entry); entry = ext4_xattr_next(entry)) {
		const struct xattr_handler *handler;
		if (!handler_lists(entry->xe_name_index, dentry, &handler))
			continue;
		const char *prefix = xattr_prefix(handler);
		size_t prefix_len = strlen(prefix);
		size_t size = prefix_len + entry->xe_name_len + 1;
		if (buffer) {
			// `size` counts the prefix, the name and the NUL, so this one test covers the three
			// writes that follow.
			if (size > rest)
				return -ERANGE;
			memcpy(buffer, prefix, prefix_len);
			buffer += prefix_len;
			memcpy(buffer, entry->xe_name, entry->xe_name_len);
			buffer += entry->xe_name_len;
			*buffer++ = 0;
		}
		rest -= size;
	}
	return (ssize_t)(buffer_size - rest);
}

// Sets the volume's "has attributes" feature once, in the handle.
void update_super_block(handle_t *handle, struct super_block *sb)
{
	if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_EXT_ATTR))
		return;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// A failure is not reported: the attribute itself is already stored, and the next successful
	// set comes here again because the feature bit is still clear.
	if (ext4_journal_get_write_access(handle, fsi->super_bh))
		return;
	// The feature bit and the checksum that covers it change under one hold of the buffer lock.
	lock_buffer(fsi->super_bh);
	ext4_update_dynamic_rev(sb);
	fsi->disk_super->s_compat_features =
		cpu_to_le32(le32_to_cpu(fsi->disk_super->s_compat_features) | EXT4_FEATURE_COMPAT_EXT_ATTR);
	ext4_super_csum_update(sb);
	unlock_buffer(fsi->super_bh);
	ext4_handle_dirty_super(handle, sb);
}

bool value_unchanged(struct xattr_search *s, const void *value, size_t len)
{
	// `s->here` must be a found entry. A value kept in an inode of its own counts as changed
	// without being read, while two empty values are equal.
	struct ext4_xattr_disk_entry *e = s->here;
	if (e->xe_value_inum || le32_to_cpu(e->xe_value_size) != len)
		return false;
	const u8 *p = (const u8 *)s->base + le16_to_cpu(e->xe_value_offs);
	// XATTR_ZERO_VALUE is a marker told by its address and stands for `len` zero bytes, so the
	// stored bytes are tested and `value` is not read.
	if (value == XATTR_ZERO_VALUE) {
		for (size_t i = 0; i < len; i++)
			if (p[i])
				return false;
		return true;
	}
	return !memcmp(p, value, len);
}

// Runs fn over the checked in-inode list of an inode (first entry, area end); its result,
// or the error of reading or checking the record.
template <typename F> long with_ibody(struct inode *inode, F fn)
{
	// Callers test EXT4_STATE_IN_INODE_XATTRS first, since an area without the magic is reported
	// here as corrupted. The buffer is released after `fn`, which must therefore keep no pointer
	// into the list.
	struct ext4_iloc iloc;
	int err = ext4_get_inode_loc(inode, &iloc);
	if (err)
		return err;
	struct ext4_disk_inode *raw = ext4_raw_inode_of(&iloc);
	struct ext4_xattr_ibody_header *hdr = ext4_xattr_ibody_hdr(inode, raw);
	void *end = ext4_xattr_ibody_end(inode, raw);
	long r = __ext4_xattr_validate_ibody(inode, hdr, end, "ext4_xattr_ibody_get", __LINE__);
	if (!r)
		r = fn((struct ext4_xattr_disk_entry *)(hdr + 1), end);
	brelse(iloc.bh);
	return r;
}

// Runs fn over the inode's checked xattr block, which the block cache learns of; its result,
// or the error of reading or checking the block (reported under `caller`).
template <typename F> long with_block(struct inode *inode, const char *caller, F fn)
{
	// `i_xattr_block` must be nonzero, which the callers check. As with the in-inode list,
	// pointers into the block end with `fn`.
	struct buffer_head *bh = sb_bread(inode->i_sb, EXT4_I(inode)->i_xattr_block);
	if (!bh)
		return -EIO;
	long r = __ext4_xattr_validate_block(inode, bh, caller, __LINE__);
	if (!r) {
		// Only a block that passed its checks may enter the cache, which is keyed by the hash in
		// the header.
		ext4_xattr_block_cache_insert(EXT4_SB(inode->i_sb)->ea_block_cache, bh);
		r = fn(bh);
	}
	brelse(bh);
	return r;
}

} // namespace

extern "C" {

// ---- hashes and checksums ----

u32 ext4_xattr_entry_hash(const char *name, size_t name_len, const __le32 *value, size_t words)
{
	// Name bytes are mixed in first, then the value as little-endian words. For the name "ab" the
	// hash goes 0x61, then 0xC20 ^ 0x62 = 0xC42.
	u32 hash = 0;
	for (size_t i = 0; i < name_len; i++)
		hash = rotl(hash, 5) ^ (u8)name[i];
	// A value offset read from disk need not be a multiple of 4.
	for (size_t i = 0; i < words; i++) {
		__le32 w;
		memcpy(&w, (const u8 *)value + 4 * i, sizeof(w));
		hash = rotl(hash, 16) ^ le32_to_cpu(w);
	}
	return hash;
}

// Folds the entry hashes in list order, so order counts: hashes 1 and 2 give 0x10002, but 2 and 1
// give 0x20001. Entry hashes must be up to date before the call.
void ext4_xattr_block_rehash(struct ext4_xattr_block_header *hdr)
{
	u32 hash = 0;
	auto *e = (struct ext4_xattr_disk_entry *)(hdr + 1);
	for (; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
		// One entry without a hash makes the whole block's hash 0, and
		// `ext4_xattr_block_cache_insert` leaves such a block out.
		if (!e->xe_hash) {
			hash = 0;
			break;
		}
		hash = rotl(hash, 16) ^ le32_to_cpu(e->xe_hash);
	}
	hdr->xb_hash = cpu_to_le32(hash);
}

// The block number goes in first, so the same bytes at another place fail the check. The checksum
// field itself counts as four zero bytes, which lets the result be compared or stored without
// clearing the field.
u32 ext4_xattr_block_crc(struct super_block *sb, u64 blocknr, const struct ext4_xattr_block_header *hdr)
{
	__le64 nr = cpu_to_le64(blocknr);
	u32 zero = 0;
	size_t off = offsetof(struct ext4_xattr_block_header, xb_checksum);
	u32 crc = ext4_chksum(EXT4_SB(sb)->csum_seed, &nr, sizeof(nr));
	crc = ext4_chksum(crc, hdr, (unsigned)off);
	crc = ext4_chksum(crc, &zero, sizeof(zero));
	// Steps over the stored checksum, for which the zeros were just fed in. The rest runs to the
	// end of the block, free space included.
	off += sizeof(zero);
	return ext4_chksum(crc, (const u8 *)hdr + off, (unsigned)(sb->s_blocksize - off));
}

// Has to follow the last change to the block, header included, because the checksum covers all of
// it.
void ext4_xattr_block_csum_set(struct inode *inode, struct buffer_head *bh)
{
	if (ext4_has_metadata_csum(inode->i_sb))
		block_hdr(bh)->xb_checksum = cpu_to_le32(ext4_xattr_block_crc(inode->i_sb, bh->b_blocknr, block_hdr(bh)));
}

// Depends on the volume's seed and the bytes alone, so equal values on one volume give equal
// checksums whichever inode they belong to.
u32 ext4_xattr_value_crc(struct super_block *sb, const void *buffer, size_t size)
{
	return ext4_chksum(EXT4_SB(sb)->csum_seed, buffer, (unsigned)size);
}

void ext4_xattr_block_cache_insert(struct mb_cache *cache, struct buffer_head *bh)
{
	// A null cache or a zero hash means no insertion. The last argument marks the block as
	// reusable only while its reference count is below the maximum. The result of the insertion is
	// ignored, as nothing depends on the block being cached.
	u32 hash = le32_to_cpu(block_hdr(bh)->xb_hash);
	if (cache && hash)
		mb_cache_entry_create(cache, GFP_NOFS, hash, bh->b_blocknr,
				      le32_to_cpu(block_hdr(bh)->xb_refcount) < EXT4_XATTR_REFCOUNT_MAX);
}

// Retries after -ENOSPC while freed space may still come back with a commit.
bool ext4_xattr_retry_alloc(struct super_block *sb, int *retries)
{
	journal_t *journal = EXT4_SB(sb)->journal;
	// With the counter starting at 0, the calls that see 0, 1, 2 and 3 return true, which makes
	// four retries after the first try. Without a journal there is no commit to wait for.
	if (!journal || (*retries)++ > 3)
		return false;
	jbd2_journal_force_commit_nested(journal);
	return true;
}

// ---- checks ----

int ext4_xattr_validate_entries(struct ext4_xattr_disk_entry *first, void *end, void *origin)
{
	// Works in two passes. The first proves that every entry and the end marker lie inside the
	// area, so the second can walk the list without bounds checks and knows where the names end.
	struct ext4_xattr_disk_entry *e = first;
	// Even an empty list needs room for its four-byte end marker.
	if ((char *)e + sizeof(u32) > (char *)end)
		return -EFSCORRUPTED;
	for (; !ext4_xattr_is_last(e);) {
		struct ext4_xattr_disk_entry *next = ext4_xattr_next(e);
		if ((void *)next >= end || (char *)next + sizeof(u32) > (char *)end)
			return -EFSCORRUPTED;
		// Names are looked up and listed as C strings, so one with a NUL inside could not be found
		// and would be cut short in a list.
		if (memchr(e->xe_name, 0, e->xe_name_len))
			return -EFSCORRUPTED;
		e = next;
	}
	// Values may start only after the end marker, or they would overlap the entries.
	u8 *names_end = (u8 *)e + sizeof(u32);
	for (e = first; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
		u32 size = le32_to_cpu(e->xe_value_size);
		if (size > EXT4_XATTR_VALUE_MAX)
			return -EFSCORRUPTED;
		if (size && !e->xe_value_inum) {
			size_t offs = le16_to_cpu(e->xe_value_offs);
			// The offset is compared as a number before a pointer is made from it.
			if (offs > (size_t)((u8 *)end - (u8 *)origin))
				return -EFSCORRUPTED;
			u8 *value = (u8 *)origin + offs;
			// The padded size must fit as well, since the padding is written and hashed with the
			// value. In a 4096-byte area, offset 4080 leaves 16 bytes: a 14-byte value pads to 16
			// and passes, a 17-byte one fails.
			if (value < names_end || size > (size_t)((u8 *)end - value) ||
			    ext4_xattr_pad(size) > (size_t)((u8 *)end - value))
				return -EFSCORRUPTED;
		}
	}
	return 0;
}

int __ext4_xattr_validate_ibody(struct inode *inode, struct ext4_xattr_ibody_header *hdr, void *end,
				const char *function, unsigned int line)
{
	int err = -EFSCORRUPTED;
	auto *first = (struct ext4_xattr_disk_entry *)(hdr + 1);
	// Eight bytes are the least that hold the magic and an end marker. Testing the length first
	// keeps the magic from being read beyond the area.
	if ((u8 *)end - (u8 *)hdr >= 8 && le32_to_cpu(hdr->xi_magic) == EXT4_XATTR_MAGIC)
		err = ext4_xattr_validate_entries(first, end, first);
	if (err)
		__ext4_inode_error(inode, function, line, 0, "corrupted in-inode xattr");
	return err;
}

int __ext4_xattr_validate_block(struct inode *inode, struct buffer_head *bh, const char *function, unsigned int line)
{
	struct ext4_xattr_block_header *hdr = block_hdr(bh);
	int err = -EFSCORRUPTED;
	// The header is tested on every call, the checksum and the entries only until the buffer is
	// marked verified.
	if (le32_to_cpu(hdr->xb_magic) != EXT4_XATTR_MAGIC || le32_to_cpu(hdr->xb_blocks) != 1)
		goto bad;
	if (buffer_verified(bh))
		return 0;
	if (ext4_has_metadata_csum(inode->i_sb)) {
		// The lock keeps anyone who changes the block under it from altering bytes between the
		// checksum's calculation and its comparison.
		lock_buffer(bh);
		bool ok = le32_to_cpu(hdr->xb_checksum) == ext4_xattr_block_crc(inode->i_sb, bh->b_blocknr, hdr);
		unlock_buffer(bh);
		if (!ok) {
			err = -EFSBADCRC;
			goto bad;
		}
	}
	err = ext4_xattr_validate_entries(block_first(bh), bh->b_data + bh->b_size, bh->b_data);
	if (err)
		goto bad;
	// Set only after both the checksum and the entries passed, because later calls skip both on
	// the strength of this mark.
	set_buffer_verified(bh);
	return 0;
bad:
	__ext4_inode_error(inode, function, line, bh->b_blocknr, "corrupted xattr block %llu",
			   (unsigned long long)bh->b_blocknr);
	return err;
}

// ---- look-up and listing ----

int ext4_xattr_ibody_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size)
{
	// An inode whose area holds no attributes has no magic there, so it must be turned away before
	// the area is validated.
	if (!ext4_test_inode_state(inode, EXT4_STATE_IN_INODE_XATTRS) || !ext4_xattr_has_ibody(inode))
		return -ENODATA;
	return (int)with_ibody(inode, [&](struct ext4_xattr_disk_entry *first, void *end) -> long {
		struct ext4_xattr_disk_entry *entry = first;
		// The in-inode list is unsorted, as new entries go in at its end marker, so a miss is
		// known only after walking all of it.
		int err = xattr_find_entry(inode, &entry, end, name_index, name, false);
		return err ? err : copy_value(inode, entry, first, end, buffer, buffer_size);
	});
}

int ext4_xattr_block_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size)
{
	if (!EXT4_I(inode)->i_xattr_block)
		return -ENODATA;
	return (int)with_block(inode, "ext4_xattr_block_get", [&](struct buffer_head *bh) -> long {
		struct ext4_xattr_disk_entry *entry = block_first(bh);
		void *end = bh->b_data + bh->b_size;
		// Entries in the block are kept sorted, so the search may stop at the first one ordered
		// after the name.
		int err = xattr_find_entry(inode, &entry, end, name_index, name, true);
		return err ? err : copy_value(inode, entry, bh->b_data, end, buffer, buffer_size);
	});
}

int ext4_xattr_lookup(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size)
{
	if (fs_shut_down(inode->i_sb))
		return -EIO;
	// The length of a name is stored in one byte. `name` must not be null, as it is measured here
	// before anything else looks at it.
	if (strlen(name) > 255)
		return -ERANGE;
	struct ext4_inode_info *ei = EXT4_I(inode);
	// Held over both searches, so that a set moving the attribute between the inode and the block
	// cannot hide it from this reader.
	down_read(&ei->xattr_sem);
	int err = ext4_xattr_ibody_get(inode, name_index, name, buffer, buffer_size);
	// Only a plain miss leads on to the block. Any other error, such as -ERANGE for a short
	// buffer, is final.
	if (err == -ENODATA)
		err = ext4_xattr_block_get(inode, name_index, name, buffer, buffer_size);
	up_read(&ei->xattr_sem);
	return err;
}

ssize_t ext4_xattr_list_all(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	struct inode *inode = d_inode(dentry);
	struct ext4_inode_info *ei = EXT4_I(inode);
	ssize_t total = 0, n = 0;
	down_read(&ei->xattr_sem);
	if (ext4_test_inode_state(inode, EXT4_STATE_IN_INODE_XATTRS) && ext4_xattr_has_ibody(inode)) {
		n = with_ibody(inode, [&](struct ext4_xattr_disk_entry *first, void *) -> long {
			return emit_names(dentry, first, buffer, buffer_size);
		});
		if (n < 0)
			goto out;
		total = n;
		// The block's names continue where the inode's ended, within the space left. Without a
		// buffer only the lengths add up.
		if (buffer) {
			buffer += n;
			buffer_size -= (size_t)n;
		}
	}
	if (ei->i_xattr_block) {
		n = with_block(inode, "ext4_xattr_block_list",
			       [&](struct buffer_head *bh) -> long { return emit_names(dentry, block_first(bh), buffer, buffer_size); });
		if (n < 0)
			goto out;
		total += n;
	}
	n = 0;
out:
	up_read(&ei->xattr_sem);
	return n < 0 ? n : total;
}

int ext4_get_inode_usage(struct inode *inode, s64 *usage)
{
	auto count_ea_inodes = [](struct ext4_xattr_disk_entry *e) -> long {
		long n = 0;
		for (; !ext4_xattr_is_last(e); e = ext4_xattr_next(e))
			n += e->xe_value_inum ? 1 : 0;
		return n;
	};
	// The count starts at 1 for the inode itself, and each value kept in an inode of its own adds
	// one. Two such values in the block and none in the inode give 3. `*usage` is set only on
	// success.
	long count = 1, n;
	if (ext4_test_inode_state(inode, EXT4_STATE_IN_INODE_XATTRS) && ext4_xattr_has_ibody(inode)) {
		n = with_ibody(inode, [&](struct ext4_xattr_disk_entry *first, void *) { return count_ea_inodes(first); });
		if (n < 0)
			return (int)n;
		count += n;
	}
	if (EXT4_I(inode)->i_xattr_block) {
		n = with_block(inode, "ext4_get_inode_usage",
			       [&](struct buffer_head *bh) { return count_ea_inodes(block_first(bh)); });
		if (n < 0)
			return (int)n;
		count += n;
	}
	*usage = count;
	return 0;
}

// ---- credits ----

int ext4_xattr_count_set_credits(struct super_block *sb, struct inode *inode, struct buffer_head *block_bh,
				 size_t value_len, bool is_create)
{
	// `inode` and `block_bh` may be null and then add nothing. A given block must have been
	// validated, because its entries are walked without bounds checks.
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	int credits = 7;
	if ((fsi->mount_opt & (EXT4_MOUNT_QUOTA | EXT4_MOUNT_USRQUOTA)) ||
	    ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_QUOTA))
		credits += 3;
	// The inline data may have to move out to make room. With 4096-byte pages and 1024-byte blocks
	// this adds 2 + 4 * 3 = 14.
	if (inode && (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL) && EXT4_I(inode)->i_inline_offset)
		credits += 1 + 1 + (int)(PAGE_SIZE >> sb->s_blocksize_bits) * 3;
	// Without this feature values stay in the inode or the block, so the value's length has no
	// part in the estimate.
	if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE))
		return credits;
	credits += 4;
	// Rounds up to whole blocks: 5000 bytes in 4096-byte blocks are 2, which adds 3 * (2 + 1) = 9.
	size_t blocks = (value_len + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
	credits += 3 * (int)(blocks + 1);
	// Unless the attribute is known to be new, an old value may have to go too. Its size is
	// unknown here, so the largest is assumed: with 4096-byte blocks, 4 + 2 * 17 = 38.
	if (!is_create)
		credits += 4 + 2 * ((XATTR_SIZE_MAX >> sb->s_blocksize_bits) + 1);
	if (block_bh)
		for (auto *e = block_first(block_bh); !ext4_xattr_is_last(e); e = ext4_xattr_next(e))
			credits += e->xe_value_inum ? 1 : 0;
	return credits;
}

} // extern "C"

namespace {

// The inode's xattr block read and checked for an estimate or a store (null without one).
struct buffer_head *get_block_checked(struct inode *inode)
{
	// Has three outcomes: null without a block, an ERR_PTR on failure, or a buffer that the caller
	// must release.
	struct ext4_inode_info *ei = EXT4_I(inode);
	if (!ei->i_xattr_block)
		return nullptr;
	struct buffer_head *bh = sb_bread(inode->i_sb, ei->i_xattr_block);
	if (!bh)
		return (struct buffer_head *)ERR_PTR(-EIO);
	int err = __ext4_xattr_validate_block(inode, bh, "ext4_xattr_get_block", __LINE__);
	if (err) {
		brelse(bh);
		return (struct buffer_head *)ERR_PTR(err);
	}
	return bh;
}

} // namespace

extern "C" {

// The result is only an estimate, since the semaphore is dropped before a handle is started.
// `ext4_xattr_store_in_handle` counts again under the write lock. Without a journal the answer is
// 0 credits.
int ext4_xattr_credits_for_set(struct inode *inode, size_t value_len, bool is_create, int *credits)
{
	*credits = 0;
	if (!EXT4_SB(inode->i_sb)->journal)
		return 0;
	down_read(&EXT4_I(inode)->xattr_sem);
	struct buffer_head *bh = get_block_checked(inode);
	if (IS_ERR(bh)) {
		up_read(&EXT4_I(inode)->xattr_sem);
		return (int)PTR_ERR(bh);
	}
	*credits = ext4_xattr_count_set_credits(inode->i_sb, inode, bh, value_len, is_create);
	brelse(bh);
	up_read(&EXT4_I(inode)->xattr_sem);
	return 0;
}

// Neither the inode nor its block exists yet, so both are null, and each value is taken to be one
// block long.
int ext4_new_inode_xattr_credits(struct super_block *sb)
{
	// A default ACL, an access ACL and one security label, none of them yet in a block.
	return 3 * ext4_xattr_count_set_credits(sb, nullptr, nullptr, sb->s_blocksize, true);
}

// ---- finding and changing entries ----

int ext4_xattr_ibody_find(struct inode *inode, struct xattr_request *req, struct xattr_ibody_search *is)
{
	// `is->iloc` must already be loaded and `not_found` preset to -ENODATA. Without an in-inode
	// area `s` stays untouched, and the null base later makes `ext4_xattr_ibody_store` answer
	// -ENOSPC.
	if (!ext4_xattr_has_ibody(inode))
		return 0;
	struct ext4_disk_inode *raw = ext4_raw_inode_of(&is->iloc);
	struct ext4_xattr_ibody_header *hdr = ext4_xattr_ibody_hdr(inode, raw);
	is->s.base = is->s.first = is->s.here = (struct ext4_xattr_disk_entry *)(hdr + 1);
	is->s.end = ext4_xattr_ibody_end(inode, raw);
	if (ext4_test_inode_state(inode, EXT4_STATE_IN_INODE_XATTRS)) {
		int err = __ext4_xattr_validate_ibody(inode, hdr, is->s.end, "ext4_xattr_ibody_find", __LINE__);
		if (err)
			return err;
		err = xattr_find_entry(inode, &is->s.here, is->s.end, req->name_index, req->name, false);
		if (err && err != -ENODATA)
			return err;
		// Holds 0 for a match and -ENODATA for a miss, so it reads as a truth value. After a miss
		// `here` is the end marker, where a new entry goes.
		is->s.not_found = err;
	} else {
		// Nothing is stored yet: the area starts as an empty list.
		*(u32 *)is->s.first = 0;
	}
	return 0;
}

int ext4_xattr_block_find(struct inode *inode, struct xattr_request *req, struct xattr_block_search *bs)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	// Without a block `bs` stays as the caller preset it. On errors after the read `bs->bh` is
	// still held, and the caller releases it.
	if (!ei->i_xattr_block)
		return 0;
	bs->bh = sb_bread(inode->i_sb, ei->i_xattr_block);
	if (!bs->bh)
		return -EIO;
	int err = __ext4_xattr_validate_block(inode, bs->bh, "ext4_xattr_block_find", __LINE__);
	if (err)
		return err;
	// Offsets in a block count from its start, so unlike in the inode `base` and `first` differ,
	// and `base` doubles as the header's address.
	bs->s.base = bs->bh->b_data;
	bs->s.first = bs->s.here = block_first(bs->bh);
	bs->s.end = bs->bh->b_data + bs->bh->b_size;
	err = xattr_find_entry(inode, &bs->s.here, bs->s.end, req->name_index, req->name, true);
	if (err && err != -ENODATA)
		return err;
	bs->s.not_found = err;
	return 0;
}

// Adds, replaces or, with a null value, removes the entry at `s->here`, which must come from a
// find on the same area. Entries grow up from the start, values grow down from the end, and the
// gap between them is the free space. If it fails, the area's bytes are as they were.
int ext4_xattr_set_entry(struct xattr_request *req, struct xattr_search *s, handle_t *handle, struct inode *inode,
			 bool is_block)
{
	struct super_block *sb = inode->i_sb;
	struct ext4_xattr_disk_entry *here = s->here, *last;
	size_t name_len = strlen(req->name);
	// Only a value kept in the area takes value space. One stored in an inode of its own has
	// `new_size` 0 and needs just the entry.
	bool in_place = req->value && !req->in_inode;
	size_t new_size = in_place ? ext4_xattr_pad(req->value_len) : 0;
	size_t old_size = (!s->not_found && !here->xe_value_inum) ? ext4_xattr_pad(le32_to_cpu(here->xe_value_size)) : 0;
	struct inode *old_ea_inode = nullptr, *new_ea_inode = nullptr;
	size_t area = (size_t)((u8 *)s->end - (u8 *)s->base);
	int err;

	// A value of the same padded size is overwritten where it is.
	if (!s->not_found && old_size && new_size == old_size) {
		u8 *val = (u8 *)s->base + le16_to_cpu(here->xe_value_offs);
		if (req->value == XATTR_ZERO_VALUE)
			memset(val, 0, new_size);
		else {
			// The padding is cleared because a block's entry hash covers whole words. A 5-byte
			// value over a 7-byte one, both padded to 8, leaves three zero bytes at the end.
			memcpy(val, req->value, req->value_len);
			memset(val + req->value_len, 0, new_size - req->value_len);
		}
		here->xe_value_size = cpu_to_le32((u32)req->value_len);
		goto update_hash;
	}

	{
		// Every check that can fail comes before the first byte moves. The old value's bytes
		// are taken out by moving every value below it up: a value that overlaps it (which
		// only a damaged area holds) would move out of the area.
		size_t min_offs = area;
		size_t old_offs = old_size ? le16_to_cpu(here->xe_value_offs) : 0;
		// Besides finding the lowest value, the walk leaves `last` at the end marker, from which
		// the free space and the moves below are measured.
		for (last = s->first; !ext4_xattr_is_last(last); last = ext4_xattr_next(last)) {
			struct ext4_xattr_disk_entry *next = ext4_xattr_next(last);
			if ((void *)next >= s->end || (char *)next + sizeof(u32) > (char *)s->end) {
				__ext4_inode_error(inode, "ext4_xattr_set_entry", __LINE__, 0, "corrupted xattr entries");
				return -EFSCORRUPTED;
			}
			if (!last->xe_value_inum && last->xe_value_size) {
				size_t offs = le16_to_cpu(last->xe_value_offs);
				if (offs < min_offs)
					min_offs = offs;
				size_t offs_end = offs + ext4_xattr_pad(le32_to_cpu(last->xe_value_size));
				// Two ranges overlap when each starts before the other ends: with the old value at
				// 100..107, one at 104..111 is caught, while one starting at 108 is not.
				if (old_size && last != here && offs < old_offs + old_size && offs_end > old_offs) {
					__ext4_inode_error(inode, "ext4_xattr_set_entry", __LINE__, 0,
							   "xattr values overlap");
					return -EFSCORRUPTED;
				}
			}
		}
		if (req->value) {
			// The gap between the list and the lowest value, less the end marker: a marker at 200
			// and a lowest value at 4000 leave 4000 - 200 - 4 = 3796. A replaced entry gives back
			// its own length and its old value.
			ssize_t free_space = (ssize_t)min_offs - ((u8 *)last - (u8 *)s->base) - (ssize_t)sizeof(u32);
			if (!s->not_found)
				free_space += (ssize_t)ext4_xattr_entry_len(name_len) + (ssize_t)old_size;
			if (free_space < (ssize_t)(ext4_xattr_entry_len(name_len) + new_size))
				return -ENOSPC;
			if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE) && new_size && is_block) {
				// Where values can live in inodes of their own, in-place values may not reach into
				// the first eighth of a block, at most 1024 bytes. In a 4096-byte block they must
				// stay at offset 512 or above.
				size_t reserve = sb->s_blocksize / 8 < 1024 ? sb->s_blocksize / 8 : 1024;
				if ((ssize_t)min_offs + (ssize_t)old_size - (ssize_t)new_size < (ssize_t)reserve)
					return -ENOSPC;
			}
		}
		if (!s->not_found && here->xe_value_inum) {
			err = ext4_xattr_inode_iget(inode, le32_to_cpu(here->xe_value_inum), le32_to_cpu(here->xe_hash),
						    &old_ea_inode);
			if (err)
				return err;
		}
		// The new value is secured before the old one is given up, so a failure here leaves the
		// attribute whole.
		if (req->value && req->in_inode) {
			ext4_xattr_inode_charge(inode, req->value_len);
			err = ext4_xattr_inode_find_or_create(handle, inode, req->value, req->value_len, &new_ea_inode);
			if (err) {
				ext4_xattr_inode_uncharge(inode, nullptr, req->value_len);
				goto out;
			}
		}
		if (old_ea_inode) {
			err = ext4_xattr_inode_update_ref(handle, old_ea_inode, -1);
			if (err) {
				// The old value stays in use, so the reference and the charge just taken for the
				// new one are given back.
				if (new_ea_inode) {
					int e2 = ext4_xattr_inode_update_ref(handle, new_ea_inode, -1);
					if (e2)
						__ext4_warn(sb, "ext4_xattr_set_entry", __LINE__,
							    "inode #%lu: dec ref new_ea_inode err=%d", inode->i_ino, e2);
					ext4_xattr_inode_uncharge(inode, new_ea_inode, req->value_len);
				}
				goto out;
			}
			ext4_xattr_inode_uncharge(inode, old_ea_inode, le32_to_cpu(here->xe_value_size));
		}

		// No failure past this point.
		if (old_size) {
			size_t offs = le16_to_cpu(here->xe_value_offs);
			u8 *first_val = (u8 *)s->base + min_offs;
			u8 *val = (u8 *)s->base + offs;
			// Values below the old one slide up over it. With the lowest at 3900 and 8 old bytes
			// at 4000, bytes 3900..3999 move to 3908..4007, and 3900..3907 become free. The ranges
			// overlap, hence memmove.
			memmove(first_val + old_size, first_val, (size_t)(val - first_val));
			memset(first_val, 0, old_size);
			min_offs += old_size;
			for (auto *e = s->first; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
				size_t o = le16_to_cpu(e->xe_value_offs);
				// Only values that lay below the old one have moved. Values in other inodes and
				// empty ones have no bytes here, so their offsets stay.
				if (!e->xe_value_inum && e->xe_value_size && o < offs)
					e->xe_value_offs = cpu_to_le16((u16)(o + old_size));
			}
		}
		if (!req->value) {
			// Removal: the following entries and the end marker move down.
			size_t size = ext4_xattr_entry_len(name_len);
			u8 *next = (u8 *)here + size;
			// The tail includes the end marker, so the list stays terminated after the move. The
			// bytes vacated behind it are cleared.
			size_t tail = (size_t)((u8 *)last + sizeof(u32) - next);
			memmove(here, next, tail);
			memset((u8 *)here + tail, 0, size);
			// `here` is now the following entry or the end marker, so its own hash must not be
			// recomputed.
			goto update_hash_removed;
		}
		if (s->not_found) {
			size_t size = ext4_xattr_entry_len(name_len);
			size_t rest = (size_t)((u8 *)last + sizeof(u32) - (u8 *)here);
			// Moves the rest of the list, end marker included, up by one entry. Inserting at the
			// place the find returned keeps a block sorted.
			memmove((u8 *)here + size, here, rest);
			memset(here, 0, size);
			here->xe_name_index = (u8)req->name_index;
			here->xe_name_len = (u8)name_len;
			memcpy(here->xe_name, req->name, name_len);
		} else {
			// Index and name stay, while the value fields are cleared so that no old inode number
			// or offset outlives the change.
			here->xe_value_inum = 0;
			here->xe_value_offs = 0;
			here->xe_value_size = 0;
		}
		if (new_ea_inode) {
			here->xe_value_inum = cpu_to_le32((u32)new_ea_inode->i_ino);
		} else if (req->value_len) {
			// The new value goes right below the lowest one: with that at 3908, a 5-byte value
			// padded to 8 lands at 3900.
			u8 *val = (u8 *)s->base + min_offs - new_size;
			if (req->value == XATTR_ZERO_VALUE)
				memset(val, 0, new_size);
			else {
				memcpy(val, req->value, req->value_len);
				memset(val + req->value_len, 0, new_size - req->value_len);
			}
			here->xe_value_offs = cpu_to_le16((u16)(min_offs - new_size));
		}
		// The true length is stored, not the padded one, also for a value in an inode of its own.
		here->xe_value_size = cpu_to_le32((u32)req->value_len);
	}

update_hash:
	if (new_ea_inode) {
		// The value's bytes are not in this area, so the hash stored for its inode takes their
		// place as a single word.
		__le32 crc = cpu_to_le32(ext4_xattr_inode_get_hash(new_ea_inode));
		here->xe_hash = cpu_to_le32(ext4_xattr_entry_hash(here->xe_name, here->xe_name_len, &crc, 1));
	} else if (is_block) {
		// The hash covers the padded value, hence `new_size / 4` whole words, and none for an
		// empty value.
		here->xe_hash = cpu_to_le32(ext4_xattr_entry_hash(
			here->xe_name, here->xe_name_len, (const __le32 *)((u8 *)s->base + le16_to_cpu(here->xe_value_offs)),
			new_size / 4));
	} else {
		// In-inode entries carry no hash, so an old one must not remain.
		here->xe_hash = 0;
	}
update_hash_removed:
	// Built from the entry hashes, so it comes after they are final. The block's checksum is not
	// touched here.
	if (is_block)
		ext4_xattr_block_rehash((struct ext4_xattr_block_header *)s->base);
	err = 0;
out:
	// Success passes here too: these drop the references held in memory, not the counts stored for
	// the values.
	if (old_ea_inode)
		iput(old_ea_inode);
	if (new_ea_inode)
		iput(new_ea_inode);
	return err;
}

int ext4_xattr_ibody_store(handle_t *handle, struct inode *inode, struct xattr_request *req,
			   struct xattr_ibody_search *is)
{
	// An inode without room for attributes answers as a full one would, which sends the caller on
	// to the block.
	if (!ext4_xattr_has_ibody(inode) || !is->s.base)
		return -ENOSPC;
	int err = ext4_xattr_set_entry(req, &is->s, handle, inode, false);
	if (err)
		return err;
	// In the inode `base` is the first entry, so the header lies just before it.
	auto *hdr = (struct ext4_xattr_ibody_header *)((u8 *)is->s.base - sizeof(struct ext4_xattr_ibody_header));
	// The magic and the state flag must change together: the flag without the magic would make the
	// next look-up report corruption. Writing out the inode record is left to the caller.
	if (!ext4_xattr_is_last(is->s.first)) {
		hdr->xi_magic = cpu_to_le32(EXT4_XATTR_MAGIC);
		ext4_set_inode_state(inode, EXT4_STATE_IN_INODE_XATTRS);
	} else {
		hdr->xi_magic = 0;
		ext4_clear_inode_state(inode, EXT4_STATE_IN_INODE_XATTRS);
	}
	return 0;
}

// A null value removes the attribute. The in-inode area is tried first, then the block, and last,
// where the volume allows it, an inode for the value. After a move the copy in the other place is
// removed, so that one name has one entry.
int ext4_xattr_store_in_handle(handle_t *handle, struct inode *inode, int name_index, const char *name,
			       const void *value, size_t value_len, int flags)
{
	struct super_block *sb = inode->i_sb;
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct xattr_request req = {name_index, name, value, value_len, false};
	struct xattr_ibody_search is = {};
	struct xattr_block_search bs = {};
	// Preset because both finds return 0 without touching their search when the inode has no such
	// area.
	is.s.not_found = -ENODATA;
	bs.s.not_found = -ENODATA;
	int err;
	bool had_expand_failed;

	if (!name)
		return -EINVAL;
	if (strlen(name) > 255)
		return -ERANGE;
	down_write(&ei->xattr_sem);
	// The mark is held set for the whole change. Its earlier state is kept so that the end can
	// restore it.
	had_expand_failed = ext4_test_inode_state(inode, EXT4_STATE_EXPAND_FAILED);
	ext4_set_inode_state(inode, EXT4_STATE_EXPAND_FAILED);

	// The block may have changed since the caller's estimate, so the need is counted again under
	// the write lock. With too few credits nothing is touched, and `ext4_xattr_set` can start over
	// with a new estimate.
	if (ext4_handle_valid(handle)) {
		struct buffer_head *bh = get_block_checked(inode);
		if (IS_ERR(bh)) {
			err = (int)PTR_ERR(bh);
			goto cleanup;
		}
		int credits = ext4_xattr_count_set_credits(sb, inode, bh, value_len, flags & XATTR_CREATE);
		brelse(bh);
		if (handle->h_buffer_credits < credits) {
			err = -ENOSPC;
			goto cleanup;
		}
	}

	err = ext4_reserve_inode_write(handle, inode, &is.iloc);
	if (err)
		goto cleanup;
	// The record is zeroed before its attribute area is searched, so leftover bytes are not taken
	// for entries. Clearing the state keeps a later set from wiping what this one stores.
	if (ext4_test_inode_state(inode, EXT4_STATE_FRESH)) {
		memset(ext4_raw_inode_of(&is.iloc), 0, (size_t)EXT4_SB(sb)->inode_size);
		ext4_clear_inode_state(inode, EXT4_STATE_FRESH);
	}
	err = ext4_xattr_ibody_find(inode, &req, &is);
	if (err)
		goto cleanup;
	// The block is searched only after a miss in the inode, so after a hit `bs.bh` is still null.
	if (is.s.not_found) {
		err = ext4_xattr_block_find(inode, &req, &bs);
		if (err)
			goto cleanup;
	}
	if (is.s.not_found && bs.s.not_found) {
		// Replacing a missing attribute fails, but removing one succeeds without a change.
		err = -ENODATA;
		if (flags & XATTR_REPLACE)
			goto cleanup;
		err = 0;
		if (!value)
			goto cleanup;
	} else {
		err = -EEXIST;
		if (flags & XATTR_CREATE)
			goto cleanup;
	}

	if (!value) {
		if (!is.s.not_found)
			err = ext4_xattr_ibody_store(handle, inode, &req, &is);
		else
			err = ext4_xattr_block_set(handle, inode, &req, &bs);
	} else {
		// Setting the value already stored ends here with 0: nothing is written and the change
		// time stays.
		if (!is.s.not_found && value_unchanged(&is.s, value, value_len)) {
			err = 0;
			goto cleanup;
		}
		if (is.s.not_found && !bs.s.not_found && value_unchanged(&bs.s, value, value_len)) {
			err = 0;
			goto cleanup;
		}
		// With 4096-byte blocks the limit is 4040: a value of 4037 bytes pads to exactly that and
		// may stay in place, one of 4041 pads to 4044 and gets its own inode.
		if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE) &&
		    ext4_xattr_pad(value_len) > sb->s_blocksize - 56)
			req.in_inode = true;
	retry_inode:
		err = ext4_xattr_ibody_store(handle, inode, &req, &is);
		if (!err && !bs.s.not_found) {
			// The attribute now lives in the inode, so the request becomes a removal for the old
			// entry in the block.
			req.value = nullptr;
			err = ext4_xattr_block_set(handle, inode, &req, &bs);
		} else if (err == -ENOSPC) {
			// The block was skipped when the name was found in the inode, but storing there needs
			// the place to insert at.
			if (ei->i_xattr_block && !bs.bh) {
				err = ext4_xattr_block_find(inode, &req, &bs);
				if (err)
					goto cleanup;
			}
			err = ext4_xattr_block_set(handle, inode, &req, &bs);
			// The failed in-inode store left that area unchanged, so the earlier search still
			// points at the old entry, which is now removed.
			if (!err && !is.s.not_found) {
				req.value = nullptr;
				err = ext4_xattr_ibody_store(handle, inode, &req, &is);
			} else if (err == -ENOSPC && ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE) && value_len &&
				   !req.in_inode) {
				// With the value elsewhere only an entry needs room, so both places are tried once
				// more. `in_inode` is now set, which limits this to one round.
				req.in_inode = true;
				goto retry_inode;
			}
		}
	}
	if (!err) {
		update_super_block(handle, sb);
		inode->i_ctime = current_time(inode);
		err = ext4_mark_iloc_dirty(handle, inode, &is.iloc);
		// The call before has taken over the buffer reference, so it must not be released again
		// below.
		is.iloc.bh = nullptr;
		// On a synchronous inode this makes stopping the handle wait for the commit.
		if (IS_SYNC(inode) && ext4_handle_valid(handle))
			handle->h_sync = 1;
	}
cleanup:
	// Every exit after the lock comes here, also before either buffer was read, which works
	// because `brelse` accepts null.
	brelse(is.iloc.bh);
	brelse(bs.bh);
	// A removal makes room, so growth may be tried again; otherwise the mark is as it was.
	if ((!value && !err) || !had_expand_failed)
		ext4_clear_inode_state(inode, EXT4_STATE_EXPAND_FAILED);
	up_write(&ei->xattr_sem);
	return err;
}

int ext4_xattr_set(struct inode *inode, int name_index, const char *name, const void *value, size_t value_len,
		   int flags)
{
	struct super_block *sb = inode->i_sb;
	int retries = 0, credits, err, err2;
retry:
	// Each try estimates afresh and starts its own handle, because the block may have changed and
	// the forced commit between tries needs the old handle stopped.
	err = ext4_xattr_credits_for_set(inode, value_len, flags & XATTR_CREATE, &credits);
	if (err)
		return err;
	{
		handle_t *handle = ext4_start_handle(sb, __LINE__, EXT4_HT_XATTR, credits, 0);
		if (IS_ERR(handle))
			return (int)PTR_ERR(handle);
		// Memory reclaim must not re-enter the filesystem while the handle is open, as it could
		// wait on the journal that this handle holds up.
		unsigned nofs = memalloc_nofs_save();
		err = ext4_xattr_store_in_handle(handle, inode, name_index, name, value, value_len, flags);
		memalloc_nofs_restore(nofs);
		err2 = ext4_journal_stop(handle);
	}
	if (err == -ENOSPC && ext4_xattr_retry_alloc(sb, &retries))
		goto retry;
	// The store's error comes first, and that of stopping the handle counts only if the store went
	// well.
	return err ? err : err2;
}

} // extern "C"

// ---- the name-prefix handlers ----

namespace {

int plain_get(int index, struct inode *inode, const char *name, void *buffer, size_t size)
{
	return ext4_xattr_lookup(inode, index, name, buffer, size);
}

int user_get(const struct xattr_handler *, struct dentry *, struct inode *inode, const char *name, void *buffer,
	     size_t size)
{
	// Without the mount option reading and setting fail with -EOPNOTSUPP, whereas `user_list` only
	// leaves the names out of a listing.
	if (!(EXT4_SB(inode->i_sb)->mount_opt & EXT4_MOUNT_XATTR_USER))
		return -EOPNOTSUPP;
	return plain_get(EXT4_XATTR_INDEX_USER, inode, name, buffer, size);
}
int user_set(const struct xattr_handler *, struct dentry *, struct inode *inode, const char *name,
	     const void *value, size_t size, int flags)
{
	if (!(EXT4_SB(inode->i_sb)->mount_opt & EXT4_MOUNT_XATTR_USER))
		return -EOPNOTSUPP;
	return ext4_xattr_set(inode, EXT4_XATTR_INDEX_USER, name, value, size, flags);
}
bool user_list(struct dentry *dentry)
{
	return EXT4_SB(dentry->d_sb)->mount_opt & EXT4_MOUNT_XATTR_USER;
}

int trusted_get(const struct xattr_handler *, struct dentry *, struct inode *inode, const char *name, void *buffer,
		size_t size)
{
	return plain_get(EXT4_XATTR_INDEX_TRUSTED, inode, name, buffer, size);
}
int trusted_set(const struct xattr_handler *, struct dentry *, struct inode *inode, const char *name,
		const void *value, size_t size, int flags)
{
	return ext4_xattr_set(inode, EXT4_XATTR_INDEX_TRUSTED, name, value, size, flags);
}
// For callers without CAP_SYS_ADMIN the names are skipped in a listing, with no error.
bool trusted_list(struct dentry *) { return capable(CAP_SYS_ADMIN); }

int security_get(const struct xattr_handler *, struct dentry *, struct inode *inode, const char *name,
		 void *buffer, size_t size)
{
	return plain_get(EXT4_XATTR_INDEX_SECURITY, inode, name, buffer, size);
}
int security_set(const struct xattr_handler *, struct dentry *, struct inode *inode, const char *name,
		 const void *value, size_t size, int flags)
{
	return ext4_xattr_set(inode, EXT4_XATTR_INDEX_SECURITY, name, value, size, flags);
}

// Entries on disk hold only the index and the rest of the name. The prefix given here is put back
// in front when names are listed.
constinit const struct xattr_handler user_handler = {
	.name = nullptr, .prefix = XATTR_USER_PREFIX, .flags = 0, .list = user_list, .get = user_get, .set = user_set};
constinit const struct xattr_handler trusted_handler = {.name = nullptr,
							.prefix = XATTR_TRUSTED_PREFIX,
							.flags = 0,
							.list = trusted_list,
							.get = trusted_get,
							.set = trusted_set};
// With no `list` function these names are shown to every caller.
constinit const struct xattr_handler security_handler = {.name = nullptr,
							 .prefix = XATTR_SECURITY_PREFIX,
							 .flags = 0,
							 .list = nullptr,
							 .get = security_get,
							 .set = security_set};

// The handler of a stored index, when it lists the name for this caller.
bool handler_lists(int index, struct dentry *dentry, const struct xattr_handler **out)
{
	// `*out` is set only when the result is true. An unknown index is not an error: the listing
	// just passes over its entry.
	const struct xattr_handler *h;
	switch (index) {
	case EXT4_XATTR_INDEX_USER: h = &user_handler; break;
	case EXT4_XATTR_INDEX_POSIX_ACL_ACCESS: h = &posix_acl_access_xattr_handler; break;
	case EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT: h = &posix_acl_default_xattr_handler; break;
	case EXT4_XATTR_INDEX_TRUSTED: h = &trusted_handler; break;
	case EXT4_XATTR_INDEX_SECURITY: h = &security_handler; break;
	default: return false;
	}
	if (h->list && !h->list(dentry))
		return false;
	*out = h;
	return true;
}

} // namespace

extern "C" {
// The VFS picks the handler by the name's prefix and stops at the null entry, which must stay
// last.
const struct xattr_handler *const ext4_xattr_handlers[] = {
	&user_handler, &trusted_handler, &posix_acl_access_xattr_handler, &posix_acl_default_xattr_handler,
	&security_handler, nullptr};
}
