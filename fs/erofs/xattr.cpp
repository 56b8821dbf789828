// Extended attributes of EROFS inodes: an inline area after the on-disk inode (a header,
// the ids of shared entries, then inline entries) and a shared area of entries several
// inodes name by id. Entries may cross metadata blocks, so every walk reads them in slices
// that end at block boundaries.
#include "internal.h"

#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/posix_acl.h>
#include <ombri/posix_acl_xattr.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/user_namespace.h>
#include <ombri/wait_bit.h>
#include <ombri/xattr.h>

// Looks up and lists the attributes of an inode on request. The entry points at the end first call
// init_inode_xattrs, which caches the shared ids in the inode under a bit lock, then search the
// inline entries and, where needed, the shared ones. Both searches feed a block iterator to
// xattr_foreach, which parses one entry and hands its parts to a table of callbacks, one table for
// get and one for list. The callbacks recover their own state from the embedded iterator, and
// -ENOATTR from a get callback means "try the next entry".
#define ENOATTR ENODATA

namespace {

// A cursor over metadata blocks. It owns one reference on `page` while that is set, and `kaddr`
// and `blkaddr` describe that page only. `ofs` may run past the block's end after a skip;
// xattr_iter_fixup must bring it back before the next read.
struct xattr_iter {
	struct super_block *sb;
	struct page *page;
	const u8 *kaddr;
	erofs_blk_t blkaddr;
	unsigned int ofs;
};

void xattr_iter_end(struct xattr_iter *it)
{
	// Clearing the pointer makes a second call harmless and tells xattr_iter_load that `blkaddr`
	// no longer describes a held block.
	if (it->page) {
		put_page(it->page);
		it->page = nullptr;
	}
}

// Reads the block `blkaddr` unless the iterator holds it already.
int xattr_iter_load(struct xattr_iter *it, erofs_blk_t blkaddr)
{
	if (it->page && it->blkaddr == blkaddr)
		return 0;
	// The old page goes before the read, so after a failed load the iterator holds nothing and a
	// caller may return without ending it.
	xattr_iter_end(it);
	struct page *page = erofs_read_meta_block(it->sb, blkaddr);
	if (IS_ERR(page))
		return (int)PTR_ERR(page);
	// The reference alone keeps the page here; the walk only reads it and needs no page lock.
	unlock_page(page);
	it->page = page;
	it->kaddr = (const u8 *)page_address(page);
	it->blkaddr = blkaddr;
	return 0;
}

// Steps to the next block once the offset has reached the end of this one.
int xattr_iter_fixup(struct xattr_iter *it)
{
	if (it->ofs < EROFS_BLKSIZ)
		return 0;
	// A skipped value can span several blocks, so the step is computed rather than fixed at one.
	// With 4096-byte blocks, offset 9000 in block 7 becomes offset 808 in block 9.
	erofs_blk_t next = it->blkaddr + erofs_blknr(it->ofs);
	it->ofs = erofs_blkoff(it->ofs);
	return xattr_iter_load(it, next);
}

// Returns 0 once the shared ids are cached in the inode. The inited bit is set on success alone,
// so after a failure, or for an inode with no area, the next call goes through the checks again.
// Callers must see 0 before they use the shared count or ids.
int init_inode_xattrs(struct inode *inode)
{
	struct erofs_inode *const vi = EROFS_I(inode);
	struct super_block *sb = inode->i_sb;
	struct erofs_mount_info *mi = EROFS_SB(sb);
	int ret = 0;

	if (test_bit(EROFS_I_EA_INITED_BIT, &vi->flags)) {
		// Pairs with the barrier before set_bit below: a reader that sees the bit must also see
		// the count and the array published before it.
		smp_mb();
		return 0;
	}
	if (wait_on_bit_lock(&vi->flags, EROFS_I_BL_XATTR_BIT, TASK_KILLABLE))
		return -ERESTARTSYS;
	// Another task may have finished the job while this one waited for the lock; loading again
	// would replace its array. `ret` is still 0 here.
	if (test_bit(EROFS_I_EA_INITED_BIT, &vi->flags))
		goto out_unlock;

	// No area, or one too small for its header: nothing this inode can answer.
	if (vi->xattr_isize == 0) {
		ret = -ENOATTR;
		goto out_unlock;
	} else if (vi->xattr_isize < sizeof(struct erofs_xattr_ibody_header)) {
		erofs_report_error(sb, "init_inode_xattrs", "bogus xattr ibody @ nid %llu\n",
				   (unsigned long long)vi->nid);
		ret = -EFSCORRUPTED;
		goto out_unlock;
	} else if (vi->xattr_isize == sizeof(struct erofs_xattr_ibody_header)) {
		erofs_report_error(sb, "init_inode_xattrs", "xattr_isize %d of nid %llu is not supported yet\n",
				   vi->xattr_isize, (unsigned long long)vi->nid);
		ret = -EOPNOTSUPP;
		goto out_unlock;
	}
	{
		struct xattr_iter it = {};
		it.sb = sb;
		erofs_off_t at = iloc(mi, vi->nid) + vi->inode_isize;
		it.ofs = erofs_blkoff(at);
		ret = xattr_iter_load(&it, erofs_blknr(at));
		if (ret)
			goto out_unlock;
		const struct erofs_xattr_ibody_header *ih = (const struct erofs_xattr_ibody_header *)(it.kaddr + it.ofs);
		unsigned int shared = ih->h_shared_count;
		// The ids must lie inside the area, or they would be read from what follows it.
		if (vi->xattr_isize < sizeof(*ih) + shared * sizeof(u32)) {
			erofs_report_error(sb, "init_inode_xattrs", "bogus xattr ibody @ nid %llu\n",
					   (unsigned long long)vi->nid);
			xattr_iter_end(&it);
			ret = -EFSCORRUPTED;
			goto out_unlock;
		}
		// Stays null when there are no shared ids; the loops over them are bounded by the count
		// and then never touch it.
		u32 *ids = nullptr;
		if (shared) {
			ids = (u32 *)kmalloc_array(shared, sizeof(u32), GFP_KERNEL);
			if (!ids) {
				xattr_iter_end(&it);
				ret = -ENOMEM;
				goto out_unlock;
			}
		}
		it.ofs += sizeof(*ih);
		for (unsigned int i = 0; i < shared; i++) {
			// Done before each read, because the previous step may have left the offset exactly at
			// the block's end, with the next id at the start of the following block.
			ret = xattr_iter_fixup(&it);
			if (ret) {
				kfree(ids);
				xattr_iter_end(&it);
				goto out_unlock;
			}
			ids[i] = le32_to_cpu(*(const __le32 *)(it.kaddr + it.ofs));
			it.ofs += sizeof(u32);
		}
		xattr_iter_end(&it);
		// Published only after every id was read, so a failed read leaves the inode's fields
		// untouched. From here the array belongs to the inode.
		vi->xattr_shared_count = shared;
		vi->xattr_shared_xattrs = ids;
		smp_mb__before_atomic();
		set_bit(EROFS_I_EA_INITED_BIT, &vi->flags);
	}
out_unlock:
	// Ordered after what the holder published, before the waiters look.
	smp_mb__before_atomic();
	clear_bit(EROFS_I_BL_XATTR_BIT, &vi->flags);
	// The cleared bit must be visible before wake_up_bit looks for sleepers, or a task just going
	// to sleep could be missed and wait on.
	smp_mb__after_atomic();
	wake_up_bit(&vi->flags, EROFS_I_BL_XATTR_BIT);
	return ret;
}

// What a walk does with one entry. A positive result skips the rest of the entry, a
// negative one ends the walk.
struct xattr_iter_handlers {
	// Called with the offset already past the entry's header, before any of the name is read.
	int (*entry)(struct xattr_iter *it, const struct erofs_xattr_entry *entry);
	// Called once per slice of the name; `processed` counts the bytes handed over in earlier
	// slices.
	int (*name)(struct xattr_iter *it, unsigned int processed, const char *buf, unsigned int len);
	// Called once, after the whole name was accepted and before the first value slice.
	int (*alloc_buffer)(struct xattr_iter *it, unsigned int value_sz);
	void (*value)(struct xattr_iter *it, unsigned int processed, const char *buf, unsigned int len);
};

// Handles one entry and leaves the offset at the next one, also when a callback skips or rejects
// it. `tlimit` holds the bytes left in the inline area; it is null for shared entries, which have
// no such bound here. Returns 0 for an entry handled or skipped, otherwise the negative error.
int xattr_foreach(struct xattr_iter *it, const struct xattr_iter_handlers *op, unsigned int *tlimit)
{
	int err = xattr_iter_fixup(it);
	if (err)
		return err;
	// Entries are 4-aligned and their header is 4 bytes: it never crosses a block.
	struct erofs_xattr_entry entry;
	memcpy(&entry, it->kaddr + it->ofs, sizeof(entry));
	if (tlimit) {
		// The entry is charged in full before a callback sees it. The comparison comes first
		// because the unsigned subtraction would otherwise wrap and the caller's loop would run on
		// past the area.
		unsigned int entry_sz = erofs_xattr_entry_size(&entry);
		if (*tlimit < entry_sz)
			return -EFSCORRUPTED;
		*tlimit -= entry_sz;
	}
	it->ofs += sizeof(entry);
	unsigned int value_sz = le16_to_cpu(entry.e_value_size);
	unsigned int processed = 0;

	err = op->entry(it, &entry);
	if (err) {
		// The offset may now lie beyond the block; the next call's fixup settles that. Offset 4088
		// with a 6-byte name and a 10-byte value gives 4104, which is offset 8 of the next
		// 4096-byte block.
		it->ofs += entry.e_name_len + value_sz;
		goto out;
	}
	while (processed < entry.e_name_len) {
		err = xattr_iter_fixup(it);
		if (err)
			goto out;
		// A 10-byte name at offset 4092 of a 4096-byte block arrives as 4 bytes, then as 6 from
		// the next block with `processed` at 4.
		unsigned int slice = min_t(unsigned int, EROFS_BLKSIZ - it->ofs, entry.e_name_len - processed);
		err = op->name(it, processed, (const char *)it->kaddr + it->ofs, slice);
		if (err) {
			// The offset still stands at the start of the refused slice, so that slice counts as
			// unread and is skipped with the rest.
			it->ofs += entry.e_name_len - processed + value_sz;
			goto out;
		}
		it->ofs += slice;
		processed += slice;
	}
	// Called for an empty value too: a list ends each name here.
	err = op->alloc_buffer(it, value_sz);
	if (err) {
		it->ofs += value_sz;
		goto out;
	}
	processed = 0;
	while (processed < value_sz) {
		err = xattr_iter_fixup(it);
		if (err)
			goto out;
		unsigned int slice = min_t(unsigned int, EROFS_BLKSIZ - it->ofs, value_sz - processed);
		op->value(it, processed, (const char *)it->kaddr + it->ofs, slice);
		it->ofs += slice;
		processed += slice;
	}
out:
	it->ofs = EROFS_XATTR_ALIGN(it->ofs);
	// A positive result only meant "skip the rest", so callers see it as success. The size query
	// of a get relies on this.
	return err < 0 ? err : 0;
}

// Positions the iterator at the first inline entry; the bytes the entries may take.
int inline_xattr_iter_begin(struct xattr_iter *it, struct inode *inode)
{
	// Needs init_inode_xattrs to have succeeded, since the header's size depends on the cached
	// shared count.
	struct erofs_inode *const vi = EROFS_I(inode);
	struct erofs_mount_info *mi = EROFS_SB(inode->i_sb);
	unsigned int header_sz = sizeof(struct erofs_xattr_ibody_header) + sizeof(u32) * vi->xattr_shared_count;
	// Equality means that no room is left after the ids. Returning here keeps the result below
	// above zero and the subtraction from wrapping. With a 12-byte header, 2 ids and an area of 40
	// bytes, 20 bytes remain for entries.
	if (header_sz >= vi->xattr_isize)
		return -ENOATTR;
	unsigned int inline_xattr_ofs = vi->inode_isize + header_sz;
	erofs_off_t at = iloc(mi, vi->nid) + inline_xattr_ofs;
	it->ofs = erofs_blkoff(at);
	int err = xattr_iter_load(it, erofs_blknr(at));
	if (err)
		return err;
	return (int)(vi->xattr_isize - header_sz);
}

// The block and offset of shared entry `id`.
void shared_xattr_pos(struct erofs_mount_info *mi, u32 id, erofs_blk_t *blkaddr, unsigned int *ofs)
{
	// Ids count 4-byte units from the start of the shared area. With 4096-byte blocks, id 1500 is
	// byte 6000: the area's second block, offset 1904.
	erofs_off_t at = blknr_to_addr(mi->xattr_blkaddr) + (erofs_off_t)id * sizeof(u32);
	*blkaddr = erofs_blknr(at);
	*ofs = erofs_blkoff(at);
}

// State of one lookup. `buffer_size` is the caller's capacity until an entry matches, then the
// length of its value. A null `buffer` asks for the length alone.
struct getxattr_iter {
	struct xattr_iter it;
	char *buffer;
	size_t buffer_size;
	int index;
	const char *name;
	unsigned int len;
};

int xattr_entrymatch(struct xattr_iter *_it, const struct erofs_xattr_entry *entry)
{
	struct getxattr_iter *it = container_of(_it, struct getxattr_iter, it);
	// Comparing the length here means that the name slices which follow add up to exactly `len`
	// bytes, so xattr_namematch stays within the wanted name.
	return (it->index != entry->e_name_index || it->len != entry->e_name_len) ? -ENOATTR : 0;
}

int xattr_namematch(struct xattr_iter *_it, unsigned int processed, const char *buf, unsigned int len)
{
	struct getxattr_iter *it = container_of(_it, struct getxattr_iter, it);
	return memcmp(buf, it->name + processed, len) ? -ENOATTR : 0;
}

int xattr_checkbuffer(struct xattr_iter *_it, unsigned int value_sz)
{
	struct getxattr_iter *it = container_of(_it, struct getxattr_iter, it);
	int err = it->buffer_size < value_sz ? -ERANGE : 0;
	// Overwrites the capacity even when the value does not fit. That is sound because this runs
	// only after a full match, and neither result, success or -ERANGE, sends the search on to
	// another entry.
	it->buffer_size = value_sz;
	// For a size query the 1 skips the value and cancels the -ERANGE that a zero capacity would
	// give; the walk then reports success.
	return !it->buffer ? 1 : err;
}

void xattr_copyvalue(struct xattr_iter *_it, unsigned int processed, const char *buf, unsigned int len)
{
	struct getxattr_iter *it = container_of(_it, struct getxattr_iter, it);
	// The whole value was checked against the capacity in xattr_checkbuffer, so the slices need no
	// check of their own.
	memcpy(it->buffer + processed, buf, len);
}

const struct xattr_iter_handlers find_xattr_handlers = {
	.entry = xattr_entrymatch,
	.name = xattr_namematch,
	.alloc_buffer = xattr_checkbuffer,
	.value = xattr_copyvalue,
};

int inline_getxattr(struct inode *inode, struct getxattr_iter *it)
{
	int remaining = inline_xattr_iter_begin(&it->it, inode);
	if (remaining < 0)
		return remaining;
	unsigned int left = (unsigned int)remaining;
	int ret = -ENOATTR;
	while (left) {
		ret = xattr_foreach(&it->it, &find_xattr_handlers, &left);
		// Success and real errors both stop the search; only a mismatch moves on. If the bytes run
		// out first, the last -ENOATTR is what the caller gets.
		if (ret != -ENOATTR)
			break;
	}
	xattr_iter_end(&it->it);
	// On a match this is the value's length, so an empty value returns 0.
	return ret ? ret : (int)it->buffer_size;
}

int shared_getxattr(struct inode *inode, struct getxattr_iter *it)
{
	struct erofs_inode *const vi = EROFS_I(inode);
	struct erofs_mount_info *mi = EROFS_SB(inode->i_sb);
	// The answer for an inode with no shared ids, whose loop never runs.
	int ret = -ENOATTR;
	for (unsigned int i = 0; i < vi->xattr_shared_count; ++i) {
		erofs_blk_t blkaddr;
		shared_xattr_pos(mi, vi->xattr_shared_xattrs[i], &blkaddr, &it->it.ofs);
		// Each id sets block and offset afresh, so where the previous walk stopped does not
		// matter. A neighbour in the block already held costs no new read.
		ret = xattr_iter_load(&it->it, blkaddr);
		if (ret)
			break;
		ret = xattr_foreach(&it->it, &find_xattr_handlers, nullptr);
		if (ret != -ENOATTR)
			break;
	}
	xattr_iter_end(&it->it);
	return ret ? ret : (int)it->buffer_size;
}

bool erofs_xattr_user_list(struct dentry *dentry)
{
	return erofs_opt_test(EROFS_SB(dentry->d_sb), EROFS_MOUNT_XATTR_USER);
}

bool erofs_xattr_trusted_list(struct dentry *dentry)
{
	(void)dentry;
	// Affects listing only: without the capability, xattr_entrylist leaves these names out.
	return capable(CAP_SYS_ADMIN);
}

int erofs_xattr_generic_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			    const char *name, void *buffer, size_t size)
{
	(void)dentry;
	struct erofs_mount_info *const mi = EROFS_SB(inode->i_sb);
	// Each handler below carries its on-disk name index in `flags`, so one function serves all
	// three.
	switch (handler->flags) {
	case EROFS_XATTR_INDEX_USER:
		if (!erofs_opt_test(mi, EROFS_MOUNT_XATTR_USER))
			return -EOPNOTSUPP;
		break;
	case EROFS_XATTR_INDEX_TRUSTED:
	case EROFS_XATTR_INDEX_SECURITY:
		break;
	default:
		return -EINVAL;
	}
	return erofs_getxattr(inode, handler->flags, name, buffer, size);
}

const struct xattr_handler erofs_xattr_user_handler = {
	.prefix = XATTR_USER_PREFIX,
	.flags = EROFS_XATTR_INDEX_USER,
	.list = erofs_xattr_user_list,
	.get = erofs_xattr_generic_get,
};

const struct xattr_handler erofs_xattr_trusted_handler = {
	.prefix = XATTR_TRUSTED_PREFIX,
	.flags = EROFS_XATTR_INDEX_TRUSTED,
	.list = erofs_xattr_trusted_list,
	.get = erofs_xattr_generic_get,
};

// Has no `list` callback, which xattr_entrylist takes as "always listed".
const struct xattr_handler erofs_xattr_security_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.flags = EROFS_XATTR_INDEX_SECURITY,
	.get = erofs_xattr_generic_get,
};

// The handler of an on-disk name index, or null for the indexes no handler serves.
const struct xattr_handler *erofs_xattr_handler(unsigned int index)
{
	switch (index) {
	case EROFS_XATTR_INDEX_USER:
		return &erofs_xattr_user_handler;
	case EROFS_XATTR_INDEX_POSIX_ACL_ACCESS:
		return &posix_acl_access_xattr_handler;
	case EROFS_XATTR_INDEX_POSIX_ACL_DEFAULT:
		return &posix_acl_default_xattr_handler;
	case EROFS_XATTR_INDEX_TRUSTED:
		return &erofs_xattr_trusted_handler;
	case EROFS_XATTR_INDEX_SECURITY:
		return &erofs_xattr_security_handler;
	default:
		return nullptr;
	}
}

// State of one listing. `buffer_ofs` counts the bytes written or, with a null `buffer`, the bytes
// that would be; it carries over from the inline entries to the shared ones.
struct listxattr_iter {
	struct xattr_iter it;
	struct dentry *dentry;
	char *buffer;
	size_t buffer_size;
	size_t buffer_ofs;
};

int xattr_entrylist(struct xattr_iter *_it, const struct erofs_xattr_entry *entry)
{
	struct listxattr_iter *it = container_of(_it, struct listxattr_iter, it);
	const struct xattr_handler *h = erofs_xattr_handler(entry->e_name_index);
	// The positive result drops the entry silently and lets the listing go on.
	if (!h || (h->list && !h->list(it->dentry)))
		return 1;
	const char *prefix = xattr_prefix(h);
	size_t prefix_len = strlen(prefix);
	if (!it->buffer) {
		// A name "foo" with prefix "user." counts 5 + 3 + 1 = 9 bytes, the last for its
		// terminator. Returning 1 keeps the later callbacks from running without a buffer.
		it->buffer_ofs += prefix_len + entry->e_name_len + 1;
		return 1;
	}
	// Reserves prefix, name and terminator together, so xattr_namelist and xattr_skipvalue can
	// write without checking again.
	if (it->buffer_ofs + prefix_len + entry->e_name_len + 1 > it->buffer_size)
		return -ERANGE;
	memcpy(it->buffer + it->buffer_ofs, prefix, prefix_len);
	it->buffer_ofs += prefix_len;
	return 0;
}

int xattr_namelist(struct xattr_iter *_it, unsigned int processed, const char *buf, unsigned int len)
{
	(void)processed;
	struct listxattr_iter *it = container_of(_it, struct listxattr_iter, it);
	memcpy(it->buffer + it->buffer_ofs, buf, len);
	it->buffer_ofs += len;
	return 0;
}

int xattr_skipvalue(struct xattr_iter *_it, unsigned int value_sz)
{
	(void)value_sz;
	struct listxattr_iter *it = container_of(_it, struct listxattr_iter, it);
	it->buffer[it->buffer_ofs++] = '\0';
	// Ends the entry here whatever the value's size, so the value callback of this table is never
	// reached.
	return 1;
}

void xattr_novalue(struct xattr_iter *, unsigned int, const char *, unsigned int) {}

const struct xattr_iter_handlers list_xattr_handlers = {
	.entry = xattr_entrylist,
	.name = xattr_namelist,
	.alloc_buffer = xattr_skipvalue,
	.value = xattr_novalue,
};

// Returns 0 on success, not a length; the result accumulates in `buffer_ofs`.
int inline_listxattr(struct listxattr_iter *it)
{
	int remaining = inline_xattr_iter_begin(&it->it, d_inode(it->dentry));
	if (remaining < 0)
		return remaining;
	unsigned int left = (unsigned int)remaining;
	int ret = 0;
	while (left) {
		ret = xattr_foreach(&it->it, &list_xattr_handlers, &left);
		if (ret)
			break;
	}
	xattr_iter_end(&it->it);
	return ret;
}

int shared_listxattr(struct listxattr_iter *it)
{
	struct inode *const inode = d_inode(it->dentry);
	struct erofs_inode *const vi = EROFS_I(inode);
	struct erofs_mount_info *mi = EROFS_SB(inode->i_sb);
	int ret = 0;
	for (unsigned int i = 0; i < vi->xattr_shared_count; ++i) {
		erofs_blk_t blkaddr;
		shared_xattr_pos(mi, vi->xattr_shared_xattrs[i], &blkaddr, &it->it.ofs);
		ret = xattr_iter_load(&it->it, blkaddr);
		if (ret)
			break;
		ret = xattr_foreach(&it->it, &list_xattr_handlers, nullptr);
		if (ret)
			break;
	}
	xattr_iter_end(&it->it);
	return ret;
}

} // namespace

extern "C" {

// Returns the value's length or a negative error; with a null buffer, the length without copying.
// Inline entries win over shared ones of the same name.
int erofs_getxattr(struct inode *inode, int index, const char *name, void *buffer, size_t buffer_size)
{
	if (!name)
		return -EINVAL;
	int ret = init_inode_xattrs(inode);
	if (ret)
		return ret;
	struct getxattr_iter it = {};
	it.index = index;
	size_t len = strlen(name);
	// Checked before the length is narrowed to 32 bits for the comparison with on-disk lengths.
	if (len > EROFS_NAME_LEN)
		return -ERANGE;
	it.len = (unsigned int)len;
	it.name = name;
	it.buffer = (char *)buffer;
	it.buffer_size = buffer_size;
	it.it.sb = inode->i_sb;
	ret = inline_getxattr(inode, &it);
	// Any other error ends the lookup. After -ENOATTR from the search, `buffer_size` still holds
	// the caller's capacity, as no entry matched.
	if (ret == -ENOATTR)
		ret = shared_getxattr(inode, &it);
	return ret;
}

ssize_t erofs_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	int ret = init_inode_xattrs(d_inode(dentry));
	// An inode without attributes is an empty list, not an error.
	if (ret == -ENOATTR)
		return 0;
	if (ret)
		return ret;
	struct listxattr_iter it = {};
	it.it.sb = dentry->d_sb;
	it.dentry = dentry;
	it.buffer = buffer;
	it.buffer_size = buffer_size;
	ret = inline_listxattr(&it);
	// Here -ENOATTR means that the area holds nothing but the header and ids, so the shared
	// entries still have to be listed.
	if (ret < 0 && ret != -ENOATTR)
		return ret;
	ret = shared_listxattr(&it);
	if (ret < 0 && ret != -ENOATTR)
		return ret;
	return (ssize_t)it.buffer_ofs;
}

struct posix_acl *erofs_get_acl(struct inode *inode, int type)
{
	int prefix;
	switch (type) {
	case ACL_TYPE_ACCESS:
		prefix = EROFS_XATTR_INDEX_POSIX_ACL_ACCESS;
		break;
	case ACL_TYPE_DEFAULT:
		prefix = EROFS_XATTR_INDEX_POSIX_ACL_DEFAULT;
		break;
	default:
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	}
	char *value = nullptr;
	// First asks for the length, then reads into a buffer of that size. The second result replaces
	// `rc`, so a failure there reaches the error branches below.
	int rc = erofs_getxattr(inode, prefix, "", nullptr, 0);
	if (rc > 0) {
		value = (char *)kmalloc((size_t)rc, GFP_KERNEL);
		if (!value)
			return (struct posix_acl *)ERR_PTR(-ENOMEM);
		rc = erofs_getxattr(inode, prefix, "", value, (size_t)rc);
	}
	struct posix_acl *acl;
	if (rc == -ENOATTR)
		acl = nullptr;
	else if (rc < 0)
		acl = (struct posix_acl *)ERR_PTR(rc);
	else
		acl = posix_acl_from_xattr(&init_user_ns, value, (size_t)rc);
	// Still null when nothing was allocated, which kfree accepts.
	kfree(value);
	return acl;
}

// The null at the end is how the VFS finds the end of the table.
const struct xattr_handler *erofs_xattr_handlers[] = {
	&erofs_xattr_user_handler,	  &posix_acl_access_xattr_handler, &posix_acl_default_xattr_handler,
	&erofs_xattr_trusted_handler, &erofs_xattr_security_handler,   nullptr,
};

} // extern "C"
