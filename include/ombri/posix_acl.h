/* POSIX access control lists: the in-memory list and its per-inode cache, the access check,
 * a new inode's lists from its directory's default, chmod's rewrite, and the extended-
 * attribute value format ("system.posix_acl_access", "system.posix_acl_default"). */
#ifndef OMBRI_POSIX_ACL_H
#define OMBRI_POSIX_ACL_H

#include <ombri/fs.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/uidgid.h>

#define ACL_UNDEFINED_ID (-1)

/* Tags. */
#define ACL_USER_OBJ 0x01
/* Each tag is a separate bit, so a set of tags seen can be kept in one mask. Of the six, only
   ACL_USER and ACL_GROUP entries name a particular id. */
#define ACL_USER 0x02
#define ACL_GROUP_OBJ 0x04
#define ACL_GROUP 0x08
#define ACL_MASK 0x10
#define ACL_OTHER 0x20

/* Permissions. */
#define ACL_READ 0x04
/* The values match one octal digit of a file mode: read and write is 4 | 2 = 6. */
#define ACL_WRITE 0x02
#define ACL_EXECUTE 0x01

#define ACL_TYPE_ACCESS 0x8000
#define ACL_TYPE_DEFAULT 0x4000

struct posix_acl_entry {
	short e_tag;
	unsigned short e_perm;
	/* e_tag decides which member is meaningful: e_uid for ACL_USER, e_gid for ACL_GROUP. Check the
	   tag before reading either. */
	union {
		kuid_t e_uid;
		kgid_t e_gid;
	};
};

/* The entries follow the header in the same allocation, so its size must cover a_count of them.
   Holders share the list through a_refcount, and a_rcu is what posix_acl_release() uses to defer
   the free. */
struct posix_acl {
	refcount_t a_refcount;
	struct rcu_head a_rcu;
	unsigned int a_count;
	struct posix_acl_entry a_entries[];
};

/* The caller declares pa and pe. The end is computed once, so a_count must not change during the
   walk; with 3 entries pe is a_entries + 3, and with 0 the body is skipped. The acl must not be
   null, and the argument is evaluated twice. */
#define FOREACH_ACL_ENTRY(pa, acl, pe) for (pa = (acl)->a_entries, pe = pa + (acl)->a_count; pa < pe; pa++)

struct user_namespace;
struct xattr_handler;

__BEGIN_DECLS

void posix_acl_init(struct posix_acl *acl, int count);
struct posix_acl *posix_acl_alloc(int count, gfp_t flags);
int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl);
int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want);
struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags);
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p);
int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p);
int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode);
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl);
int posix_acl_chmod(struct inode *inode, umode_t mode);
int posix_acl_update_mode(struct inode *inode, umode_t *mode_p, struct posix_acl **acl);

struct posix_acl *get_acl(struct inode *inode, int type);
struct posix_acl *get_cached_acl(struct inode *inode, int type);
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type);
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl);
void forget_cached_acl(struct inode *inode, int type);
void forget_all_cached_acls(struct inode *inode);
int set_posix_acl(struct inode *inode, int type, struct posix_acl *acl);

struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size);
int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer, size_t size);

int simple_set_acl(struct inode *inode, struct posix_acl *acl, int type);
int simple_acl_create(struct inode *dir, struct inode *inode);

/* The access check of an inode whose access list is cached: -EAGAIN when it has none. */
int posix_acl_check_inode(struct inode *inode, int mask);

extern const struct xattr_handler posix_acl_access_xattr_handler;
extern const struct xattr_handler posix_acl_default_xattr_handler;

__END_DECLS

static inline struct posix_acl *posix_acl_dup(struct posix_acl *acl)
{
	/* Null passes through, so an absent list needs no special case. The marker values described at
	   is_uncached_acl() are not null and must be filtered out before the call, or the increment
	   would go through an invalid address. */
	if (acl)
		refcount_inc(&acl->a_refcount);
	return acl;
}

static inline void posix_acl_release(struct posix_acl *acl)
{
	/* Only the drop that reaches zero frees, and kfree_rcu() waits for a grace period, so a reader
	   that found the list under RCU can finish with it. */
	if (acl && refcount_dec_and_test(&acl->a_refcount))
		kfree_rcu(acl, a_rcu);
}

/* A slot value with bit 0 set is not an ACL: ACL_NOT_CACHED, or a reader's sentinel. */
static inline bool is_uncached_acl(const struct posix_acl *acl) { return (unsigned long)acl & 1; }

/* Returns the address of the inode's slot, not a list, so the caller can replace its content. Any
   type other than ACL_TYPE_ACCESS selects the default slot. What the slot holds may be a marker,
   so test it with is_uncached_acl() before following it. */
static inline struct posix_acl **acl_by_type(struct inode *inode, int type)
{
	return type == ACL_TYPE_ACCESS ? &inode->i_acl : &inode->i_default_acl;
}

#endif
