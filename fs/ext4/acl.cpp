// POSIX ACLs of ext4 inodes, kept as the values of attribute indexes 2 (access) and 3
// (default) in a compact form of their own: a version word, then four-byte entries for
// the owner, group, mask and other, and eight-byte ones for named users and groups. Also the
// labels the security modules give a new inode.
#include "xattr.h"

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/posix_acl.h>
#include <ombri/sched/mm.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/user_namespace.h>
#include <ombri/timekeeping.h>

// Converts ACLs between their memory and disk forms and carries them to and from the inode's
// attributes. Reading runs from ext4_acl_get to ext4_acl_decode; writing runs from ext4_set_acl or
// ext4_acl_init_new through ext4_acl_store, which encodes, stores and then refreshes the cached
// ACL. ext4_set_acl opens a journal handle of its own, while the functions for a new inode work
// inside the caller's. The size arithmetic rests on one rule: up to four entries are all short,
// and beyond four exactly four are.
#define EXT4_ACL_VERSION 1

namespace {

struct ext4_acl_header {
	__le32 acl_version;
};
struct ext4_acl_entry_short {
	__le16 ae_tag;
	__le16 ae_perm;
};
// Shares its first two fields with the short form, so a tag can be read before the entry's length
// is known.
struct ext4_acl_entry {
	__le16 ae_tag;
	__le16 ae_perm;
	__le32 ae_id;
};
static_assert(sizeof(ext4_acl_header) == 4 && sizeof(ext4_acl_entry_short) == 4 && sizeof(ext4_acl_entry) == 8);

int index_of(int type)
{
	switch (type) {
	case ACL_TYPE_ACCESS: return EXT4_XATTR_INDEX_POSIX_ACL_ACCESS;
	case ACL_TYPE_DEFAULT: return EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT;
	default: return -1;
	}
}

int store_initial(struct inode *inode, const struct xattr *array, void *fs_info)
{
	auto *handle = (handle_t *)fs_info;
	// The array ends at an entry with a null name.
	for (const struct xattr *x = array; x->name; x++) {
		int err = ext4_xattr_store_in_handle(handle, inode, EXT4_XATTR_INDEX_SECURITY, x->name, x->value,
						     x->value_len, XATTR_CREATE);
		if (err < 0)
			return err;
	}
	return 0;
}

} // namespace

extern "C" {

// Three entries take 4 + 3 * 4 = 16 bytes and five take 4 + 4 * 4 + 8 = 28. A named entry requires
// a mask, which with owner, group and other makes the four short ones.
size_t ext4_acl_disk_size(int count)
{
	if (count <= 4)
		return sizeof(ext4_acl_header) + (size_t)count * sizeof(ext4_acl_entry_short);
	return sizeof(ext4_acl_header) + 4 * sizeof(ext4_acl_entry_short) + (size_t)(count - 4) * sizeof(ext4_acl_entry);
}

// Inverse of ext4_acl_disk_size, with -1 for a size that no count gives. 28 leaves 24 after the
// header and 8 after four short entries, so 5; 24 leaves only 4 there, no whole long entry, so -1.
// A bare header counts 0.
int ext4_acl_disk_count(size_t size)
{
	if (size < sizeof(ext4_acl_header))
		return -1;
	size -= sizeof(ext4_acl_header);
	size_t s = size;
	if (s < 4 * sizeof(ext4_acl_entry_short)) {
		if (s % sizeof(ext4_acl_entry_short))
			return -1;
		return (int)(s / sizeof(ext4_acl_entry_short));
	}
	s -= 4 * sizeof(ext4_acl_entry_short);
	if (s % sizeof(ext4_acl_entry))
		return -1;
	return (int)(s / sizeof(ext4_acl_entry) + 4);
}

// Null means no ACL, for a missing value or a header alone; a malformed value gives -EINVAL. The
// caller owns the ACL returned.
struct posix_acl *ext4_acl_decode(const void *value, size_t size)
{
	if (!value)
		return nullptr;
	if (size < sizeof(ext4_acl_header) ||
	    le32_to_cpu(((const ext4_acl_header *)value)->acl_version) != EXT4_ACL_VERSION)
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	int count = ext4_acl_disk_count(size);
	if (count < 0)
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	if (count == 0)
		return nullptr;
	// GFP_NOFS keeps memory reclaim from calling back into the file system.
	struct posix_acl *acl = posix_acl_alloc(count, GFP_NOFS);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	const u8 *p = (const u8 *)value + sizeof(ext4_acl_header), *end = (const u8 *)value + size;
	for (int n = 0; n < count; n++) {
		if (p + sizeof(ext4_acl_entry_short) > end)
			goto fail;
		auto *e = (const ext4_acl_entry *)p;
		acl->a_entries[n].e_tag = (short)le16_to_cpu(e->ae_tag);
		acl->a_entries[n].e_perm = le16_to_cpu(e->ae_perm);
		switch (acl->a_entries[n].e_tag) {
		case ACL_USER_OBJ:
		case ACL_GROUP_OBJ:
		case ACL_MASK:
		case ACL_OTHER: p += sizeof(ext4_acl_entry_short); break;
		case ACL_USER:
			// The whole long entry must fit before ae_id is read; e still points at its start.
			p += sizeof(ext4_acl_entry);
			if (p > end)
				goto fail;
			acl->a_entries[n].e_uid = make_kuid(&init_user_ns, le32_to_cpu(e->ae_id));
			break;
		case ACL_GROUP:
			p += sizeof(ext4_acl_entry);
			if (p > end)
				goto fail;
			acl->a_entries[n].e_gid = make_kgid(&init_user_ns, le32_to_cpu(e->ae_id));
			break;
		default: goto fail;
		}
	}
	// The count came from the size alone, so the tags must agree with it: 28 bytes mean five
	// entries, but five short ones end at 24 and are refused.
	if (p != end)
		goto fail;
	return acl;
fail:
	posix_acl_release(acl);
	return (struct posix_acl *)ERR_PTR(-EINVAL);
}

// Allocates eight bytes for every entry, enough for any mix, but reports the size by count: three
// short entries allocate 28 bytes and report 16. The caller frees the buffer with kfree.
void *ext4_acl_encode(const struct posix_acl *acl, size_t *size)
{
	u8 *buf = (u8 *)kmalloc(sizeof(ext4_acl_header) + acl->a_count * sizeof(ext4_acl_entry), GFP_NOFS);
	if (!buf)
		return ERR_PTR(-ENOMEM);
	((ext4_acl_header *)buf)->acl_version = cpu_to_le32(EXT4_ACL_VERSION);
	u8 *p = buf + sizeof(ext4_acl_header);
	for (unsigned n = 0; n < acl->a_count; n++) {
		const struct posix_acl_entry *pe = &acl->a_entries[n];
		auto *e = (ext4_acl_entry *)p;
		e->ae_tag = cpu_to_le16((u16)pe->e_tag);
		e->ae_perm = cpu_to_le16(pe->e_perm);
		switch (pe->e_tag) {
		case ACL_USER:
			e->ae_id = cpu_to_le32(from_kuid(&init_user_ns, pe->e_uid));
			p += sizeof(ext4_acl_entry);
			break;
		case ACL_GROUP:
			e->ae_id = cpu_to_le32(from_kgid(&init_user_ns, pe->e_gid));
			p += sizeof(ext4_acl_entry);
			break;
		case ACL_USER_OBJ:
		case ACL_GROUP_OBJ:
		case ACL_MASK:
		case ACL_OTHER: p += sizeof(ext4_acl_entry_short); break;
		default: kfree(buf); return ERR_PTR(-EINVAL);
		}
	}
	*size = ext4_acl_disk_size((int)acl->a_count);
	return buf;
}

struct posix_acl *ext4_acl_get(struct inode *inode, int type)
{
	int index = index_of(type);
	BUG_ON(index < 0);
	int len = ext4_xattr_lookup(inode, index, "", nullptr, 0);
	void *value = nullptr;
	if (len > 0) {
		value = kmalloc((size_t)len, GFP_NOFS);
		if (!value)
			return (struct posix_acl *)ERR_PTR(-ENOMEM);
		// The length is taken anew, since the value may have changed after the first call; a
		// failure of either call is sorted out below.
		len = ext4_xattr_lookup(inode, index, "", value, (size_t)len);
	}
	struct posix_acl *acl;
	// A length of 0 falls to the last branch, where ERR_PTR(0) is null, so it reads as no ACL.
	if (len > 0)
		acl = ext4_acl_decode(value, (size_t)len);
	else if (len == -ENODATA || len == -ENOSYS)
		acl = nullptr;
	else
		acl = (struct posix_acl *)ERR_PTR(len);
	kfree(value);
	return acl;
}

int ext4_acl_store(handle_t *handle, struct inode *inode, int type, struct posix_acl *acl, int xattr_flags)
{
	int index;
	switch (type) {
	case ACL_TYPE_ACCESS: index = EXT4_XATTR_INDEX_POSIX_ACL_ACCESS; break;
	case ACL_TYPE_DEFAULT:
		index = EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT;
		// Only directories have a default ACL: clearing one elsewhere succeeds with nothing done,
		// setting one is refused.
		if (!S_ISDIR(inode->i_mode))
			return acl ? -EACCES : 0;
		break;
	default: return -EINVAL;
	}
	void *value = nullptr;
	size_t size = 0;
	if (acl) {
		value = ext4_acl_encode(acl, &size);
		if (IS_ERR(value))
			return (int)PTR_ERR(value);
	}
	int err = ext4_xattr_store_in_handle(handle, inode, index, "", value, size, xattr_flags);
	kfree(value);
	// Cached only after the store succeeded, so that the cache does not show an ACL the inode
	// failed to get.
	if (!err)
		set_cached_acl(inode, type, acl);
	return err;
}

int ext4_set_acl(struct inode *inode, struct posix_acl *acl, int type)
{
	int retries = 0, err, credits;
	size_t size = acl ? ext4_acl_disk_size((int)acl->a_count) : 0;
	umode_t mode = inode->i_mode;
	bool update_mode;
retry:
	update_mode = false;
	err = ext4_xattr_credits_for_set(inode, size, false, &credits);
	if (err)
		return err;
	{
		handle_t *handle = ext4_start_handle(inode->i_sb, __LINE__, EXT4_HT_XATTR, credits, 0);
		if (IS_ERR(handle))
			return (int)PTR_ERR(handle);
		unsigned nofs = memalloc_nofs_save();
		// posix_acl_update_mode sets this copy to null when the mode bits alone express the ACL;
		// acl itself stays intact for a retry.
		struct posix_acl *to_store = acl;
		if (type == ACL_TYPE_ACCESS && acl) {
			err = posix_acl_update_mode(inode, &mode, &to_store);
			if (err)
				goto stop;
			update_mode = mode != inode->i_mode;
		}
		err = ext4_acl_store(handle, inode, type, to_store, 0);
		// The mode changes only once the ACL is stored, and under the same handle, so both belong
		// to one transaction.
		if (!err && update_mode) {
			inode->i_mode = mode;
			inode->i_ctime = current_time(inode);
			err = ext4_mark_inode_dirty(handle, inode);
		}
	// Reached on failure as well: the allocation scope and the handle must both be closed before a
	// retry opens new ones.
	stop:
		memalloc_nofs_restore(nofs);
		ext4_journal_stop(handle);
	}
	if (err == -ENOSPC && ext4_xattr_retry_alloc(inode->i_sb, &retries))
		goto retry;
	return err;
}

int ext4_acl_init_new(handle_t *handle, struct inode *inode, struct inode *dir)
{
	struct posix_acl *default_acl, *acl;
	// Works out the new inode's mode and both ACLs from the directory's default ACL; each one that
	// is not null carries a reference to release here.
	int err = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);
	if (err)
		return err;
	if (default_acl) {
		err = ext4_acl_store(handle, inode, ACL_TYPE_DEFAULT, default_acl, XATTR_CREATE);
		posix_acl_release(default_acl);
	} else {
		// Null in the cached field records that there is no ACL, so later checks need not read the
		// attribute.
		inode->i_default_acl = nullptr;
	}
	if (acl) {
		// Skipped when storing the default ACL failed, but the reference is still dropped.
		if (!err)
			err = ext4_acl_store(handle, inode, ACL_TYPE_ACCESS, acl, XATTR_CREATE);
		posix_acl_release(acl);
	} else {
		inode->i_acl = nullptr;
	}
	return err;
}

// The journal handle passes through the security layer as the last argument and comes back to
// store_initial as fs_info.
int ext4_security_init_new(handle_t *handle, struct inode *inode, struct inode *dir, const struct qstr *qstr)
{
	return security_inode_init_security(inode, dir, qstr, store_initial, handle);
}

} // extern "C"
