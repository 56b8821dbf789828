// POSIX access control lists, for every file system that enables them on its superblock and
// supplies get_acl and set_acl over its own stored form. A published list is never
// changed: every change works on a clone, and lists are freed after a grace period, so a
// path walk under RCU may read the cached one.
#include <ombri/posix_acl.h>
#include <ombri/posix_acl_xattr.h>

#include <ombri/atomic.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/fs_struct.h>
#include <ombri/namei.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/user_namespace.h>
#include <ombri/xattr.h>

// ---- the cache ----

struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type)
{
	// No reference is taken, so the result is good only inside the caller's RCU read section. It
	// may also be null or an uncached marker, neither of which may be dereferenced.
	return __atomic_load_n(acl_by_type(inode, type), __ATOMIC_CONSUME);
}

// Gives a list with a reference the caller must release, null when the inode is known to have
// none, or an uncached marker when the file system has yet to be asked.
struct posix_acl *get_cached_acl(struct inode *inode, int type)
{
	struct posix_acl **p = acl_by_type(inode, type);
	struct posix_acl *acl;
	for (;;) {
		// The RCU section keeps a list just taken out of the slot from being freed between the
		// load and the count. Its count may already be zero, and raising it then would revive a
		// dying list, so the slot is loaded again instead.
		rcu_read_lock();
		acl = __atomic_load_n(p, __ATOMIC_CONSUME);
		if (!acl || is_uncached_acl(acl) || refcount_inc_not_zero(&acl->a_refcount)) {
			rcu_read_unlock();
			return acl;
		}
		rcu_read_unlock();
		// Being freed: the slot is about to hold something else.
		cpu_relax();
	}
}

// The slot takes its own reference, so the caller keeps the one it came with. A null acl is worth
// caching: it records that there is no list, and get_acl then answers without asking the file
// system.
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl)
{
	struct posix_acl **p = acl_by_type(inode, type);
	// ACL_DONT_CACHE is a lasting property of the slot, not a passing state, so neither setting
	// nor forgetting overwrites it.
	if (READ_ONCE(*p) == ACL_DONT_CACHE)
		return;
	struct posix_acl *old = xchg(p, posix_acl_dup(acl));
	// The old value may be a marker or the sentinel of a reader in get_acl, which carry no
	// reference to drop.
	if (!is_uncached_acl(old))
		posix_acl_release(old);
}

// Returns the slot to "not read yet", so the next get_acl asks the file system again. Storing null
// through set_cached_acl would instead claim that no list exists.
static void __forget_cached_acl(struct posix_acl **p)
{
	if (READ_ONCE(*p) == ACL_DONT_CACHE)
		return;
	struct posix_acl *old = xchg(p, (struct posix_acl *)ACL_NOT_CACHED);
	if (!is_uncached_acl(old))
		posix_acl_release(old);
}

void forget_cached_acl(struct inode *inode, int type) { __forget_cached_acl(acl_by_type(inode, type)); }

void forget_all_cached_acls(struct inode *inode)
{
	// The plain test spares an atomic exchange on a slot that was never filled. A reader's
	// sentinel differs from ACL_NOT_CACHED, so a read in flight is still cut off from caching its
	// result.
	if (inode->i_acl != ACL_NOT_CACHED)
		__forget_cached_acl(&inode->i_acl);
	if (inode->i_default_acl != ACL_NOT_CACHED)
		__forget_cached_acl(&inode->i_default_acl);
}

// Returns null, an error pointer, or a list whose reference belongs to the caller.
struct posix_acl *get_acl(struct inode *inode, int type)
{
	struct posix_acl *acl = get_cached_acl(inode, type);
	if (!is_uncached_acl(acl))
		return acl;
	if (!IS_POSIXACL(inode))
		return nullptr;
	// An inode that never keeps its lists asks for them every time.
	if (acl == ACL_DONT_CACHE)
		return inode->i_op->get_acl ? inode->i_op->get_acl(inode, type) : nullptr;

	// This task's sentinel in the slot: a set or forget racing with the read replaces it,
	// and then the read's result is not cached over the newer value. Losing the race to
	// another reader is fine; each fetches the list itself.
	struct posix_acl **p = acl_by_type(inode, type);
	// The set low bit makes a value that no aligned list address can have, and the task's own
	// address keeps it apart from the sentinels of other readers.
	struct posix_acl *sentinel = (struct posix_acl *)((unsigned long)current | 1);
	// If another reader got here first this stores nothing, and the closing cmpxchg then fails
	// too, so this task's result is returned without being cached.
	cmpxchg(p, (struct posix_acl *)ACL_NOT_CACHED, sentinel);

	if (!inode->i_op->get_acl) {
		set_cached_acl(inode, type, nullptr);
		return nullptr;
	}
	acl = inode->i_op->get_acl(inode, type);
	if (IS_ERR(acl)) {
		// Errors are not cached: the slot goes back to "not read yet" for the next caller, unless
		// a set or forget has already replaced the sentinel, whose value then stays.
		cmpxchg(p, sentinel, (struct posix_acl *)ACL_NOT_CACHED);
		return acl;
	}
	// One reference is for the slot and one for the caller. The second is taken before publishing,
	// because another task may replace and release the list as soon as it is in the slot.
	posix_acl_dup(acl);
	if (cmpxchg(p, sentinel, acl) != sentinel)
		posix_acl_release(acl);
	return acl;
}

// ---- the object ----

void posix_acl_init(struct posix_acl *acl, int count)
{
	refcount_set(&acl->a_refcount, 1);
	acl->a_count = (unsigned int)count;
}

// Room for the header and count entries behind it. The entries are left for the caller to fill,
// and failure is a null, not an error pointer.
struct posix_acl *posix_acl_alloc(int count, gfp_t flags)
{
	const size_t size = sizeof(struct posix_acl) + (size_t)count * sizeof(struct posix_acl_entry);
	struct posix_acl *acl = (struct posix_acl *)kmalloc(size, flags);
	if (acl)
		posix_acl_init(acl, count);
	return acl;
}

static struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags)
{
	if (!acl)
		return nullptr;
	const size_t size = sizeof(struct posix_acl) + acl->a_count * sizeof(struct posix_acl_entry);
	struct posix_acl *clone = (struct posix_acl *)kmemdup(acl, size, flags);
	// kmemdup copied the source's count along with its entries, but the clone has a single holder.
	if (clone)
		refcount_set(&clone->a_refcount, 1);
	return clone;
}

// Whether the named entry at pa repeats the id of one before it in the same run. Lists
// are written in ascending id order, which is checked in one step; others are searched.
static bool acl_named_repeats(const struct posix_acl_entry *run, const struct posix_acl_entry *pa, bool *ascending)
{
	if (pa == run)
		return false;
	const u32 id = pa->e_tag == ACL_USER ? __kuid_val(pa->e_uid) : __kgid_val(pa->e_gid);
	const u32 prev = pa->e_tag == ACL_USER ? __kuid_val(pa[-1].e_uid) : __kgid_val(pa[-1].e_gid);
	// While ids ascend, one above its neighbour is above all before it. In the run 10, 20, 15, 30
	// the 15 ends that: it is searched for, and so is 30, although it exceeds its neighbour.
	if (*ascending && id > prev)
		return false;
	*ascending = false;
	for (const struct posix_acl_entry *q = run; q < pa; q++)
		if ((pa->e_tag == ACL_USER ? __kuid_val(q->e_uid) : __kgid_val(q->e_gid)) == id)
			return true;
	return false;
}

// The entries must come in tag order, each base entry once, named entries with valid and
// distinct ids (two entries for one user would make the first one found decide, whatever
// the second grants), and a mask wherever there is a named entry.
int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl)
{
	const struct posix_acl_entry *pa, *pe, *run = nullptr;
	// The state tells what may come next. Owner, named user, owning group, mask, other moves it
	// from ACL_USER_OBJ to ACL_USER, stays there for the named user, then to ACL_GROUP, ACL_OTHER
	// and 0.
	int state = ACL_USER_OBJ;
	int needs_mask = 0;
	bool ascending = true;
	FOREACH_ACL_ENTRY(pa, acl, pe)
	{
		// Ids are compared within one kind only, since a user and a group may share a number.
		if ((pa->e_tag == ACL_USER || pa->e_tag == ACL_GROUP) && (!run || run->e_tag != pa->e_tag)) {
			run = pa;
			ascending = true;
		}
		if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
			return -EINVAL;
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			if (state == ACL_USER_OBJ) {
				state = ACL_USER;
				break;
			}
			return -EINVAL;
		case ACL_USER:
			if (state != ACL_USER)
				return -EINVAL;
			if (!kuid_has_mapping(user_ns, pa->e_uid) || acl_named_repeats(run, pa, &ascending))
				return -EINVAL;
			needs_mask = 1;
			break;
		case ACL_GROUP_OBJ:
			if (state == ACL_USER) {
				state = ACL_GROUP;
				break;
			}
			return -EINVAL;
		case ACL_GROUP:
			if (state != ACL_GROUP)
				return -EINVAL;
			if (!kgid_has_mapping(user_ns, pa->e_gid) || acl_named_repeats(run, pa, &ascending))
				return -EINVAL;
			needs_mask = 1;
			break;
		case ACL_MASK:
			if (state != ACL_GROUP)
				return -EINVAL;
			state = ACL_OTHER;
			break;
		case ACL_OTHER:
			// With no mask seen, this entry is accepted only if there was no named entry either.
			if (state == ACL_OTHER || (state == ACL_GROUP && !needs_mask)) {
				state = 0;
				break;
			}
			return -EINVAL;
		default:
			return -EINVAL;
		}
	}
	// Only the entry for others leads to 0, so an empty list or one that stops early is refused.
	if (state == 0)
		return 0;
	return -EINVAL;
}

// Returns 0 when the mode bits can express the whole list, 1 when it has a mask or named entries,
// and -EINVAL for an unknown tag. A null list is equivalent and leaves *mode_p as it was.
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p)
{
	if (!acl)
		return 0;
	const struct posix_acl_entry *pa, *pe;
	umode_t mode = 0;
	int not_equiv = 0;
	FOREACH_ACL_ENTRY(pa, acl, pe)
	{
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			mode |= (umode_t)((pa->e_perm & S_IRWXO) << 6);
			break;
		case ACL_GROUP_OBJ:
			mode |= (umode_t)((pa->e_perm & S_IRWXO) << 3);
			break;
		case ACL_OTHER:
			mode |= (umode_t)(pa->e_perm & S_IRWXO);
			break;
		case ACL_MASK:
			// With a mask present, the group bits of the mode show the mask and not the owning
			// group. Owner 6, group 7, mask 4, other 0 gives 0670 up to here and 0640 after. This
			// needs the mask to follow the group entry.
			mode = (umode_t)((mode & ~S_IRWXG) | ((pa->e_perm & S_IRWXO) << 3));
			not_equiv = 1;
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		default:
			return -EINVAL;
		}
	}
	if (mode_p)
		*mode_p = (umode_t)((*mode_p & ~S_IRWXUGO) | mode);
	return not_equiv;
}

// Mode 0754 becomes owner 7, group 5, other 4. Failure is an error pointer here, unlike in
// posix_acl_alloc.
struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags)
{
	struct posix_acl *acl = posix_acl_alloc(3, flags);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	acl->a_entries[0].e_tag = ACL_USER_OBJ;
	acl->a_entries[0].e_perm = (unsigned short)((mode & S_IRWXU) >> 6);
	acl->a_entries[1].e_tag = ACL_GROUP_OBJ;
	acl->a_entries[1].e_perm = (unsigned short)((mode & S_IRWXG) >> 3);
	acl->a_entries[2].e_tag = ACL_OTHER;
	acl->a_entries[2].e_perm = (unsigned short)(mode & S_IRWXO);
	return acl;
}

// ---- the access check ----

int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want)
{
	const struct posix_acl_entry *pa, *pe, *mask_obj;
	int found = 0;
	want &= MAY_READ | MAY_WRITE | MAY_EXEC | MAY_NOT_BLOCK;
	// The entry's bits are ACL_READ 4, ACL_WRITE 2, ACL_EXECUTE 1, as MAY_* are.
	const int bits = want & (MAY_READ | MAY_WRITE | MAY_EXEC);

	FOREACH_ACL_ENTRY(pa, acl, pe)
	{
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			// The owner's entry decides alone: no mask applies to it.
			if (uid_eq(inode->i_uid, current_fsuid()))
				goto check_perm;
			break;
		case ACL_USER:
			// A matching named user settles the matter, even if a group entry further on would
			// grant more.
			if (uid_eq(pa->e_uid, current_fsuid()))
				goto mask;
			break;
		case ACL_GROUP_OBJ:
			if (in_group_p(inode->i_gid)) {
				// A group that grants too little does not end the search, as another may grant it
				// all. Grants are not added up: with one group giving 4 and another 2, a request
				// for 6 fails on both.
				found = 1;
				if ((pa->e_perm & bits) == bits)
					goto mask;
			}
			break;
		case ACL_GROUP:
			if (in_group_p(pa->e_gid)) {
				found = 1;
				if ((pa->e_perm & bits) == bits)
					goto mask;
			}
			break;
		case ACL_MASK:
			break;
		case ACL_OTHER:
			// Someone in a listed group does not fall back to what everyone else is granted.
			if (found)
				return -EACCES;
			goto check_perm;
		default:
			return -EIO;
		}
	}
	return -EIO;

mask:
	// The mask comes after the entries it limits, so the search starts past pa. Entry 6 under mask
	// 4 refuses a write, as 6 & 4 & 2 is 0. Without a mask the entry's own bits decide.
	for (mask_obj = pa + 1; mask_obj < pe; mask_obj++) {
		if (mask_obj->e_tag == ACL_MASK) {
			if ((pa->e_perm & mask_obj->e_perm & bits) == bits)
				return 0;
			return -EACCES;
		}
	}
check_perm:
	if ((pa->e_perm & bits) == bits)
		return 0;
	return -EACCES;
}

// Returns the list's verdict, or -EAGAIN when there is no list and the caller has to decide by
// other means.
int posix_acl_check_inode(struct inode *inode, int mask)
{
	if (mask & MAY_NOT_BLOCK) {
		struct posix_acl *acl = get_cached_acl_rcu(inode, ACL_TYPE_ACCESS);
		if (!acl)
			return -EAGAIN;
		// Not read yet, and reading may sleep: the walk retries without RCU.
		if (is_uncached_acl(acl))
			return -ECHILD;
		return posix_acl_permission(inode, acl, mask);
	}
	struct posix_acl *acl = get_acl(inode, ACL_TYPE_ACCESS);
	if (IS_ERR(acl))
		return (int)PTR_ERR(acl);
	if (acl) {
		int error = posix_acl_permission(inode, acl, mask);
		posix_acl_release(acl);
		return error;
	}
	return -EAGAIN;
}

// ---- mode interplay ----

static int posix_acl_mask_for_create(struct posix_acl *acl, umode_t *mode_p)
{
	// List and mode narrow each other in place, so acl must be a private clone. Mode 0666 with
	// owner 7, group 5, other 0 and no mask leaves entries 6, 4, 0 and mode 0640.
	struct posix_acl_entry *pa, *pe;
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	umode_t mode = *mode_p;
	int not_equiv = 0;
	FOREACH_ACL_ENTRY(pa, acl, pe)
	{
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			pa->e_perm &= (unsigned short)((mode >> 6) | ~S_IRWXO);
			mode &= (umode_t)((pa->e_perm << 6) | ~S_IRWXU);
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		case ACL_GROUP_OBJ:
			group_obj = pa;
			break;
		case ACL_OTHER:
			pa->e_perm &= (unsigned short)(mode | ~S_IRWXO);
			mode &= (umode_t)(pa->e_perm | ~S_IRWXO);
			break;
		case ACL_MASK:
			mask_obj = pa;
			not_equiv = 1;
			break;
		default:
			return -EIO;
		}
	}
	// The group bits of the mode act on the mask if there is one, and the owning group's entry
	// then stays as it was. The choice waits for the end of the loop because the mask comes after
	// that entry.
	struct posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
	if (!g)
		return -EIO;
	g->e_perm &= (unsigned short)((mode >> 3) | ~S_IRWXO);
	mode &= (umode_t)((g->e_perm << 3) | ~S_IRWXG);
	*mode_p = (umode_t)((*mode_p & ~S_IRWXUGO) | mode);
	return not_equiv;
}

// Overwrites where creation only narrows: 0750 sets owner 7, other 0, and 5 in the mask or,
// without one, in the owning group. Named entries keep their bits and are limited by the new mask.
static int posix_acl_mask_for_chmod(struct posix_acl *acl, umode_t mode)
{
	struct posix_acl_entry *pa, *pe;
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	FOREACH_ACL_ENTRY(pa, acl, pe)
	{
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			pa->e_perm = (unsigned short)((mode & S_IRWXU) >> 6);
			break;
		case ACL_USER:
		case ACL_GROUP:
			break;
		case ACL_GROUP_OBJ:
			group_obj = pa;
			break;
		case ACL_MASK:
			mask_obj = pa;
			break;
		case ACL_OTHER:
			pa->e_perm = (unsigned short)(mode & S_IRWXO);
			break;
		default:
			return -EIO;
		}
	}
	struct posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
	if (!g)
		return -EIO;
	g->e_perm = (unsigned short)((mode & S_IRWXG) >> 3);
	return 0;
}

// Uses up the caller's reference to *acl and leaves the narrowed clone in its place, or null on
// failure. A result of 0 means the mode alone is enough, 1 that the list is needed.
int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p)
{
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	int err = -ENOMEM;
	if (clone) {
		err = posix_acl_mask_for_create(clone, mode_p);
		if (err < 0) {
			posix_acl_release(clone);
			clone = nullptr;
		}
	}
	posix_acl_release(*acl);
	*acl = clone;
	return err;
}

// Trades references as __posix_acl_create does. *acl is null after an error, which is why
// posix_acl_chmod can return at once without a release.
int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode)
{
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	int err = -ENOMEM;
	if (clone) {
		err = posix_acl_mask_for_chmod(clone, mode);
		if (err) {
			posix_acl_release(clone);
			clone = nullptr;
		}
	}
	posix_acl_release(*acl);
	*acl = clone;
	return err;
}

int posix_acl_chmod(struct inode *inode, umode_t mode)
{
	if (!IS_POSIXACL(inode))
		return 0;
	if (!inode->i_op->set_acl)
		return -EOPNOTSUPP;
	struct posix_acl *acl = get_acl(inode, ACL_TYPE_ACCESS);
	// With no list there is nothing to adjust, and PTR_ERR of null is 0, so that case reports
	// success.
	if (IS_ERR_OR_NULL(acl)) {
		if (acl == ERR_PTR(-EOPNOTSUPP))
			return 0;
		return (int)PTR_ERR(acl);
	}
	int ret = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
	if (ret)
		return ret;
	ret = inode->i_op->set_acl(inode, acl, ACL_TYPE_ACCESS);
	posix_acl_release(acl);
	return ret;
}

// On success the caller owns whatever references land in *acl and *default_acl, and either may be
// null. On an error both are null.
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl)
{
	*acl = nullptr;
	*default_acl = nullptr;
	if (S_ISLNK(*mode) || !IS_POSIXACL(dir))
		return 0;
	struct posix_acl *p = get_acl(dir, ACL_TYPE_DEFAULT);
	// The umask applies only when the parent has no default list; otherwise the list does the
	// narrowing.
	if (!p || p == ERR_PTR(-EOPNOTSUPP)) {
		*mode &= (umode_t)~current_umask();
		return 0;
	}
	if (IS_ERR(p))
		return (int)PTR_ERR(p);

	// Masking edits in place and p is the parent's published list, so it needs a copy. A new
	// directory inherits p itself, unmasked, along with the reference get_acl took.
	struct posix_acl *clone = posix_acl_clone(p, GFP_NOFS);
	if (!clone) {
		posix_acl_release(p);
		return -ENOMEM;
	}
	int ret = posix_acl_mask_for_create(clone, mode);
	if (ret < 0) {
		posix_acl_release(clone);
		posix_acl_release(p);
		return ret;
	}
	if (ret == 0)
		posix_acl_release(clone); // the mode says everything
	else
		*acl = clone;
	if (!S_ISDIR(*mode))
		posix_acl_release(p);
	else
		*default_acl = p;
	return 0;
}

int posix_acl_update_mode(struct inode *inode, umode_t *mode_p, struct posix_acl **acl)
{
	umode_t mode = inode->i_mode;
	int error = posix_acl_equiv_mode(*acl, &mode);
	if (error < 0)
		return error;
	// Null tells the caller to store no list. No reference is dropped here, so whoever holds one
	// must still release it.
	if (error == 0)
		*acl = nullptr;
	if (!in_group_p(inode->i_gid) && !capable_wrt_inode_uidgid(inode, CAP_FSETID))
		mode &= (umode_t)~S_ISGID;
	*mode_p = mode;
	return 0;
}

// ---- the extended-attribute value ----

struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size)
{
	if (!value)
		return nullptr;
	if (size < sizeof(struct posix_acl_xattr_header))
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	const struct posix_acl_xattr_header *header = (const struct posix_acl_xattr_header *)value;
	if (header->a_version != cpu_to_le32(POSIX_ACL_XATTR_VERSION))
		return (struct posix_acl *)ERR_PTR(-EOPNOTSUPP);
	int count = posix_acl_xattr_count(size);
	if (count < 0)
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	// A value with no entries means "no list", the same answer as a null value, and is not an
	// error.
	if (count == 0)
		return nullptr;

	struct posix_acl *acl = posix_acl_alloc(count, GFP_NOFS);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	const struct posix_acl_xattr_entry *entry = (const struct posix_acl_xattr_entry *)(header + 1);
	struct posix_acl_entry *acl_e = acl->a_entries;
	for (int i = 0; i < count; i++, entry++, acl_e++) {
		// Only the tags and the mapping of ids are checked here. Entry order, permission bits and
		// repeated ids are left to posix_acl_valid, which set_posix_acl runs before storing.
		acl_e->e_tag = (short)le16_to_cpu(entry->e_tag);
		acl_e->e_perm = le16_to_cpu(entry->e_perm);
		switch (acl_e->e_tag) {
		case ACL_USER_OBJ:
		case ACL_GROUP_OBJ:
		case ACL_MASK:
		case ACL_OTHER:
			break;
		case ACL_USER:
			acl_e->e_uid = make_kuid(user_ns, le32_to_cpu(entry->e_id));
			if (!uid_valid(acl_e->e_uid))
				goto fail;
			break;
		case ACL_GROUP:
			acl_e->e_gid = make_kgid(user_ns, le32_to_cpu(entry->e_id));
			if (!gid_valid(acl_e->e_gid))
				goto fail;
			break;
		default:
			goto fail;
		}
	}
	return acl;
fail:
	posix_acl_release(acl);
	return (struct posix_acl *)ERR_PTR(-EINVAL);
}

// A null buffer asks for the size needed, and one too small gives -ERANGE with nothing written.
int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer, size_t size)
{
	const size_t real_size = posix_acl_xattr_size((int)acl->a_count);
	if (!buffer)
		return (int)real_size;
	if (real_size > size)
		return -ERANGE;
	struct posix_acl_xattr_header *header = (struct posix_acl_xattr_header *)buffer;
	header->a_version = cpu_to_le32(POSIX_ACL_XATTR_VERSION);
	struct posix_acl_xattr_entry *ext_entry = (struct posix_acl_xattr_entry *)(header + 1);
	for (unsigned int n = 0; n < acl->a_count; n++, ext_entry++) {
		const struct posix_acl_entry *acl_e = &acl->a_entries[n];
		ext_entry->e_tag = cpu_to_le16(acl_e->e_tag);
		ext_entry->e_perm = cpu_to_le16(acl_e->e_perm);
		switch (acl_e->e_tag) {
		case ACL_USER:
			ext_entry->e_id = cpu_to_le32(from_kuid(user_ns, acl_e->e_uid));
			break;
		case ACL_GROUP:
			ext_entry->e_id = cpu_to_le32(from_kgid(user_ns, acl_e->e_gid));
			break;
		default:
			ext_entry->e_id = cpu_to_le32(ACL_UNDEFINED_ID);
			break;
		}
	}
	return (int)real_size;
}

// ---- setting, and the two handlers ----

int set_posix_acl(struct inode *inode, int type, struct posix_acl *acl)
{
	if (!IS_POSIXACL(inode))
		return -EOPNOTSUPP;
	if (!inode->i_op->set_acl)
		return -EOPNOTSUPP;
	// Clearing the default list of something other than a directory succeeds, as it has none;
	// setting one is refused.
	if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode))
		return acl ? -EACCES : 0;
	if (!inode_owner_or_capable(inode))
		return -EPERM;
	if (acl) {
		int ret = posix_acl_valid(&init_user_ns, acl);
		if (ret)
			return ret;
	}
	return inode->i_op->set_acl(inode, acl, type);
}

static bool posix_acl_xattr_list(struct dentry *dentry) { return IS_POSIXACL(d_backing_inode(dentry)); }

static int posix_acl_xattr_get(const struct xattr_handler *handler, struct dentry *, struct inode *inode,
			       const char *name, void *value, size_t size)
{
	if (!IS_POSIXACL(inode))
		return -EOPNOTSUPP;
	if (S_ISLNK(inode->i_mode))
		return -EOPNOTSUPP;
	// The handler's flags hold the list type, which lets both handlers share these functions.
	struct posix_acl *acl = get_acl(inode, handler->flags);
	if (IS_ERR(acl))
		return (int)PTR_ERR(acl);
	if (!acl)
		return -ENODATA;
	int error = posix_acl_to_xattr(&init_user_ns, acl, value, size);
	posix_acl_release(acl);
	return error;
}

static int posix_acl_xattr_set(const struct xattr_handler *handler, struct dentry *, struct inode *inode,
			       const char *name, const void *value, size_t size, int flags)
{
	struct posix_acl *acl = nullptr;
	// A null value is a removal: acl stays null and is passed on as such.
	if (value) {
		acl = posix_acl_from_xattr(&init_user_ns, value, size);
		if (IS_ERR(acl))
			return (int)PTR_ERR(acl);
	}
	int ret = set_posix_acl(inode, handler->flags, acl);
	posix_acl_release(acl);
	return ret;
}

const struct xattr_handler posix_acl_access_xattr_handler = {
	.name = XATTR_NAME_POSIX_ACL_ACCESS,
	.flags = ACL_TYPE_ACCESS,
	.list = posix_acl_xattr_list,
	.get = posix_acl_xattr_get,
	.set = posix_acl_xattr_set,
};

const struct xattr_handler posix_acl_default_xattr_handler = {
	.name = XATTR_NAME_POSIX_ACL_DEFAULT,
	.flags = ACL_TYPE_DEFAULT,
	.list = posix_acl_xattr_list,
	.get = posix_acl_xattr_get,
	.set = posix_acl_xattr_set,
};

// ---- in-memory file systems ----

int simple_set_acl(struct inode *inode, struct posix_acl *acl, int type)
{
	if (type == ACL_TYPE_ACCESS) {
		umode_t mode;
		// Only the local acl can be cleared here, so the caller's pointer and reference are
		// untouched. When the mode says everything, a null is cached below.
		int error = posix_acl_update_mode(inode, &mode, &acl);
		if (error)
			return error;
		inode->i_mode = mode;
	}
	inode->i_ctime = current_time(inode);
	set_cached_acl(inode, type, acl);
	return 0;
}

// The new inode's mode is narrowed in place. Nulls are cached as well, so a later get_acl finds
// its answer in the slot.
int simple_acl_create(struct inode *dir, struct inode *inode)
{
	struct posix_acl *default_acl, *acl;
	int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);
	if (error)
		return error;
	set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
	set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
	// The slots hold references of their own by now, so the two handed over by posix_acl_create
	// are given back.
	posix_acl_release(default_acl);
	posix_acl_release(acl);
	return 0;
}
