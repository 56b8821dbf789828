/* The extended-attribute value of an ACL (little-endian): a version word, then one 8-byte
 * entry per list entry. */
#ifndef OMBRI_POSIX_ACL_XATTR_H
#define OMBRI_POSIX_ACL_XATTR_H

#include <ombri/byteorder.h>
#include <ombri/types.h>

/* Ties the number of entries in the value to its length in bytes, both ways, with the layout
   pinned by static assertions. */
#define POSIX_ACL_XATTR_VERSION 0x0002

struct posix_acl_xattr_entry {
	__le16 e_tag;
	__le16 e_perm;
	__le32 e_id;
};

struct posix_acl_xattr_header {
	__le32 a_version;
};

static_assert(sizeof(struct posix_acl_xattr_header) == 4, "xattr ACL header");
static_assert(sizeof(struct posix_acl_xattr_entry) == 8 && __builtin_offsetof(struct posix_acl_xattr_entry, e_perm) == 2 &&
		      __builtin_offsetof(struct posix_acl_xattr_entry, e_id) == 4,
	      "xattr ACL entry");

static inline size_t posix_acl_xattr_size(int count)
{
	return sizeof(struct posix_acl_xattr_header) + (size_t)count * sizeof(struct posix_acl_xattr_entry);
}

/* The reverse of posix_acl_xattr_size: 28 bytes less the 4-byte header leave 24, or 3 entries; a
   bare header gives 0, and a part entry gives -1. */
static inline int posix_acl_xattr_count(size_t size)
{
	/* Checked before the subtraction, because size is unsigned and would wrap to a huge value. */
	if (size < sizeof(struct posix_acl_xattr_header))
		return -1;
	size -= sizeof(struct posix_acl_xattr_header);
	if (size % sizeof(struct posix_acl_xattr_entry))
		return -1;
	return (int)(size / sizeof(struct posix_acl_xattr_entry));
}

#endif
