// Supplementary group lists: allocated with the list's size, kept sorted so that
// membership is a binary search.
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/sort.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <ombri/vmalloc.h>

namespace {

// Subtracting the two comparisons yields 1, 0 or -1, so large ids cannot wrap as a plain
// difference could: 5 against 9 gives 0 - 1 = -1.
int gid_cmp(const void *a, const void *b)
{
	kgid_t x = *(const kgid_t *)a, y = *(const kgid_t *)b;
	return gid_gt(x, y) - gid_lt(x, y);
}

} // namespace

// The list comes back with one reference, owned by the caller, and its gid entries unset; they
// must be filled and sorted before groups_search sees them.
struct group_info *groups_alloc(int gidsetsize)
{
	size_t size = sizeof(struct group_info) + sizeof(kgid_t) * (size_t)gidsetsize;
	// Large lists are rare: try the ordinary allocator without a fight first.
	struct group_info *gi = (struct group_info *)kmalloc(size, GFP_KERNEL | __GFP_ACCOUNT | __GFP_NOWARN | __GFP_NORETRY);
	if (!gi)
		gi = (struct group_info *)vmalloc(size);
	if (!gi)
		return nullptr;
	atomic_set(&gi->usage, 1);
	gi->ngroups = gidsetsize;
	return gi;
}

void groups_free(struct group_info *group_info)
{
	// groups_alloc may have fallen back to vmalloc, so the address decides which allocator takes
	// the memory back.
	if (is_vmalloc_addr(group_info))
		vfree(group_info);
	else
		kfree(group_info);
}

void groups_sort(struct group_info *group_info)
{
	sort(group_info->gid, (size_t)group_info->ngroups, sizeof(*group_info->gid), gid_cmp, nullptr);
}

int groups_search(const struct group_info *group_info, kgid_t grp)
{
	if (!group_info)
		return 0;
	// The candidates are the half-open range [left, right), which relies on ascending order. In
	// {10, 20, 30}, looking for 25 moves left to 2, then right to 2, and the empty range means no
	// match.
	unsigned int left = 0, right = (unsigned int)group_info->ngroups;
	while (left < right) {
		unsigned int mid = (left + right) / 2;
		if (gid_gt(grp, group_info->gid[mid]))
			left = mid + 1;
		else if (gid_lt(grp, group_info->gid[mid]))
			right = mid;
		else
			return 1;
	}
	return 0;
}

void set_groups(struct cred *new_, struct group_info *group_info)
{
	put_group_info(new_->group_info);
	// The credentials take their own reference; the caller still holds, and must drop, the one it
	// came with.
	get_group_info(group_info);
	new_->group_info = group_info;
}

int set_current_groups(struct group_info *group_info)
{
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	set_groups(new_, group_info);
	return commit_creds(new_);
}

int in_group_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	// The filesystem gid counts as membership here, where in_egroup_p tests the effective gid;
	// neither has to be in the supplementary list.
	if (gid_eq(grp, cred->fsgid))
		return 1;
	return groups_search(cred->group_info, grp);
}

int in_egroup_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	if (gid_eq(grp, cred->egid))
		return 1;
	return groups_search(cred->group_info, grp);
}

bool may_setgroups(void)
{
	return ns_capable_setid(current_user_ns(), CAP_SETGID);
}

namespace {

// The list as the caller's namespace sees it; unmappable gids read as the overflow gid.
int groups_to_user(gid_t __user *grouplist, const struct group_info *group_info)
{
	struct user_namespace *user_ns = current_user_ns();
	for (int i = 0; i < group_info->ngroups; i++) {
		gid_t gid = from_kgid_munged(user_ns, group_info->gid[i]);
		if (put_user(gid, grouplist + i))
			return -EFAULT;
	}
	return 0;
}

int groups_from_user(struct group_info *group_info, gid_t __user *grouplist)
{
	struct user_namespace *user_ns = current_user_ns();
	for (int i = 0; i < group_info->ngroups; i++) {
		gid_t gid;
		if (get_user(gid, grouplist + i))
			return -EFAULT;
		kgid_t kgid = make_kgid(user_ns, gid);
		// An id with no mapping in the caller's namespace fails the whole call, leaving the list
		// partly filled for the caller to drop.
		if (!gid_valid(kgid))
			return -EINVAL;
		group_info->gid[i] = kgid;
	}
	return 0;
}

} // namespace

SYSCALL_DEFINE2(getgroups, int, gidsetsize, gid_t __user *, grouplist)
{
	const struct cred *cred = current_cred();
	if (gidsetsize < 0)
		return -EINVAL;
	int i = cred->group_info->ngroups;
	// A size of 0 only asks for the count and leaves grouplist untouched.
	if (gidsetsize) {
		if (i > gidsetsize)
			return -EINVAL;
		if (groups_to_user(grouplist, cred->group_info))
			return -EFAULT;
	}
	return i;
}

SYSCALL_DEFINE2(setgroups, int, gidsetsize, gid_t __user *, grouplist)
{
	// The right first: an unprivileged caller learns nothing about the list's validity.
	if (!may_setgroups())
		return -EPERM;
	// The cast turns a negative size into a huge one, so a single comparison rejects both ends.
	if ((unsigned)gidsetsize > NGROUPS_MAX)
		return -EINVAL;
	struct group_info *group_info = groups_alloc(gidsetsize);
	if (!group_info)
		return -ENOMEM;
	int retval = groups_from_user(group_info, grouplist);
	if (retval) {
		put_group_info(group_info);
		return retval;
	}
	// Entries arrive in the caller's order, and sorting must precede publication because
	// membership checks search the list by halves.
	groups_sort(group_info);
	retval = set_current_groups(group_info);
	// This drops the reference from groups_alloc on success and failure alike; after success the
	// new credentials' reference keeps the list alive.
	put_group_info(group_info);
	return retval;
}
